#!/usr/bin/env python3
"""The pictures of the documentation (docs/pipeline.png, docs/dying.png, docs/compare.png),
made from runs of the example pipeline, and docs/regions.png, the regions' tree of 8 ranks of a
made-up solver whose records this script writes itself (the same from every run: seeded); and
the description of what each draws.

  scripts/pictures.py run PIPELINE   runs the example pipeline (the program PIPELINE) and keeps
                                     its records under docs/pictures/: one run; one under
                                     ulimit -v 150000, which dies inside its serialising step;
                                     five runs and five with --slower sorted
  scripts/pictures.py draw           draws each picture from the records kept, with the
                                     source tree's talvex-plot, and writes beside the records
                                     the description of what it draws (<name>.drawn.json)

scripts/pictures does both. A picture's description holds, per panel, its place in the
picture, its limits, labels and tick labels, and the data of every line, area, bar and text
drawn, and the legends' texts (figures to 6 significant digits): what the tool draws, not how
a version of matplotlib rasterises it. tests/python/test_doc_pictures.py draws each picture
again from the records kept and compares the descriptions, so that a change to what the tool
draws is noticed until the pictures are made again (scripts/pictures draw)."""

import contextlib
import glob
import io
import json
import os
import resource
import subprocess
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
DOCS = os.path.join(ROOT, "docs")
KEPT = os.path.join(DOCS, "pictures")  # the records the pictures are drawn from
if os.path.join(ROOT, "python") not in sys.path:
    sys.path.insert(0, os.path.join(ROOT, "python"))

LIMIT_KIB = 150000  # the dying run's ulimit -v
RUNS = 5  # per set of the compared runs


def _figure(value):
    """A figure to 6 significant digits, as JSON holds it (None for NaN and infinities)."""
    value = float(value)
    if value != value or value in (float("inf"), float("-inf")):
        return None
    return float("%.6g" % value)


def _points(xy):
    return [[_figure(v) for v in point] for point in xy]


def _colour(c):
    from matplotlib.colors import to_hex
    try:
        return to_hex(c, keep_alpha=True)
    except (ValueError, TypeError):
        return None


