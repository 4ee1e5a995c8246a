"""Records and text logs as tables: talvex.read(paths) and talvex.read_text(path) give a
Records, whose .meta and .checkpoints are pandas DataFrames (pandas is imported only when
they are asked for) and whose .to_rows() gives the same rows as dicts without pandas.

Figures come as the input wrote them: microseconds as whole numbers (pandas' Int64, so that
nothing passes through a float), KiB as recorded (Int64 where every figure is a whole number
within 64 bits, else float64 where every one is exact as a double, else the Python numbers
themselves), a missing figure (null) as <NA> or NaN."""

import datetime
import math
import os
import warnings

from .model import ReportError, collecting_notes
from .outputs import valid_text
from .records import in_flight_from_start_us, is_record_head, read_input, read_record, stamp_us


class TalvexNote(UserWarning):
    """A note on an input (a cut last line, stamps outside pandas' datetime64), also kept in
    Records.notes."""


# The columns of the tables, in their order; a table holds those its records have.
META_COLUMNS = ("record", "path", "name", "kind", "version", "checkpoints", "cut", "finished",
                "in_flight_step", "in_flight_message", "in_flight_stamp",
                "in_flight_from_start_us")
JOB_PEAK_COLUMNS = tuple("peak_resident_kib_" + part
                         for part in ("min", "mean", "max", "sum", "max_rank"))
RECORD_CHECKPOINT_COLUMNS = ("stamp", "stamp_us", "time", "from_start_us", "this_us")
TEXT_TIME_COLUMNS = ("from_start_ms", "this_ms")
KIB_COLUMNS = ("size_kib", "resident_kib", "size_increment_kib", "resident_increment_kib",
               "peak_kib")
LIMIT_COLUMNS = ("limit_used_kib", "oom_kills")
JOB_CHECKPOINT_COLUMNS = (
    "messages_agree",
    "from_start_ms_min", "from_start_ms_mean", "from_start_ms_max",
    "this_ms_min", "this_ms_mean", "this_ms_max", "longest_step_rank",
    "resident_kib_min", "resident_kib_mean", "resident_kib_max", "resident_rank",
    "size_kib_min", "size_kib_mean", "size_kib_max", "size_rank",
    "job_resident_kib", "job_size_kib", "node_resident_kib_max",
    "peak_kib_min", "peak_kib_mean", "peak_kib_max", "peak_rank", "node_peak_kib_max")
CHECKPOINT_COLUMNS = (("record", "checkpoint", "message") + RECORD_CHECKPOINT_COLUMNS +
                      TEXT_TIME_COLUMNS + KIB_COLUMNS + LIMIT_COLUMNS + JOB_CHECKPOINT_COLUMNS)
REGION_COLUMNS = ("record", "region", "path", "depth", "calls", "untimed", "total_us",
                  "self_us", "min_us", "max_us", "resident_change_kib", "peak_kib",
                  "limit_share", "open", "peak_exact")
JOB_PHASE_COLUMNS = ("record", "phase", "total_ms_min", "total_ms_mean", "total_ms_max",
                     "max_rank", "calls_min", "calls_max", "imbalance")
# Columns that hold whole numbers only (Int64), text (object) and truth values (boolean).
WHOLE = {"record", "checkpoint", "version", "checkpoints", "stamp_us", "from_start_us",
         "this_us", "depth", "calls", "untimed", "total_us", "self_us", "min_us", "max_us",
         "longest_step_rank", "resident_rank", "size_rank", "peak_rank", "max_rank",
         "peak_resident_kib_max_rank", "oom_kills", "in_flight_step", "in_flight_from_start_us"}
TEXT = {"path", "name", "kind", "message", "stamp", "phase", "limit_source", "in_flight_message",
        "in_flight_stamp", "region"}
TRUTH = {"cut", "messages_agree", "finished", "open", "peak_exact"}

_EPOCH = datetime.datetime(1970, 1, 1)


