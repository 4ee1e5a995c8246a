"""Records and job records (JSON Lines) read exactly; any input read into Logs; the names of
the runs; and the rule that tells the ranks of one job from runs of their own:

  Records whose labels are the same apart from `rank` are ranks of one job (one run); a
  record without a `rank` label, and a job record, is a run of its own. Runs are told apart
  by their other labels (write a `run` label, say); two records with the same labels and the
  same rank are an error. Ranks split from one text log are ranks of one run of that log.

Standard library only."""

import datetime
import gc
import json
import math
import os
import re
import sys

from .model import (RECORD_COLUMNS, RECORD_MEMBERS, Checkpoint, Log, ReportError, note)

RECORD_VERSION = 1  # the newest record and job record version this package reads

CHUNK_BYTES = 1 << 20  # the part of a record matched at once

_JSON_SPACE = b" \t\r\n"
_scan_once = json.JSONDecoder().scan_once


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _figure(obj, key, where):
    """A number or null member; a missing member is None too (older writers)."""
    value = obj.get(key)
    if value is None or _is_number(value):
        return value
    raise ReportError("%s: %s is not a number" % (where, key))


def _load_lines(lines, name, first_number=1, cut=False, on_cut=None):
    """Yields (line number, value) for each line of JSON Lines, blank lines skipped; the first
    is line first_number of the file. Every line holds exactly one JSON value: anything else
    is a ReportError naming the line. cut: the last line is the file's last and lacks its
    line break: when it does not parse, it is the one a dying job was writing, and is left out
    with a note (and on_cut() is called)."""
    last = first_number + len(lines) - 1
    scan = _scan_once
    for k, raw in enumerate(lines):
        line = raw.strip(_JSON_SPACE)
        if not line:
            continue
        number = first_number + k
        try:
            # As json.loads reads bytes: UTF-8, with surrogates passed through.
            text = line.decode("utf-8", "surrogatepass")
            value, end = scan(text, 0)
        except (StopIteration, ValueError, RecursionError):
            if number == last and cut:
                note("%s:%d: the last line is cut (the job stopped while writing it); "
                     "read without it" % (name, number))
                if on_cut is not None:
                    on_cut()
                return
            raise ReportError("%s:%d: not a JSON line of a record" % (name, number))
        if end != len(text):
            raise ReportError("%s:%d: more than one JSON value on one line; a record holds "
                              "one per line" % (name, number))
        yield number, value


def _split_lines(data):
    """The lines of a JSON Lines text and whether the last one lacks its line break."""
    lines = data.split(b"\n")
    cut = lines[-1] != b""
    if not cut:
        lines.pop()
    return lines, cut


# A checkpoint line exactly as the library writes it: the members in its order, no white
# space, numbers and strings by the JSON grammar; one group per member. A part of a record
# that holds any other line (other members, white space, a blank or cut line) is read by
# json instead.
_J_INT = rb"-?(?:0|[1-9][0-9]*)"
_J_NUMBER = _J_INT + rb"(?:\.[0-9]+)?(?:[eE][-+]?[0-9]+)?"
_J_PLAIN = rb'[^"\\\x00-\x1f]*'
_J_STRING = rb'"' + _J_PLAIN + rb'(?:\\(?:["\\/bfnrt]|u[0-9a-fA-F]{4})' + _J_PLAIN + rb')*"'
CHECKPOINT_LINE = re.compile(
    rb'^\{"checkpoint":(' + _J_INT + rb'),"message":(' + _J_STRING + rb'),"stamp":(' +
    _J_STRING + rb'|null),"from_start_us":(' + _J_INT + rb'|null),"this_us":(' + _J_INT +
    rb'|null)' + b"".join(rb',"' + key.encode() + rb'":(' + _J_NUMBER + rb'|null)'
                          for key in RECORD_MEMBERS[4:8]) +
    rb'(?:,"peak_kib":(' + _J_NUMBER + rb'|null))?'
    rb'(?:,"limit_used_kib":(' + _J_NUMBER + rb'|null))?'
    rb'(?:,"oom_kills":(' + _J_INT + rb'))?'
    rb'(?:,"limit_raw_kib":(' + _J_NUMBER + rb'))?'
    rb'(?:,"processes":' + _J_INT + rb')?'  # talvex-run's process count
    rb'(?:,"own_us":(0|[1-9][0-9]*))?\}$', re.MULTILINE)  # a Monitor given a clock
# The begin and end lines of a host that streams its record, exactly as the library writes
# them: {"begin":<k>,"message":...,"stamp":...} before the step that checkpoint k ends, and
# {"end":<last index>,"stamp":...} last (with "oom_kills" where a monitor that follows its
# limit saw the count change since the last checkpoint). Matched in the part with a line break put before it,
# so that the pattern starts with text to search for (far quicker than a pattern tried at
# every line). Groups: begin index, message, end index, stamp.
MARK_LINE = re.compile(
    rb'\n\{"(?:begin":(' + _J_INT + rb'),"message":(' + _J_STRING + rb')|end":(' + _J_INT +
    rb')),"stamp":(' + _J_STRING + rb'|null)(?:,"oom_kills":' + _J_INT + rb')?\}(?=\n|\Z)')
