"""libtalvex for the binding: where it is found, how it is loaded, the C calls' prototypes, and
the statuses of the C interface as exceptions. Standard library only (ctypes).

The library is looked up, at the first call that needs it (importing the package never
loads it), in this order:

1. the environment variable TALVEX_LIBRARY, the path of the library to load; when it is set
   (and not empty) it is the only place tried, so that a wrong path is an error and never
   quietly replaced by another copy;
2. the path configured at install: the module talvex/_paths.py, which the install writes
   beside this one, holding ``LIBRARY = "<path>"``, a path absolute or relative to the folder
   of _paths.py (a source tree has no such module, and a path that does not load falls
   through to the next step);
3. the system's search for the SONAME libtalvex.so.1 (LD_LIBRARY_PATH, the loader's cache,
   its default folders), as any program linked with -ltalvex finds it;
4. the install whose talvex-plot comes first on PATH: the path configured in the package that
   launcher runs (its PACKAGE_DIR, then talvex/_paths.py there), so that a package installed
   by pip, which has no _paths.py, finds the library of an install whose bin folder is on
   PATH.

When none of them loads a libtalvex that has every call the binding uses,
LibraryNotFoundError says what each of them gave, after a first line that says how to point
TALVEX_LIBRARY at the library.

Every call goes through ctypes.PyDLL, which keeps the global interpreter lock held: the C
calls are short, and no two Python threads can then be inside one monitor's C++ state at once.
"""

import ast
import ctypes
import os
import re
import threading

SONAME = "libtalvex.so.1"
ENVIRONMENT = "TALVEX_LIBRARY"

# The statuses of <TALVEX/talvex.h>.
OK = 0
ERR_NOMEM = 1
ERR_NOMEM_RECORDED = 2
ERR_RANGE = 3
ERR_INVALID = 4
ERR_MPI_STATE = 5
ERR_MISMATCH = 6
ERR_INTERNAL = 7
ERR_UNREAD_RECORDED = 8  # recorded, a measured figure not read (a warning, never raised)
ERR_REGION = 9

PEAK_NONE = 0
PEAK_SO_FAR = 1
PEAK_EACH_STEP = 2

INT64_MIN = -(2 ** 63)
INT64_MAX = 2 ** 63 - 1
LIMIT_SOURCE_SIZE = 512


# ---------------------------------------------------------------------------------------------
# Exceptions
# ---------------------------------------------------------------------------------------------

class Error(Exception):
    """The root of every error of the package's own (talvex.Error): what a C call of talvex
    reported, and also ReportError (an input or output the tools cannot use),
    LibraryNotFoundError and ClosedError, whose ``status`` is None.

    For a C call: ``status`` is its status (an int of talvex.h's enum talvex_status),
    ``strerror`` the library's own text for it (talvex_strerror) and ``call`` the C function
    that returned it. Each status has a subclass that is also the built-in exception a Python
    user expects for it (MemoryError, ValueError, RuntimeError)."""

    def __init__(self, status, call, strerror):
        super().__init__("%s: %s" % (call, strerror))
        self.status = status
        self.call = call
        self.strerror = strerror


class NoMemoryError(Error, MemoryError):
    """TALVEX_ERR_NOMEM: memory ran out and nothing was recorded or written (and
    TALVEX_ERR_NOMEM_RECORDED, which the binding's calls never get: it records without text)."""


class RangeError(Error, ValueError):
    """TALVEX_ERR_RANGE: a stamp outside the years 1400 to 9999 (or beyond 64 bits of
    microseconds), or a phase's total beyond 64 bits of microseconds."""


class InvalidArgumentError(Error, ValueError):
    """TALVEX_ERR_INVALID: an argument the C interface refuses, such as two record labels
    with one key or a peak line asked of a monitor that keeps no peak."""


class RegionError(Error, ValueError):
    """TALVEX_ERR_REGION: a region left that is not open, a leave with no region open or one
    naming another region than the innermost one open. Nothing was recorded."""


