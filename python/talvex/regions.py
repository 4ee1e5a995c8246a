"""Regions read from a record: the enter and leave lines a Monitor writes among its checkpoints
(docs/regions.md), turned back into the figures Monitor::regions() gives, per path.

A path is a tuple of names; written as one string, each name is escaped (`%` as `%25`, `/` as
`%2F`, a control byte and each byte of ill-formed UTF-8 as `%XX`) and the names are joined by
`/`. Reading one back, every `%XX` is taken as that byte, so `%3A` is `:` too (the way to write
a `:` where a budget would read it as a separator); a byte of ill-formed UTF-8 (`%80` to `%FF`)
comes back as Python's "surrogateescape" error handler has it (`%FF` as "\udcff"), as
talvex.Monitor's regions give such a name.

The figures follow the Monitor's rules, boundary by boundary: a call's time is the difference
of its enter and leave stamps less the monitor's own time in between (records.net_us, the one
rule every reader applies); self_us is that less the timed calls directly within; a region's
peak with peak_reset "each_step" is the largest peak of the intervals its calls hold, with
"never" the peak so far at its last leave; limit_share the highest share of the head's
limit_kib at its boundaries and the checkpoints within.

A checkpoint line's peak_kib is the largest of the intervals of its whole step, which may hold
boundaries before the region was entered; the checkpoint's own interval (since the boundary
before it) is what the region takes. A writer gives it as interval_peak_kib wherever peak_kib
does not (a step split by boundaries), and the peaks read are then the Monitor's. A record without that member (an older writer) may leave it unknown:
where peak_kib is no larger than the largest of the boundaries' peaks, the checkpoint is left
out of the region's peak, and where that could make the peak lower than the Monitor's, the
region's peak_exact is False (docs/regions.md). Standard library only."""

import math
import re

from .model import ReportError

_NAN = math.nan

# What a name is escaped for: `%`, `/`, the control bytes, and the bytes of ill-formed UTF-8
# (a str holds them as "surrogateescape" does: U+DC80 to U+DCFF).
_ESCAPED = re.compile("[%/\x00-\x1f\x7f\udc80-\udcff]")
_ESCAPES = re.compile(r"(?:%[0-9A-Fa-f]{2})+")


def _escaped(match):
    code = ord(match.group(0))
    return "%%%02X" % (code - 0xDC00 if code >= 0xDC80 else code)


def escape_name(name):
    """One name as the record and the tree write it."""
    return _ESCAPED.sub(_escaped, name)


def path_text(path):
    """A path (a sequence of names) as one string: each name escaped, joined by `/`."""
    return "/".join(escape_name(name) for name in path)


def unescape_name(text):
    """A name back from its written form: every `%XX` the character of that byte."""
    if "%" not in text:
        return text
    # Each run of escapes as bytes, so that %XX of UTF-8 (%C3%A9) reads as its character and
    # only the bytes of ill-formed UTF-8 are left as surrogates.
    return _ESCAPES.sub(
        lambda m: bytes.fromhex(m.group(0).replace("%", "")).decode("utf-8", "surrogateescape"),
        text)


def split_path(text):
    """A path written as one string back as a tuple of names."""
    return tuple(unescape_name(part) for part in text.split("/"))


class Region:
    """One region of a record, per path, with the members of Monitor::Region: path (a tuple
    of names), calls, untimed, total_us, self_us, min_us, max_us, resident_change_kib,
    peak_kib (NaN without a peak), limit_share (NaN where no limit use was read); and open
    (whether it was open when the record ended) and peak_exact (False where the record
    cannot tell whether the peak is the Monitor's: see the module's text)."""

    __slots__ = ("path", "calls", "untimed", "total_us", "self_us", "min_us", "max_us",
                 "resident_change_kib", "peak_kib", "limit_share", "open", "peak_exact",
                 "_pending", "_children")

    FIELDS = ("path", "calls", "untimed", "total_us", "self_us", "min_us", "max_us",
              "resident_change_kib", "peak_kib", "limit_share", "open")

    def __init__(self, path):
        self.path = path
        self.calls = self.untimed = 0
        self.total_us = self.self_us = self.min_us = self.max_us = 0
        self.resident_change_kib = 0.0
        self.peak_kib = self.limit_share = _NAN
        self.open = False
        self.peak_exact = True
        self._pending = _NAN
        self._children = []

    @property
    def text(self):
        """The path as one string (escaped names joined by `/`)."""
        return path_text(self.path)

    @property
    def depth(self):
        return len(self.path) - 1

    def as_dict(self):
        out = {key: getattr(self, key) for key in self.FIELDS}
        out["peak_exact"] = self.peak_exact
        return out

    def __repr__(self):
        return "<talvex Region %s: %d calls, %d us>" % (self.text, self.calls, self.total_us)


def _higher(current, value):
    """raise_phase_peak: the larger, NaN passed over."""
    if value is None:
        return current
    if value > current or (current != current and value == value):
        return value
    return current


