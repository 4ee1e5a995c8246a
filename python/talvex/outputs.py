"""The outputs: files written whole or not at all (or in place where the target is no regular
file), CSV in one number form per column whatever the input, and Chrome trace events.
Standard library only."""

import codecs
import csv
import io
import json
import math
import os
import re
import stat
import sys
import tempfile

from . import runs
from .model import PROG, ReportError, half_even_div, ms_text, note, us_of_ms
from .phases import job_phases, phase_spread, phases_of, runs_side_by_side, sort_phases
from .records import in_flight_from_start_us, stamp_us
from .regions import in_region_text


# ------------------------------------------------------------------------------------------
# Text that is not valid Unicode: a text log's bytes that are not UTF-8 come as
# surrogateescape characters (U+DC80-U+DCFF), and a record's "\ud800" escape as a lone
# surrogate.

def _bytes_or_replacement(error):
    """An encoding error handler: a surrogateescape character becomes its byte again, any
    other lone surrogate U+FFFD."""
    out = bytearray()
    for ch in error.object[error.start:error.end]:
        code = ord(ch)
        out += bytes([code - 0xDC00]) if 0xDC80 <= code <= 0xDCFF else "\ufffd".encode()
    return bytes(out), error.end


codecs.register_error("talvex.bytes", _bytes_or_replacement)


def valid_text(text):
    """The text as valid Unicode: bytes that were not UTF-8 become U+FFFD per maximal
    subpart (as the library writes them into a record), lone surrogates U+FFFD."""
    try:
        text.encode("utf-8")
        return text
    except UnicodeEncodeError:
        return text.encode("utf-8", "talvex.bytes").decode("utf-8", "replace")


# ------------------------------------------------------------------------------------------
# Output files

def _write_error(where, e):
    return ReportError("%s: cannot write: %s" % (where, getattr(e, "strerror", None) or e))


# A path that names a descriptor of this process: written there, as it is.
_DESCRIPTOR = re.compile(r"^/(?:dev/(stdout|stderr|fd/(\d+))|proc/(?:self|%d)/fd/(\d+))$" %
                         os.getpid())


def _descriptor(path):
    """The descriptor a path names through /dev/stdout, /dev/fd/N or /proc/self/fd/N (also
    by way of symbolic links to them), or None."""
    p = os.path.abspath(path)
    for _ in range(40):
        m = _DESCRIPTOR.match(p)
        if m is not None:
            if m.group(1) == "stdout":
                return 1
            if m.group(1) == "stderr":
                return 2
            return int(m.group(2) or m.group(3))
        if not os.path.islink(p):
            return None
        try:
            p = os.path.abspath(os.path.join(os.path.dirname(p), os.readlink(p)))
        except OSError:
            return None
    return None


def write_fd(fd, data, where):
    """Writes all of `data` (bytes) to a descriptor; a closed or full one is a ReportError."""
    try:
        view = memoryview(data)
        while view:
            n = os.write(fd, view)
            view = view[n:]
    except OSError as e:
        raise _write_error(where, e)


def write_stdout(data):
    """Writes text or bytes to standard output; a closed or full one is a ReportError."""
    if isinstance(data, str):
        data = data.encode("utf-8", "talvex.bytes")
    if sys.stdout is None:
        raise ReportError("standard output: cannot write: it is closed")
    try:
        sys.stdout.flush()
        fd = sys.stdout.fileno()
    except (OSError, ValueError, AttributeError) as e:
        raise _write_error("standard output", e)
    write_fd(fd, data, "standard output")


def _fill_bytes(fill, binary):
    buffer = io.BytesIO() if binary else io.StringIO(newline="")
    fill(buffer)
    value = buffer.getvalue()
    return value if binary else value.encode("utf-8", "talvex.bytes")