class MismatchError(Error, RuntimeError):
    """TALVEX_ERR_MISMATCH: checkpoints that must pair up do not."""


class MpiStateError(Error, RuntimeError):
    """TALVEX_ERR_MPI_STATE: MPI is not initialised or already finalised."""


class InternalError(Error, RuntimeError):
    """TALVEX_ERR_INTERNAL: a fault of the library itself."""


_STATUS_CLASSES = {
    ERR_NOMEM: NoMemoryError,
    ERR_NOMEM_RECORDED: NoMemoryError,
    ERR_RANGE: RangeError,
    ERR_INVALID: InvalidArgumentError,
    ERR_REGION: RegionError,
    ERR_MISMATCH: MismatchError,
    ERR_MPI_STATE: MpiStateError,
    ERR_INTERNAL: InternalError,
}


class LibraryNotFoundError(Error, OSError):
    """No libtalvex could be loaded: the message says what each place of the lookup gave
    (TALVEX_LIBRARY, the path configured at install, the system's search for libtalvex.so.1).
    ``status`` is None."""

    def __init__(self, message):
        OSError.__init__(self, message)
        self.status = None
        self.call = None
        self.strerror = message

    def __str__(self):
        return self.strerror


class ClosedError(Error, ValueError):
    """A call on a Monitor whose C++ monitor the binding has freed (after close()): it touches
    no memory of the library. ``status`` is None; ``call`` names the method."""

    def __init__(self, call):
        message = ("talvex: %s on a closed Monitor: its C++ monitor was freed by close(), so "
                   "it holds no checkpoints any more" % call)
        ValueError.__init__(self, message)
        self.status = None
        self.call = call
        self.strerror = message

    def __str__(self):
        return self.strerror


def error(status, call):
    """The exception for `status` returned by the C function named `call`."""
    cls = _STATUS_CLASSES.get(status, Error)
    return cls(status, call, strerror(status))


def check(status, call):
    """Raises error(status, call) unless status is TALVEX_OK."""
    if status != OK:
        raise error(status, call)


# ---------------------------------------------------------------------------------------------
# Prototypes
# ---------------------------------------------------------------------------------------------

class Options(ctypes.Structure):
    """struct talvex_options."""
    _fields_ = [("size", ctypes.c_size_t), ("peak", ctypes.c_int), ("limits", ctypes.c_int),
                ("expected_checkpoints", ctypes.c_size_t)]


class Limit(ctypes.Structure):
    """struct talvex_limit."""
    _fields_ = [("size", ctypes.c_size_t), ("kib", ctypes.c_double),
                ("used_kib", ctypes.c_double), ("throttle_kib", ctypes.c_double),
                ("requested_kib", ctypes.c_double),
                ("source", ctypes.c_char * LIMIT_SOURCE_SIZE),
                ("throttle_source", ctypes.c_char * LIMIT_SOURCE_SIZE)]


class CheckpointInfo(ctypes.Structure):
    """struct talvex_checkpoint_info."""
    _fields_ = [("size", ctypes.c_size_t), ("stamp_us", ctypes.c_int64),
                ("message", ctypes.c_void_p), ("message_len", ctypes.c_size_t),
                ("size_kib", ctypes.c_double), ("resident_kib", ctypes.c_double),
                ("peak_kib", ctypes.c_double), ("limit_used_kib", ctypes.c_double)]


class PhaseInfo(ctypes.Structure):
    """struct talvex_phase_info."""
    _fields_ = [("size", ctypes.c_size_t), ("message", ctypes.c_void_p),
                ("message_len", ctypes.c_size_t), ("calls", ctypes.c_uint64),
                ("untimed", ctypes.c_uint64), ("total_us", ctypes.c_int64),
                ("min_us", ctypes.c_int64), ("max_us", ctypes.c_int64),
                ("resident_change_kib", ctypes.c_double), ("peak_kib", ctypes.c_double)]


