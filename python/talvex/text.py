"""Text that holds talvex reports, read right or not at all: combined summaries, lone logs
(their summary or the lines printed as they went), checkpoint texts, MPI job summaries, and
PEAK lines of a peak log, also behind a logging framework's or a launcher's prefix.

- time and memory lines pair only when they hold the same checkpoints in the same order;
- a log whose decimal mark cannot be told is refused;
- lines of several ranks (mpirun --tag-output, also with --timestamp-output; srun --label;
  MPICH's -prepend-rank; a rank in a logging framework's prefix) are split into one run per
  rank, and a log whose rank prefixes cannot be told apart is refused;
- runs appended to one log are split: a new run starts where a checkpoint's time since the
  start equals its step and falls below the one before, or where a summary does not repeat
  the summary before it;
- never are two runs or two ranks read as one.

Standard library only."""

import bisect
import math
import re

from .model import Checkpoint, Log, ReportError, note

_SEP = r"[ ,.'\u00a0\u202f]"
_INT = r"-?\d+(?:" + _SEP + r"\d{2,3})*"
_NUM = r"-?(?:nan|inf|\d+(?:" + _SEP + r"\d{2,3})*(?:[.,]\d+)?(?:e[+-]\d+)?)"

TICK = re.compile(r"TICK: (?P<start>" + _INT + r") ms \(this: (?P<this>" + _INT +
                  r") ms\) (?P<msg>.*)$")
MEM = re.compile(r"MEM: total: size=(?P<size>" + _NUM + r")K, res=(?P<res>" + _NUM +
                 r")K increment: size=(?P<dsize>" + _NUM + r")K, res=(?P<dres>" + _NUM +
                 r")K (?P<msg>.*)$")
PEAK = re.compile(r"PEAK: res=(?P<peak>" + _NUM + r")K (?P<msg>.*)$")
# The start of a report: a line that has it but not the rest is a cut or broken report.
TICK_START = re.compile(r"TICK: " + _INT + r" ms\b")
MEM_START = re.compile(r"MEM: total: size=")

# The prefixes launchers put before each line of a rank's output, tried in this order at the
# start of a line: mpirun's --tag-output "[jobid,rank]<stdout>:" (after the time that
# --timestamp-output writes first, if any), srun --label's "rank: " (padded with spaces to one
# width) and MPICH's -prepend-rank "[rank] ".
LAUNCHERS = (
    ("mpirun --tag-output",
     re.compile(r"[^\[\]\n]{0,80}?\[[^\[\],]*,(\d+)\]<(?:stdout|stderr|stddiag)>: ?")),
    ("srun --label", re.compile(r" *(\d+): ")),
    ("-prepend-rank", re.compile(r"\[(\d+)\] ")),
)
# Where a line holds a report, if anywhere.
REPORT_MARKS = ("TICK: ", "MEM: ", "PEAK: ", "PHASE: ", "Job summary: ")
# A logging framework's prefix naming the rank.
RANK_IN_PREFIX = re.compile(r"\brank[ =:#_-]*(\d+)\b", re.IGNORECASE)


class Ambiguous(Exception):
    pass


def _number_evidence(token, integer):
    """What a number tells about the decimal mark: "." or "," (that is the decimal mark),
    "?" (a single separator before exactly three digits: grouping or decimal, unknown), or
    None (nothing)."""
    t = token.lstrip("-")
    if t in ("nan", "inf"):
        return None
    mantissa, e, _ = t.partition("e")
    seps = [ch for ch in mantissa if not ch.isdigit()]
    marks = [ch for ch in seps if ch in ".,"]
    if not marks:
        return None
    if integer:
        # A count of milliseconds is whole: any mark in it groups digits.
        return "," if marks[0] == "." else "."
    if "." in marks and "," in marks:
        return marks[-1]
    if len(marks) > 1:  # the same mark twice: a grouping mark
        return "," if marks[0] == "." else "."
    if any(ch not in ".," for ch in seps):  # "1 234,5": the other separator groups
        return marks[0]
    if e:  # exponent form is never grouped
        return marks[0]
    after = mantissa.split(marks[0])[1]
    if len(after) != 3:
        return marks[0]
    return "?"


