! The Fortran record writer: the head with labels, and a checkpoint's line.
! Prints one line per failed check and stops with status 1 if there was any.
program record_test
    use, intrinsic :: iso_fortran_env, only: int64
    use talvex
    use checks, only: check, failures
    implicit none
    integer(int64), parameter :: t0 = 1797940800000000_int64 ! 2026-12-22 12:00 UTC
    type(talvex_monitor) :: mon
    character(len=:), allocatable :: text
    integer :: stat

    ! The elements of an array share one length: trailing blanks are dropped.
    text = talvex_record_head(["rank", "job "], ["0", "x"], stat)
    call check(stat == TALVEX_OK .and. &
               text == '{"talvex":"record","version":1,"labels":{"rank":"0","job":"x"}}', &
               "head: "//text)
    text = talvex_record_head(["rank"], ["0", "1"], stat)
    call check(stat == TALVEX_ERR_INVALID .and. text == "", "keys and values of different counts")
    ! Keys that trim makes alike are a key given twice, as in C.
    text = talvex_record_head([character(len=6) :: "rank", "rank  "], ["0", "1"], stat)
    call check(stat == TALVEX_ERR_INVALID .and. text == "", "keys alike after trim")

    call mon%create("start", t0, 800d0, 480d0)
    call mon%push("read", t0 + 500400, 920d0, 440d0)
    text = mon%record_line(1, stat)
    call check(stat == TALVEX_OK .and. text == '{"checkpoint":1,"message":"read",'// &
               '"stamp":"2026-12-22T12:00:00.500400","from_start_us":500400,"this_us":500400,'// &
               '"size_kib":920,"resident_kib":440,"size_increment_kib":120,'// &
               '"resident_increment_kib":-40}', "line: "//text)
    call check(len(text) == len_trim(text), "no trailing blanks")
    text = mon%record_line(2, stat)
    call check(stat == TALVEX_ERR_RANGE .and. text == "", "index past the end")
    call mon%free()
    deallocate (text)

    if (failures > 0) error stop 1
    print '(a)', "record writer: all checks passed"

end program record_test
