"""The pictures: the time and memory of runs over their checkpoints, and the phase totals.
Needs matplotlib and NumPy, imported only here, when a picture is drawn."""

import math
import re

from .model import ReportError, note
from .outputs import unfinished_texts, valid_text, write_file
from .phases import job_phases, phase_spread, phases_of, runs_side_by_side, sort_phases

WIDTH_IN, HEIGHT_IN, DPI = 12, 8, 100
FORMATS = ("png", "svg", "pdf")
MAX_LABELS = 40
BAR_LIMIT = 300  # above this many checkpoints steps are one step line, not a bar each
FILL_BINS = 4 * WIDTH_IN * DPI  # the area beneath a long step line: four bins a pixel
# A memory limit is drawn as a line where it lies within this many times the largest figure
# of the memory panel; above, the legend names it, so that a far limit does not flatten the
# figures to the floor.
LIMIT_REACH = 3.0
# Up to this many runs each is drawn in a colour of its own; more are drawn as a spread: the
# band from the fastest to the slowest (lowest to highest) run at each checkpoint, the median,
# the slowest step and the highest peak marked and their rank named.
OWN_COLOURS = 3
STANDS_OUT = 1.5  # a slowest step over this many times the median names its run
SPREAD_BLOCK = 4096  # checkpoints gathered at a time over the runs of a spread
# The legends stand right of the panels, outside them: from this fraction of the width on.
LEGEND_X = 0.745
LEGEND_LABEL = 44  # characters of a legend's line
# A step this many times the next highest checkpoint's squashes the rest: the time panel then
# ends above the others and writes the step's figure at its top.
SQUASH = 4.0
TITLE_LINES = 2  # lines of the title proper (as given), before the lines of unfinished runs
UNFINISHED_LINES = 1  # unfinished runs named in the title; the rest summed up in one line


def _short(message, limit=24):
    message = valid_text(message).replace("\t", " ").replace("\n", " ")
    return message if len(message) <= limit else message[:limit - 1] + "\u2026"


SIZE_UNITS = ("KiB", "MiB", "GiB", "TiB", "PiB", "EiB")


def size_label(kib, signed=False):
    """A size in KiB as a label of at most 3 significant digits, in the unit that keeps it
    at 1 or more and below 1000 (KiB below that): 4 -> "4 KiB", 1536 -> "1.5 MiB",
    999.5 -> "0.976 MiB"; with a sign if signed."""
    if not math.isfinite(kib):
        return "%s KiB" % kib
    value, unit = float(kib), 0
    while unit + 1 < len(SIZE_UNITS) and abs(value) >= 1000:
        value /= 1024.0
        unit += 1
    text = ("%+.3g" if signed else "%.3g") % value
    if abs(float(text)) >= 1000 and unit + 1 < len(SIZE_UNITS):  # 999.5 rounds up to 1e+03
        value /= 1024.0
        unit += 1
        text = ("%+.3g" if signed else "%.3g") % value
    return "%s %s" % (text, SIZE_UNITS[unit])


def _memory_unit(logs):
    import numpy
    largest = 0.0
    for log in logs:
        for field in ("size_kib", "resident_kib", "peak_kib", "limit_used_kib"):
            values = numpy.abs(_series(log, field))
            values = values[numpy.isfinite(values)]
            if values.size:
                largest = max(largest, float(values.max()))
    return ("GiB", 1024.0 * 1024.0) if largest >= 10 * 1024 * 1024 else ("MiB", 1024.0)


def _series(log, field, scale=1.0):
    """One figure of every checkpoint as an array of floats, NaN where it is missing."""
    if log.columns is not None and field in ("from_start_ms", "this_ms"):
        values = _float_array(log.columns[field[:-3] + "_us"]) / 1000.0
    else:
        values = _float_array(log.column(field))
    return values / scale if scale != 1.0 else values