def decimal_mark(tokens):
    """The decimal mark of a log from its figures, as (integer?, text) pairs. Raises
    Ambiguous when a figure could be read both ways and nothing else tells."""
    seen = set()
    for token, integer in tokens:
        evidence = _number_evidence(token, integer)
        if evidence is not None:
            seen.add(evidence)
    decided = seen - {"?"}
    if len(decided) > 1:
        raise Ambiguous("both '.' and ',' serve as the decimal mark")
    if decided:
        return decided.pop()
    if "?" in seen:
        raise Ambiguous("a figure such as 164.932 may be grouped or decimal")
    return "."


def to_number(text, point):
    """A number as a report writes it, in a log whose decimal mark is `point`."""
    t = text.strip()
    if t in ("nan", "-nan"):
        return math.nan
    if t in ("inf", "-inf"):
        return -math.inf if t[0] == "-" else math.inf
    mantissa, e, exponent = t.partition("e")
    kept = []
    for ch in mantissa:
        if ch.isdigit() or ch == "-":
            kept.append(ch)
        elif ch == point:
            kept.append(".")
        # anything else groups digits
    digits = "".join(kept)
    if not e and point not in mantissa:
        return int(digits)
    value = float(digits + (e + exponent if e else ""))  # beyond a double: inf
    if not e and math.isfinite(value) and value == int(value) and abs(value) < 2 ** 53:
        return int(value)
    return value


def to_integer(text):
    return int(re.sub(r"[^\d-]", "", text))


# ------------------------------------------------------------------------------------------
# Text: the job summary

_T = r"(" + _NUM + r")/(" + _NUM + r")/(" + _NUM + r")"
# Since 1.3: a spread some ranks have no figure for says so, a rank may be "-" (none holds the
# figure), an imbalance may be "-" (totals at or below 0), and a phase counts untimed steps.
_NF = r"(?: \(no figure on \d+ ranks?\))?"
_R = r"(\d+|-)"
JOB_HEAD = re.compile(r"Job summary: (?P<p>\d+) process(?:es)? on (?P<n>\d+) nodes?$")
DIFFER = r"(?P<differ>\(messages differ across ranks\) )?"
JOB_TICK_12 = re.compile(r"TICK: " + _T + r" ms" + _NF + r" \(this: " + _T + r" ms" + _NF +
                         r", longest step: rank " + _R + r"\) " + DIFFER + r"(?P<msg>.*)$")
JOB_TICK_11 = re.compile(r"TICK: " + _T + r" ms \(this: " + _T +
                         r" ms, slowest rank (\d+)\) (?P<msg>.*)$")
JOB_MEM = re.compile(r"MEM: res=" + _T + r"K \(rank " + _R + r"\)" + _NF + r", size=" + _T +
                     r"K \(rank " + _R + r"\)" + _NF + r", (?:peak=" + _T + r"K \(rank " + _R +
                     r"\)" + _NF + r", )?job: res=(" +
                     _NUM + r")K, size=(" + _NUM + r")K, fullest node: res=(" + _NUM +
                     r")K(?:, node peak at most (" + _NUM + r")K)? " + DIFFER +
                     r"(?P<msg>.*)$")
JOB_PHASE = re.compile(r"PHASE: " + _T + r" ms \(rank " + _R + r"\)" + _NF +
                       r", imbalance (\S+), calls (\d+)/(\d+)(?:, (\d+) untimed)? (?P<msg>.*)$")


def _rank(text):
    """A rank of the job summary's text, or None where it says "-" (no rank holds it)."""
    return None if text == "-" else int(text)
JOB_LEGENDS = ("Per process min/mean/max", "Each figure is min/mean/max over the processes")


