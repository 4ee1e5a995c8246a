! Replays a regions script (regions_script.py says its format) through the module talvex and
! prints what replay_host_cpp prints: the record, streamed line by line as a host writes it,
! the end line, the regions' tree and the phases. With a clock line, the monitor gets the
! script's made-up clock through talvex_set_clock right after checkpoint 0.
!
! Usage: replay_host_fortran SCRIPT

! The script's made-up clock: reading k is origin + k*step + mod(k, 3)*jitter nanoseconds.
module made_up_clock
    use, intrinsic :: iso_c_binding, only: c_int64_t
    implicit none
    integer(c_int64_t), save :: origin = 0, step = 0, jitter = 0, readings = 0

contains

    integer(c_int64_t) function made_up_ns() bind(C)
        integer(c_int64_t) :: k
        k = readings
        readings = readings + 1
        made_up_ns = origin + k*step + mod(k, 3_c_int64_t)*jitter
    end function made_up_ns

end module made_up_clock

program replay_host
    use, intrinsic :: iso_fortran_env, only: int64, real64, output_unit, error_unit
    use talvex
    use made_up_clock, only: origin, step, jitter, made_up_ns
    implicit none
    character(len=*), parameter :: nl = new_line('a')
    real(real64), parameter :: nan = transfer(int(z'7FF8000000000000', int64), 1.0_real64)
    type(talvex_monitor) :: mon
    character(len=:), allocatable :: line, kind, field, text, last
    character(len=4096) :: path
    integer :: unit, iostat, at, peak
    logical :: clocked
    integer(int64) :: t
    real(real64) :: size_kib, resident_kib, peak_kib

    call get_command_argument(1, path)
    open (newunit=unit, file=trim(path), status='old', action='read', access='stream', &
          form='unformatted', iostat=iostat)
    if (iostat /= 0) call fail("cannot open the script")
    peak = TALVEX_PEAK_NONE
    clocked = .false.
    last = ""
    do
        if (.not. next_line(line)) exit
        if (len(line) == 0) cycle
        if (line(1:1) == "#" .or. index(line, "talvex-regions-script") == 1) cycle
        at = 1
        kind = word()
        select case (kind)
        case ("peak")
            field = word()
            if (field == "each_step") peak = TALVEX_PEAK_EACH_STEP
            if (field == "so_far") peak = TALVEX_PEAK_SO_FAR
        case ("clock")
            clocked = .true.
            origin = stamp()
            step = stamp()
            jitter = stamp()
        case ("start")
            t = stamp()
            call read_figures()
            call mon%create("start", t, size_kib, resident_kib, peak_kib=peak_kib, peak=peak)
            if (clocked) call talvex_set_clock(mon, made_up_ns)
            call put(mon%record_head()//nl//mon%record_line(-1)//nl)
        case ("checkpoint")
            text = bytes_of(word())
            t = stamp()
            call read_figures()
            call mon%push(text, t, size_kib, resident_kib, peak_kib=peak_kib)
            call put(mon%record_line(-1)//nl)
        case ("enter")
            text = bytes_of(word())
            t = stamp()
            call read_figures()
            call talvex_enter(mon, text, t, size_kib, resident_kib, peak_kib=peak_kib)
            call put(talvex_region_line(mon, -1)//nl)
        case ("leave")
            field = word()
            t = stamp()
            call read_figures()
            if (field == "-") then
                call talvex_leave(mon, t, size_kib, resident_kib, peak_kib=peak_kib)
            else
                call talvex_leave(mon, bytes_of(field), t, size_kib, resident_kib, peak_kib=peak_kib)
            end if
            call put(talvex_region_line(mon, -1)//nl)
        case ("end")
            last = mon%end(stamp())
        case default
            call fail("no such event: "//kind)
        end select
    end do
    close (unit)
    call put(last//nl//talvex_regions_text(mon)//mon%phases_text())
    call mon%free()
    ! The main program's texts live to its end; freed here, so that LeakSanitizer sees no leak.
    deallocate (line, last)
    if (allocated(kind)) deallocate (kind)
    if (allocated(field)) deallocate (field)
    if (allocated(text)) deallocate (text)

contains

    subroutine fail(why)
        character(len=*), intent(in) :: why
        write (error_unit, '(a)') "replay_host_fortran: "//why
        error stop 2
    end subroutine fail

    ! The next line of the script without its line break, read byte by byte (a formatted read
    ! would take the line's trailing blanks for padding); false at the end.
    logical function next_line(out)
        character(len=:), allocatable, intent(out) :: out
        character :: c
        integer :: status
        out = ""
        next_line = .false.
        do
            read (unit, iostat=status) c
            if (status /= 0) return
            next_line = .true.
            if (c == nl) return
            out = out//c
        end do
    end function next_line

    ! The next field of `line`, from `at` to the next blank.
    function word() result(w)
        character(len=:), allocatable :: w
        integer :: ends
        ends = index(line(at:), " ")
        if (ends == 0) then
            w = line(at:)
            at = len(line) + 1
        else
            w = line(at:at + ends - 2)
            at = at + ends
        end if
    end function word

    function stamp() result(us)
        integer(int64) :: us
        character(len=:), allocatable :: w
        integer :: status
        w = word()
        read (w, *, iostat=status) us
        if (status /= 0) call fail("a special stamp needs C++: "//w)
    end function stamp

    function figure() result(x)
        real(real64) :: x
        character(len=:), allocatable :: w
        integer :: status
        w = word()
        if (w == "nan") then
            x = nan
            return
        end if
        read (w, *, iostat=status) x
        if (status /= 0) call fail("not a figure: "//w)
    end function figure

    subroutine read_figures()
        size_kib = figure()
        resident_kib = figure()
        peak_kib = figure()
    end subroutine read_figures

    ! The bytes of a text field: "x" and two hex digits per byte.
    function bytes_of(w) result(b)
        character(len=*), intent(in) :: w
        character(len=:), allocatable :: b
        integer :: i, byte
        if (len(w) < 1 .or. mod(len(w), 2) /= 1) call fail("not a text field: "//w)
        allocate (character(len=(len(w) - 1)/2) :: b)
        do i = 1, len(b)
            read (w(2*i:2*i + 1), '(z2)') byte
            b(i:i) = char(byte)
        end do
    end function bytes_of

    subroutine put(s)
        character(len=*), intent(in) :: s
        write (output_unit, '(a)', advance='no') s
    end subroutine put

end program replay_host
