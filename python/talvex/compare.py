"""talvex-plot compare and check: two sets of runs side by side, and budgets a CI job can act on.

  talvex-plot compare BASE... --against NEW... [--budget B]... [--json | --csv | --dashboard D]
                      [-o cmp.png]
  talvex-plot check NEW... --budget B [--budget B]... [--json | --csv | --dashboard D]
                    [-o fig.png]

--dashboard github or bencher writes, instead of the table, the NEW runs' medians per phase
and for the whole run as github-action-benchmark's customSmallerIsBetter JSON or the Bencher
Metric Format (talvex.dashboard).

Inputs are records ({"talvex":"record",...}) and job records ({"talvex":"job",...}). What
one run is (talvex.runs): records with a `run` label belong to the run it names; others to
the run named by their labels other than the per-process ones (rank, host, node, pid,
worker); a job record is one run. Records of one run that disagree on another label, or two
of one rank (or process) of a run, are an error (status 2). Within a run, a phase's total is
the largest over its ranks.

A run that did not finish (a record with begin lines and no end line, an end line with a
non-zero exit_status or a signal, a cut last line) is never part of the figures. In NEW it
fails the comparison or check, and every budget (status 3), with a line naming the run and
the step it died in; in BASE it is an error (status 2) unless --skip-unfinished-base leaves
such runs out. --json names the runs left out, and why.

Figures, per run:
  - a phase's total: every step charged to the message of the checkpoint that ends it
    (checkpoint 0 has no step), a step's time being the difference of its stamps in exact
    microseconds; its largest over the ranks;
  - a phase's peak: the largest per-step peak (peak_kib) of its steps, over its ranks, where
    the records carry a peak (with peak_reset "never" the figures are peaks so far; records
    of different modes have their phases' peaks left out, with a note);
  - the whole run's time, its last stamp less its first (the largest over its ranks), and its
    peak, the largest peak figure recorded;
  - a region's total and peak, per path, as the record's enter and leave lines give them
    (talvex.regions: Monitor::regions()'s figures), the largest over the ranks; compared as
    the phases are, in two families of their own, and named "region:<path>".
Every time is net of the monitor's own time where the records carry it (own_us).

compare gives, per phase (matched by exact message) and for the whole run: the median over
the runs of each set, the change of the median in per cent, and the two-sided Mann-Whitney U
p-value (talvex.stats, exact where the sizes allow, ties included; no p-value when a set
holds fewer than 3 runs of the figure), with
Holm's correction over the phases compared (times and peaks are two families; the whole-run
figures are tested on their own). A change is flagged as significant when its adjusted
p-value is at most --alpha and its size at least --min-change per cent. A phase present in
one set only is listed as such, never as 0; a phase missing from some runs of a set counts
over the runs that have it.

Budgets (--budget, repeatable), split at the last "<=":
  phase:<message><=<time>        the median over the NEW runs of the phase's total
  phase:<message>:peak<=<size>   the median of the phase's largest per-step peak
  region:<path><=<time>          the median of the region's total (its calls left)
  region:<path>:peak<=<size>     the median of the region's peak
  run:total<=<time>, run:peak<=<size>
  any of them <=+N%              relative to BASE (compare only): a hypothesis of its own,
                                 the one-sided U test of NEW against BASE raised by N per
                                 cent, Holm's correction over the relative budgets given
                                 alone; fails where that p is at most --alpha and the
                                 median change is above N per cent. One that cannot fail
                                 at the runs given says so.
with <time> a number and ms or s, <size> a number and KiB, MiB or GiB. A region's <path> is
written as the record writes it: the names from the outermost down joined by "/", each with
"%" as %25, "/" as %2F and a control byte as %XX; a ":" of a name may be written %3A, and must
be where a name ends in ":peak" (region:solve:peak is the peak of solve; region:solve%3Apeak
the time of the region "solve:peak"). With a relative limit,
"phase:<message>:peak" is the peak of <message> unless no run has that phase and one has the
phase "<message>:peak".

Exit status: 0 when every budget holds (a significant change with no budget on it is 0 too),
3 when a budget fails or a NEW run did not finish (one line on standard error per failure),
1 for input that cannot be read or a budget naming a phase no run has (or, for a relative
budget, that one set lacks), 2 for bad usage, records that do not make runs and a BASE run
that did not finish.
"""

import argparse
import csv
import io
import json
import math
import os
import re
import sys
import warnings

from . import records, stats
from . import runs as run_rules
from .model import ReportError
from .phases import charge_steps
from .regions import path_text, regions_of, split_path

PROG = "talvex-plot"

# The columns of --csv, and the members of each object of --json.
COLUMNS = ("message", "kind", "base_runs", "new_runs", "base_median", "new_median", "unit",
           "change_pct", "p_value", "p_adjusted", "significant")

FEW_RUNS = 5  # below this many runs in a set, a warning
MIN_RUNS_FOR_P = 3  # below this many runs in a set, no p-value

EXIT_OK, EXIT_INPUT, EXIT_USAGE, EXIT_BUDGET = 0, 1, 2, 3


class InputError(Exception):
    """Input that cannot be read, or a budget that names what no run has: status 1."""


class UsageError(Exception):
    """Bad usage: status 2."""


# ------------------------------------------------------------------------------------------
# Reading records: the package's reader, talvex.records.load_runs, one input at a time; the
# records then make runs by the rule of talvex.runs (a `run` label names the run, else the
# labels that are not per-process do).

