"""The outputs (talvex.outputs): CSV bytes in one number form per column, the trace, and output
files written whole, in place where the target is no regular file, through symbolic links,
keeping their mode; text that is not valid Unicode."""

import json
import os
import stat
import subprocess
import sys
import unittest

from support import (HAVE_MATPLOTLIB, JOB_RECORD, PIPELINE_STEPS, SUMMARY, TOOL, FilesTestCase,
                     outputs, parse1, read, record, region_record, run_tool, runs_of,
                     streamed_record, talvex, texts)


class CsvTest(unittest.TestCase):
    def test_bytes_of_a_small_log(self):
        log_text = ("Time summary:\n"
                    "TICK: 0 ms (this: 0 ms) start\n"
                    "TICK: 1,500 ms (this: 1,500 ms) read \"a\", b\n"
                    "\nMemory usage:\n"
                    "MEM: total: size=800K, res=480K increment: size=0K, res=0K start\n"
                    "MEM: total: size=1.5e+06K, res=440.5K increment: size=1.4992e+06K, "
                    "res=-39.5K read \"a\", b\n")
        self.assertEqual(outputs.csv_text(parse1(log_text)),
                         "index,message,from_start_ms,this_ms,size_kib,resident_kib,"
                         "size_increment_kib,resident_increment_kib\r\n"
                         "0,start,0.000,0.000,800,480,0,0\r\n"
                         "1,\"read \"\"a\"\", b\",1500.000,1500.000,1500000,440.5,1499200,"
                         "-39.5\r\n")

    def test_lone_time_log_leaves_memory_cells_empty(self):
        self.assertEqual(outputs.csv_text(parse1("TICK: 0 ms (this: 0 ms) s\n")).split("\r\n")[1],
                         "0,s,0.000,0.000,,,,")

    def test_one_number_form_per_column_whatever_the_input(self):
        # The same phase total from a job record (a mean in ms), a record (exact us) and a
        # text log (whole ms): the milliseconds columns always carry three decimals.
        job = read(JOB_RECORD.replace('"total_ms":{"min":190,"mean":195.5,"max":201',
                                      '"total_ms":{"min":4938.27,"mean":4938.27,"max":4938.27'),
                   "job.jsonl")
        ranks = [read(record([("start", 0, 1, 1), ("solve", 4938270, 1, 1)], [("rank", r)]),
                      "r%s.jsonl" % r) for r in ("0", "1")]
        ranks_text = parse1("TICK: 0 ms (this: 0 ms) start\nTICK: 4938 ms (this: 4938 ms) solve\n")
        cells = {}
        for what, logs in (("job", [job]), ("ranks", ranks), ("text", [ranks_text])):
            rows = outputs.phases_csv_text(runs_of(logs)).split("\r\n")
            header = rows[0].split(",")
            column = "total_ms_max" if "total_ms_max" in header else "total_ms"
            cells[what] = rows[1].split(",")[header.index(column)]
        self.assertEqual(cells, {"job": "4938.270", "ranks": "4938.270", "text": "4938.000"})
        # A job summary's checkpoint figures: the same forms from text and from a record.
        row = outputs.csv_text(read(JOB_RECORD, "job.jsonl")).split("\r\n")[1]
        self.assertEqual(row.split(",")[2:8], ["0.000"] * 6)

    def test_job_csv_names_the_rank_of_the_longest_step(self):
        job = read(JOB_RECORD, "job.jsonl")
        self.assertEqual(job.kind, "job")
        rows = outputs.csv_text(job).split("\r\n")
        header = rows[0].split(",")
        self.assertEqual(header[8], "longest_step_rank")
        # The old name stays, as the last column, for one release.
        self.assertEqual(header[-8:],
                         ["node_resident_kib_max", "messages_agree", "peak_kib_min",
                          "peak_kib_mean", "peak_kib_max", "peak_rank", "node_peak_kib_max",
                          "slowest_rank"])
        self.assertEqual(rows[2], "1,solve,300.001,320.500,340.250,190.000,195.500,201.000,0,599,"
                                  "599.5,600,0,4474208,4474208.5,4474209,1,1199,8948417,1199,"
                                  "false,900,950,1000,0,1900,0")

    def test_phases_csv_gains_the_peak_last(self):
        # Steps: assemble (peaks 9000, then 7000), solve (12000, then NaN: not read).
        steps = [("start", 0, 1, 1), ("assemble", 100, 1, 1), ("solve", 300, 1, 1),
                 ("assemble", 400, 1, 1), ("solve", 900, 1, 1)]
        peaks = [500, 9000, 12000, 7000, None]
        one = read(record(steps, [("rank", "0")], peaks=peaks), "r0.jsonl")
        other = read(record(steps, [("rank", "1")], peaks=[500, 9500, 1000, 1000, 1000]),
                     "r1.jsonl")
        bare = read(record(steps, [("rank", "0")]), "bare.jsonl")
        runs_apart = [read(record(steps, [("run", "a")], peaks=peaks), "a.jsonl"),
                      read(record(steps, [("run", "b")], peaks=[1, 2, 3, 4, 5]), "b.jsonl")]
        cases = [  # what, logs, header, rows (message and the last cells: the old last on)
            ("one process", [one],
             "message,calls,untimed,total_ms,mean_ms,max_ms,resident_increment_kib,peak_kib",
             [["solve", "0", "12000"], ["assemble", "0", "9000"]]),
            ("ranks of one run", [one, other],
             "message,total_ms_min,total_ms_mean,total_ms_max,max_of,calls_min,calls_max,"
             "imbalance,peak_kib_max", [["solve", "1.00", "12000"], ["assemble", "1.00", "9500"]]),
            ("runs side by side", runs_apart,
             "message,total_ms (a.jsonl),calls (a.jsonl),total_ms (b.jsonl),calls (b.jsonl),"
             "peak_kib (a.jsonl),peak_kib (b.jsonl)",
             [["solve", "2", "12000", "5"], ["assemble", "2", "9000", "4"]]),
            ("no peak: the columns of before", [bare],
             "message,calls,untimed,total_ms,mean_ms,max_ms,resident_increment_kib",
             [["solve", "0"], ["assemble", "0"]]),
        ]
        for what, logs, header, want in cases:
            with self.subTest(what):
                rows = [r.split(",") for r in
                        outputs.phases_csv_text(runs_of(logs)).split("\r\n")[:-1]]
                self.assertEqual(",".join(rows[0]), header)
                last = len(want[0]) - 1
                self.assertEqual([[r[0]] + r[-last:] for r in rows[1:]], want)

    def test_peak_of_a_record(self):
        peaks = [3400, 9000, 9000, 20000, 20000, 20000]
        log = read(record(PIPELINE_STEPS, peaks=peaks, peak_mode=("never", True)))
        self.assertEqual(log.head["peak_reset"], "never")
        rows = outputs.csv_text(log).split("\r\n")
        self.assertTrue(rows[0].endswith(",this_us,peak_kib"))
        self.assertEqual([r.split(",")[-1] for r in rows[1:-1]], [str(p) for p in peaks])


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
        elif e["ph"] == "i":
            test.assertIsInstance(e["ts"], (int, float))
            test.assertIn(e["s"], ("g", "p", "t"))
        elif e["ph"] == "M":
            test.assertIn(e["name"], ("process_name", "process_sort_index", "thread_name"))
            test.assertIsInstance(e["args"], dict)
        else:
            test.fail("unexpected phase %r" % e["ph"])