def _nan(value):
    return _NAN if value is None else value


class _Frame:
    __slots__ = ("region", "stamp", "own", "resident", "peak", "share", "child_us",
                 "outside", "epoch", "pending")

    def __init__(self, region, stamp, own, resident, share, outside, epoch):
        self.region = region
        self.stamp = stamp
        self.own = own
        self.resident = resident
        self.peak = _NAN
        self.share = share
        self.child_us = 0
        self.outside = outside  # each_step: the largest boundary peak since the checkpoint
        self.epoch = epoch  # before, up to its enter; and that checkpoint's number
        self.pending = _NAN  # peaks left out because the record cannot tell them


def regions_of(log):
    """The regions of a Log read from a record, per path, depth first (siblings in the order
    of their first enter), as Region objects; [] for a record without region lines, a text
    log or a job. Raises ReportError naming the line of an enter or leave that does not fit
    the regions open (a leave of another region, an enter whose path is not the innermost
    region's and one name more)."""
    events = getattr(log, "region_events", None)
    if not events:
        return []
    from .records import net_us, stamp_us
    head = log.head or {}
    mode = head.get("peak_reset")  # none without a peak
    each_step = mode == "each_step"
    so_far = mode == "never"
    has_peak = each_step or so_far
    limit = log.limit_kib
    share_of = (lambda used: _NAN if used is None or limit <= 0 else used / limit) \
        if limit is not None else (lambda used: _NAN)
    columns = log.columns
    cp_peaks = columns["peak_kib"]
    cp_used = columns["limit_used_kib"]
    by_path = {}
    tops = []
    stack = []
    names = []
    since = _NAN  # each_step: the largest boundary peak since the last checkpoint
    epoch = 0
    at = 0
    count = log.count
    # A writer that gives interval_peak_kib gives it wherever peak_kib is not the checkpoint's
    # own interval peak: a record holding any has every checkpoint's.
    intervals = getattr(log, "interval_peaks", None) if each_step else None

    def checkpoint(k):
        nonlocal since, epoch
        if stack:
            m = cp_peaks[k] if has_peak else None
            # A peak written as the checkpoint's resident size may be that figure rather
            # than an interval's (a line's peak is never below its resident_kib).
            clamped = m == columns["resident_kib"][k]
            for frame in stack:
                if intervals:
                    frame.peak = _higher(frame.peak, intervals.get(k, m))
                elif each_step and m is not None and m == m:
                    outside = frame.outside if frame.epoch == epoch else _NAN
                    if not clamped and (outside != outside or m > outside):
                        frame.peak = _higher(frame.peak, m)
                    else:
                        frame.pending = _higher(frame.pending, m)
            top = stack[-1]
            top.share = _higher(top.share, share_of(cp_used[k]))
        since = _NAN
        epoch = k

    for event in events:
        kind, text, stamp, _size, resident, peak, used, own, before, where = event
        while at < before and at < count:
            checkpoint(at)
            at += 1
        peak = _nan(peak) if has_peak else _NAN
        share = share_of(used)
        if each_step:
            since = _higher(since, peak)
        path = split_path(text)
        if kind == "enter":
            if len(path) != len(names) + 1 or list(path[:-1]) != names:
                raise ReportError("%s: an enter of %s where the regions open are %s" % (
                    where, text, path_text(names) or "none"))
            region = by_path.get(path)
            if region is None:
                region = by_path[path] = Region(path)
                (stack[-1].region._children if stack else tops).append(region)
            if stack:
                parent = stack[-1]
                if each_step:
                    parent.peak = _higher(parent.peak, peak)
                parent.share = _higher(parent.share, share)
            stack.append(_Frame(region, stamp_us(stamp), own, _nan(resident), share, since,
                                epoch))
            names.append(path[-1])
            continue
        if not stack or list(path) != names:
            raise ReportError("%s: a leave of %s where %s" % (
                where, text, "no region is open" if not stack else
                "the innermost region open is %s" % path_text(names)))
        frame = stack.pop()
        names.pop()
        if each_step:
            frame.peak = _higher(frame.peak, peak)
        elif so_far:
            frame.peak = peak
        frame.share = _higher(frame.share, share)
        region = frame.region
        end = stamp_us(stamp)
        region.calls += 1
        us = None
        if end is None or frame.stamp is None:
            region.untimed += 1
        else:
            us = net_us(end - frame.stamp, frame.own, own)
            if region.calls - region.untimed == 1:
                region.min_us = region.max_us = us
            else:
                region.min_us = min(region.min_us, us)
                region.max_us = max(region.max_us, us)
            region.total_us += us
            region.self_us += us - frame.child_us
        region.resident_change_kib += _nan(resident) - frame.resident
        region.peak_kib = _higher(region.peak_kib, frame.peak)
        region._pending = _higher(region._pending, frame.pending)
        region.limit_share = _higher(region.limit_share, frame.share)
        if stack:
            parent = stack[-1]
            if us is not None:
                parent.child_us += us
            if each_step:
                parent.peak = _higher(parent.peak, frame.peak)
                parent.pending = _higher(parent.pending, frame.pending)
            parent.share = _higher(parent.share, frame.share)
    for frame in stack:
        frame.region.open = True
    out = []

    def walk(regions):
        for region in regions:
            pending = region._pending
            region.peak_exact = not (pending == pending and not pending <= region.peak_kib)
            out.append(region)
            walk(region._children)

    walk(tops)
    return out