# A begin line and the start of the checkpoint line right after it: the indices of both.
BEGUN_CHECKPOINT = re.compile(
    rb'\n\{"begin":(' + _J_INT + rb'),"message":' + _J_STRING + rb',"stamp":(?:' + _J_STRING +
    rb'|null)\}\n\{"checkpoint":(' + _J_INT + rb'),')
_INTEGER_CHARS = b"-0123456789"


# The KiB figures of a checkpoint line, null where the writer had NaN (a figure the library
# could not read, or a NaN given): read as NaN. A member a line leaves out stays None.
_NULL_IS_NAN = ("size_kib", "resident_kib", "size_inc_kib", "resident_inc_kib", "peak_kib")
_NULL_IS_NAN_AT = tuple(RECORD_COLUMNS.index(key) for key in _NULL_IS_NAN)


def _json_number(token, null=None):
    """A number token as json.loads reads it: an int without fraction or exponent, else a
    float; null is `null`, a member left out None."""
    if token == b"null":
        return null
    if not token:
        return None
    if b"." in token or b"e" in token or b"E" in token:
        return float(token)
    return int(token)


def _numbers(tokens, null=None):
    joined = b"".join(tokens)
    if not joined:
        return [None] * len(tokens)  # a member no line has (peak_kib without a peak log)
    if all(tokens) and not joined.translate(None, _INTEGER_CHARS):
        return list(map(int, tokens))  # whole numbers only: the common case, at C speed
    return [_json_number(t, null) for t in tokens]


def _strings(tokens, nullable):
    """String tokens (quotes included) as json.loads reads them; "null" is None when
    nullable. Raises ValueError (UnicodeDecodeError) where json would."""
    if nullable:
        nulls = tokens.count(b"null")
        if nulls == len(tokens):
            return [None] * nulls
        if nulls:
            return [None if t == b"null" else _strings((t,), False)[0] for t in tokens]
    # One decode for all (no raw NUL can occur: control characters do not match); json
    # decodes bytes as UTF-8 with surrogatepass too.
    text = b"\x00".join([t[1:-1] for t in tokens]).decode("utf-8", "surrogatepass")
    out = text.split("\x00")
    if "\\" in text:
        out = [json.loads('"%s"' % s) if "\\" in s else s for s in out]
    return out


def fast_columns(chunk, count, due):
    """The columns of `count` lines that all are checkpoint, begin or end lines in the
    writer's layout, the checkpoints numbered from `due` on, with the values json.loads
    gives, type for type; under "marks", the last begin and end lines in order (see
    _fast_marks and _mark). None when any line is not, or a begin or end line does not name
    the checkpoint it must, so that json reads (and judges) them."""
    rows = CHECKPOINT_LINE.findall(chunk)
    # A match never spans lines, nor do two share one: as many matches as lines, all match.
    marks = []
    if len(rows) != count:
        try:
            marks = _fast_marks(chunk, count - len(rows), due)
        except ValueError:
            return None
        if marks is None:
            return None
    if not rows:
        out = {key: [] for key in RECORD_COLUMNS}
        out["marks"] = marks
        return out
    cols = list(zip(*rows))
    del rows
    try:
        if list(map(int, cols[0])) != list(range(due, due + len(cols[0]))):
            return None
        out = {"message": _strings(cols[1], False), "stamp": _strings(cols[2], True)}
        for key, tokens in zip(RECORD_COLUMNS[2:], cols[3:-1]):
            out[key] = _numbers(tokens, math.nan if key in _NULL_IS_NAN else None)
        if any(cols[-1]):
            out["own_us"] = [int(t) if t else 0 for t in cols[-1]]
    except ValueError:
        return None
    out["marks"] = marks
    return out