def parse_job_text(lines, name):
    """The last job summary in `lines` ([(number, text)]) as a Log, or None if none."""
    heads = [k for k, (_, line) in enumerate(lines) if JOB_HEAD.search(line)]
    if not heads:
        return None
    start = heads[-1]
    entries = []  # (line number, tick match, mem match, version)
    phases = []
    k = start + 1
    version = None
    state = "checkpoints"
    while k < len(lines):
        number, line = lines[k]
        # The peak line, and since 1.3 the limit line before it, carry no checkpoint.
        if (any(legend in line for legend in JOB_LEGENDS) or "Peak resident: " in line
                or "Limit: highest share " in line):
            k += 1
            continue
        if line.endswith("Phases:"):
            state = "phases"
            k += 1
            continue
        if state == "phases":
            at = line.find("PHASE: ")
            m = JOB_PHASE.match(line, at) if at >= 0 else None
            if m is None:
                break
            phases.append((number, m))
            k += 1
            continue
        at = line.find("TICK: ")
        if at < 0:
            break
        t = JOB_TICK_12.match(line, at)
        v = "1.2"
        if t is None:
            t = JOB_TICK_11.match(line, at)
            v = "1.1"
        if t is None or k + 1 >= len(lines):
            raise ReportError("%s:%d: a cut or malformed job summary line" % (name, number))
        mem_number, mem_line = lines[k + 1]
        at = mem_line.find("MEM: ")
        m = JOB_MEM.match(mem_line, at) if at >= 0 else None
        if m is None:
            raise ReportError("%s:%d: a cut or malformed job summary line" %
                              (name, mem_number))
        if m.group("msg") != t.group("msg"):
            raise ReportError("%s:%d: the memory line's message does not match its time line"
                              % (name, mem_number))
        version = version or v
        entries.append((number, t, m, mem_number))
        k += 2
    if not entries:
        raise ReportError("%s:%d: a job summary without checkpoints" % (name, lines[start][0]))
    if version == "1.2":
        point = "."
    else:
        tokens = []
        for _, t, m, _ in entries:
            tokens += [(x, False) for x in t.groups()[:6]]
            tokens += [(x, False) for x in m.groups()[:16] if x is not None]
        try:
            point = decimal_mark(tokens)
        except Ambiguous as e:
            raise ReportError("%s: the decimal mark of the job summary cannot be told (%s); "
                              "write records, or texts under std::locale::classic()" %
                              (name, e))
    where = [None]  # the line being read, for the error of a figure that reads as none

    def num(x):
        if x is None:
            return None
        try:
            return to_number(x, point)
        except ValueError:
            raise ReportError("%s:%d: a malformed figure in the job summary: %s" % (
                name, where[0], x))
    checkpoints, job = [], []
    for number, t, m, mem_number in entries:
        where[0] = number
        g = t.groups()
        tri = lambda seq: tuple(num(x) for x in seq)
        time_figures = tri(g[:6])
        where[0] = mem_number
        mg = m.groups()
        c = Checkpoint(t.group("msg"))
        c.from_start_ms, c.this_ms = time_figures[1], time_figures[4]
        c.resident_kib, c.size_kib = num(mg[1]), num(mg[5])
        peak = tri(mg[8:11]) if mg[8] is not None else None
        c.peak_kib = peak[1] if peak else None
        job.append({
            "from_start_ms": time_figures[0:3], "this_ms": time_figures[3:6], "longest_step_rank": _rank(g[6]),
            "resident_kib": tri(mg[0:3]), "resident_rank": _rank(mg[3]),
            "size_kib": tri(mg[4:7]), "size_rank": _rank(mg[7]),
            "job_resident_kib": num(mg[12]), "job_size_kib": num(mg[13]),
            "node_resident_kib_max": num(mg[14]),
            "messages_agree": (t.group("differ") is None) if version == "1.2" else None,
            "peak_kib": peak, "peak_rank": _rank(mg[11]) if peak else None,
            "node_peak_kib_max": num(mg[15]),
        })
        checkpoints.append(c)
    log = Log(name, checkpoints, "job", job)
    log.job_version = version
    log.job_phases = []
    for number, m in phases:
        where[0] = number
        imbalance = None
        if m.group(5) != "-":
            try:
                imbalance = float(m.group(5))
            except ValueError:
                raise ReportError("%s:%d: a malformed imbalance in the job summary: %s" % (
                    name, number, m.group(5)))
        log.job_phases.append({
            "message": m.group("msg"), "total_ms": tuple(num(x) for x in m.groups()[:3]),
            "max_rank": _rank(m.group(4)), "calls": (int(m.group(6)), int(m.group(7))),
            "untimed": int(m.group(8) or 0), "imbalance": imbalance})
    return log