def _envelope(xs, values, bins):
    """The area between 0 and `values` over `xs` (consecutive checkpoints) as at most `bins`
    steps: per bin of checkpoints the lowest and highest of 0 and its values, at the bin's
    middle. Fewer values than bins come back as they are."""
    import numpy
    n = len(values)
    if n <= bins:
        return xs, numpy.zeros(n), values
    k = -(-n // bins)
    padded = numpy.zeros(-(-n // k) * k)
    padded[:n] = values
    padded = padded.reshape(-1, k)
    middle = xs[0] + numpy.arange(padded.shape[0]) * k + (k - 1) / 2.0
    return middle, numpy.minimum(padded.min(axis=1), 0), numpy.maximum(padded.max(axis=1), 0)


def _float_array(values):
    import numpy
    try:
        return numpy.array(values, dtype=float)  # None becomes NaN
    except OverflowError:  # an integer beyond a double: as Python converts it
        return numpy.array([math.nan if v is None else float(v) for v in values],
                           dtype=float)


def _job_series(log, key, part, scale=1.0):
    import numpy
    out = numpy.array([(j[key][part] if j.get(key) is not None and j[key][part] is not None
                        else math.nan) for j in log.job], dtype=float)
    return out / scale


def _style():
    """Plain-text messages (no math parsing of "$") and a font list with every installed
    fallback, so that more glyphs draw."""
    from matplotlib import font_manager
    installed = {f.name for f in font_manager.fontManager.ttflist}
    wanted = ["DejaVu Sans", "Noto Sans", "Noto Sans CJK JP", "Noto Sans CJK SC",
              "WenQuanYi Zen Hei", "Noto Sans Symbols", "Noto Sans Symbols2", "Noto Color Emoji",
              "FreeSans", "Liberation Sans"]
    families = [f for f in wanted if f in installed] or ["sans-serif"]
    return {"text.parse_math": False, "text.usetex": False, "font.family": families,
            "axes.formatter.useoffset": False}


TITLE_WRAP = 150  # characters of an unfinished record's line in the title, at its size


def _wrap(text, lines=None):
    """Text wrapped at spaces to the title's width; with lines, at most that many (the last
    cut short with an ellipsis)."""
    import textwrap
    out = textwrap.wrap(text, TITLE_WRAP, break_long_words=True, break_on_hyphens=False) or [""]
    if lines is not None and len(out) > lines:
        out = out[:lines]
        out[-1] = out[-1][:TITLE_WRAP - 1] + "\u2026"
    return out


def set_title(fig, title, logs):
    """The picture's title (at most TITLE_LINES lines), followed by the line of each log that
    did not finish (outputs.unfinished_text), each wrapped at spaces to fit the picture's
    width: of the first UNFINISHED_LINES, and for more one line that counts the others
    (standard error names each)."""
    lines = unfinished_texts(logs)
    unfinished = [log for log in logs if log.unfinished]
    text = []
    for line in lines[:UNFINISHED_LINES if len(lines) > UNFINISHED_LINES + 1 else None]:
        text += _wrap(line)
    if len(lines) > UNFINISHED_LINES + 1:
        rest = unfinished[UNFINISHED_LINES:]
        text += _wrap("and %d more that did not finish (%s \u2026 %s), each named on standard "
                      "error" % (len(rest), valid_text(rest[0].label), valid_text(rest[-1].label)),
                      1)
    fig.suptitle("\n".join(_wrap(valid_text(title), TITLE_LINES) + text),
                 fontsize=10 if lines else None)


def _largest(log, scale):
    import numpy
    largest = 0.0
    for field in ("size_kib", "resident_kib", "peak_kib", "limit_used_kib"):
        values = numpy.abs(_series(log, field, scale))
        values = values[numpy.isfinite(values)]
        if values.size:
            largest = max(largest, float(values.max()))
    return largest


def _draw_limit(mem_ax, log, colour, label, scale, unit, largest):
    """The record's memory limit as a dashed line (where it lies within LIMIT_REACH of the
    largest figure drawn; else named in the legend only), and what the limit counted, where
    that is not the total size already drawn (a cgroup's use covers all of its processes)."""
    import numpy
    limit = log.limit_kib
    source = log.head.get("limit_source")
    source = valid_text(source) if isinstance(source, str) and source else "source unknown"
    name = "limit %s (%s)" % (size_label(limit), source)
    if label:
        name = "%s, %s" % (label, name)
    if limit / scale <= LIMIT_REACH * max(largest, 1e-300):
        mem_ax.axhline(limit / scale, color=colour, linestyle="--", linewidth=1.2, alpha=0.9,
                       label=name)
    else:
        mem_ax.plot([], [], color=colour, linestyle="--", linewidth=1.2,
                    label=name + ", above the panel")
    used = _series(log, "limit_used_kib", scale)
    size = _series(log, "size_kib", scale)
    if numpy.any(numpy.isfinite(used)) and not numpy.array_equal(used, size, equal_nan=True):
        xs = numpy.arange(log.first_index, log.first_index + log.count)
        mem_ax.plot(xs, used, color=colour, linestyle="-.", linewidth=1.0,
                    label=(label + ", " if label else "") + "counted by the limit")


def _draw_in_flight(axes, log, colour, label):
    """The step in flight of a record that did not finish, hatched over both panels where its
    checkpoint would stand."""
    k = log.in_flight["index"]
    name = "ended inside: " + _short(log.in_flight["message"], 40)
    if label:
        name = "%s, %s" % (label, name)
    for n, ax in enumerate(axes):
        ax.axvspan(k - 0.45, k + 0.45, facecolor="none", edgecolor=colour, hatch="//",
                   linewidth=0.0, alpha=0.8, label=name if n == 0 else None)


def render(logs, title):
    """The picture of `logs`: the time panel on top, the memory panel below, over the
    checkpoints in order; a record's memory limit as a line, the step in flight of a record
    that did not finish hatched, and a line per unfinished record under the title. Returns
    the matplotlib Figure."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib.figure import Figure
    import numpy

    with matplotlib.rc_context(_style()):
        fig = Figure(figsize=(WIDTH_IN, HEIGHT_IN), dpi=DPI)
        time_ax, mem_ax = fig.subplots(2, 1, sharex=True)
        elapsed_ax = time_ax.twinx()
        set_title(fig, title, logs)
        colours = matplotlib.rcParams["axes.prop_cycle"].by_key()["color"]
        unit, scale = _memory_unit(logs)
        count = max(log.count for log in logs)
        lo = min(log.first_index for log in logs)
        hi = max(log.first_index + log.count + (log.in_flight is not None) for log in logs)
        bars = count <= BAR_LIMIT
        width = 0.8 / len(logs)
        many = len(logs) > 1
        spread = len(logs) > OWN_COLOURS
        if spread:
            slowest = _draw_spread(logs, (time_ax, elapsed_ax, mem_ax), lo, hi, scale)

        for k, log in enumerate(logs if not spread else ()):
            colour = colours[k % len(colours)]
            label = valid_text(log.label) if many else None
            n = log.count
            xs = numpy.arange(log.first_index, log.first_index + n)
            this = numpy.nan_to_num(_series(log, "this_ms"), nan=0.0)
            step_name = (label or "step") + (", mean (min-max)" if log.job is not None else "")
            if bars:
                offset = (k - (len(logs) - 1) / 2.0) * width
                yerr = None
                if log.job is not None:
                    yerr = [this - _job_series(log, "this_ms", 0),
                            _job_series(log, "this_ms", 2) - this]
                time_ax.bar(xs + offset, this, width=width, color=colour, alpha=0.7,
                            yerr=yerr, capsize=2 if yerr is not None else 0, label=step_name)
            else:
                # One step line (filled for a single run): every slow step stays a visible
                # spike however many checkpoints there are, at the cost of one path.
                if log.job is not None:
                    time_ax.fill_between(xs, _job_series(log, "this_ms", 0),
                                         _job_series(log, "this_ms", 2), step="mid",
                                         color=colour, alpha=0.25, linewidth=0,
                                         label=(label or "step") + ", min-max")
                elif not many:
                    # The area beneath the step line: on long runs its outline per bin of
                    # checkpoints (far narrower than a pixel), since a polygon of every step
                    # costs more than the rest of the picture; the line keeps every step.
                    fill_x, fill_lo, fill_hi = _envelope(xs, this, FILL_BINS)
                    time_ax.fill_between(fill_x, fill_lo, fill_hi, step="mid", color=colour,
                                         alpha=0.5, linewidth=0)
                time_ax.plot(xs, this, drawstyle="steps-mid", color=colour, linewidth=0.8,
                             label=step_name)
            starts = _series(log, "from_start_ms")
            if not numpy.all(numpy.isnan(starts)):
                elapsed_ax.plot(xs, starts, color=colour, marker="." if count <= 200 else None,
                                linestyle="--", linewidth=1.2,
                                label=(label + ", elapsed") if label else "elapsed")

            res = _series(log, "resident_kib", scale)
            size = _series(log, "size_kib", scale)
            marker = "o" if count <= 60 else None
            mem_ax.plot(xs, res, color=colour, marker=marker, markersize=3,
                        label=(label + ", resident") if many else "resident")
            if log.has_peak:
                # A step line: the peak holds over the step it was reached in, from the
                # checkpoint before to its own (checkpoint 0's, where a record has one, is a
                # point: no step leads to it).
                mem_ax.plot(xs, _series(log, "peak_kib", scale), color=colour if many else "C3",
                            linestyle="-", linewidth=1.0, alpha=0.9, drawstyle="steps-pre",
                            label=(label + ", peak") if many else "peak in the step")
            mem_ax.plot(xs, size, color=colour if many else "dimgray", linestyle=":",
                        linewidth=1.4, label=(label + ", total") if many else "total")
            if log.job is not None:
                mem_ax.fill_between(xs, _job_series(log, "resident_kib", 0, scale),
                                    _job_series(log, "resident_kib", 2, scale),
                                    color=colour, alpha=0.2, label="resident, min-max")
                node = numpy.array([j["node_resident_kib_max"] if j["node_resident_kib_max"]
                                    is not None else math.nan for j in log.job]) / scale
                mem_ax.plot(xs, node, color=colour, linestyle="-.",
                            label="fullest node, resident")
            if log.limit_kib is not None:
                _draw_limit(mem_ax, log, colour if many else "C1", label, scale, unit,
                            _largest(log, scale))
            if log.in_flight is not None:
                _draw_in_flight((time_ax, mem_ax), log, colour if many else "0.35", label)
            if not many and count <= 25:
                for x, c in zip(xs, log.checkpoints):
                    inc = c.resident_inc_kib
                    if inc is not None and math.isfinite(inc) and inc != 0 and \
                            c.resident_kib is not None:
                        mem_ax.annotate(size_label(inc, signed=True),
                                        (x, c.resident_kib / scale), textcoords="offset points",
                                        xytext=(0, -14 if inc < 0 else 7), ha="center",
                                        fontsize=7, bbox=dict(boxstyle="round,pad=0.15",
                                                              fc="white", ec="none", alpha=0.85))

        time_ax.set_ylabel("this step (ms)")
        elapsed_ax.set_ylabel("elapsed (ms)")
        bottom, top = elapsed_ax.get_ylim()
        if bottom < 0 <= top and not any(
                numpy.any(_series(log, "from_start_ms") < 0) for log in logs):
            elapsed_ax.set_ylim(bottom=0)
        elif bottom > 0:
            elapsed_ax.set_ylim(bottom=0)
        mem_ax.set_ylabel(unit)
        mem_ax.margins(y=0.12)
        mem_ax.set_xlabel("checkpoint")
        for ax in (time_ax, mem_ax):
            ax.grid(True, axis="y", alpha=0.3)
        _squash_guard(time_ax, logs, lo)

        # Labels from the longest log, thinned to at most MAX_LABELS so that they never overlap;
        # past its end, a step in flight named by its begin line.
        longest = max(logs, key=lambda log: log.count)
        messages = longest.messages
        past = {log.in_flight["index"]: log.in_flight["message"] for log in logs
                if log.in_flight is not None}

        def message_at(i):
            if 0 <= i - longest.first_index < longest.count:
                return messages[i - longest.first_index]
            return past.get(i)
        span = hi - lo
        step = max(1, math.ceil(span / MAX_LABELS))
        ticks = [i for i in range(lo, hi, step) if message_at(i) is not None]
        for k in sorted(past):
            # The step a job died in is always named, in place of the label nearest to it.
            if k not in ticks:
                if len(ticks) >= MAX_LABELS:
                    ticks.remove(min((i for i in ticks if i not in past),
                                     key=lambda i: abs(i - k), default=ticks[-1]))
                ticks = sorted(ticks + [k])
        mem_ax.set_xticks(ticks)
        # Upright labels: their boxes never overlap at MAX_LABELS to the panel's width.
        named = slowest if spread else {}
        mem_ax.set_xticklabels(["%d %s%s" % (i, _short(message_at(i)),
                                             " [%s]" % _short(named[i], 12) if i in named else "")
                                for i in ticks], rotation=90, ha="center", fontsize=7)
        mem_ax.set_xlim(lo - 0.6, hi - 0.4)
        handles, labels = time_ax.get_legend_handles_labels()
        handles2, labels2 = elapsed_ax.get_legend_handles_labels()
        _lay_out(fig, [(time_ax, handles + handles2, labels + labels2),
                       (mem_ax,) + tuple(mem_ax.get_legend_handles_labels())])
    return fig


def _legend_label(label):
    """A legend's text, each of its lines cut to LEGEND_LABEL characters."""
    return "\n".join(line if len(line) <= LEGEND_LABEL else line[:LEGEND_LABEL - 1] + "\u2026"
                     for line in valid_text(label).split("\n"))


def _lay_out(fig, panels):
    """The legends right of their panels (outside them, so that they cover no figure) and the
    panels laid out in the rest of the picture; then the labels written beside figures
    (Axes.annotate) that would overlap another text are left out, in order. panels: [(axes,
    handles, labels)]. Marks the figure as laid out, so that save() keeps the layout."""
    import warnings
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    if not isinstance(fig.canvas, FigureCanvasAgg):
        FigureCanvasAgg(fig)  # a renderer to measure the texts with
    legends = []
    for ax, handles, labels in panels:
        if not handles:
            continue
        legend = ax.legend(handles, [_legend_label(t) for t in labels], loc="upper left",
                           bbox_to_anchor=(LEGEND_X, 1.0), bbox_transform=fig.transFigure,
                           fontsize=8, borderaxespad=0.0)
        legend.set_in_layout(False)
        legends.append((ax, legend))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            fig.tight_layout(rect=(0.0, 0.0, LEGEND_X - 0.01, 1.0))
        except (ValueError, RuntimeError):
            pass
        for ax, legend in legends:  # each legend level with the top of its panel
            legend.set_bbox_to_anchor((LEGEND_X, ax.get_position().y1),
                                      transform=fig.transFigure)
        _drop_overlapping_labels(fig)
    fig.talvex_missing_glyphs = _missing_glyphs(caught)
    fig.talvex_laid_out = True


def _missing_glyphs(caught):
    """The glyphs that warnings say the fonts lack."""
    out = set()
    for w in caught:
        m = re.search(r"Glyph (\d+)", str(w.message))
        if m:
            out.add(int(m.group(1)))
    return out


def text_boxes(fig, renderer=None):
    """The window extents of every text the figure draws (its title; of each panel the title,
    axis labels, the tick labels drawn, the labels beside figures) and of its legends:
    [(artist, Bbox)], the invisible and empty left out."""
    renderer = renderer or fig.canvas.get_renderer()
    texts = [fig._suptitle] if fig._suptitle is not None else []
    legends = []
    for ax in fig.axes:
        if not ax.get_visible():
            continue
        texts += [ax.title, ax._left_title, ax._right_title]
        for axis in (ax.xaxis, ax.yaxis):
            if not axis.get_visible():
                continue
            texts += [axis.label, axis.get_offset_text()]
            for tick in axis._update_ticks():  # the ticks within the view, as drawn
                texts += [tick.label1, tick.label2]
        texts += list(ax.texts)
        if ax.get_legend() is not None:
            legends.append(ax.get_legend())
    legends += list(fig.legends)
    out = [(t, t.get_window_extent(renderer)) for t in texts
           if t.get_visible() and t.get_text()]
    return out + [(legend, legend.get_window_extent(renderer)) for legend in legends
                  if legend.get_visible()]


def _drop_overlapping_labels(fig):
    """Leaves out, in order, each label beside a figure (an annotation of a panel) whose box
    overlaps the box of another text or legend kept, or leaves the figure."""
    annotations = [t for ax in fig.axes for t in ax.texts if t.get_visible() and t.get_text()]
    if not annotations:
        return
    # The axis labels where the tick labels put them (matplotlib before 3.6: a full draw).
    getattr(fig, "draw_without_rendering", fig.canvas.draw)()
    renderer = fig.canvas.get_renderer()
    page = fig.bbox
    kept = [box for artist, box in text_boxes(fig, renderer) if artist not in annotations]
    for t in annotations:
        box = t.get_window_extent(renderer)
        inside = (box.x0 >= page.x0 and box.y0 >= page.y0 and box.x1 <= page.x1 and
                  box.y1 <= page.y1)
        if not inside or any(box.overlaps(other) for other in kept):
            t.set_visible(False)
        else:
            kept.append(box)


def _squash_guard(time_ax, logs, lo):
    """Where one checkpoint's step is over SQUASH times the highest of every other
    checkpoint, the time panel ends a little above the others and writes that step's figure
    at its top, so that one long step (a first step that loads everything) does not squash
    the rest to the floor."""
    import numpy
    per = None
    for log in logs:
        this = _series(log, "this_ms")
        at = log.first_index - lo
        if per is None or per.size < at + this.size:
            grown = numpy.full(at + this.size if per is None else max(per.size, at + this.size),
                               -numpy.inf)
            if per is not None:
                grown[:per.size] = per
            per = grown
        this = numpy.where(numpy.isfinite(this), this, -numpy.inf)
        per[at:at + this.size] = numpy.maximum(per[at:at + this.size], this)
    if per is None or per.size < 3:
        return
    top = int(numpy.argmax(per))
    rest = numpy.delete(per, top)
    second = float(rest.max())
    if not (second > 0 and per[top] > SQUASH * second):
        return
    ceiling = second * 1.3
    floor = min(0.0, float(numpy.min(numpy.where(numpy.isfinite(per), per, 0.0))))
    time_ax.set_ylim(floor - 0.02 * (ceiling - floor), ceiling)
    time_ax.annotate("\u2191 %s ms" % _ms_label(per[top]), (lo + top, ceiling),
                     textcoords="offset points", xytext=(0, -10), ha="center", va="top",
                     fontsize=7, annotation_clip=False,
                     bbox=dict(boxstyle="round,pad=0.15", fc="white", ec="none", alpha=0.85))


def _ms_label(ms):
    return ("%.4g" % ms) if abs(ms) < 1e6 else ("%.3g" % ms)


def _stack(logs, field, lo, hi, scale, block_lo, block_hi):
    """The values of one field of every log at checkpoints block_lo..block_hi-1 as a (logs x
    checkpoints) array, NaN where a log has none."""
    import numpy
    out = numpy.full((len(logs), block_hi - block_lo), numpy.nan)
    for k, log in enumerate(logs):
        values = _series(log, field, scale)
        a = max(block_lo, log.first_index)
        b = min(block_hi, log.first_index + values.size)
        if a < b:
            out[k, a - block_lo:b - block_lo] = values[a - log.first_index:b - log.first_index]
    return out


def spread_of(logs, field, lo, hi, scale=1.0):
    """Per checkpoint lo..hi-1 over the logs: (lowest, median, highest, index of the log
    holding the highest), NaN (-1) where no log has a figure. Gathered SPREAD_BLOCK
    checkpoints at a time, so that memory grows with logs x SPREAD_BLOCK, not logs x
    checkpoints."""
    import numpy
    import warnings
    n = hi - lo
    low, mid, high = (numpy.full(n, numpy.nan) for _ in range(3))
    who = numpy.full(n, -1)
    for a in range(lo, hi, SPREAD_BLOCK):
        b = min(hi, a + SPREAD_BLOCK)
        block = _stack(logs, field, lo, hi, scale, a, b)
        some = ~numpy.all(numpy.isnan(block), axis=0)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # columns without a figure
            low[a - lo:b - lo] = numpy.nanmin(block, axis=0)
            mid[a - lo:b - lo] = numpy.nanmedian(block, axis=0)
            high[a - lo:b - lo] = numpy.nanmax(block, axis=0)
        filled = numpy.where(numpy.isnan(block), -numpy.inf, block)
        who[a - lo:b - lo] = numpy.where(some, numpy.argmax(filled, axis=0), -1)
    return low, mid, high, who


def _band(ax, xs, low, high, step="mid", **style):
    """The band between low and high over consecutive checkpoints, a step each centred on its
    checkpoint (step=None: straight between checkpoints, as figures read at them); on long
    runs the outline per bin of checkpoints (see _envelope)."""
    import numpy
    n = len(xs)
    if n > FILL_BINS:
        k = -(-n // FILL_BINS)
        m = -(-n // k) * k
        lo_p = numpy.full(m, numpy.nan)
        hi_p = numpy.full(m, numpy.nan)
        lo_p[:n], hi_p[:n] = low, high
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            low = numpy.nanmin(lo_p.reshape(-1, k), axis=1)
            high = numpy.nanmax(hi_p.reshape(-1, k), axis=1)
        xs = xs[0] + numpy.arange(low.size) * k + (k - 1) / 2.0
    ax.fill_between(xs, low, high, step=step, linewidth=0, **style)


def _rank_name(log):
    return valid_text(log.label)


def _draw_spread(logs, axes, lo, hi, scale):
    """Many runs as a spread over the checkpoints lo..hi-1: in the time panel the band from
    the fastest to the slowest run's step, the median step and the slowest run's step as a
    line (every slow step of any one run stays a spike of it), the slowest step of all marked
    and its run named; the median of the elapsed time. In the memory panel the band of the
    resident size from the lowest to the highest run, its median, the highest run's peak in
    each step (the highest of all marked and its run named), the median total size; the
    lowest memory limit; the steps in flight of runs that did not finish, hatched, a legend
    line per step."""
    import numpy
    time_ax, elapsed_ax, mem_ax = axes
    xs = numpy.arange(lo, hi)
    n = len(logs)
    marker = "." if hi - lo <= 200 else None

    low, mid, high, who = spread_of(logs, "this_ms", lo, hi)
    # Where the slowest run's step is far above the median, the checkpoint's label names it.
    with numpy.errstate(invalid="ignore"):
        stands_out = (high > STANDS_OUT * numpy.abs(mid)) & (high > 0) & (who >= 0)
    slowest = {int(xs[i]): _rank_name(logs[who[i]]) for i in numpy.flatnonzero(stands_out)}
    _band(time_ax, xs, low, high, color="C0", alpha=0.3,
          label="step, fastest to slowest of %d runs" % n)
    time_ax.plot(xs, high, drawstyle="steps-mid", color="C0", linewidth=0.8,
                 label="slowest run's step")
    time_ax.plot(xs, mid, drawstyle="steps-mid", color="C1", linewidth=1.0, label="median step")
    if numpy.any(numpy.isfinite(high)):
        top = int(numpy.nanargmax(high))
        time_ax.plot([xs[top]], [high[top]], linestyle="none", marker="v", color="C3",
                     markersize=6, label="slowest step: %s,\n%s ms at checkpoint %d" % (
                         _rank_name(logs[who[top]]), _ms_label(high[top]), xs[top]))
    e_low, e_mid, e_high, _ = spread_of(logs, "from_start_ms", lo, hi)
    if numpy.any(numpy.isfinite(e_mid)):
        elapsed_ax.fill_between(xs, e_low, e_high, color="0.5", alpha=0.12, linewidth=0)
        elapsed_ax.plot(xs, e_mid, color="0.3", linestyle="--", linewidth=1.2, marker=marker,
                        label="elapsed, median (band: min-max)")

    r_low, r_mid, r_high, _ = spread_of(logs, "resident_kib", lo, hi, scale)
    _band(mem_ax, xs, r_low, r_high, step=None, color="C0", alpha=0.25,
          label="resident, lowest to highest run")
    mem_ax.plot(xs, r_mid, color="C0", linewidth=1.2, label="resident, median")
    if any(log.has_peak for log in logs):
        p_high, p_who = spread_of(logs, "peak_kib", lo, hi, scale)[2:]
        mem_ax.plot(xs, p_high, drawstyle="steps-pre", color="C3", linewidth=1.0, alpha=0.9,
                    label="peak in the step, highest run")
        if numpy.any(numpy.isfinite(p_high)):
            top = int(numpy.nanargmax(p_high))
            mem_ax.plot([xs[top]], [p_high[top]], linestyle="none", marker="v", color="C3",
                        markersize=6, label="highest peak: %s,\n%s in step %d" % (
                            _rank_name(logs[p_who[top]]), size_label(p_high[top] * scale),
                            xs[top]))
    s_mid = spread_of(logs, "size_kib", lo, hi, scale)[1]
    mem_ax.plot(xs, s_mid, color="dimgray", linestyle=":", linewidth=1.4, label="total, median")
    limited = [log for log in logs if log.limit_kib is not None]
    if limited:
        lowest = min(limited, key=lambda log: log.limit_kib)
        largest = max(_largest(log, scale) for log in logs)
        label = None if len({log.limit_kib for log in limited}) == 1 else \
            "lowest, " + _rank_name(lowest)
        _draw_limit(mem_ax, lowest, "C1", label, scale, None, largest)
    flights = {}
    for log in logs:
        if log.in_flight is not None:
            key = (log.in_flight["index"], log.in_flight["message"])
            flights.setdefault(key, []).append(log)
    for k, ((index, message), runs) in enumerate(sorted(flights.items())):
        name = "ended inside: %s\n(step %d, %d run%s)" % (
            _short(message, 28), index, len(runs), "" if len(runs) == 1 else "s")
        if k >= 3:
            name = None  # the legend names three; the title and standard error, every one
        for m, ax in enumerate((time_ax, mem_ax)):
            ax.axvspan(index - 0.45, index + 0.45, facecolor="none", edgecolor="0.35",
                       hatch="//", linewidth=0.0, alpha=0.8, label=name if m == 0 else None)
    return slowest


def _phase_rows(runs):
    """The bars of the phase picture of one run: (message, value ms, low, high, note)."""
    logs = runs[0][1]
    if len(logs) == 1 and logs[0].job is None:
        return [(p["message"], p["total_us"] / 1000.0, None, None,
                 "%d call%s" % (p["calls"], "" if p["calls"] == 1 else "s"))
                for p in sort_phases(phases_of(logs[0]), lambda p: p["total_us"])]
    if len(logs) == 1:
        return [(p["message"], p["total_ms"][1], p["total_ms"][0], p["total_ms"][2],
                 "max rank %s, imbalance %.2f" % (p["max_rank"], p["imbalance"] or 0))
                for p in job_phases(logs[0])]
    if any(log.job is not None for log in logs):
        raise ReportError("phases over ranks take per-process logs, not job summaries")
    return [(p["message"], p["mean_us"] / 1000.0, p["min_us"] / 1000.0,
             p["max_us"] / 1000.0, "max %s, imbalance %.2f" % (valid_text(p["max_run"]),
                                                               p["imbalance"]))
            for p in phase_spread(logs)]


def render_phases(runs, title):
    """The picture of the phase totals of runs ([(label, [Log])], see records.group_runs): a
    horizontal bar per phase, longest on top. Over the ranks of one run or from a job
    summary, the mean with a min-max whisker, the rank of the max and the imbalance beside
    it; over several runs, a bar per run side by side, each the run's own total (the mean
    over its ranks, with their min-max), and no imbalance: runs are not ranks."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib.figure import Figure

    if len(runs) == 1:
        rows = _phase_rows(runs)
        name = runs[0][1][0].name
        series = None
    else:
        side = runs_side_by_side(runs)
        rows = [(message, None, None, None, "") for message, _ in side]
        series = [[t for t in totals] for _, totals in side]
        name = runs[0][1][0].name
    if not rows:
        raise ReportError("%s: no steps, so no phases" % name)
    with matplotlib.rc_context(_style()):
        height = min(max(3.0, 1.2 + 0.35 * len(rows) * (1 if series is None else
                                                        max(1, len(runs) / 2.0))), 40)
        fig = Figure(figsize=(WIDTH_IN, height), dpi=DPI)
        ax = fig.subplots()
        ys = list(range(len(rows)))[::-1]
        if series is None:
            values = [r[1] for r in rows]
            xerr = None
            if rows[0][2] is not None:
                xerr = [[r[1] - r[2] for r in rows], [r[3] - r[1] for r in rows]]
            ax.barh(ys, values, xerr=xerr, capsize=3 if xerr else 0, color="C0", alpha=0.75,
                    label="total (mean, min-max over ranks)" if xerr else "total")
            for y, r in zip(ys, rows):
                ax.annotate(r[4], (max(r[1], r[3] or 0), y), textcoords="offset points",
                            xytext=(4, 0), va="center", fontsize=7)
        else:
            height_each = 0.8 / len(runs)
            for k, (label, _) in enumerate(runs):
                offset = (len(runs) - 1) / 2.0 * height_each - k * height_each
                at, values, lows, highs = [], [], [], []
                for y, totals in zip(ys, series):
                    t = totals[k]
                    if t is None or t["total_us"] is None:
                        continue  # the run never entered the phase: no bar, not 0
                    at.append(y + offset)
                    values.append(t["total_us"] / 1000.0)
                    lo = t["min_us"] if t["min_us"] is not None else t["total_us"]
                    hi = t["max_us"] if t["max_us"] is not None else t["total_us"]
                    lows.append((t["total_us"] - lo) / 1000.0)
                    highs.append((hi - t["total_us"]) / 1000.0)
                whiskers = any(lows) or any(highs)
                ax.barh(at, values, height=height_each, color="C%d" % (k % 10), alpha=0.8,
                        xerr=[lows, highs] if whiskers else None,
                        capsize=2 if whiskers else 0, label=valid_text(label))
            ax.legend(loc="lower right", fontsize=8)
        ax.set_yticks(ys)
        ax.set_yticklabels([_short(r[0], 40) for r in rows], fontsize=8)
        ax.set_xlabel("total time (ms)")
        ax.margins(x=0.25)
        ax.grid(True, axis="x", alpha=0.3)
        set_title(fig, title, [log for _, ranks in runs for log in ranks])
    return fig


def save(fig, path, fmt=None):
    """Writes a picture (see outputs.write_file; "-" is standard output) in the format fmt
    (default: the path's extension); glyphs the fonts lack are named in one note."""
    import warnings
    import os
    fmt = fmt or os.path.splitext(path)[1].lower()[1:]
    missing = set(getattr(fig, "talvex_missing_glyphs", ()))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        import matplotlib
        with matplotlib.rc_context(_style()):
            if not getattr(fig, "talvex_laid_out", False):  # render() lays out its own
                try:
                    fig.tight_layout()
                except (ValueError, RuntimeError):
                    pass
            write_file(path, lambda f: fig.savefig(f, format=fmt), binary=True)
    missing |= _missing_glyphs(caught)
    if missing:
        note("the fonts lack %d glyph%s, drawn as boxes: %s" % (
            len(missing), "" if len(missing) == 1 else "s",
            " ".join("U+%04X" % g for g in sorted(missing))))
