"""Scripts of checkpoints and region boundaries with given figures and stamps, made from a
seed, and a model of what a monitor that replays one reports: each region's calls, times,
resident change and peak, and each phase, worked out from the script alone by the definitions
of docs/regions.md and docs/phases.md, in code of its own (the whole list of events at hand,
every figure taken over the events between an enter and its leave), never the library's.

The script format, one event a line, its fields separated by one blank:

    talvex-regions-script 1
    # any comment
    peak none|so_far|each_step
    clock ORIGIN STEP JITTER                  optional: the host's clock, set after the start
    start STAMP SIZE RESIDENT PEAK            checkpoint 0, its message "start"
    checkpoint TEXT STAMP SIZE RESIDENT PEAK
    enter TEXT STAMP SIZE RESIDENT PEAK
    leave TEXT|- STAMP SIZE RESIDENT PEAK     by name, or "-": the innermost region
    end STAMP                                 the record's end line

TEXT is "x" and the bytes in hex ("x" alone: no bytes), so that a name may hold any byte.
STAMP is microseconds since 1970-01-01 UTC, or "special": a stamp that is no time (C++'s
not_a_date_time), which only the C++ host can hand in. Figures are KiB, decimal, or "nan".

With a clock line, the host gives the monitor, right after checkpoint 0, a made-up clock whose
reading k (counting from 0) is ORIGIN + k*STEP + (k mod 3)*JITTER nanoseconds: deterministic in
every language, so that the own time of every call is the same in all of them, and uneven, so
that a host whose binding reads the clock once more or once less than the others shifts every
call's own time after it.

A host prints the record (its head and every line, each followed by a line break), the end
line and a line break, regions_text() and phases_text().
"""
import math
import random

T0 = 1797940800000000  # 2026-12-22 12:00 UTC
SPECIAL = None
PEAKS = ("none", "so_far", "each_step")


class Event:
    __slots__ = ("kind", "text", "stamp", "size", "resident", "peak")

    def __init__(self, kind, text, stamp, size, resident, peak):
        self.kind = kind          # "start", "checkpoint", "enter", "leave", "end"
        self.text = text          # bytes; None for a leave without a name
        self.stamp = stamp        # int, or SPECIAL
        self.size = size
        self.resident = resident
        self.peak = peak


class Script:
    def __init__(self, peak, events, comment="", clock=None):
        self.peak = peak
        self.events = events
        self.comment = comment
        self.clock = clock        # (origin, step, jitter) of the host's clock, or None

    def special(self):
        """Whether the script holds a special stamp (C++ alone can replay it)."""
        return any(e.stamp is SPECIAL for e in self.events)

    def text(self):
        def number(x):
            if math.isnan(x):
                return "nan"
            return str(int(x)) if x == int(x) else repr(x)

        def name(b):
            return "-" if b is None else "x" + b.hex()

        def stamp(s):
            return "special" if s is SPECIAL else str(s)

        lines = ["talvex-regions-script 1"]
        lines += ["# " + c for c in self.comment.splitlines()]
        lines.append("peak " + self.peak)
        if self.clock is not None:
            lines.append("clock %d %d %d" % self.clock)
        for e in self.events:
            figures = " ".join(number(x) for x in (e.size, e.resident, e.peak))
            if e.kind == "start":
                lines.append("start %s %s" % (stamp(e.stamp), figures))
            elif e.kind == "end":
                lines.append("end %s" % stamp(e.stamp))
            else:
                lines.append("%s %s %s %s" % (e.kind, name(e.text), stamp(e.stamp), figures))
        return "\n".join(lines) + "\n"


# ---- making scripts from a seed --------------------------------------------------------------

PLAIN_NAMES = [b"solve", b"assemble", b"io", b"setup"]
ODD_NAMES = [b"write/out", b"100%", b"%2F", b"tab\there", b"line\nbreak", b"\x00", b"",
             b" blank ", b"\x7f", "gr\u00f6\u00dfe".encode(), b"\xff\xfe", b"a/b/c", b"solve"]
MESSAGES = [b"iterate", b"exchange", b"write out", b"check/point"]