class RegionInfo(ctypes.Structure):
    """struct talvex_region_info."""
    _fields_ = [("size", ctypes.c_size_t), ("name", ctypes.c_void_p),
                ("name_len", ctypes.c_size_t), ("depth", ctypes.c_size_t),
                ("parent", ctypes.c_size_t), ("open", ctypes.c_int),
                ("calls", ctypes.c_uint64), ("untimed", ctypes.c_uint64),
                ("total_us", ctypes.c_int64), ("self_us", ctypes.c_int64),
                ("min_us", ctypes.c_int64), ("max_us", ctypes.c_int64),
                ("resident_change_kib", ctypes.c_double), ("peak_kib", ctypes.c_double),
                ("limit_share", ctypes.c_double)]


_p = ctypes.c_void_p          # a monitor
_s = ctypes.c_char_p          # bytes (any, NUL included, with a length beside)
_n = ctypes.c_size_t
_i64 = ctypes.c_int64
_d = ctypes.c_double
_buf = ctypes.c_char_p        # a buffer of create_string_buffer()
_len = ctypes.POINTER(ctypes.c_size_t)
_pp = ctypes.POINTER(ctypes.c_void_p)
_strs = ctypes.POINTER(ctypes.c_char_p)
_lens = ctypes.POINTER(ctypes.c_size_t)

# name: (restype, argtypes)
PROTOTYPES = {
    "talvex_monitor_create_with_n": (ctypes.c_int, [_pp, _s, _n, _i64, ctypes.POINTER(Options)]),
    "talvex_monitor_create_figures_n": (ctypes.c_int, [_pp, _s, _n, _i64, _d, _d, _d,
                                                       ctypes.POINTER(Options)]),
    "talvex_monitor_free": (None, [_p]),
    "talvex_push_n": (ctypes.c_int, [_p, _s, _n, _i64, _d, _d]),
    "talvex_push_figures_n": (ctypes.c_int, [_p, _s, _n, _i64, _d, _d, _d]),
    "talvex_line": (ctypes.c_int, [_p, ctypes.c_int32, _buf, _n, _len]),
    "talvex_peak_line": (ctypes.c_int, [_p, ctypes.c_int32, _buf, _n, _len]),
    "talvex_summary": (ctypes.c_int, [_p, _buf, _n, _len]),
    "talvex_phases_text": (ctypes.c_int, [_p, _buf, _n, _len]),
    "talvex_lifetime_peak_kib": (ctypes.c_int, [_p, ctypes.POINTER(ctypes.c_double)]),
    "talvex_monitor_record_head_n": (ctypes.c_int, [_p, _strs, _lens, _strs, _lens, _n, _buf,
                                                    _n, _len]),
    "talvex_record_line": (ctypes.c_int, [_p, ctypes.c_int32, _buf, _n, _len]),
    "talvex_size": (ctypes.c_int, [_p, _len, _len]),
    "talvex_count": (ctypes.c_int, [_p, _len]),
    "talvex_at": (ctypes.c_int, [_p, ctypes.c_int32, ctypes.POINTER(CheckpointInfo)]),
    "talvex_phases": (ctypes.c_int, [_p, ctypes.POINTER(PhaseInfo), _n, _len]),
    "talvex_enter_n": (ctypes.c_int, [_p, _s, _n, _i64]),
    "talvex_enter_figures_n": (ctypes.c_int, [_p, _s, _n, _i64, _d, _d, _d]),
    "talvex_leave": (ctypes.c_int, [_p, _i64]),
    "talvex_leave_n": (ctypes.c_int, [_p, _s, _n, _i64]),
    "talvex_leave_figures_n": (ctypes.c_int, [_p, _s, _n, _i64, _d, _d, _d]),
    "talvex_regions": (ctypes.c_int, [_p, ctypes.POINTER(RegionInfo), _n, _len]),
    "talvex_regions_text": (ctypes.c_int, [_p, _buf, _n, _len]),
    "talvex_region_line": (ctypes.c_int, [_p, ctypes.c_int32, _buf, _n, _len]),
    "talvex_begin_n": (ctypes.c_int, [_p, _s, _n, _i64, _buf, _n, _len]),
    "talvex_end": (ctypes.c_int, [_p, _i64, _buf, _n, _len]),
    "talvex_memory_limit": (ctypes.c_int, [ctypes.POINTER(Limit)]),
    "talvex_strerror": (ctypes.c_char_p, [ctypes.c_int]),
    "talvex_version": (ctypes.c_char_p, []),
}

