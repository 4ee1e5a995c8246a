#!/usr/bin/env python3
"""What the pytest plugin (talvex.pytest) costs a suite of fast tests: a generated suite of N
tests of a few milliseconds each, run by pytest with --talvex and without, in turns.

Two suites:
  - warm: every test spins on the CPU for --work-ms (the caches hold what the plugin touches);
  - cold: every test streams an 8 MiB array through the caches for --work-ms, so that the
    plugin's reads of /proc come right after the caches were flushed.
Each round runs both forms of a suite once, in an order that alternates from round to round,
so that drift of the machine falls on both alike; the figure is the median over the rounds of
the ratio within each round, with its range, of pytest's whole run (the interpreter's start is
the same in both). Goal: at most 2% for 1,000 tests (the default).

The figures of a run with few tests and one round mean nothing; the suite runs it once so only
to keep it from rotting.

Usage: python3 -B bench/pytest_plugin_bench.py --scratch DIR [--tests N] [--rounds R]
           [--work-ms MS]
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
    BUFFER = bytearray(8 << 20)

@pytest.mark.parametrize("k", range({tests}))
def test_fast(k):
    end = time.perf_counter() + WORK
    while time.perf_counter() < end:
        if {cold}:
            BUFFER[::4096] = b"\\x01" * (len(BUFFER) // 4096)  # a write to every page
            bytes(BUFFER)  # and a read of all of it
'''


def run(folder, with_plugin):
    args = [sys.executable, "-B", "-m", "pytest", "-q", "-p", "no:cacheprovider",
            "-p", "talvex.pytest", "test_bench.py"]
    if with_plugin:
        shutil.rmtree(os.path.join(folder, "records"), ignore_errors=True)
        args.append("--talvex=records")
    start = time.perf_counter()
    out = subprocess.run(args, cwd=folder, capture_output=True, text=True,
                         env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    took = time.perf_counter() - start
    if out.returncode != 0:
        sys.exit("pytest failed:\n" + out.stdout[-2000:] + out.stderr[-2000:])
    return took


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scratch", required=True, help="a folder for the suites and records")
    parser.add_argument("--tests", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--work-ms", type=float, default=3.0)
    args = parser.parse_args()
    try:
        import pytest  # noqa: F401
    except ImportError:
        print("skipped: pytest is not installed for %s (Debian: python3-pytest)" %
              sys.executable)
        return 77
    for name, cold in (("warm", False), ("cold", True)):
        folder = os.path.join(args.scratch, name)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "test_bench.py"), "w") as f:
            f.write(SUITE.format(work=args.work_ms / 1000.0, cold=cold, tests=args.tests))
        ratios, plain, plugin = [], [], []
        for r in range(args.rounds):
            if r % 2:
                b, a = run(folder, True), run(folder, False)
            else:
                a, b = run(folder, False), run(folder, True)
            plain.append(a)
            plugin.append(b)
            ratios.append(b / a)
        records = os.listdir(os.path.join(folder, "records"))
        assert len(records) == 1, records
        overhead = (statistics.median(ratios) - 1) * 100
        print("%s: %d tests of %.1f ms, %d rounds: without %.3f s, with --talvex %.3f s "
              "(medians); cost %+.2f%% (range %+.2f%% to %+.2f%%), %.1f us per test; goal "
              "at most 2%%: %s" % (
                  name, args.tests, args.work_ms, args.rounds, statistics.median(plain),
                  statistics.median(plugin), overhead, (min(ratios) - 1) * 100,
                  (max(ratios) - 1) * 100,
                  (statistics.median(plugin) - statistics.median(plain)) / args.tests * 1e6,
                  "met" if overhead <= 2 else "NOT met"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