def make(seed, *, peak, events=60, depth=6, names=PLAIN_NAMES, nan=0.0, special=0.0,
         named=0.5, empty=0.1, leave_open=True, enter=0.45, checkpoints=0.3, clock=None):
    """A script of about `events` events: regions entered to at most `depth` open at once
    (0: none), names drawn from `names` (a few names, so that one sits under several parents),
    a share `empty` of regions left right after their enter at the same stamp, a share `nan` of
    NaN figures, a share `special` of special stamps, a share `named` of leaves by name; the
    regions still open at the end left open when `leave_open`; `clock` the (origin, step,
    jitter) of the host's clock, or None for none."""
    rng = random.Random(seed)
    t = T0
    peak_so_far = 0.0

    def stamp():
        nonlocal t
        t += rng.choice((0, 1, 7, 250, 999, 1000, 4096, 12345, 250000))
        return SPECIAL if rng.random() < special else t

    def figure(low, high):
        if rng.random() < nan:
            return float("nan")
        return rng.randrange(low, high) + rng.choice((0, 0, 0, 0.5, 0.25))

    def figures():
        nonlocal peak_so_far
        size = figure(100000, 900000)
        resident = figure(1000, 100000)
        if peak == "so_far":
            # The peak so far never falls.
            peak_so_far += rng.choice((0, 0, 1, 512, 4096.5))
            high = peak_so_far if rng.random() >= nan else float("nan")
        else:
            high = figure(1000, 200000)
        return size, resident, high

    def event(kind, text):
        out.append(Event(kind, text, stamp(), *figures()))

    out = []
    out.append(Event("start", b"start", t, *figures()))
    stack = []
    for _ in range(events):
        r = rng.random()
        if depth > 0 and len(stack) < depth and r < enter:
            name = rng.choice(names)
            event("enter", name)
            stack.append(name)
            if rng.random() < empty:
                # Left at once: a call of no time, no checkpoint within.
                e = out[-1]
                out.append(Event("leave", name if rng.random() < named else None, e.stamp,
                                 *figures()))
                stack.pop()
        elif stack and r < enter + (1 - enter - checkpoints):
            name = stack.pop()
            event("leave", name if rng.random() < named else None)
        else:
            event("checkpoint", rng.choice(MESSAGES))
    while stack and not (leave_open and rng.random() < 0.5):
        name = stack.pop()
        event("leave", name if rng.random() < named else None)
    t += 1000
    out.append(Event("end", None, t, math.nan, math.nan, math.nan))
    return Script(peak, out, "seed %d" % seed, clock)


# ---- the model -------------------------------------------------------------------------------

# Mistakes model() can make on purpose: the enter's own interval taken into a region's each_step
# peak; the time of every region within taken from self, not only of those directly within; an
# untimed call counted as a call of no time; a step's each_step peak not taken over the
# intervals its boundaries split it into; the so_far peak taken at the enter.
# With a clock: the own time left in; each line's own time rounded on its own rather than as
# the difference of rounded running totals.
FAULTS = ("enter_interval", "descendants", "untimed_as_zero", "steps_unsplit", "so_far_at_enter",
          "own_ignored", "own_rounded_per_line")


def own_marks(script, fault=None):
    """The monitor's own time by the script's clock: the running total, in whole microseconds,
    at the stamp of each event but the end (0 at the start, recorded before the clock), and
    the total at the end. Each call after the start (a checkpoint, an enter, a leave) reads the
    clock on entry and on exit; a reading below the one on entry counts as no time. A line's
    own_us is the difference of the rounded totals at its stamp and at the line before it, so
    that rounding never adds up."""
    events = [e for e in script.events if e.kind != "end"]
    if script.clock is None or fault == "own_ignored":
        return [0] * len(events), 0
    origin, step, jitter = script.clock

    def reading(k):
        return origin + k * step + (k % 3) * jitter

    def rounded(ns):
        return (ns + 500) // 1000

    marks = [0]
    total = 0
    per_line = 0
    for c in range(len(events) - 1):
        # The call of event c + 1 is counted after its line's stamp.
        marks.append(per_line if fault == "own_rounded_per_line" else rounded(total))
        ns = max(0, reading(2 * c + 1) - reading(2 * c))
        total += ns
        per_line += rounded(ns)
    return marks, (per_line if fault == "own_rounded_per_line" else rounded(total))