class Records:
    """Records (or the runs of a text log) read into tables.

    .logs: the talvex.model.Log of each record, in order (record k is logs[k]).
    .notes: the notes on the inputs (also issued as TalvexNote warnings).
    .meta: one row per record: record (its number), path, name, kind ("record", "job" or
    "text"), version, checkpoints (their count), cut (the last line was cut and left out),
    finished (for a record that marks its steps with begin and end lines, whether it ended
    with its end line; <NA> for one without them, for jobs and text: see
    talvex.model.Log.finished), the step in flight of a record that did not finish inside a
    step (in_flight_step, the checkpoint that would have ended it; in_flight_message and
    in_flight_stamp, as its begin line has them; in_flight_from_start_us, exact microseconds
    from checkpoint 0's stamp to its begin line's; <NA> otherwise), the head's other members
    (peak_reset, peak_exact; limit_kib, limit_source, throttle_kib, requested_kib of a
    monitor that follows its memory limit; a job's processes, nodes, peak_log and
    peak_resident_kib_min/mean/max/sum/max_rank; a member named like a column of the table's
    own, such as name or kind, as "head.<name>"), and each label as "labels.KEY".
    .checkpoints: one row per checkpoint, keyed by record and checkpoint: message; for a
    record stamp (as written), stamp_us (microseconds since 1970, exact), time (datetime64,
    NaT where the stamp lies outside pandas' range 1677-2262, with a note), from_start_us and
    this_us; for a text log from_start_ms and this_ms as printed; size_kib, resident_kib,
    size_increment_kib, resident_increment_kib and peak_kib as written; where a record follows
    its memory limit, limit_used_kib (what the limit counted) and oom_kills (the cgroup's OOM
    kill count, on the lines that carry it: those where it changed); for a job the
    spreads (from_start_ms_min, ..., longest_step_rank, ..., node_peak_kib_max) and
    messages_agree.
    .job_phases: one row per phase line of a job: record, phase, total_ms_min/mean/max,
    max_rank, calls_min, calls_max, imbalance.
    .regions: one row per region path of a record that enters regions, depth first as
    Monitor::regions() lists them (talvex.regions): record, region (the path as the record
    writes it: escaped names joined by "/"), path (the names, a tuple), depth (0 for the
    outermost), the figures of Monitor::Region (calls, untimed, total_us, self_us, min_us,
    max_us, resident_change_kib, peak_kib, limit_share), open (open where the record ends) and
    peak_exact (False where the record cannot give the peak back exactly; docs/regions.md).
    Times are net of the monitor's own time where the record carries it (own_us), as are
    this_us and from_start_us (talvex.records.net_us).
    .meta, .checkpoints, .job_phases and .regions need pandas; .to_rows() does not."""

    def __init__(self, logs, notes=()):
        self.logs = list(logs)
        self.notes = list(notes)
        self._tables = None
        self._frames = {}

    def __len__(self):
        return len(self.logs)

    def __repr__(self):
        return "<talvex Records: %d record%s, %d checkpoints>" % (
            len(self.logs), "" if len(self.logs) == 1 else "s",
            sum(log.count for log in self.logs))

    def _columns(self):
        if self._tables is None:
            self._tables = {"meta": _meta_columns(self.logs),
                            "checkpoints": _checkpoint_columns(self.logs),
                            "job_phases": _job_phase_columns(self.logs),
                            "regions": _region_columns(self.logs)}
        return self._tables

    def to_rows(self):
        """The tables as plain rows: {"meta": [dict], "checkpoints": [dict], "job_phases":
        [dict], "regions": [dict]}, the columns of the DataFrames with Python values (None
        where missing; time as a naive datetime.datetime in UTC)."""
        out = {}
        for table, columns in self._columns().items():
            names = list(columns)
            values = [columns[name] for name in names]
            if "time" in columns:
                at = names.index("time")
                values[at] = [_datetime(us) for us in columns["stamp_us"]]
            out[table] = [dict(zip(names, row)) for row in zip(*values)] if names else []
        return out

    def _frame(self, table):
        frame = self._frames.get(table)
        if frame is None:
            try:
                import pandas
            except ImportError:
                raise ImportError("pandas is not installed (Debian: python3-pandas); "
                                  "Records.to_rows() gives the same rows without it") from None
            frame = self._frames[table] = _data_frame(pandas, self._columns()[table],
                                                      self.notes)
        return frame

    @property
    def meta(self):
        return self._frame("meta")

    @property
    def checkpoints(self):
        return self._frame("checkpoints")

    @property
    def job_phases(self):
        return self._frame("job_phases")

    @property
    def regions(self):
        return self._frame("regions")


def _datetime(us):
    if us is None:
        return None
    try:
        return _EPOCH + datetime.timedelta(microseconds=us)
    except OverflowError:
        return None


def _paths(paths):
    if isinstance(paths, (str, bytes, os.PathLike)):
        return [os.fspath(paths)]
    return [os.fspath(p) for p in paths]


def _warn(notes, start=0):
    for text in notes[start:]:
        warnings.warn(text, TalvexNote, stacklevel=3)