def _fast_marks(chunk, expected, due):
    """The marks of the `expected` begin and end lines of a chunk whose other lines are
    checkpoint lines, numbered from `due` on: the last begin line and the last end line, in
    their order (all that tells how a record ends). None where the chunk holds another number
    of them, or one names another checkpoint than it must. Raises ValueError
    (UnicodeDecodeError) where json would."""
    text = b"\n" + chunk
    found = MARK_LINE.findall(text)
    if len(found) != expected:
        return None
    begun = [f[1] for f in found if f[0]]
    messages = _strings(begun, False) if begun else []
    stamps = _strings([f[3] for f in found], True)
    pairs = BEGUN_CHECKPOINT.findall(text)
    if len(pairs) == len(found):
        # Every mark a begin line right before the checkpoint it names (the common case: the
        # indices compared as tokens, which the grammar makes unique but for "-0").
        begins, ends = zip(*pairs)
        if begins != ends or begins[0] in (b"0", b"-0"):
            return None
        return [_mark("begin", int(begins[-1]), messages[-1], stamps[-1])]
    # Else each mark's place among the checkpoints, from its line's number.
    line, pos = 0, 0
    last = {}
    messages = iter(messages)
    for k, (m, stamp) in enumerate(zip(MARK_LINE.finditer(text), stamps)):
        line += text.count(b"\n", pos, m.start())
        pos = m.start()
        before = due + line - k  # the checkpoints before this line: the other lines
        begin = m.group(1)
        index = int(begin if begin is not None else m.group(3))
        if before == 0 or index != (before if begin is not None else before - 1):
            return None
        kind = "begin" if begin is not None else "end"
        last.pop(kind, None)  # keeps the two in the order of their last lines
        last[kind] = _mark(kind, index, next(messages) if begin is not None else None, stamp)
    return list(last.values())


def _mark(kind, index, message, stamp, status=None):
    """A begin or end line: (kind, index, message or None, stamp or None, status), status
    being, for an end line that gives them, {"exit_status": int or None, "signal": int, str
    or None} (what a wrapper of a whole program writes), else None."""
    return (kind, index, message, stamp, status)


_OOM_KILLS = RECORD_MEMBERS.index("oom_kills")


def _json_columns(values, name, due, previous=None):
    """The columns of checkpoint lines read by json: [(line number, value)], and under
    "marks" the begin and end lines; lines of other kinds are left out. `previous` is the row
    of the checkpoint before the first (its values in RECORD_MEMBERS' order), or None.

    A checkpoint line that repeats the one before it exactly (its index and every member) is
    left out: a host's stream writes a line again when it cannot tell whether its first write
    got through (a write cut by a signal handler's exception)."""
    out = {key: [] for key in RECORD_COLUMNS}
    marks = out["marks"] = []
    own = out["own_us"] = []  # each checkpoint's own_us, 0 where its line has none
    events = out["regions"] = []  # the enter and leave lines (see _region_event)
    # interval_peak_kib by checkpoint, where a line has it (NaN for null)
    intervals = out["interval_peaks"] = {}
    out["own_end"] = None
    append = [out[key].append for key in RECORD_COLUMNS]
    numeric = (int, float, type(None))
    whole = (int, type(None))
    last_region = None  # the region line right before, to tell one written twice
    for number, obj in values:
        if type(obj) is not dict:
            last_region = None
            continue  # a line of a kind this package does not know
        if "checkpoint" not in obj:
            if "enter" in obj or "leave" in obj:
                if obj != last_region:  # a host's stream may write a line again
                    events.append(_region_event(obj, due, "%s:%d" % (name, number)))
                last_region = obj
                continue
            last_region = None
            if "begin" in obj or "end" in obj:
                marks.append(_json_mark(obj, due, "%s:%d" % (name, number)))
                if "end" in obj:
                    out["own_end"] = _own_us(obj, "%s:%d" % (name, number))
            continue  # else a line of a kind this package does not know
        last_region = None
        get = obj.get
        ind = obj["checkpoint"]
        row = [get(key) for key in RECORD_MEMBERS]
        message, stamp, from_start_us, this_us = row[:4]
        for i in _NULL_IS_NAN_AT:
            if row[i] is None and RECORD_MEMBERS[i] in obj:
                row[i] = math.nan
        # One cheap test for the common case; the slow one only to name what is wrong.
        if not (ind == due and type(ind) is int and type(message) is str and
                (stamp is None or type(stamp) is str) and type(from_start_us) in whole and
                type(this_us) in whole and all(type(v) in numeric for v in row[4:]) and
                type(row[_OOM_KILLS]) in whole):
            if ind == due - 1 and type(ind) is int and _same_row(row, previous):
                continue  # the line before, written twice
            _check_checkpoint(obj, due, "%s:%d" % (name, number))
        for add, value in zip(append, row):
            add(value)
        own.append(_own_us(obj, "%s:%d" % (name, number)) if "own_us" in obj else 0)
        if "interval_peak_kib" in obj:
            intervals[due] = _interval_peak(obj, "%s:%d" % (name, number))
        previous = row
        due += 1
    return out


def _interval_peak(obj, where):
    """A line's interval_peak_kib: the peak of the checkpoint's own interval, since the last
    enter or leave line before it (NaN for null)."""
    value = obj["interval_peak_kib"]
    if value is None:
        return math.nan
    if type(value) not in (int, float):
        raise ReportError("%s: interval_peak_kib is not a number" % where)
    return value


def _own_us(obj, where):
    """A line's own_us: the monitor's own time in the interval its stamp ends, 0 where the
    line has none."""
    value = obj.get("own_us", 0)
    if type(value) is not int or value < 0:
        raise ReportError("%s: own_us is not a whole number of microseconds" % where)
    return value


