! The module's regions: enter and leave (measured, with figures given, by name), the regions
! as talvex_region values, their tree and record lines as C++ writes them, names of any
! characters, and every failure as a status in `stat` that records nothing.
! Prints one line per failed check and stops with status 1 if there was any.
program region_test
    use, intrinsic :: iso_fortran_env, only: int64, real64
    use, intrinsic :: ieee_arithmetic, only: ieee_is_nan
    use talvex
    use checks, only: check, check_text, shown, failures
    implicit none
    integer(int64), parameter :: t0 = 1797940800000000_int64 ! 2026-12-22 12:00 UTC
    character(len=*), parameter :: nl = new_line('a'), nul = char(0)

    call the_tree_of_the_cpp_example()
    call regions_as_values()
    call names_of_any_characters()
    call leaves_that_do_not_fit()
    call measured_boundaries()
    call calls_on_a_monitor_never_created()

    if (failures > 0) error stop 1
    print '(a)', "regions: all checks passed"

contains

    pure function at(ms) result(us)
        integer, intent(in) :: ms
        integer(int64) :: us
        us = t0 + 1000_int64*ms
    end function at

    ! The example of docs/regions.md, the same calls through the module: the same tree, phases,
    ! last boundary line and end line, byte for byte, as the C++ program printed.
    subroutine the_tree_of_the_cpp_example()
        type(talvex_monitor) :: mon
        integer :: i, stat
        integer(int64) :: t
        call mon%create("start", t0, 3000d0, 1000d0, peak_kib=1000d0, peak=TALVEX_PEAK_EACH_STEP)
        call talvex_enter(mon, "setup", at(0), 3000d0, 1000d0, peak_kib=1000d0)
        call talvex_enter(mon, "assemble", at(10), 3000d0, 1000d0, peak_kib=1000d0)
        call talvex_leave(mon, "assemble", at(30), 3000d0, 2000d0, peak_kib=2500d0)
        call talvex_leave(mon, "setup", at(40), 3000d0, 2000d0, stat=stat, peak_kib=2000d0)
        call check(stat == TALVEX_OK, "example: leave by name")
        do i = 0, 1
            t = at(40 + 100*i)
            call talvex_enter(mon, "solve", t, 3000d0, 2000d0, peak_kib=2000d0)
            call talvex_enter(mon, "assemble", t + 50000, 3000d0, 2000d0, peak_kib=155600d0)
            call mon%push("iterate", t + 60000, 3000d0, 2100d0, peak_kib=2200d0)
            call talvex_leave(mon, t + 70000, 3000d0, 2100d0, peak_kib=2100d0)
            call talvex_leave(mon, "solve", t + 100000, 3000d0, 2000d0, peak_kib=2100d0)
        end do
        call talvex_enter(mon, "write/out", at(240), 3000d0, 2000d0, stat=stat, peak_kib=2000d0)
        call check(stat == TALVEX_OK, "example: enter")
        call check_text(talvex_regions_text(mon, stat), "Regions:"//nl// &
                        "setup: 40.000 ms in 1 call (self 20.000 ms, min 40.000 ms, max 40.000 "// &
                        "ms), res +1000K, peak 2500K"//nl// &
                        "  assemble: 20.000 ms in 1 call (self 20.000 ms, min 20.000 ms, max "// &
                        "20.000 ms), res +1000K, peak 2500K"//nl// &
                        "solve: 200.000 ms in 2 calls (self 160.000 ms, min 100.000 ms, max "// &
                        "100.000 ms), res +0K, peak 155600K"//nl// &
                        "  assemble: 40.000 ms in 2 calls (self 40.000 ms, min 20.000 ms, max "// &
                        "20.000 ms), res +200K, peak 2200K"//nl// &
                        "write%2Fout: 0.000 ms in 0 calls (self 0.000 ms, min 0.000 ms, max "// &
                        "0.000 ms), res +0K, peak nanK, open"//nl, "example: the tree")
        call check(stat == TALVEX_OK, "example: the tree's stat")
        call check_text(mon%phases_text(), "Phases:"//nl//"PHASE: 200.000 ms in 2 calls (mean "// &
                        "100.000 ms, max 100.000 ms), res +1100K, peak 155600K iterate"//nl, &
                        "example: the phases")
        call check_text(talvex_region_line(mon, -1, stat), '{"enter":"write%2Fout","stamp":'// &
                        '"2026-12-22T12:00:00.240000","size_kib":3000,"resident_kib":2000,'// &
                        '"peak_kib":2000}', "example: the last boundary")
        call check(stat == TALVEX_OK, "example: region_line's stat")
        ! Boundary 2 is the leave of setup/assemble, with its call's time.
        call check_text(talvex_region_line(mon, 2), '{"leave":"setup/assemble","stamp":'// &
                        '"2026-12-22T12:00:00.030000","us":20000,"size_kib":3000,'// &
                        '"resident_kib":2000,"peak_kib":2500}', "example: a leave line")
        call check_text(mon%end(at(250)), '{"end":2,"stamp":"2026-12-22T12:00:00.250000",'// &
                        '"region":"write%2Fout"}', "example: the end line")
        call check(talvex_open_regions(mon, stat) == 1 .and. stat == TALVEX_OK, &
                   "example: one region open")
        call mon%free()
    end subroutine the_tree_of_the_cpp_example

    ! talvex_regions: every member of every region, in the tree's order, with the path as
    ! the record writes it and the parent as a position in the array.
    subroutine regions_as_values()
        type(talvex_monitor) :: mon
        type(talvex_region), allocatable :: r(:)
        integer :: stat
        call mon%create("start", t0, 100d0, 50d0, peak=TALVEX_PEAK_SO_FAR)
        call talvex_regions(mon, r, stat)
        call check(stat == TALVEX_OK .and. size(r) == 0, "values: none before the first enter")
        call talvex_enter(mon, "outer", at(0), 100d0, 50d0, peak_kib=60d0)
        call talvex_enter(mon, "inner", at(3), 100d0, 70d0, peak_kib=80d0)
        call talvex_leave(mon, at(7), 100d0, 65d0, peak_kib=90d0)
        call talvex_enter(mon, "inner", at(8), 100d0, 65d0, peak_kib=90d0)
        call talvex_leave(mon, at(10), 100d0, 64d0, peak_kib=95d0)
        call talvex_leave(mon, at(20), 100d0, 40d0, peak_kib=95d0)
        call talvex_enter(mon, "outer", at(21), 100d0, 40d0, peak_kib=95d0)
        call talvex_enter(mon, "later", at(22), 100d0, 40d0, peak_kib=96d0)
        call talvex_regions(mon, r, stat)
        call check(stat == TALVEX_OK .and. size(r) == 3, "values: three paths")
        if (size(r) /= 3) return
        call check_text(r(1)%path, "outer", "values: outer's path")
        call check_text(r(2)%path, "outer/inner", "values: inner's path")
        call check_text(r(2)%name, "inner", "values: inner's name")
        call check_text(r(3)%path, "outer/later", "values: later's path")
        call check(r(1)%depth == 0 .and. r(1)%parent == 0 .and. r(2)%depth == 1 .and. &
                   r(2)%parent == 1 .and. r(3)%parent == 1, "values: depths and parents")
        call check(r(1)%open .and. .not. r(2)%open .and. r(3)%open, "values: open")
        call check(r(1)%calls == 1 .and. r(2)%calls == 2 .and. r(3)%calls == 0, "values: calls")
        call check(r(1)%total_us == 20000 .and. r(1)%self_us == 14000 .and. &
                   r(1)%min_us == 20000 .and. r(1)%max_us == 20000, "values: outer's times")
        call check(r(2)%total_us == 6000 .and. r(2)%self_us == 6000 .and. &
                   r(2)%min_us == 2000 .and. r(2)%max_us == 4000 .and. r(2)%untimed == 0, &
                   "values: inner's times")
        call check(r(1)%resident_change_kib == -10d0 .and. r(2)%resident_change_kib == -6d0, &
                   "values: resident changes")
        ! so_far: the peak so far at the end of the last call.
        call check(r(1)%peak_kib == 95d0 .and. r(2)%peak_kib == 95d0 .and. &
                   ieee_is_nan(r(3)%peak_kib), "values: peaks")
        call check(ieee_is_nan(r(1)%limit_share), "values: no limit share without limits")
        call mon%free()
    end subroutine regions_as_values

    ! A name is every character it holds: blanks, NULs, the separator and the escape; the
    ! path escapes them, the name keeps them, and a leave by name compares every one.
    subroutine names_of_any_characters()
        character(len=*), parameter :: odd = "a/b%c"//nul//" "//char(10)//char(127)//char(255)
        type(talvex_monitor) :: mon
        type(talvex_region), allocatable :: r(:)
        integer :: stat
        call mon%create("start", t0, 10d0, 5d0)
        call talvex_enter(mon, odd, at(1), 10d0, 5d0, stat=stat)
        call check(stat == TALVEX_OK, "names: enter")
        call talvex_leave(mon, "a/b%c"//nul, at(2), stat=stat)
        call check(stat == TALVEX_ERR_REGION, "names: a leave without the trailing characters")
        call talvex_leave(mon, odd, at(3), 10d0, 6d0, stat=stat)
        call check(stat == TALVEX_OK, "names: leave by the whole name")
        ! The empty name is a name: a leave by it checks it, even with figures given.
        call talvex_enter(mon, "", at(4), 10d0, 6d0)
        call talvex_enter(mon, "x", at(5), 10d0, 6d0)
        call talvex_leave(mon, "", at(6), 10d0, 6d0, stat=stat)
        call check(stat == TALVEX_ERR_REGION, "names: the empty name is not x")
        call talvex_leave(mon, "x", at(6), 10d0, 6d0)
        call talvex_leave(mon, "", at(7), 10d0, 6d0, stat=stat)
        call check(stat == TALVEX_OK, "names: leave the empty name by it")
        call talvex_regions(mon, r)
        call check(size(r) == 3, "names: three paths")
        if (size(r) /= 3) return
        call check_text(r(1)%name, odd, "names: the name kept")
        call check_text(r(1)%path, "a%2Fb%25c%00 %0A%7F%FF", "names: the path escaped")
        call check_text(r(3)%path, "/x", "names: x within the empty name")
        call check(index(talvex_regions_text(mon), nl//"a%2Fb%25c%00 %0A%7F%FF"// &
                         ": 2.000 ms in 1 call") > 0, &
                   "names: the tree: "//shown(talvex_regions_text(mon)))
        ! The byte that is no UTF-8 is escaped too, so the record's JSON keeps it.
        call check(index(talvex_region_line(mon, 0), '{"enter":"a%2Fb%25c%00 %0A%7F%FF"') == 1, &
                   "names: the enter line: "//shown(talvex_region_line(mon, 0)))
        call mon%free()
    end subroutine names_of_any_characters

    ! A leave where none is open, or by another name than the innermost, is TALVEX_ERR_REGION
    ! and records nothing; figures that do not go together are TALVEX_ERR_INVALID.
    subroutine leaves_that_do_not_fit()
        type(talvex_monitor) :: mon
        character(len=:), allocatable :: last, text
        integer :: stat
        call mon%create("start", t0, 10d0, 5d0)
        text = talvex_region_line(mon, -1, stat)
        call check(stat == TALVEX_ERR_RANGE .and. text == "", "fit: no boundary yet")
        call talvex_leave(mon, at(1), stat=stat)
        call check(stat == TALVEX_ERR_REGION, "fit: none open")
        call talvex_leave(mon, "solve", at(1), 10d0, 5d0, stat=stat, peak_kib=7d0)
        call check(stat == TALVEX_ERR_REGION, "fit: none open, by name, with figures")
        call talvex_enter(mon, "solve", at(2), 10d0, 5d0)
        last = talvex_region_line(mon, -1)
        call talvex_leave(mon, "assemble", at(3), stat=stat)
        call check(stat == TALVEX_ERR_REGION, "fit: another name")
        call talvex_leave(mon, "assemble", at(3), 10d0, 5d0, stat=stat)
        call check(stat == TALVEX_ERR_REGION, "fit: another name, with figures")
        call talvex_leave(mon, at(3), 10d0, stat=stat)
        call check(stat == TALVEX_ERR_INVALID, "fit: one figure alone")
        call talvex_enter(mon, "x", at(3), peak_kib=1d0, stat=stat)
        call check(stat == TALVEX_ERR_INVALID, "fit: a peak without the pair")
        call talvex_enter(mon, "x", -huge(1_int64), 10d0, 5d0, stat=stat)
        call check(stat == TALVEX_ERR_RANGE, "fit: enter's stamp out of range")
        call talvex_leave(mon, -huge(1_int64), stat=stat)
        call check(stat == TALVEX_ERR_RANGE, "fit: leave's stamp out of range")
        call check_text(talvex_region_line(mon, -1), last, "fit: nothing recorded")
        call check(talvex_open_regions(mon) == 1, "fit: solve still open")
        call talvex_leave(mon, "solve", at(4), stat=stat)
        call check(stat == TALVEX_OK .and. talvex_open_regions(mon) == 0, "fit: solve left")
        call mon%free()
    end subroutine leaves_that_do_not_fit

    ! Boundaries measured now: recorded with figures read, counted as open and left.
    subroutine measured_boundaries()
        type(talvex_monitor) :: mon
        type(talvex_region), allocatable :: r(:)
        integer :: stat
        call mon%create("start", talvex_now_us(), peak=TALVEX_PEAK_EACH_STEP)
        call talvex_enter(mon, "outer", talvex_now_us(), stat=stat)
        call check(stat == TALVEX_OK .or. stat == TALVEX_ERR_UNREAD_RECORDED, "measured: enter")
        call talvex_enter(mon, "inner", talvex_now_us(), -1d0, -1d0, stat=stat)
        call check(stat == TALVEX_OK .or. stat == TALVEX_ERR_UNREAD_RECORDED, &
                   "measured: enter with the pair both negative")
        call check(talvex_open_regions(mon) == 2, "measured: two open")
        call talvex_leave(mon, talvex_now_us())
        call talvex_leave(mon, "outer", talvex_now_us())
        call talvex_regions(mon, r)
        call check(size(r) == 2, "measured: two paths")
        if (size(r) /= 2) return
        call check(r(1)%calls == 1 .and. r(2)%calls == 1 .and. .not. r(1)%open, "measured: calls")
        call check(r(1)%peak_kib > 0 .and. r(1)%peak_kib >= r(2)%peak_kib, &
                   "measured: outer's peak covers inner's")
        call check(index(talvex_region_line(mon, 0), '"size_kib":null') == 0, &
                   "measured: figures read: "//talvex_region_line(mon, 0))
        call mon%free()
    end subroutine measured_boundaries

    subroutine calls_on_a_monitor_never_created()
        type(talvex_monitor) :: mon, copy
        type(talvex_region), allocatable :: r(:)
        character(len=:), allocatable :: text
        integer :: stat
        call talvex_enter(mon, "x", t0, stat=stat)
        call check(stat == TALVEX_ERR_INVALID, "never created: enter")
        call talvex_leave(mon, t0, stat=stat)
        call check(stat == TALVEX_ERR_INVALID, "never created: leave")
        call talvex_leave(mon, "x", t0, 1d0, 1d0, stat=stat)
        call check(stat == TALVEX_ERR_INVALID, "never created: leave by name")
        call talvex_regions(mon, r, stat)
        call check(stat == TALVEX_ERR_INVALID .and. size(r) == 0, "never created: regions")
        text = talvex_regions_text(mon, stat)
        call check(stat == TALVEX_ERR_INVALID .and. text == "", "never created: regions_text")
        text = talvex_region_line(mon, -1, stat)
        call check(stat == TALVEX_ERR_INVALID .and. text == "", "never created: region_line")
        call check(talvex_open_regions(mon, stat) == 0 .and. stat == TALVEX_ERR_INVALID, &
                   "never created: open_regions")
        ! A copy of a freed monitor names none either.
        call mon%create("start", t0, 1d0, 1d0)
        copy = mon
        call mon%free()
        call talvex_enter(copy, "x", t0, stat=stat)
        call check(stat == TALVEX_ERR_INVALID, "freed through another copy: enter")
    end subroutine calls_on_a_monitor_never_created

end program region_test