class TraceTest(FilesTestCase):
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

    def test_the_peak_counter_starts_with_its_step(self):
        peaks = [3400, 9000, 9100, 20000, 12000, 6000]
        path = self.write("p.jsonl", record(PIPELINE_STEPS, peaks=peaks,
                                            peak_mode=("each_step", True)))
        obj = json.loads(self.run_ok(path, "--trace", "-").stdout)
        validate_trace(self, obj)
        at = [e["ts"] for e in obj["traceEvents"] if e.get("name") == "peak KiB"]
        values = [e["args"]["KiB"] for e in obj["traceEvents"] if e.get("name") == "peak KiB"]
        # Checkpoint 0 at its own time; each step's peak where the step starts, so that it
        # shows under that step, not the next.
        self.assertEqual(values, peaks)
        self.assertEqual(at, [0] + [at_us for _, at_us, _, _ in PIPELINE_STEPS[:-1]])
        # Resident and total sizes stay at the checkpoint, where they were measured.
        resident = [e["ts"] for e in obj["traceEvents"] if e.get("name") == "resident KiB"]
        self.assertEqual(resident, [at_us for _, at_us, _, _ in PIPELINE_STEPS])


# Records that did not finish: the line that says where each ended, and what every output
# adds for it.
STEPS = PIPELINE_STEPS[:4]  # checkpoints 0-3; at checkpoint 3 the total size is 11208 KiB
INSIDE = "r.jsonl: ended inside step 4 \"solving\", begun 70.000 ms after start"
AT_3 = "; at checkpoint 3 the limit counted 11208K, 7.5% of 150000K (RLIMIT_AS)"