def record_own(script):
    """The own_us of each line of the record after its head, in order (None for a line that
    carries none), and the end line's own_total_us (None without a clock)."""
    marks, total = own_marks(script)
    if script.clock is None:
        return [None] * (len(marks) + 1), None
    lines = [None] + [marks[k] - marks[k - 1] for k in range(1, len(marks))]
    return lines + [total - marks[-1]], total


def _max(values):
    """The largest of `values` that is a number; NaN where none is."""
    got = [v for v in values if not math.isnan(v)]
    return max(got) if got else float("nan")


class Region:
    def __init__(self, path):
        self.path = path
        self.calls = 0
        self.untimed = 0
        self.times = []       # the timed calls' microseconds
        self.self_us = 0
        self.resident_change = 0.0
        self.peaks = []       # each call's peak
        self.open = False


class Phase:
    def __init__(self, message):
        self.message = message
        self.calls = 0
        self.untimed = 0
        self.times = []
        self.resident_increment = 0.0
        self.peaks = []


def model(script, fault=None):
    """The regions (a list in the tree's order) and the phases (in the order of their first
    steps) of `script`, each with its figures. `fault` names a mistake to make on purpose (see
    FAULTS), so that a test can show its cases would catch it."""
    events = [e for e in script.events if e.kind != "end"]
    each_step = script.peak == "each_step"
    # An interval's time: its stamps' difference less the own time of the lines after its
    # first line, up to and including its last.
    own, _ = own_marks(script, fault)

    def peak_of(e):
        # A peak is never below the resident figure of its own read, as the record writes it
        # (NaN on either side leaves it as it is).
        return e.resident if e.resident > e.peak else e.peak

    # Every call: the positions of its enter and its leave (None while open), its path and
    # the call it lies directly within.
    calls = []
    stack = []
    for k, e in enumerate(events):
        if e.kind == "enter":
            parent = stack[-1] if stack else None
            path = (calls[parent]["path"] if parent is not None else ()) + (e.text,)
            calls.append({"enter": k, "leave": None, "path": path, "parent": parent})
            stack.append(len(calls) - 1)
        elif e.kind == "leave":
            assert stack and (e.text is None or calls[stack[-1]]["path"][-1] == e.text)
            calls[stack.pop()]["leave"] = k

    def timed(c):
        return (c["leave"] is not None and events[c["enter"]].stamp is not SPECIAL and
                events[c["leave"]].stamp is not SPECIAL)

    def duration(c):
        i, j = c["enter"], c["leave"]
        return events[j].stamp - events[i].stamp - (own[j] - own[i])

    regions = {}
    order = []  # paths in the order of their first enter
    for c in calls:
        if c["path"] not in regions:
            regions[c["path"]] = Region(c["path"])
            order.append(c["path"])
    for i in stack:
        regions[calls[i]["path"]].open = True
    for n, c in enumerate(calls):
        if c["leave"] is None:
            continue
        r = regions[c["path"]]
        r.calls += 1
        i, j = c["enter"], c["leave"]
        if timed(c):
            if fault == "descendants":
                within = sum(duration(d) for d in calls
                             if d["enter"] > i and d["leave"] is not None and d["leave"] < j
                             and timed(d))
            else:
                within = sum(duration(d) for d in calls if d["parent"] == n and timed(d))
            r.times.append(duration(c))
            r.self_us += duration(c) - within
        elif fault == "untimed_as_zero":
            r.times.append(0)
        else:
            r.untimed += 1
        r.resident_change += events[j].resident - events[i].resident
        if each_step:
            # Every interval that ends between the enter and the leave, the leave's included.
            first = i if fault == "enter_interval" else i + 1
            r.peaks.append(_max(peak_of(e) for e in events[first:j + 1]))
        else:
            r.peaks.append(peak_of(events[i if fault == "so_far_at_enter" else j]))

    # The tree: each region followed by those within it, siblings by their first enter.
    tree = []

    def visit(parent):
        for p in order:
            if p[:-1] == parent:
                tree.append(regions[p])
                visit(p)
    visit(())

    checkpoints = [k for k, e in enumerate(events) if e.kind in ("start", "checkpoint")]
    phases = {}
    phase_order = []
    for a, b in zip(checkpoints, checkpoints[1:]):
        prev, now = events[a], events[b]
        if now.text not in phases:
            phases[now.text] = Phase(now.text)
            phase_order.append(now.text)
        ph = phases[now.text]
        ph.calls += 1
        if prev.stamp is SPECIAL or now.stamp is SPECIAL:
            ph.untimed += 1
        else:
            ph.times.append(now.stamp - prev.stamp - (own[b] - own[a]))
        ph.resident_increment += now.resident - prev.resident
        if each_step and fault != "steps_unsplit":
            # The step's peak: the largest of the intervals it holds, boundaries splitting it.
            ph.peaks.append(_max(e.peak for e in events[a + 1:b + 1]))
        else:
            ph.peaks.append(now.peak)
    return tree, [phases[m] for m in phase_order]