# ------------------------------------------------------------------------------------------
# Text: the reports of one process

class Entry:
    """A report line: its number in the input (for messages), its position among the lines of
    its rank (what tells consecutive lines: a rank's lines interleave with other ranks'),
    its kind, whether it is a checkpoint text ("Time: " / "Memory: " before it), its match."""
    __slots__ = ("number", "pos", "kind", "text", "match")

    def __init__(self, number, kind, text, match, pos=None):
        self.number, self.kind, self.text, self.match = number, kind, text, match
        self.pos = number if pos is None else pos


def _classify(number, line, name):
    """The report in one line as an Entry, or None for a line that is not a report."""
    found = []
    for mark, kind in (("TICK: ", "TICK"), ("MEM: total: ", "MEM"), ("PEAK: res=", "PEAK")):
        at = line.find(mark)
        if at >= 0:
            found.append((at, kind))
    if not found:
        return None
    # The report starts at the first mark; a message may hold another one.
    at, kind = min(found)
    pattern = {"TICK": TICK, "MEM": MEM, "PEAK": PEAK}[kind]
    m = pattern.match(line, at)
    if m is None:
        start = {"TICK": TICK_START, "MEM": MEM_START, "PEAK": None}[kind]
        if start is not None and start.match(line, at):
            raise ReportError("%s:%d: a cut or malformed %s report line" %
                              (name, number, "time" if kind == "TICK" else "memory"))
        return None  # a line that merely holds the mark
    head = {"TICK": "Time: ", "MEM": "Memory: ", "PEAK": "\0"}[kind]
    return Entry(number, kind, line[:at].endswith(head), m)


def _blocks(entries):
    """Runs of entries of one kind on consecutive lines."""
    blocks = []
    for e in entries:
        if blocks and blocks[-1][-1].pos == e.pos - 1 and blocks[-1][-1].kind == e.kind:
            blocks[-1].append(e)
        else:
            blocks.append([e])
    return blocks


def _is_zero(e):
    """Whether a report line has the shape of checkpoint 0, where every summary starts."""
    if e.kind == "TICK":
        return to_integer(e.match.group("start")) == 0 and to_integer(e.match.group("this")) == 0
    zero = re.compile(r"-?0(?:[.,]0+)?$")
    return bool(zero.match(e.match.group("dsize")) and zero.match(e.match.group("dres")))


def _pair(times, mems, name, what):
    """Checks that time and memory lines describe the same checkpoints; returns the first
    line where they do not, as an error text, or None."""
    if not times or not mems:
        return None
    for t, m in zip(times, mems):
        if t.match.group("msg") != m.match.group("msg"):
            return ("%s:%d: the %s's memory line is for \"%s\", its time line (line %d) for "
                    "\"%s\"" % (name, m.number, what, m.match.group("msg"), t.number,
                                t.match.group("msg")))
    if len(times) != len(mems):
        longer = times if len(times) > len(mems) else mems
        return ("%s:%d: the %s has %d time lines and %d memory lines" %
                (name, longer[min(len(times), len(mems))].number, what, len(times),
                 len(mems)))
    return None