def open_paths(log):
    """The paths of the regions open where a record ends, outermost first (a killed job's
    record names the regions it died in): tuples of names."""
    events = getattr(log, "region_events", None) or ()
    names = []
    for event in events:
        path = split_path(event[1])
        if event[0] == "enter":
            names.append(path)
        elif names:
            names.pop()
    return names



def merged_order(per_log):
    """The paths of several lists of regions (one per rank or run) as one tree, depth first,
    siblings in the order of their first appearance in any: a list of path tuples."""
    children = {(): []}
    for found in per_log:
        for r in found:
            if r.path not in children:
                children[r.path] = []
                children.setdefault(r.path[:-1], []).append(r.path)
    out = []

    def walk(path):
        for child in children.get(path, ()):
            out.append(child)
            walk(child)

    walk(())
    return out


def region_spread(logs):
    """Regions over the ranks of one run, per path, as phases.phase_spread has phases: the
    min, mean (half to even) and max of the ranks' totals (a rank that never left the region
    counts 0), the label of the first rank holding the max, the calls' min and max, max /
    mean, the largest of the ranks' peaks (None without one), whether any rank ended with it
    open, and each rank's total (ranks). A list of dicts in tree order (merged_order)."""
    from .model import half_even_div
    per = [{r.path: r for r in regions_of(log)} for log in logs]
    out = []
    for path in merged_order([list(p.values()) for p in per]):
        totals, calls, peaks = [], [], []
        opened = False
        exact = True
        for found in per:
            r = found.get(path)
            totals.append(r.total_us if r else 0)
            calls.append(r.calls if r else 0)
            if r is not None:
                opened = opened or r.open
                exact = exact and r.peak_exact
                if r.peak_kib == r.peak_kib:
                    peaks.append(r.peak_kib)
        top = max(totals)
        out.append({"path": path, "min_us": min(totals),
                    "mean_us": half_even_div(sum(totals), len(totals)), "max_us": top,
                    "max_run": logs[totals.index(top)].label,
                    "calls": (min(calls), max(calls)), "peak_kib": max(peaks, default=None),
                    "peak_exact": exact, "open": opened, "ranks": totals,
                    "imbalance": (top / (sum(totals) / len(totals))) if sum(totals) else 0.0})
    return out


def region_calls(log, absolute=False):
    """Every call of every region of a record on its timeline, for the trace: dicts of path,
    ts (microseconds: from checkpoint 0's stamp, less the monitor's own time since, as the
    checkpoints are placed; with absolute, the stamp itself), dur (the call's time by
    records.net_us; for a region open where the record ends, up to the last line placed) and
    open. A call with a special stamp is left out. In the order of their enters, so that a
    call within another comes after it."""
    events = getattr(log, "region_events", None)
    if not events:
        return []
    from .records import net_us, stamp_us
    start = stamp_us(log.columns["stamp"][0])
    first_own = log.own_cumulative[0] if log.own_cumulative else 0

    def at(stamp, own):
        us = stamp_us(stamp)
        if us is None:
            return None
        if absolute:
            return us
        return None if start is None else net_us(us - start, first_own, own)

    out = []
    stack = []
    last = None
    for event in events:
        kind, text, stamp, own = event[0], event[1], event[2], event[7]
        ts = at(stamp, own)
        if ts is not None:
            last = ts if last is None else max(last, ts)
        if kind == "enter":
            call = {"path": split_path(text), "ts": ts, "dur": None, "open": True}
            stack.append((call, stamp, own))
            out.append(call)
            continue
        if not stack:
            continue  # regions_of names such a line; the trace leaves it out
        call, began, own_then = stack.pop()
        call["open"] = False
        end = stamp_us(stamp)
        began_us = stamp_us(began)
        if end is not None and began_us is not None:
            call["dur"] = net_us(end - began_us, own_then, own)
    stamps = log.columns["from_start_us"] if not absolute else [
        stamp_us(s) for s in log.columns["stamp"]]
    for value in stamps:
        if value is not None:
            last = value if last is None else max(last, value)
    for call, _, _ in stack:
        if call["ts"] is not None and last is not None:
            call["dur"] = max(0, last - call["ts"])
    return [c for c in out if c["ts"] is not None and c["dur"] is not None and c["dur"] >= 0]


def in_region_text(log):
    """', in region <path>' for a record that ended with regions open: the innermost one, by
    its whole path as the record writes it; '' otherwise."""
    opened = open_paths(log)
    return ", in region %s" % path_text(opened[-1]) if opened else ""