# A run with regions: solve (twice) with a/b within it, checkpoints inside, and write left
# open at the end; each line's own_us last.
REGION_LINES = [("checkpoint", "start", 0, 100, 100, 1),
                ("enter", ("solve",), 1000, 100, 150, 2),
                ("enter", ("solve", "a/b"), 2000, 120, 900, 3),
                ("checkpoint", "iterate", 5000, 130, 950, 4),
                ("leave", ("solve", "a/b"), 7000, 125, 140, 5),
                ("leave", ("solve",), 9000, 110, 120, 6),
                ("enter", ("solve",), 10000, 110, 120, 7),
                ("leave", ("solve",), 10500, 90, 100, 8),
                ("checkpoint", "iterate", 12000, 100, 100, 9),
                ("enter", ("write",), 13000, 100, 100, 10)]


def region_run(rank=None, own=False, scale=1):
    lines = [item[:2] + (item[2] * scale,) + item[3:] for item in REGION_LINES]
    return read(region_record(lines, [("rank", str(rank))] if rank is not None else (),
                              ("each_step", True), own=own))


class RegionsOutTest(unittest.TestCase):
    """--regions --csv: one row per path, in the tree's order, of one process, over the ranks
    of a run and of runs side by side; the trace's regions as nested slices per rank."""

    def test_csv_of_one_process(self):
        self.assertEqual(
            outputs.regions_csv_text(runs_of([region_run()])).split("\r\n"),
            ["region,depth,calls,untimed,total_ms,self_ms,mean_ms,min_ms,max_ms,"
             "resident_change_kib,peak_kib,peak_exact,open",
             "solve,0,2,0,8.500,3.500,4.250,0.500,8.000,-10,950,true,false",
             "solve/a%2Fb,1,1,0,5.000,5.000,5.000,5.000,5.000,5,950,true,false",
             "write,0,0,0,0.000,0.000,,,,0,nan,true,true", ""])

    def test_csv_over_ranks_and_runs(self):
        ranks = [region_run(0), region_run(1, scale=3)]
        lines = outputs.regions_csv_text(runs_of(ranks)).split("\r\n")
        self.assertEqual(lines[:3], [
            "region,depth,total_ms_min,total_ms_mean,total_ms_max,max_of,calls_min,calls_max,"
            "imbalance,peak_kib_max,open",
            "solve,0,8.500,17.000,25.500,rank 1,2,2,1.50,950,false",
            "solve/a%2Fb,1,5.000,10.000,15.000,rank 1,1,1,1.50,950,false"])
        a, b = region_run(), region_run(scale=2)
        a.labels, b.labels = {"run": "a", "rank": "0"}, {"run": "b", "rank": "0"}
        lines = outputs.regions_csv_text(runs_of([a, b])).split("\r\n")
        self.assertEqual(lines[:2], ["region,depth,total_ms (a),calls (a),total_ms (b),calls (b)",
                                     "solve,0,8.500,2,17.000,2"])

    def test_trace_nests_the_calls_per_rank_net_of_the_monitors_time(self):
        logs = [region_run(0, own=True), region_run(1)]
        runs_of(logs)
        obj, _ = outputs.trace_object(logs)
        slices = [(e["pid"], e["name"], e["ts"], e["dur"], e["args"].get("open", False))
                  for e in obj["traceEvents"] if e.get("cat") == "region"]
        # Rank 0's positions and times less the own_us since checkpoint 0 (1 on its line).
        self.assertEqual(slices, [
            (1, "solve", 1000 - 2, 8000 - (3 + 4 + 5 + 6), False),
            (1, "a/b", 2000 - 5, 5000 - (4 + 5), False),
            (1, "solve", 10000 - 27, 500 - 8, False),
            (1, "write", 13000 - 54, 0, True),
            (2, "solve", 1000, 8000, False), (2, "a/b", 2000, 5000, False),
            (2, "solve", 10000, 500, False), (2, "write", 13000, 0, True)])
        names = {(e["pid"], e["tid"]): e["args"]["name"] for e in obj["traceEvents"]
                 if e["name"] == "thread_name"}
        self.assertEqual(names[(1, 2)], "regions")
        # Every slice lies within the one it is nested in, on its track.
        inner = next(e for e in obj["traceEvents"] if e.get("args", {}).get("depth") == 1)
        self.assertEqual(inner["args"]["region"], "solve/a%2Fb")
        steps = [(e["ts"], e["dur"]) for e in obj["traceEvents"]
                 if e.get("cat") == "step" and e["pid"] == 1]
        self.assertEqual(steps, [(0, 5000 - 9), (5000 - 9, 7000 - (5 + 6 + 7 + 8 + 9))])

    def test_the_command(self):
        import tempfile
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "r.jsonl")
            with open(path, "w") as f:
                f.write(region_record(REGION_LINES, (), ("each_step", True)))
            done = run_tool(path, "--regions", "--csv")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertTrue(done.stdout.startswith(b"region,depth,calls"))
            done = run_tool(path, "--regions", "--phases", "--csv")
            self.assertEqual(done.returncode, 2)
            self.assertIn(b"--phases and --regions go in separate runs", done.stderr)