def _scan(lines, name):
    """The report lines among `lines` ([(number, text)]) as Entries in line order, and the
    headings: {position of the line after "Time summary:" / "Memory usage:": "TICK" /
    "MEM"}; positions count the lines given (one rank's), numbers stay the input's."""
    heading = {}
    entries = []
    for pos, (number, line) in enumerate(lines):
        e = _classify(number, line, name)
        if e is not None:
            e.pos = pos
            entries.append(e)
        elif line.endswith("Time summary:") or line.endswith("Memory usage:"):
            heading[pos + 1] = "TICK" if line.endswith("Time summary:") else "MEM"
    return entries, heading


def parse_process_text(lines, name, scanned=None):
    """The reports of one process in `lines` ([(number, text)]) as a Log; scanned: what
    _scan gave for these lines."""
    entries, heading = scanned if scanned is not None else _scan(lines, name)
    reports = [e for e in entries if e.kind != "PEAK"]
    if not reports:
        raise ReportError("%s: no talvex report found" % name)

    tokens = []
    for e in reports:
        if e.kind == "TICK":
            tokens += [(e.match.group("start"), True), (e.match.group("this"), True)]
        else:
            tokens += [(e.match.group(k), False) for k in ("size", "res", "dsize", "dres")]
    try:
        point = decimal_mark(tokens)
    except Ambiguous as err:
        raise ReportError("%s: the decimal mark of the log cannot be told (%s); write records, "
                          "or write the texts under std::locale::classic()" % (name, err))

    # Summaries: blocks of summary lines under a heading, or starting with checkpoint 0's
    # shape. Everything else was printed as it went.
    summaries, stream = [], {"TICK": [], "MEM": []}
    lone = [e for e in reports if not e.text]
    blocks = _blocks(lone)
    kinds_blocks = {k: sum(1 for b in blocks if b[0].kind == k) for k in ("TICK", "MEM")}
    headed_mem = {b[0].pos for b in blocks if b[0].kind == "MEM" and
                  heading.get(b[0].pos) == "MEM"}
    for block in blocks:
        first = block[0]
        # A combined summary's time lines end right before "\nMemory usage:\n".
        headed = heading.get(first.pos) == first.kind or (
            first.kind == "TICK" and any(block[-1].pos + gap in headed_mem
                                         for gap in (2, 3)))
        if headed or (_is_zero(first) and (len(block) > 1 or kinds_blocks[first.kind] == 1)):
            summaries.append(block)
        else:
            stream[first.kind].extend(block)
    for e in reports:
        if e.text:
            stream[e.kind].append(e)
    for kind in stream:
        stream[kind].sort(key=lambda e: e.number)

    summary = None
    if summaries:
        last = summaries[-1]
        if last[0].kind == "MEM" and len(summaries) > 1 and summaries[-2][0].kind == "TICK":
            summary = (summaries[-2], last)
        else:
            summary = (last, []) if last[0].kind == "TICK" else ([], last)

    stream_error = _pair(stream["TICK"], stream["MEM"], name, "checkpoint texts")
    stream_count = max(len(stream["TICK"]), len(stream["MEM"]))
    chosen, first_index = None, 0
    if summary is not None:
        error = _pair(summary[0], summary[1], name, "summary")
        count = max(len(summary[0]), len(summary[1]))
        summary_messages = [e.match.group("msg") for e in (summary[0] or summary[1])][1:]
        stream_messages = [e.match.group("msg") for e in (stream["TICK"] or stream["MEM"])]
        cut = (stream_count > count - 1 and
               stream_messages[:len(summary_messages)] == summary_messages)
        if error is None and not cut:
            chosen = summary
        elif stream_count and stream_error is None:
            why = "do not pair" if error else "hold fewer checkpoints than the checkpoint texts"
            note("%s: the summary's lines %s; the checkpoint texts are read instead" %
                 (name, why))
            chosen, first_index = (stream["TICK"], stream["MEM"]), 1
        elif error is not None:
            raise ReportError(error)
        else:
            chosen = summary
    else:
        if stream_error is not None:
            raise ReportError(stream_error)
        chosen, first_index = (stream["TICK"], stream["MEM"]), 1

    times, mems = chosen
    _check_one_process(times, name)
    checkpoints = []
    for i in range(max(len(times), len(mems))):
        t = times[i].match if i < len(times) else None
        m = mems[i].match if i < len(mems) else None
        c = Checkpoint((t or m).group("msg"))
        if t is not None:
            c.from_start_ms = to_integer(t.group("start"))
            c.this_ms = to_integer(t.group("this"))
        if m is not None:
            c.size_kib = to_number(m.group("size"), point)
            c.resident_kib = to_number(m.group("res"), point)
            c.size_inc_kib = to_number(m.group("dsize"), point)
            c.resident_inc_kib = to_number(m.group("dres"), point)
        checkpoints.append(c)
    _attach_peaks(checkpoints, [e for e in entries if e.kind == "PEAK"], first_index, name)
    log = Log(name, checkpoints, "text")
    log.first_index = first_index
    return log