def describe(fig):
    """What a figure draws, as a JSON-ready dict (see the module's text)."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.collections import PolyCollection
    FigureCanvasAgg(fig).draw()
    out = {"size": [_figure(v) for v in fig.get_size_inches()],
           "title": fig._suptitle.get_text() if fig._suptitle is not None else None,
           "panels": []}
    for ax in fig.axes:
        panel = {
            "position": [round(v, 2) for v in ax.get_position().bounds],
            "xlim": [_figure(v) for v in ax.get_xlim()],
            "ylim": [_figure(v) for v in ax.get_ylim()],
            "scale": [ax.get_xscale(), ax.get_yscale()],
            "labels": [ax.get_title(), ax.get_xlabel(), ax.get_ylabel()],
        }
        for name, axis in (("xticks", ax.xaxis), ("yticks", ax.yaxis)):
            low, high = sorted(axis.get_view_interval())
            panel[name] = [[_figure(t.get_loc()), t.label1.get_text() if t.label1.get_visible()
                            else "", t.label2.get_text() if t.label2.get_visible() else ""]
                           for t in axis.get_major_ticks()
                           if low - 1e-9 <= t.get_loc() <= high + 1e-9]
        panel["lines"] = [{"label": line.get_label(), "drawstyle": line.get_drawstyle(),
                           "style": [line.get_linestyle(), str(line.get_marker()),
                                     _colour(line.get_color())],
                           "xy": _points(line.get_xydata())} for line in ax.get_lines()]
        panel["areas"] = [{"label": c.get_label(), "type": type(c).__name__,
                           "paths": [_points(p.vertices) for p in c.get_paths()]
                           if isinstance(c, PolyCollection) else len(c.get_paths())}
                          for c in ax.collections]
        panel["patches"] = [{"type": type(p).__name__, "hatch": p.get_hatch(),
                             "extent": [_figure(v) for v in p.get_extents().transformed(
                                 ax.transData.inverted()).bounds]} for p in ax.patches]
        panel["texts"] = [{"text": t.get_text(), "at": _points([t.xy])[0]
                           if hasattr(t, "xy") else _points([t.get_position()])[0],
                           "shown": t.get_visible()} for t in ax.texts]
        legend = ax.get_legend()
        panel["legend"] = [t.get_text() for t in legend.get_texts()] if legend else None
        out["panels"].append(panel)
    return out


def pictures():
    """[(name, draw)]: each picture under docs/ and the function that draws it from the
    records kept, returning the figure (and writing the picture to `path` when given)."""
    from talvex import compare, picture, records
    from matplotlib.figure import Figure

    def plot(record, title, path):
        here = os.getcwd()
        os.chdir(KEPT)  # the records named by their file names alone, as in a run of the tool
        try:
            logs = records.read_logs(os.path.basename(record))
        finally:
            os.chdir(here)
        records.name_logs(logs)
        fig = picture.render(logs, title)
        if path:
            picture.save(fig, path, "png")
        return fig

    def pipeline(path=None):
        return plot(os.path.join(KEPT, "pipeline.record.jsonl"), "example pipeline", path)

    def dying(path=None):
        return plot(os.path.join(KEPT, "dying.record.jsonl"),
                    "example pipeline under ulimit -v %d" % LIMIT_KIB, path)

    def compared(path=None):
        # talvex-plot compare draws and writes its figure itself: the figure is taken where it
        # is written (to a scratch file when no path is given).
        taken = []
        write = Figure.savefig

        def keep(self, *args, **kwargs):
            taken.append(self)
            return write(self, *args, **kwargs)
        base = sorted(glob.glob(os.path.join(KEPT, "compare", "base*.jsonl")))
        new = sorted(glob.glob(os.path.join(KEPT, "compare", "new*.jsonl")))
        import tempfile
        with tempfile.TemporaryDirectory() as scratch:
            out = path or os.path.join(scratch, "compare.png")
            Figure.savefig = keep
            try:
                with contextlib.redirect_stdout(io.StringIO()):
                    compare.main(["compare"] + base + ["--against"] + new + ["-o", out],
                                 records.load_runs)
            finally:
                Figure.savefig = write
        return taken[-1]
    def regions(path=None):
        from talvex import tree
        logs = [records.read_record(text.encode(), name) for name, text in regions_records()]
        records.name_logs(logs)
        fig = tree.render_regions(records.group_runs(logs),
                                  "regions of a solver, 8 ranks (rank 3 slower)")
        if path:
            picture.save(fig, path, "png")
        return fig
    return [("pipeline", pipeline), ("dying", dying), ("compare", compared),
            ("regions", regions)]


def regions_records():
    """The records of the regions' picture: 8 ranks of a solver that sets up, runs 10 steps
    (each assembling three kernels and solving with a preconditioner, rank 3 slower), and
    writes its output; a record each, with given stamps and peaks, as a Monitor with
    peak_reset "each_step" writes them (region lines and checkpoints), seeded by rank."""
    import random
    from talvex.regions import path_text
    out = []
    for rank in range(8):
        rng = random.Random(20270104 + rank)
        at = [0]
        lines = ['{"talvex":"record","version":1,"labels":{"run":"solver","rank":"%d"},'
                 '"peak_reset":"each_step","peak_exact":true}' % rank]
        count = [0]
        stack = []

        def stamp():
            whole, us = divmod(at[0], 1000000)
            return '"2026-12-22T12:%02d:%02d.%06d"' % (whole // 60, whole % 60, us)

        def checkpoint(message, res, peak):
            lines.append('{"checkpoint":%d,"message":"%s","stamp":%s,"from_start_us":%d,'
                         '"this_us":%d,"size_kib":%d,"resident_kib":%d,"size_increment_kib":0,'
                         '"resident_increment_kib":0,"peak_kib":%d}' % (
                             count[0], message, stamp(), at[0],
                             at[0] - checkpoint.last, res + 4096, res, peak))
            checkpoint.last = at[0]
            count[0] += 1
        checkpoint.last = 0

        def enter(name, peak):
            stack.append((name, at[0]))
            lines.append('{"enter":"%s","stamp":%s,"size_kib":%d,"resident_kib":%d,'
                         '"peak_kib":%d}' % (path_text([n for n, _ in stack]), stamp(),
                                             peak + 4096, peak, peak))

        def leave(peak):
            path = path_text([n for n, _ in stack])
            name, began = stack.pop()
            lines.append('{"leave":"%s","stamp":%s,"us":%d,"size_kib":%d,"resident_kib":%d,'
                         '"peak_kib":%d}' % (path, stamp(), at[0] - began, peak + 4096, peak,
                                             peak))

        def work(ms):
            at[0] += int(ms * 1000 * (1.35 if rank == 3 else 1.0) * rng.uniform(0.9, 1.1))

        checkpoint("start", 20000, 20000)
        enter("setup", 20000)
        for name, ms in (("read mesh", 120), ("partition", 60), ("halo", 15)):
            enter(name, 20000)
            work(ms)
            leave(60000 + rng.randrange(20000))
        leave(70000)
        checkpoint("set up", 70000, 90000)
        enter("solve", 70000)
        for step in range(10):
            enter("step %d" % step, 70000)
            enter("assemble", 70000)
            for kernel, ms in (("stiffness", 22), ("mass", 9), ("rhs", 3)):
                enter(kernel, 70000)
                work(ms)
                leave(150000 + rng.randrange(200000))
            leave(80000)
            enter("linear solve", 80000)
            for part, ms in (("precondition", 12), ("iterate", 30)):
                enter(part, 80000)
                work(ms)
                leave(90000 + rng.randrange(30000))
            leave(80000)
            enter("update", 80000)
            work(2)
            leave(80000)
            leave(80000)
            checkpoint("step", 80000, 80000)
        leave(80000)
        enter("write/out", 80000)
        work(80)
        leave(100000)
        checkpoint("written", 80000, 100000)
        out.append(("rank%d.jsonl" % rank, "\n".join(lines) + "\n"))
    return out


def description_path(name):
    return os.path.join(KEPT, name + ".drawn.json")


def draw():
    import matplotlib
    matplotlib.use("Agg")
    for name, make in pictures():
        path = os.path.join(DOCS, name + ".png")
        fig = make(path)
        with open(description_path(name), "w", encoding="utf-8") as f:
            json.dump(describe(fig), f, indent=1, ensure_ascii=False)
            f.write("\n")
        print("drew docs/%s.png" % name)


def run(pipeline):
    os.makedirs(os.path.join(KEPT, "compare"), exist_ok=True)
    null = subprocess.DEVNULL
    subprocess.run([pipeline, "--record", os.path.join(KEPT, "pipeline.record.jsonl")],
                   stdout=null, check=True)

    def limited():
        resource.setrlimit(resource.RLIMIT_AS, (LIMIT_KIB * 1024, LIMIT_KIB * 1024))
    dying = subprocess.run([pipeline, "--record", os.path.join(KEPT, "dying.record.jsonl")],
                           stdout=null, stderr=null, preexec_fn=limited)
    if dying.returncode == 0:
        sys.exit("scripts/pictures.py: the pipeline did not die under ulimit -v %d" % LIMIT_KIB)
    for old in glob.glob(os.path.join(KEPT, "compare", "*.jsonl")):
        os.unlink(old)
    for i in range(1, RUNS + 1):
        for kind, extra in (("base", []), ("new", ["--slower", "sorted"])):
            subprocess.run([pipeline, "--record", os.path.join(KEPT, "compare", "%s%d.jsonl" % (
                kind, i)), "--run", "%s%d" % (kind, i)] + extra, stdout=null, check=True)
    print("ran %s: records under docs/pictures/" % os.path.relpath(pipeline, ROOT))


def main(argv):
    if argv[:1] == ["run"] and len(argv) == 2:
        run(argv[1])
    elif argv == ["draw"]:
        draw()
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
