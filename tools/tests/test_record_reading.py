"""How talvex-plot reads records: the columns it makes from lines in the writer's layout must
be what json.loads makes of them, value and type; lines of any other shape are read by json;
and the example pipeline's real record reads back exactly, in every output."""

import json
import os
import subprocess
import tempfile
import unittest

from support import HAVE_MATPLOTLIB, run_tool, tp

PIPELINE = os.environ.get("TALVEX_PIPELINE")  # the example pipeline

HEAD = '{"talvex":"record","version":1,"labels":{"rank":"0"}}'


def line(ind, message='"m"', stamp="null", start="0", this="0", size="1", res="1",
         dsize="0", dres="0", peak=None, extra=""):
    text = ('{"checkpoint":%d,"message":%s,"stamp":%s,"from_start_us":%s,"this_us":%s,'
            '"size_kib":%s,"resident_kib":%s,"size_increment_kib":%s,'
            '"resident_increment_kib":%s' % (ind, message, stamp, start, this, size, res, dsize,
                                             dres))
    if peak is not None:
        text += ',"peak_kib":%s' % peak
    return text + extra + "}"


def typed(values):
    """Values with their types: 0 and 0.0, 0.0 and -0.0 differ."""
    return [(type(v).__name__, repr(v)) for v in values]


def by_json(text):
    """The columns as json.loads reads the checkpoint lines, one line at a time."""
    columns = {key: [] for key in tp.RECORD_COLUMNS}
    for raw in text.split("\n")[1:]:
        if not raw.strip():
            continue
        obj = json.loads(raw)
        if isinstance(obj, dict) and "checkpoint" in obj:
            for member, key in zip(tp.RECORD_MEMBERS, tp.RECORD_COLUMNS):
                columns[key].append(obj.get(member))
    return columns