# The monitor's clock: nanoseconds of any epoch, called with the context given beside it.
CLOCK = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p)

# Calls of later releases, set where the library has them (None where it has not).
LATER_PROTOTYPES = {
    "talvex_set_clock": (ctypes.c_int, [_p, CLOCK, ctypes.c_void_p]),
}


class Library:
    """A loaded libtalvex: ``path`` is where it was loaded from (as the loader resolved it),
    ``how`` which step of the lookup found it, and every call of PROTOTYPES is an attribute
    with its prototype set."""

    def __init__(self, dll, path, how):
        missing = [name for name in PROTOTYPES if not hasattr(dll, name)]
        if missing:
            raise OSError("%s is not a libtalvex of release 1.4 or later: it lacks %s"
                          % (path, ", ".join(missing)))
        for name, (restype, argtypes) in PROTOTYPES.items():
            function = getattr(dll, name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)
        # talvex_push_n without ctypes' conversion of its arguments, for the checkpoint's hot
        # path, which builds each one as the ctypes object of its C type itself (the message
        # as bytes): that spares a fifth of what a call through ctypes costs.
        self.talvex_push_n_unconverted = dll["talvex_push_n"]
        for name, (restype, argtypes) in LATER_PROTOTYPES.items():
            function = getattr(dll, name, None)
            if function is not None:
                function.restype = restype
                function.argtypes = argtypes
            setattr(self, name, function)
        self.talvex_push_n_unconverted.restype = ctypes.c_int
        # talvex_checkpoint_record_n (release 1.5 and later; None in an older library, whose
        # callers take the calls it stands for), called the same way: a checkpoint of a
        # streamed monitor, its record line and the next step's begin line in one crossing.
        try:
            self.talvex_checkpoint_record_n_unconverted = dll["talvex_checkpoint_record_n"]
        except AttributeError:
            self.talvex_checkpoint_record_n_unconverted = None
        else:
            self.talvex_checkpoint_record_n_unconverted.restype = ctypes.c_int
        self.dll = dll
        self.how = how
        self.path = _loaded_path(dll, path)
        self.version = self.talvex_version().decode("ascii", "replace")


def _loaded_path(dll, fallback):
    """The file the loader mapped for `dll` (dladdr of one of its functions), else `fallback`."""

    class DlInfo(ctypes.Structure):
        _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                    ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]

    try:
        dladdr = ctypes.CDLL(None).dladdr
    except (OSError, AttributeError):
        return fallback
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(DlInfo)]
    dladdr.restype = ctypes.c_int
    info = DlInfo()
    address = ctypes.cast(dll.talvex_version, ctypes.c_void_p).value
    if dladdr(address, ctypes.byref(info)) == 0 or not info.dli_fname:
        return fallback
    return os.fsdecode(info.dli_fname)


def _open(path, how):
    return Library(ctypes.PyDLL(path), path, how)


def _configured_path():
    """The path the install wrote into talvex/_paths.py; None without that module."""
    try:
        from . import _paths
    except ImportError:
        return None
    path = getattr(_paths, "LIBRARY", None)
    if not path:
        return None
    path = os.fspath(path)
    if not os.path.isabs(path):
        path = os.path.join(os.path.dirname(os.path.abspath(_paths.__file__)), path)
    return os.path.normpath(path)


