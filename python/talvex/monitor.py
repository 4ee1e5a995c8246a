"""The monitor of talvex for Python, over the library's C interface with ctypes (no compiler
at install time; any Python 3.8 or later; standard library only).

    import sys, talvex
    mon = talvex.Monitor("start", peak="so_far")
    with open("rank0.jsonl", "w", encoding="utf-8") as record:
        mon.stream(record, rank=0, job="x")   # the head, then a line as each thing happens
        with mon.step("load"):                # a begin line now, the checkpoint at the end
            data = load()
        solve(data)
        mon.checkpoint("solve")
        mon.end()                             # a record without its end line did not finish
    sys.stderr.write(mon.summary())

The texts are those of the C++ TALVEX::Monitor for the same stamps and figures, byte for byte;
they come back as str decoded from UTF-8 with "surrogateescape", so that
``text.encode("utf-8", "surrogateescape")`` gives the library's bytes exactly.

Messages and labels: bytes pass as they are (NUL and bytes that are not UTF-8 included); str is
encoded as UTF-8 with "surrogateescape" (a str that a surrogateescape decode made comes back
as its bytes; any other lone surrogate is a UnicodeEncodeError).

Stamps: the binding reads the clock, as the host's side of the library: by default
``time.time_ns() // 1000`` microseconds since 1970-01-01 UTC (the library itself never reads
one). A stamp given is an int of microseconds since 1970-01-01 00:00 UTC, or a
datetime.datetime: an aware one is converted to UTC, a naive one is taken as UTC already (not
as local time, unlike datetime.timestamp()). The library takes the years 1400 to 9999.

Threads: one monitor serves one thread at a time, as in C++. Every C call keeps the global
interpreter lock, so that a monitor shared by threads by mistake is never corrupted, but the
indices it returns and the lines it streams may then be out of step.
"""

import array
import contextlib
import ctypes
import dataclasses
import datetime
import io
import operator
import sys
import time
import warnings
import weakref
from ctypes import byref, c_char_p, c_double, c_int64, c_size_t, c_void_p, string_at

from . import _library as _lib
from ._library import (ClosedError, Error, InternalError, InvalidArgumentError,
                       LibraryNotFoundError, MismatchError, MpiStateError, NoMemoryError,
                       RangeError, RegionError)

__all__ = [
    "Monitor", "Phase", "Region", "Checkpoint", "MemoryLimit", "memory_limit", "library_version",
    "library_path", "now_us", "Error", "NoMemoryError", "RangeError", "InvalidArgumentError",
    "MismatchError", "MpiStateError", "InternalError", "LibraryNotFoundError", "ClosedError",
    "RegionError", "UnreadFigureWarning",
]

_PEAKS = {"none": _lib.PEAK_NONE, "so_far": _lib.PEAK_SO_FAR, "each_step": _lib.PEAK_EACH_STEP}
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
_MICROSECOND = datetime.timedelta(microseconds=1)
_NAN = float("nan")
_INT32_MAX = 2 ** 31 - 1
_MEASURE = c_double(-1.0)  # both figures negative: measure the process now
_ROOM = 512  # the room of a buffer a monitor keeps for its lines (a longer line takes another)
_KEPT = 8192  # the room of the largest such buffer it keeps
_time_ns = time.time_ns


class UnreadFigureWarning(UserWarning):
    """A checkpoint was recorded, but a figure measured for it could not be read (the C
    status TALVEX_ERR_UNREAD_RECORDED, as when /proc cannot be opened for want of
    descriptors): that figure is NaN, null in the record, and the monitor goes on. Turn it into
    an error with ``warnings.simplefilter("error", talvex.UnreadFigureWarning)``."""


def _unread(call, index):
    warnings.warn("%s: checkpoint %d: %s" % (call, index, _lib.strerror(_lib.ERR_UNREAD_RECORDED)),
                  UnreadFigureWarning, stacklevel=3)


def now_us():
    """The stamp the binding hands in when none is given: time.time_ns() // 1000, whole
    microseconds since 1970-01-01 00:00 UTC."""
    return _time_ns() // 1000


def library_version():
    """The version of the libtalvex loaded, "MAJOR.MINOR.PATCH" (loads it if need be)."""
    return _lib.library().version


def library_path():
    """The file of the libtalvex loaded, as the loader resolved it (loads it if need be)."""
    return _lib.library().path


def _stamp_us(stamp):
    """A stamp in microseconds since 1970-01-01 UTC: now for None, else an int of them or a
    datetime (naive ones taken as UTC)."""
    if stamp is None:
        return _time_ns() // 1000
    if type(stamp) is int:
        us = stamp
    elif isinstance(stamp, datetime.datetime):
        if stamp.utcoffset() is None:
            stamp = stamp.replace(tzinfo=datetime.timezone.utc)
        us = (stamp - _EPOCH) // _MICROSECOND
    elif isinstance(stamp, (bool, float)) or not hasattr(type(stamp), "__index__"):
        raise TypeError("a stamp is an int of microseconds since 1970-01-01 UTC or a "
                        "datetime.datetime, not %s" % type(stamp).__name__)
    else:
        us = operator.index(stamp)
    if not _lib.INT64_MIN <= us <= _lib.INT64_MAX:
        raise _lib.error(_lib.ERR_RANGE, "stamp")
    return us


def _bytes(text, what="a message"):
    """`text` as the bytes the C interface takes (str: UTF-8 with surrogateescape)."""
    if isinstance(text, str):
        return text.encode("utf-8", "surrogateescape")
    if isinstance(text, bytes):
        return bytes(text)
    if isinstance(text, (bytearray, memoryview)):
        return bytes(text)
    raise TypeError("%s is str or bytes, not %s" % (what, type(text).__name__))


