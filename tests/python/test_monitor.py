"""talvex.monitor, the binding of the C interface: the C++ host's bytes for the same given
figures, steps in a process killed inside one, the statuses as exceptions, stamps and messages
as Python hands them in, and the lookup of the library.

Run under CTest (tests/python/monitor.cmake), which sets TALVEX_LIBRARY to the built library,
TALVEX_REFERENCE_HOST to the C++ host (reference_host.cpp), TALVEX_TEST_SCRATCH to a folder of
the build tree, and PYTHONPATH to the source tree's python/. Standard library only."""

import collections
import contextlib
import copy
import ctypes
import ctypes.util
import datetime
import io
import json
import math
import os
import pickle
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import unittest

from talvex import monitor as tm

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.join(HERE, "..", "..", "python", "talvex")
LIBRARY = os.environ.get("TALVEX_LIBRARY", "")
HOST = os.environ.get("TALVEX_REFERENCE_HOST", "")
SCRATCH = os.environ.get("TALVEX_TEST_SCRATCH", "")

T0 = 1767268800000000  # 2026-01-01 12:00 UTC
FIRST_US = -17987443200000000  # 1400-01-01 00:00, the first stamp the library takes
LAST_US = 253402300799999999  # 9999-12-31 23:59:59.999999, the last


def scratch_dir(test):
    if not SCRATCH:
        test.skipTest("TALVEX_TEST_SCRATCH is not set (the test runs under CTest)")
    os.makedirs(SCRATCH, exist_ok=True)
    path = tempfile.mkdtemp(dir=SCRATCH)
    test.addCleanup(shutil.rmtree, path, ignore_errors=True)
    return path


def child_env(**changes):
    """The environment of a child Python: this one's, PYTHONDONTWRITEBYTECODE set, `changes`
    applied (None removes a variable)."""
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    for key, value in changes.items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = value
    return env