class UnfinishedTest(FilesTestCase):
    def test_the_line_of_a_record_that_did_not_finish(self):
        inside = ("solving", 70000)
        no_use = streamed_record(STEPS, inside).replace('"limit_used_kib":11208',
                                                        '"limit_used_kib":null')

        def in_regions(text, *lines):
            """The record with region lines put before its last line."""
            head, last = text.rstrip("\n").rsplit("\n", 1)
            return "\n".join([head] + [
                '{"%s":"%s","stamp":null,"size_kib":1,"resident_kib":1}' % kind_path
                for kind_path in lines] + [last]) + "\n"
        cases = [  # what, record, the line (None: not unfinished)
            ("an older record, without begin and end lines", record(STEPS), None),
            ("a finished record", streamed_record(STEPS, "finished"), None),
            ("cut inside a step, with a limit", streamed_record(STEPS, inside), INSIDE + AT_3),
            ("cut after a checkpoint, with a limit", streamed_record(STEPS, "after"),
             "r.jsonl: ended after checkpoint 3 \"indexed by group\"" + AT_3),
            ("a monitor that found no limit",
             streamed_record(STEPS, inside, limit=(None, None)), INSIDE),
            ("a monitor that does not follow its limit",
             streamed_record(STEPS, inside, limit=None), INSIDE),
            ("a cgroup limit, figures that are not whole",
             streamed_record(STEPS, inside, limit=(4194304, "cgroup v2 memory.max /job/42"))
             .replace('"limit_used_kib":11208', '"limit_used_kib":4194303.5'),
             INSIDE + "; at checkpoint 3 the limit counted 4194303.5K, 100.0% of 4194304K "
                      "(cgroup v2 memory.max /job/42)"),
            ("the limit's use not read at the last checkpoint", no_use,
             INSIDE + "; at checkpoint 3 the use of the limit, 150000K (RLIMIT_AS), was not "
                      "read"),
            ("OOM kills counted while it ran",
             streamed_record(STEPS, inside, oom_kills={2: 1, 3: 3}),
             INSIDE + AT_3 + "; 3 OOM kills in its cgroup since checkpoint 0"),
            ("OOM kills before checkpoint 0 are not the record's",
             streamed_record(STEPS, inside, oom_kills={0: 2, 3: 3}),
             INSIDE + AT_3 + "; 1 OOM kill in its cgroup since checkpoint 0"),
            ("OOM kills without a limit in the head",
             streamed_record(STEPS, inside, limit=(None, None), oom_kills={1: 1}),
             INSIDE + "; 1 OOM kill in its cgroup since checkpoint 0"),
            ("a begin line without a stamp", streamed_record(STEPS, ("solving", None)),
             "r.jsonl: ended inside step 4 \"solving\"" + AT_3),
            ("killed inside regions: the innermost named by its whole path",
             in_regions(streamed_record(STEPS, inside), ("enter", "solve"),
                        ("enter", "solve/a%2Fb")),
             INSIDE + ", in region solve/a%2Fb" + AT_3),
            ("regions left before it ended",
             in_regions(streamed_record(STEPS, "after"), ("enter", "solve"),
                        ("leave", "solve")),
             "r.jsonl: ended after checkpoint 3 \"indexed by group\"" + AT_3),
            ("a message of quotes and a line break",
             streamed_record(STEPS, ('say "a"\nthen b', 70000)),
             'r.jsonl: ended inside step 4 "say \\"a\\"\\nthen b", begun 70.000 ms after '
             'start' + AT_3),
        ]
        for what, text, line in cases:
            with self.subTest(what):
                log = read(text)
                self.assertEqual(outputs.unfinished_text(log), line)
                self.assertEqual(outputs.unfinished_texts([log, read(record(STEPS))]),
                                 [line] if line else [])

    def test_csv(self):
        text = streamed_record(PIPELINE_STEPS[:3], ("indexing", 30000), oom_kills={2: 1})
        self.assertEqual(
            outputs.csv_text(read(text)),
            "index,message,from_start_ms,this_ms,size_kib,resident_kib,size_increment_kib,"
            "resident_increment_kib,stamp,from_start_us,this_us,limit_used_kib,oom_kills,"
            "in_flight\r\n"
            "0,start,0.000,0.000,5736,3368,0,0,2026-12-22T12:00:00.000000,0,0,5736,,false\r\n"
            "1,generated 200000 records,10.412,10.412,10424,8120,4688,4752,"
            "2026-12-22T12:00:00.010412,10412,10412,10424,,false\r\n"
            "2,sorted by key,26.874,16.462,10424,8124,0,4,2026-12-22T12:00:00.026874,26874,"
            "16462,10424,1,false\r\n"
            "3,indexing,30.000,,,,,,2026-12-22T12:00:00.030000,30000,,,,true\r\n")
        # No step in flight, no row for it; no limit followed, no limit columns.
        headers = {what: outputs.csv_text(read(text)).split("\r\n")[0].split(",")[11:]
                   for what, text in (
                       ("finished", streamed_record(STEPS, "finished")),
                       ("after", streamed_record(STEPS, "after", limit=(None, None))),
                       ("older", record(STEPS)),
                       ("inside, no limit", streamed_record(STEPS, ("x", 9), limit=None)))}
        self.assertEqual(headers, {"finished": ["limit_used_kib", "oom_kills"],
                                   "after": ["limit_used_kib", "oom_kills"], "older": [],
                                   "inside, no limit": ["in_flight"]})
        rows = outputs.csv_text(read(streamed_record(STEPS, "after"))).split("\r\n")
        self.assertEqual(len(rows), 1 + 4 + 1)

    def test_trace(self):
        self.write("r.jsonl", streamed_record(STEPS, ("solving", 70000)))
        for absolute, at in ((False, 70000), (True, 1797940800 * 1000000 + 70000)):
            with self.subTest(absolute=absolute):
                result = self.run_ok("r.jsonl", "--trace", "-",
                                     *(["--absolute"] if absolute else []), cwd=self.dir.name)
                self.assertEqual(result.stderr.decode(), "talvex-plot: %s%s\n" % (INSIDE, AT_3))
                obj = json.loads(result.stdout)
                validate_trace(self, obj)
                (instant,) = [e for e in obj["traceEvents"] if e["ph"] == "i"]
                self.assertEqual((instant["name"], instant["ts"], instant["args"]["checkpoint"]),
                                 ("ended inside: solving", at, 4))
                self.assertEqual(instant["args"]["unfinished"], INSIDE + AT_3)
                counters = {}
                for e in obj["traceEvents"]:
                    if e["ph"] == "C":
                        counters.setdefault(e["name"], []).append(e["args"]["KiB"])
                self.assertEqual(counters["limit KiB"], [150000] * 4)
                self.assertEqual(counters["limit used KiB"], [s for _, _, s, _ in STEPS])
        # Ended after a checkpoint: the event stands at that checkpoint. Finished: none.
        obj = json.loads(self.run_ok(self.write("a.jsonl", streamed_record(STEPS, "after")),
                                     "--trace", "-").stdout)
        (instant,) = [e for e in obj["traceEvents"] if e["ph"] == "i"]
        self.assertEqual((instant["name"], instant["ts"]), ("ended after checkpoint 3", 66105))
        obj = json.loads(self.run_ok(self.write("f.jsonl", streamed_record(STEPS, "finished")),
                                     "--trace", "-").stdout)
        self.assertEqual([e for e in obj["traceEvents"] if e["ph"] == "i"], [])