def _label_value(value):
    if isinstance(value, int) and not isinstance(value, bool):
        return str(value).encode("ascii")
    return _bytes(value, "a label value")


def _figures(figures):
    """(size_kib, resident_kib, peak_kib) as floats from a sequence of three (or of two, the
    peak then NaN)."""
    if len(figures) == 3:
        size, resident, peak = figures
    elif len(figures) == 2:
        (size, resident), peak = figures, _NAN
    else:
        raise ValueError("figures are (size_kib, resident_kib[, peak_kib]), not %d numbers"
                         % len(figures))
    return float(size), float(resident), float(peak)


def _text(data):
    return data.decode("utf-8", "surrogateescape")


@dataclasses.dataclass(frozen=True)
class Phase:
    """The steps of one message added up, as TALVEX::Monitor::phases() has them: a
    checkpoint's step (from the checkpoint before it to it) is charged to its message."""
    #: The message, as the binding returns texts (bytes decoded with surrogateescape).
    message: str
    #: The steps charged to the phase.
    calls: int
    #: Steps left out of the times (a C interface's stamps are never special: always 0).
    untimed: int
    #: The sum of the steps, exact microseconds (a step is negative when its stamp is earlier
    #: than the one before).
    total_us: int
    #: The shortest step, microseconds.
    min_us: int
    #: The longest step, microseconds.
    max_us: int
    #: The sum of the steps' resident increments in KiB, added in checkpoint order.
    resident_increment_kib: float
    #: The largest peak of the phase's steps, KiB; NaN for a monitor without a peak.
    peak_kib: float


@dataclasses.dataclass(frozen=True)
class Region:
    """One region as TALVEX::Monitor::regions() has it, over the calls that were left
    (docs/regions.md)."""
    #: The names from the outermost region down to this one, as the binding returns texts.
    path: tuple
    #: The calls left; a region open now counts the ones before.
    calls: int
    #: The calls left out of the times (a C interface's stamps are never special: always 0).
    untimed: int
    #: The time of all its timed calls, exact microseconds.
    total_us: int
    #: total_us less the time of the timed calls of the regions directly within it.
    self_us: int
    #: The shortest timed call, microseconds; 0 without one.
    min_us: int
    #: The longest timed call, microseconds; 0 without one.
    max_us: int
    #: The resident size at each leave less that at its enter, added up, KiB.
    resident_change_kib: float
    #: The peak within it, KiB; NaN for a monitor without a peak or where none was read.
    peak_kib: float
    #: The highest share of the memory limit within it (1 is the whole limit); NaN where none
    #: was read.
    limit_share: float
    #: Whether the region is open now (the C interface's `open`).
    open: bool


@dataclasses.dataclass(frozen=True)
class Checkpoint:
    """One checkpoint as the monitor holds it (Monitor.at())."""
    #: The message, as the binding returns texts (bytes decoded with surrogateescape).
    message: str
    #: The stamp handed in, microseconds since 1970-01-01 UTC.
    stamp_us: int
    #: Total program size, KiB; NaN where it was not read.
    size_kib: float
    #: Resident set size, KiB; NaN where it was not read.
    resident_kib: float
    #: The peak, KiB; NaN for a monitor without one.
    peak_kib: float
    #: What the memory limit counted, KiB; NaN without limits or where it was not read.
    limit_used_kib: float


@dataclasses.dataclass(frozen=True)
class MemoryLimit:
    """The memory limit that binds the process, as TALVEX::memory_limit() reads it."""
    #: The binding limit in KiB; +inf when there is none.
    kib: float
    #: What the limit counts now, KiB; NaN when there is none or it cannot be read.
    used_kib: float
    #: cgroup v2 memory.high in KiB (it throttles, never kills); +inf for none.
    throttle_kib: float
    #: What Slurm was asked for on this node, KiB; NaN when nothing was asked.
    requested_kib: float
    #: Which limit kib is ("cgroup v2 memory.max /slurm/uid_1000/job_42", "RLIMIT_AS"); "" for
    #: none. The C interface cuts it at 511 bytes.
    source: str
    #: Which memory.high throttle_kib is; "" for none.
    throttle_source: str


def memory_limit():
    """Reads the memory limit that binds the process now (TALVEX::memory_limit()) and returns
    a MemoryLimit. Raises NoMemoryError when memory runs out."""
    lib = _lib.library()
    # talvex_limit_init() is inline in the C header: its work, done here.
    limit = _lib.Limit(size=ctypes.sizeof(_lib.Limit))
    _lib.check(lib.talvex_memory_limit(byref(limit)), "talvex_memory_limit")
    return MemoryLimit(limit.kib, limit.used_kib, limit.throttle_kib, limit.requested_kib,
                       _text(limit.source), _text(limit.throttle_source))


def _finalizer(mon, lib, handle):
    """The finalizer that frees the C++ monitor of `mon` when it is collected (or closed).

    It is not run at interpreter exit: atexit runs its handlers last registered first, and
    weakref.finalize's own handler is registered with the first finalizer of the process, so
    freeing there would free the monitor before every atexit handler registered earlier
    (logging's shutdown among them) had its last use of it. The process's end frees it."""
    free = weakref.finalize(mon, _free_handle, lib, handle)
    free.atexit = False
    return free


def _free_handle(lib, handle):
    h = handle.value
    handle.value = None  # every later call hands the library NULL, never the freed pointer
    if h is not None:
        lib.talvex_monitor_free(h)


def _is_binary(file):
    if isinstance(file, io.TextIOBase):
        return False
    if isinstance(file, (io.RawIOBase, io.BufferedIOBase)):
        return True
    return "b" in getattr(file, "mode", "")


