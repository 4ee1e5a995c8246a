"""Shared by talvex-plot's tests: the tool loaded as a module, a runner, and a writer of
records that follows the record format byte for byte (head, then one line per checkpoint;
numbers by the library's number rule; null for special stamps and figures)."""

import datetime
import importlib.machinery
import importlib.util
import json
import math
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.abspath(os.environ.get("TALVEX_PLOT", os.path.join(HERE, "..", "talvex-plot")))


def load_tool():
    loader = importlib.machinery.SourceFileLoader("talvex_plot", TOOL)
    spec = importlib.util.spec_from_loader("talvex_plot", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


tp = load_tool()

try:
    import matplotlib  # noqa: F401
    HAVE_MATPLOTLIB = True
except ImportError:
    HAVE_MATPLOTLIB = False


def run_tool(*args, stdin=b"", cwd=None):
    return subprocess.run([sys.executable, TOOL, *args], input=stdin, capture_output=True,
                          cwd=cwd)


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


def record_head(labels=(), peak=None):
    text = '{"talvex":"record","version":1,"labels":{%s}' % ",".join(
        "%s:%s" % (string(k), string(v)) for k, v in labels)
    if peak is not None:
        text += ',"peak_reset":"%s","peak_exact":%s' % (peak[0], "true" if peak[1] else "false")
    return text + "}"


def record_line(ind, message, at_us, prev_us, size, res, prev_size, prev_res, peak=None):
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
    return line + "}"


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


# The pipeline example's checkpoints as a record (one run of it, in microseconds).
PIPELINE_STEPS = [
    ("start", 0, 5736, 3368),
    ("generated 200000 records", 10412, 10424, 8120),
    ("sorted by key", 26874, 10424, 8124),
    ("indexed by group", 66105, 11208, 8908),
    ("aggregated 1000 groups, mean median 50.185677", 68002, 11340, 9096),
    ("freed buffers", 69517, 5868, 3624),
]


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

    def assert_one_line_error(self, result, *parts):
        err = result.stderr.decode()
        self.assertEqual(result.returncode, 1, err)
        self.assertNotIn("Traceback", err)
        self.assertEqual(err.count("\n"), 1, err)
        for part in parts:
            self.assertIn(part, err)
