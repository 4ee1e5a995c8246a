"""The text reader's rules, one test each (each fails when its rule alone is removed), real
output of the examples and of a host under digit-grouping locales, the output files, and the
picture's behaviour for long runs, messages with "$" and glyphs the fonts lack."""

import math
import os
import re
import stat
import subprocess
import sys
import unittest

from support import HAVE_MATPLOTLIB, FilesTestCase, record, run_tool, tp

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


def csv_rows(text, name="log"):
    logs = tp.parse(text, name)
    assert len(logs) == 1
    return tp.csv_text(logs[0]).split("\r\n")[1:-1]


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


class TextRulesTest(FilesTestCase):
    def test_summary_lines_pair_only_when_they_hold_the_same_checkpoints(self):
        # A stray memory line inside the summary: an error naming it, never a wrong pairing.
        stray = SUMMARY.replace("MEM: total: size=900K",
                                "MEM: total: size=1K, res=1K increment: size=0K, res=0K other\n"
                                "MEM: total: size=900K")
        with self.assertRaises(tp.ReportError) as e:
            tp.parse(stray, "s.log")
        self.assertIn("s.log:8:", str(e.exception))  # the stray line
        # Lengths that differ are an error too.
        short = SUMMARY.rsplit("MEM:", 1)[0]
        with self.assertRaises(tp.ReportError) as e:
            tp.parse(short, "s.log")
        self.assertIn("3 time lines and 2 memory lines", str(e.exception))
        # With complete checkpoint texts beside it, those are read, and a note says so.
        path = self.write("both.log", TEXTS + "\n" + stray)
        result = run_tool("--csv", path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("do not pair; the checkpoint texts are read", result.stderr.decode())
        self.assertEqual(result.stdout.decode().split("\r\n")[1:3],
                         ["1,read,5,5,900,500,100,20", "2,solve,9,4,950,510,50,10"])

    def test_lines_that_merely_hold_a_mark_are_ignored(self):
        noisy = ("DEBUG TICK: handler armed\nMEM: 12 GB free on the node\n" + SUMMARY +
                 "trace: PEAK: res=soon\n")
        self.assertEqual(csv_rows(noisy), csv_rows(SUMMARY))
        # A report line cut short is still an error.
        with self.assertRaises(tp.ReportError):
            tp.parse(SUMMARY + "TICK: 12 ms (this:\n")

    def test_grouping_is_evidence_and_an_undecided_mark_fails(self):
        # "164.932K" alone: grouped (de_DE) or decimal? Refused, pointing at records.
        lone = "MEM: total: size=164.932K, res=3K increment: size=0K, res=0K start\n"
        with self.assertRaises(tp.ReportError) as e:
            tp.parse(lone, "g.log")
        self.assertIn("write records", str(e.exception))
        self.assertIn("std::locale::classic()", str(e.exception))
        # Other evidence settles it either way.
        de = lone + "MEM: total: size=1.004,5K, res=3K increment: size=-163.927,5K, res=0K x\n"
        self.assertEqual(csv_rows(de)[0].split(",")[4], "164932")
        c = lone + "MEM: total: size=164.93K, res=3K increment: size=-0.002K, res=0K x\n"
        self.assertEqual(csv_rows(c)[0].split(",")[4], "164.932")
        # The two marks used both ways is an error too.
        both = de + "MEM: total: size=1.5K, res=3K increment: size=0K, res=0K y\n"
        with self.assertRaises(tp.ReportError):
            tp.parse(both)

    def test_lines_of_several_ranks_are_split_never_mixed(self):
        tagged = "".join("[1,%d]<stdout>:%s\n" % (r, line) for line in TEXTS.splitlines()
                         for r in (0, 1))
        logs = tp.parse(tagged, "tag.log")
        self.assertEqual([log.labels for log in logs], [{"rank": "0"}, {"rank": "1"}])
        self.assertEqual([len(log.checkpoints) for log in logs], [2, 2])
        # A logging framework's rank that varies.
        prefixed = "".join("I [rank %d] %s\n" % (r, line) for line in TEXTS.splitlines()
                           for r in (3, 5))
        self.assertEqual([log.labels["rank"] for log in tp.parse(prefixed)], ["3", "5"])
        # CSV takes one run: a clear error, not a mixture.
        path = self.write("tag.log", tagged)
        self.assert_one_line_error(run_tool("--csv", path), "2 runs", "rank 0, rank 1")
        # A report with no rank among ranked lines cannot be placed.
        with self.assertRaises(tp.ReportError):
            tp.parse(tagged + TEXTS.splitlines()[0] + "\n")

    def test_a_cut_summary_does_not_win_over_complete_texts(self):
        more = TEXTS + ("Time: TICK: 12 ms (this: 3 ms) write\n"
                        "Memory: MEM: total: size=960K, res=512K increment: size=10K, res=2K "
                        "write\n")
        log = tp.parse(more + "\n" + SUMMARY.split("TICK: 9")[0].rstrip("\n") + "\n")[0]
        self.assertEqual([c.message for c in log.checkpoints], ["read", "solve", "write"])
        # A complete summary wins over the texts before it, and keeps checkpoint 0.
        log = tp.parse(TEXTS + "\n" + SUMMARY)[0]
        self.assertEqual([c.message for c in log.checkpoints], ["start", "read", "solve"])

    def test_a_lone_log_printed_as_it_goes_keeps_all_its_lines(self):
        lines = ["TICK: %d ms (this: 5 ms) step %d" % (5 * i, i) for i in range(1, 6)]
        text = "".join("working on part %d\n%s\n" % (i, line) for i, line in enumerate(lines))
        log = tp.parse(text)[0]
        self.assertEqual([c.message for c in log.checkpoints],
                         ["step %d" % i for i in range(1, 6)])

    def test_texts_without_checkpoint_0_are_numbered_from_1(self):
        rows = csv_rows(TEXTS)
        self.assertEqual([r.split(",")[0] for r in rows], ["1", "2"])
        log = tp.parse(TEXTS)[0]
        self.assertEqual(log.first_index, 1)

    @unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
    def test_elapsed_axis_starts_at_0(self):
        late = TEXTS.replace("TICK: 5 ms", "TICK: 5000 ms").replace("TICK: 9 ms",
                                                                    "TICK: 5004 ms")
        fig = tp.render(tp.parse(late), "late")
        elapsed_ax = fig.axes[2]
        self.assertEqual(elapsed_ax.get_ylim()[0], 0)
        self.assertEqual(fig.axes[1].get_xticks()[0], 1)

    def test_en_in_grouping_reads_right(self):
        text = ("TICK: 0 ms (this: 0 ms) start\nTICK: 12,34,568 ms (this: 12,34,568 ms) run\n"
                "\nMemory usage:\n"
                "MEM: total: size=5,736K, res=3,368K increment: size=0K, res=0K start\n"
                "MEM: total: size=1,64,932K, res=9,99,999K increment: size=1,59,196K, "
                "res=9,96,631K run\n")
        self.assertEqual(csv_rows(text)[1], "1,run,1234568,1234568,164932,999999,159196,996631")


class OutputTest(FilesTestCase):
    def test_csv_to_a_file(self):
        log = self.write("s.log", SUMMARY)
        out = os.path.join(self.dir.name, "s.csv")
        result = run_tool("--csv", log, "-o", out)
        self.assertEqual((result.returncode, result.stdout), (0, b""))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), tp.csv_text(tp.parse(SUMMARY)[0]).encode())
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["s.csv", "s.log"])

    def test_full_disk_and_closed_output(self):
        log = self.write("s.log", SUMMARY)
        if os.path.exists("/dev/full"):
            with open("/dev/full", "wb") as full:
                result = subprocess.run([sys.executable, tp.__file__, "--csv", log],
                                        stdout=full, stderr=subprocess.PIPE)
            self.assert_one_line_error(result, "standard output", "No space left")
        result = subprocess.run("exec %s %s --csv %s >&-" % (sys.executable, tp.__file__, log),
                                shell=True, stderr=subprocess.PIPE)
        self.assert_one_line_error(result, "standard output")

    def test_a_failed_write_leaves_no_file(self):
        out = os.path.join(self.dir.name, "half.csv")
        with open(out, "w") as f:
            f.write("the old file\n")

        def fill(f):
            f.write("part of it\n")
            raise OSError(28, "No space left on device")
        with self.assertRaises(tp.ReportError) as e:
            tp.write_file(out, fill)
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


