"""Tests of talvex-plot: the parser on real report lines of every form, the rule that a
summary wins over checkpoint texts, the CSV bytes, the errors, and a rendered picture.

Run with: python3 -m unittest discover -s tools/tests  (TALVEX_PLOT names the tool, by
default tools/talvex-plot beside this folder)."""

import math
import os
import tempfile
import unittest

import support
from support import HAVE_MATPLOTLIB, tp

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


def parse1(text, name="-"):
    logs = tp.parse(text, name)
    assert len(logs) == 1, logs
    return logs[0]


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
        # Two summaries of a growing job: the later one is used.
        twice = EXAMPLE + "\n" + EXAMPLE.replace("sorted by key", "sorted again")
        self.assertEqual(parse1(twice).checkpoints[-1].message, "sorted again")
        self.assertEqual(len(parse1(twice).checkpoints), 3)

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
        self.assertEqual((j["resident_rank"], j["size_rank"], j["slowest_rank"]), (0, 1, 0))
        self.assertEqual(j["node_resident_kib_max"], 600)
        self.assertEqual(tp.csv_text(log).split("\r\n")[2],
                         "1,solve,300,320,340,190,195,200,0,599,599.5,600,0,1500,1500.5,1501,1,"
                         "1199,3001,600")


class CsvTest(unittest.TestCase):
    def test_bytes_of_a_small_log(self):
        text = ("Time summary:\n"
                "TICK: 0 ms (this: 0 ms) start\n"
                "TICK: 1,500 ms (this: 1,500 ms) read \"a\", b\n"
                "\nMemory usage:\n"
                "MEM: total: size=800K, res=480K increment: size=0K, res=0K start\n"
                "MEM: total: size=1.5e+06K, res=440.5K increment: size=1.4992e+06K, "
                "res=-39.5K read \"a\", b\n")
        self.assertEqual(tp.csv_text(parse1(text)),
                         "index,message,from_start_ms,this_ms,size_kib,resident_kib,"
                         "size_increment_kib,resident_increment_kib\r\n"
                         "0,start,0,0,800,480,0,0\r\n"
                         "1,\"read \"\"a\"\", b\",1500,1500,1500000,440.5,1499200,-39.5\r\n")

    def test_lone_time_log_leaves_memory_cells_empty(self):
        self.assertEqual(tp.csv_text(parse1("TICK: 0 ms (this: 0 ms) s\n")).split("\r\n")[1],
                         "0,s,0,0,,,,")


def run_tool(*args, stdin=b""):
    return support.run_tool(*args, stdin=stdin)


class CommandLineTest(support.FilesTestCase):
    def test_bad_input_gives_one_line_and_status_1(self):
        empty = self.write("plain.log", "nothing to see here\n")
        cut = self.write("cut.log", "TICK: 0 ms (this: 0 ms) s\nTICK: 5 ms (this:\n")
        cut_mem = self.write("cut_mem.log", "x\ny\nINFO MEM: total: size=5K, res=\n")
        cases = [
            ((empty, "--csv"), ("plain.log", "no talvex report")),
            ((cut, "--csv"), ("cut.log:2:",)),
            ((cut_mem, "--csv"), ("cut_mem.log:3:",)),
            ((os.path.join(self.dir.name, "missing.log"), "--csv"), ("missing.log",
                                                                     "cannot read")),
            ((self.dir.name, "--csv"), ("cannot read",)),
        ]
        for args, parts in cases:
            with self.subTest(args[0]):
                self.assert_one_line_error(run_tool(*args), *parts)

    def test_csv_from_standard_input(self):
        result = run_tool("--csv", "-", stdin=EXAMPLE.encode())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.count(b"\r\n"), 4)
        self.assertTrue(result.stdout.startswith(b"index,message,"))

    def test_usage_errors(self):
        self.assertEqual(run_tool().returncode, 2)  # neither -o nor --csv
        self.assertEqual(run_tool("a", "b", "--csv").returncode, 2)

    @unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
    def test_output_that_cannot_be_written(self):
        log = self.write("job.log", EXAMPLE)
        result = run_tool(log, "-o", os.path.join(self.dir.name, "no", "such", "dir.png"))
        self.assert_one_line_error(result, "dir.png", "cannot write")
        result = run_tool(log, "-o", os.path.join(self.dir.name, "picture.bmp"))
        self.assert_one_line_error(result, "picture.bmp")


@unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
class PictureTest(unittest.TestCase):
    def test_png_of_a_known_log(self):
        import matplotlib.image
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "job.log")
            with open(log, "w") as f:
                f.write(EXAMPLE)
            png = os.path.join(d, "job.png")
            result = run_tool(log, "-o", png, "--title", "a known job")
            self.assertEqual(result.returncode, 0, result.stderr)
            pixels = matplotlib.image.imread(png)
        self.assertEqual(pixels.shape[:2], (tp.HEIGHT_IN * tp.DPI, tp.WIDTH_IN * tp.DPI))
        # Not blank: far from one colour, and with dark (drawn) pixels.
        self.assertGreater(pixels[..., :3].std(), 0.05)
        self.assertLess(pixels[..., :3].min(), 0.2)

    def test_two_panels_over_the_checkpoints(self):
        logs = [parse1(EXAMPLE, "a.log"), parse1(EXAMPLE, "b.log")]
        fig = tp.render(logs, "two runs")
        panels = {tuple(round(v, 3) for v in ax.get_position().bounds) for ax in fig.axes}
        self.assertEqual(len(panels), 2)  # the elapsed axis shares the time panel
        time_ax, mem_ax = fig.axes[0], fig.axes[1]
        self.assertEqual(len(time_ax.patches), 6)  # grouped bars: 3 checkpoints x 2 logs
        self.assertEqual([t.get_text() for t in mem_ax.get_legend().get_texts()],
                         ["a.log, resident", "a.log, total", "b.log, resident", "b.log, total"])

    def test_labels_are_thinned_for_many_checkpoints(self):
        lines = ["TICK: %d ms (this: 1 ms) step %d" % (i, i) for i in range(2000)]
        fig = tp.render([parse1("\n".join(lines) + "\n", "long")], "long")
        self.assertLessEqual(len(fig.axes[1].get_xticks()), tp.MAX_LABELS)


if __name__ == "__main__":
    unittest.main()