def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _read_runs(paths, load_runs):
    """The records and job records at `paths` grouped into runs by talvex.runs.group: a list
    of {"label": str, "ranks": [talvex.model.Log]}. load_runs has the form of
    talvex.records.load_runs; it is given one input at a time, so that the grouping is
    talvex.runs' alone. Raises InputError for what cannot be read, UsageError for records
    that do not make runs."""
    logs = []
    try:
        for path in paths:
            for entry in load_runs([path], text=False):
                logs.extend(entry["ranks"])
    except ReportError as e:
        raise InputError(str(e))
    try:
        return run_rules.group(logs)
    except run_rules.RunError as e:
        raise UsageError("%s: %s" % (PROG, e))


# ------------------------------------------------------------------------------------------
# Runs

class Run:
    """The figures of one run: label; phases, {message: total µs}; peaks, {message: KiB}, the
    largest per-step peak of each phase that has one; total_us, the whole run's time (None
    when a stamp it needs is special); peak_kib, the run's largest peak figure (None without
    a peak); untimed, the number of steps without a time, left out of the totals; files, its
records' paths; peak_modes, the peak_reset its records name; unfinished, [(path, text)] of
its records that did not finish (talvex.runs.ending)."""

    def __init__(self, label):
        self.label = label
        self.phases = {}
        self.peaks = {}
        self.total_us = None
        self.peak_kib = None
        self.untimed = 0
        self.untimed_calls = 0
        self.files = []
        self.regions = {}  # {path as written: total µs}, the largest over the ranks
        self.region_peaks = {}  # {path as written: KiB}
        self.peak_modes = set()  # the peak_reset of its records that name one
        self.unfinished = []  # [(file, how it ended)] of its records that did not finish


def _larger(a, b):
    return b if a is None or (b is not None and b > a) else a


def _finite(value):
    return value if _is_number(value) and math.isfinite(value) else None


def _us(ms):
    return None if _finite(ms) is None else int(round(ms * 1000))


def _run_of(entry):
    """The Run of one entry of load_runs: {"label": str, "ranks": [talvex.model.Log]}. This
    is the adapter between the reader and the comparison: it needs of a Log only kind,
    first_index (0 when the record holds checkpoint 0), column(field) (message, this_us,
    this_ms, from_start_us, from_start_ms, peak_kib) and, for a job record, job (per
    checkpoint: from_start_ms and peak_kib as (min, mean, max) or None) and job_phases (per
    phase: message and total_ms as (min, mean, max))."""
    run = Run(entry["label"])
    for rank in entry["ranks"]:
        run.files.append(rank.path)
        mode = (rank.head or {}).get("peak_reset")
        if isinstance(mode, str):
            run.peak_modes.add(mode)
        how = run_rules.ending(rank)
        if how is not None:
            run.unfinished.append((rank.path, how))
        phases, peaks = {}, {}
        if rank.kind == "job":
            for p in rank.job_phases or ():
                total = _us(p["total_ms"][2])
                if total is not None:
                    phases[p["message"]] = max(phases.get(p["message"], 0), total)
            for k, (message, j) in enumerate(zip(rank.column("message"), rank.job)):
                peak = j.get("peak_kib")
                peak = _finite(peak[2]) if peak else None
                run.peak_kib = _larger(run.peak_kib, peak)
                if k and peak is not None and message in phases:
                    peaks[message] = _larger(peaks.get(message), peak)
            total_us = _us(rank.job[-1]["from_start_ms"][2]) if rank.job else None
        else:
            messages = rank.column("message")
            # Exact microseconds; whole milliseconds where a Log holds only those.
            this_us = [us if us is not None else _us(ms) for us, ms in
                       zip(rank.column("this_us"), rank.column("this_ms"))]
            peak_kib = rank.column("peak_kib")
            for peak in peak_kib:
                run.peak_kib = _larger(run.peak_kib, _finite(peak))
            start = 1 if getattr(rank, "first_index", 0) == 0 else 0
            for p in charge_steps(messages, this_us, start, peaks=peak_kib):
                run.untimed += p["untimed"]
                if p["untimed"] < p["calls"]:
                    phases[p["message"]] = p["total_us"]
                if p["peak_kib"] is not None:
                    peaks[p["message"]] = p["peak_kib"]
            total_us = None
            if messages:
                total_us = rank.column("from_start_us")[-1]
                if total_us is None:
                    total_us = _us(rank.column("from_start_ms")[-1])
        if rank.kind == "record":
            for region in regions_of(rank):
                run.untimed_calls += region.untimed
                if region.calls > region.untimed:
                    key = region.text
                    run.regions[key] = max(run.regions.get(key, region.total_us),
                                           region.total_us)
                if region.peak_kib == region.peak_kib and region.calls:
                    run.region_peaks[region.text] = _larger(run.region_peaks.get(region.text),
                                                            region.peak_kib)
        for message, total in phases.items():
            run.phases[message] = max(run.phases.get(message, total), total)
        for message, peak in peaks.items():
            run.peaks[message] = _larger(run.peaks.get(message), peak)
        run.total_us = _larger(run.total_us, total_us)
    return run


def _load_runs(paths, load_runs):
    """The runs of the records at `paths`, as Run objects."""
    return [_run_of(entry) for entry in _read_runs(paths, load_runs)]


# ------------------------------------------------------------------------------------------
# The comparison

def _median(values):
    s = sorted(values)
    mid = len(s) // 2
    return s[mid] if len(s) % 2 else (s[mid - 1] + s[mid]) / 2


def _change_pct(base, new):
    if base is None or new is None:
        return None
    if base == 0:
        return 0.0 if new == 0 else None
    return (new - base) / base * 100