def write_file(path, fill, binary=False):
    """Writes an output through fill(file), a binary or a text (UTF-8) file.

    "-" is standard output, as is a path to a descriptor (/dev/stdout, /dev/fd/N, also
    through symbolic links). A path that is no regular file (a device, a FIFO) is written in
    place. A regular file (or a new one) is written into a temporary file beside it, renamed
    over it only once complete, so that a failed write leaves nothing behind; a symbolic link
    is followed (the file it names is replaced, the link stays), and a replaced file keeps its
    mode (and, for root, its owner)."""
    fd = 1 if path == "-" else _descriptor(path)
    if fd is not None:
        where = "standard output" if fd == 1 else path
        try:
            data = _fill_bytes(fill, binary)
        except (OSError, ValueError) as e:
            raise _write_error(where, e)
        if fd == 1:
            write_stdout(data)
        else:
            write_fd(fd, data, where)
        return
    try:
        st = os.stat(path)
    except FileNotFoundError:
        st = None
    except OSError as e:
        raise _write_error(path, e)
    if st is not None and stat.S_ISDIR(st.st_mode):
        raise ReportError("%s: cannot write: it is a folder" % path)
    if st is not None and not stat.S_ISREG(st.st_mode):
        try:
            data = _fill_bytes(fill, binary)
            out = os.open(path, os.O_WRONLY | getattr(os, "O_CLOEXEC", 0))
        except (OSError, ValueError) as e:
            raise _write_error(path, e)
        try:
            write_fd(out, data, path)
        finally:
            os.close(out)
        return

    target = os.path.realpath(path)
    directory = os.path.dirname(target)
    try:
        temp_fd, temp = tempfile.mkstemp(prefix="." + os.path.basename(target) + ".",
                                         dir=directory)
    except OSError as e:
        raise _write_error(path, e)
    try:
        with os.fdopen(temp_fd, "wb" if binary else "w", **({} if binary else {
                "encoding": "utf-8", "errors": "talvex.bytes", "newline": ""})) as f:
            fill(f)
            f.flush()
            if st is not None:
                mode = stat.S_IMODE(st.st_mode)
            else:
                mode = os.umask(0)
                os.umask(mode)
                mode = 0o666 & ~mode
            os.fchmod(f.fileno(), mode)
            if st is not None and hasattr(os, "geteuid") and os.geteuid() == 0 and \
                    (st.st_uid, st.st_gid) != (os.geteuid(), os.getegid()):
                try:
                    os.fchown(f.fileno(), st.st_uid, st.st_gid)
                except OSError:
                    pass
        os.replace(temp, target)
    except BaseException as e:
        try:
            os.unlink(temp)
        except OSError:
            pass
        if isinstance(e, OSError):
            raise _write_error(path, e)
        if isinstance(e, ValueError):
            raise ReportError("%s: cannot write: %s" % (path, e))
        raise


# ------------------------------------------------------------------------------------------
# CSV: one form per column. Milliseconds always with three decimals, KiB by the library's
# number rule, ranks and calls as whole numbers, the imbalance with two decimals.

CSV_HEADER = ["index", "message", "from_start_ms", "this_ms", "size_kib", "resident_kib",
              "size_increment_kib", "resident_increment_kib"]
RECORD_EXTRA = ["stamp", "from_start_us", "this_us"]
# The columns of a record that follows its memory limit, after peak_kib; and of one that
# ended inside a step, last: "false" on every checkpoint's row, "true" on the row of the step
# in flight, which follows them.
LIMIT_EXTRA = ["limit_used_kib", "oom_kills"]
IN_FLIGHT_EXTRA = ["in_flight"]
JOB_CSV_HEADER = ["index", "message",
                  "from_start_ms_min", "from_start_ms_mean", "from_start_ms_max",
                  "this_ms_min", "this_ms_mean", "this_ms_max", "longest_step_rank",
                  "resident_kib_min", "resident_kib_mean", "resident_kib_max", "resident_rank",
                  "size_kib_min", "size_kib_mean", "size_kib_max", "size_rank",
                  "job_resident_kib", "job_size_kib", "node_resident_kib_max"]
JOB_PEAK = ["peak_kib_min", "peak_kib_mean", "peak_kib_max", "peak_rank", "node_peak_kib_max"]
# The old name of longest_step_rank, the last column of a job's CSV for one release.
JOB_ALIAS = ["slowest_rank"]