def _region_event(obj, due, where):
    """An enter or leave line as (kind, path as written, stamp, size_kib, resident_kib,
    peak_kib, limit_used_kib, own_us, the checkpoints before it, where); null figures are
    None. Raises the ReportError that names what is wrong with it."""
    kind = "enter" if "enter" in obj else "leave"
    path = obj[kind]
    if type(path) is not str:
        raise ReportError("%s: the path of a%s line is not a string" % (
            where, "n enter" if kind == "enter" else " leave"))
    if due == 0:
        raise ReportError("%s: a%s line before checkpoint 0" % (
            where, "n enter" if kind == "enter" else " leave"))
    stamp = obj.get("stamp")
    if stamp is not None and type(stamp) is not str:
        raise ReportError("%s: the stamp is not a string" % where)
    figures = [_figure(obj, key, where) for key in ("size_kib", "resident_kib", "peak_kib",
                                                   "limit_used_kib")]
    return (kind, path, stamp) + tuple(figures) + (_own_us(obj, where), due, where)


def _same_row(row, previous):
    """Whether two checkpoint rows hold the same values, type for type (a NaN, a null figure,
    the same as a NaN)."""
    return previous is not None and len(row) == len(previous) and all(
        type(a) is type(b) and (a == b or (a != a and b != b)) for a, b in zip(row, previous))


def _json_mark(obj, due, where):
    """The mark of a begin or end line read by json; `due` checkpoints came before it.
    Raises the ReportError that names what is wrong with it."""
    kind = "begin" if "begin" in obj else "end"
    index = obj[kind]
    if due == 0:
        raise ReportError("%s: a %s line before checkpoint 0" % (where, kind))
    want = due if kind == "begin" else due - 1
    if type(index) is not int or index != want:
        raise ReportError("%s: %s %r where %d was due (%s)" % (
            where, kind, index, want, "the checkpoint that ends the step" if kind == "begin"
            else "the last checkpoint"))
    message = obj.get("message") if kind == "begin" else None
    if kind == "begin" and type(message) is not str:
        raise ReportError("%s: the message of a begin line is not a string" % where)
    stamp = obj.get("stamp")
    if stamp is not None and type(stamp) is not str:
        raise ReportError("%s: the stamp is not a string" % where)
    status = None
    if kind == "end" and ("exit_status" in obj or "signal" in obj):
        exit_status, signal = obj.get("exit_status"), obj.get("signal")
        if exit_status is not None and type(exit_status) is not int:
            raise ReportError("%s: exit_status is not a whole number" % where)
        if signal is not None and type(signal) not in (int, str):
            raise ReportError("%s: signal is neither a number nor a name" % where)
        status = {"exit_status": exit_status, "signal": signal}
        if obj.get("oom_killed") is True:
            status["oom_killed"] = True  # talvex-run: the kernel's OOM killer ended it
    return _mark(kind, index, message, stamp, status)


def _check_head(head, name, number):
    if not isinstance(head, dict):
        raise ReportError("%s:%d: a record head that is not an object" % (name, number))
    version = head.get("version")
    if type(version) is not int or version < 1:
        raise ReportError("%s:%d: a record head without a version" % (name, number))
    if version > RECORD_VERSION:
        raise ReportError("%s:%d: a %s of version %d, newer than this talvex reads (up to "
                          "version %d): read it with a newer talvex" % (
                              name, number, "job record" if head.get("talvex") == "job"
                              else "record", version, RECORD_VERSION))