def _row(message, kind, base, new, scale, scope="phase"):
    """One row: the figures of the base and new runs that have it (lists of numbers, in µs or
    KiB), scale the unit's size in those; scope "phase", "region" (message the region's path
    as the record writes it) or "run"."""
    base_median = _median(base) if base else None
    new_median = _median(new) if new else None
    p = None
    if len(base) >= MIN_RUNS_FOR_P and len(new) >= MIN_RUNS_FOR_P:
        p = stats.mann_whitney_u(base, new).p_value
    return {
        "message": message, "kind": kind, "base_runs": len(base), "new_runs": len(new),
        "base_median": None if base_median is None else base_median / scale,
        "new_median": None if new_median is None else new_median / scale,
        "unit": "ms" if kind == "time" else "KiB",
        "change_pct": _change_pct(base_median, new_median),
        "p_value": p, "p_adjusted": None, "significant": False,
        "scope": scope, "_values": (base, new),
    }


def _tied(values):
    return len(set(values)) < len(values)


def _smallest_p(row):
    """The smallest two-sided p-value the U test can give for the row's numbers of runs, by
    the distribution its p-value comes from (talvex.stats.smallest_p)."""
    base, new = row["_values"]
    return stats.smallest_p(len(base), len(new), _tied(list(base) + list(new)))


def _judge(rows, alpha, min_change, adjust=True):
    """Fills in p_adjusted (Holm over `rows`, or the p-value itself) and significant."""
    adjusted = stats.holm([r["p_value"] for r in rows]) if adjust else [
        r["p_value"] for r in rows]
    for row, p in zip(rows, adjusted):
        row["p_adjusted"] = p
        change = row["change_pct"]
        big = change is None or abs(change) >= min_change
        row["significant"] = bool(p is not None and p <= alpha and big and
                                  row["base_runs"] and row["new_runs"])


def _sorted_rows(rows):
    """Largest change first; phases present in one set only last, in order of appearance."""
    both = [r for r in rows if r["base_runs"] and r["new_runs"]]
    one = [r for r in rows if not (r["base_runs"] and r["new_runs"])]
    return sorted(both, key=lambda r: (r["change_pct"] is None,
                                       -(r["change_pct"] or 0), r["message"])) + one


def peak_modes_note(base, new):
    """Why the phases' peaks of these Runs are not compared, or None when they are: their
    records name different peak_reset modes ("never": peaks so far; "each_step": each
    step's own), so a phase's peak is another figure in each."""
    modes = {}
    for name, runs in (("BASE", base), ("NEW", new)):
        for run in runs:
            for mode in run.peak_modes:
                modes.setdefault(mode, [])
                if name not in modes[mode]:
                    modes[mode].append(name)
    if len(modes) < 2:
        return None
    said = " and ".join('%s in %s' % (json.dumps(mode), " and ".join(sets))
                        for mode, sets in sorted(modes.items()))
    return ("the phases' peaks are not compared: the records keep their peaks in different "
            "modes (peak_reset %s), peaks so far in one and each step's own in the other, so "
            "a phase's peak is another figure in each; times are compared, and so is the "
            "whole run's peak, the largest either way" % said)


def compare_runs(base, new, alpha=0.05, min_change=2.0, phase_peaks=True):
    """The comparison of two lists of Runs: (phase rows, whole-run rows), each row a dict with
    the members of COLUMNS (and _values, the figures compared). With base empty, the rows
    describe the new runs alone (check). phase_peaks: whether the phases' peaks are compared
    (see peak_modes_note)."""
    messages = {}
    for run in base + new:
        for message in run.phases:
            messages.setdefault(message, None)
        for message in run.peaks:
            messages.setdefault(message, None)
    times = [_row(m, "time", [r.phases[m] for r in base if m in r.phases],
                  [r.phases[m] for r in new if m in r.phases], 1000.0)
             for m in messages if any(m in r.phases for r in base + new)]
    peaks = [_row(m, "peak", [r.peaks[m] for r in base if m in r.peaks],
                  [r.peaks[m] for r in new if m in r.peaks], 1.0)
             for m in messages if phase_peaks and any(m in r.peaks for r in base + new)]
    _judge(times, alpha, min_change)
    _judge(peaks, alpha, min_change)
    # Regions as phases are, by path: their own two families for Holm's correction.
    paths = {}
    for run in base + new:
        for path in list(run.regions) + list(run.region_peaks):
            paths.setdefault(path, None)
    region_times = [_row(m, "time", [r.regions[m] for r in base if m in r.regions],
                         [r.regions[m] for r in new if m in r.regions], 1000.0, "region")
                    for m in paths if any(m in r.regions for r in base + new)]
    region_peaks = [_row(m, "peak", [r.region_peaks[m] for r in base if m in r.region_peaks],
                         [r.region_peaks[m] for r in new if m in r.region_peaks], 1.0, "region")
                    for m in paths if phase_peaks and any(m in r.region_peaks
                                                          for r in base + new)]
    _judge(region_times, alpha, min_change)
    _judge(region_peaks, alpha, min_change)
    whole = [_row(None, "time", [r.total_us for r in base if r.total_us is not None],
                  [r.total_us for r in new if r.total_us is not None], 1000.0, "run")]
    if any(r.peak_kib is not None for r in base + new):
        whole.append(_row(None, "peak", [r.peak_kib for r in base if r.peak_kib is not None],
                          [r.peak_kib for r in new if r.peak_kib is not None], 1.0, "run"))
    _judge(whole, alpha, min_change, adjust=False)
    return (_sorted_rows(times) + _sorted_rows(peaks) + _sorted_rows(region_times) +
            _sorted_rows(region_peaks)), whole


