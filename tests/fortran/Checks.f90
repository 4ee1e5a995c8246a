! Shared by the Fortran tests: a check that prints one line when it fails and counts the
! failures, so that a test program can stop with status 1 at its end.
module checks
    use, intrinsic :: iso_fortran_env, only: error_unit
    implicit none
    private
    public :: check, failures

    integer, save :: failures = 0

contains

    subroutine check(ok, what)
        logical, intent(in) :: ok
        character(len=*), intent(in) :: what
        if (.not. ok) then
            write (error_unit, '(a)') "FAILED: "//what
            failures = failures + 1
        end if
    end subroutine check

end module checks
