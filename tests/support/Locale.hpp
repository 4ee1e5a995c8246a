#ifndef TALVEX_TESTS_LOCALE_HPP
#define TALVEX_TESTS_LOCALE_HPP

#include <locale>
#include <string>

namespace talvex_test {

/// Digits grouped by three with `sep`, and `point` as the decimal point.
class GroupingPunct : public std::numpunct<char> {
public:
    GroupingPunct(char sep, char point) : m_sep(sep), m_point(point) {}

protected:
    char do_decimal_point() const override { return m_point; }
    char do_thousands_sep() const override { return m_sep; }
    std::string do_grouping() const override { return "\3"; }

private:
    char m_sep;
    char m_point;
};

/// The classic locale with digits grouped as German does: "1.234.567,5".
inline std::locale german_style() {
    return std::locale(std::locale::classic(), new GroupingPunct('.', ','));
}

/// The classic locale with digits grouped as French does, by a space: "1 234 567,5".
inline std::locale french_style() {
    return std::locale(std::locale::classic(), new GroupingPunct(' ', ','));
}

/// Installs a global C++ locale for the life of the object.
class GlobalLocale {
public:
    explicit GlobalLocale(const std::locale& loc) : m_previous(std::locale::global(loc)) {}
    GlobalLocale(const GlobalLocale&) = delete;
    GlobalLocale& operator=(const GlobalLocale&) = delete;
    ~GlobalLocale() { std::locale::global(m_previous); }

private:
    std::locale m_previous;
};

} // namespace talvex_test

#endif