def row_name(row):
    """What a row is called in the table, the dashboards and the report: a phase's message;
    "region:<path>" for a region, as a budget names it."""
    return "region:" + row["message"] if row.get("scope") == "region" else row["message"]


# ------------------------------------------------------------------------------------------
# Budgets

_UNITS = {"ms": ("time", 1000.0), "s": ("time", 1e6), "KiB": ("peak", 1.0),
          "MiB": ("peak", 1024.0), "GiB": ("peak", 1024.0 ** 2)}
_NUMBER = r"(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)"
_ABSOLUTE = re.compile(r"^(" + _NUMBER + r"(?:[eE][-+]?[0-9]+)?) *(ms|s|KiB|MiB|GiB)$")
_RELATIVE = re.compile(r"^\+(" + _NUMBER + r")%$")


class Budget:
    """One --budget: text as given; scope "phase" or "run"; message (a phase's) and kind
    ("time" or "peak"); limit in µs or KiB, or relative, the per cent of +N%; alternative, for
    a relative "phase:<m>:peak", the time of the phase "<m>:peak" as (message, kind)."""

    def __init__(self, text):
        self.text = text
        at = text.rfind("<=")
        if at < 0:
            raise UsageError("--budget %r: no <= in it (phase:<message><=40ms, "
                             "phase:<message>:peak<=2GiB, run:total<=+10%%)" % text)
        target, limit = text[:at], text[at + 2:].strip()
        self.limit = self.relative = None
        self.alternative = None
        unit_kind = None
        m = _ABSOLUTE.match(limit)
        if m:
            unit_kind, scale = _UNITS[m.group(2)]
            self.limit = float(m.group(1)) * scale
        else:
            m = _RELATIVE.match(limit)
            if not m:
                raise UsageError("--budget %r: the limit %r is not a number with ms, s, KiB, "
                                 "MiB or GiB, nor +N%%" % (text, limit))
            self.relative = float(m.group(1))
        if target.startswith("run:"):
            self.scope, self.message = "run", None
            what = target[4:]
            if what not in ("total", "peak"):
                raise UsageError("--budget %r: run:total or run:peak, not %r" % (text, target))
            self.kind = "time" if what == "total" else "peak"
        elif target.startswith("region:"):
            self.scope = "region"
            what = target[7:]
            self.kind = "time"
            if what.endswith(":peak"):
                what, self.kind = what[:-5], "peak"
            if not what:
                raise UsageError("--budget %r: region:<path> names no region" % text)
            # Written as the record writes it (%2F for a "/" of a name, %3A for a ":"): each
            # name unescaped, then written again by the one rule, so that either form matches.
            self.message = path_text(split_path(what))
        elif target.startswith("phase:"):
            self.scope = "phase"
            message = target[6:]
            if unit_kind == "time" or not message.endswith(":peak"):
                self.message, self.kind = message, "time"
            else:
                self.message, self.kind = message[:-5], "peak"
                if self.relative is not None:
                    self.alternative = (message, "time")
        else:
            raise UsageError("--budget %r: the budget of phase:<message>, "
                             "phase:<message>:peak, region:<path>, region:<path>:peak, "
                             "run:total or run:peak" % text)
        if unit_kind is not None and unit_kind != self.kind:
            raise UsageError("--budget %r: a %s limit on a %s" % (
                text, "time" if unit_kind == "time" else "memory",
                "time" if self.kind == "time" else "peak"))

    def name(self):
        if self.scope == "run":
            return "the whole run's %s" % ("time" if self.kind == "time" else "peak")
        return "%s %s%s" % (self.scope, json.dumps(self.message, ensure_ascii=False),
                            " (peak)" if self.kind == "peak" else "")


def _figure_text(value, unit):
    if value is None:
        return "-"
    if unit == "ms":
        return "%.3f ms" % value
    return "%s KiB" % _number(value)


def _number(value):
    """A figure as few digits as say it: 12, 12.5, 0.0079."""
    if value == int(value) and abs(value) < 2 ** 53:
        return str(int(value))
    return repr(round(value, 6))


def _find_row(budget, phases, whole):
    if budget.scope == "run":
        return next(r for r in whole if r["kind"] == budget.kind) if any(
            r["kind"] == budget.kind for r in whole) else None
    found = [r for r in phases if r["message"] == budget.message and r["kind"] == budget.kind
             and r["scope"] == budget.scope]
    if not found and budget.alternative:
        message, kind = budget.alternative
        found = [r for r in phases if r["message"] == message and r["kind"] == kind and
                 r["scope"] == "phase"]
    return found[0] if found else None


def _budget_result(b, row=None):
    """The object of one budget in --json, with what is known of it so far."""
    unit = row["unit"] if row else ("ms" if b.kind == "time" else "KiB")
    scale = 1000.0 if unit == "ms" else 1.0
    return {"budget": b.text, "result": None, "kind": b.kind,
            "message": b.message if b.scope != "run" else None, "unit": unit,
            "limit": None if b.limit is None else b.limit / scale, "limit_pct": b.relative,
            "new_median": row["new_median"] if row else None,
            "base_median": row["base_median"] if row and b.relative is not None else None,
            "change_pct": row["change_pct"] if row and b.relative is not None else None,
            "p_value": None, "p_adjusted": None, "smallest_p": None, "can_fail": True,
            "note": None}