# ---- the texts the model expects ------------------------------------------------------------

def number(x):
    """The library's number rule, for the figures the scripts hold (whole, or with a short
    binary fraction, never so small or so large that a shortest form would use an exponent)."""
    if math.isnan(x):
        return "nan"
    if x == 0 and math.copysign(1, x) < 0:
        return "-0.0"
    if x == int(x) and abs(x) < 2 ** 53:
        return str(int(x))
    text = repr(x)
    assert "e" not in text, text
    return text


def signed(x):
    return ("+" if not math.isnan(x) and math.copysign(1, x) > 0 else "") + number(x)


def ms(us):
    sign = "-" if us < 0 else ""
    return "%s%d.%03d" % (sign, abs(us) // 1000, abs(us) % 1000)


def escaped(name):
    out = bytearray()
    # Well-formed UTF-8 stays as it is; each byte of what is not is escaped.
    text = name.decode("utf-8", "surrogateescape")
    for ch in text:
        code = ord(ch)
        if 0xDC80 <= code <= 0xDCFF:
            out += b"%%%02X" % (code - 0xDC00)
        elif code in (0x25, 0x2F) or code < 0x20 or code == 0x7F:
            out += b"%%%02X" % code
        else:
            out += ch.encode("utf-8")
    return bytes(out)


def half_even(total, count):
    q, r = divmod(abs(total), count)
    if 2 * r > count or (2 * r == count and q % 2 == 1):
        q += 1
    return -q if total < 0 else q


def regions_text(script, tree):
    out = [b"Regions:\n"]
    for r in tree:
        timed = r.times
        line = b"  " * (len(r.path) - 1) + escaped(r.path[-1]) + b": "
        line += ("%s ms in %d %s (self %s ms, min %s ms, max %s ms" % (
            ms(sum(timed)), r.calls, "call" if r.calls == 1 else "calls", ms(r.self_us),
            ms(min(timed) if timed else 0), ms(max(timed) if timed else 0))).encode()
        if r.untimed:
            line += b", %d untimed" % r.untimed
        line += ("), res %sK" % signed(r.resident_change)).encode()
        if script.peak != "none":
            line += (", peak %sK" % number(_max(r.peaks))).encode()
        if r.open:
            line += b", open"
        out.append(line + b"\n")
    return b"".join(out)


def phases_text(script, phases):
    out = [b"Phases:\n"]
    ranked = sorted(range(len(phases)), key=lambda i: (-sum(phases[i].times), i))
    for i in ranked:
        p = phases[i]
        timed = p.times
        line = ("PHASE: %s ms in %d %s (mean %s ms, max %s ms" % (
            ms(sum(timed)), p.calls, "call" if p.calls == 1 else "calls",
            ms(half_even(sum(timed), len(timed)) if timed else 0),
            ms(max(timed) if timed else 0))).encode()
        if p.untimed:
            line += b", %d untimed" % p.untimed
        line += ("), res %s" % signed(p.resident_increment)).encode()
        if script.peak != "none":
            line += ("K, peak %s" % number(_max(p.peaks))).encode()
        out.append(line + b"K " + p.message + b"\n")
    return b"".join(out)
