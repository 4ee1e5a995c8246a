"""What every reader makes and every output takes: the checkpoints of one run (a Log), the one
error the tools report (ReportError), notes on standard error, and the exact forms of
milliseconds. Standard library only."""

import contextlib
import decimal
import math
import sys

PROG = "talvex-plot"


from ._library import Error  # the root of talvex's errors; importing it loads no library


class ReportError(Error):
    """A problem with an input or an output, reported as one line naming the file (and the line
    of it) where it lies. Every reader and writer of this package raises it, never another
    exception, for bad input. A talvex.Error, whose status, call and strerror are None here."""

    status = call = strerror = None

    def __init__(self, message):
        Exception.__init__(self, message)


_note_lists = []  # where notes go instead of standard error, innermost last


def note(text):
    """One line on standard error that does not change the outcome (a cut last line, steps left
    out of a trace); inside collecting_notes(), kept in its list instead."""
    if _note_lists:
        _note_lists[-1].append(text)
        return
    tell("note: " + text)


def tell(text):
    """One line on standard error, "talvex-plot: <text>", where there is one to tell."""
    try:
        sys.stderr.write("%s: %s\n" % (PROG, text))
        sys.stderr.flush()
    except (AttributeError, OSError, ValueError):
        pass  # no standard error to tell


@contextlib.contextmanager
def collecting_notes():
    """Within it, notes are appended to the list it yields (one thread at a time)."""
    notes = []
    _note_lists.append(notes)
    try:
        yield notes
    finally:
        _note_lists.remove(notes)


class Checkpoint:
    """One checkpoint: any figure may be None when the input lacks it (or holds null).

    message: str; stamp: the record's ISO 8601 text or None; from_start_us, this_us: exact
    microseconds of a record; from_start_ms, this_ms: milliseconds (a record's microseconds
    / 1000, a text log's whole figures, a job summary's means); size_kib, resident_kib,
    size_inc_kib, resident_inc_kib, peak_kib: KiB as the input wrote them; limit_used_kib:
    what the memory limit counted (a record of a monitor that follows its limit); oom_kills:
    the limit's cgroup's count of OOM kills, where the record line carries it (it does where
    the count changed); limit_raw_kib: the limit's raw use where the record line carries it
    (it does where limit_used_kib is a cgroup's working set that differs from it)."""

    __slots__ = ("message", "from_start_ms", "this_ms", "size_kib", "resident_kib",
                 "size_inc_kib", "resident_inc_kib", "peak_kib", "stamp", "from_start_us",
                 "this_us", "limit_used_kib", "oom_kills", "limit_raw_kib")

    FIELDS = ("from_start_ms", "this_ms", "size_kib", "resident_kib", "size_inc_kib",
              "resident_inc_kib")

    def __init__(self, message):
        self.message = message
        self.from_start_ms = self.this_ms = None
        self.size_kib = self.resident_kib = self.size_inc_kib = self.resident_inc_kib = None
        self.peak_kib = self.stamp = self.from_start_us = self.this_us = None
        self.limit_used_kib = self.oom_kills = self.limit_raw_kib = None


# The members of a record's checkpoint line, in the writer's order, and the columns of a Log
# that hold them.
RECORD_MEMBERS = ("message", "stamp", "from_start_us", "this_us", "size_kib", "resident_kib",
                  "size_increment_kib", "resident_increment_kib", "peak_kib", "limit_used_kib",
                  "oom_kills", "limit_raw_kib")
RECORD_COLUMNS = ("message", "stamp", "from_start_us", "this_us", "size_kib", "resident_kib",
                  "size_inc_kib", "resident_inc_kib", "peak_kib", "limit_used_kib", "oom_kills",
                  "limit_raw_kib")