def read_record(data, name):
    """A record or job record (JSON Lines, bytes) as a Log: a record in columns (see Log).

    Checkpoint lines in the writer's own layout are matched a megabyte at a time and
    converted a column at a time; a part holding any other line (another kind, other members,
    white space, a cut line) is read by json line by line, as is a job record. Raises
    ReportError naming the line of anything that is not a record of a version this package
    reads."""
    pos, number = 0, 0
    while True:  # the head: the first line that is not blank
        number += 1
        end = data.find(b"\n", pos)
        line = data[pos:] if end < 0 else data[pos:end]
        if line.strip() or end < 0:
            break
        pos = end + 1
    first = next(_load_lines([line], name, number, end < 0), None) if line.strip() else None
    if first is None:
        raise ReportError("%s: an empty record" % name)
    _, head = first
    _check_head(head, name, number)
    rest = b"" if end < 0 else data[end + 1:]
    cut_flag = []
    if head.get("talvex") == "job":
        lines, cut = _split_lines(rest)
        log = _read_job_record(_load_lines(lines, name, number + 1, cut,
                                           lambda: cut_flag.append(True)), head, name)
        log.cut = bool(cut_flag)
        return log
    labels = head.get("labels") or {}
    if not isinstance(labels, dict) or not all(type(v) is str for v in labels.values()):
        raise ReportError("%s:%d: the labels are not an object of strings" % (name, number))
    columns = {key: [] for key in RECORD_COLUMNS}
    # Each part's own_us where it has some above 0, beside its count of checkpoints: a record
    # without the monitor's own time (every record of a monitor given no clock) builds no
    # column of zeros for it.
    own_parts, events, own_end = [], [], 0
    intervals = {}
    ending = _Ending()
    pos = 0
    while pos < len(rest):
        stop = rest.find(b"\n", pos + CHUNK_BYTES)
        stop = len(rest) if stop < 0 else stop + 1
        chunk = rest[pos:stop]
        pos = stop
        count = chunk.count(b"\n") + (not chunk.endswith(b"\n"))
        due = len(columns["message"])
        part = fast_columns(chunk, count, due)
        if part is None:
            lines, cut = _split_lines(chunk)
            previous = [columns[key][-1] for key in RECORD_COLUMNS] if due else None
            part = _json_columns(_load_lines(lines, name, number + 1, cut and pos == len(rest),
                                             lambda: cut_flag.append(True)), name, due,
                                 previous)
        number += count
        for key in RECORD_COLUMNS:
            columns[key] += part[key]
        ending.add(part["marks"])
        part_own = part.get("own_us")
        own_parts.append((part_own if part_own and any(part_own) else None,
                          len(part["message"])))
        events += part.get("regions", ())
        intervals.update(part.get("interval_peaks", ()))
        if part.get("own_end") is not None:
            own_end = part["own_end"]
    if not columns["message"]:
        raise ReportError("%s: a record without checkpoints" % name)
    log = Log(name, None, "record", columns=columns)
    own = []
    if own_end or any(o is not None for o, _ in own_parts) or any(e[7] for e in events):
        for part_own, count in own_parts:
            own += part_own if part_own is not None else [0] * count
    _less_own_time(log, own, events, own_end)
    log.labels = {str(k): str(v) for k, v in labels.items()}
    log.head = head
    log.interval_peaks = intervals
    log.cut = bool(cut_flag)
    ending.settle(log)
    return log


def net_us(gross_us, own_at_first, own_at_second):
    """The one rule of the monitor's own time, for every reader: the time of an interval
    between two lines of a record (a step, a region's call) is the difference of their stamps,
    gross_us, less the own_us of every checkpoint, enter, leave and end line after the first
    of the two up to and including the second; own_at_first and own_at_second are the running
    totals of own_us through each of the two lines. None where gross_us is None."""
    if gross_us is None:
        return None
    return gross_us - (own_at_second - own_at_first)


def _less_own_time(log, own, events, own_end):
    """Keeps the record's own time on the Log and takes it out of the checkpoints' times by
    net_us: this_us and from_start_us become the host's time alone (nothing changes for a
    record without own_us). Sets log.region_events (each with the running total of own_us
    through its line in place of its own_us), log.own_cumulative (the running total through
    each checkpoint's line; empty where `own`, the checkpoints' own_us, is empty: a record
    without own time) and log.own_total_us (through the last line, the end line included)."""
    cumulative = []
    placed = []
    total = 0
    e = 0
    for k, value in enumerate(own):
        while e < len(events) and events[e][8] <= k:
            total += events[e][7]
            placed.append(events[e][:7] + (total,) + events[e][8:])
            e += 1
        total += value
        cumulative.append(total)
    for event in events[e:]:
        total += event[7]
        placed.append(event[:7] + (total,) + event[8:])
    log.region_events = placed
    log.own_cumulative = cumulative
    log.own_total_us = total + (own_end or 0)
    if not total:
        return
    # The rule goes by the stamps, so that it holds whether a writer's this_us is the stamps'
    # difference or already less its own time; a line whose stamp is special has no time.
    columns = log.columns
    this_us, from_start_us = columns["this_us"], columns["from_start_us"]
    stamps = [stamp_us(s) for s in columns["stamp"]]
    first = cumulative[0]
    for k in range(1, len(cumulative)):
        at, before, start = stamps[k], stamps[k - 1], stamps[0]
        this_us[k] = None if at is None or before is None else net_us(
            at - before, cumulative[k - 1], cumulative[k])
        from_start_us[k] = None if at is None or start is None else net_us(
            at - start, first, cumulative[k])


