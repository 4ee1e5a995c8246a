"""The text reader's rules (talvex.text), one test each (each fails when its rule alone is
removed): the forms of report lines, the rule that a summary wins over checkpoint texts, the
launchers' prefixes, appended runs, real output of the examples and of a host under
digit-grouping locales."""

import math
import os
import re
import subprocess
import unittest

from support import (EXAMPLE, SUMMARY, TEXTS, FilesTestCase, csv_rows, outputs, parse1,
                     run_tool, runs_of, talvex, texts)

HOST = os.environ.get("TALVEX_PLOT_HOST")  # the locale host the tests build
PIPELINE = os.environ.get("TALVEX_PIPELINE")  # the example pipeline


MPI_11 = """\
Job summary: 2 processes on 1 node
Per process min/mean/max; (rank r) holds the max, the lowest such rank.
TICK: 0/0/0 ms (this: 0/0/0 ms, slowest rank 0) start
MEM: res=12460/12464/12468K (rank 0), size=180872/180872/180872K (rank 0), job: res=24928K, size=361744K, fullest node: res=24928K start
TICK: 10/16/22 ms (this: 10/16/22 ms, slowest rank 1) generated
MEM: res=16440/18390/20340K (rank 1), size=184780/186734/188688K (rank 1), job: res=36780K, size=373468K, fullest node: res=36780K generated
TICK: 59/90.5/122 ms (this: 49/74.5/100 ms, slowest rank 1) sorted
MEM: res=16440/18390/20340K (rank 1), size=184780/186734/188688K (rank 1), job: res=36780K, size=373468K, fullest node: res=36780K sorted
Peak resident: 16288/18224/20160K (rank 1), job: 36448K
"""


MPI_12 = """\
Job summary: 4 processes on 1 node
Each figure is min/mean/max over the processes, and (rank r) is the lowest rank holding the max.
TICK: 0.000/0.000/0.000 ms (this: 0.000/0.000/0.000 ms, longest step: rank 0) start
MEM: res=500/505.5/510K (rank 1), size=1000/1050/1100K (rank 1), peak=600/650.25/700K (rank 2), job: res=2022K, size=4200K, fullest node: res=2022K, node peak at most 2601K start
TICK: 1234567.890/1234570.001/1234600.000 ms (this: 1234567.890/1234570.001/1234600.000 ms, longest step: rank 3) (messages differ across ranks) solve
MEM: res=4474208/4474208.25/4474209K (rank 0), size=4474208/4474208/4474208K (rank 0), peak=4474300/4474300/4474300K (rank 0), job: res=17896833K, size=17896832K, fullest node: res=17896833K, node peak at most 17897200K (messages differ across ranks) solve
Peak resident: 4474300/4474300/4474300K (rank 0), job: 17897200K
Phases:
PHASE: 1000.000/1500.250/2100.500 ms (rank 3), imbalance 1.40, calls 10/12 solve
PHASE: 3.000/3.000/3.000 ms (rank 0), imbalance 1.00, calls 1/1 write $5 and $6
"""

# Since 1.3: ranks without a figure, a phase no rank timed, totals at or below 0.
MPI_13 = """\
Job summary: 2 processes on 1 node
Each figure is min/mean/max over the processes, and (rank r) is the lowest rank holding the max.
TICK: 0.000/0.000/0.000 ms (this: 0.000/0.000/0.000 ms, longest step: rank 0) start
MEM: res=10/10/10K (rank 0) (no figure on 1 rank), size=100/100/100K (rank 0), job: res=10K, size=200K, fullest node: res=10K start
TICK: nan/nan/nan ms (no figure on 2 ranks) (this: nan/nan/nan ms (no figure on 2 ranks), longest step: rank -) step
MEM: res=20/20/20K (rank 0), size=100/100/100K (rank 0), job: res=40K, size=200K, fullest node: res=40K step
TICK: 5.000/5.000/5.000 ms (this: -1.000/-0.500/0.000 ms, longest step: rank 0) back
MEM: res=20/20/20K (rank 0), size=100/100/100K (rank 0), job: res=40K, size=200K, fullest node: res=40K back
Peak resident: 12992/13039/13084K (rank 0), job: 26078K
Phases:
PHASE: -1.000/-0.500/0.000 ms (rank 1), imbalance -, calls 0/1 back
PHASE: nan/nan/nan ms (rank -) (no figure on 2 ranks), imbalance -, calls 1/1, 2 untimed step
"""