def read(paths):
    """Reads records and job records (a path, or several; "-" is standard input) into a
    Records. Raises talvex.ReportError naming the file and line of anything that is not a
    record of a version this package reads (a text log: use read_text)."""
    logs = []
    with collecting_notes() as notes:
        for path in _paths(paths):
            data, name = read_input(path)
            if not is_record_head(data.split(b"\n", 1)[0]):
                raise ReportError("%s:1: not a record (its first line is no record head); "
                                  "talvex.read_text reads text logs" % name)
            log = read_record(data, name)
            log.source, log.path = name, path
            logs.append(log)
    _warn(notes)
    return Records(logs, notes)


def read_text(path):
    """Reads a text log under the text reader's rules (talvex.text): a Records with one
    record per run of each rank it holds. Raises talvex.ReportError where the log cannot be
    read right."""
    from . import text
    path = _paths(path)
    if len(path) != 1:
        raise ReportError("read_text reads one log")
    path = path[0]
    with collecting_notes() as notes:
        data, name = read_input(path)
        if is_record_head(data.split(b"\n", 1)[0]):
            raise ReportError("%s:1: a record, not a text log: talvex.read reads it" % name)
        logs = text.parse(data.decode("utf-8", errors="surrogateescape"), name)
        for log in logs:
            log.source, log.path = name, path
    _warn(notes)
    return Records(logs, notes)


# ------------------------------------------------------------------------------------------
# The tables as columns (name -> list of values)

def _table(names_in_order, parts):
    """Concatenates parts ([(count, {name: values})]) into one table, None where a part
    lacks a column; the columns in the order given, then any others as they come."""
    present = {}
    for _, columns in parts:
        for name in columns:
            present.setdefault(name, None)
    order = [n for n in names_in_order if n in present] + \
        [n for n in present if n not in names_in_order]
    out = {name: [] for name in order}
    for count, columns in parts:
        for name in order:
            values = columns.get(name)
            out[name].extend([None] * count if values is None else values)
    return out


def _head_column(key):
    """The meta column of a head member: its name, or "head.<name>" for a name that is a
    column of the table's own (name, kind, ...) or has the form of one ("labels.KEY")."""
    if key in _META_OWN or key.startswith(("labels.", "head.")):
        return "head." + key
    return key


_META_OWN = frozenset(META_COLUMNS + JOB_PEAK_COLUMNS)


def _meta_columns(logs):
    parts = []
    head_keys = {}
    label_keys = {}
    for log in logs:
        for key in log.head:
            if key not in ("talvex", "version", "labels"):
                head_keys.setdefault(_head_column(key), None)
        for key in log.labels:
            label_keys.setdefault(key, None)
    for k, log in enumerate(logs):
        version = log.head.get("version") if log.head else None
        row = {"record": [k], "path": [log.path], "name": [log.name], "kind": [log.kind],
               "version": [version if type(version) is int else None],
               "checkpoints": [log.count], "cut": [bool(log.cut)], "finished": [log.finished]}
        flight = log.in_flight or {}
        row["in_flight_step"] = [flight.get("index")]
        row["in_flight_message"] = [flight.get("message")]
        row["in_flight_stamp"] = [flight.get("stamp")]
        row["in_flight_from_start_us"] = [in_flight_from_start_us(log)]
        for key, value in log.head.items():
            if key not in ("talvex", "version", "labels"):
                row[_head_column(key)] = [value]
        if log.job_peak is not None:
            for column in JOB_PEAK_COLUMNS:
                row[column] = [log.job_peak.get(column[len("peak_resident_kib_"):])]
        for key in label_keys:
            if key in log.labels:
                row["labels." + key] = [log.labels[key]]
        parts.append((1, row))
    return _table(META_COLUMNS + tuple(head_keys) + JOB_PEAK_COLUMNS +
                  tuple("labels." + k for k in label_keys), parts)


def _checkpoint_columns(logs):
    parts = []
    for k, log in enumerate(logs):
        n = log.count
        part = {"record": [k] * n,
                "checkpoint": list(range(log.first_index, log.first_index + n))}
        if log.kind == "record":
            c = log.columns
            part["message"] = list(c["message"])
            part["stamp"] = list(c["stamp"])
            part["stamp_us"] = [stamp_us(s) for s in c["stamp"]]
            part["time"] = part["stamp_us"]  # made datetime64 (or datetime) from these
            part["from_start_us"] = list(c["from_start_us"])
            part["this_us"] = list(c["this_us"])
            for name, key in zip(KIB_COLUMNS, ("size_kib", "resident_kib", "size_inc_kib",
                                               "resident_inc_kib", "peak_kib")):
                part[name] = list(c[key])
            if log.follows_limit:
                for name in LIMIT_COLUMNS:
                    part[name] = list(c[name])
        else:
            cps = log.checkpoints
            part["message"] = [valid_text(c.message) for c in cps]
            if log.job is None:
                part["from_start_ms"] = [c.from_start_ms for c in cps]
                part["this_ms"] = [c.this_ms for c in cps]
                for name, attr in zip(KIB_COLUMNS, ("size_kib", "resident_kib", "size_inc_kib",
                                                    "resident_inc_kib", "peak_kib")):
                    part[name] = [getattr(c, attr) for c in cps]
            else:
                _job_part(part, log)
        parts.append((n, part))
    table = _table(CHECKPOINT_COLUMNS, parts)
    return table


