"""Shared by the Python package's tests: the package imported from the source tree, a runner
of talvex-plot, and a writer of records that follows the record format byte for byte (head,
then one line per checkpoint; numbers by the library's number rule; null for special stamps and
figures).

Run with CTest, or: PYTHONDONTWRITEBYTECODE=1 python3 -m unittest discover -s tests/python
(TALVEX_PLOT names the launcher, by default tools/talvex-plot)."""

import datetime
import json
import math
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
PACKAGE_PARENT = os.path.join(SOURCE, "python")
# The package of this source tree, whatever else is installed.
if sys.path[:1] != [PACKAGE_PARENT]:
    sys.path.insert(0, PACKAGE_PARENT)
TOOL = os.path.abspath(os.environ.get("TALVEX_PLOT", os.path.join(SOURCE, "tools",
                                                                  "talvex-plot")))

import talvex  # noqa: E402
from talvex import cli, frames, model, outputs, phases, records  # noqa: E402,F401
from talvex import text as texts  # noqa: E402

try:
    import matplotlib  # noqa: F401
    import numpy  # noqa: F401
    HAVE_MATPLOTLIB = True
except ImportError:
    HAVE_MATPLOTLIB = False

try:
    import pandas  # noqa: F401
    HAVE_PANDAS = True
except ImportError:
    HAVE_PANDAS = False

if HAVE_MATPLOTLIB:
    from talvex import picture  # noqa: E402,F401


def run_tool(*args, stdin=b"", cwd=None, env=None, timeout=240):
    """Runs the launcher talvex-plot under this interpreter."""
    return subprocess.run([sys.executable, TOOL, *args], input=stdin, capture_output=True,
                          cwd=cwd, env=env, timeout=timeout)


def parse1(log_text, name="-"):
    """The one Log of a text log."""
    logs = texts.parse(log_text, name)
    assert len(logs) == 1, logs
    return logs[0]


def runs_of(logs, key=None):
    """The runs of Logs, named as talvex-plot names them."""
    records.name_logs(logs, key)
    return records.group_runs(logs, key)


def number(value):
    """The library's number rule: whole values below 2^53 as digits, -0.0, else shortest."""
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return "null"
    if isinstance(value, float) and value == 0 and math.copysign(1, value) < 0:
        return "-0.0"
    if value == int(value) and abs(value) < 2 ** 53:
        return str(int(value))
    # Shortest round trip, fixed or exponent form as std::to_chars picks (the shorter).
    import decimal
    exact = decimal.Decimal(repr(float(value))).normalize()
    fixed = format(exact, "f")
    sign, digits, exponent = exact.as_tuple()
    mantissa = "".join(map(str, digits))
    point = len(digits) - 1 + exponent
    sci = ("-" if sign else "") + mantissa[0] + ("." + mantissa[1:] if len(mantissa) > 1
                                                 else "") + "e%s%02d" % (
        "-" if point < 0 else "+", abs(point))
    return fixed if len(fixed) <= len(sci) else sci


def string(text):
    return json.dumps(text, ensure_ascii=False)


EPOCH = datetime.datetime(2026, 12, 22, 12, 0, 0)


def stamp(us):
    if us is None:
        return "null"
    t = EPOCH + datetime.timedelta(microseconds=us)
    return '"%s"' % t.strftime("%Y-%m-%dT%H:%M:%S.%f")


def record_head(labels=(), peak=None, limit=None):
    """A head; limit: (limit_kib or None, limit_source or None), as a monitor that follows its
    memory limit writes it."""
    text = '{"talvex":"record","version":1,"labels":{%s}' % ",".join(
        "%s:%s" % (string(k), string(v)) for k, v in labels)
    if peak is not None:
        text += ',"peak_reset":"%s","peak_exact":%s' % (peak[0], "true" if peak[1] else "false")
    if limit is not None:
        text += ',"limit_kib":%s,"limit_source":%s,"throttle_kib":null,"requested_kib":null' % (
            number(limit[0]), "null" if limit[1] is None else string(limit[1]))
    return text + "}"


