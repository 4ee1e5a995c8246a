"""The readers of records and job records (talvex.records): the columns made from lines in the
writer's layout are what json.loads makes of them, value and type; lines of any other shape
are read by json, one JSON value a line; the example pipeline's real record reads back
exactly; the names of runs; and the rule that tells ranks of one job from runs."""

import json
import math
import os
import re
import subprocess
import tempfile
import unittest

from support import (HAVE_MATPLOTLIB, JOB_RECORD, LITERAL, PIPELINE_STEPS, FilesTestCase,
                     begin_line, end_line, model, outputs, read, record, record_head, records,
                     region_record, run_tool, streamed_record, talvex)
from support import stamp as stamp_text
from support import phases
from talvex import regions

if HAVE_MATPLOTLIB:
    from support import picture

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


# The KiB figures a null stands for NaN in (a figure not read, or a NaN given).
NULL_IS_NAN = ("size_increment_kib", "resident_increment_kib", "size_kib", "resident_kib",
               "peak_kib")


def by_json(text):
    """The columns as json.loads reads the checkpoint lines, one line at a time, a null KiB
    figure as NaN and a member left out as None."""
    columns = {key: [] for key in model.RECORD_COLUMNS}
    for raw in text.split("\n")[1:]:
        if not raw.strip():
            continue
        obj = json.loads(raw)
        if isinstance(obj, dict) and "checkpoint" in obj:
            for member, key in zip(model.RECORD_MEMBERS, model.RECORD_COLUMNS):
                value = obj.get(member)
                if value is None and member in obj and member in NULL_IS_NAN:
                    value = math.nan
                columns[key].append(value)
    return columns


class FastReaderTest(unittest.TestCase):
    def assertReadsAsJson(self, text):
        log = records.read_record(text.encode("utf-8", "surrogatepass"), "r.jsonl")
        expected = by_json(text)
        for key in model.RECORD_COLUMNS:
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
            ("the use of a memory limit", line(1, peak="7", extra=',"limit_used_kib":139012'),
             True),
            ("the use of a limit not read, and an OOM kill count",
             line(1, extra=',"limit_used_kib":null,"oom_kills":2'), True),
            ("an OOM kill count beyond 64 bits",
             line(1, extra=',"limit_used_kib":0.5,"oom_kills":123456789012345678901234'),
             True),
            ("the raw use of a limit beside its working set",
             line(1, extra=',"limit_used_kib":17408,"limit_raw_kib":427008'), True),
            ("the raw use after an OOM kill count",
             line(1, extra=',"limit_used_kib":0.5,"oom_kills":2,"limit_raw_kib":1e+20'), True),
            ("the raw use before the OOM kill count",
             line(1, extra=',"limit_used_kib":1,"limit_raw_kib":5,"oom_kills":2'), False),
            ("an OOM kill count before the use",
             line(1, extra=',"oom_kills":2,"limit_used_kib":1'), False),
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
                chunk = body.encode("utf-8", "surrogatepass")
                self.assertEqual(records.fast_columns(chunk, 3, 0) is not None, fast)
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
            ("a fraction of an OOM kill", line(1, extra=',"limit_used_kib":1,"oom_kills":1.5'),
             "r.jsonl:3: oom_kills is not a whole number"),
            ("an OOM kill count that is no number", line(1, extra=',"oom_kills":"2"'),
             "r.jsonl:3: oom_kills is not a number"),
            ("a checkpoint out of order", line(2), "r.jsonl:3: checkpoint 2 where 1 was due"),
        ]
        for what, second, part in cases:
            with self.subTest(what):
                text = HEAD + "\n" + line(0) + "\n" + second + "\n" + line(2) + "\n"
                data = text.encode("utf-8", "surrogateescape")
                with self.assertRaises(talvex.ReportError) as e:
                    records.read_record(data, "r.jsonl")
                self.assertIn(part, str(e.exception))

    def test_parts_of_a_long_record_keep_their_line_numbers(self):
        old = records.CHUNK_BYTES
        records.CHUNK_BYTES = 300  # a few lines a part
        self.addCleanup(setattr, records, "CHUNK_BYTES", old)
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
        with self.assertRaises(talvex.ReportError) as e:
            records.read_record(("\n".join(bad) + "\n").encode(), "r.jsonl")
        self.assertIn("r.jsonl:34: checkpoint 31 where 32 was due", str(e.exception))
        result = run_tool("--csv", "-", stdin=("\n".join(lines) + "\n")[:-30].encode())
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertIn("stdin:41: the last line is cut", result.stderr.decode())
        self.assertEqual(result.stdout.decode().count("\r\n"), 1 + 39)

    def test_a_line_written_twice_in_a_row_is_read_once(self):
        # A stream writes a line again when a signal handler's exception cut its first write
        # (talvex.Monitor.stream): the copy right after it is left out, in any part.
        old = records.CHUNK_BYTES
        self.addCleanup(setattr, records, "CHUNK_BYTES", old)
        lines = [HEAD] + [line(i, message='"step %d"' % i, start=str(10 * i),
                               this="10" if i else "0", size=str(1000 + i)) for i in range(12)]
        for chunk in (old, 300):
            records.CHUNK_BYTES = chunk
            for twice in (0, 1, 5, 11):
                with self.subTest(chunk=chunk, twice=twice):
                    doubled = lines[:twice + 2] + lines[twice + 1:]
                    log = records.read_record(("\n".join(doubled) + "\n").encode(), "r.jsonl")
                    self.assertEqual(log.columns["message"], ["step %d" % i for i in range(12)])
                    self.assertEqual(log.columns["size_kib"], list(range(1000, 1012)))
        records.CHUNK_BYTES = old
        # A line with a figure not read (null, read as NaN) is the same line written twice.
        unread = list(lines)
        unread[3] = unread[3].replace('"resident_kib":1,', '"resident_kib":null,')
        log = records.read_record(("\n".join(unread[:4] + unread[3:]) + "\n").encode(), "r.jsonl")
        self.assertEqual(log.columns["message"], ["step %d" % i for i in range(12)])
        self.assertTrue(math.isnan(log.columns["resident_kib"][2]))
        refused = [
            ("a copy with another figure", lines[:4] + [lines[3].replace("1002", "1009")] +
             lines[4:], "r.jsonl:5: checkpoint 2 where 3 was due"),
            ("a copy not right after it", lines[:5] + [lines[3]] + lines[5:],
             "r.jsonl:6: checkpoint 2 where 4 was due"),
        ]
        for what, text, part in refused:
            with self.subTest(what):
                with self.assertRaises(talvex.ReportError) as e:
                    records.read_record(("\n".join(text) + "\n").encode(), "r.jsonl")
                self.assertIn(part, str(e.exception))