class _Buffer:
    """A buffer for the texts of the C calls: its room (as an int and as a size_t) and the
    length that a call tells, with a pointer to it."""

    __slots__ = ("buf", "room", "c_room", "length", "ref")

    def __init__(self, room):
        self.buf = ctypes.create_string_buffer(room)
        self.room = room
        self.c_room = c_size_t(room)
        self.length = c_size_t()
        self.ref = byref(self.length)


class _Step:
    """What Monitor.step() returns: a context manager around one step."""

    __slots__ = ("_mon", "_msg")

    def __init__(self, mon, msg):
        self._mon = mon
        self._msg = msg

    def __enter__(self):
        mon = self._mon
        if mon._stepping:
            # The checkpoint of an inner step would end the outer one's step too, and the
            # outer one's would then time only the rest: say so rather than record that.
            raise Error(None, "Monitor.step()",
                        "a step() entered while another step() of this monitor is open: steps "
                        "end at checkpoints and do not nest; nest regions with "
                        "Monitor.region() (inside a step or around steps) instead")
        index = len(mon)
        mon._stepping = True
        try:
            if mon._stream is not None:
                mon._begin(self._msg)
        except BaseException:
            mon._stepping = False
            raise
        return index

    def __exit__(self, exc_type, exc, tb):
        try:
            if exc_type is None:
                self._mon.checkpoint(self._msg)
            else:
                said = " (raised %s)" % exc_type.__name__
                if isinstance(self._msg, str):
                    self._mon.checkpoint(self._msg + said)
                else:
                    self._mon.checkpoint(_bytes(self._msg) +
                                         said.encode("utf-8", "surrogateescape"))
        finally:
            self._mon._stepping = False
        return False


class _Region:
    """What Monitor.region() returns: a context manager around one call of a region."""

    __slots__ = ("_mon", "_name")

    def __init__(self, mon, name):
        self._mon = mon
        self._name = name

    def __enter__(self):
        self._mon.enter(self._name)
        return self

    def __exit__(self, exc_type, exc, tb):
        # Left by name: a block that left its region itself, or left one more, is a
        # RegionError here rather than a leave of some other region.
        self._mon.leave(name=self._name)
        return False