class TextNotUnicodeTest(FilesTestCase):
    """A record's lone surrogate and a text log's bytes that are not UTF-8: CSV and trace are
    written (the trace as valid UTF-8 JSON), never a traceback."""

    def test_lone_surrogates_and_bytes_that_are_not_utf8(self):
        # The escape \ud800 (json reads it as a lone surrogate).
        lone = record([("start", 0, 1, 1), ("a \ud800 b", 10, 1, 1)]).replace("\ud800",
                                                                            "\\ud800")
        rec = self.write("lone.jsonl", lone)
        log = self.write("bytes.log", b"TICK: 0 ms (this: 0 ms) start\n"
                                      b"TICK: 5 ms (this: 5 ms) caf\xe9 \xff\xfe end\n")
        for path, message, csv_bytes in (
                (rec, "a \ufffd b", "a \ufffd b".encode()),
                (log, "caf\ufffd \ufffd\ufffd end", b"caf\xe9 \xff\xfe end")):
            with self.subTest(os.path.basename(path)):
                result = self.run_ok("--csv", path)
                self.assertEqual(result.stderr, b"")
                self.assertIn(b"1," + csv_bytes + b",", result.stdout)
                result = self.run_ok(path, "--trace", "-")
                obj = json.loads(result.stdout.decode("utf-8"))  # strict UTF-8
                validate_trace(self, obj)
                self.assertEqual([e["name"] for e in obj["traceEvents"] if e["ph"] == "X"],
                                 [message])


