! The module's clock: talvex_set_clock with a host's bind(C) clock or CLOCK_MONOTONIC, and
! talvex_own_total_us. Made-up clocks that move on by a known step at every reading make the
! own time of every call known, so the net steps and regions, every line's own_us and the number
! of readings a call takes (two: on entry and on exit) are exact.
! Prints one line per failed check and stops with status 1 if there was any.
module test_clocks
    use, intrinsic :: iso_c_binding, only: c_int64_t
    implicit none
    integer(c_int64_t), save :: step_now = 0, other_now = 0
    integer, save :: step_readings = 0, other_readings = 0

contains

    ! 1.5 us a reading: every call of the monitor takes 1.5 us by it.
    integer(c_int64_t) function step_clock() bind(C)
        step_clock = step_now
        step_now = step_now + 1500
        step_readings = step_readings + 1
    end function step_clock

    ! 4 us a reading.
    integer(c_int64_t) function other_clock() bind(C)
        other_clock = other_now
        other_now = other_now + 4000
        other_readings = other_readings + 1
    end function other_clock

end module test_clocks

program clock_test
    use, intrinsic :: iso_fortran_env, only: int64, real64
    use talvex
    use test_clocks
    use checks, only: check, check_text, number_after, failures
    implicit none
    integer(int64), parameter :: t0 = 1797940800000000_int64 ! 2026-12-22 12:00 UTC
    character(len=*), parameter :: nl = new_line('a')

    call steps_and_regions_come_out_net()
    call a_clock_set_again_replaces_the_one_before()
    call the_steady_clock()
    call calls_on_a_monitor_never_created()

    if (failures > 0) error stop 1
    print '(a)', "clock: all checks passed"