class _Ending:
    """How a record ends, from its begin and end lines in order: the last of each kind and
    which came last.

    The rule: a record with neither kind says nothing about its end (finished is None: older
    writers, and hosts that write the whole record at the end, are never taken for unfinished).
    One with either finished when its last such line is an end line naming its last
    checkpoint; else it did not finish, and a begin line naming the checkpoint after its last
    is the step in flight (the next checkpoint's message need not be the begin line's)."""

    def __init__(self):
        self.begin = self.end = self.last = None

    def add(self, marks):
        for mark in marks:
            if mark[0] == "begin":
                self.begin = mark
            else:
                self.end = mark
        if marks:
            self.last = marks[-1][0]

    def settle(self, log):
        if self.last is None:
            return
        last_index = log.count - 1
        log.finished = self.last == "end" and self.end[1] == last_index
        if log.finished:
            log.end_stamp = self.end[3]
            log.end_status = self.end[4]
            if log.end_status is not None and self.begin is not None and \
                    self.begin[1] == last_index + 1:
                # A wrapper's end line after the begin line of the step the program died in.
                log.end_status = dict(log.end_status, in_flight={
                    "index": self.begin[1], "message": self.begin[2], "stamp": self.begin[3]})
        elif self.begin is not None and self.begin[1] == last_index + 1:
            log.in_flight = {"index": self.begin[1], "message": self.begin[2],
                             "stamp": self.begin[3]}


def _check_checkpoint(obj, due, where):
    """Raises the ReportError that names what is wrong with a checkpoint line."""
    ind = obj["checkpoint"]
    if ind != due or type(ind) is not int:
        raise ReportError("%s: checkpoint %r where %d was due" % (where, ind, due))
    if not isinstance(obj.get("message"), str):
        raise ReportError("%s: the message is not a string" % where)
    if obj.get("stamp") is not None and not isinstance(obj.get("stamp"), str):
        raise ReportError("%s: the stamp is not a string" % where)
    for key in ("from_start_us", "this_us"):
        value = _figure(obj, key, where)
        if value is not None and not isinstance(value, int):
            raise ReportError("%s: %s is not a whole number" % (where, key))
    for key in ("size_kib", "resident_kib", "size_increment_kib", "resident_increment_kib",
                "peak_kib", "limit_used_kib", "oom_kills", "limit_raw_kib"):
        _figure(obj, key, where)
    if not isinstance(obj.get("oom_kills", 0), int):
        raise ReportError("%s: oom_kills is not a whole number" % where)
    raise ReportError("%s: a malformed checkpoint line" % where)


SPREAD_PARTS = ("min", "mean", "max", "sum")


def _spread(obj, key, where):
    s = obj.get(key)
    if s is None:
        return None
    if not isinstance(s, dict):
        raise ReportError("%s: %s is not a spread" % (where, key))
    out = {}
    for part in SPREAD_PARTS:
        out[part] = _figure(s, part, where)
    rank = s.get("max_rank")
    if rank is not None and type(rank) is not int:
        raise ReportError("%s: %s's max_rank is not a whole number" % (where, key))
    out["max_rank"] = rank
    return out


def _read_job_record(values, head, name):
    checkpoints, job, phases = [], [], []
    peak = None
    for number, obj in values:
        if not isinstance(obj, dict):
            continue
        where = "%s:%d" % (name, number)
        if "checkpoint" in obj:
            if obj["checkpoint"] != len(checkpoints) or type(obj["checkpoint"]) is not int:
                raise ReportError("%s: checkpoint %r where %d was due" %
                                  (where, obj["checkpoint"], len(checkpoints)))
            message = obj.get("message", "")
            if not isinstance(message, str):
                raise ReportError("%s: the message is not a string" % where)
            spreads = {k: _spread(obj, k, where) for k in (
                "from_start_ms", "this_ms", "size_kib", "resident_kib", "peak_kib")}
            for k in ("from_start_ms", "this_ms", "size_kib", "resident_kib"):
                if spreads[k] is None:
                    raise ReportError("%s: %s is missing" % (where, k))
            c = Checkpoint(message)
            c.from_start_ms = spreads["from_start_ms"]["mean"]
            c.this_ms = spreads["this_ms"]["mean"]
            c.size_kib = spreads["size_kib"]["mean"]
            c.resident_kib = spreads["resident_kib"]["mean"]
            p = spreads["peak_kib"]
            c.peak_kib = p["mean"] if p else None
            tri = lambda s: (s["min"], s["mean"], s["max"]) if s else None
            agree = obj.get("messages_agree")
            job.append({
                "from_start_ms": tri(spreads["from_start_ms"]),
                "this_ms": tri(spreads["this_ms"]),
                "longest_step_rank": spreads["this_ms"]["max_rank"],
                "resident_kib": tri(spreads["resident_kib"]),
                "resident_rank": spreads["resident_kib"]["max_rank"],
                "size_kib": tri(spreads["size_kib"]),
                "size_rank": spreads["size_kib"]["max_rank"],
                "job_resident_kib": spreads["resident_kib"]["sum"],
                "job_size_kib": spreads["size_kib"]["sum"],
                "node_resident_kib_max": _figure(obj, "node_resident_kib_max", where),
                "messages_agree": agree if isinstance(agree, bool) else None,
                "peak_kib": tri(p),
                "peak_rank": p["max_rank"] if p else None,
                "node_peak_kib_max": _figure(obj, "node_peak_kib_max", where),
            })
            checkpoints.append(c)
        elif "phase" in obj:
            total = _spread(obj, "total_ms", where)
            calls = _spread(obj, "calls", where)
            if total is None or calls is None or not isinstance(obj["phase"], str):
                raise ReportError("%s: a phase without a message, total_ms or calls" % where)
            phases.append({"message": obj["phase"],
                           "total_ms": (total["min"], total["mean"], total["max"]),
                           "max_rank": total["max_rank"],
                           "calls": (calls["min"], calls["max"]),
                           "untimed": obj.get("untimed", 0),
                           "imbalance": _figure(obj, "imbalance", where)})
        elif "peak_resident_kib" in obj:
            peak = _spread(obj, "peak_resident_kib", where)
    if not checkpoints:
        raise ReportError("%s: a job record without checkpoints" % name)
    log = Log(name, checkpoints, "job", job)
    log.job_phases = phases
    log.job_peak = peak
    log.head = head
    log.job_version = "record"
    return log