UNPREFIXED_RANKS = ("the lines of several ranks without a prefix cannot be told apart: run "
                    "the job under mpirun --tag-output or srun --label, or write records")


def _check_one_process(times, name):
    """Refuses time lines that do not follow one another as one process writes them: each
    checkpoint's time since the start less the one before is its step, to the millisecond
    that cutting both to whole milliseconds may cost (two where a time is negative). Lines
    of several ranks interleaved without a prefix break this."""
    before = None
    for e in times:
        start = to_integer(e.match.group("start"))
        this = to_integer(e.match.group("this"))
        if before is not None:
            slack = 1 if min(before[1], start, this) >= 0 else 2
            if abs(start - before[1] - this) > slack:
                raise ReportError(
                    "%s:%d: a step of %d ms, %d ms after the checkpoint before it (line %d): %s"
                    % (name, e.number, this, start - before[1], before[0], UNPREFIXED_RANKS))
        before = (e.number, start)


def _attach_peaks(checkpoints, peaks, first_index, name):
    """PEAK lines (written by the library's number rule) go with the checkpoints they name:
    a peak log's summary (from checkpoint 0), or the lines it printed as it went."""
    if not peaks:
        return
    messages = [c.message for c in checkpoints]
    candidates = []
    for block in reversed(_blocks(peaks)):
        candidates.append(block)
    candidates.append(peaks)
    for cand in candidates:
        got = [e.match.group("msg") for e in cand]
        if first_index == 0 and got == messages:
            values = cand
        elif first_index == 0 and got == messages[1:]:
            values = [None] + cand
        elif first_index == 1 and got == messages:
            values = cand
        else:
            continue
        for c, e in zip(checkpoints, values):
            if e is not None:
                c.peak_kib = to_number(e.match.group("peak"), ".")
        return
    note("%s: the PEAK lines do not match the checkpoints; the peak is left out" % name)


def _report_at(line):
    """Where the first report mark of a line is, or -1."""
    at = -1
    for mark in REPORT_MARKS:
        k = line.find(mark)
        if k >= 0 and (at < 0 or k < at):
            at = k
    return at


def _is_report(number, line, name):
    """Whether a line holds a report (a malformed one counts) rather than merely a mark."""
    try:
        return _classify(number, line, name) is not None or bool(JOB_HEAD.search(line)) or \
            bool(JOB_TICK_12.search(line) or JOB_TICK_11.search(line) or JOB_MEM.search(line))
    except ReportError:
        return True


def is_report_line(line):
    """Whether one line of text holds a talvex report (a cut or malformed one counts), behind
    any prefix: what tells a text log from other text."""
    return _report_at(line) >= 0 and _is_report(0, line, "-")


