"""talvex for Python: the monitor (talvex.Monitor, over libtalvex's C calls), and the records
and logs of talvex read into tables and drawn.

    import talvex
    mon = talvex.Monitor("start", peak="each_step")
    with mon.step("load"):     # the checkpoint "load" at the end of the block
        ...
    records = talvex.read(["rank0.jsonl", "rank1.jsonl"])
    records.meta           # one row per record: its labels and head (pandas DataFrame)
    records.checkpoints    # one row per checkpoint, keyed by record and checkpoint
    records.to_rows()      # the same as lists of dicts, without pandas
    talvex.read_text("job.log")   # a text log, under the text reader's strict rules
    talvex.load_runs(paths)       # records grouped into runs of ranks (talvex.records)

The command talvex-plot is python3 -m talvex.plot. The package needs only the standard
library; pandas (for the tables), matplotlib and NumPy (for pictures) are imported where they
are used. Errors in an input are talvex.ReportError, one line naming the file and line; every
error of the package's own is a talvex.Error (ReportError, the statuses of the library's C
calls, RegionError among them, LibraryNotFoundError, ClosedError)."""

__version__ = "1.5.0"

from .model import ReportError  # noqa: E402
from .frames import Records, read, read_text  # noqa: E402
from .records import load_runs  # noqa: E402

from .monitor import (  # noqa: E402
    Checkpoint,
    ClosedError,
    Error,
    InternalError,
    InvalidArgumentError,
    LibraryNotFoundError,
    MemoryLimit,
    MismatchError,
    Monitor,
    MpiStateError,
    NoMemoryError,
    Phase,
    RangeError,
    Region,
    RegionError,
    UnreadFigureWarning,
    library_path,
    library_version,
    memory_limit,
    now_us,
)

__all__ = ["ReportError", "Records", "read", "read_text", "load_runs", "__version__",
           "Monitor", "Phase", "Region", "Checkpoint", "MemoryLimit", "memory_limit",
           "library_version", "library_path", "now_us", "Error", "NoMemoryError", "RangeError",
           "InvalidArgumentError", "MismatchError", "MpiStateError", "InternalError",
           "LibraryNotFoundError", "ClosedError", "RegionError", "UnreadFigureWarning"]