def _job_part(part, log):
    job = log.job
    part["messages_agree"] = [j["messages_agree"] for j in job]
    for key in ("from_start_ms", "this_ms", "resident_kib", "size_kib", "peak_kib"):
        for i, suffix in enumerate(("_min", "_mean", "_max")):
            part[key + suffix] = [None if j[key] is None else j[key][i] for j in job]
    for key in ("longest_step_rank", "resident_rank", "size_rank", "job_resident_kib",
                "job_size_kib", "node_resident_kib_max", "peak_rank", "node_peak_kib_max"):
        part[key] = [j[key] for j in job]
    if not log.has_peak:
        for key in ("peak_kib_min", "peak_kib_mean", "peak_kib_max", "peak_rank",
                    "node_peak_kib_max"):
            del part[key]


def _job_phase_columns(logs):
    parts = []
    for k, log in enumerate(logs):
        phases = log.job_phases or []
        if log.job is None or not phases:
            continue
        parts.append((len(phases), {
            "record": [k] * len(phases),
            "phase": [valid_text(p["message"]) for p in phases],
            "total_ms_min": [p["total_ms"][0] for p in phases],
            "total_ms_mean": [p["total_ms"][1] for p in phases],
            "total_ms_max": [p["total_ms"][2] for p in phases],
            "max_rank": [p["max_rank"] for p in phases],
            "calls_min": [p["calls"][0] for p in phases],
            "calls_max": [p["calls"][1] for p in phases],
            "imbalance": [p["imbalance"] for p in phases]}))
    return _table(JOB_PHASE_COLUMNS, parts)


def _region_columns(logs):
    from .regions import regions_of
    parts = []
    for k, log in enumerate(logs):
        found = regions_of(log) if log.kind == "record" else []
        if not found:
            continue
        part = {"record": [k] * len(found), "region": [r.text for r in found],
                "path": [r.path for r in found], "depth": [r.depth for r in found]}
        for name in REGION_COLUMNS[4:]:
            part[name] = [getattr(r, name) for r in found]
        parts.append((len(found), part))
    return _table(REGION_COLUMNS, parts)


# ------------------------------------------------------------------------------------------
# pandas

_INT64 = (-(1 << 63), (1 << 63) - 1)


def _series(pandas, name, values):
    """One column as a pandas array of the type its values allow (see the module's text)."""
    if name in TEXT:
        return pandas.array(values, dtype=object)
    if name in TRUTH:
        return pandas.array(values, dtype="boolean")
    present = [v for v in values if v is not None]
    if all(type(v) is int for v in present):
        if all(_INT64[0] <= v <= _INT64[1] for v in present):
            return pandas.array(values, dtype="Int64")
    elif all(type(v) is float or (type(v) is int and _exact_double(v)) for v in present):
        return pandas.array([math.nan if v is None else float(v) for v in values],
                            dtype="float64")
    return pandas.array(values, dtype=object)  # the Python values themselves


def _exact_double(whole):
    try:
        return float(whole) == whole
    except OverflowError:
        return False


def _times(pandas, values, notes):
    """datetime64[ns] from microseconds since 1970: NaT for None and outside pandas'
    range, with one note."""
    lo = pandas.Timestamp.min.value // 1000 + 1
    hi = pandas.Timestamp.max.value // 1000
    outside = sum(1 for v in values if v is not None and not lo <= v <= hi)
    if outside:
        text = ("%d stamp%s outside the range of pandas' datetime64 (1677-2262): NaT in the "
                "column time; stamp_us holds %s exactly" % (
                    outside, "" if outside == 1 else "s", "it" if outside == 1 else "them"))
        notes.append(text)
        warnings.warn(text, TalvexNote, stacklevel=4)
    import numpy
    nat = numpy.iinfo("int64").min  # numpy's NaT as an int64
    us = numpy.array([v if v is not None and lo <= v <= hi else nat for v in values],
                     dtype="int64")
    return us.view("datetime64[us]").astype("datetime64[ns]")


def _data_frame(pandas, columns, notes):
    data = {}
    for name, values in columns.items():
        if name == "time":
            data[name] = _times(pandas, values, notes)
        else:
            data[name] = _series(pandas, name, values)
    return pandas.DataFrame(data, columns=list(columns))
