#!/usr/bin/env python3
"""The pictures of the documentation (docs/pipeline.png, docs/dying.png, docs/compare.png),
made from runs of the example pipeline, and the description of what each draws.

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
    return [("pipeline", pipeline), ("dying", dying), ("compare", compared)]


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