class FastReaderTest(unittest.TestCase):
    def assertReadsAsJson(self, text):
        log = tp.read_record(text.encode("utf-8", "surrogatepass"), "r.jsonl")
        expected = by_json(text)
        for key in tp.RECORD_COLUMNS:
            self.assertEqual(typed(log.column(key)), typed(expected[key]), key)
        return log

    def test_lines_of_the_writer_read_as_json_reads_them(self):
        # (what, line 1, whether the writer's layout is matched rather than left to json)
        cases = [
            ("escapes in the message",
             line(1, message=r'"q\" b\\ s\/ \b\f\n\r\t \u0000 \u001f \u00e9 \ud83d\ude00"'),
             True),
            ("an escaped quote before the end", line(1, message=r'"ends in \\\""'), True),
            ("names of members inside the message",
             line(1, message=r'"\",\"stamp\":null,\"size_kib\":5}"'), True),
            ("raw UTF-8 and DEL", line(1, message='"gr\u00fc\u00dfe \u65e5\u672c \x7f"'), True),
            ("an empty message and stamp", line(1, message='""', stamp='""'), True),
            ("nulls everywhere", line(1, start="null", this="null", size="null", res="null",
                                      dsize="null", dres="null", peak="null"), True),
            ("negative zero, exponents and fractions",
             line(1, size="-0.0", res="1e+300", dsize="-0", dres="1E5", peak="0.1"), True),
            ("large and small figures", line(1, size="12345678901234567890123",
                                            res="2.5e-308", dsize="-4474208",
                                            dres="9007199254740994"), True),
            ("a figure beyond a double", line(1, size="1e400", res="-1e400"), True),
            ("a stamp", line(1, stamp='"2026-12-22T12:00:00.500400"', start="500400",
                             this="500400"), True),
            ("an unknown member", line(1, extra=',"future":{"a":[1,null]}'), False),
            ("members in another order",
             line(1).replace('"stamp":null,', "").replace("}", ',"stamp":null}'), False),
            ("white space", line(1).replace(",", ", "), False),
            ("NaN as json reads it", line(1, size="NaN", res="-Infinity"), False),
            ("a line end of CRLF", line(1) + "\r", False),
        ]
        for what, second, fast in cases:
            with self.subTest(what):
                body = line(0) + "\n" + second + "\n" + line(2) + "\n"
                self.assertEqual(tp._fast_columns(body.encode("utf-8", "surrogatepass"), 3, 0)
                                 is not None, fast)
                self.assertReadsAsJson(HEAD + "\n" + body)

    def test_some_lines_with_a_peak_and_lines_of_other_kinds(self):
        text = "\n".join([HEAD, line(0, peak="5"), line(1), '{"phase":"x","total_us":1}',
                          '["an array"]', "", line(2, peak="7")]) + "\n"
        log = self.assertReadsAsJson(text)
        self.assertEqual(log.column("peak_kib"), [5, None, 7])

    def test_lines_json_refuses_are_refused_with_their_line(self):
        cases = [
            ("a leading zero", line(1, size="01"), "r.jsonl:3: not a JSON line"),
            ("a raw control character", line(1, message='"tab\there"'),
             "r.jsonl:3: not a JSON line"),
            ("a bad escape", line(1, message=r'"\x41"'), "r.jsonl:3: not a JSON line"),
            ("invalid UTF-8", line(1, message='"\udcff"'), "r.jsonl:3: not a JSON line"),
            ("a fraction of a microsecond", line(1, this="1.5"), "r.jsonl:3: this_us"),
            ("a checkpoint out of order", line(2), "r.jsonl:3: checkpoint 2 where 1 was due"),
        ]
        for what, second, part in cases:
            with self.subTest(what):
                text = HEAD + "\n" + line(0) + "\n" + second + "\n" + line(2) + "\n"
                data = text.encode("utf-8", "surrogateescape")
                with self.assertRaises(tp.ReportError) as e:
                    tp.read_record(data, "r.jsonl")
                self.assertIn(part, str(e.exception))

    def test_parts_of_a_long_record_keep_their_line_numbers(self):
        old = tp.CHUNK_BYTES
        tp.CHUNK_BYTES = 300  # a few lines a part
        self.addCleanup(setattr, tp, "CHUNK_BYTES", old)
        lines = [HEAD] + [line(i, message='"step %d"' % (i % 3), start=str(10 * i),
                               this="10" if i else "0", size=str(1000 + i)) for i in range(40)]
        text = "\n".join(lines) + "\n"
        log = self.assertReadsAsJson(text)
        self.assertEqual(log.count, 40)
        # One odd line among matched parts, then an error and a cut line in later parts.
        odd = list(lines)
        odd[17] = odd[17].replace(",", ", ")
        self.assertReadsAsJson("\n".join(odd) + "\n")
        bad = list(lines)
        bad[33] = bad[33].replace('"checkpoint":32', '"checkpoint":31')
        with self.assertRaises(tp.ReportError) as e:
            tp.read_record(("\n".join(bad) + "\n").encode(), "r.jsonl")
        self.assertIn("r.jsonl:34: checkpoint 31 where 32 was due", str(e.exception))
        result = run_tool("--csv", "-", stdin=("\n".join(lines) + "\n")[:-30].encode())
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertIn("stdin:41: the last line is cut", result.stderr.decode())
        self.assertEqual(result.stdout.decode().count("\r\n"), 1 + 39)


