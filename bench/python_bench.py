#!/usr/bin/env python3
"""What a checkpoint of the Python binding costs (talvex.Monitor.checkpoint, a monitor that
keeps no peak, measured now, stamped by the binding's clock), side by side with:

- the same C call timed from compiled code (talvex_capi_checkpoint_bench: talvex_push_n with
  talvex_now_us(), the binding's floor);
- the same C call made from Python through ctypes as the binding makes it, with nothing around
  it (the binding's floor in Python: what its argument checks and bookkeeping add above it);
- what Python users call today for the same figures, psutil.Process().memory_info() (Debian:
  python3-psutil; that comparison is left out, with a note, where psutil is missing);
- os.pread() of /proc/self/statm on a kept descriptor, the kernel's part, for context.

Every case runs once per round for a batch of checkpoints, in an order rotated from round to
round, so that drift of the machine falls on all cases alike; a goal's figure is the median
over the rounds of the difference or ratio taken within each round, with its quartiles.
Goals: mon.checkpoint at most 2 us above the C call timed from C, and at most 0.25x psutil's
memory_info().

Then mon.phases() on monitors of 1,000 and 100,000 checkpoints over ten messages, beside
mon.phases_text() and the making of the same Phase values from tuples: the goals are that
phases() costs the same whatever the number of checkpoints (at most 1.5x from the small monitor
to the large one) and at most 3x phases_text() plus the making of its values. The figures of a run with few rounds and short batches mean nothing; the suite
runs it once so (--rounds=1) only to keep it from rotting.

Usage: python3 -B bench/python_bench.py --c-timer=PATH [--rounds=N] [--batch=CHECKPOINTS]
with the package importable (PYTHONPATH=python) and the library found (TALVEX_LIBRARY).
"""

import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import time

from talvex import monitor as tm
from talvex import _library

try:
    import psutil
except ImportError:
    psutil = None

MSG = "step"


def quantiles(values):
    """(first quartile, median, third quartile) of `values`."""
    if len(values) == 1:
        return values[0], values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], q[1], q[2]


def binding(batch):
    mon = tm.Monitor("start", expected_checkpoints=batch + 1)
    start = time.perf_counter_ns()
    for _ in range(batch):
        mon.checkpoint(MSG)
    return (time.perf_counter_ns() - start) / batch