def _test_relative(b, row):
    """The one-sided U test of a relative budget: are NEW's runs larger than BASE's raised by
    the budget's N per cent? (p-value, smallest p-value it can give at these runs.)"""
    base, new = row["_values"]
    factor = 1 + b.relative / 100
    raised = [v * factor for v in base]
    p = stats.mann_whitney_u(new, raised, alternative="greater").p_value
    smallest = stats.smallest_p(len(new), len(raised), _tied(list(new) + raised), "greater")
    return p, smallest


def evaluate_budgets(budgets, phases, whole, have_base, alpha, unfinished=(),
                     peaks_note=None):
    """(failures, errors, notes, results): the lines of the budgets that fail; of those that
    name what the runs do not have (status 1); of relative ones that cannot fail at these
    runs; and one object per budget for --json.

    An absolute budget holds the median of NEW's runs to its limit. A relative one
    (<=+N%) is a hypothesis of its own, named in advance: the one-sided U test of NEW's runs
    against BASE's raised by N per cent, with Holm's correction over the relative budgets
    given alone. It fails when that adjusted p-value is at most alpha and the median is more
    than N per cent above BASE's. unfinished: the texts of NEW's runs that did not finish,
    which fail every budget. peaks_note: why the phases' peaks are not compared, if not."""
    failures, errors, notes, results = [], [], [], []
    new_set = " of NEW" if have_base else ""
    tested = []  # (budget, row, result, p, smallest) of the relative budgets put to the test
    for b in budgets:
        row = _find_row(b, phases, whole)
        result = _budget_result(b, row)
        results.append(result)
        if unfinished:
            result["result"] = "failed"
            result["note"] = "%d run%s of NEW did not finish" % (
                len(unfinished), "" if len(unfinished) == 1 else "s")
            failures.append("budget failed: %s: %s (%s)" % (b.name(), result["note"], b.text))
            continue
        if row is None or not row["new_runs"]:
            if b.scope == "region" and row is None:
                what = "no run has left this region"
            elif b.kind == "peak" and b.scope != "run" and peaks_note:
                what = "the phases' peaks are not compared: the records keep their peaks in " \
                       "different modes (peak_reset)"
            elif b.kind == "peak":
                what = "no run records a peak there"
            elif b.scope == "phase":
                what = "no run has this phase"
            elif b.scope == "region":
                what = "no run has left this region"
            else:
                what = "no run has both a first and a last stamp"
            if row is not None:
                what = what.replace("no run", "no run of NEW")
            errors.append("budget %s: %s: %s" % (b.text, b.name(), what))
            result["result"], result["note"] = "error", what
            continue
        unit = row["unit"]
        scale = 1000.0 if unit == "ms" else 1.0
        if b.relative is None:
            figure = row["new_median"] * scale
            result["result"] = "held"
            if figure > b.limit:
                result["result"] = "failed"
                failures.append(
                    "budget failed: %s: median %s over %d run%s%s, above %s (%s)" % (
                        b.name(), _figure_text(row["new_median"], unit), row["new_runs"],
                        "" if row["new_runs"] == 1 else "s", new_set,
                        _figure_text(b.limit / scale, unit), b.text))
            continue
        if not row["base_runs"]:
            what = "no run of BASE has it, so there is nothing to compare with"
            errors.append("budget %s: %s: %s" % (b.text, b.name(), what))
            result["result"], result["note"] = "error", what
            continue
        if row["base_runs"] < MIN_RUNS_FOR_P or row["new_runs"] < MIN_RUNS_FOR_P:
            what = "cannot be judged: fewer than %d runs in a set, so it cannot fail" % (
                MIN_RUNS_FOR_P)
            notes.append("budget %s: %s %s" % (b.text, b.name(), what))
            result.update(result="not judged", can_fail=False, note=what)
            continue
        p, smallest = _test_relative(b, row)
        result.update(p_value=p, smallest_p=smallest)
        tested.append((b, row, result, p, smallest))

    adjusted = stats.holm([t[3] for t in tested])
    least = min((t[4] for t in tested), default=None)
    for (b, row, result, p, smallest), p_adjusted in zip(tested, adjusted):
        result["p_adjusted"] = p_adjusted
        # Holm's adjusted p-value is at least m times the smallest raw one, and at least the
        # budget's own: where that bound is above alpha, no outcome of these runs fails it.
        bound = max(smallest, len(tested) * least)
        if bound > alpha:
            what = ("cannot fail at %d and %d runs: the smallest p-value it can have is %s%s, "
                    "above alpha %s; run each set more times" % (
                        row["base_runs"], row["new_runs"], _p_text(smallest),
                        "" if len(tested) == 1 else
                        ", %s after Holm's correction over %d budgets" % (
                            _p_text(min(1.0, bound)), len(tested)), _number(alpha)))
            result.update(can_fail=False, note=what)
            notes.append("budget %s: %s %s" % (b.text, b.name(), what))
        change = row["change_pct"]
        above = change > b.relative if change is not None else \
            row["new_median"] is not None and row["new_median"] > 0
        if p_adjusted <= alpha and above:
            result["result"] = "failed"
            unit = row["unit"]
            failures.append(
                "budget failed: %s: median %s against %s in BASE, %s; NEW above BASE + %s%%: "
                "one-sided p %s%s (alpha %s) (%s)" % (
                    b.name(), _figure_text(row["new_median"], unit),
                    _figure_text(row["base_median"], unit),
                    "from 0" if change is None else "%+.1f%%" % change, _number(b.relative),
                    _p_text(p_adjusted), "" if len(tested) == 1 else
                    " after Holm's correction over %d budgets" % len(tested),
                    _number(alpha), b.text))
        else:
            result["result"] = "held"
    return failures, errors, notes, results


# ------------------------------------------------------------------------------------------
# Output