class RealOutputTest(FilesTestCase):
    """What the library writes, fed to the tool: the example pipeline and a host with known
    figures, under the classic locale and under locales that group digits."""

    @unittest.skipUnless(HOST, "the locale host is not built (TALVEX_PLOT_HOST)")
    def test_host_under_grouping_locales(self):
        def run(style):
            out = subprocess.run([HOST, style], capture_output=True, check=True).stdout
            return out.decode()
        classic = csv_rows(run("c"))
        self.assertEqual(classic[1], "1,read input,1234,1234,164932,12345,159196,8977")
        self.assertEqual(classic[2].split(",")[4], "4474210")  # what six digits keep
        for style in ("de", "fr", "en_US", "en_IN"):
            with self.subTest(style):
                text = run(style)
                if style != "en_IN":
                    self.assertNotEqual(text, run("c"))
                self.assertEqual(csv_rows(text), classic)
        # The texts printed as they went, alone, read the same from checkpoint 1 on.
        for style in ("c", "de", "en_IN"):
            texts = run(style).split("\n\n")[0] + "\n"
            self.assertEqual(csv_rows(texts), classic[1:])

    @unittest.skipUnless(PIPELINE, "the example pipeline is not built (TALVEX_PIPELINE)")
    def test_example_pipeline(self):
        text = subprocess.run([PIPELINE, "20000"], capture_output=True,
                              check=True).stdout.decode()
        rows = csv_rows(text)
        # One row per checkpoint of the time summary, whatever steps the example has.
        summary = text.split("Time summary:\n", 1)[1].split("\n\n", 1)[0]
        self.assertEqual(len(rows), summary.count("TICK: "))
        self.assertGreaterEqual(len(rows), 6)
        self.assertEqual(rows[0].split(",")[:4], ["0", "start", "0", "0"])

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
        for line in text.splitlines():
            at = max(line.find("TICK: "), line.find("MEM: "))
            if at < 0:
                lines.append(line)
                continue
            # Only the figures, not the message at the end.
            head = re.match(r".*?(?:ms\) |K (?=[^=]*$))", line)
            cut = head.end() if head else len(line)
            lines.append(figure.sub(german, line[:cut]) + line[cut:])
        grouped = "\n".join(lines) + "\n"
        self.assertNotEqual(grouped, text)
        if any(re.search(r"TICK: \d+\.\d{3} ms", line) for line in lines):
            # A grouped count of milliseconds tells the grouping mark: read right.
            self.assertEqual(csv_rows(grouped), rows)
        else:
            # Nothing tells "10.424K" from ten point four: refused, never read 1000x small.
            with self.assertRaises(tp.ReportError) as e:
                tp.parse(grouped)
            self.assertIn("write records", str(e.exception))


    def test_mpi_job_summaries(self):
        rows = csv_rows(MPI_11, "mpi.log")
        self.assertEqual(rows[2], "2,sorted,59,90.5,122,49,74.5,100,1,16440,18390,20340,1,"
                                  "184780,186734,188688,1,36780,373468,36780")
        log = tp.parse(MPI_12, "mpi.log")[0]
        self.assertEqual(log.job_version, "1.2")
        self.assertEqual([c.message for c in log.checkpoints], ["start", "solve"])
        rows = tp.csv_text(log).split("\r\n")
        self.assertEqual(rows[2], "1,solve,1234567.89,1234570.001,1234600,1234567.89,"
                                  "1234570.001,1234600,3,4474208,4474208.25,4474209,0,4474208,"
                                  "4474208,4474208,0,17896833,17896832,17896833,false,4474300,"
                                  "4474300,4474300,0,17897200")
        self.assertEqual(tp.phases_csv_text([log]).split("\r\n")[1:3],
                         ["solve,1000,1500.25,2100.5,rank 3,10,12,1.40",
                          "write $5 and $6,3,3,3,rank 0,1,1,1.00"])

    def test_mpi_job_summary_with_figures_some_ranks_lack(self):
        log = tp.parse(MPI_13, "mpi.log")[0]
        self.assertEqual(log.job_version, "1.2")
        self.assertEqual([c.message for c in log.checkpoints], ["start", "step", "back"])
        self.assertIsNone(log.job[1]["slowest_rank"])
        self.assertTrue(math.isnan(log.job[1]["this_ms"][1]))
        self.assertEqual(log.job[0]["resident_kib"], (10, 10, 10))
        back, step = log.job_phases
        self.assertEqual((back["max_rank"], back["imbalance"], back["untimed"]), (1, None, 0))
        self.assertEqual((step["max_rank"], step["imbalance"], step["untimed"]), (None, None, 2))
        self.assertEqual(tp.phases_csv_text([log]).split("\r\n")[1:3],
                         ["back,-1,-0.5,0,rank 1,0,1,", "step,nan,nan,nan,rank -,1,1,"])


@unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
class PictureTest(FilesTestCase):
    def test_long_runs_are_one_step_line_and_keep_their_slow_steps(self):
        steps = [("start", 0, 1000, 500)]
        at = 0
        for i in range(1, 5001):
            at += 250000 if i == 3333 else 100
            steps.append(("step", at, 1000 + i % 7, 500 + i % 5))
        log = tp.read_record(record(steps).encode(), "long.jsonl")
        fig = tp.render([log], "long")
        time_ax = fig.axes[0]
        self.assertEqual(len(time_ax.patches), 0)  # not a patch per checkpoint
        (line,) = time_ax.get_lines()
        self.assertEqual(line.get_drawstyle(), "steps-mid")
        self.assertEqual(line.get_ydata().max(), 250.0)  # the slow step is still there
        self.assertEqual(len(line.get_ydata()), 5001)
        self.assertLessEqual(len(fig.axes[1].get_xticks()), tp.MAX_LABELS)

    def test_messages_are_plain_text(self):
        steps = [("start", 0, 1, 1), ("pay $5 and $6", 10, 1, 1), ("bad $\\frac{$", 20, 1, 1)]
        path = self.write("m.jsonl", record(steps))
        out = os.path.join(self.dir.name, "m.png")
        result = run_tool(path, "-o", out)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        fig = tp.render([tp.read_record(record(steps).encode(), "m")], "m")
        labels = [t.get_text() for t in fig.axes[1].get_xticklabels()]
        self.assertIn("1 pay $5 and $6", labels)
        self.assertFalse(any(t.get_parse_math() for t in fig.axes[1].get_xticklabels()))

    def test_missing_glyphs_give_one_note(self):
        steps = [("start", 0, 1, 1), ("\U0001F600 \u13A0 done", 10, 1, 1)]
        path = self.write("g.jsonl", record(steps))
        result = run_tool(path, "-o", os.path.join(self.dir.name, "g.png"))
        err = result.stderr.decode()
        self.assertEqual(result.returncode, 0, err)
        self.assertNotIn("Warning", err)
        self.assertLessEqual(err.count("\n"), 1, err)
        if err:  # which glyphs lack depends on the fonts installed: only this message's
            listed = re.findall(r"U\+([0-9A-F]{4,6})", err)
            self.assertTrue(listed, err)
            self.assertTrue(set(int(g, 16) for g in listed) <= {0x1F600, 0x13A0}, err)

    def test_missing_matplotlib_names_the_interpreters(self):
        bindir = os.path.join(self.dir.name, "bin")
        os.mkdir(bindir)
        good = os.path.join(bindir, "python3")
        with open(good, "w") as f:
            f.write("#!/bin/sh\nexec %s \"$@\"\n" % sys.executable)
        os.chmod(good, 0o755)
        old = os.environ["PATH"]
        os.environ["PATH"] = bindir
        try:
            text = str(tp.matplotlib_missing())
        finally:
            os.environ["PATH"] = old
        self.assertIn("for %s" % sys.executable, text)
        self.assertIn("%s has it" % good, text)


if __name__ == "__main__":
    unittest.main()
