!> talvex for Fortran: a monitor of checkpoints, its one-line reports and its summary, its peaks,
!> phases, regions and per-process record, over the library's C interface (TALVEX/talvex.h). The
!> texts are byte for byte those of the C and C++ calls for the same stamps and figures.
!>
!>     use talvex
!>     type(talvex_monitor) :: mon
!>     call mon%create("start", talvex_now_us(), peak=TALVEX_PEAK_EACH_STEP)
!>     print '(a)', mon%checkpoint("step", talvex_now_us())
!>     print '(a)', mon%peak_line(-1)
!>     call talvex_enter(mon, "solve", talvex_now_us())
!>     call talvex_leave(mon, "solve", talvex_now_us())
!>     write (*, '(a)', advance='no') talvex_regions_text(mon)
!>     print '(a)', mon%summary()
!>     call mon%free()
!>
!> Stamps are integer(int64) microseconds since 1970-01-01 00:00 UTC (talvex_now_us() reads the
!> C library's CLOCK_REALTIME; Fortran's own system_clock counts from an arbitrary origin).
!> Figures are real(real64) KiB, given as a pair (size_kib and resident_kib), with peak_kib as a
!> third, or left out to measure the process now. Messages are taken as they are, every
!> character counted: trailing blanks and embedded NULs (char(0)) included.
!>
!> The peak a monitor keeps is one of the integer constants TALVEX_PEAK_NONE (the default),
!> TALVEX_PEAK_SO_FAR and TALVEX_PEAK_EACH_STEP, handed to create(peak=...): named constants,
!> so that a misspelt one fails to compile, and the values of TALVEX/talvex.h.
!>
!> Every procedure takes an optional integer `stat`: it gets TALVEX_OK or one of the
!> TALVEX_ERR_* statuses (talvex_strerror() names them). Without `stat`, a failure stops the
!> program with a text that names the call and says what went wrong: the status's text, or the
!> module's own reason where it knows better (a monitor that was never created, or was freed,
!> says so). TALVEX_ERR_UNREAD_RECORDED is no failure: the checkpoint was recorded (its text
!> returned) with a measured figure that could not be read, NaN; only `stat` tells it, and a
!> call without `stat` goes on. A monitor is freed by its free() only: it is a handle, so a copy
!> made by assignment names the same monitor, and once it is freed through any copy, a call
!> through every copy fails as on a monitor never created (free() again does nothing).
!>
!> Regions (talvex_enter, talvex_leave, talvex_regions and the rest) are procedures beside the
!> type that take the monitor first, not bindings of it: a binding added moves the slots of the
!> type's binding table, which a program calling through a class(talvex_monitor) indexes, and
!> the library keeps them within its SOVERSION.
!>
!> The monitor's own time: call talvex_set_clock(mon, clock) hands it the host's clock, a
!> bind(C) function of no arguments returning integer(c_int64_t) nanoseconds of any epoch
!> (talvex_clock_ns is its interface); call talvex_set_clock(mon) gives it CLOCK_MONOTONIC.
!> It then keeps the time of its own calls out of every step and region, and
!> talvex_own_total_us(mon) tells that time.
module talvex
    use, intrinsic :: iso_c_binding, only: c_ptr, c_null_ptr, c_associated, c_f_pointer, c_loc, &
                                           c_char, c_null_char, c_int, c_int32_t, c_int64_t, &
                                           c_double, c_size_t, c_sizeof, c_funptr, &
                                           c_null_funptr, c_funloc
    use, intrinsic :: iso_fortran_env, only: int64, real64
    implicit none
    private

    public :: talvex_monitor, talvex_now_us, talvex_strerror
    public :: talvex_record_head
    public :: talvex_limit, talvex_memory_limit
    public :: talvex_region, talvex_enter, talvex_leave, talvex_regions, talvex_regions_text
    public :: talvex_region_line, talvex_open_regions
    public :: talvex_clock_ns, talvex_set_clock, talvex_own_total_us

    !> The statuses of TALVEX/talvex.h.
    integer, parameter, public :: TALVEX_OK = 0
    integer, parameter, public :: TALVEX_ERR_NOMEM = 1
    integer, parameter, public :: TALVEX_ERR_NOMEM_RECORDED = 2
    integer, parameter, public :: TALVEX_ERR_RANGE = 3
    integer, parameter, public :: TALVEX_ERR_INVALID = 4
    integer, parameter, public :: TALVEX_ERR_MPI_STATE = 5
    integer, parameter, public :: TALVEX_ERR_MISMATCH = 6
    integer, parameter, public :: TALVEX_ERR_INTERNAL = 7
    integer, parameter, public :: TALVEX_ERR_UNREAD_RECORDED = 8
    integer, parameter, public :: TALVEX_ERR_REGION = 9

    !> The peaks a monitor can keep (create's `peak`), as in TALVEX/talvex.h.
    !> No peak (the default).
    integer, parameter, public :: TALVEX_PEAK_NONE = 0
    !> The process's peak so far at every checkpoint.
    integer, parameter, public :: TALVEX_PEAK_SO_FAR = 1
    !> The peak within each step, resetting the kernel's mark after every checkpoint.
    integer, parameter, public :: TALVEX_PEAK_EACH_STEP = 2

    !> A monitor: every checkpoint's time, memory and (optionally) peak.
    type :: talvex_monitor
        private
        ! Not the monitor's address but its id (src/fortran/Handles.cpp), which names nothing
        ! once the monitor is freed: copies by assignment share it, and a call through one of
        ! them after free() finds no monitor rather than freed memory.
        type(c_ptr) :: handle = c_null_ptr
    contains
        !> call mon%create(msg, stamp_us [, size_kib, resident_kib] [, stat] [, peak_kib=]
        !> [, peak=] [, limits=] [, expected_checkpoints=]): checkpoint 0, keeping the peak
        !> `peak` (TALVEX_PEAK_*; default none), following the memory limit if `limits`, with
        !> room for `expected_checkpoints`. The pair both negative is measured, as in C; with
        !> peak_kib the three figures are stored as given (talvex_monitor_create_figures_n).
        procedure :: create => monitor_create_options
        !> text = mon%checkpoint(msg, stamp_us [, size_kib, resident_kib] [, stat] [, peak_kib=]):
        !> records a checkpoint and returns "Time: TICK: ..." // new_line('a') //
        !> "Memory: MEM: ...", never the peak line (peak_line() gives it). The pair without
        !> peak_kib records no peak (NaN) on a monitor that keeps one.
        procedure :: checkpoint => monitor_checkpoint_peak
        !> call mon%push(msg, stamp_us [, size_kib, resident_kib] [, stat] [, peak_kib=]): records a
        !> checkpoint without making its report, its figures as checkpoint() takes them.
        procedure :: push => monitor_push_peak
        !> text = mon%line(ind [, stat]): the report of checkpoint ind (-1: the last).
        procedure :: line => monitor_line
        !> text = mon%peak_line(ind [, stat]): "PEAK: res=<KiB>K <msg>" of checkpoint ind;
        !> TALVEX_ERR_INVALID for a monitor that keeps no peak.
        procedure :: peak_line => monitor_peak_line
        !> text = mon%summary([stat]): the summary, every line ending with new_line('a'); with a
        !> peak the peak log after it, with limits the "Limit:" line last.
        procedure :: summary => monitor_summary
        !> text = mon%phases_text([stat]): "Phases:" and one "PHASE: ..." line per message.
        procedure :: phases_text => monitor_phases_text
        !> kib = mon%lifetime_peak_kib([stat]): the largest peak recorded (0 without a peak).
        procedure :: lifetime_peak_kib => monitor_lifetime_peak_kib
        !> call mon%sizes(time_checkpoints, memory_checkpoints [, stat]).
        procedure :: sizes => monitor_sizes
        !> call mon%free(): frees the monitor; a monitor never created, or freed already
        !> (through this or another copy), is left alone.
        procedure :: free => monitor_free
        !> p = mon%c_handle(): the talvex_monitor* of TALVEX/talvex.h, for calls of the C
        !> interface the module does not bind (the MPI companion's talvex_job_summary_gather_f);
        !> c_null_ptr for a monitor never created or freed.
        procedure :: c_handle => monitor_c_handle
        procedure, private :: monitor_record_head, monitor_record_head_no_labels
        !> text = mon%record_head([keys, values] [, stat]): the head line of the monitor's record,
        !> the labels as talvex_record_head() takes them, then the peak's and the limit's members
        !> where the monitor keeps them. Two procedures rather than optional labels: gfortran
        !> takes an optional array of zero-length texts for one that is absent.
        generic :: record_head => monitor_record_head, monitor_record_head_no_labels
        !> text = mon%record_line(ind [, stat]): the record line of checkpoint ind, with
        !> "peak_kib" when a peak is kept and the limit's use with limits.
        procedure :: record_line => monitor_record_line
        !> text = mon%begin(msg, stamp_us [, stat]): the record line that says a step has begun,
        !> {"begin":<index of the checkpoint that will end it>,"message":...,"stamp":...}. Write
        !> (and flush) it before the step, so that a job killed inside it leaves a record that
        !> names the step. Records nothing.
        procedure :: begin => monitor_begin
        !> text = mon%end(stamp_us [, stat]): the record's last line, {"end":<last index>,
        !> "stamp":...}; a record without it did not finish.
        procedure :: end => monitor_end
        ! create, checkpoint and push as they were before their peak and options, kept under
        ! their names: a program built against that module calls a type(talvex_monitor)'s
        ! procedures by name, with their old arguments. (Calls on a class(talvex_monitor) go
        ! through the type's table of bindings, whose layout gfortran derives from the binding
        ! names, and which every new binding changes: such a program must be rebuilt.)
        procedure, private :: monitor_create, monitor_checkpoint, monitor_push
    end type talvex_monitor

    !> The memory limit that binds the process, as talvex_memory_limit() reads it (the C
    !> interface's talvex_limit). The texts are exactly as long as the C ones.
    type :: talvex_limit
        !> The binding limit in KiB; +infinity when there is none.
        real(real64) :: kib
        !> Which limit `kib` is ("cgroup v2 memory.max /slurm/uid_1000/job_42", "RLIMIT_AS");
        !> empty for none.
        character(len=:), allocatable :: source
        !> What the limit counts now, KiB; NaN when there is none or it cannot be read.
        real(real64) :: used_kib
        !> cgroup v2 memory.high in KiB, which throttles and never kills; +infinity for none.
        real(real64) :: throttle_kib
        !> Which memory.high `throttle_kib` is; empty for none.
        character(len=:), allocatable :: throttle_source
        !> What Slurm was asked for on this node, KiB; NaN when nothing was asked.
        real(real64) :: requested_kib
    end type talvex_limit

    ! TALVEX_LIMIT_SOURCE_SIZE of TALVEX/talvex.h.
    integer, parameter :: limit_source_size = 512

    ! struct talvex_options and struct talvex_limit of TALVEX/talvex.h. The module sets `size`
    ! itself, to the size it was compiled with, so that a later library that adds members never
    ! writes past them.
    type, bind(C) :: c_options
        integer(c_size_t) :: size
        integer(c_int) :: peak
        integer(c_int) :: limits
        integer(c_size_t) :: expected_checkpoints
    end type c_options

    type, bind(C) :: c_limit
        integer(c_size_t) :: size
        real(c_double) :: kib, used_kib, throttle_kib, requested_kib
        character(kind=c_char) :: source(limit_source_size)
        character(kind=c_char) :: throttle_source(limit_source_size)
    end type c_limit

    interface
        integer(c_int) function c_monitor_create_with_n(mon, msg, msg_len, stamp_us, options) &
            bind(C, name="talvex_monitor_create_with_n")
            import :: c_int, c_ptr, c_char, c_size_t, c_int64_t, c_options
            type(c_ptr), intent(out) :: mon
            character(kind=c_char), intent(in) :: msg(*)
            integer(c_size_t), value :: msg_len
            integer(c_int64_t), value :: stamp_us
            type(c_options), intent(in) :: options
        end function c_monitor_create_with_n

        integer(c_int) function c_monitor_create_figures_n(mon, msg, msg_len, stamp_us, &
                                                           size_kib, resident_kib, peak_kib, &
                                                           options) &
            bind(C, name="talvex_monitor_create_figures_n")
            import :: c_int, c_ptr, c_char, c_size_t, c_int64_t, c_double, c_options
            type(c_ptr), intent(out) :: mon
            character(kind=c_char), intent(in) :: msg(*)
            integer(c_size_t), value :: msg_len
            integer(c_int64_t), value :: stamp_us
            real(c_double), value :: size_kib, resident_kib, peak_kib
            type(c_options), intent(in) :: options
        end function c_monitor_create_figures_n

        subroutine c_monitor_free(mon) bind(C, name="talvex_monitor_free")
            import :: c_ptr
            type(c_ptr), value :: mon
        end subroutine c_monitor_free

        ! The ids of the module's monitors (src/fortran/Handles.cpp).
        type(c_ptr) function c_adopt(mon) bind(C, name="talvex_fortran_adopt")
            import :: c_ptr
            type(c_ptr), value :: mon
        end function c_adopt

        type(c_ptr) function c_monitor_of(id) bind(C, name="talvex_fortran_monitor")
            import :: c_ptr
            type(c_ptr), value :: id
        end function c_monitor_of

        subroutine c_free(id) bind(C, name="talvex_fortran_free")
            import :: c_ptr
            type(c_ptr), value :: id
        end subroutine c_free

        integer(c_int) function c_checkpoint_n(mon, msg, msg_len, stamp_us, size_kib, &
                                               resident_kib, buf, cap, len) &
            bind(C, name="talvex_checkpoint_n")
            import :: c_int, c_ptr, c_char, c_int64_t, c_double, c_size_t
            type(c_ptr), value :: mon
            character(kind=c_char), intent(in) :: msg(*)
            integer(c_size_t), value :: msg_len
            integer(c_int64_t), value :: stamp_us
            real(c_double), value :: size_kib, resident_kib
            character(kind=c_char), intent(inout) :: buf(*)
            integer(c_size_t), value :: cap
            integer(c_size_t), intent(inout) :: len
        end function c_checkpoint_n

        integer(c_int) function c_push_n(mon, msg, msg_len, stamp_us, size_kib, resident_kib) &
            bind(C, name="talvex_push_n")
            import :: c_int, c_ptr, c_char, c_size_t, c_int64_t, c_double
            type(c_ptr), value :: mon
            character(kind=c_char), intent(in) :: msg(*)
            integer(c_size_t), value :: msg_len
            integer(c_int64_t), value :: stamp_us
            real(c_double), value :: size_kib, resident_kib
        end function c_push_n

        integer(c_int) function c_push_figures_n(mon, msg, msg_len, stamp_us, size_kib, &
                                                 resident_kib, peak_kib) &
            bind(C, name="talvex_push_figures_n")
            import :: c_int, c_ptr, c_char, c_size_t, c_int64_t, c_double
            type(c_ptr), value :: mon
            character(kind=c_char), intent(in) :: msg(*)
            integer(c_size_t), value :: msg_len
            integer(c_int64_t), value :: stamp_us
            real(c_double), value :: size_kib, resident_kib, peak_kib
        end function c_push_figures_n

        integer(c_int) function c_line(mon, ind, buf, cap, len) bind(C, name="talvex_line")
            import :: c_int, c_ptr, c_char, c_int32_t, c_size_t
            type(c_ptr), value :: mon
            integer(c_int32_t), value :: ind
            character(kind=c_char), intent(inout) :: buf(*)
            integer(c_size_t), value :: cap
            integer(c_size_t), intent(inout) :: len
        end function c_line

        integer(c_int) function c_peak_line(mon, ind, buf, cap, len) &
            bind(C, name="talvex_peak_line")
            import :: c_int, c_ptr, c_char, c_int32_t, c_size_t
            type(c_ptr), value :: mon
            integer(c_int32_t), value :: ind
            character(kind=c_char), intent(inout) :: buf(*)
            integer(c_size_t), value :: cap
            integer(c_size_t), intent(inout) :: len
        end function c_peak_line

        integer(c_int) function c_summary(mon, buf, cap, len) bind(C, name="talvex_summary")
            import :: c_int, c_ptr, c_char, c_size_t
            type(c_ptr), value :: mon
            character(kind=c_char), intent(inout) :: buf(*)
            integer(c_size_t), value :: cap
            integer(c_size_t), intent(inout) :: len
        end function c_summary

        integer(c_int) function c_phases_text(mon, buf, cap, len) &
            bind(C, name="talvex_phases_text")
            import :: c_int, c_ptr, c_char, c_size_t
            type(c_ptr), value :: mon
            character(kind=c_char), intent(inout) :: buf(*)
            integer(c_size_t), value :: cap
            integer(c_size_t), intent(inout) :: len
        end function c_phases_text

        integer(c_int) function c_lifetime_peak_kib(mon, kib) &
            bind(C, name="talvex_lifetime_peak_kib")
            import :: c_int, c_ptr, c_double
            type(c_ptr), value :: mon
            real(c_double), intent(out) :: kib
        end function c_lifetime_peak_kib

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

        integer(c_int) function c_monitor_record_head_n(mon, keys, key_lens, values, &
                                                        value_lens, n, buf, cap, len) &
            bind(C, name="talvex_monitor_record_head_n")
            import :: c_int, c_ptr, c_char, c_size_t
            type(c_ptr), value :: mon
            type(c_ptr), intent(in) :: keys(*), values(*)
            integer(c_size_t), intent(in) :: key_lens(*), value_lens(*)
            integer(c_size_t), value :: n
            character(kind=c_char), intent(inout) :: buf(*)
            integer(c_size_t), value :: cap
            integer(c_size_t), intent(inout) :: len
        end function c_monitor_record_head_n

        integer(c_int) function c_record_line(mon, ind, buf, cap, len) &
            bind(C, name="talvex_record_line")
            import :: c_int, c_ptr, c_char, c_int32_t, c_size_t
            type(c_ptr), value :: mon
            integer(c_int32_t), value :: ind
            character(kind=c_char), intent(inout) :: buf(*)
            integer(c_size_t), value :: cap
            integer(c_size_t), intent(inout) :: len
        end function c_record_line

        integer(c_int) function c_begin_n(mon, msg, msg_len, stamp_us, buf, cap, len) &
            bind(C, name="talvex_begin_n")
            import :: c_int, c_ptr, c_char, c_size_t, c_int64_t
            type(c_ptr), value :: mon
            character(kind=c_char), intent(in) :: msg(*)
            integer(c_size_t), value :: msg_len
            integer(c_int64_t), value :: stamp_us
            character(kind=c_char), intent(inout) :: buf(*)
            integer(c_size_t), value :: cap
            integer(c_size_t), intent(inout) :: len
        end function c_begin_n

        integer(c_int) function c_end(mon, stamp_us, buf, cap, len) bind(C, name="talvex_end")
            import :: c_int, c_ptr, c_char, c_int64_t, c_size_t
            type(c_ptr), value :: mon
            integer(c_int64_t), value :: stamp_us
            character(kind=c_char), intent(inout) :: buf(*)
            integer(c_size_t), value :: cap
            integer(c_size_t), intent(inout) :: len
        end function c_end

        integer(c_int) function c_memory_limit(limit) bind(C, name="talvex_memory_limit")
            import :: c_int, c_limit
            type(c_limit), intent(inout) :: limit
        end function c_memory_limit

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

    ! The texts of a monitor that text_of() fetches, one C call each.
    integer, parameter :: text_line = 1, text_peak_line = 2, text_summary = 3, &
                          text_phases = 4, text_record_line = 5, text_end = 6, &
                          text_regions = 7, text_region_line = 8

    ! A quiet NaN: the peak of figures given without one, as C's NAN.
    real(c_double), parameter :: nan = transfer(int(z'7FF8000000000000', int64), 1.0_c_double)

    ! Why a call with a single figure, or a peak without the pair, fails.
    character(len=*), parameter :: one_figure = &
        "size_kib and resident_kib are given together or not at all"
    character(len=*), parameter :: peak_alone = &
        "peak_kib is given with size_kib and resident_kib"

    !> One region as talvex_regions reads it: the figures of every call of one path (the
    !> names from the outermost region down), with the members of TALVEX::Monitor::Region, and
    !> its place in the tree. docs/regions.md says what each figure counts.
    type :: talvex_region
        !> The whole path as the record writes it: each name escaped (% as %25, / as %2F, a
        !> control byte and 0x7F as % and two upper-case hex digits) and joined by "/".
        character(len=:), allocatable :: path
        !> The region's own name, every byte as it was entered (blanks and NULs included).
        character(len=:), allocatable :: name
        !> 0 for a region entered with none open, else its parent's depth plus 1.
        integer :: depth = 0
        !> The position of its parent in the list talvex_regions fills (always before it); 0
        !> for none.
        integer :: parent = 0
        !> Whether the region is open now.
        logical :: open = .false.
        !> The calls left; a region open now counts the ones before.
        integer(int64) :: calls = 0
        !> The calls with a special stamp at their enter or leave, left out of the times
        !> (never for stamps handed in from Fortran: always 0 here).
        integer(int64) :: untimed = 0
        !> The time of all its timed calls, exact microseconds.
        integer(int64) :: total_us = 0
        !> total_us less the time of the timed calls of the regions directly within it.
        integer(int64) :: self_us = 0
        !> The shortest timed call, microseconds; 0 without one.
        integer(int64) :: min_us = 0
        !> The longest timed call, microseconds; 0 without one.
        integer(int64) :: max_us = 0
        !> The resident size at each leave less that at its enter, added up, KiB.
        real(real64) :: resident_change_kib = 0
        !> The peak within it, KiB (each_step: the largest peak of the intervals its calls
        !> hold; so_far: the peak so far at the end of its last call); NaN without a peak.
        real(real64) :: peak_kib = nan
        !> The highest share of the memory limit at its boundaries and the checkpoints within
        !> it (1 is the whole limit); NaN where none was read.
        real(real64) :: limit_share = nan
    end type talvex_region

    ! struct talvex_region_info of TALVEX/talvex.h; its uint64_t members held as int64.
    type, bind(C) :: c_region_info
        integer(c_size_t) :: size
        type(c_ptr) :: name
        integer(c_size_t) :: name_len, depth, parent
        integer(c_int) :: open
        integer(c_int64_t) :: calls, untimed, total_us, self_us, min_us, max_us
        real(c_double) :: resident_change_kib, peak_kib, limit_share
    end type c_region_info

    !> call talvex_leave(mon, stamp_us [, size_kib, resident_kib] [, stat] [, peak_kib=]):
    !> leaves the innermost region open; call talvex_leave(mon, name, stamp_us, ...) also
    !> checks that it is `name`. TALVEX_ERR_REGION, recording nothing, where none is open or
    !> another one is innermost.
    interface talvex_leave
        module procedure region_leave, region_leave_named
    end interface talvex_leave

    abstract interface
        !> The interface of a host's clock for talvex_set_clock: a bind(C) function of no
        !> arguments that returns nanoseconds of any epoch, from a steady clock.
        integer(c_int64_t) function talvex_clock_ns() bind(C)
            import :: c_int64_t
        end function talvex_clock_ns
    end interface

    interface
        ! Hands the monitor of an id the host's clock, or CLOCK_MONOTONIC for a NULL one
        ! (src/fortran/Handles.cpp, which keeps the clock beside the monitor).
        integer(c_int) function c_set_clock(id, clock) bind(C, name="talvex_fortran_set_clock")
            import :: c_int, c_ptr, c_funptr
            type(c_ptr), value :: id
            type(c_funptr), value :: clock
        end function c_set_clock

        integer(c_int) function c_own_total_us(mon, total_us) bind(C, name="talvex_own_total_us")
            import :: c_int, c_ptr, c_int64_t
            type(c_ptr), value :: mon
            integer(c_int64_t), intent(out) :: total_us
        end function c_own_total_us
    end interface

    ! A byte to point to where a name of no bytes is handed to C, which takes NULL for "no
    ! name" in talvex_leave_figures_n.
    character(kind=c_char), target, save :: no_name = c_null_char

    interface
        integer(c_int) function c_enter_n(mon, name, name_len, stamp_us) &
            bind(C, name="talvex_enter_n")
            import :: c_int, c_ptr, c_char, c_size_t, c_int64_t
            type(c_ptr), value :: mon
            character(kind=c_char), intent(in) :: name(*)
            integer(c_size_t), value :: name_len
            integer(c_int64_t), value :: stamp_us
        end function c_enter_n

        integer(c_int) function c_enter_figures_n(mon, name, name_len, stamp_us, size_kib, &
                                                  resident_kib, peak_kib) &
            bind(C, name="talvex_enter_figures_n")
            import :: c_int, c_ptr, c_char, c_size_t, c_int64_t, c_double
            type(c_ptr), value :: mon
            character(kind=c_char), intent(in) :: name(*)
            integer(c_size_t), value :: name_len
            integer(c_int64_t), value :: stamp_us
            real(c_double), value :: size_kib, resident_kib, peak_kib
        end function c_enter_figures_n

        integer(c_int) function c_leave(mon, stamp_us) bind(C, name="talvex_leave")
            import :: c_int, c_ptr, c_int64_t
            type(c_ptr), value :: mon
            integer(c_int64_t), value :: stamp_us
        end function c_leave

        integer(c_int) function c_leave_n(mon, name, name_len, stamp_us) &
            bind(C, name="talvex_leave_n")
            import :: c_int, c_ptr, c_char, c_size_t, c_int64_t
            type(c_ptr), value :: mon
            character(kind=c_char), intent(in) :: name(*)
            integer(c_size_t), value :: name_len
            integer(c_int64_t), value :: stamp_us
        end function c_leave_n

        ! `name` NULL: the innermost region, whatever its name.
        integer(c_int) function c_leave_figures_n(mon, name, name_len, stamp_us, size_kib, &
                                                  resident_kib, peak_kib) &
            bind(C, name="talvex_leave_figures_n")
            import :: c_int, c_ptr, c_size_t, c_int64_t, c_double
            type(c_ptr), value :: mon
            type(c_ptr), value :: name
            integer(c_size_t), value :: name_len
            integer(c_int64_t), value :: stamp_us
            real(c_double), value :: size_kib, resident_kib, peak_kib
        end function c_leave_figures_n

        integer(c_int) function c_regions(mon, regions, cap, count) bind(C, name="talvex_regions")
            import :: c_int, c_ptr, c_size_t, c_region_info
            type(c_ptr), value :: mon
            type(c_region_info), intent(inout) :: regions(*)
            integer(c_size_t), value :: cap
            integer(c_size_t), intent(out) :: count
        end function c_regions

        integer(c_int) function c_regions_text(mon, buf, cap, len) &
            bind(C, name="talvex_regions_text")
            import :: c_int, c_ptr, c_char, c_size_t
            type(c_ptr), value :: mon
            character(kind=c_char), intent(inout) :: buf(*)
            integer(c_size_t), value :: cap
            integer(c_size_t), intent(inout) :: len
        end function c_regions_text

        integer(c_int) function c_region_name_text(name, name_len, buf, cap, len) &
            bind(C, name="talvex_region_name_text")
            import :: c_int, c_char, c_size_t
            character(kind=c_char), intent(in) :: name(*)
            integer(c_size_t), value :: name_len
            character(kind=c_char), intent(inout) :: buf(*)
            integer(c_size_t), value :: cap
            integer(c_size_t), intent(inout) :: len
        end function c_region_name_text

        integer(c_int) function c_region_line(mon, ind, buf, cap, len) &
            bind(C, name="talvex_region_line")
            import :: c_int, c_ptr, c_char, c_int32_t, c_size_t
            type(c_ptr), value :: mon
            integer(c_int32_t), value :: ind
            character(kind=c_char), intent(inout) :: buf(*)
            integer(c_size_t), value :: cap
            integer(c_size_t), intent(inout) :: len
        end function c_region_line
    end interface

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
    ! the status's own text. A checkpoint recorded with a figure not read is no failure.
    subroutine finish(status, what, stat, why)
        integer(c_int), intent(in) :: status
        character(len=*), intent(in) :: what
        integer, intent(out), optional :: stat
        character(len=*), intent(in), optional :: why
        if (present(stat)) then
            stat = int(status)
        else if (status /= TALVEX_OK .and. status /= TALVEX_ERR_UNREAD_RECORDED) then
            if (present(why)) then
                error stop "talvex: "//what//": "//why
            else
                error stop "talvex: "//what//": "//talvex_strerror(int(status))
            end if
        end if
    end subroutine finish

    ! Whether the id `id` names a monitor, which `handle` then points to. If it does not (never
    ! created, or freed through this or another copy), `what` fails with TALVEX_ERR_INVALID,
    ! and without `stat` the program stops saying that the monitor was never created.
    logical function exists(id, what, stat, handle)
        type(c_ptr), intent(in) :: id
        character(len=*), intent(in) :: what
        integer, intent(out), optional :: stat
        type(c_ptr), intent(out) :: handle
        handle = c_monitor_of(id)
        exists = c_associated(handle)
        if (.not. exists) then
            call finish(int(TALVEX_ERR_INVALID, c_int), what, stat, &
                        "the monitor was never created (or was freed): call create first")
        end if
    end function exists

    ! The figures to hand to C: the pair both given or both -1 (measure now), the peak given or
    ! NaN. Returns an empty text, or why the figures given do not go together (one of the pair
    ! alone, or a peak without the pair).
    function figures(size_kib, resident_kib, peak_kib, size_c, resident_c, peak_c) result(why)
        real(real64), intent(in), optional :: size_kib, resident_kib, peak_kib
        real(c_double), intent(out) :: size_c, resident_c, peak_c
        character(len=:), allocatable :: why
        why = ""
        size_c = -1
        resident_c = -1
        peak_c = nan
        if (present(size_kib) .neqv. present(resident_kib)) then
            why = one_figure
        else if (present(peak_kib) .and. .not. present(size_kib)) then
            why = peak_alone
        end if
        if (present(size_kib) .and. present(resident_kib)) then
            size_c = real(size_kib, c_double)
            resident_c = real(resident_kib, c_double)
        end if
        if (present(peak_kib)) peak_c = real(peak_kib, c_double)
    end function figures

    ! One of the monitor's texts (`which`, of checkpoint `ind` or at `stamp_us` where it takes
    ! one): its length first, then the text. An empty text on failure.
    function text_of(handle, which, status, ind, stamp_us) result(text)
        type(c_ptr), intent(in) :: handle
        integer, intent(in) :: which
        integer(c_int), intent(out) :: status
        integer(c_int32_t), intent(in), optional :: ind
        integer(int64), intent(in), optional :: stamp_us
        character(len=:), allocatable :: text
        character(kind=c_char, len=:), allocatable :: buf
        integer(c_size_t) :: n
        text = ""
        n = 0
        allocate (character(kind=c_char, len=1) :: buf)
        status = write_text(0_c_size_t)
        if (status /= TALVEX_OK) return
        deallocate (buf)
        allocate (character(kind=c_char, len=n + 1) :: buf)
        status = write_text(n + 1)
        if (status == TALVEX_OK) text = buf(1:n)
    contains
        integer(c_int) function write_text(cap)
            integer(c_size_t), intent(in) :: cap
            select case (which)
            case (text_line)
                write_text = c_line(handle, ind, buf, cap, n)
            case (text_peak_line)
                write_text = c_peak_line(handle, ind, buf, cap, n)
            case (text_summary)
                write_text = c_summary(handle, buf, cap, n)
            case (text_phases)
                write_text = c_phases_text(handle, buf, cap, n)
            case (text_record_line)
                write_text = c_record_line(handle, ind, buf, cap, n)
            case (text_regions)
                write_text = c_regions_text(handle, buf, cap, n)
            case (text_region_line)
                write_text = c_region_line(handle, ind, buf, cap, n)
            case default
                write_text = c_end(handle, int(stamp_us, c_int64_t), buf, cap, n)
            end select
        end function write_text
    end function text_of

    subroutine monitor_create_options(this, msg, stamp_us, size_kib, resident_kib, stat, &
                                      peak_kib, peak, limits, expected_checkpoints)
        class(talvex_monitor), intent(inout) :: this
        character(len=*), intent(in) :: msg
        integer(int64), intent(in) :: stamp_us
        real(real64), intent(in), optional :: size_kib, resident_kib
        integer, intent(out), optional :: stat
        real(real64), intent(in), optional :: peak_kib
        integer, intent(in), optional :: peak
        logical, intent(in), optional :: limits
        integer(int64), intent(in), optional :: expected_checkpoints
        real(c_double) :: size_c, resident_c, peak_c
        type(c_options) :: options
        integer(c_int) :: status
        type(c_ptr) :: handle
        character(len=:), allocatable :: why
        why = figures(size_kib, resident_kib, peak_kib, size_c, resident_c, peak_c)
        if (c_associated(c_monitor_of(this%handle))) then
            call finish(int(TALVEX_ERR_INVALID, c_int), "create", stat, &
                        "the monitor was created already: free it first")
            return
        end if
        if (why /= "") then
            call finish(int(TALVEX_ERR_INVALID, c_int), "create", stat, why)
            return
        end if
        options = c_options(c_sizeof(options), TALVEX_PEAK_NONE, 0, 0)
        if (present(peak)) options%peak = int(peak, c_int)
        if (present(limits)) then
            if (limits) options%limits = 1
        end if
        if (present(expected_checkpoints)) then
            if (expected_checkpoints < 0) then
                call finish(int(TALVEX_ERR_INVALID, c_int), "create", stat, &
                            "expected_checkpoints is negative")
                return
            end if
            options%expected_checkpoints = int(expected_checkpoints, c_size_t)
        end if
        ! A pair both negative asks for a measurement, as in C; with a peak, all three figures
        ! are stored as given.
        if (present(peak_kib) .or. (present(size_kib) .and. .not. (size_c < 0 .and. &
                                                                  resident_c < 0))) then
            status = c_monitor_create_figures_n(handle, msg, int(len(msg), c_size_t), &
                                                int(stamp_us, c_int64_t), size_c, resident_c, &
                                                peak_c, options)
        else
            status = c_monitor_create_with_n(handle, msg, int(len(msg), c_size_t), &
                                             int(stamp_us, c_int64_t), options)
        end if
        if (status == TALVEX_OK .or. status == TALVEX_ERR_UNREAD_RECORDED) then
            this%handle = c_adopt(handle)
            if (.not. c_associated(this%handle)) then
                call c_monitor_free(handle)
                status = TALVEX_ERR_NOMEM
            end if
        end if
        call finish(status, "create", stat)
    end subroutine monitor_create_options

    function monitor_checkpoint_peak(this, msg, stamp_us, size_kib, resident_kib, stat, &
                                     peak_kib) result(text)
        class(talvex_monitor), intent(inout) :: this
        type(c_ptr) :: handle
        character(len=*), intent(in) :: msg
        integer(int64), intent(in) :: stamp_us
        real(real64), intent(in), optional :: size_kib, resident_kib
        integer, intent(out), optional :: stat
        real(real64), intent(in), optional :: peak_kib
        character(len=:), allocatable :: text
        character(kind=c_char, len=:), allocatable :: buf
        real(c_double) :: size_c, resident_c, peak_c
        character(len=:), allocatable :: why
        integer(c_int) :: status, recorded
        integer(c_size_t) :: n
        text = ""
        n = 0
        if (.not. exists(this%handle, "checkpoint", stat, handle)) return
        why = figures(size_kib, resident_kib, peak_kib, size_c, resident_c, peak_c)
        if (why /= "") then
            call finish(int(TALVEX_ERR_INVALID, c_int), "checkpoint", stat, why)
            return
        end if
        if (present(peak_kib)) then
            ! C records three figures without a text: record, then fetch the report.
            status = c_push_figures_n(handle, msg, int(len(msg), c_size_t), &
                                      int(stamp_us, c_int64_t), size_c, resident_c, peak_c)
            if (status == TALVEX_OK) text = recorded_report(handle, status)
        else
            ! One call records the checkpoint; if its text did not fit, it is fetched again.
            allocate (character(kind=c_char, len=report_room + 2*len(msg)) :: buf)
            status = c_checkpoint_n(handle, msg, int(len(msg), c_size_t), &
                                    int(stamp_us, c_int64_t), size_c, resident_c, buf, &
                                    int(len(buf), c_size_t), n)
            if (status == TALVEX_OK .or. status == TALVEX_ERR_UNREAD_RECORDED) then
                if (n < len(buf)) then
                    text = buf(1:n)
                else
                    recorded = status
                    text = recorded_report(handle, status)
                    if (status == TALVEX_OK) status = recorded
                end if
            end if
        end if
        call finish(status, "checkpoint", stat)
    end function monitor_checkpoint_peak

    ! The report of the checkpoint just recorded. Running out of memory for it leaves the
    ! checkpoint recorded: TALVEX_ERR_NOMEM_RECORDED, as C's talvex_checkpoint says it.
    function recorded_report(handle, status) result(text)
        type(c_ptr), intent(in) :: handle
        integer(c_int), intent(out) :: status
        character(len=:), allocatable :: text
        text = text_of(handle, text_line, status, ind=-1_c_int32_t)
        if (status == TALVEX_ERR_NOMEM) status = TALVEX_ERR_NOMEM_RECORDED
    end function recorded_report

    subroutine monitor_push_peak(this, msg, stamp_us, size_kib, resident_kib, stat, peak_kib)
        class(talvex_monitor), intent(inout) :: this
        type(c_ptr) :: handle
        character(len=*), intent(in) :: msg
        integer(int64), intent(in) :: stamp_us
        real(real64), intent(in), optional :: size_kib, resident_kib
        integer, intent(out), optional :: stat
        real(real64), intent(in), optional :: peak_kib
        real(c_double) :: size_c, resident_c, peak_c
        character(len=:), allocatable :: why
        integer(c_int) :: status
        if (.not. exists(this%handle, "push", stat, handle)) return
        why = figures(size_kib, resident_kib, peak_kib, size_c, resident_c, peak_c)
        if (why /= "") then
            call finish(int(TALVEX_ERR_INVALID, c_int), "push", stat, why)
            return
        end if
        if (present(peak_kib)) then
            status = c_push_figures_n(handle, msg, int(len(msg), c_size_t), &
                                      int(stamp_us, c_int64_t), size_c, resident_c, peak_c)
        else
            status = c_push_n(handle, msg, int(len(msg), c_size_t), &
                              int(stamp_us, c_int64_t), size_c, resident_c)
        end if
        call finish(status, "push", stat)
    end subroutine monitor_push_peak

    ! The forms of create, checkpoint and push without a peak or options (see the type).
    subroutine monitor_create(this, msg, stamp_us, size_kib, resident_kib, stat)
        class(talvex_monitor), intent(inout) :: this
        character(len=*), intent(in) :: msg
        integer(int64), intent(in) :: stamp_us
        real(real64), intent(in), optional :: size_kib, resident_kib
        integer, intent(out), optional :: stat
        call monitor_create_options(this, msg, stamp_us, size_kib, resident_kib, stat)
    end subroutine monitor_create

    function monitor_checkpoint(this, msg, stamp_us, size_kib, resident_kib, stat) result(text)
        class(talvex_monitor), intent(inout) :: this
        character(len=*), intent(in) :: msg
        integer(int64), intent(in) :: stamp_us
        real(real64), intent(in), optional :: size_kib, resident_kib
        integer, intent(out), optional :: stat
        character(len=:), allocatable :: text
        text = monitor_checkpoint_peak(this, msg, stamp_us, size_kib, resident_kib, stat)
    end function monitor_checkpoint

    subroutine monitor_push(this, msg, stamp_us, size_kib, resident_kib, stat)
        class(talvex_monitor), intent(inout) :: this
        character(len=*), intent(in) :: msg
        integer(int64), intent(in) :: stamp_us
        real(real64), intent(in), optional :: size_kib, resident_kib
        integer, intent(out), optional :: stat
        call monitor_push_peak(this, msg, stamp_us, size_kib, resident_kib, stat)
    end subroutine monitor_push

    function monitor_line(this, ind, stat) result(text)
        class(talvex_monitor), intent(in) :: this
        type(c_ptr) :: handle
        integer, intent(in) :: ind
        integer, intent(out), optional :: stat
        character(len=:), allocatable :: text
        integer(c_int) :: status
        text = ""
        if (.not. exists(this%handle, "line", stat, handle)) return
        text = text_of(handle, text_line, status, ind=int(ind, c_int32_t))
        call finish(status, "line", stat)
    end function monitor_line

    function monitor_peak_line(this, ind, stat) result(text)
        class(talvex_monitor), intent(in) :: this
        type(c_ptr) :: handle
        integer, intent(in) :: ind
        integer, intent(out), optional :: stat
        character(len=:), allocatable :: text
        integer(c_int) :: status
        text = ""
        if (.not. exists(this%handle, "peak_line", stat, handle)) return
        text = text_of(handle, text_peak_line, status, ind=int(ind, c_int32_t))
        if (status == TALVEX_ERR_INVALID) then
            ! The handle is valid: the monitor keeps no peak.
            call finish(status, "peak_line", stat, &
                        "the monitor keeps no peak: create it with peak=TALVEX_PEAK_SO_FAR "// &
                        "or TALVEX_PEAK_EACH_STEP")
        else
            call finish(status, "peak_line", stat)
        end if
    end function monitor_peak_line

    function monitor_summary(this, stat) result(text)
        class(talvex_monitor), intent(in) :: this
        type(c_ptr) :: handle
        integer, intent(out), optional :: stat
        character(len=:), allocatable :: text
        integer(c_int) :: status
        text = ""
        if (.not. exists(this%handle, "summary", stat, handle)) return
        text = text_of(handle, text_summary, status)
        call finish(status, "summary", stat)
    end function monitor_summary

    function monitor_phases_text(this, stat) result(text)
        class(talvex_monitor), intent(in) :: this
        type(c_ptr) :: handle
        integer, intent(out), optional :: stat
        character(len=:), allocatable :: text
        integer(c_int) :: status
        text = ""
        if (.not. exists(this%handle, "phases_text", stat, handle)) return
        text = text_of(handle, text_phases, status)
        call finish(status, "phases_text", stat)
    end function monitor_phases_text

    ! NaN when it fails.
    function monitor_lifetime_peak_kib(this, stat) result(kib)
        class(talvex_monitor), intent(in) :: this
        type(c_ptr) :: handle
        integer, intent(out), optional :: stat
        real(real64) :: kib
        real(c_double) :: got
        integer(c_int) :: status
        kib = nan
        if (.not. exists(this%handle, "lifetime_peak_kib", stat, handle)) return
        status = c_lifetime_peak_kib(handle, got)
        if (status == TALVEX_OK) kib = real(got, real64)
        call finish(status, "lifetime_peak_kib", stat)
    end function monitor_lifetime_peak_kib

    subroutine monitor_sizes(this, time_checkpoints, memory_checkpoints, stat)
        class(talvex_monitor), intent(in) :: this
        type(c_ptr) :: handle
        integer(int64), intent(out) :: time_checkpoints, memory_checkpoints
        integer, intent(out), optional :: stat
        integer(c_size_t) :: times, mems
        integer(c_int) :: status
        times = 0
        mems = 0
        time_checkpoints = 0
        memory_checkpoints = 0
        if (.not. exists(this%handle, "sizes", stat, handle)) return
        status = c_size(handle, times, mems)
        time_checkpoints = int(times, int64)
        memory_checkpoints = int(mems, int64)
        call finish(status, "sizes", stat)
    end subroutine monitor_sizes

    subroutine monitor_free(this)
        class(talvex_monitor), intent(inout) :: this
        call c_free(this%handle)
        this%handle = c_null_ptr
    end subroutine monitor_free

    function monitor_c_handle(this) result(p)
        class(talvex_monitor), intent(in) :: this
        type(c_ptr) :: p
        p = c_monitor_of(this%handle)
    end function monitor_c_handle

    !> text = talvex_record_head(keys, values [, stat]): the head line of a per-process record
    !> with the labels keys(i) = values(i), in order, without a line break. Trailing blanks of
    !> each key and value are dropped, since the elements of an array share one length; two
    !> keys alike after that are TALVEX_ERR_INVALID, as in C. A label is cut at its first NUL
    !> (the C call takes C strings); mon%record_head() keeps every character.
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

    ! The labels as talvex_record_head() takes them (trailing blanks dropped), handed to C with
    ! their lengths, so that a NUL inside one is kept.
    function monitor_record_head(this, keys, values, stat) result(text)
        class(talvex_monitor), intent(in) :: this
        type(c_ptr) :: handle
        character(len=*), intent(in), target :: keys(:), values(:)
        integer, intent(out), optional :: stat
        character(len=:), allocatable :: text
        type(c_ptr), allocatable :: key_ptrs(:), value_ptrs(:)
        integer(c_size_t), allocatable :: key_lens(:), value_lens(:)
        character(kind=c_char, len=:), allocatable :: buf
        integer(c_int) :: status
        integer(c_size_t) :: n, count
        integer :: i
        text = ""
        if (.not. exists(this%handle, "record_head", stat, handle)) return
        if (size(keys) /= size(values)) then
            call finish(int(TALVEX_ERR_INVALID, c_int), "record_head", stat, &
                        "keys and values differ in number")
            return
        end if
        count = int(size(keys), c_size_t)
        allocate (key_ptrs(max(1_c_size_t, count)), value_ptrs(max(1_c_size_t, count)))
        allocate (key_lens(max(1_c_size_t, count)), value_lens(max(1_c_size_t, count)))
        key_ptrs = c_null_ptr
        value_ptrs = c_null_ptr
        key_lens = 0
        value_lens = 0
        do i = 1, int(count)
            ! An element of length 0 has no address to give: C takes NULL with length 0.
            key_lens(i) = int(len_trim(keys(i)), c_size_t)
            if (len(keys) > 0) key_ptrs(i) = c_loc(keys(i) (1:1))
            value_lens(i) = int(len_trim(values(i)), c_size_t)
            if (len(values) > 0) value_ptrs(i) = c_loc(values(i) (1:1))
        end do
        n = 0
        allocate (character(kind=c_char, len=1) :: buf)
        status = c_monitor_record_head_n(handle, key_ptrs, key_lens, value_ptrs, value_lens, &
                                         count, buf, 0_c_size_t, n)
        if (status == TALVEX_OK) then
            deallocate (buf)
            allocate (character(kind=c_char, len=n + 1) :: buf)
            status = c_monitor_record_head_n(handle, key_ptrs, key_lens, value_ptrs, &
                                             value_lens, count, buf, n + 1, n)
            if (status == TALVEX_OK) text = buf(1:n)
        end if
        call finish(status, "record_head", stat)
    end function monitor_record_head

    function monitor_record_head_no_labels(this, stat) result(text)
        class(talvex_monitor), intent(in) :: this
        integer, intent(out), optional :: stat
        character(len=:), allocatable :: text
        character(len=1), target :: none(0)
        text = monitor_record_head(this, none, none, stat)
    end function monitor_record_head_no_labels

    function monitor_record_line(this, ind, stat) result(text)
        class(talvex_monitor), intent(in) :: this
        type(c_ptr) :: handle
        integer, intent(in) :: ind
        integer, intent(out), optional :: stat
        character(len=:), allocatable :: text
        integer(c_int) :: status
        text = ""
        if (.not. exists(this%handle, "record_line", stat, handle)) return
        text = text_of(handle, text_record_line, status, ind=int(ind, c_int32_t))
        call finish(status, "record_line", stat)
    end function monitor_record_line

    function monitor_begin(this, msg, stamp_us, stat) result(text)
        class(talvex_monitor), intent(in) :: this
        type(c_ptr) :: handle
        character(len=*), intent(in) :: msg
        integer(int64), intent(in) :: stamp_us
        integer, intent(out), optional :: stat
        character(len=:), allocatable :: text
        character(kind=c_char, len=:), allocatable :: buf
        integer(c_int) :: status
        integer(c_size_t) :: n
        text = ""
        n = 0
        if (.not. exists(this%handle, "begin", stat, handle)) return
        allocate (character(kind=c_char, len=1) :: buf)
        status = c_begin_n(handle, msg, int(len(msg), c_size_t), int(stamp_us, c_int64_t), &
                           buf, 0_c_size_t, n)
        if (status == TALVEX_OK) then
            deallocate (buf)
            allocate (character(kind=c_char, len=n + 1) :: buf)
            status = c_begin_n(handle, msg, int(len(msg), c_size_t), &
                               int(stamp_us, c_int64_t), buf, n + 1, n)
            if (status == TALVEX_OK) text = buf(1:n)
        end if
        call finish(status, "begin", stat)
    end function monitor_begin

    function monitor_end(this, stamp_us, stat) result(text)
        class(talvex_monitor), intent(in) :: this
        type(c_ptr) :: handle
        integer(int64), intent(in) :: stamp_us
        integer, intent(out), optional :: stat
        character(len=:), allocatable :: text
        integer(c_int) :: status
        text = ""
        if (.not. exists(this%handle, "end", stat, handle)) return
        text = text_of(handle, text_end, status, stamp_us=stamp_us)
        call finish(status, "end", stat)
    end function monitor_end

    !> lim = talvex_memory_limit([stat]): the memory limit that binds the process, read now (as
    !> TALVEX::memory_limit()); on failure one that names none.
    function talvex_memory_limit(stat) result(limit)
        integer, intent(out), optional :: stat
        type(talvex_limit) :: limit
        type(c_limit) :: got
        integer(c_int) :: status
        real(c_double), parameter :: inf = transfer(int(z'7FF0000000000000', int64), 1.0_c_double)
        got%size = c_sizeof(got)
        got%kib = inf
        got%used_kib = nan
        got%throttle_kib = inf
        got%requested_kib = nan
        got%source = c_null_char
        got%throttle_source = c_null_char
        status = c_memory_limit(got)
        if (status /= TALVEX_OK) then
            got%kib = inf
            got%used_kib = nan
            got%throttle_kib = inf
            got%requested_kib = nan
            got%source = c_null_char
            got%throttle_source = c_null_char
        end if
        limit%kib = real(got%kib, real64)
        limit%used_kib = real(got%used_kib, real64)
        limit%throttle_kib = real(got%throttle_kib, real64)
        limit%requested_kib = real(got%requested_kib, real64)
        limit%source = text_before_nul(got%source)
        limit%throttle_source = text_before_nul(got%throttle_source)
        call finish(status, "talvex_memory_limit", stat)
    end function talvex_memory_limit

    ! The characters of `chars` before its first NUL.
    function text_before_nul(chars) result(text)
        character(kind=c_char), intent(in) :: chars(:)
        character(len=:), allocatable :: text
        integer :: i, n
        n = size(chars)
        do i = 1, size(chars)
            if (chars(i) == c_null_char) then
                n = i - 1
                exit
            end if
        end do
        allocate (character(len=n) :: text)
        do i = 1, n
            text(i:i) = chars(i)
        end do
    end function text_before_nul

    !> call talvex_enter(mon, name, stamp_us [, size_kib, resident_kib] [, stat] [, peak_kib=]):
    !> enters region `name` (any characters, every one counted) at `stamp_us` within the
    !> innermost region open, measured now, or with the figures given stored as they are (NaN
    !> included; the pair without peak_kib gives a NaN peak, the pair both negative without
    !> it measures, as in create). Records no checkpoint.
    subroutine talvex_enter(mon, name, stamp_us, size_kib, resident_kib, stat, peak_kib)
        class(talvex_monitor), intent(in) :: mon
        character(len=*), intent(in) :: name
        integer(int64), intent(in) :: stamp_us
        real(real64), intent(in), optional :: size_kib, resident_kib
        integer, intent(out), optional :: stat
        real(real64), intent(in), optional :: peak_kib
        type(c_ptr) :: handle
        real(c_double) :: size_c, resident_c, peak_c
        character(len=:), allocatable :: why
        integer(c_int) :: status
        if (.not. exists(mon%handle, "enter", stat, handle)) return
        why = figures(size_kib, resident_kib, peak_kib, size_c, resident_c, peak_c)
        if (why /= "") then
            call finish(int(TALVEX_ERR_INVALID, c_int), "enter", stat, why)
            return
        end if
        if (given(size_kib, peak_kib, size_c, resident_c)) then
            status = c_enter_figures_n(handle, name, int(len(name), c_size_t), &
                                       int(stamp_us, c_int64_t), size_c, resident_c, peak_c)
        else
            status = c_enter_n(handle, name, int(len(name), c_size_t), int(stamp_us, c_int64_t))
        end if
        call finish(status, "enter", stat)
    end subroutine talvex_enter

    ! talvex_leave(mon, stamp_us, ...): the innermost region, whatever its name.
    subroutine region_leave(mon, stamp_us, size_kib, resident_kib, stat, peak_kib)
        class(talvex_monitor), intent(in) :: mon
        integer(int64), intent(in) :: stamp_us
        real(real64), intent(in), optional :: size_kib, resident_kib
        integer, intent(out), optional :: stat
        real(real64), intent(in), optional :: peak_kib
        call leave_region(mon, .false., "", stamp_us, size_kib, resident_kib, stat, peak_kib)
    end subroutine region_leave

    ! talvex_leave(mon, name, stamp_us, ...): the innermost region, which must be `name`.
    subroutine region_leave_named(mon, name, stamp_us, size_kib, resident_kib, stat, peak_kib)
        class(talvex_monitor), intent(in) :: mon
        character(len=*), intent(in), target :: name
        integer(int64), intent(in) :: stamp_us
        real(real64), intent(in), optional :: size_kib, resident_kib
        integer, intent(out), optional :: stat
        real(real64), intent(in), optional :: peak_kib
        call leave_region(mon, .true., name, stamp_us, size_kib, resident_kib, stat, peak_kib)
    end subroutine region_leave_named

    subroutine leave_region(mon, named, name, stamp_us, size_kib, resident_kib, stat, peak_kib)
        class(talvex_monitor), intent(in) :: mon
        logical, intent(in) :: named
        character(len=*), intent(in), target :: name
        integer(int64), intent(in) :: stamp_us
        real(real64), intent(in), optional :: size_kib, resident_kib
        integer, intent(out), optional :: stat
        real(real64), intent(in), optional :: peak_kib
        type(c_ptr) :: handle, name_ptr
        real(c_double) :: size_c, resident_c, peak_c
        character(len=:), allocatable :: why
        integer(c_int) :: status
        integer(c_size_t) :: name_len
        if (.not. exists(mon%handle, "leave", stat, handle)) return
        why = figures(size_kib, resident_kib, peak_kib, size_c, resident_c, peak_c)
        if (why /= "") then
            call finish(int(TALVEX_ERR_INVALID, c_int), "leave", stat, why)
            return
        end if
        name_len = int(len(name), c_size_t)
        if (given(size_kib, peak_kib, size_c, resident_c)) then
            ! NULL names no region; a name of no bytes still points somewhere.
            name_ptr = c_null_ptr
            if (named .and. name_len > 0) then
                name_ptr = c_loc(name(1:1))
            else if (named) then
                name_ptr = c_loc(no_name)
            end if
            status = c_leave_figures_n(handle, name_ptr, name_len, int(stamp_us, c_int64_t), &
                                       size_c, resident_c, peak_c)
        else if (named) then
            status = c_leave_n(handle, name, name_len, int(stamp_us, c_int64_t))
        else
            status = c_leave(handle, int(stamp_us, c_int64_t))
        end if
        call finish(status, "leave", stat)
    end subroutine leave_region

    ! Whether a boundary's figures are handed to C as given: with a peak, or a pair that is not
    ! both negative (which measures, as in C).
    logical function given(size_kib, peak_kib, size_c, resident_c)
        real(real64), intent(in), optional :: size_kib, peak_kib
        real(c_double), intent(in) :: size_c, resident_c
        given = present(peak_kib)
        if (present(size_kib)) given = given .or. .not. (size_c < 0 .and. resident_c < 0)
    end function given

    ! The regions as C reads them, into `infos`; an empty array on failure.
    subroutine read_regions(handle, infos, status)
        type(c_ptr), intent(in) :: handle
        type(c_region_info), allocatable, intent(out) :: infos(:)
        integer(c_int), intent(out) :: status
        type(c_region_info) :: none(1)
        integer(c_size_t) :: count, got
        integer :: i
        count = 0
        got = 0
        none(1)%size = c_sizeof(none(1))
        status = c_regions(handle, none, 0_c_size_t, count)
        if (status /= TALVEX_OK .or. count == 0) then
            allocate (infos(0))
            return
        end if
        allocate (infos(count))
        do i = 1, int(count)
            infos(i)%size = c_sizeof(infos(i))
        end do
        status = c_regions(handle, infos, count, got)
        if (status /= TALVEX_OK) then
            deallocate (infos)
            allocate (infos(0))
        end if
    end subroutine read_regions

    !> call talvex_regions(mon, list [, stat]): `list` gets one talvex_region per path, as a
    !> tree in depth-first order (each followed by the regions within it, siblings in the order
    !> of their first enter), as TALVEX::Monitor::regions(); an empty array on failure
    !> (TALVEX_ERR_RANGE for a region's total beyond 64 bits of microseconds). A subroutine
    !> rather than a function: gfortran 12 warns, falsely, that an array of such values
    !> assigned from a function result is used uninitialized, which -Wall -Werror makes fatal.
    subroutine talvex_regions(mon, list, stat)
        class(talvex_monitor), intent(in) :: mon
        type(talvex_region), allocatable, intent(out) :: list(:)
        integer, intent(out), optional :: stat
        type(c_region_info), allocatable :: infos(:)
        type(c_ptr) :: handle
        character(kind=c_char), pointer :: chars(:)
        integer(c_int) :: status
        integer :: i, j, n
        allocate (list(0))
        if (.not. exists(mon%handle, "regions", stat, handle)) return
        call read_regions(handle, infos, status)
        deallocate (list)
        allocate (list(size(infos)))
        do i = 1, size(infos)
            n = int(infos(i)%name_len)
            allocate (character(len=n) :: list(i)%name)
            if (n > 0) then
                call c_f_pointer(infos(i)%name, chars, [n])
                do j = 1, n
                    list(i)%name(j:j) = chars(j)
                end do
            end if
            list(i)%depth = int(infos(i)%depth)
            ! SIZE_MAX, read as a signed integer, is -1: no parent.
            list(i)%parent = 0
            if (infos(i)%parent /= -1_c_size_t) list(i)%parent = int(infos(i)%parent) + 1
            if (list(i)%parent > 0) then
                list(i)%path = list(list(i)%parent)%path//"/"//escaped(list(i)%name)
            else
                list(i)%path = escaped(list(i)%name)
            end if
            list(i)%open = infos(i)%open /= 0
            list(i)%calls = int(infos(i)%calls, int64)
            list(i)%untimed = int(infos(i)%untimed, int64)
            list(i)%total_us = int(infos(i)%total_us, int64)
            list(i)%self_us = int(infos(i)%self_us, int64)
            list(i)%min_us = int(infos(i)%min_us, int64)
            list(i)%max_us = int(infos(i)%max_us, int64)
            list(i)%resident_change_kib = real(infos(i)%resident_change_kib, real64)
            list(i)%peak_kib = real(infos(i)%peak_kib, real64)
            list(i)%limit_share = real(infos(i)%limit_share, real64)
        end do
        call finish(status, "regions", stat)
    end subroutine talvex_regions

    ! A region's name as a path writes it, by the library's one rule (at most three bytes a
    ! byte: % and two hex digits).
    function escaped(name) result(text)
        character(len=*), intent(in) :: name
        character(len=:), allocatable :: text
        character(kind=c_char) :: buf(3*len(name) + 1)
        character(kind=c_char) :: none(1)
        integer(c_size_t) :: n
        integer(c_int) :: status
        integer :: i
        n = 0
        none(1) = c_null_char
        if (len(name) > 0) then
            status = c_region_name_text(name, int(len(name), c_size_t), buf, &
                                        int(size(buf), c_size_t), n)
        else
            status = c_region_name_text(none, 0_c_size_t, buf, int(size(buf), c_size_t), n)
        end if
        if (status /= TALVEX_OK) n = 0
        allocate (character(len=int(n)) :: text)
        do i = 1, int(n)
            text(i:i) = buf(i)
        end do
    end function escaped

    !> text = talvex_regions_text(mon [, stat]): the regions' tree, "Regions:" and one line per
    !> region, each ending with new_line('a'), as TALVEX::Monitor::regions_text().
    function talvex_regions_text(mon, stat) result(text)
        class(talvex_monitor), intent(in) :: mon
        integer, intent(out), optional :: stat
        character(len=:), allocatable :: text
        type(c_ptr) :: handle
        integer(c_int) :: status
        text = ""
        if (.not. exists(mon%handle, "regions_text", stat, handle)) return
        text = text_of(handle, text_regions, status)
        call finish(status, "regions_text", stat)
    end function talvex_regions_text

    !> text = talvex_region_line(mon, ind [, stat]): the record line of region boundary `ind`
    !> (an enter or a leave; -1: the last, the index rule of line()), without a line break. A
    !> host that streams its record writes (and flushes) it after each enter and leave.
    !> TALVEX_ERR_RANGE for an index past the end or where no boundary was recorded.
    function talvex_region_line(mon, ind, stat) result(text)
        class(talvex_monitor), intent(in) :: mon
        integer, intent(in) :: ind
        integer, intent(out), optional :: stat
        character(len=:), allocatable :: text
        type(c_ptr) :: handle
        integer(c_int) :: status
        text = ""
        if (.not. exists(mon%handle, "region_line", stat, handle)) return
        text = text_of(handle, text_region_line, status, ind=int(ind, c_int32_t))
        call finish(status, "region_line", stat)
    end function talvex_region_line

    !> call talvex_set_clock(mon [, clock] [, stat]): gives the monitor the host's clock, a
    !> bind(C) function of no arguments returning integer(c_int64_t) nanoseconds of any epoch
    !> (the interface talvex_clock_ns), or without `clock` the C library's CLOCK_MONOTONIC.
    !> From then on the monitor reads it on entry to and on exit from each of its calls that
    !> does work (create aside: checkpoint, push, talvex_enter, talvex_leave) and keeps that,
    !> its own time, out of every step and region: line(), summary() (which gains an "Own
    !> time:" line), phases_text(), talvex_regions() and the texts give net times, and every
    !> record line written since carries "own_us" (talvex_set_clock of TALVEX/talvex.h). A
    !> clock set again replaces the one before. The clock is called from the thread that calls
    !> the monitor.
    subroutine talvex_set_clock(mon, clock, stat)
        class(talvex_monitor), intent(in) :: mon
        procedure(talvex_clock_ns), optional :: clock
        integer, intent(out), optional :: stat
        type(c_ptr) :: handle
        integer(c_int) :: status
        if (.not. exists(mon%handle, "set_clock", stat, handle)) return
        if (present(clock)) then
            status = c_set_clock(mon%handle, c_funloc(clock))
        else
            status = c_set_clock(mon%handle, c_null_funptr)
        end if
        call finish(status, "set_clock", stat)
    end subroutine talvex_set_clock

    !> us = talvex_own_total_us(mon [, stat]): the monitor's own time since its clock was set,
    !> integer(int64) whole microseconds (0 without a clock), as the end line's "own_total_us".
    function talvex_own_total_us(mon, stat) result(us)
        class(talvex_monitor), intent(in) :: mon
        integer, intent(out), optional :: stat
        integer(int64) :: us
        type(c_ptr) :: handle
        integer(c_int64_t) :: total
        integer(c_int) :: status
        us = 0
        if (.not. exists(mon%handle, "own_total_us", stat, handle)) return
        total = 0
        status = c_own_total_us(handle, total)
        if (status == TALVEX_OK) us = int(total, int64)
        call finish(status, "own_total_us", stat)
    end function talvex_own_total_us

    !> n = talvex_open_regions(mon [, stat]): how many regions are open now (0 on failure).
    function talvex_open_regions(mon, stat) result(n)
        class(talvex_monitor), intent(in) :: mon
        integer, intent(out), optional :: stat
        integer :: n
        type(c_region_info), allocatable :: infos(:)
        type(c_ptr) :: handle
        integer(c_int) :: status
        n = 0
        if (.not. exists(mon%handle, "open_regions", stat, handle)) return
        call read_regions(handle, infos, status)
        n = count(infos(:)%open /= 0)
        call finish(status, "open_regions", stat)
    end function talvex_open_regions

end module talvex