class Log:
    """The checkpoints of one process in one run (a record, or one run of one rank of a text
    log), or of a whole job (a job summary, text or record).

    name: where it came from, for messages ("r0.jsonl", "job.log rank 1", "stdin run 2").
    source: the input it was read from (its path relative to the current folder, or "stdin").
    path: that input's path as given.
    label: what pictures, traces and tables call it, unique among the inputs (see
    records.name_logs).
    labels: a record's labels (str to str); for text logs the rank and run they were split
    by ({"rank": "1"}, {"run": "2"}).
    head: a record's first line as read (a dict); {} for text.
    kind: "record", "text" or "job".
    first_index: the number of the first checkpoint (1 for checkpoint texts that lack the
    checkpoint 0 of a summary).
    cut: whether the last line of a record was cut (a job that stopped while writing it) and
    left out.
    finished: for a record that marks its steps (it holds begin or end lines, written by a
    host that streams its record), whether it finished: True when its last such line is an
    end line naming its last checkpoint, else False; None for a record without begin and end
    lines (older writers, hosts that write the record at the end), for text and for jobs:
    those are never taken for unfinished.
    in_flight: for a record that did not finish inside a step, that step: a dict of "index"
    (the checkpoint that would have ended it), "message" and "stamp" (ISO 8601 text or None)
    of its begin line; else None.
    end_stamp: the stamp of a finished record's end line (None otherwise).
    job: for a job, one dict of spreads per checkpoint; job_phases: its phase lines;
    job_peak: a job record's peak_resident_kib spread, or None.

    A record is held as columns (one list per name of RECORD_COLUMNS): the picture reads them
    as arrays, and the Checkpoint objects are made only when asked for."""

    def __init__(self, name, checkpoints, kind="text", job=None, columns=None):
        self.name = name
        self.source = name
        self.path = name
        self.label = name
        self._checkpoints = checkpoints
        self.columns = columns
        self.kind = kind
        self.job = job
        self.job_phases = None
        self.job_peak = None
        self.labels = {}
        self.head = {}
        self.first_index = 0
        self.job_version = None
        self.cut = False
        self.finished = None
        self.in_flight = None
        self.end_stamp = None
        # A record's enter and leave lines (talvex.regions reads them) and the monitor's own
        # time on its lines (talvex.records.net_us).
        self.region_events = []
        self.own_cumulative = None
        self.own_total_us = 0

    def __repr__(self):
        return "<talvex Log %r: %s, %d checkpoints>" % (self.label, self.kind, self.count)

    @property
    def checkpoints(self):
        """The Checkpoint objects, in order (made once from a record's columns)."""
        if self._checkpoints is None:
            self._checkpoints = checkpoints_of(self.columns)
        return self._checkpoints

    @property
    def count(self):
        """The number of checkpoints."""
        if self._checkpoints is None:
            return len(self.columns["message"])
        return len(self._checkpoints)

    def column(self, field):
        """The values of one Checkpoint field in checkpoint order (None where missing)."""
        if self.columns is not None:
            if field in ("from_start_ms", "this_ms"):
                us = self.columns[field[:-3] + "_us"]
                return [None if v is None else v / 1000.0 for v in us]
            return self.columns[field]
        return [getattr(c, field) for c in self._checkpoints]

    @property
    def messages(self):
        return self.column("message")

    @property
    def has_peak(self):
        if self.job is not None:
            return any(j.get("peak_kib") is not None for j in self.job)
        return any(v is not None for v in self.column("peak_kib"))

    @property
    def has_limit_use(self):
        """Whether any checkpoint carries a limit's use or OOM kill count (a record of a
        monitor that follows its memory limit)."""
        if self.columns is None:
            return False
        return any(v is not None for v in self.columns["limit_used_kib"]) or \
            any(v is not None for v in self.columns["oom_kills"])

    @property
    def follows_limit(self):
        """Whether the record comes from a monitor that follows its memory limit: its head has
        limit_kib (null where none was found) or a line carries the limit's use."""
        return "limit_kib" in (self.head or {}) or self.has_limit_use

    @property
    def limit_kib(self):
        """The memory limit the record's head names (a finite limit_kib), or None."""
        limit = (self.head or {}).get("limit_kib")
        if isinstance(limit, (int, float)) and not isinstance(limit, bool) and \
                math.isfinite(limit):
            return limit
        return None

    @property
    def unfinished(self):
        """Whether this is a record that says it did not finish (see finished)."""
        return self.finished is False

    @property
    def exact_times(self):
        """Whether the times are a record's exact microseconds."""
        return self.kind == "record"


def checkpoints_of(columns):
    """The Checkpoint objects of a record's columns."""
    out = []
    for (message, stamp, from_start_us, this_us, size, res, dsize, dres, peak, used, kills,
         raw) in zip(*(columns[key] for key in RECORD_COLUMNS)):
        c = Checkpoint(message)
        c.stamp = stamp
        c.from_start_us, c.this_us = from_start_us, this_us
        c.size_kib, c.resident_kib, c.size_inc_kib, c.resident_inc_kib, c.peak_kib = (
            size, res, dsize, dres, peak)
        c.limit_used_kib, c.oom_kills, c.limit_raw_kib = used, kills, raw
        if from_start_us is not None:
            c.from_start_ms = from_start_us / 1000.0
        if this_us is not None:
            c.this_ms = this_us / 1000.0
        out.append(c)
    return out


def ms_text(us):
    """Milliseconds with exactly three decimals from whole microseconds: 1234567 -> 1234.567."""
    sign = "-" if us < 0 else ""
    us = abs(int(us))
    return "%s%d.%03d" % (sign, us // 1000, us % 1000)


def us_of_ms(value):
    """Whole microseconds of a figure in milliseconds as an input wrote it (an int, or a float
    read from its shortest decimal form), rounded half to even: 4938.27 -> 4938270. None for
    None, NaN and the infinities."""
    if value is None:
        return None
    if isinstance(value, int):
        return value * 1000
    if value != value or value in (float("inf"), float("-inf")):
        return None
    exact = decimal.Decimal(repr(float(value))) * 1000
    return int(exact.to_integral_value(rounding=decimal.ROUND_HALF_EVEN))


def half_even_div(a, b):
    """a / b for integers, rounded half to even, exactly."""
    q, r = divmod(a, b)
    twice = 2 * r
    if twice > b or (twice == b and q % 2 == 1):
        q += 1
    return q
