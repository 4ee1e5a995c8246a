! Without `stat`, a failure stops the program with a message that names the call and the status.
program stop_without_stat
    use, intrinsic :: iso_fortran_env, only: int64
    use talvex
    implicit none
    type(talvex_monitor) :: mon
    call mon%push("never created", 0_int64)
    print '(a)', "push on a monitor never created returned"
end program stop_without_stat