class Monitor:
    """The monitor of one process: every checkpoint's time, memory and (optionally) peak, its
    report lines, the phases and the record, held by a TALVEX::Monitor inside libtalvex.

    ``Monitor(msg="start", peak="none", limits=False, expected_checkpoints=0, *, stamp=None,
    figures=None, clock=None)`` records checkpoint 0. `peak` is "none", "so_far" (the process's peak so far
    at every checkpoint) or "each_step" (the peak within each step, resetting the kernel's
    mark after every checkpoint). `limits` follows the memory limit that binds the process
    (its use in every record line, the highest use in the summary). `expected_checkpoints`
    reserves room up front. `stamp` and `figures` are as in checkpoint(). `clock`, a function
    returning nanoseconds, is given to set_clock() right after checkpoint 0.

    A Monitor cannot be copied or pickled: it owns the C++ monitor, which it frees when it is
    collected or closed (close()), never before: at interpreter exit it is left to the process's
    end, so that atexit handlers and logging's shutdown may still use it. A call on a closed
    monitor raises ClosedError.

    A call made while another call on the same monitor is in progress, as from a signal
    handler (which Python runs between two steps of the main thread's code), is deferred: it
    runs right after that call, in order, with the stamp of the moment it was made, and returns
    None (see _defer()).
    """

    __slots__ = ("_lib", "_handle", "_push", "_push_figures", "_n", "_peak",
                 "_limits", "_stream", "_free", "_busy", "_deferred",
                 "_streamed", "_marks", "_stepping", "_bounds", "_marked", "_clock", "_buffers",
                 "_push_lines", "__weakref__")

    def __init__(self, msg="start", peak="none", limits=False, expected_checkpoints=0, *,
                 stamp=None, figures=None, clock=None):
        lib = _lib.library()
        if peak not in _PEAKS:
            raise ValueError("peak is one of %s, not %r" % (", ".join(map(repr, _PEAKS)), peak))
        expected = operator.index(expected_checkpoints)
        if not 0 <= expected < 2 ** 64:
            raise ValueError("expected_checkpoints must lie in [0, 2**64), not %d" % expected)
        # talvex_options_init() is inline in the C header: its work, done here.
        options = _lib.Options(size=ctypes.sizeof(_lib.Options))
        options.peak = _PEAKS[peak]
        options.limits = 1 if limits else 0
        options.expected_checkpoints = expected
        b = _bytes(msg)
        us = _stamp_us(stamp)
        handle = c_void_p()
        if figures is None:
            name = "talvex_monitor_create_with_n"
            status = lib.talvex_monitor_create_with_n(byref(handle), b, len(b), us,
                                                      byref(options))
        else:
            name = "talvex_monitor_create_figures_n"
            given = _figures(figures)
            status = lib.talvex_monitor_create_figures_n(byref(handle), b, len(b), us, *given,
                                                         byref(options))
        if status != _lib.ERR_UNREAD_RECORDED:
            _lib.check(status, name)
        self._lib = lib
        self._free = _finalizer(self, lib, handle)
        self._handle = handle
        self._busy = False
        self._deferred = []
        self._streamed = 0
        self._marks = []
        self._stepping = False
        # The number of checkpoints before each region boundary, in order: where record()
        # places the boundaries' lines among the checkpoints' (8 bytes a boundary).
        self._bounds = array.array("q")
        self._marked = 0  # the boundaries whose lines are in self._marks (or written)
        self._push = lib.talvex_push_n_unconverted
        self._push_figures = lib.talvex_push_figures_n
        self._push_lines = lib.talvex_checkpoint_record_n_unconverted  # None before 1.5
        self._buffers = []  # see _text_of()
        self._n = 1
        self._peak = peak
        self._limits = bool(limits)
        self._stream = None
        self._clock = None
        if status:
            _unread(name, 0)
        if clock is not None:
            self.set_clock(clock)

    def set_clock(self, fn):
        """Gives the monitor a clock, `fn()` returning nanoseconds of any epoch (for example
        time.perf_counter_ns): from then on the monitor reads it on entry to and on exit from
        each of its calls that does work and keeps that time, its own, out of every step and
        region (phases(), regions(), line(), summary(), the record's "own_us"), as C++'s
        Monitor::set_clock(). A clock given again replaces the one before. Where `fn` raises,
        the reading counts as the one before it, so that the call counts no time. Raises
        TypeError where `fn` is not callable."""
        if not callable(fn):
            raise TypeError("the clock must be callable, not %r" % (fn,))
        lib = self._lib
        if lib.talvex_set_clock is None:
            raise _lib.Error(None, "talvex_set_clock", "this libtalvex is older than the "
                             "release that keeps a monitor's own time")
        last = [0]

        def read(_context):
            try:
                last[0] = int(fn())
            except BaseException:  # a C callback cannot raise: the call counts no time
                pass
            return last[0]

        callback = _lib.CLOCK(read)
        _lib.check(lib.talvex_set_clock(self._h, callback, None), "talvex_set_clock")
        self._clock = callback  # kept alive as long as the monitor may call it

    # -----------------------------------------------------------------------------------------
    # The handle, its end, and calls made during calls
    # -----------------------------------------------------------------------------------------

    @property
    def _h(self):
        """The handle for a C call: the ctypes pointer that close() and the finalizer set to
        NULL when they free the C++ monitor, so that even a call that took it before then
        hands the library NULL (a status), never freed memory. Raises ClosedError once it is
        freed."""
        handle = self._handle
        if handle.value is None:
            raise ClosedError("Monitor." + sys._getframe(1).f_code.co_name + "()")
        return handle

    def close(self):
        """Frees the C++ monitor now; any later call but close() raises ClosedError. The
        stream, if any, is left open (it is the caller's file). Called during another call on
        this monitor (from a signal handler), it is deferred until that call ends."""
        if self._busy:
            self._defer(Monitor.close)
            return
        self._stream = None
        self._free()

    @property
    def closed(self):
        """Whether close() has freed the C++ monitor."""
        return self._handle.value is None

    @contextlib.contextmanager
    def _guard(self):
        """Marks the monitor busy for the call it wraps, so that calls made meanwhile (from a
        signal handler) are deferred, and runs them when it ends."""
        try:
            self._busy = True  # inside: an exception right after it still clears it
            yield
        except BaseException:
            self._recount()
            raise
        finally:
            self._busy = False
            if self._deferred:
                self._run_deferred()

    def _defer(self, method, *args, **kwargs):
        """Queues a call made while another is in progress on this monitor (Python runs a
        signal handler between two steps of the main thread's code, so the handler's call may
        fall inside one of ours: run now, its checkpoint could be recorded between ours and
        our record line, or its line written into the middle of ours). Stamps are taken by the
        caller, now. Returns None, the deferred call's result."""
        self._deferred.append((method, args, kwargs))
        return None

    def _run_deferred(self):
        """Runs the deferred calls in the order they were made (and those they defer in turn),
        after the call in progress has ended."""
        self._recount()
        deferred = self._deferred
        while deferred and not self._busy:
            method, args, kwargs = deferred.pop(0)
            method(self, *args, **kwargs)

    def _recount(self):
        """Sets the count of checkpoints from the library, after a call that an exception (a
        signal handler's SystemExit, a KeyboardInterrupt) may have cut between recording a
        checkpoint (or a region boundary) and counting it."""
        count = c_size_t()
        if self._handle.value is not None and self._lib.talvex_size(
                self._handle, byref(count), None) == _lib.OK:
            self._n = count.value
            # A boundary recorded by a call cut before it was counted (the count of checkpoints
            # cannot have moved since: the call was the monitor's only one).
            bounds = self._bounds
            while len(bounds) <= _INT32_MAX and self._lib.talvex_region_line(
                    self._handle, len(bounds), None, 0, byref(count)) == _lib.OK:
                bounds.append(self._n)

    def _text_of(self, call, name, *args):
        """_lib.text(call, name, *args) through a buffer the monitor keeps for its lines, not one
        made per call. The buffer is taken out of self._buffers for the call and put back after
        it, so that a call made meanwhile (by a signal handler, or another thread by mistake)
        finds none there and takes one of its own: no two calls write into one buffer."""
        buffers = self._buffers
        try:
            kept = buffers.pop()
        except IndexError:
            kept = _Buffer(_ROOM)
        try:
            while True:
                status = call(*args, kept.buf, kept.room, kept.ref)
                if status != _lib.OK:
                    raise _lib.error(status, name)
                n = kept.length.value
                if n < kept.room:
                    return kept.buf[:n]
                kept = _Buffer(n + 1)
        finally:
            if kept.room <= _KEPT:
                buffers.append(kept)

    def _up_to_date(self):
        """Whether every line due has been streamed: no head, begin, end or region line waiting
        and no checkpoint's record line, so that the next line written comes next."""
        return (self._streamed == self._n and not self._marks and
                self._marked == len(self._bounds))

    def _push_streamed(self, b, us, following):
        """A measured checkpoint of a monitor whose stream is up to date (the caller holds it
        busy): records `b` at `us` and streams its record line, both from one C call
        (talvex_checkpoint_record_n) that also makes the begin line of the step `following`
        (bytes, or None for none) that the checkpoint starts. Returns (index, status, that begin
        line as bytes without its line break, or None). Where the lines do not fit the buffer
        (or memory ran out for them), the record line is streamed from a call of its own and
        None is returned for the begin line."""
        buffers = self._buffers
        try:
            kept = buffers.pop()
        except IndexError:
            kept = _Buffer(_ROOM)
        try:
            status = self._push_lines(self._handle, b, c_size_t(len(b)), c_int64(us), _MEASURE,
                                      _MEASURE, following,
                                      c_size_t(0 if following is None else len(following)),
                                      kept.buf, kept.c_room, kept.ref)
            if (status and status != _lib.ERR_UNREAD_RECORDED and
                    status != _lib.ERR_NOMEM_RECORDED):
                self._h  # a closed monitor: ClosedError, not the C call's NULL status
                raise _lib.error(status, "talvex_checkpoint_record_n")
            i = self._n
            self._n = i + 1
            n = kept.length.value
            fits = status != _lib.ERR_NOMEM_RECORDED and n < kept.room
            if fits:
                data = kept.buf[:n]
        finally:
            buffers.append(kept)
        if not fits:
            self._catch_up(i + 1)  # the record line from a call of its own
            return i, status if status == _lib.ERR_UNREAD_RECORDED else _lib.OK, None
        file, binary = self._stream
        if following is None:
            line, begin = data, None
        else:
            cut = data.index(b"\n") + 1  # a record line holds no line break of its own
            line, begin = data[:cut], data[cut:-1]
        file.write(line if binary else line.decode("utf-8", "surrogateescape"))
        self._streamed = i + 1
        file.flush()
        return i, status, begin

    def __reduce_ex__(self, protocol):
        raise TypeError("a talvex.Monitor cannot be copied or pickled: it owns its C++ monitor")

    def __repr__(self):
        if self.closed:
            return "<talvex.Monitor, closed>"
        return "<talvex.Monitor of %d checkpoints, peak=%r%s>" % (
            len(self), self._peak, ", limits=True" if self._limits else "")

    @property
    def peak(self):
        """The peak kept: "none", "so_far" or "each_step"."""
        return self._peak

    @property
    def limits(self):
        """Whether the monitor follows the memory limit."""
        return self._limits

    # -----------------------------------------------------------------------------------------
    # Checkpoints
    # -----------------------------------------------------------------------------------------

    def checkpoint(self, msg, stamp=None, figures=None):
        """Records a checkpoint and returns its index: `msg` (str or bytes) at `stamp` (None:
        now, by the binding's clock; an int of microseconds since 1970-01-01 UTC; a datetime),
        measured now, or with `figures` = (size_kib, resident_kib, peak_kib) stored as given
        (NaN included; the peak may be left out, and a monitor without a peak ignores it).
        With a stream, its record line is written and flushed after it is recorded. Raises
        RangeError for a stamp outside the years 1400 to 9999, recording nothing. A measured
        figure that could not be read is NaN (null in the record), and an
        UnreadFigureWarning says so; the checkpoint is recorded all the same. Called while
        another call on this monitor is in progress (from a signal handler), it is deferred
        and returns None."""
        if self._busy:
            return self._defer(Monitor.checkpoint, msg, _stamp_us(stamp), figures)
        try:
            self._busy = True  # inside: an exception right after it still clears it
            b = msg.encode("utf-8", "surrogateescape") if type(msg) is str else _bytes(msg)
            us = _time_ns() // 1000 if stamp is None else _stamp_us(stamp)
            if (figures is None and self._stream is not None and self._push_lines is not None
                    and self._up_to_date()):
                # The checkpoint and its record line from one C call.
                i, status, _ = self._push_streamed(b, us, None)
                if status:
                    _unread("talvex_checkpoint_record_n", i)
                return i
            if figures is None:
                # Every argument as the ctypes object of its C type: no conversion by ctypes.
                status = self._push(self._handle, b, c_size_t(len(b)), c_int64(us), _MEASURE,
                                    _MEASURE)
                if status and status != _lib.ERR_UNREAD_RECORDED:
                    self._h  # a closed monitor: ClosedError, not the C call's NULL status
                    raise _lib.error(status, "talvex_push_n")
            else:
                status = self._push_figures(self._h, b, len(b), us, *_figures(figures))
                if status:
                    raise _lib.error(status, "talvex_push_figures_n")
            i = self._n
            self._n = i + 1
            if self._stream is not None:
                self._catch_up(i + 1)
            if status:
                # Recorded, its line streamed: a warning turned into an error loses nothing.
                _unread("talvex_push_n", i)
            return i
        except BaseException:
            self._recount()
            raise
        finally:
            self._busy = False
            if self._deferred:
                self._run_deferred()

    def step(self, msg):
        """A context manager around one step: ``with mon.step("load"):``. On entry, with a
        stream, it writes (and flushes) the begin line of the checkpoint to come, so that a
        process killed inside the step leaves a record whose last line names it; on exit it
        records the checkpoint `msg`. When the block raises, the checkpoint is still recorded,
        its message "<msg> (raised <ExceptionType>)" (KeyboardInterrupt and SystemExit
        included), and the exception goes on. It enters as the index the checkpoint will have.

        The step is that checkpoint's: it runs from the checkpoint before it, not from the
        entry into the block, so steps do not nest: entering a step() while another step() of
        this monitor is open raises talvex.Error, recording nothing, and region() is the way to
        nest. A step inside a region, or a region inside a step, is fine."""
        _bytes(msg)
        return _Step(self, msg)

    # -----------------------------------------------------------------------------------------
    # Regions
    # -----------------------------------------------------------------------------------------

    def enter(self, name, stamp=None, figures=None):
        """Enters region `name` (str or bytes, any bytes) within the innermost region open, at
        `stamp` (as in checkpoint()), measured now or with `figures` stored as given. Records no
        checkpoint; with a stream, its enter line is written and flushed. Raises RangeError for
        a stamp outside the years 1400 to 9999, recording nothing. Deferred (returning None)
        while another call on this monitor is in progress."""
        if self._busy:
            return self._defer(Monitor.enter, name, _stamp_us(stamp), figures)
        with self._guard():
            b = _bytes(name, "a region name")
            us = _stamp_us(stamp)
            if figures is None:
                self._boundary(self._lib.talvex_enter_n(self._h, b, len(b), us),
                               "talvex_enter_n")
            else:
                given = _figures(figures)
                self._boundary(self._lib.talvex_enter_figures_n(self._h, b, len(b), us, *given),
                               "talvex_enter_figures_n")

    def leave(self, stamp=None, name=None, figures=None):
        """Leaves the innermost region open at `stamp`, measured now or with `figures` stored
        as given; with `name`, checks that the innermost region is `name`. Raises RegionError
        (a ValueError), recording nothing, where no region is open or `name` is not the
        innermost one, and RangeError for the stamp. With a stream, its leave line is written
        and flushed. Deferred (returning None) while another call on this monitor is in
        progress."""
        if isinstance(stamp, (str, bytes)):
            # leave("solve") as in C++, where the name comes first: say how to write it.
            raise TypeError("leave() takes the stamp first: leave(name=%r) names the region"
                            % (stamp,))
        if self._busy:
            return self._defer(Monitor.leave, _stamp_us(stamp), name, figures)
        with self._guard():
            us = _stamp_us(stamp)
            b = None if name is None else _bytes(name, "a region name")
            lib = self._lib
            if figures is not None:
                given = _figures(figures)
                self._boundary(lib.talvex_leave_figures_n(self._h, b, 0 if b is None else len(b),
                                                          us, *given), "talvex_leave_figures_n")
            elif b is None:
                self._boundary(lib.talvex_leave(self._h, us), "talvex_leave")
            else:
                self._boundary(lib.talvex_leave_n(self._h, b, len(b), us), "talvex_leave_n")

    def _boundary(self, status, call):
        """After an enter or a leave: raises for its status, else counts the boundary and
        streams its line in its place."""
        _lib.check(status, call)
        self._bounds.append(self._n)
        if self._stream is not None:
            self._catch_up(self._n)

    def region(self, name):
        """A context manager around one call of region `name`: ``with mon.region("solve"):``
        enters it on entry and leaves it (by name) on exit, also when the block raises (the
        exception goes on). Regions nest, within each other and within steps."""
        _bytes(name, "a region name")
        return _Region(self, name)

    def regions(self):
        """One Region per path, as a tree in depth-first order (each followed by the regions
        within it, siblings in the order of their first enter), as C++'s Monitor::regions().
        Raises RangeError for a region's total beyond 64 bits of microseconds."""
        lib = self._lib
        count = c_size_t()
        _lib.check(lib.talvex_regions(self._h, None, 0, byref(count)), "talvex_regions")
        n = count.value
        if n == 0:
            return []
        infos = (_lib.RegionInfo * n)()
        infos[0].size = ctypes.sizeof(_lib.RegionInfo)  # the stride: the first one's size
        _lib.check(lib.talvex_regions(self._h, infos, n, byref(count)), "talvex_regions")
        paths = []
        regions = []
        for r in infos[:count.value]:
            name = _text(string_at(r.name, r.name_len))
            path = (paths[r.parent] if r.depth > 0 else ()) + (name,)
            paths.append(path)
            regions.append(Region(path, r.calls, r.untimed, r.total_us, r.self_us, r.min_us,
                                  r.max_us, r.resident_change_kib, r.peak_kib, r.limit_share,
                                  bool(r.open)))
        return regions

    def regions_text(self):
        """The regions' tree, "Regions:" and one line per region, as C++'s
        Monitor::regions_text(). Raises RangeError for a region's total beyond 64 bits of
        microseconds."""
        return _text(_lib.text(self._lib.talvex_regions_text, "talvex_regions_text", self._h,
                               room=4096))

    def _region_line(self, k):
        """The record line of region boundary k (counted from the first)."""
        if k > _INT32_MAX:  # the C call takes an int32 index; from the end, later ones reach
            k -= len(self._bounds)
        return self._text_of(self._lib.talvex_region_line, "talvex_region_line", self._h, k)

    def begin(self, msg, stamp=None):
        """Returns the record line that says a step has begun, {"begin":<index of the
        checkpoint that will end it>,"message":...,"stamp":...}, and with a stream writes and
        flushes it. Records nothing. Deferred (returning None) while another call on this
        monitor is in progress."""
        line = self._begin(msg, stamp)
        return None if line is None else _text(line)

    def _begin(self, msg, stamp=None):
        """begin() with its line as bytes, not decoded (None where the call is deferred)."""
        if self._busy:
            return self._defer(Monitor.begin, msg, _stamp_us(stamp))
        try:
            self._busy = True  # inside: an exception right after it still clears it
            b = msg.encode("utf-8", "surrogateescape") if type(msg) is str else _bytes(msg)
            line = self._text_of(self._lib.talvex_begin_n, "talvex_begin_n", self._h, b, len(b),
                                 _time_ns() // 1000 if stamp is None else _stamp_us(stamp))
            if self._stream is not None:
                self._write(line)
            return line
        except BaseException:
            self._recount()
            raise
        finally:
            self._busy = False
            if self._deferred:
                self._run_deferred()

    def _checkpoint_begin(self, msg, following):
        """checkpoint(msg), measured now, and the begin line of the step `following` (str or
        bytes, as messages are) that it starts, both made by one C call. Returns (index, line):
        the begin line as bytes, not written (_stream_begin() writes it once that step begins),
        or None where the call could not make it (begin() then makes it). The pytest plugin's
        call at the end of a step, where it knows which step comes next."""
        if (self._busy or self._stream is None or self._push_lines is None or
                self._streamed != self._n or self._marks or self._marked != len(self._bounds)):
            return self.checkpoint(msg), None
        try:
            self._busy = True  # inside: an exception right after it still clears it
            b = msg if type(msg) is bytes else _bytes(msg)
            nb = following if type(following) is bytes else _bytes(following)
            i, status, line = self._push_streamed(b, _time_ns() // 1000, nb)
            if status:
                _unread("talvex_checkpoint_record_n", i)
            return i, line
        except BaseException:
            self._recount()
            raise
        finally:
            self._busy = False
            if self._deferred:
                self._run_deferred()

    def _stream_begin(self, line, n):
        """Streams `line`, a begin line that _checkpoint_begin() made for the step checkpoint
        `n` is to end, as begin() streams its own. Returns False, writing nothing, where
        checkpoint n is no longer the next one, the monitor streams nowhere or is inside a
        call: the caller then makes the line anew with begin()."""
        if self._busy or self._stream is None or n != self._n:
            return False
        try:
            self._busy = True  # inside: an exception right after it still clears it
            self._write(line)
            return True
        except BaseException:
            self._recount()
            raise
        finally:
            self._busy = False
            if self._deferred:
                self._run_deferred()

    def end(self, stamp=None):
        """Returns the record's last line, {"end":<last index>,"stamp":...}, and with a stream
        writes and flushes it: a record without it did not finish. Records nothing. Deferred
        (returning None) while another call on this monitor is in progress."""
        if self._busy:
            return self._defer(Monitor.end, _stamp_us(stamp))
        with self._guard():
            line = self._text_of(self._lib.talvex_end, "talvex_end", self._h, _stamp_us(stamp))
            if self._stream is not None:
                self._write(line)
            return _text(line)

    def __len__(self):
        count = c_size_t()
        _lib.check(self._lib.talvex_count(self._h, byref(count)), "talvex_count")
        return count.value

    def at(self, i=-1):
        """Checkpoint `i` (Python's index rule: -1 the last) as a Checkpoint: its message, its
        stamp and its figures exactly as the monitor holds them, read without any text."""
        info = _lib.CheckpointInfo(size=ctypes.sizeof(_lib.CheckpointInfo))
        _lib.check(self._lib.talvex_at(self._h, self._index(i), byref(info)), "talvex_at")
        return Checkpoint(_text(string_at(info.message, info.message_len)), info.stamp_us,
                          info.size_kib, info.resident_kib, info.peak_kib, info.limit_used_kib)

    def _index(self, i):
        """`i` as the index of a checkpoint, by Python's rule: -1 the last, -len the first,
        anything else out of range an IndexError."""
        i = operator.index(i)
        n = len(self)
        if i < 0:
            i += n
        if not 0 <= i < n:
            raise IndexError("checkpoint index out of range for %d checkpoints" % n)
        # The C calls take an int32 index; from the end, later checkpoints stay in reach.
        if i <= _INT32_MAX:
            return i
        if i - n < -_INT32_MAX - 1:
            raise IndexError("checkpoint %d lies beyond the C interface's int32 index" % i)
        return i - n

    # -----------------------------------------------------------------------------------------
    # Texts
    # -----------------------------------------------------------------------------------------

    def line(self, i=-1):
        """The report of checkpoint `i` as C++'s Monitor::line(i): "Time: TICK: ...\\nMemory:
        MEM: ..." and, with a peak, "\\nPEAK: res=<KiB>K <msg>", without a final line
        break."""
        i = self._index(i)
        text = _lib.text(self._lib.talvex_line, "talvex_line", self._h, i)
        if self._peak != "none":
            text += b"\n" + _lib.text(self._lib.talvex_peak_line, "talvex_peak_line", self._h, i)
        return _text(text)

    def peak_line(self, i=-1):
        """The peak line of checkpoint `i`, "PEAK: res=<KiB>K <msg>". Raises
        InvalidArgumentError for a monitor without a peak."""
        return _text(_lib.text(self._lib.talvex_peak_line, "talvex_peak_line", self._h,
                               self._index(i)))

    def summary(self):
        """The summary: "Time summary:", "Memory usage:", with a peak "Peak usage:" and with
        limits the "Limit:" line, as C++'s Monitor::summary()."""
        return _text(_lib.text(self._lib.talvex_summary, "talvex_summary", self._h,
                               room=4096))

    def phases_text(self):
        """The phases as text, "Phases:" and one "PHASE: ..." line per message, longest first,
        as C++'s Monitor::phases_text(). Raises RangeError for a phase's total beyond 64 bits
        of microseconds."""
        return _text(_lib.text(self._lib.talvex_phases_text, "talvex_phases_text", self._h,
                               room=4096))

    def record_head(self, *labels, **keyword_labels):
        """The head line of the monitor's record, without a line break: the labels in order
        (keyword arguments, after those of one positional mapping or sequence of (key, value)
        pairs, which may hold bytes keys), then the peak's and the limit's members where the
        monitor keeps them. Keys and values are str or bytes; an int value is written in
        decimal. Raises InvalidArgumentError for a key given twice."""
        if len(labels) > 1:
            raise TypeError("record_head() takes at most one mapping or sequence of pairs")
        pairs = []
        if labels:
            given = labels[0]
            pairs.extend(given.items() if hasattr(given, "items") else given)
        pairs.extend(keyword_labels.items())
        keys = [_bytes(k, "a label key") for k, _ in pairs]
        values = [_label_value(v) for _, v in pairs]
        n = len(pairs)
        room = 256 + 6 * sum(len(k) + len(v) for k, v in zip(keys, values))
        return _text(_lib.text(self._lib.talvex_monitor_record_head_n,
                               "talvex_monitor_record_head_n", self._h, (c_char_p * n)(*keys),
                               (c_size_t * n)(*map(len, keys)), (c_char_p * n)(*values),
                               (c_size_t * n)(*map(len, values)), n, room=room))

    def _record_line(self, i):
        return self._text_of(self._lib.talvex_record_line, "talvex_record_line", self._h, i)

    def record_line(self, i=-1):
        """The record line of checkpoint `i` (one JSON object, without a line break), with
        "peak_kib" when the monitor keeps a peak and the limit's use when it follows it."""
        return _text(self._record_line(self._index(i)))

    def record(self, *labels, **keyword_labels):
        """The whole record: record_head(labels), "\\n", then every record line followed by
        "\\n", each region boundary's line in its place among them, as C++'s
        Monitor::record()."""
        lines = [self.record_head(*labels, **keyword_labels)]
        bounds = self._bounds
        total = len(bounds)
        k = 0
        for i in range(len(self)):
            while k < total and bounds[k] <= i:
                lines.append(_text(self._region_line(k)))
                k += 1
            lines.append(_text(self._record_line(i)))
        lines.extend(_text(self._region_line(j)) for j in range(k, total))
        return "\n".join(lines) + "\n"

    @property
    def lifetime_peak_kib(self):
        """The largest peak recorded, KiB (NaN aside); 0 without a peak."""
        kib = c_double()
        _lib.check(self._lib.talvex_lifetime_peak_kib(self._h, byref(kib)),
                   "talvex_lifetime_peak_kib")
        return kib.value

    # -----------------------------------------------------------------------------------------
    # The stream
    # -----------------------------------------------------------------------------------------

    def stream(self, file, *labels, **keyword_labels):
        """Streams the record to `file`: writes the head (labels as record_head() takes them)
        and the line of every checkpoint recorded so far, then each line as it happens: the
        record line of every checkpoint, the begin line of every step (begin(), step()), the
        line of every region boundary (enter(), leave(), region()) and the end line (end()),
        flushing after each. `file` is a binary file or a text file
        (open it with encoding="utf-8": the lines are UTF-8, not always ASCII); None stops
        streaming. A checkpoint is recorded before its line is written: an error of the file
        propagates from the call, the checkpoint kept, and every line whose write() raised is
        written, in its place, by the next call that writes to the stream, so that a file that
        fails for a while (a full disk) loses no line of the record. Deferred while another
        call on this monitor is in progress."""
        if self._busy:
            self._defer(Monitor.stream, file, *labels, **keyword_labels)
            return
        with self._guard():
            if file is None:
                self._stream = None
                return
            binary = _is_binary(file)
            head = self.record_head(*labels, **keyword_labels).encode("utf-8",
                                                                       "surrogateescape")
            self._stream = (file, binary)
            self._streamed = 0
            self._marks = [(0, head)]
            self._marked = 0  # the boundaries so far go in their places, as in record()
            self._catch_up(self._n)

    def _write(self, line):
        """Streams a begin or end line, after the checkpoint lines and the region boundaries
        recorded before it."""
        if self._up_to_date():
            # Nothing waits before it: what _catch_up() does for it, without looking for more.
            marks = self._marks
            marks.append((self._n, line))
            file, binary = self._stream
            self._put(file, binary, line)
            del marks[0]
            file.flush()
            return
        self._mark_boundaries()
        self._marks.append((self._n, line))
        self._catch_up(self._n)

    def _catch_up(self, n):
        """Writes to the stream, in the record's order, every line due and not yet written:
        the record lines of checkpoints up to n - 1 and the head, begin, region and end lines in
        their places (self._marks: (checkpoints before it, line), the line of a region boundary
        as its index, read when it is written), then flushes. A line counts as
        written once the file's write() returns; one whose write() raised is written again
        here at the next call, and the error propagates."""
        file, binary = self._stream
        self._mark_boundaries()
        marks = self._marks
        while True:
            if marks and marks[0][0] <= self._streamed:
                line = marks[0][1]
                self._put(file, binary, self._region_line(line) if type(line) is int else line)
                del marks[0]
            elif self._streamed < n:
                self._put(file, binary, self._record_line(self._streamed))
                self._streamed += 1
            else:
                break
        file.flush()

    def _mark_boundaries(self):
        """Puts the region boundaries recorded since the last call into self._marks, each after
        the checkpoints recorded before it: taken from self._bounds rather than handed in by
        the call that recorded it, so that a call cut short (a signal handler's exception)
        still gets its line written, in its place, by the next write."""
        bounds = self._bounds
        while self._marked < len(bounds):
            k = self._marked
            self._marks.append((bounds[k], k))
            self._marked = k + 1

    @staticmethod
    def _put(file, binary, data):
        data += b"\n"
        file.write(data if binary else data.decode("utf-8", "surrogateescape"))

    # -----------------------------------------------------------------------------------------
    # Phases
    # -----------------------------------------------------------------------------------------

    def phases(self):
        """One Phase per distinct message (byte for byte), in the order of first appearance
        over the steps of checkpoints 1 to n-1, as C++'s Monitor::phases(), with the same
        exact figures: a step is charged to the message of the checkpoint that ends it. The
        monitor keeps them up to date as it records, so this costs time in the number of
        phases, not of checkpoints. Raises RangeError where the C++ phases() throws, for a
        total beyond 64 bits of microseconds."""
        lib = self._lib
        count = c_size_t()
        _lib.check(lib.talvex_phases(self._h, None, 0, byref(count)), "talvex_phases")
        n = count.value
        if n == 0:
            return []
        infos = (_lib.PhaseInfo * n)()
        infos[0].size = ctypes.sizeof(_lib.PhaseInfo)  # the stride: the first one's size
        _lib.check(lib.talvex_phases(self._h, infos, n, byref(count)), "talvex_phases")
        return [Phase(_text(string_at(p.message, p.message_len)), p.calls, p.untimed,
                      p.total_us, p.min_us, p.max_us, p.resident_change_kib, p.peak_kib)
                for p in infos[:count.value]]