def _p_text(p):
    if p is None:
        return "-"
    if p < 0.0001:
        return "%.1e" % p
    return "%.4f" % p


def _change_text(row):
    if not row["base_runs"]:
        return "only NEW"
    if not row["new_runs"]:
        return "only BASE"
    if row["change_pct"] is None:
        return "from 0"
    return "%+.1f%%" % row["change_pct"]


def _table(phases, whole, have_base, alpha, min_change):
    if have_base:
        head = ["", "kind", "base", "new", "base median", "new median", "change", "p",
                "p Holm", "message"]
        right = {2, 3, 4, 5, 6, 7, 8}
    else:
        head = ["kind", "runs", "median", "message"]
        right = {1, 2}
    lines = []

    def cells(row, message):
        if have_base:
            return ["*" if row["significant"] else "", row["kind"], str(row["base_runs"]),
                    str(row["new_runs"]), _figure_text(row["base_median"], row["unit"]),
                    _figure_text(row["new_median"], row["unit"]), _change_text(row),
                    _p_text(row["p_value"]), _p_text(row["p_adjusted"]), message]
        return [row["kind"], str(row["new_runs"]),
                _figure_text(row["new_median"], row["unit"]), message]

    body = [cells(r, _printable(row_name(r))) for r in phases]
    body += [cells(r, "(whole run)") for r in whole if r["base_runs"] or r["new_runs"]]
    widths = [max(len(c[i]) for c in [head] + body) for i in range(len(head))]
    for c in [head] + body:
        parts = [(c[i].rjust(widths[i]) if i in right else c[i].ljust(widths[i]))
                 for i in range(len(c) - 1)] + [c[-1]]
        lines.append("  ".join(parts).rstrip())
    if have_base:
        lines.append("")
        lines.append("* significant: p at most %s after Holm's correction, and a change of at "
                     "least %s%%" % (_number(alpha), _number(min_change)))
    return "\n".join(lines) + "\n"


_CONTROLS = {c: "\\x%02x" % c for c in list(range(0x20)) + [0x7f]}


def _printable(message):
    """A message for a line of the table: control characters (a line break) as \\xNN."""
    return message.translate(_CONTROLS)


def _public(row):
    out = {key: row[key] for key in COLUMNS}
    if row.get("scope") == "region":
        out["path"] = list(split_path(row["message"]))
    return out


def left_out_of(base, new):
    """The runs of both sets that did not finish, as --json's "left_out" lists them: set,
    run, files and the reason (the file and how it ended)."""
    return [{"set": name, "run": run.label, "files": run.files,
             "reason": "did not finish: " + "; ".join(
                 "%s %s" % (path, how) for path, how in run.unfinished)}
            for name, runs in (("BASE", base), ("NEW", new)) for run in runs if run.unfinished]


def _json_text(phases, whole, budgets=(), left_out=(), notes=()):
    doc = {"phases": [_public(r) for r in phases if r["scope"] == "phase"],
           "run": [_public(r) for r in whole],
           "budgets": list(budgets), "left_out": list(left_out), "notes": list(notes),
           "regions": [_public(r) for r in phases if r["scope"] == "region"]}
    text = json.dumps(doc, ensure_ascii=False, indent=1)
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:  # a message with a lone surrogate: escaped, still valid JSON
        text = json.dumps(doc, ensure_ascii=True, indent=1)
    return text + "\n"


