"""talvex-plot on records and job records: exact figures, labels, CSV, the trace, phases and
the peak."""

import json
import math
import os
import unittest

from support import (HAVE_MATPLOTLIB, PIPELINE_STEPS, FilesTestCase, record, run_tool, tp)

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


def read(text, name="r.jsonl"):
    return tp.read_record(text.encode(), name)


class Files(FilesTestCase):
    def run_ok(self, *args, **kw):
        result = run_tool(*args, **kw)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        return result


class RecordReaderTest(Files):
    def test_literal_lines_read_exactly(self):
        log = read(LITERAL)
        self.assertEqual(log.kind, "record")
        self.assertEqual(log.labels, {"rank": "0", "job": "x"})
        c = log.checkpoints[1]
        self.assertEqual((c.message, c.stamp, c.from_start_us, c.this_us, c.size_kib,
                          c.resident_kib, c.size_inc_kib, c.resident_inc_kib),
                         ("read", "2026-12-22T12:00:00.500400", 500400, 500400, 920, 440, 120,
                          -40))
        self.assertEqual(tp.csv_text(log),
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
        cells = [row.split(",")[4] for row in tp.csv_text(log).split("\r\n")[2:-1]]
        self.assertEqual(cells, ["4474208", "1000000000000000", "0.1", "-0.0",
                                 "9007199254740994", "1e+300", "1.5", "164932"])
        # Stamps one microsecond apart stay apart.
        log = read(record([("a", 0, 1, 1), ("b", 1, 1, 1), ("c", 2, 1, 1)]))
        self.assertEqual([c.this_us for c in log.checkpoints], [0, 1, 1])
        self.assertEqual(tp.csv_text(log).split("\r\n")[2].split(",")[2:4], ["0.001", "0.001"])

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
        self.assertEqual((c.stamp, c.from_start_us, c.this_us, c.size_kib), (None, None, None,
                                                                            None))
        self.assertEqual(tp.csv_text(log).split("\r\n")[2], "1,lost,,,,6,,1,,,")

    def test_errors_name_the_line(self):
        cases = [
            ("a broken line inside", LITERAL.replace('"read"', '"read'), "r.jsonl:3:"),
            ("a checkpoint out of order", LITERAL.replace('"checkpoint":1', '"checkpoint":2'),
             "r.jsonl:3: checkpoint 2 where 1 was due"),
            ("a figure that is no number", LITERAL.replace('"size_kib":920', '"size_kib":"920"'),
             "r.jsonl:3: size_kib"),
            ("a head without checkpoints", LITERAL.split("\n")[0] + "\n", "without checkpoints"),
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
            self.assertEqual(cells[2], tp.ms_text(at))
            self.assertEqual((cells[4], cells[5]), (str(size), str(res)))
            self.assertEqual(cells[9], str(at))


class LabelTest(Files):
    def test_names_of_runs(self):
        r0 = self.write("a/r0.jsonl", record(PIPELINE_STEPS, [("job", "x"), ("rank", "0")]))
        r1 = self.write("b/r1.jsonl", record(PIPELINE_STEPS, [("job", "x"), ("rank", "1")]))
        plain = self.write("c/run.jsonl", record(PIPELINE_STEPS))
        same = self.write("d/r0.jsonl", record(PIPELINE_STEPS, [("job", "y"), ("rank", "0")]))
        cwd = os.getcwd()
        os.chdir(self.dir.name)
        try:
            def labels(paths, key=None):
                logs = [log for p in paths for log in tp.read_logs(p)]
                tp.name_logs(logs, key)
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


def validate_trace(test, obj):
    """The rules of the trace event format's JSON object form that viewers rely on."""
    test.assertIsInstance(obj, dict)
    test.assertIsInstance(obj["traceEvents"], list)
    test.assertIn(obj["displayTimeUnit"], ("ms", "ns"))
    for e in obj["traceEvents"]:
        test.assertIsInstance(e["name"], str)
        test.assertIsInstance(e["ph"], str)
        test.assertIsInstance(e["pid"], int)
        if e["ph"] == "X":
            for key in ("ts", "dur"):
                test.assertIsInstance(e[key], (int, float))
                test.assertNotIsInstance(e[key], bool)
            test.assertGreaterEqual(e["dur"], 0)
            test.assertIsInstance(e["tid"], int)
        elif e["ph"] == "C":
            test.assertIsInstance(e["ts"], (int, float))
            test.assertTrue(e["args"])
            for value in e["args"].values():
                test.assertIsInstance(value, (int, float))
        elif e["ph"] == "M":
            test.assertIn(e["name"], ("process_name", "process_sort_index", "thread_name"))
            test.assertIsInstance(e["args"], dict)
        else:
            test.fail("unexpected phase %r" % e["ph"])


class TraceTest(Files):
    def test_one_track_per_record_steps_and_counters(self):
        r0 = self.write("r0.jsonl", record(PIPELINE_STEPS, [("rank", "0")]))
        later = [(m, at + 5000000, s, r) for m, at, s, r in PIPELINE_STEPS]
        r1 = self.write("r1.jsonl", record(later, [("rank", "1")]))
        out = os.path.join(self.dir.name, "t.json")
        result = self.run_ok(r0, r1, "--trace", out)
        self.assertEqual(result.stderr, b"")
        with open(out) as f:
            obj = json.load(f)
        validate_trace(self, obj)
        events = obj["traceEvents"]
        names = {e["pid"]: e["args"]["name"] for e in events if e["name"] == "process_name"}
        self.assertEqual(sorted(names.values()), ["rank 0", "rank 1"])
        for pid in names:
            steps = [e for e in events if e["ph"] == "X" and e["pid"] == pid]
            # Each record from its own checkpoint 0, whatever its clock said.
            self.assertEqual([(e["name"], e["ts"], e["dur"]) for e in steps],
                             [(PIPELINE_STEPS[i][0], PIPELINE_STEPS[i - 1][1],
                               PIPELINE_STEPS[i][1] - PIPELINE_STEPS[i - 1][1])
                              for i in range(1, len(PIPELINE_STEPS))])
            counters = {(e["name"], e["ts"]): e["args"]["KiB"] for e in events
                        if e["ph"] == "C" and e["pid"] == pid}
            self.assertEqual(counters[("resident KiB", 0)], 3368)
            self.assertEqual(counters[("size KiB", 69517)], 5868)
        # --absolute places them by their stamps.
        self.run_ok(r0, r1, "--trace", out, "--absolute")
        with open(out) as f:
            obj = json.load(f)
        validate_trace(self, obj)
        firsts = sorted(min(e["ts"] for e in obj["traceEvents"]
                            if e["ph"] == "X" and e["pid"] == pid) for pid in (1, 2))
        epoch_us = 1797940800 * 1000000  # 2026-12-22T12:00:00
        self.assertEqual(firsts, [epoch_us, epoch_us + 5000000])

    def test_negative_and_unknown_steps_are_left_out_with_one_note(self):
        steps = [("start", 0, 1, 1), ("ok", 100, 1, 1), ("back", 50, 1, 1),
                 ("special", None, 1, 1), ("late", 400, 1, 1)]
        path = self.write("odd.jsonl", record(steps))
        out = os.path.join(self.dir.name, "t.json")
        result = self.run_ok(path, "--trace", out)
        err = result.stderr.decode()
        self.assertEqual(err.count("\n"), 1, err)
        self.assertIn("3 steps with a negative or unknown duration", err)
        with open(out) as f:
            obj = json.load(f)
        validate_trace(self, obj)
        self.assertEqual([e["name"] for e in obj["traceEvents"] if e["ph"] == "X"], ["ok"])


class PhasesTest(Files):
    STEPS = [("start", 0, 1, 1), ("assemble", 1000, 1, 3), ("solve", 3500, 1, 4),
             ("assemble", 4501, 1, 2), ("solve", 7002, 1, 2), ("write", 7003, 1, 2)]

    def test_phases_of_a_record_are_exact(self):
        log = read(record(self.STEPS))
        phases = {p["message"]: p for p in tp.phases_of(log)}
        self.assertNotIn("start", phases)  # checkpoint 0 has no step
        self.assertEqual((phases["assemble"]["calls"], phases["assemble"]["total_us"]),
                         (2, 2001))
        self.assertEqual((phases["solve"]["total_us"], phases["solve"]["max_us"]), (5001, 2501))
        self.assertEqual(sum(p["total_us"] for p in phases.values()), 7003)
        self.assertEqual(tp.phases_csv_text([log]),
                         "message,calls,untimed,total_ms,mean_ms,max_ms,"
                         "resident_increment_kib\r\n"
                         "solve,2,0,5.001,2.500,2.501,1\r\n"
                         "assemble,2,0,2.001,1.000,1.001,0\r\n"
                         "write,1,0,0.001,0.001,0.001,0\r\n")

    def test_phases_over_ranks(self):
        slow = [("start", 0, 1, 1), ("assemble", 3000, 1, 1), ("solve", 3100, 1, 1),
                ("only here", 3200, 1, 1)]
        p0 = self.write("r0.jsonl", record(self.STEPS, [("rank", "0")]))
        p1 = self.write("r1.jsonl", record(slow, [("rank", "1")]))
        result = self.run_ok("--csv", "--phases", p0, p1)
        self.assertEqual(result.stdout.decode(),
                         "message,total_ms_min,total_ms_mean,total_ms_max,max_of,calls_min,"
                         "calls_max,imbalance\r\n"
                         "solve,0.100,2.550,5.001,rank 0,1,2,1.96\r\n"
                         "assemble,2.001,2.500,3.000,rank 1,1,2,1.20\r\n"
                         "only here,0.000,0.050,0.100,rank 1,0,1,2.00\r\n"
                         "write,0.000,0.000,0.001,rank 0,0,1,2.00\r\n")

    def test_phases_of_job_summaries(self):
        job = tp.read_record(JOB_RECORD.encode(), "job.jsonl")
        self.assertEqual(tp.phases_csv_text([job]).split("\r\n")[1],
                         "solve,190,195.5,201,rank 0,1,1,1.03")

    @unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
    def test_picture_of_phases(self):
        logs = [read(record(self.STEPS, [("rank", "0")])),
                read(record(self.STEPS[:3], [("rank", "1")]))]
        tp.name_logs(logs, None)
        fig = tp.render_phases(logs, "phases")
        ax = fig.axes[0]
        bars = [p for p in ax.patches]
        self.assertEqual(len(bars), 3)
        widths = sorted(round(b.get_width(), 6) for b in bars)
        self.assertEqual(widths, [0.0, 1.5, 3.75])  # means rounded half to even
        top_down = sorted(zip(ax.get_yticks(), ax.get_yticklabels()), key=lambda t: -t[0])
        self.assertEqual([label.get_text() for _, label in top_down],
                         ["solve", "assemble", "write"])  # the longest on top
        self.assertTrue(ax.lines or ax.collections)  # the min-max whiskers
        out = os.path.join(self.dir.name, "ph.png")
        p0 = self.write("r0.jsonl", record(self.STEPS, [("rank", "0")]))
        self.run_ok(p0, "--phases", "-o", out)
        self.assertGreater(os.path.getsize(out), 1000)


class PeakAndJobTest(Files):
    def test_peak_of_a_record(self):
        peaks = [3400, 9000, 9000, 20000, 20000, 20000]
        log = read(record(PIPELINE_STEPS, peaks=peaks, peak_mode=("never", True)))
        self.assertEqual(log.head["peak_reset"], "never")
        rows = tp.csv_text(log).split("\r\n")
        self.assertTrue(rows[0].endswith(",this_us,peak_kib"))
        self.assertEqual([r.split(",")[-1] for r in rows[1:-1]], [str(p) for p in peaks])

    def test_job_record(self):
        job = tp.read_record(JOB_RECORD.encode(), "job.jsonl")
        self.assertEqual(job.kind, "job")
        rows = tp.csv_text(job).split("\r\n")
        self.assertEqual(rows[0].split(",")[-7:],
                         ["node_resident_kib_max", "messages_agree", "peak_kib_min",
                          "peak_kib_mean", "peak_kib_max", "peak_rank", "node_peak_kib_max"])
        self.assertEqual(rows[2], "1,solve,300.001,320.5,340.25,190,195.5,201,0,599,599.5,600,0,"
                                  "4474208,4474208.5,4474209,1,1199,8948417,1199,false,900,950,"
                                  "1000,0,1900")

    @unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
    def test_peak_is_drawn_above_resident(self):
        peaks = [3400, 9000, 9000, 20000, 20000, 20000]
        log = read(record(PIPELINE_STEPS, peaks=peaks))
        fig = tp.render([log], "peak")
        mem_ax = fig.axes[1]
        lines = {l.get_label(): l for l in mem_ax.get_lines()}
        self.assertIn("peak in the step", lines)
        peak = lines["peak in the step"].get_ydata()
        res = lines["resident"].get_ydata()
        self.assertTrue(all(p >= r for p, r in zip(peak, res)))
        self.assertAlmostEqual(max(peak), 20000 / 1024.0)
        job = tp.read_record(JOB_RECORD.encode(), "job.jsonl")
        fig = tp.render([job], "job")
        self.assertIn("peak in the step", [l.get_label() for l in fig.axes[1].get_lines()])


if __name__ == "__main__":
    unittest.main()
