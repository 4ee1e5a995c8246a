!> talvex for Fortran: a monitor of checkpoints, its one-line reports and its summary, over the
!> library's C interface (TALVEX/talvex.h). The texts are byte for byte those of the C and C++
!> calls for the same stamps and figures.
!>
!>     use talvex
!>     type(talvex_monitor) :: mon
!>     call mon%create("start", talvex_now_us())
!>     print '(a)', mon%checkpoint("step", talvex_now_us())
!>     print '(a)', mon%summary()
!>     call mon%free()
!>
!> Stamps are integer(int64) microseconds since 1970-01-01 00:00 UTC (talvex_now_us() reads the
!> C library's CLOCK_REALTIME; Fortran's own system_clock counts from an arbitrary origin).
!> Figures are real(real64) KiB, given as a pair (size_kib and resident_kib) or left out to
!> measure the process now. Messages are taken as they are, trailing blanks included.
!>
!> Every procedure takes an optional integer `stat`: it gets TALVEX_OK or one of the
!> TALVEX_ERR_* statuses (talvex_strerror() names them). Without `stat`, a failure stops the
!> program with a text that names the call and says what went wrong: the status's text, or the
!> module's own reason where it knows better (a monitor that was never created, or was freed,
!> says so). A monitor is freed by its free() only: it is a handle, so a copy
!> made by assignment names the same monitor.
module talvex
    use, intrinsic :: iso_c_binding, only: c_ptr, c_null_ptr, c_associated, c_f_pointer, c_loc, &
                                           c_char, c_null_char, c_int, c_int32_t, c_int64_t, &
                                           c_double, c_size_t
    use, intrinsic :: iso_fortran_env, only: int64, real64
    implicit none
    private

    public :: talvex_monitor, talvex_now_us, talvex_strerror
    public :: talvex_record_head

    !> The statuses of TALVEX/talvex.h.
    integer, parameter, public :: TALVEX_OK = 0
    integer, parameter, public :: TALVEX_ERR_NOMEM = 1
    integer, parameter, public :: TALVEX_ERR_NOMEM_RECORDED = 2
    integer, parameter, public :: TALVEX_ERR_RANGE = 3
    integer, parameter, public :: TALVEX_ERR_INVALID = 4
    integer, parameter, public :: TALVEX_ERR_MPI_STATE = 5
    integer, parameter, public :: TALVEX_ERR_MISMATCH = 6
    integer, parameter, public :: TALVEX_ERR_INTERNAL = 7

    !> A monitor: a time log and a memory log that take every checkpoint.
    type :: talvex_monitor
        private
        type(c_ptr) :: handle = c_null_ptr
    contains
        !> call mon%create(msg, stamp_us [, size_kib, resident_kib] [, stat]): checkpoint 0.
        procedure :: create => monitor_create
        !> text = mon%checkpoint(msg, stamp_us [, size_kib, resident_kib] [, stat]): records a
        !> checkpoint and returns "Time: TICK: ..." // new_line('a') // "Memory: MEM: ...".
        procedure :: checkpoint => monitor_checkpoint
        !> call mon%push(msg, stamp_us [, size_kib, resident_kib] [, stat]): records a
        !> checkpoint without making its report.
        procedure :: push => monitor_push
        !> text = mon%line(ind [, stat]): the report of checkpoint ind (-1: the last).
        procedure :: line => monitor_line
        !> text = mon%summary([stat]): the summary, every line ending with new_line('a').
        procedure :: summary => monitor_summary
        !> call mon%sizes(time_checkpoints, memory_checkpoints [, stat]).
        procedure :: sizes => monitor_sizes
        !> call mon%free(): frees the monitor; a monitor never created is left alone.
        procedure :: free => monitor_free
        !> p = mon%c_handle(): the talvex_monitor* of TALVEX/talvex.h, for calls of the C
        !> interface the module does not bind (the MPI companion's talvex_job_summary_gather_f).
        procedure :: c_handle => monitor_c_handle
        !> text = mon%record_line(ind [, stat]): the record line of checkpoint ind.
        procedure :: record_line => monitor_record_line
    end type talvex_monitor

    interface
        integer(c_int) function c_monitor_create(mon, msg, stamp_us, size_kib, resident_kib) &
            bind(C, name="talvex_monitor_create")
            import :: c_int, c_ptr, c_char, c_int64_t, c_double
            type(c_ptr), intent(out) :: mon
            character(kind=c_char), intent(in) :: msg(*)
            integer(c_int64_t), value :: stamp_us
            real(c_double), value :: size_kib, resident_kib
        end function c_monitor_create

        subroutine c_monitor_free(mon) bind(C, name="talvex_monitor_free")
            import :: c_ptr
            type(c_ptr), value :: mon
        end subroutine c_monitor_free

        integer(c_int) function c_checkpoint(mon, msg, stamp_us, size_kib, resident_kib, buf, &
                                             cap, len) bind(C, name="talvex_checkpoint")
            import :: c_int, c_ptr, c_char, c_int64_t, c_double, c_size_t
            type(c_ptr), value :: mon
            character(kind=c_char), intent(in) :: msg(*)
            integer(c_int64_t), value :: stamp_us
            real(c_double), value :: size_kib, resident_kib
            character(kind=c_char), intent(inout) :: buf(*)
            integer(c_size_t), value :: cap
            integer(c_size_t), intent(inout) :: len
        end function c_checkpoint

        integer(c_int) function c_push(mon, msg, stamp_us, size_kib, resident_kib) &
            bind(C, name="talvex_push")
            import :: c_int, c_ptr, c_char, c_int64_t, c_double
            type(c_ptr), value :: mon
            character(kind=c_char), intent(in) :: msg(*)
            integer(c_int64_t), value :: stamp_us
            real(c_double), value :: size_kib, resident_kib
        end function c_push

        integer(c_int) function c_line(mon, ind, buf, cap, len) bind(C, name="talvex_line")
            import :: c_int, c_ptr, c_char, c_int32_t, c_size_t
            type(c_ptr), value :: mon
            integer(c_int32_t), value :: ind
            character(kind=c_char), intent(inout) :: buf(*)
            integer(c_size_t), value :: cap
            integer(c_size_t), intent(inout) :: len
        end function c_line

        integer(c_int) function c_summary(mon, buf, cap, len) bind(C, name="talvex_summary")
            import :: c_int, c_ptr, c_char, c_size_t
            type(c_ptr), value :: mon
            character(kind=c_char), intent(inout) :: buf(*)
            integer(c_size_t), value :: cap
            integer(c_size_t), intent(inout) :: len
        end function c_summary

        integer(c_int) function c_size(mon, time_checkpoints, memory_checkpoints) &
            bind(C, name="talvex_size")
            import :: c_int, c_ptr, c_size_t
            type(c_ptr), value :: mon
            integer(c_size_t), intent(out) :: time_checkpoints, memory_checkpoints
        end function c_size

        integer(c_int) function c_record_head(keys, values, n, buf, cap, len) &
            bind(C, name="talvex_record_head")
            import :: c_int, c_ptr, c_char, c_size_t
            type(c_ptr), intent(in) :: keys(*), values(*)
            integer(c_size_t), value :: n
            character(kind=c_char), intent(inout) :: buf(*)
            integer(c_size_t), value :: cap
            integer(c_size_t), intent(inout) :: len
        end function c_record_head

        integer(c_int) function c_record_line(mon, ind, buf, cap, len) &
            bind(C, name="talvex_record_line")
            import :: c_int, c_ptr, c_char, c_int32_t, c_size_t
            type(c_ptr), value :: mon
            integer(c_int32_t), value :: ind
            character(kind=c_char), intent(inout) :: buf(*)
            integer(c_size_t), value :: cap
            integer(c_size_t), intent(inout) :: len
        end function c_record_line

        integer(c_int64_t) function c_now_us() bind(C, name="talvex_now_us")
            import :: c_int64_t
        end function c_now_us

        type(c_ptr) function c_strerror(status) bind(C, name="talvex_strerror")
            import :: c_ptr, c_int
            integer(c_int), value :: status
        end function c_strerror

        integer(c_size_t) function c_strlen(text) bind(C, name="strlen")
            import :: c_size_t, c_ptr
            type(c_ptr), value :: text
        end function c_strlen
    end interface

    ! Room for the report of a checkpoint besides its message, as the C++ monitor reserves it.
    integer, parameter :: report_room = 192

    ! Why a call with a single figure fails.
    character(len=*), parameter :: one_figure = &
        "size_kib and resident_kib are given together or not at all"

contains

    !> The time now, CLOCK_REALTIME, in microseconds since 1970-01-01 00:00 UTC.
    function talvex_now_us() result(us)
        integer(int64) :: us
        us = int(c_now_us(), int64)
    end function talvex_now_us

    !> A short English text that names `status`.
    function talvex_strerror(status) result(text)
        integer, intent(in) :: status
        character(len=:), allocatable :: text
        type(c_ptr) :: p
        character(kind=c_char), pointer :: chars(:)
        integer :: i, n
        p = c_strerror(int(status, c_int))
        n = int(c_strlen(p))
        call c_f_pointer(p, chars, [n])
        allocate (character(len=n) :: text)
        do i = 1, n
            text(i:i) = chars(i)
        end do
    end function talvex_strerror

    ! Hands `status` to `stat`, or stops the program on a failure when there is no `stat`,
    ! with `why` (what went wrong, where the module knows it better than the status) or else
    ! the status's own text.
    subroutine finish(status, what, stat, why)
        integer(c_int), intent(in) :: status
        character(len=*), intent(in) :: what
        integer, intent(out), optional :: stat
        character(len=*), intent(in), optional :: why
        if (present(stat)) then
            stat = int(status)
        else if (status /= TALVEX_OK) then
            if (present(why)) then
                error stop "talvex: "//what//": "//why
            else
                error stop "talvex: "//what//": "//talvex_strerror(int(status))
            end if
        end if
    end subroutine finish

    ! Whether `handle` names a monitor. If it does not, `what` fails with TALVEX_ERR_INVALID,
    ! and without `stat` the program stops saying that the monitor was never created.
    logical function exists(handle, what, stat)
        type(c_ptr), intent(in) :: handle
        character(len=*), intent(in) :: what
        integer, intent(out), optional :: stat
        exists = c_associated(handle)
        if (.not. exists) then
            call finish(int(TALVEX_ERR_INVALID, c_int), what, stat, &
                        "the monitor was never created (or was freed): call create first")
        end if
    end function exists

    ! The figure pair to hand to C: both given, or both -1 (measure now). One alone is invalid.
    logical function figures(size_kib, resident_kib, size_c, resident_c)
        real(real64), intent(in), optional :: size_kib, resident_kib
        real(c_double), intent(out) :: size_c, resident_c
        figures = present(size_kib) .eqv. present(resident_kib)
        size_c = -1
        resident_c = -1
        if (present(size_kib) .and. present(resident_kib)) then
            size_c = real(size_kib, c_double)
            resident_c = real(resident_kib, c_double)
        end if
    end function figures

    ! `text` as a NUL-terminated C string.
    pure function c_string(text) result(s)
        character(len=*), intent(in) :: text
        character(kind=c_char, len=len(text) + 1) :: s
        s = text//c_null_char
    end function c_string

    subroutine monitor_create(this, msg, stamp_us, size_kib, resident_kib, stat)
        class(talvex_monitor), intent(inout) :: this
        character(len=*), intent(in) :: msg
        integer(int64), intent(in) :: stamp_us
        real(real64), intent(in), optional :: size_kib, resident_kib
        integer, intent(out), optional :: stat
        real(c_double) :: size_c, resident_c
        integer(c_int) :: status
        type(c_ptr) :: handle
        logical :: given
        given = figures(size_kib, resident_kib, size_c, resident_c)
        if (c_associated(this%handle)) then
            call finish(int(TALVEX_ERR_INVALID, c_int), "create", stat, &
                        "the monitor was created already: free it first")
            return
        end if
        if (.not. given) then
            call finish(int(TALVEX_ERR_INVALID, c_int), "create", stat, one_figure)
            return
        end if
        status = c_monitor_create(handle, c_string(msg), int(stamp_us, c_int64_t), size_c, &
                                  resident_c)
        if (status == TALVEX_OK) this%handle = handle
        call finish(status, "create", stat)
    end subroutine monitor_create

    function monitor_checkpoint(this, msg, stamp_us, size_kib, resident_kib, stat) result(text)
        class(talvex_monitor), intent(inout) :: this
        character(len=*), intent(in) :: msg
        integer(int64), intent(in) :: stamp_us
        real(real64), intent(in), optional :: size_kib, resident_kib
        integer, intent(out), optional :: stat
        character(len=:), allocatable :: text
        character(kind=c_char, len=:), allocatable :: buf
        real(c_double) :: size_c, resident_c
        integer(c_int) :: status
        integer(c_size_t) :: n
        text = ""
        n = 0
        if (.not. exists(this%handle, "checkpoint", stat)) return
        if (.not. figures(size_kib, resident_kib, size_c, resident_c)) then
            call finish(int(TALVEX_ERR_INVALID, c_int), "checkpoint", stat, one_figure)
            return
        end if
        ! One call records the checkpoint; if its text did not fit, it is fetched again.
        allocate (character(kind=c_char, len=report_room + 2*len(msg)) :: buf)
        status = c_checkpoint(this%handle, c_string(msg), int(stamp_us, c_int64_t), size_c, &
                              resident_c, buf, int(len(buf), c_size_t), n)
        if (status == TALVEX_OK) then
            if (n < len(buf)) then
                text = buf(1:n)
            else
                text = fetch_line(this%handle, -1_c_int32_t, status)
            end if
        end if
        call finish(status, "checkpoint", stat)
    end function monitor_checkpoint

    subroutine monitor_push(this, msg, stamp_us, size_kib, resident_kib, stat)
        class(talvex_monitor), intent(inout) :: this
        character(len=*), intent(in) :: msg
        integer(int64), intent(in) :: stamp_us
        real(real64), intent(in), optional :: size_kib, resident_kib
        integer, intent(out), optional :: stat
        real(c_double) :: size_c, resident_c
        integer(c_int) :: status
        if (.not. exists(this%handle, "push", stat)) return
        if (.not. figures(size_kib, resident_kib, size_c, resident_c)) then
            call finish(int(TALVEX_ERR_INVALID, c_int), "push", stat, one_figure)
            return
        end if
        status = c_push(this%handle, c_string(msg), int(stamp_us, c_int64_t), size_c, resident_c)
        call finish(status, "push", stat)
    end subroutine monitor_push

    ! The report of checkpoint `ind`: its length first, then the text.
    function fetch_line(handle, ind, status) result(text)
        type(c_ptr), intent(in) :: handle
        integer(c_int32_t), intent(in) :: ind
        integer(c_int), intent(out) :: status
        character(len=:), allocatable :: text
        character(kind=c_char, len=:), allocatable :: buf
        integer(c_size_t) :: n
        text = ""
        n = 0
        allocate (character(kind=c_char, len=1) :: buf)
        status = c_line(handle, ind, buf, 0_c_size_t, n)
        if (status /= TALVEX_OK) return
        deallocate (buf)
        allocate (character(kind=c_char, len=n + 1) :: buf)
        status = c_line(handle, ind, buf, n + 1, n)
        if (status == TALVEX_OK) text = buf(1:n)
    end function fetch_line

    function monitor_line(this, ind, stat) result(text)
        class(talvex_monitor), intent(in) :: this
        integer, intent(in) :: ind
        integer, intent(out), optional :: stat
        character(len=:), allocatable :: text
        integer(c_int) :: status
        text = ""
        if (.not. exists(this%handle, "line", stat)) return
        text = fetch_line(this%handle, int(ind, c_int32_t), status)
        call finish(status, "line", stat)
    end function monitor_line

    function monitor_summary(this, stat) result(text)
        class(talvex_monitor), intent(in) :: this
        integer, intent(out), optional :: stat
        character(len=:), allocatable :: text
        character(kind=c_char, len=:), allocatable :: buf
        integer(c_int) :: status
        integer(c_size_t) :: n
        text = ""
        n = 0
        if (.not. exists(this%handle, "summary", stat)) return
        allocate (character(kind=c_char, len=1) :: buf)
        status = c_summary(this%handle, buf, 0_c_size_t, n)
        if (status == TALVEX_OK) then
            deallocate (buf)
            allocate (character(kind=c_char, len=n + 1) :: buf)
            status = c_summary(this%handle, buf, n + 1, n)
            if (status == TALVEX_OK) text = buf(1:n)
        end if
        call finish(status, "summary", stat)
    end function monitor_summary

    subroutine monitor_sizes(this, time_checkpoints, memory_checkpoints, stat)
        class(talvex_monitor), intent(in) :: this
        integer(int64), intent(out) :: time_checkpoints, memory_checkpoints
        integer, intent(out), optional :: stat
        integer(c_size_t) :: times, mems
        integer(c_int) :: status
        times = 0
        mems = 0
        time_checkpoints = 0
        memory_checkpoints = 0
        if (.not. exists(this%handle, "sizes", stat)) return
        status = c_size(this%handle, times, mems)
        time_checkpoints = int(times, int64)
        memory_checkpoints = int(mems, int64)
        call finish(status, "sizes", stat)
    end subroutine monitor_sizes

    subroutine monitor_free(this)
        class(talvex_monitor), intent(inout) :: this
        call c_monitor_free(this%handle)
        this%handle = c_null_ptr
    end subroutine monitor_free

    function monitor_c_handle(this) result(p)
        class(talvex_monitor), intent(in) :: this
        type(c_ptr) :: p
        p = this%handle
    end function monitor_c_handle

    !> text = talvex_record_head(keys, values [, stat]): the head line of a per-process record
    !> with the labels keys(i) = values(i), in order, without a line break. Trailing blanks of
    !> each key and value are dropped, since the elements of an array share one length; two
    !> keys alike after that are TALVEX_ERR_INVALID, as in C.
    function talvex_record_head(keys, values, stat) result(text)
        character(len=*), intent(in) :: keys(:), values(:)
        integer, intent(out), optional :: stat
        character(len=:), allocatable :: text
        character(kind=c_char), allocatable, target :: store(:)
        type(c_ptr), allocatable :: key_ptrs(:), value_ptrs(:)
        character(kind=c_char, len=:), allocatable :: buf
        integer(c_int) :: status
        integer(c_size_t) :: n, count
        integer :: i, at
        text = ""
        if (size(keys) /= size(values)) then
            call finish(int(TALVEX_ERR_INVALID, c_int), "record_head", stat, &
                        "keys and values differ in number")
            return
        end if
        ! Every key and value NUL-terminated in one block, pointed to from two arrays.
        allocate (store(max(1, size(keys)*(len(keys) + 1) + size(values)*(len(values) + 1))))
        allocate (key_ptrs(max(1, size(keys))), value_ptrs(max(1, size(values))))
        at = 1
        do i = 1, size(keys)
            call place(trim(keys(i)), key_ptrs(i))
            call place(trim(values(i)), value_ptrs(i))
        end do
        count = int(size(keys), c_size_t)
        n = 0
        allocate (character(kind=c_char, len=1) :: buf)
        status = c_record_head(key_ptrs, value_ptrs, count, buf, 0_c_size_t, n)
        if (status == TALVEX_OK) then
            deallocate (buf)
            allocate (character(kind=c_char, len=n + 1) :: buf)
            status = c_record_head(key_ptrs, value_ptrs, count, buf, n + 1, n)
            if (status == TALVEX_OK) text = buf(1:n)
        end if
        call finish(status, "record_head", stat)
    contains
        subroutine place(s, p)
            character(len=*), intent(in) :: s
            type(c_ptr), intent(out) :: p
            integer :: j
            p = c_loc(store(at))
            do j = 1, len(s)
                store(at) = s(j:j)
                at = at + 1
            end do
            store(at) = c_null_char
            at = at + 1
        end subroutine place
    end function talvex_record_head

    function monitor_record_line(this, ind, stat) result(text)
        class(talvex_monitor), intent(in) :: this
        integer, intent(in) :: ind
        integer, intent(out), optional :: stat
        character(len=:), allocatable :: text
        character(kind=c_char, len=:), allocatable :: buf
        integer(c_int) :: status
        integer(c_size_t) :: n
        text = ""
        n = 0
        if (.not. exists(this%handle, "record_line", stat)) return
        allocate (character(kind=c_char, len=1) :: buf)
        status = c_record_line(this%handle, int(ind, c_int32_t), buf, 0_c_size_t, n)
        if (status == TALVEX_OK) then
            deallocate (buf)
            allocate (character(kind=c_char, len=n + 1) :: buf)
            status = c_record_line(this%handle, int(ind, c_int32_t), buf, n + 1, n)
            if (status == TALVEX_OK) text = buf(1:n)
        end if
        call finish(status, "record_line", stat)
    end function monitor_record_line

end module talvex