def _csv_cell(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        return repr(value)
    return str(value)


def _csv_text(phases, whole):
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    regions = any(r["scope"] == "region" for r in phases)
    # With regions, a last column names each region's path (the message empty); without,
    # the columns of earlier releases.
    writer.writerow(COLUMNS + (("region",) if regions else ()))
    for row in phases + whole:
        region = row["scope"] == "region"
        writer.writerow([_csv_cell(None if region and key == "message" else row[key])
                         for key in COLUMNS] +
                        ([row["message"] if region else ""] if regions else []))
    return out.getvalue()


def _write_stdout(text):
    """Writes `text` to standard output; a closed, full or broken one is an InputError."""
    data = text.encode("utf-8", errors="backslashreplace")
    if sys.stdout is None:
        raise InputError("standard output is closed")
    try:
        sys.stdout.flush()
        out = getattr(sys.stdout, "buffer", None)
        if out is None:
            sys.stdout.write(data.decode("utf-8"))
        else:
            out.write(data)
        sys.stdout.flush()
    except (OSError, ValueError) as e:
        # What is left in the buffer would fail again when the interpreter exits.
        try:
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except (OSError, ValueError, AttributeError):
            pass
        raise InputError("standard output: cannot write: %s" %
                         (getattr(e, "strerror", None) or e))


def _say(text):
    """One line on standard error, if there is one."""
    if sys.stderr is not None:
        try:
            sys.stderr.write(text + "\n")
            sys.stderr.flush()
        except (OSError, ValueError):
            pass


def _picture(phases, path, have_base):
    """Per phase, each run's total as a dot and the median of each set as a bar; on a log
    scale where the phases differ by more than ten times, so that short ones stay visible."""
    ext = os.path.splitext(path)[1].lower()
    try:
        import matplotlib
        matplotlib.use("Agg")
        from matplotlib.figure import Figure
        from matplotlib.ticker import FuncFormatter, NullFormatter
    except ImportError:
        raise InputError("matplotlib is not installed for %s (Debian: python3-matplotlib); "
                         "the table, --json and --csv work without it" % sys.executable)
    rows = [r for r in phases if r["kind"] == "time" and r["scope"] == "phase"]
    if not rows:
        raise InputError("%s: no phases to draw" % path)
    sets = [("BASE", 0, "C0"), ("NEW", 1, "C3")] if have_base else [("NEW", 1, "C3")]
    every = [v / 1000.0 for r in rows for which in (0, 1) for v in r["_values"][which]]
    log = min(every) > 0 and max(every) > 10 * min(every)
    left = min(every) / 1.5 if log else 0.0
    with matplotlib.rc_context({"text.parse_math": False, "text.usetex": False}):
        fig = Figure(figsize=(9.0, min(max(3.0, 1.6 + 0.45 * len(rows)), 40)), dpi=100)
        ax = fig.subplots()
        if log:
            # Plain numbers: messages are drawn without math text, and so are the ticks.
            ax.set_xscale("log")
            ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: "%g" % v))
            ax.xaxis.set_minor_formatter(NullFormatter())
        height = 0.38 if have_base else 0.7
        for name, which, color in sets:
            offset = (0.2 if which == 0 else -0.2) if have_base else 0.0
            ys, medians, dots_x, dots_y = [], [], [], []
            for k, row in enumerate(rows):
                y = len(rows) - 1 - k + offset
                values = [v / 1000.0 for v in row["_values"][which]]
                if not values:
                    continue
                ys.append(y)
                medians.append(_median(values) - left)
                dots_x += values
                dots_y += [y] * len(values)
            ax.barh(ys, medians, left=left, height=height, color=color, alpha=0.35,
                    label="%s median" % name)
            ax.plot(dots_x, dots_y, "o", color=color, markersize=3.5, label="%s runs" % name)
        ax.set_xlim(left=left)
        ax.set_yticks(range(len(rows)))
        labels = []
        for row in reversed(rows):
            text = _printable(row["message"])
            text = text if len(text) <= 40 else text[:39] + "\u2026"
            labels.append(("* " if row["significant"] else "") + text)
        ax.set_yticklabels(labels, fontsize=8)
        ax.set_xlabel("phase total per run (ms%s)" % (", log scale" if log else ""))
        ax.grid(True, axis="x", which="both" if log else "major", alpha=0.3)
        ax.legend(fontsize=7, loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=4,
                  frameon=False)
        fig.suptitle("phase totals, * significant" if have_base else "phase totals")
        # Glyphs the fonts lack are named in one note, not in a warning per glyph and call.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            fig.tight_layout()
            try:
                fig.savefig(path, format=ext[1:])
            except OSError as e:
                raise InputError("%s: cannot write: %s" % (path, e.strerror or e))
    missing = sorted({int(m.group(1)) for w in caught
                      for m in [re.search(r"Glyph (\d+)", str(w.message))] if m})
    if missing:
        _say("%s: note: the fonts lack %d glyph%s, drawn as boxes: %s" % (
            PROG, len(missing), "" if len(missing) == 1 else "s",
            " ".join("U+%04X" % g for g in missing)))


# ------------------------------------------------------------------------------------------
# Command line

class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError("%s%s: error: %s" % (self.format_usage(), self.prog, message))


def _parser(command):
    p = _Parser(prog="%s %s" % (PROG, command), description=__doc__,
                formatter_class=argparse.RawDescriptionHelpFormatter)
    if command == "compare":
        p.add_argument("base", nargs="+", metavar="BASE", help="the records of the base runs")
        p.add_argument("--against", nargs="+", required=True, metavar="NEW",
                       help="the records of the new runs")
        p.add_argument("--min-change", type=float, default=2.0, metavar="PCT",
                       help="the smallest change in per cent that is flagged (default 2)")
        p.add_argument("--alpha", type=float, default=0.05,
                       help="the significance level after Holm's correction (default 0.05)")
        p.add_argument("--skip-unfinished-base", action="store_true",
                       help="leave out the BASE runs that did not finish (killed, or ended "
                            "with a non-zero status or a signal) instead of stopping with "
                            "status 2")
    else:
        p.add_argument("new", nargs="+", metavar="NEW", help="the records of the runs")
    p.add_argument("--budget", action="append", default=[], metavar="BUDGET",
                   help="phase:<message><=40ms, phase:<message>:peak<=2GiB, "
                        "region:<path><=40ms, region:<path>:peak<=2GiB, run:total<=+10%%, "
                        "...; repeatable")
    out = p.add_mutually_exclusive_group()
    out.add_argument("--json", action="store_true", help="write JSON instead of the table")
    out.add_argument("--csv", action="store_true", help="write CSV instead of the table")
    out.add_argument("--dashboard", choices=("github", "bencher"),
                     help="write instead of the table the JSON of a benchmark dashboard: "
                          "github-action-benchmark's customSmallerIsBetter, or the Bencher "
                          "Metric Format (talvex.dashboard)")
    p.add_argument("-o", "--output", metavar="OUT",
                   help="also draw the phases into OUT (.png, .svg or .pdf; needs matplotlib)")
    return p


