! A Fortran host: the checkpoints, stamps and figures of host.cpp through the module talvex,
! writing the same bytes. With no peak kept its Monitor part records through checkpoint with
! the pair (its report returned), with the peak so far through checkpoint with peak_kib.
program host
    use, intrinsic :: iso_fortran_env, only: int64, real64, output_unit
    use talvex
    implicit none
    integer(int64), parameter :: t0 = 1798761600000000_int64 ! 2027-01-01 00:00 UTC
    character(len=*), parameter :: nl = new_line('a')

    call exec_mon()
    call monitor(TALVEX_PEAK_NONE, "none")
    call monitor(TALVEX_PEAK_SO_FAR, "so_far")

contains

    subroutine exec_mon()
        type(talvex_monitor) :: mon
        integer :: stat
        integer(int64) :: times, mems
        call mon%create("start", t0, 5732d0, 3372d0)
        call put(mon%checkpoint("loaded samples", t0 + 107412, 161984d0, 159680d0)//nl)
        call mon%push("pushed", t0 + 120999, 161984.5d0, 1d7, stat=stat)
        if (stat /= TALVEX_OK) error stop "push failed"
        call put(mon%line(-1)//nl)
        call put(mon%checkpoint("clock stepped back", t0 + 100000, 0.25d0, -3d0)//nl)
        call put(mon%checkpoint("gr"//char(195)//char(182)//char(195)//char(159)//"e "// &
                                char(226)//char(156)//char(147)//" released", &
                                t0 + 86400000000_int64, 5732d0, 3436d0)//nl//nl)
        call put(mon%summary())
        call mon%sizes(times, mems)
        if (times /= 5 .or. mems /= 5) error stop "wrong sizes"
        call mon%free()
    end subroutine exec_mon

    subroutine monitor(peak, name)
        integer, intent(in) :: peak
        character(len=*), intent(in) :: name
        character(len=*), parameter :: blanks = "read  ", sorted = "sort"//char(0)//"ed"
        type(talvex_monitor) :: mon
        call put(nl//"== Monitor, peak "//name//nl)
        call mon%create("start", t0, 5732d0, 3372d0, peak_kib=5800d0, peak=peak)
        call put(mon%record_head(["rank", "job "], ["0  ", "a"//char(0)//"b"])//nl)
        call put(mon%record_line(0)//nl)

        call put(mon%begin(blanks, t0 + 100)//nl)
        call step(mon, peak, blanks, t0 + 107412, 161984d0, 159680d0, 162000d0)
        call put(mon%begin(sorted, t0 + 107500)//nl)
        call step(mon, peak, sorted, t0 + 250000, 90000.5d0, 80000d0, 170000.25d0)
        call step(mon, peak, blanks, t0 + 300000, 0.25d0, -3d0, 1d7)
        call put(mon%end(t0 + 400000)//nl)

        call put(mon%phases_text()//mon%summary())
        write (output_unit, '(a, i0, a)') "Lifetime peak: ", int(mon%lifetime_peak_kib(), int64), &
            "K"
        call mon%free()
    end subroutine monitor

    ! A checkpoint of the Monitor part: its report (and peak line), then its record line.
    subroutine step(mon, peak, msg, stamp_us, size_kib, resident_kib, peak_kib)
        type(talvex_monitor), intent(inout) :: mon
        integer, intent(in) :: peak
        character(len=*), intent(in) :: msg
        integer(int64), intent(in) :: stamp_us
        real(real64), intent(in) :: size_kib, resident_kib, peak_kib
        if (peak == TALVEX_PEAK_NONE) then
            call put(mon%checkpoint(msg, stamp_us, size_kib, resident_kib)//nl)
        else
            call put(mon%checkpoint(msg, stamp_us, size_kib, resident_kib, peak_kib=peak_kib)// &
                     nl//mon%peak_line(-1)//nl)
        end if
        call put(mon%record_line(-1)//nl)
    end subroutine step

    subroutine put(text)
        character(len=*), intent(in) :: text
        write (output_unit, '(a)', advance='no') text
    end subroutine put

end program host