@unittest.skipUnless(PIPELINE, "the example pipeline is not built (TALVEX_PIPELINE)")
class RealRecordTest(unittest.TestCase):
    """The record the library itself writes, from the example pipeline, read back."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.path = os.path.join(cls.dir.name, "pipeline.jsonl")
        subprocess.run([PIPELINE, "--record", cls.path, "20000"], check=True,
                       stdout=subprocess.DEVNULL)
        with open(cls.path, encoding="utf-8") as f:
            cls.lines = [json.loads(raw) for raw in f.read().split("\n") if raw]
        cls.head, cls.checkpoints = cls.lines[0], cls.lines[1:]

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def run_ok(self, *args):
        result = run_tool(*args)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stderr, b"")
        return result

    @staticmethod
    def ms(us):
        return "%s%d.%03d" % ("-" if us < 0 else "", abs(us) // 1000, abs(us) % 1000)

    def test_csv_equals_the_records_lines(self):
        self.assertEqual(self.head["talvex"], "record")
        self.assertGreaterEqual(len(self.checkpoints), 6)
        with open(self.path, "rb") as f:
            data = f.read()
        body = data.split(b"\n", 1)[1]
        self.assertIsNotNone(tp._fast_columns(body, body.count(b"\n"), 0),
                             "the writer's lines are not in the layout the reader matches")
        rows = self.run_ok("--csv", self.path).stdout.decode().split("\r\n")
        self.assertEqual(rows[-1], "")
        header, rows = rows[0].split(","), rows[1:-1]
        self.assertEqual(len(rows), len(self.checkpoints))
        peak = "peak_kib" in self.checkpoints[0]
        self.assertEqual(header[-1] == "peak_kib", peak)
        import csv
        for cells, c in zip(csv.reader(rows), self.checkpoints):
            def cell(value):
                if value is None:
                    return ""
                self.assertIs(type(value), int, c)  # the pipeline's figures are whole
                return str(value)
            expected = [str(c["checkpoint"]), c["message"],
                        "" if c["from_start_us"] is None else self.ms(c["from_start_us"]),
                        "" if c["this_us"] is None else self.ms(c["this_us"])]
            expected += [cell(c[k]) for k in ("size_kib", "resident_kib", "size_increment_kib",
                                              "resident_increment_kib")]
            expected += [c["stamp"] or "", cell(c["from_start_us"]), cell(c["this_us"])]
            if peak:
                expected.append(cell(c["peak_kib"]))
            self.assertEqual(cells, expected)

    def test_trace_and_phases_hold_the_records_steps(self):
        trace_path = os.path.join(self.dir.name, "trace.json")
        self.run_ok(self.path, "--trace", trace_path)
        with open(trace_path) as f:
            events = json.load(f)["traceEvents"]
        steps = [e for e in events if e.get("ph") == "X"]
        timed = [c for c in self.checkpoints[1:] if c["this_us"] is not None]
        self.assertEqual([(e["name"], e["ts"] + e["dur"], e["dur"]) for e in steps],
                         [(c["message"], c["from_start_us"], c["this_us"]) for c in timed])
        resident = [e["args"]["KiB"] for e in events if e.get("name") == "resident KiB"]
        self.assertEqual(resident, [c["resident_kib"] for c in self.checkpoints
                                    if c["from_start_us"] is not None])

        totals = {}
        for c in self.checkpoints[1:]:
            totals[c["message"]] = totals.get(c["message"], 0) + (c["this_us"] or 0)
        import csv
        rows = list(csv.reader(self.run_ok("--phases", "--csv", self.path).stdout.decode()
                               .split("\r\n")[1:-1]))
        self.assertEqual({r[0]: r[3] for r in rows},
                         {m: self.ms(us) for m, us in totals.items()})

    @unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
    def test_pictures(self):
        for args in ([], ["--phases"]):
            with self.subTest(args=args):
                out = os.path.join(self.dir.name, "p%d.png" % len(args))
                self.run_ok(self.path, *args, "-o", out)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        with open(self.path, "rb") as f:
            log = tp.read_record(f.read(), "pipeline.jsonl")
        fig = tp.render([log], "pipeline")
        lines = {l.get_label(): l for l in fig.axes[1].get_lines()}
        self.assertEqual(list(lines["resident"].get_ydata()),
                         [c["resident_kib"] / 1024.0 for c in self.checkpoints])


if __name__ == "__main__":
    unittest.main()
