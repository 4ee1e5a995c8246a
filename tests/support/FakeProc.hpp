#ifndef TALVEX_TESTS_FAKEPROC_HPP
#define TALVEX_TESTS_FAKEPROC_HPP

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace talvex_test {

/// How a run under a fake /proc ended.
struct FakeProcRun {
    enum class State { ok, unavailable, crashed };
    State state = State::ok;
    std::string text; ///< what `body` returned, or why the run did not happen
};

/// Runs `body` in a forked child that sees a tmpfs over /proc holding nothing but
/// self/statm with the bytes of `statm` (no file at all when `statm` is nullopt), and returns
/// what `body` returned. The child first moves into a private mount namespace and makes every
/// mount private before it mounts anything, so neither the test process nor the rest of the
/// machine ever sees the fake /proc. An exception from `body` comes back as
/// "exception: <what>". The state is `unavailable` when the namespace cannot be set up here
/// (no privileges) and `crashed` when the child did not exit cleanly.
FakeProcRun with_fake_statm(const std::optional<std::string>& statm,
                            const std::function<std::string()>& body);

/// As with_fake_statm(), over a tmpfs /proc holding an empty self/ that `setup` fills: it runs
/// in the child, after the mount and before `body`. An exception from either comes back as
/// "exception: <what>".
FakeProcRun with_fake_proc(const std::function<void()>& setup,
                           const std::function<std::string()>& body);

/// Runs `body` in a forked child, with the real /proc, and returns what it returned (an
/// exception as "exception: <what>"); `crashed` when the child did not exit cleanly. A body
/// that returns a text starting with "\x01" reports the run `unavailable`, the rest of the text
/// saying why.
FakeProcRun in_forked_child(const std::function<std::string()>& body);

/// Everything read from `fd` until its end (reads cut by a signal are retried), for the pipes
/// a forked child reports through.
std::string read_to_end(int fd);

/// Writes `data` to the file `path`, creating or truncating it; throws std::runtime_error if
/// it cannot. Meant for the fake /proc of with_fake_proc().
void write_fake_file(const std::string& path, const std::string& data);

/// Replaces the fake statm; only meaningful inside a body run by with_fake_statm().
void rewrite_statm(const std::string& statm);

/// "size resident shared" as read by the three probe functions, each written with %.17g.
std::string probe_figures();

/// Fixture for tests that fake /proc/self/statm; skips them where namespaces are unavailable.
class FakeStatmTest : public ::testing::Test {
protected:
    void SetUp() override;

    /// with_fake_statm(), failing the test if the child could not run.
    std::string run(const std::optional<std::string>& statm,
                    const std::function<std::string()>& body);
};

} // namespace talvex_test

#endif
