"""The pictures (talvex.picture): two panels over the checkpoints, long runs as one step line
that keeps its slow steps, the peak as a step line, plain-text messages, glyphs the fonts
lack, labels of sizes, the memory limit and the step a record that did not finish was in."""

import os
import re
import tempfile
import unittest

from support import (EXAMPLE, HAVE_MATPLOTLIB, JOB_RECORD, PIPELINE_STEPS, TEXTS, FilesTestCase,
                     outputs, parse1, read, record, records, run_tool, runs_of, streamed_record,
                     texts)

if HAVE_MATPLOTLIB:
    from support import picture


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
        self.assertEqual(pixels.shape[:2],
                         (picture.HEIGHT_IN * picture.DPI, picture.WIDTH_IN * picture.DPI))
        # Not blank: far from one colour, and with dark (drawn) pixels.
        self.assertGreater(pixels[..., :3].std(), 0.05)
        self.assertLess(pixels[..., :3].min(), 0.2)

    def test_two_panels_over_the_checkpoints(self):
        logs = [parse1(EXAMPLE, "a.log"), parse1(EXAMPLE, "b.log")]
        fig = picture.render(logs, "two runs")
        panels = {tuple(round(v, 3) for v in ax.get_position().bounds) for ax in fig.axes}
        self.assertEqual(len(panels), 2)  # the elapsed axis shares the time panel
        time_ax, mem_ax = fig.axes[0], fig.axes[1]
        self.assertEqual(len(time_ax.patches), 6)  # grouped bars: 3 checkpoints x 2 logs
        self.assertEqual([t.get_text() for t in mem_ax.get_legend().get_texts()],
                         ["a.log, resident", "a.log, total", "b.log, resident", "b.log, total"])

    def test_elapsed_axis_starts_at_0(self):
        late = TEXTS.replace("TICK: 5 ms", "TICK: 5000 ms").replace("TICK: 9 ms",
                                                                    "TICK: 5004 ms")
        fig = picture.render(texts.parse(late), "late")
        elapsed_ax = fig.axes[2]
        self.assertEqual(elapsed_ax.get_ylim()[0], 0)
        self.assertEqual(fig.axes[1].get_xticks()[0], 1)

    def test_labels_are_thinned_for_many_checkpoints(self):
        lines = ["TICK: %d ms (this: 1 ms) step %d" % (i, i) for i in range(2000)]
        fig = picture.render([parse1("\n".join(lines) + "\n", "long")], "long")
        self.assertLessEqual(len(fig.axes[1].get_xticks()), picture.MAX_LABELS)


@unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
class LongRunAndTextTest(FilesTestCase):
    def test_long_runs_are_one_step_line_and_keep_their_slow_steps(self):
        steps = [("start", 0, 1000, 500)]
        at = 0
        for i in range(1, 5001):
            at += 250000 if i == 3333 else 100
            steps.append(("step", at, 1000 + i % 7, 500 + i % 5))
        log = records.read_record(record(steps).encode(), "long.jsonl")
        fig = picture.render([log], "long")
        time_ax = fig.axes[0]
        self.assertEqual(len(time_ax.patches), 0)  # not a patch per checkpoint
        (line,) = time_ax.get_lines()
        self.assertEqual(line.get_drawstyle(), "steps-mid")
        self.assertEqual(line.get_ydata().max(), 250.0)  # the slow step is still there
        self.assertEqual(len(line.get_ydata()), 5001)
        self.assertLessEqual(len(fig.axes[1].get_xticks()), picture.MAX_LABELS)

    def test_messages_are_plain_text(self):
        steps = [("start", 0, 1, 1), ("pay $5 and $6", 10, 1, 1), ("bad $\\frac{$", 20, 1, 1)]
        path = self.write("m.jsonl", record(steps))
        out = os.path.join(self.dir.name, "m.png")
        result = run_tool(path, "-o", out)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        fig = picture.render([records.read_record(record(steps).encode(), "m")], "m")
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


STEPS = [("start", 0, 1, 1), ("assemble", 1000, 1, 3), ("solve", 3500, 1, 4),
         ("assemble", 4501, 1, 2), ("solve", 7002, 1, 2), ("write", 7003, 1, 2)]


@unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
class PeakAndSizeTest(unittest.TestCase):
    def test_peak_is_drawn_above_resident_as_a_step_line(self):
        peaks = [3400, 9000, 9000, 20000, 20000, 20000]
        log = read(record(PIPELINE_STEPS, peaks=peaks))
        long_steps = [("start", 0, 1, 1)] + [("s", i, 1, 1) for i in range(1, 400)]
        long_log = read(record(long_steps, peaks=[1] * 400))
        job = read(JOB_RECORD, "job.jsonl")
        for what, one in (("a few checkpoints, drawn as bars", log),
                          ("a long run, one step line", long_log), ("a job", job)):
            with self.subTest(what):
                lines = {l.get_label(): l for l in picture.render([one], what).axes[1].get_lines()}
                self.assertIn("peak in the step", lines)
                # The peak holds over the step it was reached in, from the checkpoint before
                # to its own: the drawn path is one level per step over exactly that span,
                # never sloping, never half over the next step.
                drawn = lines["peak in the step"].get_path().vertices
                levels = [(x0, x1, y0) for (x0, y0), (x1, y1) in zip(drawn, drawn[1:])
                          if y0 == y1 and x1 > x0]
                first = one.first_index
                peaks = [c.peak_kib / 1024.0 for c in one.checkpoints]
                self.assertEqual(levels, [(first + i - 1, first + i, peaks[i])
                                          for i in range(1, len(peaks))])
        lines = {l.get_label(): l for l in picture.render([log], "peak").axes[1].get_lines()}
        peak = lines["peak in the step"].get_ydata()
        res = lines["resident"].get_ydata()
        self.assertTrue(all(p >= r for p, r in zip(peak, res)))
        self.assertAlmostEqual(max(peak), 20000 / 1024.0)

    def test_size_labels_have_at_most_three_significant_digits(self):
        cases = [(4, "+4 KiB"), (-4, "-4 KiB"), (0.5, "+0.5 KiB"), (1536, "+1.5 MiB"),
                 (999.5, "+0.976 MiB"), (1000, "+0.977 MiB"), (123456, "+121 MiB"),
                 (1048575, "+1 GiB"), (-1536 * 1024, "-1.5 GiB"), (4474208, "+4.27 GiB")]
        for kib, label in cases:
            with self.subTest(kib):
                self.assertEqual(picture.size_label(kib, signed=True), label)
        # The increments beside the resident line of a short run.
        steps = [("start", 0, 1000, 1000), ("a little", 10, 1004, 1004),
                 ("more", 20, 3052, 3052)]
        fig = picture.render([read(record(steps))], "sizes")
        self.assertEqual([t.get_text() for t in fig.axes[1].texts], ["+4 KiB", "+2 MiB"])


@unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
class UnfinishedPictureTest(unittest.TestCase):
    """A record that did not finish: its line under the title, the step in flight hatched
    where its checkpoint would stand, the memory limit as a line."""

    STEPS = PIPELINE_STEPS[:4]  # the total size tops at 11340 KiB

    @staticmethod
    def hatched(ax):
        spans = [p.get_xy()[:, 0] for p in ax.patches if p.get_hatch()]  # axvspan's polygons
        return [(round(float(xs.min()), 2), round(float(xs.max()), 2)) for xs in spans]

    @staticmethod
    def lines(ax):
        return {l.get_label(): l for l in ax.get_lines()}

    def test_the_title_the_step_in_flight_and_the_limit(self):
        log = read(streamed_record(self.STEPS, ("solving", 70000), limit=(30000, "RLIMIT_AS")),
                   "r.jsonl")
        fig = picture.render([log], "a job")
        title = fig._suptitle.get_text().split("\n")
        self.assertEqual(title[0], "a job")
        self.assertEqual(" ".join(title[1:]), outputs.unfinished_text(log))
        time_ax, mem_ax = fig.axes[0], fig.axes[1]
        for ax in (time_ax, mem_ax):
            self.assertEqual(self.hatched(ax), [(3.55, 4.45)])
        self.assertGreater(mem_ax.get_xlim()[1], 4.45)
        self.assertEqual([t.get_text() for t in mem_ax.get_xticklabels()][-1], "4 solving")
        self.assertIn("ended inside: solving",
                      [t.get_text() for t in time_ax.get_legend().get_texts()])
        limit = self.lines(mem_ax)["limit 29.3 MiB (RLIMIT_AS)"]
        self.assertEqual(list(limit.get_ydata()), [30000 / 1024.0] * 2)
        # RLIMIT_AS counts the total size, drawn already: no second line of it.
        self.assertNotIn("counted by the limit", self.lines(mem_ax))
        # The phases' picture has the line too.
        runs = runs_of([log])
        self.assertEqual(picture.render_phases(runs, "phases")._suptitle.get_text(),
                         "phases\n" + "\n".join(fig._suptitle.get_text().split("\n")[1:]))

    def test_limits_far_and_near_and_what_a_cgroup_counts(self):
        cgroup = streamed_record(self.STEPS, "finished", limit=(16000, "cgroup v2 memory.max /j"))
        for i, (_, _, size, _) in enumerate(self.STEPS):
            cgroup = cgroup.replace('"limit_used_kib":%d}' % size,
                                    '"limit_used_kib":%d}' % (size + 3000), 1)
        cases = [  # what, record, the limit's legend, its line's height or None, the use drawn
            ("a limit far above", streamed_record(self.STEPS, "finished", limit=(67108864,
                                                                                "RLIMIT_AS")),
             "limit 64 GiB (RLIMIT_AS), above the panel", None, None),
            ("a cgroup's limit, counting more than this process", cgroup,
             "limit 15.6 MiB (cgroup v2 memory.max /j)", 16000 / 1024.0,
             [(size + 3000) / 1024.0 for _, _, size, _ in self.STEPS]),
        ]
        for what, text, name, height, use in cases:
            with self.subTest(what):
                fig = picture.render([read(text)], what)
                self.assertEqual(fig._suptitle.get_text(), what)  # it finished
                mem_ax = fig.axes[1]
                self.assertEqual(self.hatched(mem_ax), [])
                lines = self.lines(mem_ax)
                self.assertIn(name, lines)
                ys = list(lines[name].get_ydata())
                self.assertEqual(ys, [height] * 2 if height is not None else [])
                if use is None:
                    self.assertNotIn("counted by the limit", lines)
                else:
                    self.assertEqual(list(lines["counted by the limit"].get_ydata()), use)
                    self.assertGreater(mem_ax.get_ylim()[1], height)


def drawn_text_boxes(fig):
    """The window extents of every text a drawn figure shows and of its legends: the title,
    each panel's axis labels, the tick labels within its view, its other texts."""
    renderer = fig.canvas.get_renderer()
    texts = [fig._suptitle] if fig._suptitle is not None else []
    legends = []
    for ax in fig.axes:
        for axis in (ax.xaxis, ax.yaxis):
            low, high = sorted(axis.get_view_interval())
            texts += [axis.label, axis.get_offset_text()]
            for tick in axis.get_major_ticks():
                if low - 1e-9 <= tick.get_loc() <= high + 1e-9:
                    texts += [tick.label1, tick.label2]
        texts += [ax.title] + list(ax.texts)
        legends += [ax.get_legend()] if ax.get_legend() is not None else []
    return [(t, t.get_window_extent(renderer)) for t in texts
            if t.get_visible() and t.get_text()] + [
        (legend, legend.get_window_extent(renderer)) for legend in legends]