class EndingTest(FilesTestCase):
    """How a streamed record ends: its begin and end lines tell a finished record from one
    that did not finish, and name the step in flight; a record without them says nothing."""

    STEPS = PIPELINE_STEPS[:4]  # checkpoints 0-3

    def read_both_ways(self, text):
        """The Log of a record read in the writer's layout (matched) and with white space after
        every comma (read by json): the two must agree."""
        body = text.split("\n", 1)[1].encode()
        self.assertIsNotNone(records.fast_columns(body, body.count(b"\n"), 0))
        fast = read(text)
        slow = read(text.replace(",", ", "))
        for attr in ("finished", "in_flight", "end_stamp", "count"):
            self.assertEqual(getattr(fast, attr), getattr(slow, attr), attr)
        return fast

    def test_endings(self):
        steps = self.STEPS
        last = steps[-1][1]
        head = record_head(limit=(150000, "RLIMIT_AS"))
        cp0 = record(steps[:1]).split("\n")[1]
        cases = [  # what, record, finished, step in flight (index, message) or None
            ("no begin and no end lines (older writers)", record(steps), None, None),
            ("finished", streamed_record(steps, "finished"), True, None),
            ("cut after a checkpoint", streamed_record(steps, "after"), False, None),
            ("cut inside a step, whose begin line names it",
             streamed_record(steps, ("solving", last + 20)), False, (4, "solving")),
            ("a begin line after the end line",
             streamed_record(steps, "finished") + begin_line(4, "again", last + 40) + "\n",
             False, (4, "again")),
            ("an end line, then more checkpoints",
             "\n".join(streamed_record(steps[:2], "finished").split("\n")[:-1] +
                       record(steps).split("\n")[3:]), False, None),
            ("a step begun and ended without its checkpoint",
             "\n".join([head, cp0, begin_line(1, "nothing", 5), end_line(0, 9)]) + "\n", True,
             None),
            ("an end line with the OOM kills since the last checkpoint",
             streamed_record(steps, "finished")[:-2] + ',"oom_kills":2}\n',
             True, None),
            ("nested steps: the innermost in flight",
             "\n".join([head, cp0, begin_line(1, "outer", 5), begin_line(1, "inner", 7)]) +
             "\n", False, (1, "inner")),
        ]
        for what, text, finished, flight in cases:
            with self.subTest(what):
                log = self.read_both_ways(text)
                self.assertIs(log.finished, finished)
                self.assertEqual(log.unfinished, finished is False)
                got = log.in_flight and (log.in_flight["index"], log.in_flight["message"])
                self.assertEqual(got, flight)
                self.assertEqual(log.end_stamp is not None, finished is True)
        # The step in flight: the stamp of its begin line, and its time from checkpoint 0's.
        log = read(streamed_record(steps, ("solving", last + 20)))
        self.assertEqual(log.in_flight["stamp"], stamp_text(last + 20)[1:-1])
        self.assertEqual(records.in_flight_from_start_us(log), last + 20)

    def test_a_cut_line_after_a_begin_line(self):
        # The job died while writing the checkpoint that ends a step: that step is in flight.
        text = streamed_record(self.STEPS, "after")
        lines = text.split("\n")
        with model.collecting_notes() as notes:
            log = read("\n".join(lines[:-2]) + "\n" + lines[-2][:40])
        self.assertIn("the last line is cut", notes[0])
        self.assertTrue(log.cut)
        self.assertEqual(log.count, 3)
        self.assertEqual((log.finished, log.in_flight["index"]), (False, 3))

    def test_marks_across_the_parts_of_a_long_record(self):
        old = records.CHUNK_BYTES
        records.CHUNK_BYTES = 300  # a few lines a part: begin lines at every place in a part
        self.addCleanup(setattr, records, "CHUNK_BYTES", old)
        steps = [("start", 0, 1, 1)] + [("step %d" % i, 100 * i, 1, 1) for i in range(1, 80)]
        text = streamed_record(steps, ("last one", 9000))
        body = text.split("\n", 1)[1].encode()
        self.assertIsNotNone(records.fast_columns(body, body.count(b"\n"), 0))
        log = read(text)
        self.assertEqual((log.count, log.finished, log.in_flight["index"]), (80, False, 80))
        self.assertEqual(read(streamed_record(steps, "finished")).finished, True)
        # A begin line that names another checkpoint, deep in the record, by its line.
        lines = text.split("\n")
        self.assertTrue(lines[102].startswith('{"begin":51,'))
        lines[102] = lines[102].replace('"begin":51', '"begin":52')
        with self.assertRaises(talvex.ReportError) as e:
            read("\n".join(lines))
        self.assertIn("r.jsonl:103: begin 52 where 51 was due", str(e.exception))

    def test_begin_and_end_lines_json_refuses(self):
        head = record_head(limit=(150000, "RLIMIT_AS"))
        cp0 = record(self.STEPS[:1]).split("\n")[1]
        cases = [
            ("a begin line naming the checkpoint before", [cp0, begin_line(0, "x", 5)],
             "r.jsonl:3: begin 0 where 1 was due"),
            ("a begin line before checkpoint 0", [begin_line(0, "x", 5), cp0],
             "r.jsonl:2: a begin line before checkpoint 0"),
            ("an end line naming a checkpoint to come", [cp0, end_line(1, 5)],
             "r.jsonl:3: end 1 where 0 was due"),
            ("an index that is no whole number", [cp0, '{"begin":1.0,"message":"x","stamp":null}'],
             "r.jsonl:3: begin 1.0 where 1 was due"),
            ("a message that is no string", [cp0, '{"begin":1,"message":7,"stamp":null}'],
             "r.jsonl:3: the message of a begin line is not a string"),
            ("a stamp that is no string", [cp0, '{"end":0,"stamp":5}'],
             "r.jsonl:3: the stamp is not a string"),
            ("invalid UTF-8 in a begin line", [cp0, begin_line(1, "\udcff", 5)],
             "r.jsonl:3: not a JSON line"),
        ]
        for what, lines, part in cases:
            with self.subTest(what):
                data = "\n".join([head] + lines + [""]).encode("utf-8", "surrogateescape")
                with self.assertRaises(talvex.ReportError) as e:
                    records.read_record(data, "r.jsonl")
                self.assertIn(part, str(e.exception))