def load():
    """Loads libtalvex by the lookup of this module's description. Raises
    LibraryNotFoundError naming what each step gave."""
    said = []
    explicit = os.environ.get(ENVIRONMENT)
    if explicit:
        try:
            return _open(explicit, ENVIRONMENT)
        except OSError as e:
            said.append("%s=%s does not load: %s" % (ENVIRONMENT, explicit, e))
            said.append("the path configured at install (talvex/_paths.py) and the system's "
                        "search for %s were not tried, since %s is set" % (SONAME, ENVIRONMENT))
            raise LibraryNotFoundError(_not_found(said)) from None
    said.append("%s is not set" % ENVIRONMENT)
    configured = _configured_path()
    if configured is None:
        said.append("no path was configured at install (talvex/_paths.py is absent)")
    else:
        try:
            return _open(configured, "the path configured at install")
        except OSError as e:
            said.append("the path configured at install (talvex/_paths.py), %s, does not "
                        "load: %s" % (configured, e))
    try:
        return _open(SONAME, "the system's search for " + SONAME)
    except OSError as e:
        said.append("the system's search for %s failed: %s" % (SONAME, e))
    launcher, installed = _path_install()
    if launcher is None:
        said.append("no installed talvex-plot is on PATH")
    elif installed is None:
        said.append("%s names no library of its install" % launcher)
    else:
        try:
            return _open(installed, "the install of " + launcher)
        except OSError as e:
            said.append("the library of the install of %s, %s, does not load: %s"
                        % (launcher, installed, e))
    raise LibraryNotFoundError(_not_found(said))


_PACKAGE_DIR_LINE = re.compile(r'^PACKAGE_DIR = "((?:[^"\\]|\\.)*)"', re.MULTILINE)


def _path_install():
    """(the first installed talvex-plot on PATH, the library its install configured), either
    None where there is none. An installed launcher is one whose PACKAGE_DIR line the install
    set; a source tree's and pip's launchers have none and are passed over."""
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        if not folder:
            continue
        launcher = os.path.join(folder, "talvex-plot")
        try:
            with open(launcher, "rb") as f:
                head = f.read(8192).decode("utf-8", "replace")
        except OSError:
            continue
        found = _PACKAGE_DIR_LINE.search(head)
        if found is None:
            continue
        package = ast.literal_eval('"%s"' % found.group(1))  # the line is Python's
        package = os.path.join(os.path.dirname(os.path.realpath(launcher)), package)
        paths = os.path.join(package, "talvex", "_paths.py")
        try:
            with open(paths, encoding="utf-8") as f:
                configured = re.search(r'^LIBRARY = "([^"]*)"$', f.read(), re.MULTILINE)
        except OSError:
            configured = None
        if configured is None or not configured.group(1):
            return launcher, None
        library = os.path.join(os.path.dirname(paths), configured.group(1))
        return launcher, os.path.normpath(library)
    return None, None


def _not_found(said):
    # The way out first, on a line of its own: a package installed by pip (or run from a source
    # tree) knows no install of the library, and this is the one setting it needs.
    return ("talvex: cannot load %s: set %s to it, e.g. export %s=<prefix>/lib/%s for the "
            "prefix talvex was installed to (or install talvex where the loader finds it: its "
            "lib folder in LD_LIBRARY_PATH or the loader's cache, see ldconfig)\n"
            % (SONAME, ENVIRONMENT, ENVIRONMENT, SONAME) + "; ".join(said))


_lock = threading.Lock()
_library = None


def library():
    """The loaded Library, loading it on the first call (see load())."""
    global _library
    if _library is None:
        with _lock:
            if _library is None:
                _library = load()
    return _library


def strerror(status):
    """talvex_strerror(status) as text; without a library, a text of the binding's own."""
    lib = _library
    if lib is None:
        return "talvex status %d" % status
    return lib.talvex_strerror(status).decode("utf-8", "replace")


def text(call, name, *args, room=256):
    """The bytes that the C call `call` (named `name`) writes by snprintf's rules, with `args`
    before its (buf, cap, len) arguments: one call when the text fits into `room`, else a
    second one with room for all of it."""
    length = ctypes.c_size_t()
    while True:
        buf = ctypes.create_string_buffer(room)
        check(call(*args, buf, room, ctypes.byref(length)), name)
        if length.value < room:
            return ctypes.string_at(buf, length.value)
        room = length.value + 1