def is_record_head(first_line):
    """Whether a first line is the head of a record or job record."""
    try:
        head = json.loads(first_line)
    except (ValueError, RecursionError):
        return False
    return isinstance(head, dict) and head.get("talvex") in ("record", "job")


_EPOCH_ORDINAL = datetime.date(1970, 1, 1).toordinal()
_STAMP = re.compile(r"(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{1,6}))?\Z")


def stamp_us(stamp, _days={}):
    """Microseconds since 1970-01-01 of a record's ISO 8601 stamp (the host's UTC, no zone),
    exactly; None for None and for text that is no such stamp."""
    if stamp is None:
        return None
    m = _STAMP.match(stamp)
    if m is None:
        return None
    date = stamp[:10]
    days = _days.get(date)
    if days is None:
        try:
            days = datetime.date(int(m.group(1)), int(m.group(2)),
                                 int(m.group(3))).toordinal() - _EPOCH_ORDINAL
        except ValueError:
            return None
        if len(_days) < 100000:
            _days[date] = days
    hour, minute, second = int(m.group(4)), int(m.group(5)), int(m.group(6))
    if hour > 23 or minute > 59 or second > 60:
        return None
    fraction = m.group(7) or ""
    return (((days * 24 + hour) * 60 + minute) * 60 + second) * 1000000 + \
        int(fraction.ljust(6, "0") or 0)


def in_flight_from_start_us(log):
    """Microseconds from checkpoint 0's stamp to the begin line of the step in flight, exactly;
    None without a step in flight, or where either stamp is unknown."""
    if log.in_flight is None or log.columns is None:
        return None
    begun = stamp_us(log.in_flight["stamp"])
    start = stamp_us(log.columns["stamp"][0])
    if begun is None or start is None:
        return None
    own = log.own_cumulative
    return net_us(begun - start, own[0], log.own_total_us) if own else begun - start


def read_input(path):
    """The bytes of one input ("-" is standard input) and the name messages give it."""
    try:
        if path == "-":
            if sys.stdin is None:
                raise ReportError("standard input: cannot read: it is closed")
            fd = sys.stdin.fileno()
            parts = []
            while True:
                part = os.read(fd, 1 << 20)
                if not part:
                    break
                parts.append(part)
            return b"".join(parts), "stdin"
        with open(path, "rb") as f:
            data = f.read()
        try:
            name = os.path.relpath(path)
        except ValueError:
            name = str(path)
        return data, name
    except OSError as e:
        where = "standard input" if path == "-" else path
        raise ReportError("%s: cannot read: %s" % (where, e.strerror or e))
    except (ValueError, AttributeError) as e:  # a standard input without a descriptor
        raise ReportError("standard input: cannot read: %s" % e)


def logs_of(data, name, path=None):
    """The Logs of one input's bytes: one record or job record, or the runs of a text log."""
    first = data.split(b"\n", 1)[0]
    if is_record_head(first):
        # Reading makes objects by the million and no cycles: the collector only costs time.
        collecting = gc.isenabled()
        gc.disable()
        try:
            logs = [read_record(data, name)]
        finally:
            if collecting:
                gc.enable()
    else:
        from . import text
        logs = text.parse(data.decode("utf-8", errors="surrogateescape"), name)
    for log in logs:
        log.source = name
        log.path = name if path is None else path
    return logs


def read_logs(path, text=True):
    """Reads one input ("-" is standard input) into a list of Logs. text: whether a text log
    is read; with False, an input that is no record or job record is a ReportError."""
    data, name = read_input(path)
    if not text and not is_record_head(data.split(b"\n", 1)[0]):
        if not data.strip():
            raise ReportError("%s: an empty file, not a record" % name)
        raise ReportError("%s:1: not a talvex record: its first line is no record head (records "
                          "and job records are read here, not text logs)" % name)
    return logs_of(data, name, path)


