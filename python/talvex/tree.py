"""The picture of the regions' tree (talvex-plot --regions -o OUT): an icicle per run, each
region a block as wide as its inclusive time, within its parent's block and beneath it, one row
per depth, coloured by its peak; over the ranks of a run, the mean time over the ranks (a rank
that never left a region counts 0) with the largest peak of any rank, so that 8 ranks draw as
one tree, the label naming the slowest rank where it stands out (IMBALANCE_SHOWN). Blocks too narrow to read are gathered, per parent, into one grey block that says how
many regions it holds; labels are written only where they fit. Needs matplotlib, imported only
here."""

from .model import ReportError, ms_text
from .outputs import valid_text
from .picture import DPI, WIDTH_IN, _style, set_title, size_label
from .regions import escape_name, region_spread

MAX_RUNS = 6  # panels; more runs are refused (compare them with talvex-plot compare)
MIN_BLOCK_PX = 3.0  # a region narrower than this is gathered with its narrow siblings
CHAR_PX = 5.2  # about the width of a character of the labels (7 points at 100 dpi)
ROW_IN = 0.42  # the height of one depth
IMBALANCE_SHOWN = 1.05  # over ranks, a label names the slowest rank from this max / mean on


def _blocks(rows, width_px):
    """The blocks of one icicle from the region_spread rows of a run: dicts of x, width (ms),
    depth, name, ms, peak, open and count (for a block that gathers narrow regions, how many
    it holds; else 0). Children are laid out from their parent's left edge in the order of
    their first enter, scaled down where they add up to more than the parent's time."""
    by_parent = {}
    for row in rows:
        by_parent.setdefault(row["path"][:-1], []).append(row)
    tops = by_parent.get((), [])
    ranks = len(rows[0]["ranks"]) if rows else 1
    total = sum(max(r["mean_us"], 0) for r in tops) / 1000.0
    if total <= 0:
        total = 1.0
    scale_px = width_px / total  # pixels per millisecond
    out = []

    def place(path, x, span, depth):
        children = by_parent.get(path, [])
        widths = [max(r["mean_us"], 0) / 1000.0 for r in children]
        used = sum(widths)
        factor = span / used if path and used > span > 0 else 1.0
        narrow = []
        for row, w in zip(children, widths):
            w *= factor
            if w * scale_px < MIN_BLOCK_PX and not row["open"]:  # an open one is the story
                narrow.append((row, w))
                continue
            out.append({"x": x, "width": w, "depth": depth, "name": row["path"][-1],
                        "ms": row["mean_us"] / 1000.0, "peak": row["peak_kib"],
                        "open": row["open"], "count": 0,
                        "slowest": (row["max_run"], row["max_us"] / 1000.0, row["imbalance"])
                        if ranks > 1 else None})
            place(row["path"], x, w, depth + 1)
            x += w
        if narrow:  # gathered after the siblings drawn, beneath none of them
            w = sum(w for _, w in narrow)
            out.append({"x": x, "width": w, "depth": depth, "name": None, "ms": w,
                        "peak": None, "open": False,
                        "count": sum(1 + _descendants(by_parent, row["path"])
                                     for row, _ in narrow)})

    place((), 0.0, total, 0)
    return out, total


def _descendants(by_parent, path):
    return sum(1 + _descendants(by_parent, child["path"]) for child in by_parent.get(path, []))


def _label(block, width_px):
    """The label of a block where one fits: its name, time and peak, or less."""
    if block["count"]:
        options = ["%d more" % block["count"], "+%d" % block["count"]]
    else:
        name = valid_text(escape_name(block["name"])) or "(empty name)"
        peak = "" if block["peak"] is None else ", " + size_label(block["peak"])
        ms = "%s ms" % ms_text(int(round(block["ms"] * 1000)))
        tail = " (open)" if block["open"] else ""
        options = ["%s\n%s%s%s" % (name, ms, peak, tail), "%s %s" % (name, ms), name]
        slowest = block.get("slowest")
        if slowest is not None and slowest[2] >= IMBALANCE_SHOWN:
            # Over ranks: the slowest rank, where it stands out.
            options.insert(0, "%s\nmax %s: %s ms (x%.2f)" % (
                options[0], valid_text(slowest[0]), ms_text(int(round(slowest[1] * 1000))),
                slowest[2]))
        if len(name) > 4:
            options.append(name[:3] + "\u2026")
    for text in options:
        longest = max(len(line) for line in text.split("\n"))
        if longest * CHAR_PX + 4 <= width_px:
            return text
    return None