def run_python(code, env, cwd=None):
    return subprocess.run([sys.executable, "-B", "-c", textwrap.dedent(code)], env=env,
                          cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


# ---------------------------------------------------------------------------------------------
# The same bytes as the C++ host
# ---------------------------------------------------------------------------------------------

def run_reference(commands):
    """Runs the C++ host on `commands` and returns its sections, name -> bytes."""
    out = subprocess.run([HOST], input=("\n".join(commands) + "\n").encode("ascii"),
                         stdout=subprocess.PIPE, check=True).stdout
    sections = {}
    pos = 0
    while pos < len(out):
        newline = out.index(b"\n", pos)
        name, length = out[pos:newline].decode("ascii").rsplit(" ", 1)
        start = newline + 1
        end = start + int(length)
        assert out[end:end + 1] == b"\n", "section %s is not followed by a line break" % name
        sections[name] = out[start:end]
        pos = end + 1
    return sections


class Case:
    """A monitor described by its checkpoints (stamp, size, resident, peak, message bytes),
    figures as text that both C++'s strtod and Python's float() read, its labels, the begin
    and end lines asked of it after the last checkpoint, and its region boundaries: after
    checkpoint i, regions[i], a list of ("enter"|"leave"|"leave_n", stamp, size, resident,
    peak, name bytes)."""

    def __init__(self, peak, limits, checkpoints, labels=(), begin=(T0, b"next"), end=LAST_US,
                 regions=None):
        self.peak = peak
        self.limits = limits
        self.checkpoints = checkpoints
        self.labels = list(labels)
        self.begin = begin
        self.end = end
        self.regions = regions or {}

    def commands(self):
        def hexed(b):
            return b.hex() or "-"

        first, rest = self.checkpoints[0], self.checkpoints[1:]
        stamp, size, resident, peak, msg = first
        lines = ["monitor %s %d %d %s %s %s %s" % (self.peak, self.limits, stamp, size, resident,
                                                    peak, hexed(msg))]

        def boundaries(i):
            for kind, stamp, size, resident, peak, name in self.regions.get(i, ()):
                lines.append("%s %d %s %s %s %s" % (kind, stamp, size, resident, peak,
                                                    hexed(name)))

        boundaries(0)
        for i, (stamp, size, resident, peak, msg) in enumerate(rest, 1):
            lines.append("checkpoint %d %s %s %s %s" % (stamp, size, resident, peak, hexed(msg)))
            boundaries(i)
        for key, value in self.labels:
            lines.append("label %s %s" % (hexed(key), hexed(value)))
        lines.append("begin %d %s" % (self.begin[0], hexed(self.begin[1])))
        lines.append("end %d" % self.end)
        return lines

    def monitor(self, stream=None, stream_after=3):
        """The same monitor through the binding; messages alternate between bytes and the str
        that surrogateescape makes of them. With `stream`, streams into it after
        `stream_after` checkpoints; begin and end lines are asked for either way."""

        def message(i, b):
            return b if i % 2 == 0 else b.decode("utf-8", "surrogateescape")

        def boundaries(i):
            for k, (kind, stamp, size, resident, peak, name) in enumerate(
                    self.regions.get(i, ())):
                figures = (float(size), float(resident), float(peak))
                if kind == "enter":
                    mon.enter(message(k, name), stamp, figures)
                else:
                    mon.leave(stamp, message(k, name) if kind == "leave_n" else None, figures)

        stamp, size, resident, peak, msg = self.checkpoints[0]
        mon = tm.Monitor(message(0, msg), peak=self.peak, limits=bool(self.limits), stamp=stamp,
                         figures=(float(size), float(resident), float(peak)))
        boundaries(0)
        for i, (stamp, size, resident, peak, msg) in enumerate(self.checkpoints[1:], 1):
            if stream is not None and i == stream_after:
                mon.stream(stream, self.labels)
            index = mon.checkpoint(message(i, msg), stamp,
                                   (float(size), float(resident), float(peak)))
            assert index == i
            boundaries(i)
        begin = mon.begin(self.begin[1], self.begin[0])
        end = mon.end(self.end)
        return mon, begin, end


def checkpoints_of(steps, peak="nan"):
    return [(stamp, size, resident, peak, msg) for stamp, size, resident, msg in steps]


def awkward_residents(n):
    """Resident figures whose increments, added up per phase, round differently when they are
    added in another order or grouping than the checkpoints' (the same every run)."""
    draw = random.Random(5)
    return [draw.choice([0.1, 0.2, 0.3, 1e-9, 123456.789, 3.3e5]) * draw.random()
            for _ in range(n)]


CASES = {
    "no peak: awkward messages and figures": Case("none", 0, checkpoints_of([
        (T0, "800", "480", b"start"),
        (T0 + 1500, "1000", "500.5", b"read"),
        (T0 + 1500, "1000", "500.5", b""),
        (T0 + 2000123, "1e300", "0.1", b"nul\x00inside"),
        (T0 + 1000000, "-0.0", "-0.0", b"\xff\xfe not UTF-8, a step backwards"),
        (T0 + 3000000, "inf", "inf", b"\xff"),
        (T0 + 3000001, "-inf", "nan", b"\xfe"),  # the record writes both messages as U+FFFD
        (T0 + 4000000, "9007199254740993", "12", "Größe, 日本, 😀".encode()),
        (T0 + 5000000, "1200", "600", b'line\nbreak "quoted" \\ back\tslash'),
        (T0 + 6000000, "1200", "601", b"read"),
        (T0 + 7500000, "1300", "650", b"x" * 5000),
        (T0 + 9000000, "1300", "40", b"read"),
        (T0 + 9000007, "1300", "41.75", b"\xed\xa0\x80 an encoded surrogate"),
    ]), labels=[(b"rank", b"0"), (b"job", "été".encode()), (b"k\xff", b"v\x00w")],
        begin=(T0 + 9500000, b"next \xff step")),
    "so_far peak": Case("so_far", 0, [
        (T0, "1000", "500", "600", b"start"),
        (T0 + 1000, "1100", "550", "700", b"load"),
        (T0 + 3000, "1100", "520", "700", b"load"),
        (T0 + 4000, "1200", "530", "nan", b"solve"),
        (T0 + 9000, "1200", "530", "inf", b"solve"),
        (T0 + 10000, "900", "300", "650.25", b"load"),
        (T0 + 10001, "900", "300", "-inf", b"write"),
    ], labels=[(b"rank", b"3")]),
    "each_step peak and limits, stamps at both ends of the range": Case("each_step", 1, [
        (FIRST_US, "100", "50", "60", b"start"),
        (FIRST_US + 1, "100", "50", "50", b"tick"),
        (-1, "200", "150", "170", b"before 1970"),
        (0, "200", "150", "150", b"1970"),
        (LAST_US, "300", "250", "1e6", b"last"),
        (LAST_US, "300", "250", "250", b"tick"),
    ], begin=(FIRST_US, b"first"), end=LAST_US),
    "sums in checkpoint order": Case("so_far", 0, [
        (T0 + 37 * k, repr(4e5 + k), repr(r), repr(r * 1.5), b"a" if k % 3 else b"b")
        for k, r in enumerate(awkward_residents(30))]),
    "regions: nested, repeated, awkward names, left by name and not": Case("each_step", 1, [
        (T0, "3000", "1000", "1000", b"start"),
        (T0 + 60, "3000", "2100", "2200", b"iterate"),
        (T0 + 160, "3000", "2100", "2300", b"iterate"),
        (T0 + 300, "3000", "2000", "2000", b"write"),
    ], regions={
        0: [("enter", T0, "3000", "1000", "1000", b"setup"),
            ("enter", T0 + 10, "3000", "1000", "1000", b"a/b%\n\xff"),
            ("leave_n", T0 + 30, "3000", "2000", "2500", b"a/b%\n\xff"),
            ("leave", T0 + 40, "3000", "2000", "2000", b""),
            ("enter", T0 + 40, "3000", "2000", "2000", b"solve"),
            ("enter", T0 + 50, "3000", "2000", "155600", "日本".encode())],
        1: [("leave", T0 + 70, "3000", "2100", "nan", b""),
            ("enter", T0 + 100, "inf", "2100", "2100", "日本".encode())],
        2: [("leave_n", T0 + 170, "3000", "-0.0", "2100", "日本".encode()),
            ("leave_n", T0 + 200, "3000", "2000", "2100", b"solve"),
            ("enter", T0 + 240, "3000", "2000", "2000", b"")],
        3: [("enter", T0 + 290, "3000", "2000", "2000", b"inner, open")],
    }, labels=[(b"rank", b"1")]),
    "phase totals beyond 64 bits": Case("none", 0, checkpoints_of(
        [(FIRST_US, "1", "1", b"start")] +
        [(LAST_US if k % 2 == 0 else FIRST_US, "1", "1", b"up" if k % 2 == 0 else b"down")
         for k in range(80)])),
}


def same_float(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b and math.copysign(1, a) == math.copysign(1, b)


@unittest.skipUnless(HOST, "TALVEX_REFERENCE_HOST is not set (the test runs under CTest)")
class SameBytesAsCpp(unittest.TestCase):
    """Every text and figure of the binding against the C++ host's for the same figures."""

    def test_texts(self):
        for name, case in CASES.items():
            with self.subTest(case=name):
                want = run_reference(case.commands())
                mon, begin, end = case.monitor()
                n = len(case.checkpoints)
                self.assertEqual(len(mon), n)
                self.assertEqual(want["size"], str(n).encode())

                def got(text):
                    return text.encode("utf-8", "surrogateescape")

                for i in range(n):
                    self.assertEqual(got(mon.line(i)), want["line %d" % i], "line(%d)" % i)
                    self.assertEqual(got(mon.line(i - n)), want["line %d" % i])
                    self.assertEqual(got(mon.record_line(i)), want["record_line %d" % i])
                    fields = want["at %d" % i].decode().split(" ")
                    c = mon.at(i)
                    back = mon.at(i - n)
                    self.assertEqual((back.message, back.stamp_us), (c.message, c.stamp_us))
                    self.assertEqual(got(c.message).hex() or "-", fields[0])
                    self.assertEqual(c.stamp_us, int(fields[1]))
                    for figure, text in zip((c.size_kib, c.resident_kib, c.peak_kib), fields[2:]):
                        self.assertTrue(same_float(figure, float.fromhex(text)), (i, c))
                    if not case.limits:
                        self.assertTrue(math.isnan(c.limit_used_kib))
                self.assertEqual(got(mon.summary()), want["summary"])
                self.assertEqual(got(mon.record_head(case.labels)), want["record_head"])
                self.assertEqual(got(mon.record(case.labels)), want["record"])
                self.assertEqual(got(begin), want["begin"])
                self.assertEqual(got(end), want["end"])
                self.assertTrue(same_float(mon.lifetime_peak_kib,
                                           float.fromhex(want["lifetime_peak"].decode())))
                if case.peak != "none":
                    lines = want["line %d" % (n - 1)].split(b"\n")
                    self.assertEqual(got(mon.peak_line()), lines[-1])
                if "phases_error" in want:
                    with self.assertRaises(tm.RangeError):
                        mon.phases_text()
                    with self.assertRaises(tm.RangeError):
                        mon.phases()
                    continue
                self.assertEqual(got(mon.phases_text()), want["phases_text"])
                phases = mon.phases()
                want_phases = []
                while "phase %d" % len(want_phases) in want:
                    want_phases.append(want["phase %d" % len(want_phases)].decode().split(" "))
                self.assertEqual(len(phases), len(want_phases))
                for phase, fields in zip(phases, want_phases):
                    self.assertEqual(got(phase.message).hex() or "-", fields[0])
                    self.assertEqual([phase.calls, phase.untimed, phase.total_us, phase.min_us,
                                      phase.max_us], [int(f) for f in fields[1:6]],
                                     phase.message[:40])
                    self.assertTrue(same_float(phase.resident_increment_kib,
                                               float.fromhex(fields[6])), phase)
                    self.assertTrue(same_float(phase.peak_kib, float.fromhex(fields[7])), phase)
                self.assertEqual(got(mon.regions_text()), want["regions_text"])
                regions = mon.regions()
                want_regions = []
                while "region %d" % len(want_regions) in want:
                    want_regions.append(want["region %d" % len(want_regions)].decode().split(" "))
                self.assertEqual(len(regions), len(want_regions))
                for region, fields in zip(regions, want_regions):
                    self.assertIsInstance(region, tm.Region)
                    self.assertIsInstance(region.path, tuple)
                    self.assertEqual(",".join(got(name).hex() or "-" for name in region.path),
                                     fields[0])
                    self.assertEqual([region.calls, region.untimed, region.total_us,
                                      region.self_us, region.min_us, region.max_us],
                                     [int(f) for f in fields[1:7]], region.path)
                    for figure, text in zip((region.resident_change_kib, region.peak_kib,
                                             region.limit_share), fields[7:]):
                        self.assertTrue(same_float(figure, float.fromhex(text)), region)
                if case.regions:
                    self.assertGreater(len(regions), 3)
                    self.assertEqual([r.open for r in regions][-2:], [True, True])

    def test_stream_writes_the_record_with_begin_and_end_lines(self):
        for name in ("no peak: awkward messages and figures",
                     "regions: nested, repeated, awkward names, left by name and not"):
            case = CASES[name]
            want = run_reference(case.commands())
            expected = want["record"] + want["begin"] + b"\n" + want["end"] + b"\n"
            for kind in (io.BytesIO, lambda: io.StringIO(newline="")):
                for stream_after in (1, 2, 3):  # region lines recorded before it included
                    with self.subTest(case=name, file=kind, stream_after=stream_after):
                        out = kind()
                        case.monitor(stream=out, stream_after=stream_after)
                        written = out.getvalue()
                        if isinstance(written, str):
                            written = written.encode("utf-8")
                        self.assertEqual(written, expected)
                        if case.regions:
                            # Every boundary's line, in the C++ host's order.
                            lines = [want["region_line %d" % k] for k in range(12)]
                            got = [line for line in written.split(b"\n")
                                   if line.startswith((b'{"enter"', b'{"leave"'))]
                            self.assertEqual(got, lines)


# ---------------------------------------------------------------------------------------------
# Steps
# ---------------------------------------------------------------------------------------------

class OneRunOneAnswer(unittest.TestCase):
    """The phases of one run as the library keeps them (Monitor.phases()) and as the readers of
    its record add them up (talvex.phases and compare, which share one rule): the same calls,
    times, resident changes and peaks, for steps that come back, a stamp earlier than the one
    before and a resident figure not read."""

    def test_the_monitor_and_the_readers_of_its_record_agree(self):
        from talvex import compare, phases, records
        nan = float("nan")
        steps = [(b"load", 1500, 1100, 700, 800), (b"solve", 20, 1100, 650, 820),
                 (b"load", 2500, 1200, 900, 950), (b"solve", -5, 1200, nan, 950),
                 (b"write", 7, 1300, 950, 960), (b"solve", 30, 1300, 960, 990)]
        out = io.BytesIO()
        mon = tm.Monitor("start", peak="so_far", stamp=T0, figures=(1000, 500, 600))
        mon.stream(out, run="1")
        stamp = T0
        for msg, after, size, resident, peak in steps:
            stamp += after
            mon.checkpoint(msg, stamp=stamp, figures=(size, resident, peak))
        mon.end(stamp=stamp)
        (log,) = records.logs_of(out.getvalue(), "run.jsonl")
        kept = {p.message: p for p in mon.phases()}
        added = {p["message"]: p for p in phases.phases_of(log)}
        self.assertEqual(list(kept), list(added))
        for message, p in kept.items():
            with self.subTest(message=message):
                q = added[message]
                self.assertEqual((q["calls"], q["untimed"], q["total_us"], q["max_us"]),
                                 (p.calls, p.untimed, p.total_us, p.max_us))
                self.assertEqual(q["peak_kib"], p.peak_kib)
                if math.isfinite(p.resident_increment_kib):
                    self.assertEqual(q["resident_increment_kib"], p.resident_increment_kib)
        run = compare._run_of({"label": "1", "ranks": [log]})
        self.assertEqual(run.phases, {m: p.total_us for m, p in kept.items()})
        self.assertEqual(run.peaks, {m: p.peak_kib for m, p in kept.items()})
        self.assertEqual(kept["solve"].total_us, 45)
        self.assertTrue(math.isnan(kept["solve"].resident_increment_kib))


class CustomError(Exception):
    pass


class Steps(unittest.TestCase):

    def test_killed_inside_a_step_leaves_its_begin_line_last(self):
        work = scratch_dir(self)
        for mode in ("w", "wb"):
            with self.subTest(file_mode=mode):
                path = os.path.join(work, "record-%s.jsonl" % mode)
                code = """
                    import os, signal
                    from talvex import monitor as tm
                    mon = tm.Monitor("start")
                    mon.checkpoint("read")
                    out = open(%r, %r, **({} if "b" in %r else {"encoding": "utf-8"}))
                    mon.stream(out, rank=0)
                    with mon.step("load"):
                        os.kill(os.getpid(), signal.SIGKILL)
                    mon.checkpoint("never")
                """ % (path, mode, mode)
                done = run_python(code, child_env())
                self.assertEqual(done.returncode, -signal.SIGKILL, done.stderr)
                with open(path, "rb") as f:
                    data = f.read()
                self.assertTrue(data.endswith(b"\n"), data)
                lines = [json.loads(line) for line in data.decode("utf-8").splitlines()]
                self.assertEqual(lines[0]["labels"], {"rank": "0"})
                self.assertEqual([line.get("checkpoint") for line in lines[1:3]], [0, 1])
                self.assertEqual(len(lines), 4)
                self.assertEqual(lines[-1]["begin"], 2)
                self.assertEqual(lines[-1]["message"], "load")
                self.assertNotIn("end", lines[-1])

    def test_a_step_records_its_checkpoint_and_a_raising_one_names_the_exception(self):
        cases = [
            ("load", None, "load"),
            ("load", ValueError("bad"), "load (raised ValueError)"),
            (b"load \xff", KeyError("k"), b"load \xff (raised KeyError)"),
            ("cut", KeyboardInterrupt(), "cut (raised KeyboardInterrupt)"),
            ("custom", CustomError(), "custom (raised CustomError)"),
        ]
        for msg, raised, recorded in cases:
            with self.subTest(msg=msg, raised=raised):
                mon = tm.Monitor("start")
                mon.checkpoint("before")
                out = io.BytesIO()
                mon.stream(out)
                with contextlib.ExitStack() as stack:
                    if raised is not None:
                        caught = stack.enter_context(self.assertRaises(type(raised)))
                    with mon.step(msg) as index:
                        self.assertEqual(index, 2)
                        if raised is not None:
                            raise raised
                if raised is not None:
                    self.assertIs(caught.exception, raised)
                self.assertEqual(len(mon), 3)
                lines = [json.loads(line) for line in out.getvalue().splitlines()]
                begin, last = lines[-2], lines[-1]
                as_text = (msg if isinstance(msg, str) else msg.decode("utf-8", "replace"))
                self.assertEqual((begin["begin"], begin["message"]), (2, as_text))
                if isinstance(recorded, bytes):
                    recorded = recorded.decode("utf-8", "replace")
                self.assertEqual((last["checkpoint"], last["message"]), (2, recorded))
                self.assertEqual(mon.record_line(-1), out.getvalue().decode().splitlines()[-1])


def streamed_lines(data):
    """The lines of a streamed record (bytes) but its begin and end lines: those record() has."""
    return [line for line in data.decode("utf-8").splitlines()
            if not line.startswith(('{"begin"', '{"end"'))]


class CountedLibrary:
    """The library of a monitor, counting the calls made through it by name, and running
    `after()` (where given) right after each returns, where a signal handler may run."""

    def __init__(self, lib, after=None):
        self.lib = lib
        self.calls = collections.Counter()
        self.after = after

    def __getattr__(self, name):
        function = getattr(self.lib, name)
        return self.wrap(name, function) if callable(function) else function

    def wrap(self, name, function):
        def counted(*args):
            self.calls[name] += 1
            try:
                return function(*args)
            finally:
                if self.after is not None:
                    self.after()
        return counted


def counted(mon, after=None):
    """Counts the library calls of `mon` from now on (and runs `after` right after each):
    its Counter of C call names."""
    lib = CountedLibrary(mon._lib, after)
    mon._lib = lib
    mon._push = lib.wrap("talvex_push_n", mon._push)
    if mon._push_lines is not None:
        mon._push_lines = lib.wrap("talvex_checkpoint_record_n", mon._push_lines)
    return lib.calls


class StreamedCalls(unittest.TestCase):
    """A streamed checkpoint is one call into the library, its record line made by the same
    call, and the plugin's step boundary one call for the checkpoint and the next begin line;
    the record streamed is the same whichever way the lines come (a line too long for the
    monitor's buffer, a library without the call)."""

    # (message, whether its record line fits the monitor's buffer of 512 bytes)
    MESSAGES = [("load", True), (b"bytes \xff\x00 \"quoted\"", True),
                ("\x01" * 200, False),  # 1,200 bytes escaped
                ("long " * 300, False), ("solve", True)]

    def test_a_streamed_checkpoint_is_one_call_and_the_record_the_same(self):
        for older in (False, True):
            with self.subTest(library_without_the_call=older):
                out = io.BytesIO()
                mon = tm.Monitor("start", peak="each_step")
                if older:
                    mon._push_lines = None
                mon.stream(out, rank=0)
                calls = counted(mon)
                for k, (msg, fits) in enumerate(self.MESSAGES):
                    before = dict(calls)
                    self.assertEqual(mon.checkpoint(msg), k + 1)
                    made = {name: n - before.get(name, 0) for name, n in calls.items()
                            if n != before.get(name, 0)}
                    self.assertEqual(made.pop("talvex_push_n" if older else
                                              "talvex_checkpoint_record_n"), 1)
                    if older or not fits:  # the line from calls of its own
                        self.assertEqual(list(made), ["talvex_record_line"])
                        self.assertEqual(made["talvex_record_line"] == 1, fits)
                    else:
                        self.assertEqual(made, {})
                mon.end()
                data = out.getvalue()
                self.assertEqual(streamed_lines(data), mon.record(rank=0).splitlines())
                self.assertEqual(data.count(b"\n"), len(self.MESSAGES) + 3)  # head, 0, end

    def test_a_read_right_after_a_call_leaves_its_line_alone(self):
        # A read made between a C call and the binding's copy of the line it wrote (a signal
        # handler's, another thread's) writes into a buffer of its own.
        out = io.BytesIO()
        mon = tm.Monitor("start")
        mon.stream(out, rank=0)
        reads = []

        def read():
            if not reads or reads[-1] is not None:
                reads.append(None)  # not within itself
                reads[-1] = mon.record_line(0)
        counted(mon, read)
        mon.begin("one")
        for msg, _ in self.MESSAGES:
            mon.checkpoint(msg)
        index, line = mon._checkpoint_begin("two", "three")
        self.assertTrue(mon._stream_begin(line, index + 1))
        mon.end()
        self.assertGreater(len(reads), 10)
        self.assertEqual(set(reads), {mon.record_line(0)})
        data = out.getvalue()
        self.assertEqual(streamed_lines(data), mon.record(rank=0).splitlines())
        begun = [json.loads(x)["message"] for x in data.splitlines() if x.startswith(b'{"b')]
        self.assertEqual(begun, ["one", "three"])

    def test_a_checkpoint_with_the_next_begin_line(self):
        out = io.StringIO(newline="")
        mon = tm.Monitor("start", peak="each_step")
        mon.stream(out)
        calls = counted(mon)
        index, line = mon._checkpoint_begin(b"setup", b"call")
        self.assertEqual(dict(calls), {"talvex_checkpoint_record_n": 1})
        self.assertEqual(index, 1)
        begin = json.loads(line)
        self.assertEqual((begin["begin"], begin["message"]), (2, "call"))
        self.assertEqual(begin["stamp"], json.loads(mon.record_line(1))["stamp"])
        self.assertFalse(out.getvalue().endswith(line.decode() + "\n"))  # not written yet
        self.assertFalse(mon._stream_begin(line, 1))  # made for another checkpoint: refused
        self.assertTrue(mon._stream_begin(line, 2))
        self.assertTrue(out.getvalue().endswith(line.decode() + "\n"))
        # A next message too long for the buffer: the checkpoint all the same, no line.
        index, line = mon._checkpoint_begin(b"call", b"x" * 600)
        self.assertEqual((index, line), (2, None))
        self.assertFalse(mon._stream_begin(b"{}", 2))  # no longer the next checkpoint
        # A region line waiting (its write failed): the lines in their order, the begin line
        # left to begin().
        failing = FailingFile("write")
        mon.stream(failing)
        failing.failing = True
        with self.assertRaises(OSError):
            mon.enter("r")
        failing.failing = False
        index, line = mon._checkpoint_begin(b"teardown", b"next")
        self.assertEqual((index, line), (3, None))
        mon.leave()
        # str as well as bytes
        index, line = mon._checkpoint_begin("caf\u00e9", "th\u00e9")
        self.assertEqual(json.loads(line)["message"], "th\u00e9")
        self.assertEqual(mon.at(index).message, "caf\u00e9")
        mon.end()
        self.assertEqual(streamed_lines(bytes(failing.data)), mon.record().splitlines())


class Regions(unittest.TestCase):

    def test_a_leave_that_does_not_fit_raises_region_error_and_records_nothing(self):
        cases = [
            ("none open", [], lambda mon: mon.leave(), "talvex_leave"),
            ("none open, by name", [], lambda mon: mon.leave(name="a"), "talvex_leave_n"),
            ("another innermost", ["a", "b"], lambda mon: mon.leave(name="a"), "talvex_leave_n"),
            ("another innermost, as bytes", ["a", b"b\xff"], lambda mon: mon.leave(name=b"b"),
             "talvex_leave_n"),
            ("none open, figures given", [], lambda mon: mon.leave(figures=(1, 2, 3)),
             "talvex_leave_figures_n"),
            ("another innermost, figures given", ["a"],
             lambda mon: mon.leave(T0, "b", (1, 2)), "talvex_leave_figures_n"),
            ("all left, one more", ["a", None], lambda mon: mon.leave(name="a"),
             "talvex_leave_n"),
        ]
        for what, names, call, name in cases:
            with self.subTest(what):
                mon = tm.Monitor("start", peak="each_step")
                out = io.BytesIO()
                mon.stream(out, rank=0)
                for n in names:
                    if n is None:
                        mon.leave()
                    else:
                        mon.enter(n)
                before = (mon.record(rank=0), mon.regions(), mon.regions_text(), len(mon),
                          out.getvalue())
                with self.assertRaises(tm.RegionError) as raised:
                    call(mon)
                e = raised.exception
                self.assertIsInstance(e, tm.Error)
                self.assertIsInstance(e, ValueError)
                self.assertEqual((e.status, e.call), (9, name))
                self.assertEqual(e.strerror, c_strerror(9))
                after = (mon.record(rank=0), mon.regions(), mon.regions_text(), len(mon),
                         out.getvalue())
                self.assertEqual(repr(after), repr(before))  # repr: NaN peaks compare equal
                self.assertEqual(streamed_lines(out.getvalue()),
                                 mon.record(rank=0).splitlines())

    def test_region_leaves_also_when_the_block_raises_and_nests(self):
        mon = tm.Monitor("start")
        out = io.BytesIO()
        mon.stream(out)
        with self.assertRaises(CustomError):
            with mon.region("outer"):
                with mon.region(b"inner \xff"):
                    mon.checkpoint("inside")
                    raise CustomError()
        with mon.region("outer"):
            pass
        regions = {r.path: (r.calls, r.open) for r in mon.regions()}
        self.assertEqual(regions, {("outer",): (2, False),
                                   ("outer", "inner \udcff"): (1, False)})
        lines = [json.loads(line) for line in out.getvalue().splitlines()[1:]]
        self.assertEqual([(next(iter(line)), line[next(iter(line))]) for line in lines], [
            ("checkpoint", 0), ("enter", "outer"), ("enter", "outer/inner %FF"),
            ("checkpoint", 1), ("leave", "outer/inner %FF"), ("leave", "outer"),
            ("enter", "outer"), ("leave", "outer")])
        # A block that left its region itself: the exit's leave by name says so, recording
        # nothing, and does not leave the region outside it.
        with mon.region("outer"):
            with self.assertRaises(tm.RegionError):
                with mon.region("inner"):
                    mon.leave()
            self.assertEqual([r.open for r in mon.regions() if r.path == ("outer",)], [True])
        self.assertFalse(any(r.open for r in mon.regions()))
        # The C++ order, name first, is a TypeError naming the keyword, recording nothing.
        mon.enter("solve")
        with self.assertRaisesRegex(TypeError, r"leave\(name='solve'\)"):
            mon.leave("solve")
        self.assertEqual([r.open for r in mon.regions() if r.path == ("solve",)], [True])

    def test_a_step_inside_a_step_raises_and_steps_and_regions_nest(self):
        mon = tm.Monitor("start")
        out = FailingFile("write")
        mon.stream(out)
        with self.assertRaises(tm.Error) as raised:
            with mon.step("outer"):
                with mon.step("inner"):
                    pass
        self.assertIn("region()", str(raised.exception))
        self.assertIsNone(raised.exception.status)
        # Only the outer step's checkpoint, which the error ended.
        self.assertEqual([mon.at(i).message for i in range(len(mon))],
                         ["start", "outer (raised Error)"])
        # A step whose begin line failed to be written never opened: the next one may.
        out.failing = True
        with self.assertRaises(OSError):
            with mon.step("refused"):
                pass
        out.failing = False
        with mon.region("solve"):
            with mon.step("iterate"):
                with mon.region("assemble"):
                    pass
            with mon.step("iterate"):
                pass
        self.assertEqual([m for m in (mon.at(i).message for i in range(len(mon)))][2:],
                         ["iterate", "iterate"])
        self.assertEqual([r.path for r in mon.regions()],
                         [("solve",), ("solve", "assemble")])
        self.assertEqual(streamed_lines(bytes(out.data)), mon.record().splitlines())

    def test_a_streamed_record_with_regions_reads_back_the_same_checkpoints(self):
        import talvex
        work = scratch_dir(self)

        def run(path, with_regions):
            stamps = iter(range(T0, T0 + 10 ** 6, 1000))
            mon = tm.Monitor("start", peak="so_far", stamp=next(stamps), figures=(10, 5, 6))
            region = ((lambda name: mon.region(name)) if with_regions
                      else (lambda name: contextlib.nullcontext()))
            with open(path, "w", encoding="utf-8") as f:
                mon.stream(f, rank=0)
                for k in range(3):
                    with region("solve"):
                        with region("assemble/%d" % k):
                            mon.checkpoint("assembled", next(stamps), (10 + k, 5, 7 + k))
                        mon.checkpoint("solved", next(stamps), (11, 6, 9))
                mon.end(next(stamps))
            return mon

        plain, nested = (os.path.join(work, n) for n in ("plain.jsonl", "regions.jsonl"))
        run(plain, False)
        mon = run(nested, True)
        with open(nested, "rb") as f:
            data = f.read()
        self.assertEqual(streamed_lines(data), mon.record(rank=0).splitlines())
        self.assertEqual(data.count(b'{"enter"'), 6)
        self.assertEqual(data.count(b'{"leave"'), 6)
        want = talvex.read(plain).to_rows()["checkpoints"]
        got = talvex.read(nested).to_rows()["checkpoints"]
        self.assertEqual(len(got), 7)
        for row in want + got:
            row.pop("record", None)  # the file's name
        self.assertEqual(got, want)


# ---------------------------------------------------------------------------------------------
# Statuses as exceptions
# ---------------------------------------------------------------------------------------------

def c_strerror(status):
    """The library's own text for a status, read without the binding."""
    lib = ctypes.CDLL(tm.library_path())
    lib.talvex_strerror.restype = ctypes.c_char_p
    lib.talvex_strerror.argtypes = [ctypes.c_int]
    return lib.talvex_strerror(status).decode()


class Statuses(unittest.TestCase):

    def test_each_status_raises_its_exception_and_records_nothing(self):
        no_peak = tm.Monitor("start")
        cases = [
            ("a stamp before 1400", lambda: no_peak.checkpoint("x", FIRST_US - 1),
             tm.RangeError, ValueError, 3, "talvex_push_n"),
            ("a stamp after 9999", lambda: no_peak.checkpoint("x", LAST_US + 1, (1, 1)),
             tm.RangeError, ValueError, 3, "talvex_push_figures_n"),
            ("a datetime before 1400", lambda: no_peak.checkpoint(
                "x", datetime.datetime(1399, 12, 31, 23, 59, 59)),
             tm.RangeError, ValueError, 3, "talvex_push_n"),
            ("a stamp beyond 64 bits", lambda: no_peak.checkpoint("x", 2 ** 63),
             tm.RangeError, ValueError, 3, "stamp"),
            ("a begin stamp after 9999", lambda: no_peak.begin("x", LAST_US + 1),
             tm.RangeError, ValueError, 3, "talvex_begin_n"),
            ("a monitor's first stamp", lambda: tm.Monitor("x", stamp=FIRST_US - 1),
             tm.RangeError, ValueError, 3, "talvex_monitor_create_with_n"),
            ("a leave with no region open", lambda: no_peak.leave(),
             tm.RegionError, ValueError, 9, "talvex_leave"),
            ("a peak line without a peak", lambda: no_peak.peak_line(0),
             tm.InvalidArgumentError, ValueError, 4, "talvex_peak_line"),
            ("a label key given twice", lambda: no_peak.record_head([("rank", "0")], rank=1),
             tm.InvalidArgumentError, ValueError, 4, "talvex_monitor_record_head_n"),
            ("room for more checkpoints than memory holds",
             lambda: tm.Monitor(expected_checkpoints=2 ** 60),
             tm.NoMemoryError, MemoryError, 1, "talvex_monitor_create_with_n"),
        ]
        for what, call, cls, builtin, status, name in cases:
            with self.subTest(what):
                with self.assertRaises(cls) as raised:
                    call()
                e = raised.exception
                self.assertIsInstance(e, tm.Error)
                self.assertIsInstance(e, builtin)
                self.assertEqual((e.status, e.call), (status, name))
                self.assertEqual(e.strerror, c_strerror(status))
                self.assertEqual(str(e), "%s: %s" % (name, c_strerror(status)))
                self.assertEqual(len(no_peak), 1)

    def test_arguments_refused_before_the_library(self):
        mon = tm.Monitor("start")
        cases = [
            ("an index past the end", lambda: mon.line(1), IndexError),
            ("an index before the first", lambda: mon.record_line(-2), IndexError),
            ("a peak by another name", lambda: tm.Monitor(peak="most"), ValueError),
            ("a float stamp", lambda: mon.checkpoint("x", 1.5), TypeError),
            ("a date without a time", lambda: mon.checkpoint("x", datetime.date.today()),
             TypeError),
            ("a message of numbers", lambda: mon.checkpoint(12), TypeError),
            ("a lone surrogate no decode made", lambda: mon.checkpoint("\ud800"),
             UnicodeEncodeError),
            ("four figures", lambda: mon.checkpoint("x", T0, (1, 2, 3, 4)), ValueError),
            ("a copy", lambda: copy.copy(mon), TypeError),
            ("a pickle", lambda: pickle.dumps(mon), TypeError),
        ]
        for what, call, cls in cases:
            with self.subTest(what):
                with self.assertRaises(cls) as raised:
                    call()
                self.assertNotIsInstance(raised.exception, tm.Error)
                self.assertEqual(len(mon), 1)

    def test_memory_that_runs_out_inside_a_checkpoint_records_nothing(self):
        # The message is copied into the monitor: under an address-space limit too tight for a
        # second copy, the checkpoint must fail whole and leave the monitor as it was.
        code = """
            import resource
            from talvex import monitor as tm
            mon = tm.Monitor("start")
            big = b"m" * (512 << 20)
            with open("/proc/self/statm") as f:
                size = int(f.read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (size + (128 << 20), resource.RLIM_INFINITY))
            try:
                mon.checkpoint(big)
            except MemoryError as e:
                print(type(e).__name__, isinstance(e, tm.Error), e.status, e.call, len(mon))
            mon.checkpoint("small")
            print(len(mon))
        """
        done = run_python(code, child_env())
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode().split("\n"),
                         ["NoMemoryError True 1 talvex_push_n 1", "2", ""])


# ---------------------------------------------------------------------------------------------
# Stamps, messages and measured figures
# ---------------------------------------------------------------------------------------------

class Inputs(unittest.TestCase):

    def test_stamps(self):
        noon = datetime.datetime(2026, 1, 1, 12, 0, 0, 123456)
        paris = datetime.timezone(datetime.timedelta(hours=1))
        cases = [
            ("int microseconds", T0 + 123456),
            ("a naive datetime, taken as UTC", noon),
            ("an aware datetime in UTC", noon.replace(tzinfo=datetime.timezone.utc)),
            ("an aware datetime an hour east", datetime.datetime(2026, 1, 1, 13, 0, 0, 123456,
                                                                 tzinfo=paris)),
        ]
        for what, stamp in cases:
            with self.subTest(what):
                mon = tm.Monitor("start", stamp=T0, figures=(1, 1))
                mon.checkpoint("x", stamp, (1, 1))
                line = json.loads(mon.record_line(-1))
                self.assertEqual((line["stamp"], line["this_us"]),
                                 ("2026-01-01T12:00:00.123456", 123456))
        before = tm.now_us()
        mon = tm.Monitor("start")
        mon.checkpoint("now")
        after = tm.now_us()
        line = json.loads(mon.record_line(-1))
        stamp = datetime.datetime.fromisoformat(line["stamp"]).replace(
            tzinfo=datetime.timezone.utc)
        us = (stamp - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)) // \
            datetime.timedelta(microseconds=1)
        self.assertLessEqual(before, us)
        self.assertLessEqual(us, after)

    def test_measured_checkpoints_read_this_process(self):
        for peak in ("none", "so_far", "each_step"):
            with self.subTest(peak=peak):
                mon = tm.Monitor("start", peak=peak)
                hold = b"\x01" * (64 << 20)  # 64 MiB, every page written
                mon.checkpoint("allocated")
                line = json.loads(mon.record_line(-1))
                self.assertGreater(line["resident_kib"], 60 << 10)
                self.assertGreaterEqual(line["size_kib"], line["resident_kib"])
                if peak != "none":
                    self.assertGreaterEqual(line["peak_kib"], line["resident_kib"])
                    self.assertGreaterEqual(mon.lifetime_peak_kib, line["peak_kib"])
                else:
                    self.assertNotIn("peak_kib", line)
                del hold

    def test_a_figure_not_read_is_nan_and_a_warning(self):
        # A child Python, so that no monitor of this one shares its descriptors: with none
        # left to open, a measured checkpoint is recorded with NaN figures and warns.
        script = textwrap.dedent("""
            import json, math, os, resource, warnings
            import talvex
            from talvex import monitor as tm
            tm.library_version()  # loaded while descriptors are free
            saved = resource.getrlimit(resource.RLIMIT_NOFILE)
            lowest = os.dup(0)
            os.close(lowest)
            resource.setrlimit(resource.RLIMIT_NOFILE, (lowest, saved[1]))
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                mon = tm.Monitor("start", peak="each_step")
                mon.checkpoint("step")
            with warnings.catch_warnings():
                warnings.simplefilter("error", talvex.UnreadFigureWarning)
                try:
                    mon.checkpoint("as an error")
                    raised = False
                except talvex.UnreadFigureWarning:
                    raised = True
            resource.setrlimit(resource.RLIMIT_NOFILE, saved)
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                mon.checkpoint("measured")
            lines = [json.loads(mon.record_line(i)) for i in range(len(mon))]
            phases = {p.message: p.resident_increment_kib for p in mon.phases()}
            print(json.dumps({
                "warnings": [(w.category.__name__, str(w.message)) for w in caught],
                "raised": raised, "count": len(mon),
                "figures": [[l["size_kib"], l["resident_kib"], l["peak_kib"]] for l in lines],
                "nan_at": math.isnan(mon.phases()[0].resident_increment_kib),
                "issubclass": issubclass(talvex.UnreadFigureWarning, UserWarning)}))
        """)
        out = subprocess.run([sys.executable, "-B", "-c", script], env=child_env(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        self.assertEqual(out.returncode, 0, out.stderr.decode())
        got = json.loads(out.stdout)
        self.assertEqual([w[0] for w in got["warnings"]], ["UnreadFigureWarning"] * 2)
        self.assertIn("checkpoint 1:", got["warnings"][1][1])
        self.assertTrue(got["raised"])
        self.assertEqual(got["count"], 4)  # the checkpoint that raised the warning is kept
        self.assertEqual(got["figures"][:3], [[None, None, None]] * 3)
        self.assertGreater(got["figures"][3][1], 0)
        self.assertTrue(got["nan_at"])
        self.assertTrue(got["issubclass"])

    def test_memory_limit_reads_what_the_library_reads(self):
        limit = tm.memory_limit()
        self.assertIsInstance(limit, tm.MemoryLimit)
        self.assertEqual(limit.source == "", limit.kib == math.inf)
        mon = tm.Monitor("start", limits=True)
        head = json.loads(mon.record_head())
        self.assertEqual(head["limit_source"] or "", limit.source)


# ---------------------------------------------------------------------------------------------
# The handle's end: at interpreter exit, and close()
# ---------------------------------------------------------------------------------------------

class HandleEnd(unittest.TestCase):

    def test_atexit_handlers_and_logging_shutdown_still_use_the_monitor(self):
        # atexit runs its handlers last registered first: one registered before the monitor
        # (logging's own shutdown, registered when logging is imported, among them) runs after
        # anything the monitor's creation registered, and must find the monitor whole.
        code = """
            import atexit, logging
            from talvex import monitor as tm

            class Handler(logging.Handler):
                def emit(self, record):
                    pass
                def flush(self):
                    print("logging", len(mon), mon._free.alive, flush=True)

            def at_exit():
                i = mon.checkpoint("at exit", %d, (32, 16))
                print("atexit", i, len(mon), mon._free.alive, flush=True)
                print(mon.line(), flush=True)

            logging.getLogger().addHandler(Handler())
            atexit.register(at_exit)
            mon = tm.Monitor("start", stamp=%d, figures=(8, 4))
            mon.checkpoint("work", %d, (16, 8))
        """ % (T0 + 3000, T0, T0 + 1000)
        done = run_python(code, child_env())
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        self.assertEqual(done.stdout.decode().splitlines(), [
            "atexit 2 3 True",
            "Time: TICK: 3 ms (this: 2 ms) at exit",
            "Memory: MEM: total: size=32K, res=16K increment: size=16K, res=8K at exit",
            "logging 3 True"])

    def test_calls_on_a_closed_monitor_raise_closed_error(self):
        mon = tm.Monitor("start", peak="so_far", stamp=T0, figures=(8, 4, 5))
        mon.checkpoint("x", T0 + 1, (8, 4, 5))
        mon.stream(io.BytesIO())
        handle = mon._h  # as a call in progress holds it
        mon.close()
        self.assertTrue(mon.closed)
        self.assertEqual(repr(mon), "<talvex.Monitor, closed>")
        calls = {
            "checkpoint": lambda: mon.checkpoint("y"),
            "checkpoint with figures": lambda: mon.checkpoint("y", T0 + 2, (1, 1)),
            "len": lambda: len(mon),
            "line": lambda: mon.line(0),
            "peak_line": lambda: mon.peak_line(),
            "summary": mon.summary,
            "phases_text": mon.phases_text,
            "phases": mon.phases,
            "record_head": mon.record_head,
            "record": mon.record,
            "lifetime_peak_kib": lambda: mon.lifetime_peak_kib,
            "begin": lambda: mon.begin("z"),
            "end": mon.end,
            "stream": lambda: mon.stream(io.BytesIO()),
        }
        for what, call in calls.items():
            with self.subTest(what):
                with self.assertRaises(tm.ClosedError) as raised:
                    call()
                self.assertIsInstance(raised.exception, tm.Error)
                self.assertIsInstance(raised.exception, ValueError)
                self.assertIn("closed Monitor", str(raised.exception))
        mon.close()  # again: nothing to do
        # A handle taken before close() is NULL now: the library refuses it, touching nothing.
        with self.assertRaises(tm.InvalidArgumentError):
            from talvex import _library
            _library.text(mon._lib.talvex_summary, "talvex_summary", handle)


# ---------------------------------------------------------------------------------------------
# Calls made during calls: signal handlers
# ---------------------------------------------------------------------------------------------

def read_back(data):
    """The record `data` (bytes) as talvex.read reads it: (messages, finished)."""
    from talvex import records
    log = records.read_record(data, "record")
    return list(log.columns["message"]), log.finished


class Reentry(unittest.TestCase):
    """Python runs a signal handler where the main thread's code checks for one: as a function
    starts or resumes and right after a call returns. Here a profile function stands for it,
    and runs the handler at each of those points of the monitor's code in turn."""

    def run_with_handler_at(self, line, binary, exits):
        """A loop of steps with a region in each streamed to a file, with the handler (a
        checkpoint, a region around it and the end line, then SystemExit when `exits`) run at
        the line-th point of the monitor's code
        where a signal handler may run. Returns (whether the handler ran, the bytes streamed,
        the monitor)."""
        out = io.BytesIO() if binary else io.StringIO(newline="")
        mon = tm.Monitor("start")
        mon.stream(out, rank=0)
        seen = [0, False]

        def handler():
            seen[1] = True
            # A read, never deferred, takes a buffer of its own: the call it cuts into keeps
            # the text the library wrote into its buffer.
            seen.append(mon.record_line(0))
            mon.enter("handler")
            mon.checkpoint("signal")
            mon.leave(name="handler")
            mon.end()
            if exits:
                raise SystemExit(3)

        def profile(frame, event, arg):
            # "call": a function of the monitor starts; "c_return": a C function it called
            # (ctypes, the file's write) returned; "return": a function it called returned.
            caller = frame.f_back
            if (frame.f_code.co_filename == tm.__file__ and event in ("call", "c_return")) or (
                    event == "return" and caller is not None
                    and caller.f_code.co_filename == tm.__file__):
                seen[0] += 1
                if seen[0] == line:
                    handler()

        sys.setprofile(profile)
        try:
            for k in range(4):
                with mon.step("step %d" % k):
                    with mon.region("region %d" % k):
                        pass
            mon.checkpoint("last")
        except SystemExit:
            pass
        finally:
            sys.setprofile(None)
        if not exits:
            mon.end()
        self.assertEqual(seen[2:], [mon.record_line(0)] if seen[1] else [])
        data = out.getvalue()
        return seen[1], data if binary else data.encode("utf-8"), mon

    def test_a_handler_at_any_point_of_a_call_leaves_the_record_in_order(self):
        for binary in (True, False):
            for exits in (False, True):
                line, ran = 0, True
                while ran:
                    line += 1
                    with self.subTest(binary=binary, exits=exits, line=line):
                        ran, data, mon = self.run_with_handler_at(line, binary, exits)
                        if not ran:
                            break
                        messages, finished = read_back(data)
                        self.assertIn("signal", messages)
                        self.assertEqual(len(messages), len(mon))
                        self.assertEqual(messages, [json.loads(mon.record_line(i))["message"]
                                                    for i in range(len(mon))])
                        # A handler's exit from within a step's block (in the region's enter
                        # or leave, outside any call) ends the step as any exception does: its
                        # checkpoint, "(raised SystemExit)", then follows the handler's end.
                        cut_step = exits and messages[-1].endswith(" (raised SystemExit)")
                        self.assertEqual(finished, not cut_step)
                        # Every checkpoint and boundary line streamed, in the order record()
                        # has them (a handler's exit between a write and its count writes
                        # that line twice, one after the other, which readers take as one).
                        lines = streamed_lines(data)
                        lines = [x for i, x in enumerate(lines) if i == 0 or x != lines[i - 1]]
                        self.assertEqual(lines, mon.record(rank=0).splitlines())
                        self.assertRegex(data, rb'\{"leave":"(region \d/)?handler"')
                        if exits:
                            self.assertEqual(messages[-2 if cut_step else -1], "signal")
                        else:
                            self.assertEqual(len(mon), 7)
                self.assertGreater(line, 100)  # every point of the calls was tried

    def test_real_signals_during_a_streamed_loop(self):
        work = scratch_dir(self)
        for mode in ("w", "wb"):
            with self.subTest(file_mode=mode):
                path = os.path.join(work, "signals-%s.jsonl" % mode)
                code = """
                    import signal, sys
                    from talvex import monitor as tm
                    mon = tm.Monitor("start")
                    out = open(%r, %r, **({} if "b" in %r else {"encoding": "utf-8"}))
                    mon.stream(out, rank=0)
                    ticks = []
                    def tick(signum, frame):
                        ticks.append(mon.checkpoint("tick"))
                    def term(signum, frame):
                        mon.checkpoint("terminated")
                        mon.end()
                        out.close()
                        sys.exit(3)
                    signal.signal(signal.SIGALRM, tick)
                    signal.signal(signal.SIGTERM, term)
                    signal.setitimer(signal.ITIMER_REAL, 0.0002, 0.0002)
                    for k in range(3000):
                        with mon.step("step"):
                            pass
                    signal.setitimer(signal.ITIMER_REAL, 0)
                    print(len(ticks), flush=True)
                    signal.raise_signal(signal.SIGTERM)
                """ % (path, mode, mode)
                done = run_python(code, child_env())
                self.assertEqual(done.returncode, 3, done.stderr.decode())
                with open(path, "rb") as f:
                    messages, finished = read_back(f.read())
                self.assertTrue(finished)
                self.assertEqual(messages.count("step"), 3000)
                self.assertEqual(messages[-1], "terminated")
                self.assertGreater(messages.count("tick"), 0)


# ---------------------------------------------------------------------------------------------
# A stream whose file fails for a while
# ---------------------------------------------------------------------------------------------

class FailingFile(io.RawIOBase):
    """A binary file whose write() (or flush()) raises ENOSPC while `failing` is set; a write
    that raises writes nothing, and a flush that raises keeps what was written, as a buffered
    file of Python's io does."""

    def __init__(self, fails_in):
        super().__init__()
        self.fails_in = fails_in
        self.failing = False
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        if self.failing and self.fails_in == "write":
            raise OSError(28, "No space left on device")
        self.data += b
        return len(b)

    def flush(self):
        if self.failing and self.fails_in == "flush":
            raise OSError(28, "No space left on device")


class StreamFailures(unittest.TestCase):

    def test_lines_a_failed_write_left_out_are_written_once_it_can(self):
        for fails_in in ("write", "flush"):
            for recovers in (True, False):
                with self.subTest(fails_in=fails_in, recovers=recovers):
                    out = FailingFile(fails_in)
                    mon = tm.Monitor("start")
                    mon.stream(out, job="x")
                    errors = 0
                    for k in range(1, 60):
                        out.failing = 20 <= k < 40 or (k >= 20 and not recovers)
                        for call in (mon.begin, mon.enter, mon.checkpoint,
                                     lambda name: mon.leave(name=name)):
                            try:
                                call("step %d" % k)
                            except OSError:
                                errors += 1
                    try:
                        mon.end()
                    except OSError:
                        errors += 1
                    self.assertGreater(errors, 0)
                    messages, finished = read_back(bytes(out.data))
                    if recovers:
                        self.assertEqual(messages, ["start"] + ["step %d" % k
                                                                for k in range(1, 60)])
                        self.assertTrue(finished)
                        self.assertEqual(bytes(out.data).decode().count('"end"'), 1)
                        self.assertEqual(streamed_lines(bytes(out.data)),
                                         mon.record(job="x").splitlines())
                    elif fails_in == "write":
                        # Never written: a record that did not finish, readable up to there.
                        self.assertEqual(messages, ["start"] + ["step %d" % k
                                                                for k in range(1, 20)])
                        self.assertFalse(finished)

    def test_the_head_is_written_again_when_its_write_fails(self):
        out = FailingFile("write")
        mon = tm.Monitor("start")
        mon.checkpoint("before the stream")
        out.failing = True
        with self.assertRaises(OSError):
            mon.stream(out, rank=0)
        out.failing = False
        mon.checkpoint("after")
        messages, _ = read_back(bytes(out.data))
        self.assertEqual(messages, ["start", "before the stream", "after"])


# ---------------------------------------------------------------------------------------------
# Finding the library
# ---------------------------------------------------------------------------------------------

@unittest.skipUnless(LIBRARY, "TALVEX_LIBRARY is not set (the test runs under CTest)")
class LibraryLookup(unittest.TestCase):
    """Each child loads the package from a copy of it in the scratch folder, so that the path
    configured at install (talvex/_paths.py) can be written beside it."""

    def setUp(self):
        self.work = scratch_dir(self)
        self.dirs = {}
        for name in ("env", "installed", "system"):
            folder = os.path.join(self.work, name)
            os.makedirs(folder)
            shutil.copy(LIBRARY, os.path.join(folder, "libtalvex.so.1"))
            self.dirs[name] = folder
        self.site = os.path.join(self.work, "site")
        shutil.copytree(PACKAGE, os.path.join(self.site, "talvex"),
                        ignore=shutil.ignore_patterns("__pycache__", "_paths.py"))

    def configure(self, path):
        with open(os.path.join(self.site, "talvex", "_paths.py"), "w") as f:
            f.write("LIBRARY = %r\n" % path)

    def load(self, **env):
        """Imports the package in a child, then makes a monitor; returns (the talvex
        libraries mapped into the child, the error text, or None)."""
        code = """
            import json
            from talvex import monitor as tm
            try:
                tm.Monitor("start")
                error = None
            except tm.LibraryNotFoundError as e:
                error = str(e)
            with open("/proc/self/maps") as f:
                mapped = sorted({line.split(None, 5)[5].strip() for line in f
                                 if "libtalvex" in line and len(line.split(None, 5)) == 6})
            print(json.dumps([mapped, error]))
        """
        base = {"PYTHONPATH": self.site, "TALVEX_LIBRARY": None, "LD_LIBRARY_PATH": None}
        base.update(env)
        done = run_python(code, child_env(**base), cwd=self.work)
        self.assertEqual(done.returncode, 0, done.stderr.decode())
        return json.loads(done.stdout)

    def lib(self, name):
        return os.path.join(self.dirs[name], "libtalvex.so.1")

    def test_the_order(self):
        system = {"LD_LIBRARY_PATH": self.dirs["system"]}
        self.configure(os.path.relpath(self.lib("installed"),
                                       os.path.join(self.site, "talvex")))
        self.assertEqual(self.load(TALVEX_LIBRARY=self.lib("env"), **system),
                         [[self.lib("env")], None])
        self.assertEqual(self.load(**system), [[self.lib("installed")], None])
        self.configure(self.lib("installed"))  # an absolute path
        self.assertEqual(self.load(**system), [[self.lib("installed")], None])
        self.configure(os.path.join(self.work, "moved", "libtalvex.so.1"))
        self.assertEqual(self.load(**system), [[self.lib("system")], None])
        os.remove(os.path.join(self.site, "talvex", "_paths.py"))
        self.assertEqual(self.load(**system), [[self.lib("system")], None])

    def test_a_wrong_talvex_library_is_an_error_not_a_fallback(self):
        missing = os.path.join(self.work, "nowhere", "libtalvex.so.1")
        mapped, error = self.load(TALVEX_LIBRARY=missing, LD_LIBRARY_PATH=self.dirs["system"])
        self.assertEqual(mapped, [])
        self.assertIn("TALVEX_LIBRARY=%s does not load" % missing, error)
        self.assertIn("were not tried", error)
        libm = ctypes.util.find_library("m") or "libm.so.6"
        mapped, error = self.load(TALVEX_LIBRARY=libm)
        self.assertIn("is not a libtalvex of release 1.4 or later: it lacks talvex_", error)

    def test_nothing_found_names_all_three(self):
        probe = run_python("import ctypes; ctypes.CDLL('libtalvex.so.1')",
                           child_env(LD_LIBRARY_PATH=None))
        if probe.returncode == 0:
            self.skipTest("the system's search finds an installed libtalvex.so.1")
        mapped, error = self.load(PATH=os.path.dirname(sys.executable))
        self.assertEqual(mapped, [])
        # The way out on the first line, then what each place gave.
        first, rest = error.split("\n")
        self.assertTrue(first.startswith("talvex: cannot load libtalvex.so.1: set TALVEX_LIBRARY "
                                         "to it, e.g. export TALVEX_LIBRARY=<prefix>/lib/"
                                         "libtalvex.so.1"), first)
        for said in ("TALVEX_LIBRARY is not set",
                     "no path was configured at install (talvex/_paths.py is absent)",
                     "the system's search for libtalvex.so.1 failed: libtalvex.so.1: cannot open",
                     "no installed talvex-plot is on PATH"):
            self.assertIn(said, rest)

    def test_a_package_without_a_configured_path_finds_the_install_on_path(self):
        # As pip installs it: no _paths.py. An install's bin/talvex-plot on PATH names its
        # package (PACKAGE_DIR), whose _paths.py names the library; a launcher without that
        # line (a source tree's, pip's) is passed over.
        prefix = os.path.join(self.work, "prefix")
        package = os.path.join(prefix, "lib", "python3", "site-packages")
        os.makedirs(os.path.join(package, "talvex"))
        os.makedirs(os.path.join(prefix, "bin"))
        with open(os.path.join(package, "talvex", "_paths.py"), "w") as f:
            f.write('LIBRARY = "%s"\n' % os.path.relpath(self.lib("installed"),
                                                        os.path.join(package, "talvex")))
        with open(os.path.join(HERE, "..", "..", "tools", "talvex-plot")) as f:
            source = f.read()
        with open(os.path.join(prefix, "bin", "talvex-plot"), "w") as f:
            f.write(source.replace("\nPACKAGE_DIR = None", '\nPACKAGE_DIR = "../lib/python3/'
                                   'site-packages"'))
        tools = os.path.join(HERE, "..", "..", "tools")
        path = os.pathsep.join([tools, os.path.join(prefix, "bin"),
                                os.path.dirname(sys.executable)])
        self.assertEqual(self.load(PATH=path), [[self.lib("installed")], None])
        os.remove(os.path.join(package, "talvex", "_paths.py"))
        mapped, error = self.load(PATH=path)
        self.assertEqual(mapped, [])
        self.assertIn("%s names no library of its install" % os.path.join(prefix, "bin",
                                                                         "talvex-plot"), error)


if __name__ == "__main__":
    unittest.main()