contains

    ! Each call takes 1.5 us: the lines' own_us are differences of the rounded running totals
    ! (0, 2, 1, 2, 1, 2 and the end's 1: 1.5, 3, 4.5, ... rounded half up), and each step and
    ! region's call is its stamps' difference less the own_us of the lines within it.
    subroutine steps_and_regions_come_out_net()
        type(talvex_monitor) :: mon
        character(len=:), allocatable :: text, line
        integer :: stat
        call mon%create("start", t0, 4000d0, 2000d0)
        call talvex_set_clock(mon, step_clock, stat)
        call check(stat == TALVEX_OK, "set_clock: TALVEX_OK")
        call talvex_enter(mon, "solve", t0 + 100, 4000d0, 2000d0)
        call talvex_leave(mon, "solve", t0 + 350, 4000d0, 2000d0)
        line = talvex_region_line(mon, -1)
        call check_text(line, '{"leave":"solve","stamp":"2026-12-22T12:00:00.000350","us":248,' &
                        //'"size_kib":4000,"resident_kib":2000,"own_us":2}', "the first leave line")
        ! The report's text is made within the call, with the clock read around it all.
        text = mon%checkpoint("iterate", t0 + 400, 4000d0, 2000d0)
        call talvex_enter(mon, "solve", t0 + 500, 4000d0, 2000d0)
        call talvex_leave(mon, t0 + 750, 4000d0, 2000d0)
        call mon%push("iterate", t0 + 800, 4000d0, 2000d0, peak_kib=2000d0)
        call check(step_readings == 12, "two readings in each of the six calls")

        call check(number_after(mon%record_line(0), "own_us") /= number_after(mon%record_line(0), &
                                                                              "own_us"), &
                   "checkpoint 0, recorded before the clock, has no own_us")
        call check(number_after(mon%record_line(1), "own_us") == 1, "checkpoint 1: own_us 1")
        call check(number_after(mon%record_line(1), "this_us") == 400, &
                   "checkpoint 1: this_us stays the stamps' difference")
        call check(number_after(mon%record_line(2), "own_us") == 2, "checkpoint 2: own_us 2")
        call check(number_after(talvex_region_line(mon, 0), "own_us") == 0, "the first enter")
        call check_text(talvex_region_line(mon, -1), '{"leave":"solve","stamp":' &
                        //'"2026-12-22T12:00:00.000750","us":249,"size_kib":4000,' &
                        //'"resident_kib":2000,"own_us":1}', "the second leave line")
        call check_text(mon%end(t0 + 900), '{"end":2,"stamp":"2026-12-22T12:00:00.000900",' &
                        //'"own_us":1,"own_total_us":9}', "the end line")
        call check(talvex_own_total_us(mon) == 9, "talvex_own_total_us: 9")

        ! Step 1: 400 us less 3 us (2 + 1); step 2: 400 us less 5 us (2 + 1 + 2).
        call check_text(mon%phases_text(), "Phases:"//nl//"PHASE: 0.792 ms in 2 calls (mean " &
                        //"0.396 ms, max 0.397 ms), res +0K iterate"//nl, "the net phases")
        call check_text(talvex_regions_text(mon), "Regions:"//nl//"solve: 0.497 ms in 2 calls " &
                        //"(self 0.497 ms, min 0.248 ms, max 0.249 ms), res +0K"//nl, &
                        "the net regions")
        text = mon%summary()
        call check(index(text, nl//"Own time: 0.009 ms in 6 calls, left out of every step and " &
                         //"region"//nl) > 0, "the summary's own time")
        call check(step_readings == 12, "the texts read no clock")
        call mon%free()
    end subroutine steps_and_regions_come_out_net

    subroutine a_clock_set_again_replaces_the_one_before()
        type(talvex_monitor) :: mon, copy
        integer :: before, stat
        call mon%create("start", t0, 4000d0, 2000d0)
        call talvex_set_clock(mon, step_clock)
        call mon%push("first", t0 + 100, 4000d0, 2000d0)
        copy = mon
        call talvex_set_clock(copy, other_clock) ! through a copy: the same monitor
        before = step_readings
        call mon%push("second", t0 + 200, 4000d0, 2000d0)
        call check(step_readings == before .and. other_readings == 2, &
                   "the clock set again is the only one read")
        call check(number_after(mon%record_line(2), "own_us") == 2, &
                   "the first clock's call, 1.5 us, up to the second's stamp")
        call check(talvex_own_total_us(mon) == 6, "1.5 us and 4 us: 6 us (5.5 rounded)")
        call mon%free()
        call talvex_set_clock(copy, step_clock, stat)
        call check(stat == TALVEX_ERR_INVALID, "set_clock on a freed monitor: TALVEX_ERR_INVALID")
        call check(step_readings == before, "a freed monitor's clock is never read")
    end subroutine a_clock_set_again_replaces_the_one_before

    ! Without a clock named, the monitor reads CLOCK_MONOTONIC: measured calls take some time.
    subroutine the_steady_clock()
        type(talvex_monitor) :: mon
        character(len=:), allocatable :: line
        integer :: i, stat
        real(real64) :: own
        call mon%create("start", t0)
        call check(talvex_own_total_us(mon) == 0, "no clock: own time 0")
        call talvex_set_clock(mon, stat=stat)
        call check(stat == TALVEX_OK, "set_clock(mon): TALVEX_OK")
        own = 0
        do i = 1, 200
            call mon%push("measured", t0 + i)
            line = mon%record_line(-1)
            call check(index(line, ',"own_us":') > 0, "a measured checkpoint's line has own_us")
            own = own + number_after(line, "own_us")
        end do
        line = mon%end(t0 + 1000)
        call check(own + number_after(line, "own_us") == number_after(line, "own_total_us") &
                   .and. number_after(line, "own_total_us") == real(talvex_own_total_us(mon), real64), &
                   "the lines' own_us and the end's add up to the total")
        call check(own > 0, "200 measured checkpoints take some time by CLOCK_MONOTONIC")
        call mon%free()
    end subroutine the_steady_clock

    subroutine calls_on_a_monitor_never_created()
        type(talvex_monitor) :: mon
        integer :: stat
        call talvex_set_clock(mon, step_clock, stat)
        call check(stat == TALVEX_ERR_INVALID, "set_clock: TALVEX_ERR_INVALID")
        call check(talvex_own_total_us(mon, stat) == 0 .and. stat == TALVEX_ERR_INVALID, &
                   "own_total_us: 0 and TALVEX_ERR_INVALID")
    end subroutine calls_on_a_monitor_never_created

end program clock_test