def render_regions(runs, title):
    """The picture of the regions of runs ([(label, [Log])], see records.group_runs): a panel
    per run (at most MAX_RUNS), each an icicle of its regions (see this module's text)."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib import cm, colors
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.patches import Rectangle

    if len(runs) > MAX_RUNS:
        raise ReportError("%d runs: the regions' picture draws at most %d (talvex-plot compare "
                          "compares more)" % (len(runs), MAX_RUNS))
    for _, ranks in runs:
        for log in ranks:
            if log.job is not None:
                raise ReportError("%s: a job summary holds no regions; give the ranks' "
                                  "records" % log.name)
    spreads = [region_spread(ranks) for _, ranks in runs]
    if not any(spreads):
        raise ReportError("%s: no regions (no enter and leave lines)" % (
            ", ".join(log.name for _, ranks in runs for log in ranks)))
    depths = [1 + max((len(r["path"]) - 1 for r in rows), default=0) for rows in spreads]
    peaks = [r["peak_kib"] for rows in spreads for r in rows if r["peak_kib"] is not None]
    norm = colors.Normalize(vmin=min(peaks), vmax=max(peaks)) if peaks and \
        min(peaks) < max(peaks) else None
    cmap = matplotlib.colormaps["YlOrRd"] if hasattr(matplotlib, "colormaps") else \
        cm.get_cmap("YlOrRd")
    with matplotlib.rc_context(_style()):
        height = min(max(3.0, 1.4 + sum(ROW_IN * d + 0.8 for d in depths)), 40)
        fig = Figure(figsize=(WIDTH_IN, height), dpi=DPI, constrained_layout=True)
        FigureCanvasAgg(fig)  # a renderer, to measure the labels with
        axes = fig.subplots(len(runs), 1, squeeze=False,
                            gridspec_kw={"height_ratios": [d + 1 for d in depths]})[:, 0]
        width_px = WIDTH_IN * DPI * 0.78
        for ax, (label, ranks), rows, depth in zip(axes, runs, spreads, depths):
            blocks, total = _blocks(rows, width_px)
            for b in blocks:
                if b["count"]:
                    face, edge, style = "0.85", "0.6", "solid"
                elif b["peak"] is None:
                    face, edge, style = "0.7", "white", "solid"
                else:
                    face = cmap(0.6 if norm is None else 0.15 + 0.8 * norm(b["peak"]))
                    edge, style = "white", "solid"
                if b["open"]:
                    edge, style = "black", "dashed"
                ax.add_patch(Rectangle((b["x"], b["depth"]), b["width"], 0.92, facecolor=face,
                                       edgecolor=edge, linestyle=style, linewidth=0.6))
                text = _label(b, b["width"] * width_px / total)
                if text is not None:
                    dark = not isinstance(face, str) and \
                        0.299 * face[0] + 0.587 * face[1] + 0.114 * face[2] < 0.45
                    ax.text(b["x"] + b["width"] / 2.0, b["depth"] + 0.46, text, ha="center",
                            va="center", fontsize=7, clip_on=True,
                            color="white" if dark else "black")
            ax.set_xlim(0, total)
            ax.set_ylim(depth, 0)  # the outermost regions on top
            ax.set_yticks([d + 0.46 for d in range(depth)])
            ax.set_yticklabels(["depth %d" % d for d in range(depth)], fontsize=7)
            over = "" if len(ranks) == 1 else ", mean over %d ranks, peak the largest" % len(
                ranks)
            ax.set_title("%s: inclusive time%s" % (valid_text(label), over), fontsize=9,
                         loc="left")
            ax.set_xlabel("time (ms)")
            for side in ("top", "right"):
                ax.spines[side].set_visible(False)
        if norm is not None:
            mappable = cm.ScalarMappable(norm=colors.Normalize(
                vmin=norm.vmin / 1024.0, vmax=norm.vmax / 1024.0), cmap=cmap)
            bar = fig.colorbar(mappable, ax=list(axes), fraction=0.03, pad=0.01)
            bar.set_label("peak (MiB)", fontsize=8)
        set_title(fig, title, [log for _, ranks in runs for log in ranks])
        fig.talvex_laid_out = True  # laid out by matplotlib's constrained layout
    return fig


def drawn(fig):
    """What the picture draws, for tests and the pictures of the docs: per panel, its title
    and the blocks' labels as drawn, in order."""
    out = []
    for ax in fig.axes:
        if not ax.get_title(loc="left"):
            continue
        out.append({"title": ax.get_title(loc="left"),
                    "blocks": len(ax.patches),
                    "labels": [t.get_text() for t in ax.texts if t.get_visible()]})
    return out