class OutputTest(FilesTestCase):
    def test_csv_to_a_file(self):
        log = self.write("s.log", SUMMARY)
        out = os.path.join(self.dir.name, "s.csv")
        result = run_tool("--csv", log, "-o", out)
        self.assertEqual((result.returncode, result.stdout), (0, b""))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), outputs.csv_text(texts.parse(SUMMARY)[0]).encode())
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["s.csv", "s.log"])

    def test_full_disk_and_closed_output(self):
        log = self.write("s.log", SUMMARY)
        if os.path.exists("/dev/full"):
            with open("/dev/full", "wb") as full:
                result = subprocess.run([sys.executable, TOOL, "--csv", log],
                                        stdout=full, stderr=subprocess.PIPE)
            self.assert_one_line_error(result, "standard output", "No space left")
        result = subprocess.run("exec %s %s --csv %s >&-" % (sys.executable, TOOL, log),
                                shell=True, stderr=subprocess.PIPE)
        self.assert_one_line_error(result, "standard output")

    def test_a_failed_write_leaves_no_file(self):
        out = os.path.join(self.dir.name, "half.csv")
        with open(out, "w") as f:
            f.write("the old file\n")

        def fill(f):
            f.write("part of it\n")
            raise OSError(28, "No space left on device")
        with self.assertRaises(talvex.ReportError) as e:
            outputs.write_file(out, fill)
        self.assertIn("No space left", str(e.exception))
        self.assertEqual(os.listdir(self.dir.name), ["half.csv"])
        with open(out) as f:
            self.assertEqual(f.read(), "the old file\n")  # untouched
        # A directory that cannot be written to: the error, no traceback.
        locked = os.path.join(self.dir.name, "locked")
        os.mkdir(locked)
        os.chmod(locked, stat.S_IRUSR | stat.S_IXUSR)
        if os.geteuid() != 0:
            log = self.write("s.log", SUMMARY)
            self.assert_one_line_error(run_tool("--csv", log, "-o",
                                                os.path.join(locked, "x.csv")), "x.csv")


