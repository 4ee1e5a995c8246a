! A Fortran host: the checkpoints, stamps and figures of host.cpp through the module talvex,
! writing the same bytes.
program host
    use, intrinsic :: iso_fortran_env, only: int64, output_unit
    use talvex
    implicit none
    integer(int64), parameter :: t0 = 1798761600000000_int64 ! 2027-01-01 00:00 UTC
    type(talvex_monitor) :: mon
    integer :: stat
    integer(int64) :: times, mems

    call mon%create("start", t0, 5732d0, 3372d0)
    call put(mon%checkpoint("loaded samples", t0 + 107412, 161984d0, 159680d0)//new_line('a'))
    call mon%push("pushed", t0 + 120999, 161984.5d0, 1d7, stat=stat)
    if (stat /= TALVEX_OK) error stop "push failed"
    call put(mon%line(-1)//new_line('a'))
    call put(mon%checkpoint("clock stepped back", t0 + 100000, 0.25d0, -3d0)//new_line('a'))
    call put(mon%checkpoint("gr"//char(195)//char(182)//char(195)//char(159)//"e "// &
                            char(226)//char(156)//char(147)//" released", &
                            t0 + 86400000000_int64, 5732d0, 3436d0)//new_line('a')//new_line('a'))
    call put(mon%summary())
    call mon%sizes(times, mems)
    if (times /= 5 .or. mems /= 5) error stop "wrong sizes"
    call mon%free()

contains

    subroutine put(text)
        character(len=*), intent(in) :: text
        write (output_unit, '(a)', advance='no') text
    end subroutine put

end program host