def record_line(ind, message, at_us, prev_us, size, res, prev_size, prev_res, peak=None,
                limit_used=False, oom_kills=None):
    """One checkpoint; at_us and prev_us are the stamps (microseconds after EPOCH) of this
    checkpoint and of checkpoint 0 / the previous one, as (start, previous)."""
    start_us, previous_us = prev_us
    special = at_us is None or start_us is None or previous_us is None
    line = ('{"checkpoint":%d,"message":%s,"stamp":%s,"from_start_us":%s,"this_us":%s,'
            '"size_kib":%s,"resident_kib":%s,"size_increment_kib":%s,'
            '"resident_increment_kib":%s' % (
                ind, string(message), stamp(at_us),
                "null" if special else str(at_us - start_us),
                "null" if special else str(at_us - previous_us),
                number(size), number(res),
                number(None if size is None or prev_size is None else size - prev_size),
                number(None if res is None or prev_res is None else res - prev_res)))
    if peak is not None:
        line += ',"peak_kib":%s' % number(peak)
    if limit_used is not False:  # None is written as null
        line += ',"limit_used_kib":%s' % number(limit_used)
    if oom_kills is not None:
        line += ',"oom_kills":%d' % oom_kills
    return line + "}"


def begin_line(ind, message, at_us):
    return '{"begin":%d,"message":%s,"stamp":%s}' % (ind, string(message), stamp(at_us))


def end_line(ind, at_us):
    return '{"end":%d,"stamp":%s}' % (ind, stamp(at_us))


def streamed_record(steps, ending, limit=(150000, "RLIMIT_AS"), oom_kills=None, labels=()):
    """A record as a host that streams it writes it: the head, checkpoint 0, then for each
    further checkpoint of `steps` ([(message, stamp_us, size, res)], as record()) the begin
    line of its step (its message "doing <message>", 10 µs after the checkpoint before) and
    its line. ending: "finished" adds the end line; "after" ends after the last checkpoint;
    (message, stamp_us) adds the begin line of a step in flight. limit: (KiB, source) of
    the head, None for a monitor without limits; each line's limit_used_kib is its total
    size (as RLIMIT_AS counts). oom_kills: {checkpoint: count} of the lines that carry one."""
    lines = [record_head(labels, limit=limit)]
    start = steps[0][1]
    previous = None
    for i, (message, at, size, res) in enumerate(steps):
        if i:
            lines.append(begin_line(i, "doing " + message, previous[0] + 10))
        prev_at, prev_size, prev_res = previous if i else (at, size, res)
        lines.append(record_line(i, message, at, (start, prev_at), size, res, prev_size, prev_res,
                                 limit_used=size if limit is not None else False,
                                 oom_kills=(oom_kills or {}).get(i)))
        previous = (at, size, res)
    if ending == "finished":
        lines.append(end_line(len(steps) - 1, previous[0] + 5))
    elif ending != "after":
        lines.append(begin_line(len(steps), ending[0], ending[1]))
    return "".join(line + "\n" for line in lines)


def record(steps, labels=(), peaks=None, peak_mode=("never", True)):
    """A whole record: steps is [(message, stamp_us or None, size, res)], checkpoint 0 first."""
    lines = [record_head(labels, peak_mode if peaks is not None else None)]
    start = steps[0][1]
    previous = (None, None, None)
    for i, (message, at, size, res) in enumerate(steps):
        prev_at, prev_size, prev_res = previous if i else (at, size, res)
        lines.append(record_line(i, message, at, (start, prev_at), size, res, prev_size,
                                 prev_res, None if peaks is None else peaks[i]))
        previous = (at, size, res)
    return "".join(line + "\n" for line in lines)


