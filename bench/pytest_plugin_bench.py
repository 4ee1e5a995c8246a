#!/usr/bin/env python3
"""What the pytest plugin (talvex.pytest) costs a suite of fast tests: a generated suite of N
tests of a few milliseconds each, run by pytest without the plugin and with --talvex in each
form of --talvex-steps asked for (--steps), in turns.

Two suites:
  - warm: every test spins on the CPU for --work-ms (the caches hold what the plugin touches);
  - cold: every test first writes to every cache line of an array of twice the last-level
    cache (64 MiB for the 32 MiB of cpu0's level 3), which takes some 1.5 to 2.5 ms, then
    spins for the rest of --work-ms: the plugin's calls, and the kernel's work for its reads
    of /proc, then find nothing of theirs in any cache, as after a memory-bound test.
Each round runs every form of a suite once (without the plugin, then each form of steps), in
an order that turns from round to round, so that drift of the machine falls on all alike. Two
figures per form of steps, each the median over the rounds of the figure within each round,
with its range:
  - per test: what the plugin adds to the median test, each test timed by a conftest.py from
    the start to the end of pytest's run of it (setup, call, teardown and their reports), all
    forms alike, against the run without the plugin of the same round. A median over the
    tests of a run is not moved by the few tests that another process on the machine delays,
    so this one holds still on a shared machine;
  - whole run: the ratio of pytest's whole runs (the interpreter's start is the same in both),
    which also holds what the plugin costs once (the library's loading, the record's file)
    and the reading of the budgets at collection, and moves by several per cent from run to
    run on a shared machine.
Goal: at most 2% for 1,000 tests (the default).

The figures of a run with few tests and one round mean nothing; the suite runs it once so only
to keep it from rotting.

Usage: python3 -B bench/pytest_plugin_bench.py --scratch DIR [--tests N] [--rounds R]
           [--work-ms MS] [--steps tests,each] [--suites warm,cold]
with pytest installed for this interpreter (Debian: python3-pytest), the package importable
(PYTHONPATH=python) and the library found (TALVEX_LIBRARY). Exits 77 (skipped) without pytest.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

SUITE = '''
import time
import pytest

WORK = {work}
if {cold}:
    BUFFER = bytearray({array})
    LINES = b"\\x01" * (len(BUFFER) // 64)

@pytest.mark.parametrize("k", range({tests}))
def test_fast(k):
    end = time.perf_counter() + WORK
    if {cold}:
        BUFFER[::64] = LINES  # a write to every cache line
    while time.perf_counter() < end:
        pass
'''


def last_level_cache():
    """The size in bytes of cpu0's last-level cache as sysfs tells it; 32 MiB where it does
    not."""
    folder = "/sys/devices/system/cpu/cpu0/cache"
    size = 0
    try:
        for index in os.listdir(folder):
            try:
                with open(os.path.join(folder, index, "size")) as f:
                    text = f.read().strip()
            except OSError:
                continue
            scale = {"K": 1 << 10, "M": 1 << 20}.get(text[-1:], 1)
            size = max(size, int(text.rstrip("KM")) * scale)
    except (OSError, ValueError):
        pass
    return size or 32 << 20


# Times every test, in both forms of the suite: from the start of pytest's run of the test to
# its end (the outermost wrapper of the protocol hook), in nanoseconds, one a line.
CONFTEST = '''
import os
import time
import pytest

_took = []

@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_protocol(item, nextitem):
    start = time.perf_counter_ns()
    yield
    _took.append(time.perf_counter_ns() - start)

def pytest_sessionfinish(session):
    with open("times.txt", "w") as f:
        f.write("\\n".join(map(str, _took)))
'''


def run(folder, steps):
    """One pytest run of the suite in `folder`, without the plugin (steps None) or with
    --talvex and --talvex-steps=`steps`: (its wall time in s, the median test in s)."""
    args = [sys.executable, "-B", "-m", "pytest", "-q", "-p", "no:cacheprovider",
            "-p", "talvex.pytest", "test_bench.py"]
    if steps is not None:
        shutil.rmtree(os.path.join(folder, "records"), ignore_errors=True)
        args += ["--talvex=records", "--talvex-steps=" + steps]
    start = time.perf_counter()
    out = subprocess.run(args, cwd=folder, capture_output=True, text=True,
                         env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    took = time.perf_counter() - start
    if out.returncode != 0:
        sys.exit("pytest failed:\n" + out.stdout[-2000:] + out.stderr[-2000:])
    with open(os.path.join(folder, "times.txt")) as f:
        tests = [int(line) for line in f if line.strip()]
    return took, statistics.median(tests) / 1e9


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scratch", required=True, help="a folder for the suites and records")
    parser.add_argument("--tests", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work-ms", type=float, default=3.0)
    parser.add_argument("--steps", default="tests,each",
                        help="the forms of --talvex-steps to measure, comma-separated")
    parser.add_argument("--suites", default="warm,cold",
                        help="the suites to run, comma-separated: warm, cold")
    args = parser.parse_args()
    modes = args.steps.split(",")
    suites = args.suites.split(",")
    if not modes or not set(modes) <= {"tests", "each"} or not set(suites) <= {"warm", "cold"}:
        parser.error("--steps takes tests and each, --suites warm and cold")
    try:
        import pytest  # noqa: F401
    except ImportError:
        print("skipped: pytest is not installed for %s (Debian: python3-pytest)" %
              sys.executable)
        return 77
    for name in suites:
        cold = name == "cold"
        folder = os.path.join(args.scratch, name)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "test_bench.py"), "w") as f:
            f.write(SUITE.format(work=args.work_ms / 1000.0, cold=cold, tests=args.tests,
                                 array=2 * last_level_cache()))
        with open(os.path.join(folder, "conftest.py"), "w") as f:
            f.write(CONFTEST)
        forms = [None] + modes
        took = {form: [] for form in forms}  # per round: (wall time, median test)
        for r in range(args.rounds):
            # Each form in every place of the order in turn, the order reversed every other
            # turn, so that no form always follows the same one.
            k = r % len(forms)
            order = forms[k:] + forms[:k]
            if (r // len(forms)) % 2:
                order.reverse()
            for form in order:
                took[form].append(run(folder, form))
                if form is not None:
                    records = os.listdir(os.path.join(folder, "records"))
                    assert len(records) == 1, records
        print("%s: %d tests of %.1f ms, %d rounds (medians over the rounds):" % (
            name, args.tests, args.work_ms, args.rounds))
        plain = took[None]
        test_plain = [t for _, t in plain]
        print("  without the plugin: the median test %.3f ms, the whole run %.3f s" % (
            statistics.median(test_plain) * 1e3, statistics.median(w for w, _ in plain)))
        for mode in modes:
            added = [b[1] - a[1] for a, b in zip(plain, took[mode])]
            shares = [(b[1] - a[1]) / a[1] for a, b in zip(plain, took[mode])]
            ratios = [b[0] / a[0] for a, b in zip(plain, took[mode])]
            per_test = statistics.median(shares) * 100
            overhead = (statistics.median(ratios) - 1) * 100
            wall = statistics.median(w for w, _ in took[mode])
            print("  --talvex-steps=%s, per test: %.1f us added to the median test (range %.1f "
                  "to %.1f us), %+.2f%% (range %+.2f%% to %+.2f%%); goal at most 2%%: %s" % (
                      mode, statistics.median(added) * 1e6, min(added) * 1e6,
                      max(added) * 1e6, per_test, min(shares) * 100, max(shares) * 100,
                      "met" if per_test <= 2 else "NOT met"))
            print("  --talvex-steps=%s, whole run: %.3f s; cost %+.2f%% (range %+.2f%% to "
                  "%+.2f%%), %.1f us per test" % (
                      mode, wall, overhead, (min(ratios) - 1) * 100, (max(ratios) - 1) * 100,
                      (wall - statistics.median(w for w, _ in plain)) / args.tests * 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main())