def shortest(value):
    """The shortest text that reads back to the same double, in the form std::to_chars
    gives: fixed or exponent notation, whichever is shorter (fixed on a tie)."""
    text = repr(float(value))
    mantissa, e, exponent = text.partition("e")
    digits = mantissa.replace(".", "").lstrip("-").lstrip("0") or "0"
    sign = "-" if text.startswith("-") else ""
    # The decimal exponent of the first significant digit.
    whole, _, frac = mantissa.lstrip("-").partition(".")
    if whole.strip("0"):
        point = len(whole.lstrip("0")) - 1
    else:
        point = -(len(frac) - len(frac.lstrip("0")) + 1)
    point += int(exponent) if e else 0
    digits = digits.rstrip("0") or "0"
    if point >= 0:
        fixed = digits[:point + 1].ljust(point + 1, "0")
        rest = digits[point + 1:]
        fixed += "." + rest if rest else ""
    else:
        fixed = "0." + "0" * (-point - 1) + digits
    sci = digits[0] + ("." + digits[1:] if len(digits) > 1 else "") + "e%s%02d" % (
        "-" if point < 0 else "+", abs(point))
    return sign + (fixed if len(fixed) <= len(sci) else sci)


def cell(value):
    """A figure by the library's number rule: whole values as digits, -0.0, else the
    shortest form that reads back; "" for None."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float):
        if math.isnan(value):
            return "nan"
        if math.isinf(value):
            return "inf" if value > 0 else "-inf"
        if value == 0 and math.copysign(1, value) < 0:
            return "-0.0"
        if value == int(value) and abs(value) < 2 ** 53:
            return str(int(value))
        return shortest(value)
    return str(value)


def ms_cell(value):
    """Milliseconds as an input gave them (a whole count, or a mean), with three decimals."""
    if value is None:
        return ""
    us = us_of_ms(value)
    return cell(value) if us is None else ms_text(us)


def us_cell(us):
    return "" if us is None else ms_text(us)


def _writer(out):
    return csv.writer(out, lineterminator="\r\n", quoting=csv.QUOTE_MINIMAL)


def csv_text(log):
    """One row per checkpoint, RFC 4180 (CRLF line ends, fields quoted as needed)."""
    out = io.StringIO()
    writer = _writer(out)
    peak = log.has_peak
    if log.job is not None:
        agree = any(j["messages_agree"] is not None for j in log.job)
        writer.writerow(JOB_CSV_HEADER + (["messages_agree"] if agree else []) +
                        (JOB_PEAK if peak else []) + JOB_ALIAS)
        for i, (c, j) in enumerate(zip(log.checkpoints, log.job)):
            row = [i, c.message] + [ms_cell(v) for v in (*j["from_start_ms"], *j["this_ms"])]
            row.append(cell(j["longest_step_rank"]))
            row += [cell(v) for v in (
                *j["resident_kib"], j["resident_rank"], *j["size_kib"], j["size_rank"],
                j["job_resident_kib"], j["job_size_kib"], j["node_resident_kib_max"])]
            if agree:
                row.append(cell(j["messages_agree"]))
            if peak:
                row += [cell(v) for v in (*(j["peak_kib"] or (None,) * 3), j["peak_rank"],
                                          j["node_peak_kib_max"])]
            row.append(cell(j["longest_step_rank"]))
            writer.writerow(row)
        return out.getvalue()
    exact = log.kind == "record"
    limits = log.follows_limit
    flight = log.in_flight
    writer.writerow(CSV_HEADER + (RECORD_EXTRA if exact else []) + (["peak_kib"] if peak else []) +
                    (LIMIT_EXTRA if limits else []) + (IN_FLIGHT_EXTRA if flight else []))
    for i, c in enumerate(log.checkpoints):
        if exact:
            times = [us_cell(c.from_start_us), us_cell(c.this_us)]
        else:
            times = [ms_cell(c.from_start_ms), ms_cell(c.this_ms)]
        row = [i + log.first_index, c.message] + times + [
            cell(v) for v in (c.size_kib, c.resident_kib, c.size_inc_kib, c.resident_inc_kib)]
        if exact:
            row += [cell(c.stamp), cell(c.from_start_us), cell(c.this_us)]
        if peak:
            row.append(cell(c.peak_kib))
        if limits:
            row += [cell(c.limit_used_kib), cell(c.oom_kills)]
        if flight:
            row.append("false")
        writer.writerow(row)
    if flight:
        # The step in flight: its begin line's message, stamp and time since checkpoint 0;
        # no duration and no figures, since no checkpoint ended it.
        begun = in_flight_from_start_us(log)
        writer.writerow([flight["index"], flight["message"], us_cell(begun)] + [""] * 5 +
                        [cell(flight["stamp"]), cell(begun), ""] + ([""] if peak else []) +
                        (["", ""] if limits else []) + ["true"])
    return out.getvalue()


# ------------------------------------------------------------------------------------------
# Records that did not finish

def _quoted(message):
    """A message on one line, in quotes, as a JSON string writes it."""
    return json.dumps(valid_text(message), ensure_ascii=False)


def unfinished_text(log):
    """For a record that says it did not finish (see talvex.model.Log.finished), one line:

      <label>: ended inside step <k> "<message>", begun <ms> ms after start[, in region
      <path>]; at checkpoint <k-1> the limit counted <KiB>K, <percent>% of <limit>K (<source>)

    where step k is the step in flight (its begin line's message); without one, "<label>:
    ended after checkpoint <k-1> "<message>"" with the message of that checkpoint, the last.
    <ms> has three decimals (exact microseconds from checkpoint 0's stamp to the begin
    line's; ", begun ..." is left out where a stamp is unknown), ", in region <path>" names
    the innermost region open where the record ends (its whole path, as the record writes
    it) and is left out where none is, KiB figures follow the
    library's number rule, the per cent has one decimal. Without a limit in the head the
    line ends before "; at checkpoint"; with a limit whose use that checkpoint did not read,
    it says so. Where the record's lines counted OOM kills in the limit's cgroup after
    checkpoint 0, the line ends in "; <n> OOM kill(s) in its cgroup since checkpoint 0" (the
    kernel's count, which a line carries where it changed). The message is written as a JSON
    string (quotes, escapes) so that the line stays one line. A record that reached its end
    line, whose wrapper wrote a signal or a non-zero status into it, gets the line of
    _wrapper_ending_text(). None for every other log."""
    if not log.unfinished:
        return _wrapper_ending_text(log)
    last = log.first_index + log.count - 1
    flight = log.in_flight
    if flight is not None:
        text = "%s: ended inside step %d %s" % (valid_text(log.label), flight["index"],
                                                _quoted(flight["message"]))
        begun = in_flight_from_start_us(log)
        if begun is not None:
            text += ", begun %s ms after start" % ms_text(begun)
    else:
        text = "%s: ended after checkpoint %d %s" % (valid_text(log.label), last,
                                                     _quoted(log.column("message")[-1]))
    text += valid_text(in_region_text(log))
    limit = log.limit_kib
    if limit is None:
        return text + _oom_kills_text(log)
    source = log.head.get("limit_source")
    source = valid_text(source) if isinstance(source, str) and source else "source unknown"
    used = log.column("limit_used_kib")[-1]
    if not isinstance(used, (int, float)) or isinstance(used, bool) or \
            not math.isfinite(used) or limit <= 0:
        return "%s; at checkpoint %d the use of the limit, %sK (%s), was not read%s" % (
            text, last, cell(limit), source, _oom_kills_text(log))
    return "%s; at checkpoint %d the limit counted %sK, %.1f%% of %sK (%s)%s" % (
        text, last, cell(used), 100.0 * used / limit, cell(limit), source, _oom_kills_text(log))


def _wrapper_ending_text(log):
    """For a record whose end line a wrapper of the whole program wrote with a signal or a
    non-zero exit status (talvex-run), "<label>: was ended by signal <s> after checkpoint <k>
    "<message>"" (or "exited with status <n> ..."), with "; the kernel's OOM killer ended
    it" where the end line says so; None for every other log."""
    how = runs.ending(log) if log.finished else None
    if how is None:
        return None
    text = "%s: %s" % (valid_text(log.label), how)
    if (getattr(log, "end_status", None) or {}).get("oom_killed"):
        text += "; the kernel's OOM killer ended it"
    return text + _oom_kills_text(log)


def _oom_kills_text(log):
    """"; <n> OOM kill(s) in its cgroup since checkpoint 0" where the record's lines counted
    kills after checkpoint 0, else "". A line carries the cgroup's count where it changed since
    the line before (checkpoint 0 where it was not 0 already), so the kills while the record
    ran are its last count less checkpoint 0's."""
    counts = log.column("oom_kills") if log.columns is not None else []
    if not counts:
        return ""
    first = counts[0] if isinstance(counts[0], int) else 0
    last = next((c for c in reversed(counts) if isinstance(c, int)), None)
    if last is None or last <= first:
        return ""
    n = last - first
    return "; %d OOM kill%s in its cgroup since checkpoint 0" % (n, "" if n == 1 else "s")


def unfinished_texts(logs):
    """The lines of unfinished_text() of every log that did not finish, in order."""
    return [t for t in (unfinished_text(log) for log in logs) if t is not None]


def phases_csv_text(runs):
    """The phases of the runs ([(label, [Log])], see records.group_runs): of one process
    (totals, calls, mean and max); spread over the ranks of one run or a job summary (min,
    mean and max of the totals, the rank of the max, the calls' min and max, the
    imbalance); or of several runs side by side (each run's total and calls). Where the logs
    carry a peak, the largest per-step peak of each phase's steps follows as the last columns
    (after those of earlier releases, so that readers by position keep working): peak_kib of
    one process, peak_kib_max over the ranks (the largest rank's), "peak_kib (<run>)" of each
    run side by side."""
    out = io.StringIO()
    writer = _writer(out)
    if len(runs) == 1 and len(runs[0][1]) == 1 and runs[0][1][0].job is None:
        peak = runs[0][1][0].has_peak
        writer.writerow(["message", "calls", "untimed", "total_ms", "mean_ms", "max_ms",
                         "resident_increment_kib"] + (["peak_kib"] if peak else []))
        for p in sort_phases(phases_of(runs[0][1][0]), lambda p: p["total_us"]):
            timed = p["calls"] - p["untimed"]
            writer.writerow([p["message"], p["calls"], p["untimed"], ms_text(p["total_us"]),
                             ms_text(half_even_div(p["total_us"], timed)) if timed else "",
                             us_cell(p["max_us"]), cell(p["resident_increment_kib"])] +
                            ([cell(p["peak_kib"])] if peak else []))
        return out.getvalue()
    if len(runs) == 1:
        logs = runs[0][1]
        peak = len(logs) > 1 and any(log.has_peak for log in logs)
        writer.writerow(["message", "total_ms_min", "total_ms_mean", "total_ms_max", "max_of",
                         "calls_min", "calls_max", "imbalance"] +
                        (["peak_kib_max"] if peak else []))
        for row in spread_rows(logs, peak):
            writer.writerow(row)
        return out.getvalue()
    header = ["message"]
    for label, _ in runs:
        header += ["total_ms (%s)" % label, "calls (%s)" % label]
    peaks = [_run_peaks(ranks) for _, ranks in runs]
    with_peak = any(p is not None for p in peaks)
    if with_peak:
        header += ["peak_kib (%s)" % label for label, _ in runs]
    writer.writerow(header)
    for message, totals in runs_side_by_side(runs):
        row = [message]
        for t in totals:
            row += ["", ""] if t is None else [us_cell(t["total_us"]), cell(t["calls"])]
        if with_peak:
            row += [cell((p or {}).get(message)) for p in peaks]
        writer.writerow(row)
    return out.getvalue()


def regions_csv_text(runs):
    """The regions of the runs, one row per path in tree order (talvex.regions), the path
    written as the record writes it and its depth (0 for the outermost): of one process
    (calls, untimed, total_ms, self_ms, mean_ms, min_ms, max_ms, resident_change_kib; with a
    peak, peak_kib and peak_exact; with a limit followed, limit_share; open); spread over the
    ranks of one run (total_ms_min, total_ms_mean, total_ms_max, max_of, calls_min,
    calls_max, imbalance; with a peak, peak_kib_max; open); or several runs side by side
    (each run's total, the mean over its ranks, and most calls)."""
    from .regions import merged_order, path_text, region_spread, regions_of
    out = io.StringIO()
    writer = _writer(out)
    if any(log.job is not None for _, ranks in runs for log in ranks):
        raise ReportError("%s: a job summary holds no regions; give the ranks' records" % next(
            log.name for _, ranks in runs for log in ranks if log.job is not None))
    if len(runs) == 1 and len(runs[0][1]) == 1:
        log = runs[0][1][0]
        found = regions_of(log)
        peak = any(r.peak_kib == r.peak_kib for r in found) or "peak_reset" in (log.head or {})
        limit = log.follows_limit
        writer.writerow(["region", "depth", "calls", "untimed", "total_ms", "self_ms",
                         "mean_ms", "min_ms", "max_ms", "resident_change_kib"] +
                        (["peak_kib", "peak_exact"] if peak else []) +
                        (["limit_share"] if limit else []) + ["open"])
        for r in found:
            timed = r.calls - r.untimed
            writer.writerow([r.text, r.depth, r.calls, r.untimed, ms_text(r.total_us),
                             ms_text(r.self_us),
                             ms_text(half_even_div(r.total_us, timed)) if timed else "",
                             ms_text(r.min_us) if timed else "",
                             ms_text(r.max_us) if timed else "",
                             cell(r.resident_change_kib)] +
                            ([cell(r.peak_kib), cell(r.peak_exact)] if peak else []) +
                            ([cell(r.limit_share)] if limit else []) + [cell(r.open)])
        return out.getvalue()
    if len(runs) == 1:
        logs = runs[0][1]
        peak = any(log.has_peak for log in logs)
        writer.writerow(["region", "depth", "total_ms_min", "total_ms_mean", "total_ms_max",
                         "max_of", "calls_min", "calls_max", "imbalance"] +
                        (["peak_kib_max"] if peak else []) + ["open"])
        for r in region_spread(logs):
            writer.writerow([path_text(r["path"]), len(r["path"]) - 1, ms_text(r["min_us"]),
                             ms_text(r["mean_us"]), ms_text(r["max_us"]), r["max_run"],
                             r["calls"][0], r["calls"][1], "%.2f" % r["imbalance"]] +
                            ([cell(r["peak_kib"])] if peak else []) + [cell(r["open"])])
        return out.getvalue()
    per = []
    for _, ranks in runs:
        spread = {r["path"]: r for r in region_spread(ranks)}
        per.append(spread)
    header = ["region", "depth"]
    for label, _ in runs:
        header += ["total_ms (%s)" % label, "calls (%s)" % label]
    writer.writerow(header)
    for path in merged_order([[_Path(p) for p in spread] for spread in per]):
        row = [path_text(path), len(path) - 1]
        for spread in per:
            r = spread.get(path)
            row += ["", ""] if r is None else [ms_text(r["mean_us"]), r["calls"][1]]
        writer.writerow(row)
    return out.getvalue()


class _Path:
    """A path where merged_order wants a region."""

    __slots__ = ("path",)

    def __init__(self, path):
        self.path = path


def _run_peaks(ranks):
    """{message: the largest per-step peak of the phase's steps over the run's ranks} of a run
    whose logs carry a peak, else None (a job summary's phases have none)."""
    if any(log.job is not None for log in ranks) or not any(log.has_peak for log in ranks):
        return None
    out = {}
    for log in ranks:
        for p in phases_of(log):
            if p["peak_kib"] is not None:
                out[p["message"]] = max(out.get(p["message"], p["peak_kib"]), p["peak_kib"])
    return out


def spread_rows(logs, peak=False):
    """Rows of phases over the ranks of one run: from a job summary's phase lines, or over
    the ranks' logs (with peak, the largest of the ranks' peaks last)."""
    if len(logs) == 1:
        return [[p["message"]] + [ms_cell(v) for v in p["total_ms"]] +
                ["rank %s" % ("-" if p["max_rank"] is None else p["max_rank"]),
                 p["calls"][0], p["calls"][1],
                 "%.2f" % p["imbalance"] if p["imbalance"] is not None else ""]
                for p in job_phases(logs[0])]
    if any(log.job is not None for log in logs):
        raise ReportError("phases over ranks take per-process logs, not job summaries")
    return [[p["message"], ms_text(p["min_us"]), ms_text(p["mean_us"]), ms_text(p["max_us"]),
             p["max_run"], p["calls"][0], p["calls"][1], "%.2f" % p["imbalance"]] +
            ([cell(p["peak_kib"])] if peak else [])
            for p in phase_spread(logs)]


# ------------------------------------------------------------------------------------------
# Trace (Chrome trace event format, JSON object form)

def trace_object(logs, absolute=False):
    """The trace: one process per log, named by its label; a complete event per step and
    counters of resident and total size at each checkpoint, and of the peak at the start of
    the step it was reached in; for a record with regions, their calls as nested slices on
    a track of their own (_region_events); for a record that follows its memory limit,
    counters of the limit and of its use at each checkpoint; for a record that did not
    finish, an instant event where it ended (see _unfinished_event). Returns (object, steps
    left out)."""
    events, left_out = [], []
    for pid, log in enumerate(logs, 1):
        if log.job is not None:
            raise ReportError("%s: a job summary has no timeline of one process; trace the "
                              "ranks' records" % log.name)
        if absolute and not log.exact_times:
            raise ReportError("%s: --absolute needs the stamps of a record" % log.name)
        events.append({"name": "process_name", "ph": "M", "pid": pid, "tid": 0,
                       "args": {"name": valid_text(log.label)}})
        events.append({"name": "process_sort_index", "ph": "M", "pid": pid, "tid": 0,
                       "args": {"sort_index": pid}})
        events.append({"name": "thread_name", "ph": "M", "pid": pid, "tid": 1,
                       "args": {"name": "steps"}})

        exact = log.exact_times
        limit = log.limit_kib
        last_at = None

        def at(c):
            """Where a checkpoint lies on the trace's clock, in microseconds, or None."""
            if absolute:
                return stamp_us(c.stamp)
            return c.from_start_us if exact else us_of_ms(c.from_start_ms)

        for i, c in enumerate(log.checkpoints):
            index = i + log.first_index
            end = at(c)
            dur = c.this_us if exact else us_of_ms(c.this_ms)
            start = None
            if index > 0 or log.first_index == 1:
                if end is None or dur is None or dur < 0:
                    left_out.append((log.label, index))
                else:
                    start = end - dur
                    events.append({"name": valid_text(c.message), "cat": "step", "ph": "X",
                                   "ts": start, "dur": dur, "pid": pid, "tid": 1,
                                   "args": {"checkpoint": index}})
            if end is None:
                continue
            last_at = end
            for counter, value, ts in (("resident KiB", c.resident_kib, end),
                                       ("size KiB", c.size_kib, end),
                                       ("peak KiB", c.peak_kib, end if start is None
                                        else start),
                                       ("limit KiB", limit, end),
                                       ("limit used KiB", c.limit_used_kib, end)):
                if value is not None and math.isfinite(value):
                    events.append({"name": counter, "ph": "C", "ts": ts, "pid": pid,
                                   "args": {"KiB": value}})
        _region_events(events, log, pid, absolute)
        if log.unfinished:
            events.append(_unfinished_event(log, pid, absolute, last_at))
    return {"traceEvents": events, "displayTimeUnit": "ms",
            "otherData": {"producer": PROG}}, left_out


def _region_events(events, log, pid, absolute):
    """The regions of a record as nested slices on a track of their own beside the steps
    ("regions", tid 2): a complete event per call, named by the region's own name, its whole
    path in args; a region open where the record ends reaches its last line placed and says
    so (args open)."""
    from .regions import path_text, region_calls
    calls = region_calls(log, absolute)
    if not calls:
        return
    events.append({"name": "thread_name", "ph": "M", "pid": pid, "tid": 2,
                   "args": {"name": "regions"}})
    for call in calls:
        args = {"region": valid_text(path_text(call["path"])), "depth": len(call["path"]) - 1}
        if call["open"]:
            args["open"] = True
        events.append({"name": valid_text(call["path"][-1]), "cat": "region", "ph": "X",
                       "ts": call["ts"], "dur": call["dur"], "pid": pid, "tid": 2,
                       "args": args})


def _unfinished_event(log, pid, absolute, last_at):
    """The instant event of a record that did not finish: at the begin line of its step in
    flight (named "ended inside: <message>"), or at its last checkpoint ("ended after
    checkpoint <k>"); where that time is unknown, at the last checkpoint placed."""
    flight = log.in_flight
    ts = None
    if flight is not None:
        name = "ended inside: " + valid_text(flight["message"])
        ts = stamp_us(flight["stamp"]) if absolute else in_flight_from_start_us(log)
        checkpoint = flight["index"]
    else:
        checkpoint = log.first_index + log.count - 1
        name = "ended after checkpoint %d" % checkpoint
    if ts is None:
        ts = last_at if last_at is not None else 0
    return {"name": name, "cat": "unfinished", "ph": "i", "s": "p", "ts": ts, "pid": pid,
            "tid": 1, "args": {"checkpoint": checkpoint, "unfinished": unfinished_text(log)}}


def trace_text(logs, absolute=False):
    """The trace as JSON text (valid UTF-8 whatever the input held), with one note for the
    steps left out."""
    obj, left_out = trace_object(logs, absolute)
    if left_out:
        label, index = left_out[0]
        note("%d step%s with a negative or unknown duration left out of the trace (the first: "
             "checkpoint %d of %s)" % (len(left_out), "" if len(left_out) == 1 else "s",
                                       index, valid_text(label)))
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n"