def figures(log):
    return [(c.message, c.from_start_ms, c.this_ms, c.size_kib, c.resident_kib,
             c.size_inc_kib, c.resident_inc_kib) for c in log.checkpoints]


class ParserTest(unittest.TestCase):
    def test_forms_of_report_lines(self):
        # (name, log text, the figures of every checkpoint)
        cases = [
            ("a lone time summary",
             "TICK: 0 ms (this: 0 ms) start\nTICK: 500 ms (this: 500 ms) read\n",
             [("start", 0, 0, None, None, None, None),
              ("read", 500, 500, None, None, None, None)]),
            ("a lone memory summary, negative increments and fractions",
             "MEM: total: size=800K, res=480K increment: size=0K, res=0K start\n"
             "MEM: total: size=0.5K, res=1e+07K increment: size=-799.5K, res=9.99952e+06K x\n",
             [("start", None, None, 800, 480, 0, 0),
              ("x", None, None, 0.5, 1e7, -799.5, 9.99952e6)]),
            ("checkpoint texts only, exponent form",
             "Time: TICK: 0 ms (this: 0 ms) s\n"
             "Memory: MEM: total: size=1.54172e+06K, res=2K increment: size=0K, res=0K s\n",
             [("s", 0, 0, 1541720, 2, 0, 0)]),
            ("prefixes of a logging framework",
             "2026-12-22T10:00:00Z INFO [rank 3] Time: TICK: 1 ms (this: 1 ms) a b\n"
             "2026-12-22T10:00:00Z INFO [rank 3] Memory: MEM: total: size=9K, res=8K "
             "increment: size=1K, res=-1K a b\n",
             [("a b", 1, 1, 9, 8, 1, -1)]),
            ("messages holding 'K ', 'ms' and the other kind's mark",
             "TICK: 3 ms (this: 2 ms) TICK: 9 ms (this: 1 ms) and 7K of MEM: total: size=1K\n"
             "\nMemory usage:\n"
             "MEM: total: size=7K, res=6K increment: size=0K, res=0K TICK: 9 ms (this: 1 ms) "
             "and 7K of MEM: total: size=1K\n",
             [("TICK: 9 ms (this: 1 ms) and 7K of MEM: total: size=1K", 3, 2, 7, 6, 0, 0)]),
            ("an empty message keeps its place",
             "TICK: 0 ms (this: 0 ms) \n", [("", 0, 0, None, None, None, None)]),
            ("digits grouped by ',' (en_US)",
             "TICK: 1,234 ms (this: 1,234 ms) x\n\nMemory usage:\n"
             "MEM: total: size=1,234.5K, res=123,456K increment: size=-1,000K, res=0K x\n",
             [("x", 1234, 1234, 1234.5, 123456, -1000, 0)]),
            ("digits grouped by '.', decimal ',' (de_DE)",
             "TICK: 1.234.567 ms (this: 1.234 ms) x\n\nMemory usage:\n"
             "MEM: total: size=2.500,25K, res=1.234,5K increment: size=1.500,25K, res=1.234K x\n",
             [("x", 1234567, 1234, 2500.25, 1234.5, 1500.25, 1234)]),
            ("digits grouped by a space (fr_FR)",
             "TICK: 12 345 ms (this: 5 ms) y\n", [("y", 12345, 5, None, None, None, None)]),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(figures(parse1(text, "case")), want)

    def test_not_a_number_and_infinity(self):
        log = parse1("MEM: total: size=nanK, res=infK increment: size=-nanK, res=-infK m\n")
        c = log.checkpoints[0]
        self.assertTrue(math.isnan(c.size_kib) and math.isnan(c.size_inc_kib))
        self.assertEqual((c.resident_kib, c.resident_inc_kib), (math.inf, -math.inf))

    def test_the_last_summary_wins_and_nothing_counts_twice(self):
        log = parse1(EXAMPLE, "example")
        self.assertEqual([c.message for c in log.checkpoints],
                         ["start", "generated 200000 records", "sorted by key"])
        self.assertEqual(figures(log)[0], ("start", 0, 0, 5728, 3356, 0, 0))
        # Two summaries of a growing job, the later repeating the earlier's checkpoints: the
        # later one is used, each checkpoint once.
        texts, summary = EXAMPLE.split("\n\n", 1)
        grown = (EXAMPLE + "Time: TICK: 30 ms (this: 4 ms) sorted again\n"
                 "Memory: MEM: total: size=10416K, res=8310K increment: size=0K, res=2K sorted "
                 "again\n\n" +
                 summary.replace("sorted by key\n\n", "sorted by key\n"
                                 "TICK: 30 ms (this: 4 ms) sorted again\n\n") +
                 "MEM: total: size=10416K, res=8310K increment: size=0K, res=2K sorted again\n")
        log = parse1(grown)
        self.assertEqual([c.message for c in log.checkpoints],
                         ["start", "generated 200000 records", "sorted by key", "sorted again"])
        self.assertEqual(log.labels, {})

    def test_checkpoint_texts_are_used_without_a_summary(self):
        texts = EXAMPLE.split("\n\n")[0] + "\n"
        log = parse1(texts)
        self.assertEqual(figures(log), [
            ("generated 200000 records", 10, 10, 10416, 8108, 4688, 4752),
            ("sorted by key", 26, 16, 10416, 8308, 0, 200)])

    def test_mpi_job_summary(self):
        text = ("Job summary: 2 processes on 2 nodes\n"
                "Per process min/mean/max; (rank r) holds the max, the lowest such rank.\n"
                "TICK: 0/0/0 ms (this: 0/0/0 ms, slowest rank 0) start\n"
                "MEM: res=500/505/510K (rank 1), size=1000/1050/1100K (rank 1), job: res=1010K, "
                "size=2100K, fullest node: res=510K start\n"
                "TICK: 300/320/340 ms (this: 190/195/200 ms, slowest rank 0) solve\n"
                "MEM: res=599/599.5/600K (rank 0), size=1500/1500.5/1501K (rank 1), job: "
                "res=1199K, size=3001K, fullest node: res=600K solve\n"
                "Peak resident: 4000/4500/5000K (rank 1), job: 9000K\n")
        log = parse1(text, "job")
        self.assertEqual([c.message for c in log.checkpoints], ["start", "solve"])
        j = log.job[1]
        self.assertEqual(j["this_ms"], (190, 195, 200))
        self.assertEqual(j["resident_kib"], (599, 599.5, 600))
        self.assertEqual((j["resident_rank"], j["size_rank"], j["longest_step_rank"]),
                         (0, 1, 0))
        self.assertEqual(j["node_resident_kib_max"], 600)
        self.assertEqual(outputs.csv_text(log).split("\r\n")[2],
                         "1,solve,300.000,320.000,340.000,190.000,195.000,200.000,0,599,599.5,600,"
                         "0,1500,1500.5,1501,1,1199,3001,600,0")


class TextRulesTest(FilesTestCase):
    def test_summary_lines_pair_only_when_they_hold_the_same_checkpoints(self):
        # A stray memory line inside the summary: an error naming it, never a wrong pairing.
        stray = SUMMARY.replace("MEM: total: size=900K",
                                "MEM: total: size=1K, res=1K increment: size=0K, res=0K other\n"
                                "MEM: total: size=900K")
        with self.assertRaises(talvex.ReportError) as e:
            texts.parse(stray, "s.log")
        self.assertIn("s.log:8:", str(e.exception))  # the stray line
        # Lengths that differ are an error too.
        short = SUMMARY.rsplit("MEM:", 1)[0]
        with self.assertRaises(talvex.ReportError) as e:
            texts.parse(short, "s.log")
        self.assertIn("3 time lines and 2 memory lines", str(e.exception))
        # With complete checkpoint texts beside it, those are read, and a note says so.
        path = self.write("both.log", TEXTS + "\n" + stray)
        result = run_tool("--csv", path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("do not pair; the checkpoint texts are read", result.stderr.decode())
        self.assertEqual(result.stdout.decode().split("\r\n")[1:3],
                         ["1,read,5.000,5.000,900,500,100,20",
                          "2,solve,9.000,4.000,950,510,50,10"])

    def test_lines_that_merely_hold_a_mark_are_ignored(self):
        noisy = ("DEBUG TICK: handler armed\nMEM: 12 GB free on the node\n" + SUMMARY +
                 "trace: PEAK: res=soon\n")
        self.assertEqual(csv_rows(noisy), csv_rows(SUMMARY))
        # A report line cut short is still an error.
        with self.assertRaises(talvex.ReportError):
            texts.parse(SUMMARY + "TICK: 12 ms (this:\n")

    def test_grouping_is_evidence_and_an_undecided_mark_fails(self):
        # "164.932K" alone: grouped (de_DE) or decimal? Refused, pointing at records.
        lone = "MEM: total: size=164.932K, res=3K increment: size=0K, res=0K start\n"
        with self.assertRaises(talvex.ReportError) as e:
            texts.parse(lone, "g.log")
        self.assertIn("write records", str(e.exception))
        self.assertIn("std::locale::classic()", str(e.exception))
        # Other evidence settles it either way.
        de = lone + "MEM: total: size=1.004,5K, res=3K increment: size=-163.927,5K, res=0K x\n"
        self.assertEqual(csv_rows(de)[0].split(",")[4], "164932")
        c = lone + "MEM: total: size=164.93K, res=3K increment: size=-0.002K, res=0K x\n"
        self.assertEqual(csv_rows(c)[0].split(",")[4], "164.932")
        # The two marks used both ways is an error too.
        both = de + "MEM: total: size=1.5K, res=3K increment: size=0K, res=0K y\n"
        with self.assertRaises(talvex.ReportError):
            texts.parse(both)

    def test_lines_of_several_ranks_are_split_never_mixed(self):
        tagged = "".join("[1,%d]<stdout>:%s\n" % (r, line) for line in TEXTS.splitlines()
                         for r in (0, 1))
        logs = texts.parse(tagged, "tag.log")
        self.assertEqual([log.labels for log in logs], [{"rank": "0"}, {"rank": "1"}])
        self.assertEqual([len(log.checkpoints) for log in logs], [2, 2])
        # A logging framework's rank that varies.
        prefixed = "".join("I [rank %d] %s\n" % (r, line) for line in TEXTS.splitlines()
                           for r in (3, 5))
        self.assertEqual([log.labels["rank"] for log in texts.parse(prefixed)], ["3", "5"])
        # CSV takes one run: a clear error, not a mixture.
        path = self.write("tag.log", tagged)
        self.assert_one_line_error(run_tool("--csv", path), "2 runs", "rank 0, rank 1")
        # A report with no rank among ranked lines cannot be placed.
        with self.assertRaises(talvex.ReportError):
            texts.parse(tagged + TEXTS.splitlines()[0] + "\n")

    def test_a_cut_summary_does_not_win_over_complete_texts(self):
        more = TEXTS + ("Time: TICK: 12 ms (this: 3 ms) write\n"
                        "Memory: MEM: total: size=960K, res=512K increment: size=10K, res=2K "
                        "write\n")
        log = texts.parse(more + "\n" + SUMMARY.split("TICK: 9")[0].rstrip("\n") + "\n")[0]
        self.assertEqual([c.message for c in log.checkpoints], ["read", "solve", "write"])
        # A complete summary wins over the texts before it, and keeps checkpoint 0.
        log = texts.parse(TEXTS + "\n" + SUMMARY)[0]
        self.assertEqual([c.message for c in log.checkpoints], ["start", "read", "solve"])

    def test_a_lone_log_printed_as_it_goes_keeps_all_its_lines(self):
        lines = ["TICK: %d ms (this: 5 ms) step %d" % (5 * i, i) for i in range(1, 6)]
        log_text = "".join("working on part %d\n%s\n" % (i, line)
                           for i, line in enumerate(lines))
        log = parse1(log_text)
        self.assertEqual([c.message for c in log.checkpoints],
                         ["step %d" % i for i in range(1, 6)])

    def test_texts_without_checkpoint_0_are_numbered_from_1(self):
        rows = csv_rows(TEXTS)
        self.assertEqual([r.split(",")[0] for r in rows], ["1", "2"])
        log = texts.parse(TEXTS)[0]
        self.assertEqual(log.first_index, 1)

    def test_en_in_grouping_reads_right(self):
        log_text = ("TICK: 0 ms (this: 0 ms) start\nTICK: 12,34,568 ms (this: 12,34,568 ms) run\n"
                "\nMemory usage:\n"
                "MEM: total: size=5,736K, res=3,368K increment: size=0K, res=0K start\n"
                "MEM: total: size=1,64,932K, res=9,99,999K increment: size=1,59,196K, "
                "res=9,96,631K run\n")
        self.assertEqual(csv_rows(log_text)[1],
                         "1,run,1234568.000,1234568.000,164932,999999,159196,996631")


def interleaved(prefixes, lines):
    """The lines of several ranks as a launcher interleaves them: each line of every rank in
    turn, behind that rank's prefix."""
    return "".join(prefix + line + "\n" for line in lines for prefix in prefixes)


class LauncherPrefixTest(FilesTestCase):
    """Lines of several ranks behind a launcher's prefix are split into one run per rank:
    never a phase's calls doubled, never the rows of two ranks numbered as one run's."""

    def test_every_launchers_prefix_splits_the_ranks(self):
        lines = TEXTS.splitlines()
        cases = [
            ("srun --label", ["0: ", "11: "]),
            ("srun --label, padded", [" 0: ", "11: "]),
            ("MPICH -prepend-rank", ["[0] ", "[11] "]),
            ("mpirun --tag-output", ["[1,0]<stdout>:", "[1,11]<stdout>:"]),
            ("mpirun --tag-output --timestamp-output",
             ["Fri Dec 25 00:57:02 2026[1,0]<stdout>:", "Fri Dec 25 00:57:03 2026[1,11]<stdout>:"]),
            ("a newer mpirun's tag", ["[prterun-node-4711@1,0]<stdout>: ",
                                      "[prterun-node-4711@1,11]<stdout>: "]),
        ]
        for what, prefixes in cases:
            with self.subTest(what):
                logs = texts.parse(interleaved(prefixes, lines), "ranks.log")
                self.assertEqual([log.labels for log in logs], [{"rank": "0"}, {"rank": "11"}])
                for log in logs:
                    self.assertEqual([(c.message, c.from_start_ms, c.this_ms, c.resident_kib)
                                      for c in log.checkpoints],
                                     [("read", 5, 5, 500), ("solve", 9, 4, 510)])
                    self.assertEqual(log.first_index, 1)
                # A summary behind the prefixes too, with the launcher's own lines between.
                summary = interleaved(prefixes, SUMMARY.splitlines())
                logs = texts.parse("launcher started\n" + summary + "launcher done\n")
                self.assertEqual([len(log.checkpoints) for log in logs], [3, 3])
                # One rank: its prefix is taken off, and it is one run.
                log = parse1(interleaved(prefixes[:1], lines))
                self.assertEqual([c.message for c in log.checkpoints], ["read", "solve"])

    def test_the_phases_of_ranks_are_not_added_up(self):
        path = self.write("srun.log", interleaved(["0: ", "1: "], TEXTS.splitlines()))
        result = self.run_ok("--csv", "--phases", path)
        rows = result.stdout.decode().split("\r\n")
        self.assertEqual(rows[0].split(",")[:5],
                         ["message", "total_ms_min", "total_ms_mean", "total_ms_max", "max_of"])
        self.assertEqual(rows[1].split(",")[5:7], ["1", "1"])  # one call on each rank

    def test_interleaved_summaries_and_texts_read_per_rank(self):
        # A lone log's checkpoint texts, then its summaries, of every rank: line by line
        # (two ranks) and at random (four ranks; a fixed seed), as the launcher forwards them.
        import random
        lines = EXAMPLE.splitlines()
        alone = [(c.message, c.from_start_ms, c.this_ms, c.size_kib, c.resident_kib)
                 for c in parse1(EXAMPLE).checkpoints]
        self.assertEqual(len(alone), 3)
        for style, prefix in (("srun --label", "%d: "), ("mpirun --tag-output",
                                                         "[1,%d]<stdout>:")):
            for ranks, seed in ((2, None), (4, 7), (4, 8)):
                with self.subTest(style, ranks=ranks, seed=seed):
                    if seed is None:
                        text = interleaved([prefix % r for r in range(ranks)], lines)
                    else:
                        rng = random.Random(seed)
                        left = {r: list(lines) for r in range(ranks)}
                        out = []
                        while left:
                            r = rng.choice(sorted(left))
                            out.append(prefix % r + left[r].pop(0) + "\n")
                            if not left[r]:
                                del left[r]
                        text = "".join(out)
                    logs = texts.parse(text, "ranks.log")
                    self.assertEqual([log.labels for log in logs],
                                     [{"rank": str(r)} for r in range(ranks)])
                    for log in logs:
                        self.assertEqual(log.first_index, 0)
                        self.assertEqual([(c.message, c.from_start_ms, c.this_ms, c.size_kib,
                                           c.resident_kib) for c in log.checkpoints], alone)

    def test_ranks_without_a_prefix_are_refused(self):
        lines = EXAMPLE.splitlines()
        cases = [("line by line", interleaved(["", ""], lines)),
                 ("checkpoint texts", interleaved(["", ""], TEXTS.splitlines())),
                 ("a slower rank's texts between", TEXTS.replace(
                     "Time: TICK: 9 ms", "Time: TICK: 7 ms (this: 7 ms) read\nMemory: MEM: "
                     "total: size=900K, res=500K increment: size=100K, res=20K read\n"
                     "Time: TICK: 9 ms"))]
        for what, log_text in cases:
            with self.subTest(what):
                self.write("u.log", log_text)
                self.assert_one_line_error(run_tool("--csv", "u.log", cwd=self.dir.name),
                                           "u.log:", "cannot be told apart",
                                           "mpirun --tag-output", "srun --label")
        # One process's own lines still read, also with a clock that steps back.
        back = ("Time: TICK: 5 ms (this: 5 ms) a\nTime: TICK: 3 ms (this: -2 ms) b\n"
                "Time: TICK: 9 ms (this: 6 ms) c\n")
        self.assertEqual([c.this_ms for c in parse1(back).checkpoints], [5, -2, 6])

    def test_prefixes_that_cannot_be_told_apart_are_refused(self):
        lines = TEXTS.splitlines()
        cases = [
            ("two launchers' prefixes", interleaved(["0: ", "[1] "], lines),
             ("p.log:2:", "cannot be told apart")),
            ("a report without the prefix among prefixed ones",
             interleaved(["[1,0]<stdout>:", "[1,1]<stdout>:"], lines) + lines[0] + "\n",
             ("p.log:9:", "without the prefix", "cannot be told apart")),
            ("an unprefixed run before the ranks' lines",
             TEXTS + interleaved(["0: ", "1: "], lines), ("p.log:1:", "cannot be told apart")),
        ]
        for what, log_text, parts in cases:
            with self.subTest(what):
                self.write("p.log", log_text)
                self.assert_one_line_error(run_tool("--csv", "--phases", "p.log",
                                                    cwd=self.dir.name), *parts)


def appended(*outputs_of_runs):
    return "".join(outputs_of_runs)


class AppendedRunsTest(FilesTestCase):
    """Runs appended to one log are runs of their own: a first step (its time since the start
    equals its step) below the time before starts a run, as does a summary that does not
    repeat the one before it."""

    def test_runs_appended_are_split(self):
        later = TEXTS.replace("TICK: 5 ms (this: 5 ms)", "TICK: 7 ms (this: 7 ms)").replace(
            "TICK: 9 ms (this: 4 ms)", "TICK: 1235 ms (this: 1228 ms)")
        cases = [
            ("checkpoint texts", appended(TEXTS, later), [2, 2]),
            ("texts and summaries", appended(EXAMPLE, "\n", EXAMPLE), [3, 3]),
            ("summaries alone", appended(SUMMARY, "\n", SUMMARY.replace("res=500K", "res=501K")),
             [3, 3]),
            ("a summary, then a run's texts and summary",
             appended(SUMMARY, "\n", TEXTS, "\n", SUMMARY.replace("TICK: 9 ms (this: 4 ms)",
                                                                  "TICK: 8 ms (this: 3 ms)")),
             [3, 3]),
            ("three runs", appended(TEXTS, TEXTS, TEXTS), [2, 2, 2]),
        ]
        for what, log_text, counts in cases:
            with self.subTest(what):
                logs = texts.parse(log_text, "a.log")
                self.assertEqual([len(log.checkpoints) for log in logs], counts)
                self.assertEqual([log.labels for log in logs],
                                 [{"run": str(k)} for k in range(1, len(counts) + 1)])
                self.assertEqual([log.name for log in logs][:2], ["a.log run 1", "a.log run 2"])
        logs = texts.parse(appended(TEXTS, later))
        self.assertEqual([c.from_start_ms for c in logs[1].checkpoints], [7, 1235])

    def test_one_run_stays_one(self):
        cases = [
            ("a clock that steps back",
             "Time: TICK: 5 ms (this: 5 ms) a\nTime: TICK: 9 ms (this: 4 ms) b\n"
             "Time: TICK: 7 ms (this: -2 ms) c\nTime: TICK: 8 ms (this: 1 ms) d\n"),
            ("a summary after its texts", TEXTS + "\n" + SUMMARY),
            ("a cut summary", SUMMARY.split("TICK: 9")[0] + "\n" + SUMMARY),
        ]
        for what, log_text in cases:
            with self.subTest(what):
                log = parse1(log_text)
                self.assertEqual(log.labels, {})

    def test_runs_of_ranks(self):
        # Each rank's lines hold two runs: two runs of two ranks each.
        log_text = interleaved(["0: ", "1: "], TEXTS.splitlines() * 2)
        logs = texts.parse(log_text, "job.log")
        self.assertEqual([log.labels for log in logs],
                         [{"run": "1", "rank": "0"}, {"run": "2", "rank": "0"},
                          {"run": "1", "rank": "1"}, {"run": "2", "rank": "1"}])
        runs = runs_of(logs)
        self.assertEqual([(label, [log.labels["rank"] for log in ranks]) for label, ranks in runs],
                         [("job.log run 1", ["0", "1"]), ("job.log run 2", ["0", "1"])])

    def test_job_summaries_appended(self):
        second = MPI_11.replace("10/16/22 ms", "11/16/21 ms")
        logs = texts.parse(MPI_11 + second, "jobs.log")
        self.assertEqual([log.kind for log in logs], ["job", "job"])
        self.assertEqual(logs[1].job[1]["from_start_ms"], (11, 16, 21))
        # The same summary printed twice is one.
        self.assertEqual(len(texts.parse(MPI_11 + MPI_11)), 1)

    def test_the_tool_on_appended_runs(self):
        path = self.write("two.log", appended(TEXTS, TEXTS.replace("res=510K", "res=520K")))
        self.assert_one_line_error(run_tool("--csv", path), "2 runs")
        result = self.run_ok("--csv", "--phases", "two.log", cwd=self.dir.name)
        self.assertEqual(result.stdout.decode(),
                         "message,total_ms (two.log run 1),calls (two.log run 1),"
                         "total_ms (two.log run 2),calls (two.log run 2)\r\n"
                         "read,5.000,1,5.000,1\r\n"
                         "solve,4.000,1,4.000,1\r\n")


class RealOutputTest(FilesTestCase):
    """What the library writes, fed to the tool: the example pipeline and a host with known
    figures, under the classic locale and under locales that group digits."""

    @unittest.skipUnless(HOST, "the locale host is not built (TALVEX_PLOT_HOST)")
    def test_host_under_grouping_locales(self):
        def run(style):
            out = subprocess.run([HOST, style], capture_output=True, check=True).stdout
            return out.decode()
        classic = csv_rows(run("c"))
        self.assertEqual(classic[1],
                         "1,read input,1234.000,1234.000,164932,12345,159196,8977")
        self.assertEqual(classic[2].split(",")[4], "4474210")  # what six digits keep
        for style in ("de", "fr", "en_US", "en_IN"):
            with self.subTest(style):
                output = run(style)
                if style != "en_IN":
                    self.assertNotEqual(output, run("c"))
                self.assertEqual(csv_rows(output), classic)
        # The texts printed as they went, alone, read the same from checkpoint 1 on.
        for style in ("c", "de", "en_IN"):
            texts = run(style).split("\n\n")[0] + "\n"
            self.assertEqual(csv_rows(texts), classic[1:])

    @unittest.skipUnless(PIPELINE, "the example pipeline is not built (TALVEX_PIPELINE)")
    def test_example_pipeline(self):
        output = subprocess.run([PIPELINE, "20000"], capture_output=True,
                                check=True).stdout.decode()
        rows = csv_rows(output)
        # One row per checkpoint of the time summary, whatever steps the example has.
        summary = output.split("Time summary:\n", 1)[1].split("\n\n", 1)[0]
        self.assertEqual(len(rows), summary.count("TICK: "))
        self.assertGreaterEqual(len(rows), 6)
        self.assertEqual(rows[0].split(",")[:4], ["0", "start", "0.000", "0.000"])

        # The same output as a locale grouping by "." would write it (all its figures are
        # whole and below 10^6, which the core writes as grouped digits).
        def german(m):
            digits = m.group(0)
            sign = "-" if digits.startswith("-") else ""
            digits = digits.lstrip("-")
            groups = []
            while len(digits) > 3:
                groups.insert(0, digits[-3:])
                digits = digits[:-3]
            return sign + ".".join([digits] + groups)
        figure = re.compile(r"(?<=[=( ])-?\d+(?=K|\s*ms)")
        lines = []
        for line in output.splitlines():
            at = max(line.find("TICK: "), line.find("MEM: "))
            if at < 0:
                lines.append(line)
                continue
            # Only the figures, not the message at the end.
            head = re.match(r".*?(?:ms\) |K (?=[^=]*$))", line)
            cut = head.end() if head else len(line)
            lines.append(figure.sub(german, line[:cut]) + line[cut:])
        grouped = "\n".join(lines) + "\n"
        self.assertNotEqual(grouped, output)
        if any(re.search(r"TICK: \d+\.\d{3} ms", line) for line in lines):
            # A grouped count of milliseconds tells the grouping mark: read right.
            self.assertEqual(csv_rows(grouped), rows)
        else:
            # Nothing tells "10.424K" from ten point four: refused, never read 1000x small.
            with self.assertRaises(talvex.ReportError) as e:
                texts.parse(grouped)
            self.assertIn("write records", str(e.exception))

    def test_mpi_job_summaries(self):
        rows = csv_rows(MPI_11, "mpi.log")
        self.assertEqual(rows[2], "2,sorted,59.000,90.500,122.000,49.000,74.500,100.000,1,16440,"
                                  "18390,20340,1,184780,186734,188688,1,36780,373468,36780,1")
        log = texts.parse(MPI_12, "mpi.log")[0]
        self.assertEqual(log.job_version, "1.2")
        self.assertEqual([c.message for c in log.checkpoints], ["start", "solve"])
        rows = outputs.csv_text(log).split("\r\n")
        self.assertEqual(rows[2], "1,solve,1234567.890,1234570.001,1234600.000,1234567.890,"
                                  "1234570.001,1234600.000,3,4474208,4474208.25,4474209,0,"
                                  "4474208,4474208,4474208,0,17896833,17896832,17896833,false,"
                                  "4474300,4474300,4474300,0,17897200,3")
        self.assertEqual(outputs.phases_csv_text(runs_of([log])).split("\r\n")[1:3],
                         ["solve,1000.000,1500.250,2100.500,rank 3,10,12,1.40",
                          "write $5 and $6,3.000,3.000,3.000,rank 0,1,1,1.00"])

    def test_mpi_job_summary_with_figures_some_ranks_lack(self):
        log = texts.parse(MPI_13, "mpi.log")[0]
        self.assertEqual(log.job_version, "1.2")
        self.assertEqual([c.message for c in log.checkpoints], ["start", "step", "back"])
        self.assertIsNone(log.job[1]["longest_step_rank"])
        self.assertTrue(math.isnan(log.job[1]["this_ms"][1]))
        self.assertEqual(log.job[0]["resident_kib"], (10, 10, 10))
        back, step = log.job_phases
        self.assertEqual((back["max_rank"], back["imbalance"], back["untimed"]), (1, None, 0))
        self.assertEqual((step["max_rank"], step["imbalance"], step["untimed"]), (None, None, 2))
        self.assertEqual(outputs.phases_csv_text(runs_of([log])).split("\r\n")[1:3],
                         ["back,-1.000,-0.500,0.000,rank 1,0,1,",
                          "step,nan,nan,nan,rank -,1,1,"])

    def test_mpi_job_summary_with_a_limit_line_keeps_its_phases(self):
        text = MPI_13.replace(
            "Peak resident: ",
            "Limit: highest share 41.5% (rank 1, node 0) at checkpoint 2 back\nPeak resident: ")
        log = texts.parse(text, "mpi.log")[0]
        self.assertEqual([c.message for c in log.checkpoints], ["start", "step", "back"])
        self.assertEqual([p["max_rank"] for p in log.job_phases], [1, None])


if __name__ == "__main__":
    unittest.main()