def _run(argv, load_runs):
    if not argv or argv[0] not in ("compare", "check"):
        raise UsageError("%s: compare BASE... --against NEW... or check NEW... --budget ..." %
                         PROG)
    command = argv[0]
    args = _parser(command).parse_args(argv[1:])
    have_base = command == "compare"
    budgets = [Budget(text) for text in args.budget]
    if have_base:
        if not 0 < args.alpha < 1:
            raise UsageError("%s compare: --alpha must lie between 0 and 1" % PROG)
        if not math.isfinite(args.min_change) or args.min_change < 0:
            raise UsageError("%s compare: --min-change must be 0 or more" % PROG)
        alpha, min_change = args.alpha, args.min_change
        paths = (args.base, args.against)
    else:
        if not budgets:
            raise UsageError("%s check: give at least one --budget" % PROG)
        relative = [b.text for b in budgets if b.relative is not None]
        if relative:
            raise UsageError("%s check: %s is relative to BASE: use compare" %
                             (PROG, relative[0]))
        alpha, min_change = 0.05, 2.0
        paths = ([], args.new)
    for path in paths[0] + paths[1]:
        if path == "-":
            raise UsageError("%s %s: records are read from files, not standard input" %
                             (PROG, command))
    if args.output and os.path.splitext(args.output)[1].lower() not in (".png", ".svg", ".pdf"):
        raise UsageError("%s %s: -o %s: the picture must end in .png, .svg or .pdf" %
                         (PROG, command, args.output))
    base = _load_runs(paths[0], load_runs) if have_base else []
    new = _load_runs(paths[1], load_runs)

    # Runs that did not finish are never part of the statistics.
    left_out = left_out_of(base, new)
    dead_base = [o for o in left_out if o["set"] == "BASE"]
    if dead_base and not getattr(args, "skip_unfinished_base", False):
        raise UsageError("%s: BASE run %s %s; a base must be of finished runs: leave such "
                         "runs out with --skip-unfinished-base, or give others" % (
                             PROG, dead_base[0]["run"], dead_base[0]["reason"]) +
                         ("" if len(dead_base) == 1 else " (%d such runs)" % len(dead_base)))
    dead_new = [o for o in left_out if o["set"] == "NEW"]
    base = [r for r in base if not r.unfinished]
    new = [r for r in new if not r.unfinished]

    peaks_note = peak_modes_note(base, new)
    phases, whole = compare_runs(base, new, alpha, min_change, phase_peaks=peaks_note is None)

    warnings_ = []
    sets = [("BASE", base), ("NEW", new)] if have_base else [("NEW", new)]
    few = [(name, len(runs)) for name, runs in sets if len(runs) < FEW_RUNS]
    if few:
        said = " and ".join("%s %d" % (name, n) for name, n in few)
        text = "fewer than %d runs (%s)" % (FEW_RUNS, said)
        if have_base and any(n < MIN_RUNS_FOR_P for _, n in few):
            text += ": no p-values under %d runs, so no change is called significant" % (
                MIN_RUNS_FOR_P)
        elif have_base:
            text += ": only large, consistent changes can show as significant"
        else:
            text += ": a median of so few runs is noisy"
        warnings_.append(text)
    for kind in ("time", "peak"):
        family = [r for r in phases if r["kind"] == kind and r["p_value"] is not None and
                  r["scope"] == "phase"]
        best = min(family, key=_smallest_p, default=None)
        if best is not None and _smallest_p(best) * len(family) > alpha:
            warnings_.append(
                "no %s change can be significant: with %d and %d runs the smallest p-value "
                "is %s, and Holm's correction over %d phases asks for %s; run each set more "
                "times" % (kind, best["base_runs"], best["new_runs"],
                           _p_text(_smallest_p(best)), len(family),
                           _p_text(alpha / len(family))))
    notes_ = []
    if peaks_note:
        notes_.append(peaks_note)
    untimed = sum(r.untimed for r in base + new)
    if untimed:
        notes_.append("%d step%s without a time (special stamps) left out of the totals" %
                      (untimed, "" if untimed == 1 else "s"))
    untimed = sum(r.untimed_calls for r in base + new)
    if untimed:
        notes_.append("%d region call%s without a time (special stamps) left out of the "
                      "totals" % (untimed, "" if untimed == 1 else "s"))
    for o in dead_base:
        notes_.append("BASE run %s left out (--skip-unfinished-base): it %s" % (
            o["run"], o["reason"]))

    failures, errors, budget_notes, results = evaluate_budgets(
        budgets, phases, whole, have_base, alpha, dead_new, peaks_note)

    if args.json:
        text = _json_text(phases, whole, results, left_out, warnings_ + notes_ + budget_notes)
    elif args.csv:
        text = _csv_text(phases, whole)
    elif args.dashboard:
        from . import dashboard
        text = dashboard.text(args.dashboard, phases, whole, have_base)
    else:
        text = _table(phases, whole, have_base, alpha, min_change)
    for line in warnings_:
        _say("%s: warning: %s" % (PROG, line))
    for line in notes_:
        _say("%s: note: %s" % (PROG, line))
    _write_stdout(text)

    for line in budget_notes:
        _say("%s: warning: %s" % (PROG, line))
    for o in dead_new:
        _say("%s: NEW run %s %s, so it is left out of the figures and fails the %s" % (
            PROG, o["run"], o["reason"], "comparison" if have_base else "check"))
    for line in failures + errors:
        _say("%s: %s" % (PROG, line))
    if args.output:
        try:
            _picture(phases, args.output, have_base)
        except InputError as e:
            _say("%s: %s" % (PROG, e))
            errors.append(str(e))
    if errors:
        return EXIT_INPUT
    return EXIT_BUDGET if failures or dead_new else EXIT_OK


def main(argv=None, load_runs=None):
    """talvex-plot compare and check. argv starts with the command word ("compare" or
    "check"); default: sys.argv[1:]. load_runs: the reader (default, and as talvex-plot
    passes it: talvex.records.load_runs). Returns the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        return _run(argv, load_runs or records.load_runs)
    except UsageError as e:
        _say(str(e))
        return EXIT_USAGE
    except InputError as e:
        _say("%s: %s" % (PROG, e))
        return EXIT_INPUT
    except SystemExit as e:  # -h
        return e.code if isinstance(e.code, int) else EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