def job_of_ranks(ranks, slow_rank=None, steps=40, dying=False):
    """The records of a job of `ranks` ranks, as LULESH or HPCCG write them: a long first step
    (set-up) and cycles of two steps; every second step of `slow_rank` six times as long as
    the others' (19 slow steps in 40 checkpoints); with dying, every rank ended inside the step
    after its last checkpoint, under a memory limit."""
    import random
    rng = random.Random(ranks)
    messages = ["start", "set up the mesh"] + [
        "cycle %d %s" % (i // 2, "halo exchange" if i % 2 else "compute forces")
        for i in range(steps - 2)]
    logs = []
    for r in range(ranks):
        at, rows = 0, []
        for i, message in enumerate(messages):
            if i:
                step = 3000000 if i == 1 else 20000 + rng.randint(0, 8000)
                at += step * (6 if r == slow_rank and i % 2 == 0 and i > 1 else 1)
            rows.append((message, at, 100000 + 5000 * i % 30000 + 10 * r,
                         80000 + 4000 * i % 20000 + 7 * r))
        labels = [("rank", str(r)), ("job", "lulesh")]
        if dying:
            text = streamed_record(rows[:6], ("solve the pressure equation", at + 10),
                                   labels=labels)
        else:
            text = record(rows, labels, peaks=[row[3] + 1000 + 100 * (r % 5) for row in rows])
        logs.append(read(text, "r%d.jsonl" % r))
    runs_of(logs)
    return logs


@unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
class ManyRanksTest(unittest.TestCase):
    """Pictures of 1 to 512 ranks read from the figure's own geometry, as drawn: no two text
    boxes overlap (titles, axis and tick labels, the labels beside figures, legends) and none
    leaves the picture; a legend has at most 12 entries; the ranks of many are drawn as a
    spread whose slowest-run line keeps every slow step of the one slow rank."""

    def assert_readable(self, fig):
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        FigureCanvasAgg(fig).draw()  # as the picture is written
        boxes = drawn_text_boxes(fig)
        page = fig.bbox
        self.assertGreater(len(boxes), 10)
        for i, (artist, box) in enumerate(boxes):
            self.assertTrue(box.x0 >= page.x0 and box.y0 >= page.y0 and box.x1 <= page.x1 and
                            box.y1 <= page.y1, "%s leaves the picture: %s" % (artist, box))
            for other, other_box in boxes[i + 1:]:
                self.assertFalse(box.overlaps(other_box), "%s overlaps %s" % (artist, other))
        legends = [ax.get_legend() for ax in fig.axes if ax.get_legend() is not None]
        self.assertEqual(len(legends), 2)
        for legend in legends:
            self.assertLessEqual(len(legend.get_texts()), 12)

    def test_1_to_512_ranks(self):
        for ranks in (1, 8, 64, 512):
            with self.subTest(ranks=ranks):
                logs = job_of_ranks(ranks, slow_rank=ranks - 1)
                fig = picture.render(logs, "lulesh, %d ranks" % ranks)
                self.assert_readable(fig)
                time_ax = fig.axes[0]
                # The set-up step (150 times the others) does not squash them: the panel ends
                # above the rest and writes its figure at the top.
                self.assertLess(time_ax.get_ylim()[1], 1000)
                self.assertIn("\u2191 3000 ms", [t.get_text() for t in time_ax.texts])
                slow = logs[-1]
                slow_steps = [i for i, c in enumerate(slow.checkpoints)
                              if c.this_us > 100000 and i > 1]
                self.assertEqual(len(slow_steps), 19)
                if ranks == 1:
                    continue
                lines = {l.get_label(): l for l in time_ax.get_lines()}
                top = lines["slowest run's step"].get_ydata()
                for i in slow_steps:  # each slow step of the slow rank, drawn and in view
                    self.assertEqual(top[i], slow.checkpoints[i].this_us / 1000.0)
                    self.assertLess(top[i], time_ax.get_ylim()[1])
                # The slowest rank is named where its step stands out, and the highest peak.
                labels = [t.get_text() for t in fig.axes[1].get_xticklabels()]
                named = [label for label in labels if label.endswith("[rank %d]" % (ranks - 1))]
                self.assertEqual(len(named), 19)
                legend = [t.get_text() for t in fig.axes[1].get_legend().get_texts()]
                self.assertTrue(any(t.startswith("highest peak: rank ") for t in legend),
                                legend)

    def test_a_dying_job_of_8_ranks(self):
        logs = job_of_ranks(8, dying=True)
        fig = picture.render(logs, "lulesh, 8 ranks")
        self.assert_readable(fig)
        title = fig._suptitle.get_text().split("\n")
        self.assertLessEqual(len(title), 4)
        self.assertEqual(title[-1], "and 7 more that did not finish (rank 1 \u2026 rank 7), "
                                    "each named on standard error")
        legend = [t.get_text() for t in fig.axes[0].get_legend().get_texts()]
        self.assertIn("ended inside: solve the pressure equation\n(step 6, 8 runs)", legend)
        hatched = [p for p in fig.axes[0].patches if p.get_hatch()]
        self.assertEqual(len(hatched), 1)  # one step in flight, hatched once for all ranks


@unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
class PhasePictureTest(FilesTestCase):
    def bars(self, fig):
        ax = fig.axes[0]
        labels = [t.get_text() for t in ax.get_yticklabels()]
        ticks = list(ax.get_yticks())
        top_down = [label for _, label in sorted(zip(ticks, labels), key=lambda t: -t[0])]
        return ax, top_down

    def test_picture_of_phases_over_ranks(self):
        logs = [read(record(STEPS, [("rank", "0")])), read(record(STEPS[:3], [("rank", "1")]))]
        fig = picture.render_phases(runs_of(logs), "phases")
        ax, top_down = self.bars(fig)
        self.assertEqual(len(ax.patches), 3)
        widths = sorted(round(b.get_width(), 6) for b in ax.patches)
        self.assertEqual(widths, [0.0, 1.5, 3.75])  # means rounded half to even
        self.assertEqual(top_down, ["solve", "assemble", "write"])  # the longest on top
        self.assertTrue(ax.lines or ax.collections)  # the min-max whiskers
        self.assertTrue(any("imbalance" in t.get_text() for t in ax.texts))
        out = os.path.join(self.dir.name, "ph.png")
        p0 = self.write("r0.jsonl", record(STEPS, [("rank", "0")]))
        self.run_ok(p0, "--phases", "-o", out)
        self.assertGreater(os.path.getsize(out), 1000)

    def test_a_job_summarys_phases_longest_first(self):
        job = read(JOB_RECORD.replace(
            '{"phase":"solve"',
            '{"phase":"setup","total_ms":{"min":1,"mean":2.5,"max":4,"sum":5,"max_rank":1},'
            '"calls":{"min":1,"mean":1,"max":1,"sum":2,"max_rank":0},"imbalance":1.6}\n'
            '{"phase":"solve"'), "job.jsonl")
        ax, top_down = self.bars(picture.render_phases(runs_of([job]), "job"))
        self.assertEqual(top_down, ["solve", "setup"])
        # The top bar is the longest mean.
        top = max(ax.patches, key=lambda bar: bar.get_y())
        self.assertEqual(round(top.get_width(), 3), 195.5)

    def test_runs_side_by_side_without_an_imbalance(self):
        slow = [("start", 0, 1, 1), ("assemble", 3000, 1, 1), ("only here", 3100, 1, 1)]
        logs = [read(record(STEPS, [("run", "a"), ("rank", "0")])),
                read(record(slow, [("run", "b"), ("rank", "0")]))]
        fig = picture.render_phases(runs_of(logs), "runs")
        ax, top_down = self.bars(fig)
        self.assertEqual(top_down, ["solve", "assemble", "only here", "write"])
        # A bar per run and phase it entered: 3 for a, 2 for b; none drawn as 0.
        self.assertEqual(len(ax.patches), 5)
        self.assertNotIn(0.0, [round(b.get_width(), 6) for b in ax.patches])
        self.assertEqual([t.get_text() for t in ax.get_legend().get_texts()], ["a", "b"])
        self.assertFalse(any("imbalance" in t.get_text() for t in ax.texts))


if __name__ == "__main__":
    unittest.main()


def many_regions_rank(rank, seed=1):
    """A rank of 8 with 12 x 8 x 3 regions (and the 12 and 96 above them: 396 paths)."""
    import random
    from support import region_record
    rnd = random.Random(seed * 100 + rank)
    lines = [("checkpoint", "start", 0, 1000, 1000)]
    t = 0
    for a in range(12):
        lines.append(("enter", ("phase %d" % a,), t, 1000, 1000))
        for b in range(8):
            t += rnd.randrange(50, 500)
            lines.append(("enter", ("phase %d" % a, "kernel %d" % b), t, 1000, 1000))
            for c in range(3):
                t += rnd.randrange(10, 100) * (1 + b)
                path = ("phase %d" % a, "kernel %d" % b, "part %d" % c)
                lines.append(("enter", path, t, 1000, 1000))
                t += rnd.randrange(100, 2000) * (1 + rank % 3) * (30 if a == 0 and b == 0 else 1)
                lines.append(("leave", path, t, 1000, 2000 + rnd.randrange(1 << 20)))
            t += 100
            lines.append(("leave", ("phase %d" % a, "kernel %d" % b), t, 1000, 1000))
        t += 1000
        lines.append(("leave", ("phase %d" % a,), t, 1000, 1000))
    lines.append(("checkpoint", "end", t + 10, 1000, 1000))
    return read(region_record(lines, [("rank", str(rank))], ("each_step", True)),
                "r%d.jsonl" % rank)


@unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
class RegionTreePictureTest(FilesTestCase):
    """The regions' tree: blocks as wide as each region's inclusive time within its parent's,
    labels only where they fit and never over one another, narrow regions gathered into one
    block per parent that counts them, at 8 ranks and some 400 paths."""

    def blocks(self, fig):
        ax = fig.axes[0]
        return ax, [(p.get_x(), p.get_y(), p.get_width()) for p in ax.patches]

    def test_a_small_tree(self):
        from support import region_record
        from talvex import tree
        lines = [("checkpoint", "start", 0, 100, 100),
                 ("enter", ("solve",), 0, 100, 150),
                 ("enter", ("solve", "assemble"), 2000, 120, 2048),
                 ("leave", ("solve", "assemble"), 6000, 125, 140),
                 ("leave", ("solve",), 10000, 110, 120),
                 ("enter", ("write",), 10000, 100, 100),
                 ("checkpoint", "end", 12000, 100, 100)]
        fig = tree.render_regions(runs_of([read(region_record(lines, (), ("each_step", True)))]),
                                  "tree")
        ax, blocks = self.blocks(fig)
        self.assertEqual(blocks, [(0.0, 0, 10.0), (0.0, 1, 4.0), (10.0, 0, 0.0)])
        self.assertEqual([p.get_linestyle() for p in ax.patches][2], "dashed")  # write is open
        drawn = tree.drawn(fig)
        self.assertEqual(drawn[0]["labels"], ["solve\n10.000 ms, 2 MiB",
                                              "assemble\n4.000 ms, 140 KiB"])
        out = os.path.join(self.dir.name, "tree.png")
        path = self.write("r.jsonl", region_record(lines, (), ("each_step", True)))
        done = run_tool(path, "--regions", "-o", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertGreater(os.path.getsize(out), 1000)
        done = run_tool(self.write("flat.jsonl", record(PIPELINE_STEPS)), "--regions", "-o", out,
                        "--force")
        self.assertEqual(done.returncode, 1)
        self.assertIn(b"no regions (no enter and leave lines)", done.stderr)

    def test_8_ranks_and_some_400_paths(self):
        from talvex import tree
        logs = [many_regions_rank(rank) for rank in range(8)]
        fig = tree.render_regions(runs_of(logs), "8 ranks")
        fig.canvas.draw()
        renderer = fig.canvas.get_renderer()
        ax = fig.axes[0]
        self.assertIn("mean over 8 ranks", ax.get_title(loc="left"))
        blocks, _ = tree._blocks(tree.region_spread(logs), tree.WIDTH_IN * tree.DPI * 0.78)
        self.assertEqual(len(blocks), len(ax.patches))
        # Every path is in the picture once: a block of its own, or counted in a gathered
        # block (with the paths beneath it).
        self.assertEqual(sum(b["count"] or 1 for b in blocks if not b["count"]) +
                         sum(b["count"] for b in blocks), 12 + 96 + 288)
        self.assertTrue(any(b["count"] for b in blocks))
        # What would be too narrow to see is gathered.
        self.assertLess(len(ax.patches), 12 + 96 + 288)
        for patch, b in zip(ax.patches, blocks):
            if not b["count"] and not b["open"]:
                self.assertGreaterEqual(patch.get_window_extent(renderer).width,
                                        tree.MIN_BLOCK_PX * 0.9)
        # Labels lie within their blocks and never cover one another.
        shown = [t for t in ax.texts if t.get_visible()]
        self.assertGreater(len(shown), 12)
        patches = {(round(p.get_x() + p.get_width() / 2, 9), p.get_y()): p for p in ax.patches}
        kept = []
        for t in shown:
            box = t.get_window_extent(renderer)
            x, y = t.get_position()
            edge = patches[(round(x, 9), round(y - 0.46))].get_window_extent(renderer)
            self.assertLessEqual(box.width, edge.width, t.get_text())
            self.assertFalse(any(box.overlaps(other) for other in kept), t.get_text())
            kept.append(box)
        # The long first kernel of phase 0 is named, with its time and peak, and the slowest
        # rank (ranks 2 and 5 take thrice as long as ranks 0, 3 and 6).
        kernel = next(t.get_text() for t in shown if t.get_text().startswith("kernel 0\n"))
        self.assertRegex(kernel, r"\nmax rank [25]: [0-9.]+ ms \(x1\.[0-9]{2}\)$")