def name_logs(logs, key=None):
    """Gives every log a label: the label `key` (default "rank", shown as "rank N") of its
    record, else its name; never two alike. Linear in the number of logs."""
    key = key or "rank"
    for log in logs:
        value = log.labels.get(key)
        if value is not None:
            log.label = ("rank %s" % value) if key == "rank" else value
        else:
            log.label = log.name
    seen = {}
    for log in logs:
        seen.setdefault(log.label, []).append(log)
    for label, same in seen.items():
        if len(same) > 1:
            for log in same:
                if log.label != log.name:
                    log.label = "%s (%s)" % (log.label, log.name)
    taken = set()
    next_number = {}  # per base label, the number to try next
    for log in logs:
        base = log.label
        if base in taken:
            k = next_number.get(base, 2)
            while "%s #%d" % (base, k) in taken:
                k += 1
            log.label = "%s #%d" % (base, k)
            next_number[base] = k + 1
        taken.add(log.label)


def _rank_order(rank):
    try:
        return (0, int(rank), rank)
    except ValueError:
        return (1, 0, rank)


def group_runs(logs, key=None):
    """The runs among named logs, by the rule in this module's description: a list of
    (label, [logs]) in the order of their first log, a run's ranks in the order of their
    rank (numeric where it is a number). key: the --label KEY that named the logs; a run whose
    ranks share that label is named by it. Raises ReportError for a repeated (run, rank)."""
    groups = {}
    order = []
    for log in logs:
        rank = log.labels.get("rank")
        if rank is None or log.kind == "job":
            group = ("alone", id(log))
        else:
            others = tuple(sorted((k, v) for k, v in log.labels.items() if k != "rank"))
            group = ("ranks", log.source if log.kind == "text" else None, others)
        members = groups.get(group)
        if members is None:
            members = groups[group] = []
            order.append(group)
        members.append(log)
    runs = []
    for group in order:
        members = groups[group]
        if group[0] == "alone":
            runs.append([members[0].label, members])
            continue
        by_rank = {}
        for log in members:
            rank = log.labels["rank"]
            if rank in by_rank:
                others = ", ".join("%s=%s" % kv for kv in group[2])
                raise ReportError("%s and %s are both rank %s of one run%s: give each run a "
                                  "label of its own (such as run)" % (
                                      by_rank[rank].name, log.name, rank,
                                      " (%s)" % others if others else ""))
            by_rank[rank] = log
        members.sort(key=lambda log: _rank_order(log.labels["rank"]))
        runs.append([_run_label(group, members, key), members])
    taken = set()
    next_number = {}
    for run in runs:
        base = run[0]
        if base in taken:
            k = next_number.get(base, 2)
            while "%s #%d" % (base, k) in taken:
                k += 1
            run[0] = "%s #%d" % (base, k)
            next_number[base] = k + 1
        taken.add(run[0])
    return [(label, members) for label, members in runs]


def _run_label(group, members, key):
    others = dict(group[2])
    if key and key != "rank" and key in others:
        return others[key]
    if "run" in others:
        return others["run"] if group[1] is None else "%s run %s" % (group[1], others["run"])
    if others:
        return ", ".join("%s=%s" % kv for kv in group[2])
    if group[1] is not None:
        return group[1]  # the text log the ranks were split from
    return "ranks %s" % ", ".join(log.labels["rank"] for log in members)


def load_runs(paths, label=None, text=True):
    """Reads inputs (records, job records or text logs; "-" is standard input) and groups them
    into runs by the rule in this module's description.

    Returns a list of runs in the order of the inputs, each a dict
      {"label": str, "ranks": [Log, ...]}
    where "label" names the run, unique among them (its `run` label, else its other labels as
    "key=value, ...", else its input's name), and "ranks" holds one Log per rank of the run,
    in the order of the ranks; a run of a single record without a rank label, or of a job
    record (kind "job", whose figures are spreads over its ranks), holds just that Log.

    Each Log (talvex.model.Log) has: .label (unique over all inputs), .labels (dict),
    .head (dict), .kind ("record", "text" or "job"), .name, .source, .path, .count,
    .first_index, .cut, .checkpoints (Checkpoint objects: message, stamp, from_start_us,
    this_us, from_start_ms, this_ms, size_kib, resident_kib, size_inc_kib, resident_inc_kib,
    peak_kib, limit_used_kib, oom_kills, limit_raw_kib; None where the input lacks a figure,
    NaN where a record wrote null for a KiB figure of size, resident size or peak: one not read),
    .column(field), .finished and .in_flight (how a record that marks its steps ended), and
    for a job .job, .job_phases and .job_peak. label: as --label KEY, the record label that
    names each Log. text: whether text logs are read (False: records and job records only).

    Raises talvex.ReportError (one line naming the file and line) for an input that cannot be
    read, or for two records that are the same rank of the same run."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        paths = [paths]
    logs = []
    for path in paths:
        logs.extend(read_logs(os.fspath(path), text))
    name_logs(logs, label)
    return [{"label": name, "ranks": members} for name, members in group_runs(logs, label)]
