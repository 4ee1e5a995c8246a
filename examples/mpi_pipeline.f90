! An MPI job in Fortran: every rank keeps its own talvex monitor, and the MPI companion's C
! interface gathers them into one job summary, printed by rank 0. Rank r sorts r + 1 parts.
!
! Usage: mpirun -n <ranks> talvex_mpi_pipeline_f
program mpi_pipeline
    use, intrinsic :: iso_c_binding, only: c_ptr, c_null_ptr, c_int, c_char, c_size_t
    use, intrinsic :: iso_fortran_env, only: int64, real64, output_unit
    use mpi_f08
    use talvex
    implicit none

    interface
        integer(c_int) function talvex_job_summary_gather_f(job, mon, comm) &
            bind(C, name="talvex_job_summary_gather_f")
            import :: c_int, c_ptr
            type(c_ptr), intent(out) :: job
            type(c_ptr), value :: mon
            integer(c_int), value :: comm ! MPI_Fint
        end function talvex_job_summary_gather_f

        integer(c_int) function talvex_job_summary_text(job, buf, cap, len) &
            bind(C, name="talvex_job_summary_text")
            import :: c_int, c_ptr, c_char, c_size_t
            type(c_ptr), value :: job
            character(kind=c_char), intent(inout) :: buf(*)
            integer(c_size_t), value :: cap
            integer(c_size_t), intent(inout) :: len
        end function talvex_job_summary_text

        subroutine talvex_job_summary_free(job) bind(C, name="talvex_job_summary_free")
            import :: c_ptr
            type(c_ptr), value :: job
        end subroutine talvex_job_summary_free
    end interface

    integer, parameter :: part = 200000
    type(talvex_monitor) :: mon
    type(c_ptr) :: job = c_null_ptr
    real(real64), allocatable :: values(:)
    character(kind=c_char, len=:), allocatable :: text
    integer(c_size_t) :: n
    integer :: rank, status

    call MPI_Init()
    call MPI_Comm_rank(MPI_COMM_WORLD, rank)
    call mon%create("start", talvex_now_us())

    allocate (values((rank + 1)*part))
    call random_number(values)
    call mon%push("generated", talvex_now_us())
    call sort(values)
    call mon%push("sorted", talvex_now_us())
    deallocate (values)
    call mon%push("freed", talvex_now_us())

    ! Collective, once; the text is then written by local calls only.
    status = talvex_job_summary_gather_f(job, mon%c_handle(), int(MPI_COMM_WORLD%MPI_VAL, c_int))
    if (status /= TALVEX_OK) error stop "talvex_job_summary_gather_f: "//talvex_strerror(status)
    if (rank == 0) then
        n = 0
        allocate (character(kind=c_char, len=1) :: text)
        status = talvex_job_summary_text(job, text, 0_c_size_t, n)
        deallocate (text)
        allocate (character(kind=c_char, len=n + 1) :: text)
        status = talvex_job_summary_text(job, text, n + 1, n)
        write (output_unit, '(a)', advance='no') text(1:n)
    end if
    call talvex_job_summary_free(job)
    call mon%free()
    call MPI_Finalize()

contains

    ! Insertion sort of each run of 64, then merges: enough work to take a few milliseconds.
    subroutine sort(v)
        real(real64), intent(inout) :: v(:)
        real(real64), allocatable :: w(:)
        real(real64) :: x
        integer :: i, j, width, lo, mid, hi, a, b, o
        do lo = 1, size(v), 64
            do i = lo + 1, min(lo + 63, size(v))
                x = v(i)
                j = i - 1
                do while (j >= lo)
                    if (v(j) <= x) exit
                    v(j + 1) = v(j)
                    j = j - 1
                end do
                v(j + 1) = x
            end do
        end do
        allocate (w(size(v)))
        width = 64
        do while (width < size(v))
            do lo = 1, size(v), 2*width
                mid = min(lo + width, size(v) + 1)
                hi = min(lo + 2*width, size(v) + 1)
                a = lo
                b = mid
                do o = lo, hi - 1
                    if (a < mid .and. (b >= hi .or. v(min(a, size(v))) <= v(min(b, size(v))))) then
                        w(o) = v(a)
                        a = a + 1
                    else
                        w(o) = v(b)
                        b = b + 1
                    end if
                end do
            end do
            v = w
            width = 2*width
        end do
    end subroutine sort

end program mpi_pipeline
