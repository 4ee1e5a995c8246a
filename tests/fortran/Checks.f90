! Shared by the Fortran tests: a check that prints one line when it fails and counts the
! failures, so that a test program can stop with status 1 at its end; a text comparison that
! counts every character (Fortran's == pads the shorter text with blanks); and a number read out
! of a record line.
module checks
    use, intrinsic :: iso_fortran_env, only: error_unit, real64, int64
    implicit none
    private
    public :: check, check_text, shown, number_after, failures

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

    ! Fails unless `got` is `want`, character for character and of the same length; the failure
    ! shows both as shown() writes them.
    subroutine check_text(got, want, what)
        character(len=*), intent(in) :: got, want
        character(len=*), intent(in) :: what
        if (len(got) /= len(want) .or. got /= want) then
            write (error_unit, '(a)') "FAILED: "//what
            write (error_unit, '(a)') "  got:  ["//shown(got)//"]"
            write (error_unit, '(a)') "  want: ["//shown(want)//"]"
            failures = failures + 1
        end if
    end subroutine check_text

    ! `text` with every NUL written as \0 and every line break as \n, so that a failure shows
    ! what the text holds.
    function shown(text) result(out)
        character(len=*), intent(in) :: text
        character(len=:), allocatable :: out
        integer :: i
        out = ""
        do i = 1, len(text)
            select case (iachar(text(i:i)))
            case (0)
                out = out//"\0"
            case (10)
                out = out//"\n"
            case default
                out = out//text(i:i)
            end select
        end do
    end function shown

    ! The number after "key": in a record line; NaN when the key is absent or its value null.
    function number_after(line, key) result(value)
        character(len=*), intent(in) :: line, key
        real(real64) :: value
        real(real64), parameter :: nan = transfer(int(z'7FF8000000000000', int64), 1.0_real64)
        integer :: at, ends, iostat
        value = nan
        at = index(line, '"'//key//'":')
        if (at == 0) return
        at = at + len(key) + 3
        ends = scan(line(at:), ',}')
        if (ends <= 1) return
        if (line(at:at + ends - 2) == "null") return
        read (line(at:at + ends - 2), *, iostat=iostat) value
        if (iostat /= 0) value = nan
    end function number_after

end module checks
