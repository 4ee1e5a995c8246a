! The Fortran module's monitor beyond checkpoints and summaries: messages of any characters, the
! peaks (given and measured), phases, the record head with its peak members, begin and end
! lines, the options, and every failure as a status in `stat`.
! Prints one line per failed check and stops with status 1 if there was any.
program monitor_test
    use, intrinsic :: iso_fortran_env, only: int64, real64
    use, intrinsic :: iso_c_binding, only: c_associated, c_int, c_long
    use, intrinsic :: ieee_arithmetic, only: ieee_is_nan
    use talvex
    use checks, only: check, check_text, shown, number_after, failures
    implicit none
    integer(int64), parameter :: t0 = 1767268800000000_int64 ! 2026-01-01 12:00 UTC
    character(len=*), parameter :: nl = new_line('a'), nul = char(0)
    ! Every call of a monitor that takes stat=, by name.
    character(len=17), parameter :: calls(*) = [character(len=17) :: "checkpoint", "push", &
        "line", "peak_line", "summary", "phases_text", "lifetime_peak_kib", "sizes", &
        "record_head", "record_line", "begin", "end"]
    integer(c_int), parameter :: rlimit_nofile = 7 ! RLIMIT_NOFILE on Linux

    type, bind(C) :: c_rlimit
        integer(c_long) :: cur, max
    end type c_rlimit

    interface
        integer(c_int) function getrlimit(resource, limit) bind(C, name="getrlimit")
            import :: c_int, c_rlimit
            integer(c_int), value :: resource
            type(c_rlimit), intent(out) :: limit
        end function getrlimit
        integer(c_int) function setrlimit(resource, limit) bind(C, name="setrlimit")
            import :: c_int, c_rlimit
            integer(c_int), value :: resource
            type(c_rlimit), intent(in) :: limit
        end function setrlimit
        integer(c_int) function c_dup(fd) bind(C, name="dup")
            import :: c_int
            integer(c_int), value :: fd
        end function c_dup
        integer(c_int) function c_close(fd) bind(C, name="close")
            import :: c_int
            integer(c_int), value :: fd
        end function c_close
    end interface

    call figures_not_read()
    call messages_keep_every_character()
    call peaks_given()
    call peaks_measured()
    call record_heads()
    call options_and_failures()
    call calls_on_a_monitor_never_created()
    call copies_of_a_freed_monitor()
    call old_call_forms()

    if (failures > 0) error stop 1
    print '(a)', "monitor procedures: all checks passed"