def region_record(lines, labels=(), peak=None, own=False, end=None):
    """A record with regions, as a Monitor writes it: lines is a list of
      ("checkpoint", message, at_us, res, peak_kib)
      ("enter", path, at_us, res, peak_kib), ("leave", path, at_us, res, peak_kib)
    (path the names, a tuple; the first line a checkpoint), each with an own_us figure
    appended where own is True; end: (at_us[, own_us]) adds the end line, naming the
    innermost region open. A leave's "us" is its call's time less the own_us in it, as the
    contract of the monitor's own time has it; checkpoints' this_us and from_start_us are
    their stamps' differences."""
    from talvex.regions import path_text
    out = [record_head(labels, peak)]
    index = 0
    start = previous = None
    res_before = None
    open_at = []  # (at_us, running own through the enter) of each region open
    total_own = 0
    for item in lines:
        kind, what, at, res, peak_kib = item[:5]
        own_us = item[5] if own else None
        total_own += own_us or 0
        tail = "" if peak is None else ',"peak_kib":%s' % number(peak_kib)
        if own_us is not None:
            tail += ',"own_us":%d' % own_us
        if kind == "checkpoint":
            if start is None:
                start = previous = at
                res_before = res
            special = at is None or start is None or previous is None
            out.append('{"checkpoint":%d,"message":%s,"stamp":%s,"from_start_us":%s,'
                       '"this_us":%s,"size_kib":%s,"resident_kib":%s,"size_increment_kib":0,'
                       '"resident_increment_kib":%s%s}' % (
                           index, string(what), stamp(at),
                           "null" if special else at - start,
                           "null" if special else at - previous, number(res + 1000),
                           number(res), number(res - res_before), tail))
            index += 1
            previous, res_before = at, res
        elif kind == "enter":
            open_at.append((at, total_own))
            out.append('{"enter":%s,"stamp":%s,"size_kib":%s,"resident_kib":%s%s}' % (
                string(path_text(what)), stamp(at), number(res + 1000), number(res), tail))
        else:
            began, own_then = open_at.pop()
            us = "null" if at is None or began is None else at - began - (total_own - own_then)
            out.append('{"leave":%s,"stamp":%s,"us":%s,"size_kib":%s,"resident_kib":%s%s}' % (
                string(path_text(what)), stamp(at), us, number(res + 1000), number(res),
                tail))
    if end is not None:
        text = '{"end":%d,"stamp":%s' % (index - 1, stamp(end[0]))
        if open_at:
            text += ',"region":%s' % string(path_text(lines_open(lines)))
        if own:
            text += ',"own_us":%d,"own_total_us":%d' % (end[1], total_own + end[1])
        out.append(text + "}")
    return "".join(line + "\n" for line in out)


def lines_open(lines):
    """The path of the innermost region open after `lines` (as region_record takes them)."""
    stack = []
    for item in lines:
        if item[0] == "enter":
            stack.append(item[1])
        elif item[0] == "leave":
            stack.pop()
    return stack[-1]


# The pipeline example's checkpoints as a record (one run of it, in microseconds).
PIPELINE_STEPS = [
    ("start", 0, 5736, 3368),
    ("generated 200000 records", 10412, 10424, 8120),
    ("sorted by key", 26874, 10424, 8124),
    ("indexed by group", 66105, 11208, 8908),
    ("aggregated 1000 groups, mean median 50.185677", 68002, 11340, 9096),
    ("freed buffers", 69517, 5868, 3624),
]


# The example pipeline's output: checkpoint texts as it goes, then the combined summary.
EXAMPLE = """\
Time: TICK: 10 ms (this: 10 ms) generated 200000 records
Memory: MEM: total: size=10416K, res=8108K increment: size=4688K, res=4752K generated 200000 records
Time: TICK: 26 ms (this: 16 ms) sorted by key
Memory: MEM: total: size=10416K, res=8308K increment: size=0K, res=200K sorted by key

Time summary:
TICK: 0 ms (this: 0 ms) start
TICK: 10 ms (this: 10 ms) generated 200000 records
TICK: 26 ms (this: 16 ms) sorted by key

Memory usage:
MEM: total: size=5728K, res=3356K increment: size=0K, res=0K start
MEM: total: size=10416K, res=8108K increment: size=4688K, res=4752K generated 200000 records
MEM: total: size=10416K, res=8308K increment: size=0K, res=200K sorted by key
"""


SUMMARY = ("Time summary:\n"
           "TICK: 0 ms (this: 0 ms) start\n"
           "TICK: 5 ms (this: 5 ms) read\n"
           "TICK: 9 ms (this: 4 ms) solve\n"
           "\nMemory usage:\n"
           "MEM: total: size=800K, res=480K increment: size=0K, res=0K start\n"
           "MEM: total: size=900K, res=500K increment: size=100K, res=20K read\n"
           "MEM: total: size=950K, res=510K increment: size=50K, res=10K solve\n")
