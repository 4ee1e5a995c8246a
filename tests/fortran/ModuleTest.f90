! The Fortran module: its texts for figures given, and every failure as a status in `stat`.
! Prints one line per failed check and stops with status 1 if there was any.
program module_test
    use, intrinsic :: iso_fortran_env, only: int64
    use talvex
    use checks, only: check, failures
    implicit none
    integer(int64), parameter :: t0 = 1767268800000000_int64 ! 2026-01-01 12:00 UTC
    character(len=*), parameter :: nl = new_line('a')
    type(talvex_monitor) :: mon, never
    character(len=:), allocatable :: text
    character(len=3000) :: long
    integer :: stat
    integer(int64) :: times, mems, before, now


    ! Texts, with figures given and trailing blanks kept.
    call mon%create("start", t0, 800d0, 480d0, stat=stat)
    call check(stat == TALVEX_OK, "create")
    text = mon%checkpoint("read ", t0 + 500400, 920d0, 440d0, stat=stat)
    call check(stat == TALVEX_OK .and. text == "Time: TICK: 500 ms (this: 500 ms) read "//nl// &
               "Memory: MEM: total: size=920K, res=440K increment: size=120K, res=-40K read ", &
               "checkpoint text: "//text)
    ! Fortran compares texts as if padded with blanks: the length tells the trailing blank.
    call check(len(text) == 116, "trailing blank of the message kept")
    call mon%push("pushed", t0 + 2000000, 0.5d0, 1d7)
    call check(mon%line(-1) == "Time: TICK: 2000 ms (this: 1499 ms) pushed"//nl// &
               "Memory: MEM: total: size=0.5K, res=1e+07K increment: size=-919.5K, "// &
               "res=9.99956e+06K pushed", "line: "//mon%line(-1))
    call check(mon%line(0) == mon%line(-3), "negative index wraps")
    ! A message longer than the room first asked for.
    long = repeat("m", len(long))
    text = mon%checkpoint(long, t0 + 3000000, 1d0, 2d0)
    call check(len(text) == 2*len(long) + len("Time: TICK: 3000 ms (this: 1000 ms) ") + &
               len(nl//"Memory: MEM: total: size=1K, res=2K increment: size=0.5K, res=-1e+07K "), &
               "long message")
    text = mon%summary(stat)
    call check(stat == TALVEX_OK .and. &
               index(text, "Time summary:"//nl//"TICK: 0 ms (this: 0 ms) start"//nl) == 1 &
               .and. index(text, nl//nl//"Memory usage:"//nl) > 0 .and. text(len(text):) == nl, &
               "summary")
    call mon%sizes(times, mems)
    call check(times == 4 .and. mems == 4, "sizes")

    ! Failures come back in stat and record nothing.
    text = mon%checkpoint("one figure", t0, size_kib=1d0, stat=stat)
    call check(stat == TALVEX_ERR_INVALID .and. text == "", "one figure alone")
    call mon%push("far", huge(t0), 1d0, 2d0, stat=stat)
    call check(stat == TALVEX_ERR_RANGE, "stamp out of range")
    text = mon%line(4, stat)
    call check(stat == TALVEX_ERR_RANGE .and. text == "", "index past the end")
    call mon%create("again", t0, stat=stat)
    call check(stat == TALVEX_ERR_INVALID, "create twice")
    call mon%sizes(times, mems)
    call check(times == 4 .and. mems == 4, "nothing recorded by the failures")
    call check(index(talvex_strerror(TALVEX_ERR_RANGE), "out of range: a stamp outside") == 1, &
               "strerror")

    ! A monitor never created, or freed, is invalid; free() is safe on both.
    text = never%summary(stat)
    call check(stat == TALVEX_ERR_INVALID, "summary of a monitor never created")
    call never%free()
    call mon%free()
    call mon%push("after free", t0, stat=stat)
    call check(stat == TALVEX_ERR_INVALID, "push after free")
    call mon%free()

    ! Measured now, and the clock.
    before = talvex_now_us()
    call mon%create("measured", talvex_now_us())
    text = mon%checkpoint("step", talvex_now_us())
    now = talvex_now_us()
    call check(before > 1767225600000000_int64 .and. now >= before, "talvex_now_us")
    call check(index(text, "Memory: MEM: total: size=0K") == 0 .and. &
               index(text, "Memory: MEM: total: size=") > 0, "measured figures: "//text)
    call mon%free()
    deallocate (text)

    if (failures > 0) error stop 1
    print '(a)', "module talvex: all checks passed"

end program module_test