def ctypes_floor(batch):
    # The call the binding makes, arguments as ctypes objects of their C types (no conversion
    # by ctypes), with nothing around it: a fixed message, its length made once.
    mon = tm.Monitor("start", expected_checkpoints=batch + 1)
    push = _library.library().talvex_push_n_unconverted
    handle = ctypes.c_void_p(mon._handle.value)
    msg = MSG.encode()
    length = ctypes.c_size_t(len(msg))
    measure = ctypes.c_double(-1.0)
    int64 = ctypes.c_int64
    now = time.time_ns
    start = time.perf_counter_ns()
    for _ in range(batch):
        push(handle, msg, length, int64(now() // 1000), measure, measure)
    elapsed = time.perf_counter_ns() - start
    assert len(mon) == batch + 1, "the floor's checkpoints were not recorded"
    return elapsed / batch


def psutil_memory_info(batch):
    process = psutil.Process()
    memory_info = process.memory_info
    start = time.perf_counter_ns()
    for _ in range(batch):
        memory_info()
    return (time.perf_counter_ns() - start) / batch


def pread_statm(batch):
    fd = os.open("/proc/self/statm", os.O_RDONLY | os.O_CLOEXEC)
    try:
        pread = os.pread
        start = time.perf_counter_ns()
        for _ in range(batch):
            pread(fd, 512, 0)
        return (time.perf_counter_ns() - start) / batch
    finally:
        os.close(fd)


def c_call(timer, batch):
    # Two batches: the first warms the fresh process up, as the Python cases' warm-up does.
    out = subprocess.run([timer, str(batch), "2"], stdout=subprocess.PIPE, check=True,
                         universal_newlines=True).stdout.split()
    return float(out[-1])


PHASE_MESSAGES = ["phase %d" % k for k in range(10)]


def monitor_of(checkpoints):
    mon = tm.Monitor("start", stamp=0, figures=(1000.0, 500.0), expected_checkpoints=checkpoints)
    for k in range(1, checkpoints):
        mon.checkpoint(PHASE_MESSAGES[k % 10], stamp=k * 10, figures=(1000.0 + k, 500.0))
    return mon


def per_call(call, repeat):
    start = time.perf_counter_ns()
    for _ in range(repeat):
        call()
    return (time.perf_counter_ns() - start) / repeat


def phase_figures(rounds):
    """Median ns of phases() on the small and the large monitor, of phases_text() on the large
    one and of making its Phase values from tuples."""
    small, large = monitor_of(1000), monitor_of(100000)
    values = [(p.message, p.calls, p.untimed, p.total_us, p.min_us, p.max_us,
               p.resident_increment_kib, p.peak_kib) for p in large.phases()]
    cases = {
        "phases_small": lambda: small.phases(),
        "phases_large": lambda: large.phases(),
        "phases_text": lambda: large.phases_text(),
        "make_values": lambda: [tm.Phase(*v) for v in values],
    }
    figures = {name: [] for name in cases}
    for _ in range(rounds):
        for name, call in cases.items():
            figures[name].append(per_call(call, 200))
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--c-timer", required=True,
                        help="the talvex_capi_checkpoint_bench program")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--batch", type=int, default=20000, help="checkpoints per batch")
    args = parser.parse_args()
    if args.rounds < 1 or args.batch < 1:
        parser.error("--rounds and --batch must be positive")

    cases = {
        "binding": ("mon.checkpoint(msg), no peak, measured now", binding),
        "c_call": ("talvex_push_n + talvex_now_us, timed from C",
                   lambda batch: c_call(args.c_timer, batch)),
        "ctypes_floor": ("the binding's talvex_push_n call through ctypes alone, stamp of "
                         "time.time_ns()", ctypes_floor),
        "pread_statm": ("os.pread of /proc/self/statm on a kept descriptor", pread_statm),
    }
    if psutil is not None:
        cases["psutil"] = ("psutil.Process().memory_info() (a Process made once)",
                           psutil_memory_info)
    else:
        print("python_bench: note: psutil is not installed for %s (Debian: python3-psutil); "
              "the comparison with memory_info() is left out" % sys.executable)

    print("python_bench: libtalvex %s from %s, Python %s, %d rounds of %d checkpoints"
          % (tm.library_version(), tm.library_path(), sys.version.split()[0], args.rounds,
             args.batch))
    names = list(cases)
    for name in names:  # warm-up, not timed
        cases[name][1](min(args.batch, 1000))
    figures = {name: [] for name in names}
    for round_ in range(args.rounds):
        for k in range(len(names)):
            name = names[(k + round_) % len(names)]
            figures[name].append(cases[name][1](args.batch))

    print("\n| case | median | quartiles | what |\n|---|---:|---:|---|")
    for name in names:
        q1, median, q3 = quantiles(figures[name])
        print("| %s | %.2f us | %.2f to %.2f | %s |"
              % (name, median / 1e3, q1 / 1e3, q3 / 1e3, cases[name][0]))

    goals = [
        ("mon.checkpoint above the C call from C", "binding", "c_call", "above", 2000.0),
        ("mon.checkpoint / psutil memory_info()", "binding", "psutil", "ratio", 0.25),
        ("(context) mon.checkpoint above ctypes alone", "binding", "ctypes_floor", "above", 0),
        ("(context) ctypes alone above the C call from C", "ctypes_floor", "c_call", "above", 0),
        ("(context) C call from C / psutil memory_info()", "c_call", "psutil", "ratio", 0),
        ("(context) pread of statm / psutil memory_info()", "pread_statm", "psutil", "ratio", 0),
    ]
    print("\n| goal | median | quartiles | limit | met |\n|---|---:|---:|---:|---|")
    for what, num, den, kind, limit in goals:
        if num not in figures or den not in figures:
            print("| %s | left out | | | |" % what)
            continue
        pairs = list(zip(figures[num], figures[den]))
        if kind == "above":
            values = [a - b for a, b in pairs]
            q1, median, q3 = quantiles(values)
            shown = "%+.2f us | %+.2f to %+.2f" % (median / 1e3, q1 / 1e3, q3 / 1e3)
            limit_text = "%.2f us" % (limit / 1e3) if limit else ""
        else:
            values = [a / b for a, b in pairs]
            q1, median, q3 = quantiles(values)
            shown = "%.3fx | %.3f to %.3f" % (median, q1, q3)
            limit_text = "%.2fx" % limit if limit else ""
        met = ("yes" if median <= limit else "NO") if limit else ""
        print("| %s | %s | %s | %s |" % (what, shown, limit_text, met))

    phases = phase_figures(args.rounds)
    print("\n| phases case | median | quartiles |\n|---|---:|---:|")
    for name, values in phases.items():
        q1, median, q3 = quantiles(values)
        print("| %s | %.2f us | %.2f to %.2f |" % (name, median / 1e3, q1 / 1e3, q3 / 1e3))
    rounds = list(zip(phases["phases_small"], phases["phases_large"], phases["phases_text"],
                      phases["make_values"]))
    growth = statistics.median(large / small for small, large, _, _ in rounds)
    against = statistics.median(large / (text + make) for _, large, text, make in rounds)
    print("\n| phases goal | median | limit | met |\n|---|---:|---:|---|")
    print("| phases() at 100k / at 1k checkpoints | %.2fx | 1.50x | %s |"
          % (growth, "yes" if growth <= 1.5 else "NO"))
    print("| phases() / (phases_text() + making the values) | %.2fx | 3.00x | %s |"
          % (against, "yes" if against <= 3 else "NO"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