class RecordReaderTest(FilesTestCase):
    def test_literal_lines_read_exactly(self):
        log = read(LITERAL)
        self.assertEqual(log.kind, "record")
        self.assertEqual(log.labels, {"rank": "0", "job": "x"})
        c = log.checkpoints[1]
        self.assertEqual((c.message, c.stamp, c.from_start_us, c.this_us, c.size_kib,
                          c.resident_kib, c.size_inc_kib, c.resident_inc_kib),
                         ("read", "2026-12-22T12:00:00.500400", 500400, 500400, 920, 440, 120,
                          -40))
        self.assertEqual(outputs.csv_text(log),
                         "index,message,from_start_ms,this_ms,size_kib,resident_kib,"
                         "size_increment_kib,resident_increment_kib,stamp,from_start_us,"
                         "this_us\r\n"
                         "0,start,0.000,0.000,800,480,0,0,2026-12-22T12:00:00.000000,0,0\r\n"
                         "1,read,500.400,500.400,920,440,120,-40,2026-12-22T12:00:00.500400,"
                         "500400,500400\r\n")

    def test_figures_round_trip_exactly(self):
        # (figure as the record writes it, the CSV cell): exact however large or small.
        figures = [4474208, 1e15, 0.1, -0.0, 2.0 ** 53 + 2, 1e300, 1.5, 164932]
        steps = [("start", 0, 1, 1)] + [("f%d" % i, 1 + i, f, f) for i, f in
                                        enumerate(figures)]
        text = record(steps)
        log = read(text)
        self.assertEqual([c.size_kib for c in log.checkpoints[1:]], figures)
        self.assertTrue(math.copysign(1, log.checkpoints[4].size_kib) < 0)
        cells = [row.split(",")[4] for row in outputs.csv_text(log).split("\r\n")[2:-1]]
        self.assertEqual(cells, ["4474208", "1000000000000000", "0.1", "-0.0",
                                 "9007199254740994", "1e+300", "1.5", "164932"])
        # Stamps one microsecond apart stay apart.
        log = read(record([("a", 0, 1, 1), ("b", 1, 1, 1), ("c", 2, 1, 1)]))
        self.assertEqual([c.this_us for c in log.checkpoints], [0, 1, 1])
        self.assertEqual(outputs.csv_text(log).split("\r\n")[2].split(",")[2:4],
                         ["0.001", "0.001"])

    def test_messages_of_every_kind(self):
        messages = ['quote " and \\ backslash', "tab\there", "line\nbreak", "nul\x00",
                    "\x01\x1f\x7f", "gr\u00fc\u00dfe \u65e5\u672c \U0001F600", "\ufffd\ufffd\ufffd",
                    "$5 and $6", ""]
        steps = [("start", 0, 1, 1)] + [(m, i + 1, 1, 1) for i, m in enumerate(messages)]
        log = read(record(steps))
        self.assertEqual([c.message for c in log.checkpoints[1:]], messages)

    def test_unknown_members_and_lines_are_ignored(self):
        lines = LITERAL.split("\n")
        lines[1] = lines[1][:-1] + ',"future":{"a":[1,2]}}'
        lines.insert(2, '{"phase":"read","total_us":5}')
        lines.insert(2, '["an array line"]')
        log = read("\n".join(lines))
        self.assertEqual([c.message for c in log.checkpoints], ["start", "read"])
        self.assertEqual(log.checkpoints[1].this_us, 500400)

    def test_null_stamps_and_figures(self):
        log = read(record([("start", 0, 10, 5), ("lost", None, float("nan"), 6),
                           ("after", 20, 12, 7)]))
        c = log.checkpoints[1]
        self.assertEqual((c.stamp, c.from_start_us, c.this_us), (None, None, None))
        # A null figure reads as the NaN the writer had; a member left out stays None.
        self.assertTrue(math.isnan(c.size_kib) and math.isnan(c.size_inc_kib))
        self.assertEqual((c.peak_kib, c.limit_used_kib), (None, None))
        self.assertEqual(outputs.csv_text(log).split("\r\n")[2], "1,lost,,,nan,6,nan,1,,,")

    def test_errors_name_the_line(self):
        cases = [
            ("a broken line inside", LITERAL.replace('"read"', '"read'), "r.jsonl:3:"),
            ("a checkpoint out of order", LITERAL.replace('"checkpoint":1', '"checkpoint":2'),
             "r.jsonl:3: checkpoint 2 where 1 was due"),
            ("a figure that is no number", LITERAL.replace('"size_kib":920', '"size_kib":"920"'),
             "r.jsonl:3: size_kib"),
            ("a head without checkpoints", LITERAL.split("\n")[0] + "\n", "without checkpoints"),
            ("a label that is no string", LITERAL.replace('"job":"x"', '"job":1'),
             "r.jsonl:1: the labels are not an object of strings"),
            ("a line nested deeper than json reads",
             LITERAL.replace("\n", "\n" + "[" * 100000 + "]" * 100000 + "\n", 1), "r.jsonl:2:"),
        ]
        for what, text, part in cases:
            with self.subTest(what):
                path = self.write("r.jsonl", text)
                result = run_tool("--csv", "r.jsonl", cwd=self.dir.name)
                err = result.stderr.decode()
                self.assertEqual(result.returncode, 1, err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertNotIn("Traceback", err)
                self.assertIn(part, err)
                os.unlink(path)

    def test_a_cut_last_line_is_left_out_with_a_note(self):
        text = record(PIPELINE_STEPS)
        path = self.write("cut.jsonl", text[:-40])  # the job died while writing its last line
        result = self.run_ok("--csv", path)
        rows = result.stdout.decode().split("\r\n")
        self.assertEqual(len(rows), 1 + 5 + 1)  # header, checkpoints 0-4, the empty end
        self.assertEqual(result.stderr.decode().count("\n"), 1)
        self.assertIn("cut.jsonl:7: the last line is cut", result.stderr.decode())
        # A complete file gives no note.
        path = self.write("whole.jsonl", text)
        self.assertEqual(self.run_ok("--csv", path).stderr, b"")

    def test_csv_equals_the_logs_figures(self):
        path = self.write("p.jsonl", record(PIPELINE_STEPS, [("rank", "0")]))
        rows = self.run_ok("--csv", path).stdout.decode().split("\r\n")[1:-1]
        for row, (message, at, size, res) in zip(rows, PIPELINE_STEPS):
            cells = row.split(",") if "," not in message else None
            if cells is None:
                continue
            self.assertEqual(cells[1], message)
            self.assertEqual(cells[2], model.ms_text(at))
            self.assertEqual((cells[4], cells[5]), (str(size), str(res)))
            self.assertEqual(cells[9], str(at))


class LabelTest(FilesTestCase):
    def test_names_of_runs(self):
        r0 = self.write("a/r0.jsonl", record(PIPELINE_STEPS, [("job", "x"), ("rank", "0")]))
        r1 = self.write("b/r1.jsonl", record(PIPELINE_STEPS, [("job", "x"), ("rank", "1")]))
        plain = self.write("c/run.jsonl", record(PIPELINE_STEPS))
        same = self.write("d/r0.jsonl", record(PIPELINE_STEPS, [("job", "y"), ("rank", "0")]))
        cwd = os.getcwd()
        os.chdir(self.dir.name)
        try:
            def labels(paths, key=None):
                logs = [log for p in paths for log in records.read_logs(p)]
                records.name_logs(logs, key)
                return [log.label for log in logs]
            self.assertEqual(labels([r0, r1]), ["rank 0", "rank 1"])
            self.assertEqual(labels([r0, r1], "job"), ["x (a/r0.jsonl)", "x (b/r1.jsonl)"])
            self.assertEqual(labels([r0, plain]), ["rank 0", os.path.join("c", "run.jsonl")])
            self.assertEqual(labels([r0, same]), ["rank 0 (a/r0.jsonl)", "rank 0 (d/r0.jsonl)"])
            self.assertEqual(labels([r0, same], "job"), ["x", "y"])
            got = labels([r0, r0])
            self.assertEqual(len(set(got)), 2, got)
        finally:
            os.chdir(cwd)


class OneValueALineTest(FilesTestCase):
    """A record holds one JSON value a line: anything else is an error naming its line,
    wherever it lies, never a checkpoint silently lost or an error on another line."""

    def test_a_stray_line_is_refused_by_its_number(self):
        steps = record(PIPELINE_STEPS).split("\n")  # head, checkpoints 0-5, ""
        stray = "0.5,0.25,7"
        cases = [
            ("before the last checkpoint", 6, "r.jsonl:7:"),
            ("after the last checkpoint", 7, "r.jsonl:8:"),
            ("among the first ones", 2, "r.jsonl:3:"),
        ]
        for what, at, part in cases:
            with self.subTest(what):
                lines = list(steps)
                lines.insert(at, stray)
                with self.assertRaises(talvex.ReportError) as e:
                    read("\n".join(lines))
                self.assertIn(part, str(e.exception))
                self.assertIn("more than one JSON value", str(e.exception))
        # Other values that json would join with their neighbours into one array.
        for value in ('{"a":1},{"b":2}', '[1', '"x"]'):
            with self.subTest(value):
                lines = list(steps)
                lines.insert(3, value)
                with self.assertRaises(talvex.ReportError) as e:
                    read("\n".join(lines))
                self.assertIn("r.jsonl:4:", str(e.exception))

    def test_a_stray_line_deep_in_a_long_record(self):
        old = records.CHUNK_BYTES
        records.CHUNK_BYTES = 500  # a few lines a part, read by json where one is odd
        self.addCleanup(setattr, records, "CHUNK_BYTES", old)
        steps = [("start", 0, 1, 1)] + [("step %d" % i, 10 * i, 1, 1) for i in range(1, 60)]
        lines = record(steps).split("\n")
        lines.insert(45, "1,2")
        path = self.write("long.jsonl", "\n".join(lines))
        with self.assertRaises(talvex.ReportError) as e:
            records.read_logs(path)
        self.assertIn("long.jsonl:46: more than one JSON value", str(e.exception))


class VersionTest(FilesTestCase):
    def test_a_newer_version_is_refused_by_its_number(self):
        cases = [
            ("a record", LITERAL.replace('"version":1', '"version":2'),
             ("r.jsonl:1:", "record of version 2")),
            ("a job record", JOB_RECORD.replace('"version":1', '"version":7'),
             ("r.jsonl:1:", "job record of version 7")),
            ("no version", LITERAL.replace('"version":1,', ""),
             ("r.jsonl:1:", "without a version")),
            ("a version that is no number", LITERAL.replace('"version":1', '"version":"1"'),
             ("without a version",)),
        ]
        for what, text, parts in cases:
            with self.subTest(what):
                self.write("r.jsonl", text)
                self.assert_one_line_error(run_tool("--csv", "r.jsonl", cwd=self.dir.name),
                                           *parts)


class StampTest(FilesTestCase):
    def test_stamps_to_the_microsecond(self):
        cases = [
            ("2026-12-22T12:00:00.500400", 1797940800500400),
            ("1970-01-01T00:00:00.000000", 0),
            ("1969-12-31T23:59:59.999999", -1),
            ("1400-01-01T00:00:00.000001", -17987443200000000 + 1),
            ("9999-12-31T23:59:59.999999", 253402300799999999),
            ("2026-12-22T12:00:00", 1797940800000000),
            ("2026-02-30T12:00:00.000000", None),
            ("not-a-stamp", None),
            (None, None),
        ]
        for stamp, us in cases:
            with self.subTest(stamp):
                self.assertEqual(records.stamp_us(stamp), us)


def log_of(labels, name, kind="record"):
    log = model.Log(name, [model.Checkpoint("start")], kind)
    log.labels = dict(labels)
    log.source = name
    return log


class RunsTest(FilesTestCase):
    """Ranks of one job or runs of their own: records whose labels are the same apart from rank
    are ranks of one run; the others, runs."""

    def runs(self, logs, key=None):
        records.name_logs(logs, key)
        return [(label, [log.name for log in members])
                for label, members in records.group_runs(logs, key)]

    def test_ranks_and_runs(self):
        cases = [
            ("the ranks of one job, in rank order",
             [({"rank": "1", "job": "x"}, "b"), ({"rank": "0", "job": "x"}, "a"),
              ({"rank": "10", "job": "x"}, "c")],
             [("job=x", ["a", "b", "c"])]),
            ("runs told apart by a run label",
             [({"run": "a", "rank": "0"}, "a0"), ({"run": "b", "rank": "0"}, "b0"),
              ({"run": "a", "rank": "1"}, "a1"), ({"run": "b", "rank": "1"}, "b1")],
             [("a", ["a0", "a1"]), ("b", ["b0", "b1"])]),
            ("records without a rank are runs of their own",
             [({"program": "p"}, "x.jsonl"), ({"program": "p"}, "y.jsonl")],
             [("x.jsonl", ["x.jsonl"]), ("y.jsonl", ["y.jsonl"])]),
            ("ranks without other labels",
             [({"rank": "0"}, "r0"), ({"rank": "1"}, "r1")], [("ranks 0, 1", ["r0", "r1"])]),
            ("a label apart from rank that differs makes runs",
             [({"rank": "0", "job": "x"}, "x0"), ({"rank": "0", "job": "y"}, "y0")],
             [("job=x", ["x0"]), ("job=y", ["y0"])]),
        ]
        for what, logs, want in cases:
            with self.subTest(what):
                self.assertEqual(self.runs([log_of(l, n) for l, n in logs]), want)

    def test_a_repeated_rank_of_one_run_is_an_error(self):
        logs = [log_of({"run": "a", "rank": "0"}, "one.jsonl"),
                log_of({"run": "a", "rank": "1"}, "two.jsonl"),
                log_of({"run": "a", "rank": "0"}, "three.jsonl")]
        with self.assertRaises(talvex.ReportError) as e:
            self.runs(logs)
        self.assertIn("one.jsonl and three.jsonl are both rank 0 of one run (run=a)",
                      str(e.exception))
        # Through the tool, whatever it is asked for.
        r0 = self.write("r0.jsonl", record(PIPELINE_STEPS, [("rank", "0")]))
        self.write("copy/r0.jsonl", record(PIPELINE_STEPS, [("rank", "0")]))
        self.assert_one_line_error(run_tool("--csv", "--phases", "r0.jsonl", "copy/r0.jsonl",
                                            cwd=self.dir.name), "both rank 0")
        self.assert_one_line_error(run_tool("--trace", "-", r0, r0), "both rank 0")

    def test_job_records_and_text_logs(self):
        job = records.read_record(JOB_RECORD.encode(), "job.jsonl")
        job.source = "job.jsonl"
        r0 = log_of({"rank": "0"}, "r0")
        self.assertEqual(self.runs([r0, job]), [("ranks 0", ["r0"]), ("job.jsonl", ["job.jsonl"])])
        # The ranks of one text log are one run; of two logs, two runs.
        tagged = "".join("[1,%d]<stdout>:TICK: %d ms (this: 5 ms) s\n" % (r, 5)
                         for r in (0, 1))
        logs = []
        for name in ("a.log", "b.log"):
            for log in records.logs_of(tagged.encode(), name):
                logs.append(log)
        self.assertEqual(self.runs(logs), [("a.log", ["a.log rank 0", "a.log rank 1"]),
                                           ("b.log", ["b.log rank 0", "b.log rank 1"])])

    def test_load_runs(self):
        a0 = self.write("a0.jsonl", record(PIPELINE_STEPS, [("run", "a"), ("rank", "0")]))
        a1 = self.write("a1.jsonl", record(PIPELINE_STEPS, [("run", "a"), ("rank", "1")]))
        b = self.write("b.jsonl", record(PIPELINE_STEPS, [("run", "b"), ("rank", "0")]))
        runs = talvex.load_runs([b, a1, a0])
        self.assertEqual([(run["label"], [log.labels["rank"] for log in run["ranks"]])
                          for run in runs], [("b", ["0"]), ("a", ["0", "1"])])
        log = runs[1]["ranks"][1]
        self.assertIsInstance(log, model.Log)
        self.assertEqual((log.kind, log.count, log.label, log.path), ("record", 6, "rank 1", a1))
        self.assertEqual([c.this_us for c in log.checkpoints][:2], [0, 10412])
        self.assertEqual(talvex.load_runs(b)[0]["label"], "b")
        with self.assertRaises(talvex.ReportError):
            talvex.load_runs([a0, a0])

    def test_linear_in_labels(self):
        # 100,000 records named alike: named and grouped in linear time (one quadratic step
        # takes hours here).
        logs = [log_of({"rank": "0"}, "same.jsonl") for _ in range(100000)]
        records.name_logs(logs)
        labels = [log.label for log in logs]
        self.assertEqual(len(set(labels)), len(labels))
        self.assertEqual(labels[:3], ["rank 0 (same.jsonl)", "rank 0 (same.jsonl) #2",
                                      "rank 0 (same.jsonl) #3"])
        ranks = [log_of({"rank": str(i), "job": "x"}, "r%d" % i) for i in range(100000)]
        runs = records.group_runs(ranks)
        self.assertEqual(len(runs), 1)
        self.assertEqual(len(runs[0][1]), 100000)
        alone = [log_of({"n": str(i)}, "same") for i in range(100000)]
        records.name_logs(alone)
        self.assertEqual(len({label for label, _ in records.group_runs(alone)}), 100000)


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
        cls.head = cls.lines[0]
        # The checkpoint lines; the others are the begin line of each step and the end line.
        cls.checkpoints = [line for line in cls.lines[1:] if "checkpoint" in line]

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
        self.assertIsNotNone(records.fast_columns(body, body.count(b"\n"), 0),
                             "the writer's lines are not in the layout the reader matches")
        log = records.read_record(data, "pipeline.jsonl")
        self.assertIs(log.finished, True)
        rows = self.run_ok("--csv", self.path).stdout.decode().split("\r\n")
        self.assertEqual(rows[-1], "")
        header, rows = rows[0].split(","), rows[1:-1]
        self.assertEqual(len(rows), len(self.checkpoints))
        peak = "peak_kib" in self.checkpoints[0]
        self.assertEqual(header[11:], ["peak_kib"] * peak + ["limit_used_kib", "oom_kills"])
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
            expected += [cell(c["limit_used_kib"]), cell(c.get("oom_kills"))]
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
            log = records.read_record(f.read(), "pipeline.jsonl")
        fig = picture.render([log], "pipeline")
        lines = {l.get_label(): l for l in fig.axes[1].get_lines()}
        self.assertEqual(list(lines["resident"].get_ydata()),
                         [c["resident_kib"] / 1024.0 for c in self.checkpoints])


REGIONS_HOST = os.environ.get("TALVEX_REGIONS_HOST")  # a record with region lines


def same_values(a, b):
    """Whether two columns hold the same values, type for type (NaN equal to NaN)."""
    return len(a) == len(b) and all(
        type(x) is type(y) and (x == y or (x != x and y != y)) for x, y in zip(a, b))


@unittest.skipUnless(REGIONS_HOST, "TALVEX_REGIONS_HOST is not set")
class RegionLinesTest(unittest.TestCase):
    """A record whose enter and leave lines stand among its checkpoints reads as the same
    record without them: the same checkpoints, figure for figure, none taken from a region
    line; its end line, which names the region still open, still ends it."""

    def host_record(self, count):
        return subprocess.run([REGIONS_HOST, str(count)], check=True,
                              stdout=subprocess.PIPE).stdout

    def test_region_lines_are_skipped_in_every_part(self):
        old = records.CHUNK_BYTES
        self.addCleanup(setattr, records, "CHUNK_BYTES", old)
        for count, chunk in ((3, old), (40, 300), (40, 1000), (4000, old)):
            with self.subTest(count=count, chunk=chunk):
                records.CHUNK_BYTES = chunk
                data = self.host_record(count)
                lines = data.split(b"\n")
                regions = [l for l in lines if l.startswith((b'{"enter":', b'{"leave":'))]
                self.assertEqual(len(regions), 4 * count + 1)
                self.assertFalse(any(b'"checkpoint"' in l for l in regions))
                without = b"\n".join(l for l in lines if l not in regions)
                log = records.read_record(data, "r.jsonl")
                flat = records.read_record(without, "flat.jsonl")
                self.assertEqual(log.count, 1 + 2 * count)
                for key in log.columns:
                    self.assertTrue(same_values(log.columns[key], flat.columns[key]), key)
                # Every checkpoint line as json reads it, in order.
                objs = [json.loads(l) for l in lines if l.startswith(b'{"checkpoint":')]
                self.assertEqual(log.columns["message"], [o["message"] for o in objs])
                self.assertEqual(log.columns["peak_kib"], [o["peak_kib"] for o in objs])
                self.assertTrue(log.finished)
                self.assertTrue(flat.finished)
                # The end line names the region open: the whole path.
                self.assertEqual(json.loads(lines[-2])["region"], "write")


def host_regions(*args):
    """The record a regions host writes and the Monitor's regions it printed after it."""
    out = subprocess.run([REGIONS_HOST, *args], check=True, stdout=subprocess.PIPE).stdout
    record_text, _, listed = out.partition(b"--- regions\n")
    return record_text, [json.loads(l) for l in listed.splitlines()]


# A checkpoint line's interval_peak_kib, which an older writer's record lacks.
OLDER_WRITER = re.compile(rb',"interval_peak_kib":(?:null|[-+.0-9eE]+)')


def same_figure(a, b):
    return (a is None and b != b) or a == b or (a != a and b != b) or \
        (b is None and a != a)


@unittest.skipUnless(REGIONS_HOST, "TALVEX_REGIONS_HOST is not set")
class RegionsAsTheMonitorHasThemTest(unittest.TestCase):
    """The regions read back from a record are the Monitor's own, figure for figure: random
    trees of regions (names holding the separator, the escape, line breaks and a ':'),
    checkpoints within and without, NaN figures, special and equal stamps, each peak mode; and
    a run measured now with the limit followed. The writer's interval_peak_kib makes every
    peak exact; without it (an older writer's record) a peak the record cannot give back has
    peak_exact False and is never above the Monitor's."""

    def check(self, record_text, listed, exact=True):
        log = records.read_record(record_text, "r.jsonl")
        found = regions.regions_of(log)
        self.assertEqual([r.text for r in found], [r["region"] for r in listed])
        inexact = 0
        for mine, theirs in zip(found, listed):
            self.assertEqual(regions.path_text(mine.path), theirs["region"])
            for key in ("calls", "untimed", "total_us", "self_us", "min_us", "max_us",
                        "resident_change_kib", "limit_share"):
                self.assertTrue(same_figure(getattr(mine, key), theirs[key]),
                                (mine.path, key, getattr(mine, key), theirs[key]))
            if exact:
                self.assertTrue(mine.peak_exact, mine.path)
            if mine.peak_exact:
                self.assertTrue(same_figure(mine.peak_kib, theirs["peak_kib"]),
                                (mine.path, mine.peak_kib, theirs["peak_kib"]))
            else:
                inexact += 1
                self.assertTrue(mine.peak_kib != mine.peak_kib or
                                mine.peak_kib <= theirs["peak_kib"], mine.path)
        return log, found, inexact

    def test_random_trees_in_every_peak_mode(self):
        old = records.CHUNK_BYTES
        self.addCleanup(setattr, records, "CHUNK_BYTES", old)
        inexact = untimed = escaped = written = 0
        for seed in range(40):
            for mode in ("none", "so_far", "each_step"):
                with self.subTest(seed=seed, mode=mode):
                    records.CHUNK_BYTES = 700 if seed % 4 == 0 else old
                    record_text, listed = host_regions("random", str(seed), mode)
                    log, found, _ = self.check(record_text, listed)
                    written += record_text.count(b'"interval_peak_kib":')
                    # An older writer's: the same record without the member.
                    older = OLDER_WRITER.sub(b"", record_text)
                    inexact += self.check(older, listed, exact=False)[2]
                    untimed += sum(r.untimed for r in found)
                    escaped += sum("%" in r.text for r in found)
                    if mode != "each_step":
                        self.assertTrue(all(r.peak_exact for r in found))
                    self.assertTrue(any(r.open for r in found))
                    self.assertEqual([r.path for r in found if r.open],
                                     regions.open_paths(log))
        # The cases that matter occur: untimed calls, escaped names, peaks only the member
        # tells.
        self.assertGreater(untimed, 0)
        self.assertGreater(escaped, 0)
        self.assertGreater(written, 0)
        self.assertGreater(inexact, 0)

    def test_a_measured_run_with_the_limit_followed(self):
        log, found, _ = self.check(*host_regions("measured"))
        self.assertEqual([r.path for r in found], [("solve",), ("solve", "assemble")])
        self.assertEqual([r.calls for r in found], [4, 4])
        self.assertTrue(found[0].self_us < found[0].total_us)

    def test_the_region_left_open_is_named_by_its_whole_path(self):
        data = subprocess.run([REGIONS_HOST, "3"], check=True, stdout=subprocess.PIPE).stdout
        log = records.read_record(data, "r.jsonl")
        found = regions.regions_of(log)
        self.assertEqual([(r.path, r.calls, r.open) for r in found], [
            (("solve",), 3, False), (("solve", 'a/b\n"c"'), 3, False), (("write",), 0, True)])
        # A killed job's record: cut inside the inner region.
        lines = data.split(b"\n")
        cut = next(i for i, l in enumerate(lines) if l.startswith(b'{"enter":"solve/a'))
        killed = records.read_record(b"\n".join(lines[:cut + 2]) + b"\n", "killed.jsonl")
        self.assertEqual(regions.open_paths(killed), [("solve",), ("solve", 'a/b\n"c"')])
        self.assertEqual([r.open for r in regions.regions_of(killed)], [True, True])
        self.assertFalse(killed.finished is True)


class RegionLinesReadTest(unittest.TestCase):
    """Region lines written by hand: paths escaped and split back, a line written twice
    read once, a leave that does not fit named by its line."""

    def test_paths_escape_and_split_back(self):
        for path, text in ((("write/out",), "write%2Fout"), (("100%", "a"), "100%25/a"),
                           (("x\ny", ""), "x%0Ay/"), (("c:peak",), "c:peak"),
                           (("\x7f\u00e9",), "%7F\u00e9"),
                           # Ill-formed UTF-8, as talvex.Monitor names hold it.
                           (("inner \udcff\udcfe",), "inner %FF%FE")):
            with self.subTest(path=path):
                self.assertEqual(regions.path_text(path), text)
                self.assertEqual(regions.split_path(text), path)
        self.assertEqual(regions.split_path("c%3Apeak"), ("c:peak",))
        # Well-formed UTF-8 escaped by hand reads as its character.
        self.assertEqual(regions.split_path("caf%C3%A9"), ("caf\u00e9",))

    def fixture(self):
        return [("checkpoint", "start", 0, 100, 100),
                ("enter", ("solve",), 1000, 100, 150),
                ("enter", ("solve", "a/b"), 2000, 120, 900),
                ("checkpoint", "iterate", 5000, 130, 300),
                ("leave", ("solve", "a/b"), 7000, 125, 140),
                ("leave", ("solve",), 9000, 110, 120),
                ("checkpoint", "end", 10000, 100, 100)]

    def test_figures_of_a_small_tree(self):
        log = read(region_record(self.fixture(), peak=("each_step", True)))
        solve, inner = regions.regions_of(log)
        self.assertEqual((solve.path, solve.calls, solve.total_us, solve.self_us),
                         (("solve",), 1, 8000, 3000))
        self.assertEqual((inner.path, inner.total_us, inner.resident_change_kib),
                         (("solve", "a/b"), 5000, 5.0))
        # The checkpoint's 300 may be a/b's own interval or solve's 900 before it? 300 is
        # below 900 (solve's interval before a/b): a/b cannot tell; solve can.
        self.assertEqual(solve.peak_kib, 900)
        self.assertTrue(solve.peak_exact)
        self.assertEqual(inner.peak_kib, 140)
        self.assertFalse(inner.peak_exact)
        # The checkpoints are those of a record without region lines.
        self.assertEqual(log.column("this_us"), [0, 5000, 5000])

    def test_a_line_written_twice_is_read_once(self):
        text = region_record(self.fixture(), peak=("each_step", True)).splitlines(True)
        twice = "".join(text[:3] + text[2:])
        self.assertEqual([(r.path, r.calls, r.total_us) for r in regions.regions_of(
            read(twice))], [(r.path, r.calls, r.total_us) for r in regions.regions_of(
                read("".join(text)))])

    def test_a_leave_that_does_not_fit_is_named(self):
        text = region_record(self.fixture()).splitlines(True)
        for k, bad, said in ((5, '{"leave":"other","stamp":null,"us":null,"size_kib":1,'
                              '"resident_kib":1}\n', "r.jsonl:6: a leave of other where the "
                              "innermost region open is solve/a%2Fb"),
                             (3, '{"enter":"x/y","stamp":null,"size_kib":1,"resident_kib":1}\n',
                              "r.jsonl:4: an enter of x/y where the regions open are solve")):
            with self.subTest(said=said):
                log = read("".join(text[:k] + [bad] + text[k + 1:]))
                with self.assertRaises(model.ReportError) as caught:
                    regions.regions_of(log)
                self.assertEqual(str(caught.exception), said)


class OwnTimeTest(unittest.TestCase):
    """A record whose lines carry own_us: every interval is the difference of its stamps less
    the own_us of the lines after its first up to its second, in the steps (this_us,
    from_start_us, the phases), the regions' calls and the step in flight; a record without
    own_us reads as it always did."""

    LINES = [("checkpoint", "start", 0, 100, 100, 4),
             ("enter", ("solve",), 100000, 100, 150, 7),
             ("checkpoint", "iterate", 150000, 130, 300, 5),
             ("enter", ("solve", "inner"), 160000, 130, 300, 2),
             ("leave", ("solve", "inner"), 200000, 130, 300, 3),
             ("leave", ("solve",), 300000, 110, 120, 11),
             ("checkpoint", "iterate", 400000, 100, 100, 13)]

    def test_every_interval_less_the_own_time_in_it(self):
        text = region_record(self.LINES, peak=("each_step", True), own=True, end=(410000, 2))
        log = read(text)
        self.assertEqual(log.column("this_us"), [0, 150000 - 12, 250000 - 29])
        self.assertEqual(log.column("from_start_us"), [0, 150000 - 12, 400000 - 41])
        self.assertEqual(log.own_total_us, 47)
        solve, inner = regions.regions_of(log)
        self.assertEqual(inner.total_us, 40000 - 3)
        self.assertEqual(solve.total_us, 200000 - (5 + 2 + 3 + 11))
        self.assertEqual(solve.self_us, solve.total_us - inner.total_us)
        # The leave lines' "us" are the same figures, by the same rule.
        us = [json.loads(l)["us"] for l in text.splitlines() if '"leave"' in l]
        self.assertEqual(us, [inner.total_us, solve.total_us])
        p, = phases.phases_of(log)
        self.assertEqual((p["calls"], p["total_us"]), (2, 400000 - 41))
        plain = read(region_record(self.LINES, peak=("each_step", True)))
        self.assertEqual(plain.column("this_us"), [0, 150000, 250000])
        self.assertEqual([r.total_us for r in regions.regions_of(plain)], [200000, 40000])

    def test_the_rule_goes_by_the_stamps(self):
        # A writer whose this_us and from_start_us are already less its own time reads the
        # same: the stamps are what the rule takes.
        text = region_record(self.LINES, peak=("each_step", True), own=True)
        netted = text.replace('"this_us":150000', '"this_us":%d' % (150000 - 12)).replace(
            '"from_start_us":150000', '"from_start_us":%d' % (150000 - 12))
        self.assertNotEqual(text, netted)
        for key in ("this_us", "from_start_us"):
            self.assertEqual(read(netted).column(key), read(text).column(key))

    def test_checkpoint_lines_with_own_us_are_read_in_the_writers_layout(self):
        lines = [("checkpoint", "c%d" % k, 1000 * k * k, 100 + k, 200 + k, 3 * k + 1)
                 for k in range(6)]
        text = region_record(lines, peak=("each_step", True), own=True, end=(40000, 2))
        body = text.split("\n", 1)[1].encode()
        chunk = body[:body.index(b'{"end"')]
        fast = records.fast_columns(chunk, chunk.count(b"\n"), 0)
        self.assertIsNotNone(fast)  # matched, not left to json
        self.assertEqual(fast["own_us"], [3 * k + 1 for k in range(6)])
        log = read(text)
        by_json = records._json_columns(records._load_lines(body.split(b"\n")[:-1], "r"), "r",
                                        0)
        self.assertEqual(by_json["own_us"], fast["own_us"])
        self.assertEqual(log.column("this_us"), [0] + [
            1000 * (k * k - (k - 1) ** 2) - (3 * k + 1) for k in range(1, 6)])
        self.assertEqual(log.own_total_us, sum(3 * k + 1 for k in range(6)) + 2)

    def test_the_step_in_flight_less_the_own_time(self):
        text = region_record(self.LINES[:3], own=True)
        text += '{"begin":2,"message":"iterate","stamp":%s}\n' % stamp_text(170000)
        log = read(text)
        self.assertEqual(records.in_flight_from_start_us(log), 170000 - 12)

    def test_own_us_must_be_a_count_of_microseconds(self):
        text = region_record(self.LINES[:3], own=True).replace('"own_us":5', '"own_us":-5')
        with self.assertRaises(model.ReportError) as caught:
            read(text)
        self.assertIn("r.jsonl:4: own_us is not a whole number", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
