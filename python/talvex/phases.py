"""Phases: every checkpoint's step charged to its message. Of one process; spread over the
ranks of one job (min, mean and max, the rank of the max, the imbalance); or of several runs
side by side, each run with its own totals (runs are not ranks: a phase a run never entered
has no total there, and there is no imbalance between runs). Linear in checkpoints, messages
and inputs. Standard library only."""

import math

from .model import ReportError, half_even_div, us_of_ms


def phases_of(log):
    """The phases of one process: every checkpoint's step charged to its message, over
    checkpoints 1 to n-1 (checkpoint 0 has no step), as dicts in order of first appearance:
    message, calls, untimed, total_us, max_us, resident_increment_kib, peak_kib (the largest
    per-step peak of its steps, as Monitor::phases_text() has it; None without one). From a
    record the times are exact microseconds; from text, whole milliseconds."""
    phases = {}
    start = 1 if log.first_index == 0 else 0
    exact = log.exact_times
    for c in log.checkpoints[start:]:
        p = phases.get(c.message)
        if p is None:
            p = phases[c.message] = {"message": c.message, "calls": 0, "untimed": 0,
                                     "total_us": 0, "max_us": None,
                                     "resident_increment_kib": 0, "peak_kib": None}
        p["calls"] += 1
        us = c.this_us if exact else us_of_ms(c.this_ms)
        if us is None:
            p["untimed"] += 1
        else:
            p["total_us"] += us
            p["max_us"] = us if p["max_us"] is None else max(p["max_us"], us)
        if c.resident_inc_kib is not None and math.isfinite(c.resident_inc_kib):
            p["resident_increment_kib"] += c.resident_inc_kib
        peak = c.peak_kib
        if peak is not None and not math.isnan(peak) and (p["peak_kib"] is None or
                                                          peak > p["peak_kib"]):
            p["peak_kib"] = peak
    return list(phases.values())


def sort_phases(phases, key):
    """Longest first by key; ties keep their order."""
    return [p for _, p in sorted(enumerate(phases), key=lambda ip: (-key(ip[1]), ip[0]))]


def job_phases(log):
    """A job summary's phase lines, longest mean total first (ties: their order)."""
    if not log.job_phases:
        raise ReportError("%s: the job summary holds no phases" % log.name)
    return sort_phases(log.job_phases, lambda p: p["total_ms"][1]
                       if p["total_ms"][1] is not None and not math.isnan(p["total_ms"][1])
                       else -math.inf)


def phase_spread(logs):
    """Phases over the ranks of one job, matched by exact message: per phase the min, mean and
    max of the ranks' totals (a rank that never entered it counts 0, as the job summary
    counts it), the label of the first rank holding the max, the calls' min and max, and
    max / mean, and the largest of the ranks' peaks (peak_kib, None without one). Longest mean
    first."""
    per = [{p["message"]: p for p in phases_of(log)} for log in logs]
    names = {}
    for phases in per:
        for message in phases:
            names.setdefault(message, None)
    out = []
    for message in names:
        totals, calls, peaks = [], [], []
        for phases in per:
            p = phases.get(message)
            totals.append(p["total_us"] if p else 0)
            calls.append(p["calls"] if p else 0)
            if p and p["peak_kib"] is not None:
                peaks.append(p["peak_kib"])
        mean_us = half_even_div(sum(totals), len(totals))
        top = max(totals)
        out.append({"message": message, "min_us": min(totals), "mean_us": mean_us,
                    "max_us": top, "max_run": logs[totals.index(top)].label,
                    "calls": (min(calls), max(calls)), "peak_kib": max(peaks, default=None),
                    "imbalance": (top / (sum(totals) / len(totals))) if sum(totals) else 0.0})
    return sort_phases(out, lambda p: p["mean_us"])


def _run_totals(ranks):
    """{message: {"total_us", "min_us", "max_us", "calls"}} of one run: a process's own
    totals; over a run's ranks, the mean total (half to even) with the min and max, and the
    most calls; of a job summary, its mean totals."""
    if len(ranks) == 1 and ranks[0].job is not None:
        out = {}
        for p in ranks[0].job_phases or ():
            lo, mean, hi = (us_of_ms(v) for v in p["total_ms"])
            out[p["message"]] = {"total_us": mean, "min_us": lo, "max_us": hi,
                                 "calls": p["calls"][1]}
        if not out:
            raise ReportError("%s: the job summary holds no phases" % ranks[0].name)
        return out
    if any(log.job is not None for log in ranks):
        raise ReportError("%s: a job summary is not a rank of a run" % ranks[0].name)
    if len(ranks) == 1:
        return {p["message"]: {"total_us": p["total_us"], "min_us": None, "max_us": None,
                               "calls": p["calls"]} for p in phases_of(ranks[0])}
    return {p["message"]: {"total_us": p["mean_us"], "min_us": p["min_us"],
                           "max_us": p["max_us"], "calls": p["calls"][1]}
            for p in phase_spread(ranks)}


def runs_side_by_side(runs):
    """The phases of several runs ([(label, [Log])], see records.group_runs), each run with
    its own totals: [(message, [totals of run 1 or None, ...])], where totals is a dict
    total_us, min_us, max_us (over a run's ranks, else None) and calls; None where the run
    never entered the phase. The phase with the longest total in any run first (ties: order
    of first appearance)."""
    per = [_run_totals(ranks) for _, ranks in runs]
    longest = {}
    for totals in per:
        for message, t in totals.items():
            value = t["total_us"] if t["total_us"] is not None else -math.inf
            if message not in longest or value > longest[message]:
                longest[message] = value
    rows = [(message, [totals.get(message) for totals in per]) for message in longest]
    return sort_phases(rows, lambda row: longest[row[0]])
