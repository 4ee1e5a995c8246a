! A small batch job watched by a talvex monitor from Fortran: it generates records, sorts them
! by key, averages their values per group and frees its buffers, printing each checkpoint as it
! goes and the summary at the end (a short version of pipeline.cpp).
!
! Usage: talvex_pipeline_f [record-count]   (default 1000000)
program pipeline
    use, intrinsic :: iso_fortran_env, only: int32, int64, real64, error_unit, output_unit
    use talvex
    implicit none
    integer, parameter :: groups = 1000
    integer(int64), allocatable :: keys(:)
    real(real64), allocatable :: values(:), sums(:)
    integer, allocatable :: counts(:)
    type(talvex_monitor) :: mon
    character(len=32) :: arg, number
    integer :: count, i, g, ios
    integer(int64) :: state

    count = 1000000
    if (command_argument_count() > 1) call usage()
    if (command_argument_count() == 1) then
        call get_command_argument(1, arg)
        read (arg, *, iostat=ios) count
        if (ios /= 0 .or. count < 1 .or. verify(trim(arg), "0123456789") /= 0) call usage()
    end if

    call mon%create("start", talvex_now_us())

    allocate (keys(count), values(count))
    state = 20261222_int64
    do i = 1, count
        keys(i) = next(state)
        values(i) = real(ibits(next(state), 11, 52), real64)/2d0**52*100
    end do
    write (number, '(i0)') count
    call put(mon%checkpoint("generated "//trim(number)//" records", talvex_now_us()))

    call sort(keys, values)
    do i = 2, count
        if (keys(i - 1) > keys(i)) error stop "the records are not sorted"
    end do
    call put(mon%checkpoint("sorted by key", talvex_now_us()))

    allocate (sums(0:groups - 1), counts(0:groups - 1))
    sums = 0
    counts = 0
    do i = 1, count
        g = int(modulo(keys(i), int(groups, int64)))
        sums(g) = sums(g) + values(i)
        counts(g) = counts(g) + 1
    end do
    write (number, '(f0.6)') sum(sums/max(counts, 1))/groups
    call put(mon%checkpoint("aggregated 1000 groups, mean of means "//trim(number), &
                            talvex_now_us()))

    deallocate (keys, values, sums, counts)
    call put(mon%checkpoint("freed buffers", talvex_now_us())//new_line('a'))

    write (output_unit, '(a)', advance='no') mon%summary()
    call mon%free()

contains

    subroutine put(text)
        character(len=*), intent(in) :: text
        write (output_unit, '(a)') text
    end subroutine put

    subroutine usage()
        write (error_unit, '(a)') "usage: talvex_pipeline_f [record-count]   (default 1000000)"
        stop 2
    end subroutine usage

    ! A 64-bit xorshift generator: the same records on every run and compiler.
    integer(int64) function next(s)
        integer(int64), intent(inout) :: s
        s = ieor(s, shiftl(s, 13))
        s = ieor(s, shiftr(s, 7))
        s = ieor(s, shiftl(s, 17))
        next = s
    end function next

    ! Sorts the records by key: a bottom-up merge sort that moves the values along.
    subroutine sort(k, v)
        integer(int64), intent(inout) :: k(:)
        real(real64), intent(inout) :: v(:)
        integer(int64), allocatable :: k2(:)
        real(real64), allocatable :: v2(:)
        integer :: n, width, lo, mid, hi, a, b, o
        n = size(k)
        allocate (k2(n), v2(n))
        width = 1
        do while (width < n)
            do lo = 1, n, 2*width
                mid = min(lo + width, n + 1)
                hi = min(lo + 2*width, n + 1)
                a = lo
                b = mid
                do o = lo, hi - 1
                    if (a < mid .and. (b >= hi .or. k(min(a, n)) <= k(min(b, n)))) then
                        k2(o) = k(a)
                        v2(o) = v(a)
                        a = a + 1
                    else
                        k2(o) = k(b)
                        v2(o) = v(b)
                        b = b + 1
                    end if
                end do
            end do
            k = k2
            v = v2
            width = 2*width
        end do
    end subroutine sort

end program pipeline