def _split_ranks(lines, name):
    """Splits the lines of several ranks into one list per rank: [(rank or None, [(number,
    text)])], the ranks in numeric order; a log of one rank (or of none) comes back as one list
    with the rank's prefix taken off.

    Ranks are told by a launcher's prefix at the start of a line (LAUNCHERS), else by a rank
    in a logging framework's prefix before the report. A log whose report lines carry the
    prefixes of two launchers, or a launcher's prefix on some and none on others, is refused:
    its ranks cannot be told apart."""
    prefixed = []
    first_of = {}  # launcher -> the first report line carrying its prefix
    bare = []  # the lines with a report mark and without a launcher's prefix
    for number, line in lines:
        at = _report_at(line)
        found = None
        for k, (_, pattern) in enumerate(LAUNCHERS):
            m = pattern.match(line)
            if m is not None and (at < 0 or m.end() <= at):
                found = (k, str(int(m.group(1))), line[m.end():])
                break
        prefixed.append(found)
        if at < 0:
            continue
        if found is None:
            bare.append((number, line))
        elif found[0] not in first_of and _is_report(number, found[2], name):
            first_of[found[0]] = number
    if first_of:
        if len(first_of) > 1:
            (a, na), (b, nb) = sorted(first_of.items(), key=lambda kv: kv[1])[:2]
            raise ReportError("%s:%d: a report line prefixed as by %s, where line %d is "
                              "prefixed as by %s: the ranks of this log cannot be told apart"
                              % (name, nb, LAUNCHERS[b][0], na, LAUNCHERS[a][0]))
        style = next(iter(first_of))
        for number, line in bare:
            if _is_report(number, line, name):
                raise ReportError("%s:%d: a report line without the prefix of %s that line "
                                  "%d carries: the ranks of this log cannot be told apart" % (
                                      name, number, LAUNCHERS[style][0], first_of[style]))
        keyed = {}
        for (number, _), found in zip(lines, prefixed):
            if found is not None and found[0] == style:
                keyed.setdefault(found[1], []).append((number, found[2]))
        if len(keyed) == 1:
            return [(None, next(iter(keyed.values())))]
        return [(key, keyed[key]) for key in sorted(keyed, key=int)]

    keyed, untagged = {}, []
    for number, line in lines:
        key = None
        at = _report_at(line)
        if at > 0:
            r = RANK_IN_PREFIX.search(line, 0, at)
            if r is not None:
                key = str(int(r.group(1)))
        if key is None:
            untagged.append((number, line))
        else:
            keyed.setdefault(key, []).append((number, line))
    if len(keyed) <= 1:
        return [(None, lines)]
    for number, line in untagged:
        if _report_at(line) >= 0 and _is_report(number, line, name):
            raise ReportError("%s:%d: a report without a rank among lines of %d ranks" %
                              (name, number, len(keyed)))
    return [(key, keyed[key]) for key in sorted(keyed, key=int)]


def _summary_blocks(entries, heading):
    """The summary blocks among entries (as parse_process_text tells them) and the time
    lines printed as the run went."""
    lone = [e for e in entries if e.kind != "PEAK" and not e.text]
    blocks = _blocks(lone)
    kinds_blocks = {"TICK": 0, "MEM": 0}
    for b in blocks:
        kinds_blocks[b[0].kind] += 1
    summaries, stream = [], []
    for block in blocks:
        first = block[0]
        if heading.get(first.pos) == first.kind or (
                _is_zero(first) and (len(block) > 1 or kinds_blocks[first.kind] == 1)):
            summaries.append(block)
        elif first.kind == "TICK":
            stream.extend(block)
    stream.extend(e for e in entries if e.text and e.kind == "TICK")
    return summaries, stream