class TargetTest(FilesTestCase):
    """Where the output goes: a regular file is replaced whole (keeping its mode, a symbolic
    link followed); any other target (a device, a FIFO, a descriptor) is written in place."""

    def setUp(self):
        super().setUp()
        self.log = self.write("s.log", SUMMARY)
        self.csv = outputs.csv_text(parse1(SUMMARY)).encode()

    def csv_to(self, out, **kw):
        return subprocess.run([sys.executable, TOOL, "--csv", self.log, "-o", out],
                              capture_output=True, timeout=120, **kw)

    def test_the_mode_of_a_replaced_file_is_kept(self):
        out = self.write("kept.csv", "old\n")
        os.chmod(out, 0o640)
        result = self.csv_to(out, preexec_fn=lambda: os.umask(0o022))
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o640)
        with open(out, "rb") as f:
            self.assertEqual(f.read(), self.csv)
        new = os.path.join(self.dir.name, "new.csv")
        self.csv_to(new, preexec_fn=lambda: os.umask(0o027))
        self.assertEqual(stat.S_IMODE(os.stat(new).st_mode), 0o640)

    def test_a_symbolic_link_is_followed(self):
        target = self.write("real/target.csv", "old\n")
        link = os.path.join(self.dir.name, "link.csv")
        os.symlink(os.path.join("real", "target.csv"), link)
        dangling = os.path.join(self.dir.name, "dangling.csv")
        os.symlink(os.path.join("real", "later.csv"), dangling)
        for path in (link, dangling):
            with self.subTest(os.path.basename(path)):
                result = self.csv_to(path)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(os.path.islink(path))
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), self.csv)
        self.assertEqual(sorted(os.listdir(os.path.dirname(target))), ["later.csv", "target.csv"])

    def test_a_fifo_is_written_in_place(self):
        fifo = os.path.join(self.dir.name, "fifo")
        os.mkfifo(fifo)
        # The reading end, open before the tool runs (so that its open does not wait), read
        # once it is done: the CSV fits in the pipe.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            result = self.csv_to(fifo)
            got = b""
            while True:
                try:
                    part = os.read(reader, 1 << 16)
                except BlockingIOError:
                    break
                if not part:
                    break
                got += part
        finally:
            os.close(reader)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))
        self.assertEqual(got, self.csv)

    @unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0,
                         "making a device node needs root")
    def test_a_device_is_written_in_place(self):
        # A node of the device /dev/full in the scratch folder: what the trace writes there
        # fails as the device fails it, and the node stays.
        node = os.path.join(self.dir.name, "full")
        try:
            os.mknod(node, stat.S_IFCHR | 0o666, os.makedev(1, 7))
        except OSError as e:
            self.skipTest("cannot make a device node here: %s" % e.strerror)
        result = subprocess.run([sys.executable, TOOL, self.log, "--trace", node],
                                capture_output=True, timeout=120)
        self.assert_one_line_error(result, node, "No space left on device")
        self.assertTrue(stat.S_ISCHR(os.stat(node).st_mode))
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["full", "s.log"])

    def test_a_descriptor_is_written_as_it_is(self):
        # A link to /dev/stdout, also where standard output appends to a file.
        link = os.path.join(self.dir.name, "out")
        os.symlink("/dev/stdout", link)
        result = self.csv_to(link)
        self.assertEqual((result.returncode, result.stdout), (0, self.csv), result.stderr)
        self.assertTrue(os.path.islink(link))
        appended = self.write("all.csv", "before\n")
        with open(appended, "ab") as f:
            result = subprocess.run([sys.executable, TOOL, "--csv", self.log, "-o", link],
                                    stdout=f, stderr=subprocess.PIPE, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(appended, "rb") as f:
            self.assertEqual(f.read(), b"before\n" + self.csv)
        fd_link = os.path.join(self.dir.name, "fd")
        os.symlink("/proc/self/fd/1", fd_link)
        result = self.csv_to(fd_link)
        self.assertEqual((result.returncode, result.stdout), (0, self.csv), result.stderr)

    def test_dash_is_standard_output(self):
        self.assertEqual(self.csv_to("-").stdout, self.csv)
        result = subprocess.run([sys.executable, TOOL, self.log, "--trace", "-"],
                                capture_output=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("traceEvents", json.loads(result.stdout))
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["s.log"])

    @unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
    def test_a_picture_to_standard_output(self):
        for fmt, magic in (("png", b"\x89PNG\r\n\x1a\n"), ("svg", b"<?xml"), ("pdf", b"%PDF")):
            with self.subTest(fmt):
                result = subprocess.run([sys.executable, TOOL, self.log, "-o", "-", "--format",
                                         fmt], capture_output=True, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith(magic), result.stdout[:20])
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["s.log"])


if __name__ == "__main__":
    unittest.main()
