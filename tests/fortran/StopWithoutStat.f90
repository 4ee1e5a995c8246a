! Without `stat`, a failure stops the program with a message that names the call and says what
! went wrong. The first argument names the call to make on a monitor that was never created;
! "create" creates one twice instead, "peak_line_of_no_peak" asks a monitor that keeps no
! peak for a peak line, and "leave_none_open" leaves a region where none is open.
program stop_without_stat
    use, intrinsic :: iso_fortran_env, only: int64, real64
    use talvex
    implicit none
    type(talvex_monitor) :: mon
    character(len=32) :: call_name
    character(len=:), allocatable :: text
    integer(int64) :: times, mems
    real(real64) :: kib
    type(talvex_region), allocatable :: regions(:)
    integer :: n
    call get_command_argument(1, call_name)
    select case (trim(call_name))
    case ("create")
        call mon%create("start", 0_int64, 1d0, 2d0)
        call mon%create("again", 0_int64, 1d0, 2d0)
    case ("checkpoint")
        text = mon%checkpoint("never created", 0_int64)
    case ("push")
        call mon%push("never created", 0_int64)
    case ("line")
        text = mon%line(-1)
    case ("summary")
        text = mon%summary()
    case ("sizes")
        call mon%sizes(times, mems)
    case ("record_line")
        text = mon%record_line(-1)
    case ("peak_line")
        text = mon%peak_line(-1)
    case ("phases_text")
        text = mon%phases_text()
    case ("lifetime_peak_kib")
        kib = mon%lifetime_peak_kib()
    case ("record_head")
        text = mon%record_head()
    case ("begin")
        text = mon%begin("never created", 0_int64)
    case ("end")
        text = mon%end(0_int64)
    case ("enter")
        call talvex_enter(mon, "never created", 0_int64)
    case ("leave")
        call talvex_leave(mon, 0_int64)
    case ("regions")
        call talvex_regions(mon, regions)
    case ("regions_text")
        text = talvex_regions_text(mon)
    case ("region_line")
        text = talvex_region_line(mon, -1)
    case ("open_regions")
        n = talvex_open_regions(mon)
    case ("set_clock")
        call talvex_set_clock(mon)
    case ("own_total_us")
        times = talvex_own_total_us(mon)
    case ("leave_none_open")
        call mon%create("start", 0_int64, 1d0, 2d0)
        call talvex_leave(mon, "solve", 0_int64)
    case ("peak_line_of_no_peak")
        call mon%create("start", 0_int64, 1d0, 2d0)
        text = mon%peak_line(-1)
    case default
        error stop "no such call"
    end select
    print '(a)', trim(call_name)//" returned"
end program stop_without_stat