def _run_starts(entries, heading, lines):
    """The line numbers where a run appended to the one before starts: at a time line printed
    as the run went whose time since the start equals its step and falls below the time line
    before (a first step: within one run the time since the start equals the step only after
    checkpoint 0, so a clock that steps back stays in its run), or at a summary that does not
    repeat the summary of its kind before it (a later summary of one run repeats all the
    earlier checkpoints)."""
    summaries, stream = _summary_blocks(entries, heading)
    items = [(e.pos, 0, e) for e in stream] + [(b[0].pos, 1, b) for b in summaries]
    items.sort(key=lambda item: item[:2])
    starts = []
    last = None  # the time since the start of the run's last time line
    previous = {"TICK": None, "MEM": None}  # the run's last summary of each kind
    for pos, is_summary, item in items:
        if not is_summary:
            start = to_integer(item.match.group("start"))
            if last is not None and start == to_integer(item.match.group("this")) and \
                    start < last:
                starts.append(lines[pos][0])
                previous = {"TICK": None, "MEM": None}
            last = start
            continue
        kind = item[0].kind
        texts = [e.match.group(0) for e in item]
        before = previous[kind]
        if before is not None and texts[:len(before)] != before:
            starts.append(lines[pos - 1 if heading.get(pos) == kind else pos][0])
            previous = {"TICK": None, "MEM": None}
            last = None
        previous[kind] = texts
        if kind == "TICK":
            last = to_integer(item[-1].match.group("start"))
    return starts


def _job_run_starts(lines):
    """The line numbers of job summaries that do not repeat the job summary before them."""
    starts = []
    before = None
    k = 0
    while k < len(lines):
        number, line = lines[k]
        k += 1
        if not JOB_HEAD.search(line):
            continue
        body = []
        while k < len(lines):
            text = lines[k][1]
            at = max(text.find("TICK: "), text.find("MEM: "))
            if at < 0 and not any(legend in text for legend in JOB_LEGENDS):
                break
            if at >= 0:
                body.append(text[min(a for a in (text.find("TICK: "), text.find("MEM: "))
                                     if a >= 0):])
            k += 1
        if before is not None and body[:len(before)] != before:
            starts.append(number)
        before = body
    return starts


def _split_appended(lines, name):
    """The runs appended in the lines of one rank: [(lines, scanned)], one per run."""
    scanned = _scan(lines, name)
    entries, heading = scanned
    starts = sorted(set(_run_starts(entries, heading, lines)) | set(_job_run_starts(lines)))
    if not starts:
        return [(lines, scanned)]
    numbers = [number for number, _ in lines]
    entry_numbers = [e.number for e in entries]
    out = []
    bounds = [0] + [bisect.bisect_left(numbers, s) for s in starts] + [len(lines)]
    for lo, hi in zip(bounds, bounds[1:]):
        if lo == hi:
            continue
        part = lines[lo:hi]
        e_lo = bisect.bisect_left(entry_numbers, part[0][0])
        e_hi = bisect.bisect_right(entry_numbers, part[-1][0])
        out.append((part, (entries[e_lo:e_hi], heading)))
    return out


def parse(text, name="-"):
    """Reads the talvex reports of a text log. Returns a list of Logs: one per run of each
    rank (see the rules above); a log split by rank has labels {"rank": N}, one of appended
    runs {"run": K} (K from 1). Raises ReportError when the log cannot be read right."""
    raw = text.split("\n")
    if raw and raw[-1] == "":
        raw.pop()
    lines = [(i + 1, line[:-1] if line.endswith("\r") else line) for i, line in enumerate(raw)]
    logs = []
    for key, rank_lines in _split_ranks(lines, name):
        rank_name = name if key is None else "%s rank %s" % (name, key)
        runs = _split_appended(rank_lines, rank_name)
        for k, (part, scanned) in enumerate(runs, 1):
            run_name = rank_name if len(runs) == 1 else "%s run %d" % (rank_name, k)
            log = parse_job_text(part, run_name)
            if log is None:
                log = parse_process_text(part, run_name, scanned)
            labels = {}
            if len(runs) > 1:
                labels["run"] = str(k)
            if key is not None:
                labels["rank"] = key
            log.labels = labels
            log.source = log.path = name
            logs.append(log)
    return logs
