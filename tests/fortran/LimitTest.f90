! The memory limit from Fortran: talvex_memory_limit() and a monitor that follows its limit.
! Usage: talvex_fortran_limit_tests AS_KIB REQUESTED_KIB, run under `ulimit -v AS_KIB` (0: no
! address-space limit was set) with Slurm's variables asking for REQUESTED_KIB (0: none).
! Prints one line per failed check and stops with status 1 if there was any.
program limit_test
    use, intrinsic :: iso_fortran_env, only: int64, real64
    use, intrinsic :: ieee_arithmetic, only: ieee_is_nan, ieee_is_finite
    use talvex
    use checks, only: check, failures
    implicit none
    character(len=*), parameter :: nl = new_line('a')
    type(talvex_limit) :: lim
    type(talvex_monitor) :: mon
    character(len=:), allocatable :: text, last
    character(len=32) :: arg
    real(real64) :: as_kib, requested_kib
    integer :: stat

    call get_command_argument(1, arg)
    read (arg, *) as_kib
    call get_command_argument(2, arg)
    read (arg, *) requested_kib

    lim = talvex_memory_limit(stat)
    call check(stat == TALVEX_OK, "talvex_memory_limit")
    ! Every member in its place: a limit names its source and counts its use, none has neither.
    if (lim%source == "") then
        call check(.not. ieee_is_finite(lim%kib) .and. lim%kib > 0 .and. &
                   ieee_is_nan(lim%used_kib), &
                   "no limit: +infinity, nothing used")
        call check(as_kib == 0, "the address-space limit set is found")
    else
        call check(ieee_is_finite(lim%kib) .and. lim%used_kib > 0, &
                   "a limit and its use: "//lim%source)
        if (lim%source == "RLIMIT_AS") then
            call check(lim%kib == as_kib .and. lim%used_kib < lim%kib, "RLIMIT_AS in KiB")
        else
            ! A cgroup may bind more tightly than the address space: it has less room left.
            call check(index(lim%source, "cgroup ") == 1, "a cgroup's limit: "//lim%source)
            if (as_kib > 0) call check(lim%kib - lim%used_kib <= as_kib, "the tighter limit")
        end if
    end if
    call check((lim%throttle_source == "") .eqv. .not. ieee_is_finite(lim%throttle_kib), &
               "the throttle and its source: "//lim%throttle_source)
    if (requested_kib > 0) then
        call check(lim%requested_kib == requested_kib, "Slurm's request")
    else
        call check(ieee_is_nan(lim%requested_kib), "nothing requested")
    end if

    ! A monitor that follows the limit names it in its head and its summary, and counts its use
    ! in every record line.
    call mon%create("start", talvex_now_us(), limits=.true., stat=stat)
    call check(stat == TALVEX_OK, "create with limits")
    call mon%push("step", talvex_now_us())
    text = mon%record_head()
    call check(index(text, '"limit_kib":') > 0 .and. index(text, '"requested_kib":') > 0, &
               "record head with limits: "//text)
    call check(index(mon%record_line(1), '"limit_used_kib":') > 0, &
               "record line with limits: "//mon%record_line(1))
    text = mon%summary()
    last = text(index(text(1:len(text) - 1), nl, back=.true.) + 1:len(text) - 1)
    if (lim%source == "") then
        call check(last == "Limit: none found", "summary without a limit: "//last)
    else
        call check(index(last, "Limit: ") == 1 .and. index(last, " ("//lim%source//"), ") > 0, &
                   "summary with a limit: "//last)
        call check(index(mon%record_head(), '"limit_source":"'//lim%source//'"') > 0, &
                   "the head names the source")
    end if
    call mon%free()
    ! The main program's allocatables live on its stack: freed here, or LeakSanitizer counts them.
    deallocate (text, last)

    if (failures > 0) error stop 1
    print '(a)', "memory limit: all checks passed"

end program limit_test