TEXTS = ("Time: TICK: 5 ms (this: 5 ms) read\n"
         "Memory: MEM: total: size=900K, res=500K increment: size=100K, res=20K read\n"
         "Time: TICK: 9 ms (this: 4 ms) solve\n"
         "Memory: MEM: total: size=950K, res=510K increment: size=50K, res=10K solve\n")

# Literal lines of the record format.
LITERAL = (
    '{"talvex":"record","version":1,"labels":{"rank":"0","job":"x"}}\n'
    '{"checkpoint":0,"message":"start","stamp":"2026-12-22T12:00:00.000000","from_start_us":0,'
    '"this_us":0,"size_kib":800,"resident_kib":480,"size_increment_kib":0,'
    '"resident_increment_kib":0}\n'
    '{"checkpoint":1,"message":"read","stamp":"2026-12-22T12:00:00.500400",'
    '"from_start_us":500400,"this_us":500400,"size_kib":920,"resident_kib":440,'
    '"size_increment_kib":120,"resident_increment_kib":-40}\n')

JOB_RECORD = (
    '{"talvex":"job","version":1,"processes":2,"nodes":1,"peak_log":true}\n'
    '{"checkpoint":0,"message":"start","messages_agree":true,'
    '"from_start_ms":{"min":0,"mean":0,"max":0,"sum":0,"max_rank":0},'
    '"this_ms":{"min":0,"mean":0,"max":0,"sum":0,"max_rank":0},'
    '"size_kib":{"min":1000,"mean":1050,"max":1100,"sum":2100,"max_rank":1},'
    '"resident_kib":{"min":500,"mean":505,"max":510,"sum":1010,"max_rank":1},'
    '"node_resident_kib_max":1010,'
    '"peak_kib":{"min":600,"mean":650,"max":700,"sum":1300,"max_rank":1},'
    '"node_peak_kib_max":1300}\n'
    '{"checkpoint":1,"message":"solve","messages_agree":false,'
    '"from_start_ms":{"min":300.001,"mean":320.5,"max":340.25,"sum":641,"max_rank":1},'
    '"this_ms":{"min":190,"mean":195.5,"max":201,"sum":391,"max_rank":0},'
    '"size_kib":{"min":4474208,"mean":4474208.5,"max":4474209,"sum":8948417,"max_rank":1},'
    '"resident_kib":{"min":599,"mean":599.5,"max":600,"sum":1199,"max_rank":0},'
    '"node_resident_kib_max":1199,'
    '"peak_kib":{"min":900,"mean":950,"max":1000,"sum":1900,"max_rank":0},'
    '"node_peak_kib_max":1900}\n'
    '{"phase":"solve","total_ms":{"min":190,"mean":195.5,"max":201,"sum":391,"max_rank":0},'
    '"calls":{"min":1,"mean":1,"max":1,"sum":2,"max_rank":0},"imbalance":1.03}\n'
    '{"peak_resident_kib":{"min":700,"mean":850,"max":1000,"sum":1700,"max_rank":0}}\n')


def read(record_text, name="r.jsonl"):
    """The Log of a record's text."""
    return records.read_record(record_text.encode("utf-8", "surrogatepass"), name)


def csv_rows(log_text, name="log"):
    """The CSV rows (no header) of a text log of one run."""
    return outputs.csv_text(parse1(log_text, name)).split("\r\n")[1:-1]


class FilesTestCase(unittest.TestCase):
    """A test case with a scratch folder for input files, and the check of the tool's one-line
    errors."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        return path

    def run_ok(self, *args, **kw):
        result = run_tool(*args, **kw)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return result

    def assert_one_line_error(self, result, *parts):
        err = result.stderr.decode()
        self.assertEqual(result.returncode, 1, err)
        self.assertNotIn("Traceback", err)
        self.assertEqual(err.count("\n"), 1, err)
        for part in parts:
            self.assertIn(part, err)