contains

    ! With no descriptor left (RLIMIT_NOFILE at the lowest free number), a measured checkpoint
    ! cannot read its figures: it is recorded with NaN figures, `stat` says
    ! TALVEX_ERR_UNREAD_RECORDED, and a call without `stat` goes on rather than stopping.
    subroutine figures_not_read()
        type(talvex_monitor) :: mon
        type(c_rlimit) :: saved, none
        character(len=:), allocatable :: text
        integer :: stat
        integer(c_int) :: lowest, ignored
        call check(getrlimit(rlimit_nofile, saved) == 0, "getrlimit")
        lowest = c_dup(0_c_int)
        ignored = c_close(lowest)
        none = saved
        none%cur = int(lowest, c_long)
        call check(setrlimit(rlimit_nofile, none) == 0, "setrlimit")
        call mon%create("start", t0, peak=TALVEX_PEAK_EACH_STEP, stat=stat)
        call check(stat == TALVEX_ERR_UNREAD_RECORDED, "unread: create's stat")
        text = mon%checkpoint("step", t0 + 1000, stat=stat)
        call check(stat == TALVEX_ERR_UNREAD_RECORDED, "unread: checkpoint's stat")
        call check(index(text, "size=nanK, res=nanK increment") > 0, "unread: "//text)
        call mon%push("pushed", t0 + 2000, stat=stat)
        call check(stat == TALVEX_ERR_UNREAD_RECORDED, "unread: push's stat")
        ! Without stat: recorded, and the program goes on.
        text = mon%checkpoint("no stat", t0 + 3000)
        call mon%push("no stat", t0 + 4000)
        call check(index(mon%record_line(-1), '"size_kib":null,"resident_kib":null') > 0 .and. &
                   index(mon%record_line(-1), '"peak_kib":null') > 0, &
                   "unread: "//mon%record_line(-1))
        call check(setrlimit(rlimit_nofile, saved) == 0, "setrlimit back")
        call mon%push("measured", t0 + 5000, stat=stat)
        call check(stat == TALVEX_OK, "descriptors again: push's stat")
        call mon%free()
    end subroutine figures_not_read

    ! Every text that carries a message carries it whole: trailing blanks and NULs are
    ! characters like any other, in the reports as they are and in the record lines escaped.
    subroutine messages_keep_every_character()
        type :: message_case
            character(len=24) :: text   ! the message: its first `length` characters
            integer :: length
            character(len=32) :: json   ! as a record writes it: its first `json_length`
            integer :: json_length
        end type message_case
        type(message_case), parameter :: cases(*) = [ &
            message_case("plain", 5, "plain", 5), &
            message_case("two blanks  ", 12, "two blanks  ", 12), &
            message_case("nul"//nul//"inside", 10, "nul\u0000inside", 15), &
            message_case(nul, 1, "\u0000", 6), &
            message_case(nul//"  ", 3, "\u0000  ", 8), &
            message_case("", 0, "", 0)]
        type(talvex_monitor) :: mon
        character(len=:), allocatable :: msg, json, text, what
        integer :: i, stat
        do i = 1, size(cases)
            msg = cases(i)%text(1:cases(i)%length)
            json = cases(i)%json(1:cases(i)%json_length)
            what = 'message "'//shown(msg)//'": '
            call mon%create(msg, t0, 1d0, 2d0, stat=stat)
            call check(stat == TALVEX_OK, what//"create")
            call check_text(mon%line(0), "Time: TICK: 0 ms (this: 0 ms) "//msg//nl// &
                            "Memory: MEM: total: size=1K, res=2K increment: size=0K, res=0K "// &
                            msg, what//"checkpoint 0")
            text = mon%checkpoint(msg, t0 + 1000, 1d0, 2d0, stat=stat)
            call check(stat == TALVEX_OK, what//"checkpoint")
            call check_text(text, "Time: TICK: 1 ms (this: 1 ms) "//msg//nl// &
                            "Memory: MEM: total: size=1K, res=2K increment: size=0K, res=0K "// &
                            msg, what//"checkpoint text")
            call check_text(mon%line(1), text, what//"line() of the checkpoint")
            call mon%push(msg, t0 + 3000, 4d0, 8d0, stat=stat)
            call check(stat == TALVEX_OK, what//"push")
            call check_text(mon%record_line(2), '{"checkpoint":2,"message":"'//json// &
                            '","stamp":"2026-01-01T12:00:00.003000","from_start_us":3000,'// &
                            '"this_us":2000,"size_kib":4,"resident_kib":8,'// &
                            '"size_increment_kib":3,"resident_increment_kib":6}', &
                            what//"record line")
            call check_text(mon%begin(msg, t0 + 4000), '{"begin":3,"message":"'//json// &
                            '","stamp":"2026-01-01T12:00:00.004000"}', what//"begin")
            call check_text(mon%phases_text(), "Phases:"//nl// &
                            "PHASE: 3.000 ms in 2 calls (mean 1.500 ms, max 2.000 ms), res +6K "// &
                            msg//nl, what//"phases")
            call mon%free()
        end do
    end subroutine messages_keep_every_character

    ! The same checkpoints, given all their figures, on a monitor of each kind of peak: the peak
    ! lines, the lifetime peak, the peak members of the record, the summary's peak log and the
    ! phases' peaks. A checkpoint given only the pair has no peak (NaN, null in the record).
    subroutine peaks_given()
        type :: peak_case
            integer :: peak
            character(len=9) :: reset ! the record head's peak_reset; blank: no peak members
        end type peak_case
        type(peak_case), parameter :: cases(*) = [ &
            peak_case(TALVEX_PEAK_NONE, ""), &
            peak_case(TALVEX_PEAK_SO_FAR, "never"), &
            peak_case(TALVEX_PEAK_EACH_STEP, "each_step")]
        character(len=*), parameter :: sorted = "sort"//nul//"ed"
        character(len=*), parameter :: peak_lines = &
            "PEAK: res=500K start"//nl//"PEAK: res=1000.5K read "//nl// &
            "PEAK: res=1200K "//sorted//nl//"PEAK: res=800K read "//nl//"PEAK: res=nanK no peak"
        type(talvex_monitor) :: mon
        character(len=:), allocatable :: text, what, head, peak_of_read, peak_of_sort, peak_of_none
        logical :: kept
        integer :: i, stat
        do i = 1, size(cases)
            kept = cases(i)%reset /= ""
            what = "peak "//trim(cases(i)%reset)//": "
            call mon%create("start", t0, 800d0, 480d0, peak_kib=500d0, peak=cases(i)%peak, &
                            stat=stat)
            call check(stat == TALVEX_OK, what//"create")
            call mon%push("read ", t0 + 500400, 920d0, 440d0, peak_kib=1000.5d0)
            text = mon%checkpoint(sorted, t0 + 700400, 900d0, 600d0, peak_kib=1200d0, stat=stat)
            ! The checkpoint's report is C's: the two lines, never the peak line.
            call check(stat == TALVEX_OK, what//"checkpoint with a peak")
            call check_text(text, "Time: TICK: 700 ms (this: 200 ms) "//sorted//nl// &
                            "Memory: MEM: total: size=900K, res=600K increment: size=-20K, "// &
                            "res=160K "//sorted, what//"checkpoint text")
            call mon%push("read ", t0 + 900400, 950d0, 610d0, peak_kib=800d0)
            call mon%push("no peak", t0 + 1000000, 950d0, 610d0)

            if (kept) then
                call check_text(mon%peak_line(0)//nl//mon%peak_line(1)//nl//mon%peak_line(2)// &
                                nl//mon%peak_line(-2)//nl//mon%peak_line(-1), peak_lines, &
                                what//"peak lines")
                call check(mon%lifetime_peak_kib() == 1200d0, what//"lifetime peak")
                text = mon%summary()
                call check(index(text, nl//"Memory usage:"//nl) > 0 .and. &
                           index(text, nl//nl//"Peak usage:"//nl//peak_lines//nl) == &
                           len(text) - len(nl//nl//"Peak usage:"//nl//peak_lines//nl) + 1, &
                           what//"summary ends with the peak log: "//shown(text))
                peak_of_read = ", peak 1000.5K"
                peak_of_sort = ", peak 1200K"
                peak_of_none = ", peak nanK"
            else
                text = mon%peak_line(0, stat)
                call check(stat == TALVEX_ERR_INVALID .and. text == "", &
                           what//"peak_line of a monitor that keeps none")
                call check(mon%lifetime_peak_kib() == 0d0, what//"lifetime peak")
                call check(index(mon%summary(), "Peak usage:") == 0, what//"summary")
                peak_of_read = ""
                peak_of_sort = ""
                peak_of_none = ""
            end if
            call check_text(mon%phases_text(), "Phases:"//nl// &
                            "PHASE: 700.400 ms in 2 calls (mean 350.200 ms, max 500.400 ms), "// &
                            "res -30K"//peak_of_read//" read "//nl// &
                            "PHASE: 200.000 ms in 1 call (mean 200.000 ms, max 200.000 ms), "// &
                            "res +160K"//peak_of_sort//" "//sorted//nl// &
                            "PHASE: 99.600 ms in 1 call (mean 99.600 ms, max 99.600 ms), "// &
                            "res +0K"//peak_of_none//" no peak"//nl, what//"phases")

            head = mon%record_head()
            if (kept) then
                ! Whether an each_step peak is exact depends on the kernel: the reset is named.
                call check(index(head, '{"talvex":"record","version":1,"labels":{},'// &
                                 '"peak_reset":"'//trim(cases(i)%reset)//'","peak_exact":') == 1, &
                           what//"record head: "//head)
                call check(number_after(mon%record_line(1), "peak_kib") == 1000.5d0, &
                           what//"record line with a peak: "//mon%record_line(1))
                text = mon%record_line(-1)
                call check(index(text, ',"peak_kib":null}') == len(text) - 16, &
                           what//"record line without a peak: "//text)
            else
                call check_text(head, '{"talvex":"record","version":1,"labels":{}}', &
                                what//"record head")
                call check(index(mon%record_line(1), "peak") == 0, &
                           what//"record line: "//mon%record_line(1))
            end if
            call mon%free()
        end do
    end subroutine peaks_given

    ! Measured peaks are never below the resident size of the same read, and the lifetime peak
    ! covers every checkpoint's.
    subroutine peaks_measured()
        integer, parameter :: peaks(*) = [TALVEX_PEAK_SO_FAR, TALVEX_PEAK_EACH_STEP]
        type(talvex_monitor) :: mon
        real(real64), allocatable, volatile :: block(:)
        character(len=:), allocatable :: line
        real(real64) :: peak, resident, highest
        integer :: i, k, stat
        do i = 1, size(peaks)
            call mon%create("start", talvex_now_us(), peak=peaks(i), stat=stat)
            call check(stat == TALVEX_OK, "measured peak: create")
            allocate (block(4000000)) ! 32 MB, touched
            block = 1
            call mon%push("allocated", talvex_now_us())
            deallocate (block)
            call mon%push("freed", talvex_now_us())
            highest = 0
            do k = 0, 2
                line = mon%record_line(k)
                peak = number_after(line, "peak_kib")
                resident = number_after(line, "resident_kib")
                call check(resident > 0 .and. peak >= resident, "measured peak: "//line)
                if (k == 1) call check(peak >= 31250, "measured peak covers the block: "//line)
                highest = max(highest, peak)
                call check(index(mon%peak_line(k), "PEAK: res=") == 1, "measured peak line")
            end do
            call check(mon%lifetime_peak_kib() >= highest, "measured lifetime peak")
            call mon%free()
        end do
    end subroutine peaks_measured

    ! The monitor's record head: labels as talvex_record_head() takes them (trailing blanks
    ! dropped), NULs inside kept, and the same failures.
    subroutine record_heads()
        type(talvex_monitor) :: mon
        character(len=:), allocatable :: text
        integer :: stat
        call mon%create("start", t0, 1d0, 2d0, peak=TALVEX_PEAK_SO_FAR)
        text = mon%record_head(["rank ", "job  "], ["0    ", "a"//nul//"b  "], stat)
        call check(stat == TALVEX_OK, "record head with labels")
        call check_text(text, '{"talvex":"record","version":1,"labels":{"rank":"0",'// &
                        '"job":"a\u0000b"},"peak_reset":"never","peak_exact":false}', &
                        "record head with labels")
        text = mon%record_head(["rank", "rank"], ["0", "1"], stat)
        call check(stat == TALVEX_ERR_INVALID .and. text == "", "a key given twice")
        text = mon%record_head(["rank", "job "], ["0"], stat)
        call check(stat == TALVEX_ERR_INVALID .and. text == "", &
                   "keys and values of different counts")
        text = mon%record_head([character(len=0) :: ""], [character(len=0) :: ""], stat)
        call check(stat == TALVEX_OK .and. index(text, '"labels":{"":""}') > 0, &
                   "an empty key and value: "//text)
        call mon%free()
        ! A monitor without a peak or limits adds nothing to the labels.
        call mon%create("start", t0, 1d0, 2d0)
        call check_text(mon%record_head(["rank ", "job  "], ["0", "x"]), &
                        talvex_record_head(["rank ", "job  "], ["0", "x"]), &
                        "the head of a monitor without a peak")
        call mon%free()
    end subroutine record_heads

    ! Options out of their range, figures that do not go together and stamps out of range
    ! create nothing and record nothing; an option in range is taken.
    subroutine options_and_failures()
        type(talvex_monitor) :: mon
        character(len=:), allocatable :: text
        integer(int64) :: times, mems
        integer :: stat
        call mon%create("start", t0, peak=3, stat=stat)
        call check(stat == TALVEX_ERR_INVALID, "a peak that is none of the constants")
        call mon%create("start", t0, peak=-1, stat=stat)
        call check(stat == TALVEX_ERR_INVALID, "a negative peak")
        call mon%create("start", t0, expected_checkpoints=-1_int64, stat=stat)
        call check(stat == TALVEX_ERR_INVALID, "negative expected_checkpoints")
        call mon%create("start", t0, peak_kib=1d0, stat=stat)
        call check(stat == TALVEX_ERR_INVALID, "a peak without the pair")
        call mon%create("start", t0, size_kib=1d0, peak_kib=1d0, stat=stat)
        call check(stat == TALVEX_ERR_INVALID, "a peak with one figure")
        call mon%create("start", huge(t0), 1d0, 2d0, peak_kib=3d0, stat=stat)
        call check(stat == TALVEX_ERR_RANGE, "create with a stamp out of range")
        text = mon%summary(stat)
        call check(stat == TALVEX_ERR_INVALID, "no monitor created by the failures")

        call mon%create("start", t0, 1d0, 2d0, peak=TALVEX_PEAK_SO_FAR, &
                        expected_checkpoints=1000_int64, stat=stat)
        call check(stat == TALVEX_OK, "create with options")
        call mon%push("peak alone", t0, peak_kib=1d0, stat=stat)
        call check(stat == TALVEX_ERR_INVALID, "push: a peak without the pair")
        text = mon%checkpoint("one figure", t0, resident_kib=1d0, peak_kib=1d0, stat=stat)
        call check(stat == TALVEX_ERR_INVALID .and. text == "", &
                   "checkpoint: a peak with one figure")
        text = mon%checkpoint("far", huge(t0), 1d0, 2d0, peak_kib=3d0, stat=stat)
        call check(stat == TALVEX_ERR_RANGE .and. text == "", "checkpoint with a peak: the stamp")
        call mon%push("far", -huge(t0), 1d0, 2d0, peak_kib=3d0, stat=stat)
        call check(stat == TALVEX_ERR_RANGE, "push with a peak: the stamp")
        call mon%sizes(times, mems)
        call check(times == 1 .and. mems == 1, "nothing recorded by the failures")
        text = mon%peak_line(1, stat)
        call check(stat == TALVEX_ERR_RANGE .and. text == "", "peak line past the end")
        text = mon%begin("far", huge(t0), stat)
        call check(stat == TALVEX_ERR_RANGE .and. text == "", "begin: the stamp")
        text = mon%end(-huge(t0), stat)
        call check(stat == TALVEX_ERR_RANGE .and. text == "", "end: the stamp")
        text = mon%end(t0 + 1, stat)
        call check_text(text, '{"end":0,"stamp":"2026-01-01T12:00:00.000001"}', "end")
        call check(stat == TALVEX_OK, "end")
        call mon%free()
    end subroutine options_and_failures

    ! Every call on a monitor that was never created (or was freed) is TALVEX_ERR_INVALID.
    subroutine calls_on_a_monitor_never_created()
        type(talvex_monitor) :: mon
        character(len=:), allocatable :: text
        integer :: i
        call mon%create("start", t0, 1d0, 2d0, peak=TALVEX_PEAK_SO_FAR)
        call mon%free()
        do i = 1, size(calls)
            call check(status_of(mon, calls(i), text) == TALVEX_ERR_INVALID .and. text == "", &
                       trim(calls(i))//" of a freed monitor")
        end do
    end subroutine calls_on_a_monitor_never_created

    ! Copies by assignment name one monitor: once it is freed through any of them, every call
    ! through every copy fails as on a monitor never created, without touching freed memory (the
    ! asan preset runs this too), even where a monitor created since lies where it lay; free()
    ! through another copy does nothing, and create() on a copy makes a monitor of its own.
    subroutine copies_of_a_freed_monitor()
        type(talvex_monitor) :: mon, copy, never, later
        character(len=:), allocatable :: text, never_text
        character(len=16) :: freed_through
        integer(int64) :: times, mems
        integer :: i, k, stat
        do k = 1, 2
            call mon%create("start", t0, 1d0, 2d0, peak=TALVEX_PEAK_SO_FAR)
            copy = mon
            if (k == 1) then
                freed_through = "the original"
                call mon%free()
            else
                freed_through = "a copy"
                call copy%free()
                copy = mon
            end if
            ! Likely where the freed monitor lay.
            call later%create("later", t0, 5d0, 6d0)
            do i = 1, size(calls)
                call check(status_of(copy, calls(i), text) == &
                           status_of(never, calls(i), never_text) .and. &
                           status_of(never, calls(i), never_text) /= TALVEX_OK .and. &
                           text == "", trim(calls(i))//" of a copy, freed through "// &
                           trim(freed_through))
            end do
            call check(.not. c_associated(copy%c_handle()), "c_handle of a freed copy, freed "// &
                       "through "//trim(freed_through))
            call later%sizes(times, mems, stat)
            call check(stat == TALVEX_OK .and. times == 1 .and. mems == 1, &
                       "the monitor created since is untouched, freed through "// &
                       trim(freed_through))
            call copy%free()
            call mon%free()
            call later%free()
        end do
        ! A copy of a freed monitor takes a monitor of its own; the other copy stays freed.
        call mon%create("start", t0, 1d0, 2d0)
        copy = mon
        call mon%free()
        call copy%create("again", t0, 3d0, 4d0, stat=stat)
        call check(stat == TALVEX_OK, "create on a copy of a freed monitor")
        call check_text(copy%record_line(0, stat), '{"checkpoint":0,"message":"again",'// &
                        '"stamp":"2026-01-01T12:00:00.000000","from_start_us":0,"this_us":0,'// &
                        '"size_kib":3,"resident_kib":4,"size_increment_kib":0,'// &
                        '"resident_increment_kib":0}', "the new monitor of the copy")
        call mon%push("x", t0, 1d0, 2d0, stat=stat)
        call check(stat == TALVEX_ERR_INVALID, "the other copy stays freed")
        call copy%free()
    end subroutine copies_of_a_freed_monitor

    ! Makes the call `name` of `mon` with stat=, returning its status, and its text in `text`
    ! (empty for a call without one).
    integer function status_of(mon, name, text) result(stat)
        type(talvex_monitor), intent(inout) :: mon
        character(len=*), intent(in) :: name
        character(len=:), allocatable, intent(out) :: text
        integer(int64) :: times, mems
        real(real64) :: kib
        stat = -1
        text = "untouched"
        select case (trim(name))
        case ("checkpoint")
            text = mon%checkpoint("x", t0, 1d0, 2d0, stat=stat, peak_kib=3d0)
        case ("push")
            call mon%push("x", t0, 1d0, 2d0, stat=stat, peak_kib=3d0)
            text = ""
        case ("line")
            text = mon%line(0, stat)
        case ("peak_line")
            text = mon%peak_line(0, stat)
        case ("summary")
            text = mon%summary(stat)
        case ("phases_text")
            text = mon%phases_text(stat)
        case ("lifetime_peak_kib")
            kib = mon%lifetime_peak_kib(stat)
            text = ""
            call check(ieee_is_nan(kib), "lifetime_peak_kib of no monitor is NaN")
        case ("sizes")
            call mon%sizes(times, mems, stat)
            text = ""
        case ("record_head")
            text = mon%record_head(stat=stat)
        case ("record_line")
            text = mon%record_line(0, stat)
        case ("begin")
            text = mon%begin("x", t0, stat)
        case ("end")
            text = mon%end(t0, stat)
        end select
    end function status_of

    ! A host written against the module before peaks still compiles and gets what it got: the
    ! optional arguments in their old places, `stat` among them.
    subroutine old_call_forms()
        type(talvex_monitor) :: mon
        character(len=:), allocatable :: text
        integer :: stat
        call mon%create("start", t0, 1d0, 2d0, stat)
        call check(stat == TALVEX_OK, "create, stat fifth")
        text = mon%checkpoint("step", t0 + 1000, 3d0, 4d0, stat)
        call check(stat == TALVEX_OK .and. index(text, "size=3K, res=4K") > 0, &
                   "checkpoint, stat fifth")
        call mon%push("step", t0 + 2000, 5d0, 6d0, stat)
        call check(stat == TALVEX_OK, "push, stat fifth")
        ! Both figures negative still ask for a measurement.
        call mon%push("measured", t0 + 3000, -1d0, -1d0, stat)
        call check(stat == TALVEX_OK .and. number_after(mon%record_line(3), "size_kib") > 0, &
                   "negative pair measured")
        call mon%free()
        call mon%create("measured", t0, -1d0, -1d0, stat)
        call check(stat == TALVEX_OK .and. number_after(mon%record_line(0), "size_kib") > 0, &
                   "negative pair measured at create")
        call mon%free()
    end subroutine old_call_forms

end program monitor_test
