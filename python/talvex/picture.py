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


def set_title(fig, title, logs):
    """The picture's title, followed by the line of every log that did not finish
    (outputs.unfinished_text), each wrapped at spaces to fit the picture's width."""
    import textwrap
    lines = unfinished_texts(logs)
    text = "\n".join([valid_text(title)] + [
        textwrap.fill(line, TITLE_WRAP, break_long_words=False, break_on_hyphens=False)
        for line in lines])
    fig.suptitle(text, fontsize=10 if lines else None)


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

        for k, log in enumerate(logs):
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
        handles, labels = time_ax.get_legend_handles_labels()
        handles2, labels2 = elapsed_ax.get_legend_handles_labels()
        time_ax.legend(handles + handles2, labels + labels2, loc="upper left", fontsize=8)
        mem_ax.legend(loc="upper left", fontsize=8)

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
        mem_ax.set_xticklabels(["%d %s" % (i, _short(message_at(i))) for i in ticks],
                               rotation=40, ha="right", fontsize=7)
        mem_ax.set_xlim(lo - 0.6, hi - 0.4)
    return fig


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
    missing = set()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        import matplotlib
        with matplotlib.rc_context(_style()):
            try:
                fig.tight_layout()
            except (ValueError, RuntimeError):
                pass
            write_file(path, lambda f: fig.savefig(f, format=fmt), binary=True)
    for w in caught:
        m = re.search(r"Glyph (\d+)", str(w.message))
        if m:
            missing.add(int(m.group(1)))
    if missing:
        note("the fonts lack %d glyph%s, drawn as boxes: %s" % (
            len(missing), "" if len(missing) == 1 else "s",
            " ".join("U+%04X" % g for g in sorted(missing))))
