"""Phases (talvex.phases and the phase CSV): exact totals of a record, spreads over the ranks of
one job, a job summary's phases longest first, runs side by side without an imbalance, and
all in linear time."""

import unittest

from support import JOB_RECORD, FilesTestCase, outputs, phases, read, record, runs_of

STEPS = [("start", 0, 1, 1), ("assemble", 1000, 1, 3), ("solve", 3500, 1, 4),
         ("assemble", 4501, 1, 2), ("solve", 7002, 1, 2), ("write", 7003, 1, 2)]
SLOW = [("start", 0, 1, 1), ("assemble", 3000, 1, 1), ("solve", 3100, 1, 1),
        ("only here", 3200, 1, 1)]


class PhasesTest(FilesTestCase):
    def test_phases_of_a_record_are_exact(self):
        log = read(record(STEPS))
        by_message = {p["message"]: p for p in phases.phases_of(log)}
        self.assertNotIn("start", by_message)  # checkpoint 0 has no step
        self.assertEqual((by_message["assemble"]["calls"], by_message["assemble"]["total_us"]),
                         (2, 2001))
        self.assertEqual((by_message["solve"]["total_us"], by_message["solve"]["max_us"]),
                         (5001, 2501))
        self.assertEqual(sum(p["total_us"] for p in by_message.values()), 7003)
        self.assertEqual(outputs.phases_csv_text(runs_of([log])),
                         "message,calls,untimed,total_ms,mean_ms,max_ms,"
                         "resident_increment_kib\r\n"
                         "solve,2,0,5.001,2.500,2.501,1\r\n"
                         "assemble,2,0,2.001,1.000,1.001,0\r\n"
                         "write,1,0,0.001,0.001,0.001,0\r\n")

    def test_phases_over_the_ranks_of_one_job(self):
        p0 = self.write("r0.jsonl", record(STEPS, [("rank", "0")]))
        p1 = self.write("r1.jsonl", record(SLOW, [("rank", "1")]))
        result = self.run_ok("--csv", "--phases", p0, p1)
        # A rank that never entered a phase counts 0 there, as the job summary counts it.
        self.assertEqual(result.stdout.decode(),
                         "message,total_ms_min,total_ms_mean,total_ms_max,max_of,calls_min,"
                         "calls_max,imbalance\r\n"
                         "solve,0.100,2.550,5.001,rank 0,1,2,1.96\r\n"
                         "assemble,2.001,2.500,3.000,rank 1,1,2,1.20\r\n"
                         "only here,0.000,0.050,0.100,rank 1,0,1,2.00\r\n"
                         "write,0.000,0.000,0.001,rank 0,0,1,2.00\r\n")

    def test_phases_of_a_job_summary_longest_first(self):
        # The job record lists its phases in order of appearance: the shorter one first.
        job = read(JOB_RECORD.replace(
            '{"phase":"solve"',
            '{"phase":"setup","total_ms":{"min":1,"mean":2.5,"max":4,"sum":5,"max_rank":1},'
            '"calls":{"min":1,"mean":1,"max":1,"sum":2,"max_rank":0},"imbalance":1.6}\n'
            '{"phase":"solve"'), "job.jsonl")
        self.assertEqual([p["message"] for p in job.job_phases], ["setup", "solve"])
        self.assertEqual([p["message"] for p in phases.job_phases(job)], ["solve", "setup"])
        self.assertEqual(outputs.phases_csv_text(runs_of([job])).split("\r\n")[1:3],
                         ["solve,190.000,195.500,201.000,rank 0,1,1,1.03",
                          "setup,1.000,2.500,4.000,rank 1,1,1,1.60"])


class RunsSideBySideTest(FilesTestCase):
    """Records of different runs are runs, not ranks: each run's own totals side by side; a
    phase a run never entered has no total there (not 0 ms), and there is no imbalance."""

    def test_runs_side_by_side(self):
        a = self.write("a.jsonl", record(STEPS, [("run", "a"), ("rank", "0")]))
        b = self.write("b.jsonl", record(SLOW, [("run", "b"), ("rank", "0")]))
        result = self.run_ok("--csv", "--phases", a, b)
        self.assertEqual(result.stdout.decode(),
                         "message,total_ms (a),calls (a),total_ms (b),calls (b)\r\n"
                         "solve,5.001,2,0.100,1\r\n"
                         "assemble,2.001,2,3.000,1\r\n"
                         "only here,,,0.100,1\r\n"
                         "write,0.001,1,,\r\n")
        self.assertNotIn(b"imbalance", result.stdout)
        # Runs of several ranks: each run's mean over its ranks (and the most calls); the
        # longest total in any run first.
        a1 = self.write("a1.jsonl", record(SLOW, [("run", "a"), ("rank", "1")]))
        rows = self.run_ok("--csv", "--phases", a, a1, b).stdout.decode().split("\r\n")
        self.assertEqual(rows[1:3], ["assemble,2.500,2,3.000,1", "solve,2.550,2,0.100,1"])

    def test_records_without_labels_are_runs(self):
        # The example pipeline's records carry no rank: two of its runs are two runs.
        one = self.write("one.jsonl", record(STEPS, [("program", "p")]))
        two = self.write("two.jsonl", record(SLOW, [("program", "p")]))
        header = self.run_ok("--csv", "--phases", "one.jsonl", "two.jsonl",
                             cwd=self.dir.name).stdout.decode().split("\r\n")[0]
        self.assertEqual(header, "message,total_ms (one.jsonl),calls (one.jsonl),"
                                 "total_ms (two.jsonl),calls (two.jsonl)")
        del one, two

    def test_a_job_record_among_runs(self):
        job = read(JOB_RECORD, "job.jsonl")
        run = read(record(STEPS, [("run", "a"), ("rank", "0")]), "a.jsonl")
        side = phases.runs_side_by_side(runs_of([run, job]))
        self.assertEqual([(m, [t and t["total_us"] for t in totals]) for m, totals in side],
                         [("solve", [5001, 195500]), ("assemble", [2001, None]),
                          ("write", [1, None])])


class LinearTimeTest(unittest.TestCase):
    """Phases over inputs of many distinct messages: linear time (the quadratic way took 99 s
    for 2 inputs of 40,000 messages; these would take minutes)."""

    def test_many_distinct_messages(self):
        n = 60000
        logs = []
        for r in range(2):
            steps = [("start", 0, 1, 1)] + [("m%d" % ((i + r * 7) % n), i + 1, 1, 1)
                                            for i in range(n)]
            logs.append(read(record(steps, [("rank", str(r))]), "r%d.jsonl" % r))
        spread = phases.phase_spread(logs)
        self.assertEqual(len(spread), n)
        self.assertEqual({p["calls"] for p in spread}, {(1, 1)})
        for log, run in zip(logs, ("a", "b")):
            log.labels = {"run": run, "rank": "0"}
        side = phases.runs_side_by_side(runs_of(logs))
        self.assertEqual(len(side), n)
        self.assertTrue(all(None not in totals for _, totals in side))


if __name__ == "__main__":
    unittest.main()
