"""talvex-plot: turn talvex records and logs into a picture of a job's time and memory, a table
of its phases, CSV, or a trace for ui.perfetto.dev and chrome://tracing.

Reads, in this order of preference:
  - a record (JSON Lines whose first line is {"talvex":"record",...}): exact figures, read
    as written; several records are compared, named by a label;
  - a job record of talvex_mpi ({"talvex":"job",...});
  - text that holds talvex reports: a combined summary, a lone log's summary or the lines it
    printed as it goes, the checkpoint texts ("Time: TICK: ..." / "Memory: MEM: ..."), an MPI
    job summary ("Job summary: ..."), and "PEAK: " lines of a peak log, also when a logging
    framework or a launcher (mpirun --tag-output, srun --label, -prepend-rank) put a prefix
    before each line.

Several records: those whose labels are the same apart from "rank" are the ranks of one job,
compared rank by rank (--phases: min-max over the ranks, the imbalance); others are runs of
their own (write a "run" label to tell runs apart), and --phases shows each run's totals side
by side.

Text is read right or not at all: time and memory lines pair only when they hold the same
checkpoints; a log whose decimal mark cannot be told (a figure such as "164.932K" with no
other evidence) is refused, with the advice to write records; lines of several ranks are
split into one run per rank, and runs appended to one log into one run each. Records need
none of this: write them where you can.

A record that did not finish (a host that streams begin and end lines, killed before its end
line) is named on standard error, whatever is written, one line per record, and in the
picture's title:
  <label>: ended inside step <k> "<message>", begun <ms> ms after start[, in region
  <path>]; at checkpoint <k-1> the limit counted <KiB>K, <percent>% of <limit>K (<source>)
("ended after checkpoint <k-1> "<message>"" where no step was in flight; the part after ";"
only where the record names a memory limit). The picture draws the limit and hatches the
step in flight, the CSV gains limit_used_kib, oom_kills and a last row for that step, the
trace a counter of the limit and an instant event where the record ended. Records without
begin and end lines are never taken for unfinished.

No output ever replaces an input (the same file under any name: a link, "./" before it, a
standard input redirected from it), and an existing file that reads as a record or a text log
is replaced by an output only with --force; either is bad usage.

The commands "compare", "check" and "report" (an HTML page of runs) are the first argument; a
log of that name is given as ./check, after an option, or after "--" (talvex-plot -- check -o
check.png).

Exit status: 0 on success, 1 on bad input or an output that cannot be written (one line on
standard error naming the file and line), 2 on bad usage. Notes (a cut last record line,
steps left out of a trace) and the lines of unfinished records go to standard error and do
not change the status.
"""

import argparse
import os
import stat
import subprocess
import sys

from .model import PROG, ReportError, note, tell

SUBCOMMANDS = ("compare", "check", "report")
RERUN_MARK = "TALVEX_PLOT_RERUN"  # set in the environment of a run under another python3


def _parser():
    parser = argparse.ArgumentParser(
        prog=PROG, description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="Examples:\n"
               "  %(prog)s job.jsonl -o job.png                the picture of one record\n"
               "  %(prog)s rank*.jsonl -o ranks.svg            the ranks compared\n"
               "  %(prog)s rank*.jsonl --trace job.json        for ui.perfetto.dev\n"
               "  %(prog)s rank*.jsonl --phases -o phases.png  where the time goes\n"
               "  %(prog)s --csv job.jsonl > job.csv           one CSV row per checkpoint\n"
               "  %(prog)s rank*.jsonl --regions -o tree.png   the regions' tree\n"
               "  %(prog)s job.jsonl -o - --format svg         the picture to standard output\n"
               "  ./job | %(prog)s -o job.pdf                  text from standard input")
    parser.add_argument("logs", nargs="*", metavar="LOG",
                        help="a record, or a file holding talvex reports; '-' or none reads "
                             "standard input")
    parser.add_argument("-o", "--output", metavar="OUT",
                        help="the picture to write (.png, .svg or .pdf, or --format); with "
                             "--csv, the CSV file instead of standard output; '-' is standard "
                             "output")
    parser.add_argument("--format", choices=("png", "svg", "pdf"),
                        help="the picture's format (default: the extension of OUT; needed for "
                             "-o -)")
    parser.add_argument("--csv", action="store_true",
                        help="write CSV instead of a picture: one row per checkpoint (one LOG; "
                             "a record adds its stamps and exact microseconds), or with "
                             "--phases one row per phase")
    parser.add_argument("--phases", action="store_true",
                        help="the phase totals (every step charged to its message) instead of "
                             "the checkpoints: a bar per phase, min-max over the ranks of a "
                             "job, side by side over runs")
    parser.add_argument("--regions", action="store_true",
                        help="the regions (the enter and leave lines of records) instead of "
                             "the checkpoints: with --csv one row per region path, else the "
                             "picture of their tree (each region's time within its parent's, "
                             "its peak beside it)")
    parser.add_argument("--trace", metavar="OUT.json",
                        help="write a Chrome trace event file (ui.perfetto.dev, "
                             "chrome://tracing): a track per LOG, an event per step; '-' is "
                             "standard output")
    parser.add_argument("--absolute", action="store_true",
                        help="in the trace, place steps by their stamps, not from each "
                             "record's checkpoint 0")
    parser.add_argument("--label", metavar="KEY",
                        help="the record label that names each run (default: rank, else the "
                             "file's path)")
    parser.add_argument("--title", help="the picture's title (default: the runs' names)")
    parser.add_argument("--force", action="store_true",
                        help="replace an existing OUT that reads as a record or a log (an "
                             "input is never replaced)")
    return parser


class UsageError(Exception):
    """Bad usage found after the arguments were parsed: one line, status 2."""


def _file_id(path):
    """(st_dev, st_ino) of the regular file a path names (links followed), or None."""
    try:
        st = os.stat(path)
    except (OSError, ValueError):
        return None
    return (st.st_dev, st.st_ino) if stat.S_ISREG(st.st_mode) else None


def _stdin_id():
    try:
        st = os.fstat(0)
    except (OSError, ValueError):
        return None
    return (st.st_dev, st.st_ino) if stat.S_ISREG(st.st_mode) else None


SNIFF_BYTES = 1 << 20  # how much of an existing output is read to tell whether it is a log


def _reads_as_input(path):
    """Whether an existing regular file reads as a record (its first line a record head) or
    as a text log (a line of its first megabyte holds a talvex report)."""
    from .records import is_record_head
    from . import text
    try:
        with open(path, "rb") as f:
            data = f.read(SNIFF_BYTES)
    except OSError:
        return False
    if is_record_head(data.split(b"\n", 1)[0]):
        return True
    lines = data.decode("utf-8", errors="surrogateescape").split("\n")
    return any(text.is_report_line(line) for line in lines)


def check_outputs(outputs, inputs, force):
    """Raises UsageError where an output would replace one of the inputs (compared as files:
    device and inode, so that a link or another spelling of a path is the same file), where
    two outputs are one file, or where an existing output reads as a record or a log and
    force is not given. outputs: [(option, path)]; "-" and files that are no regular files
    (a FIFO, /dev/stdout) are written in place and not checked."""
    ids = {}
    for path in inputs:
        file_id = _stdin_id() if path == "-" else _file_id(path)
        if file_id is not None:
            ids.setdefault(file_id, "standard input" if path == "-" else path)
    seen = {}
    for option, path in outputs:
        if path is None or path == "-":
            continue
        file_id = _file_id(path)
        if file_id is None:
            continue
        if file_id in ids:
            same = ids[file_id]
            raise UsageError("%s %s would replace the input %s%s; name another output" % (
                option, path, same, "" if same == path else " (the same file)"))
        if file_id in seen:
            raise UsageError("%s %s and %s %s are the same file" % (
                seen[file_id][0], seen[file_id][1], option, path))
        seen[file_id] = (option, path)
        if not force and _reads_as_input(path):
            raise UsageError("%s %s exists and reads as a talvex record or log; give --force "
                             "to replace it" % (option, path))


# Runs talvex-plot in another interpreter with this very package, imported from its folder
# alone: the folder around it (a venv's site-packages, say) stays off that interpreter's path.
_RUN_THIS_PACKAGE = """\
import importlib.util, os, sys
folder = sys.argv.pop(1)
spec = importlib.util.spec_from_file_location(
    "talvex", os.path.join(folder, "__init__.py"), submodule_search_locations=[folder])
package = importlib.util.module_from_spec(spec)
sys.modules["talvex"] = package
spec.loader.exec_module(package)
from talvex.cli import main
sys.exit(main(sys.argv[1:]))
"""


def _interpreters():
    """Other Python 3 interpreters: every python3 on PATH in order, then /usr/bin/python3;
    each path once, and not the one running. Told apart by their paths, not where links lead:
    a venv's python3 links to the system's interpreter, yet sees other packages."""
    running = os.path.abspath(sys.executable) if sys.executable else None
    seen = {running}
    out = []
    for directory in os.environ.get("PATH", "").split(os.pathsep) + ["/usr/bin"]:
        candidate = os.path.abspath(os.path.join(directory or ".", "python3"))
        if candidate in seen:
            continue
        seen.add(candidate)
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            out.append(candidate)
    return out


def _has_matplotlib(interpreter):
    try:
        return subprocess.run([interpreter, "-c", "import matplotlib, numpy"],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=60).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False


def need_matplotlib(argv):
    """Returns when matplotlib can be imported. Otherwise, runs this command again under the
    first other Python 3 that has it (with a note on standard error), never returning; or
    raises the ReportError that says what is missing."""
    try:
        import matplotlib  # noqa: F401
        import numpy  # noqa: F401
        return
    except ImportError:
        pass
    here = sys.executable or "this python3"
    if not os.environ.get(RERUN_MARK):
        for candidate in _interpreters():
            if not _has_matplotlib(candidate):
                continue
            note("matplotlib is not installed for %s; running under %s, which has it" %
                 (here, candidate))
            env = dict(os.environ)
            env[RERUN_MARK] = here
            try:
                sys.stdout.flush()
            except (AttributeError, OSError, ValueError):
                pass
            folder = os.path.dirname(os.path.abspath(__file__))
            try:
                os.execve(candidate, [candidate, "-c", _RUN_THIS_PACKAGE, folder] + list(argv),
                          env)
            except OSError as e:
                raise ReportError("%s: cannot run: %s" % (candidate, e.strerror or e))
    raise ReportError("matplotlib and NumPy are not installed for %s (Debian: "
                      "python3-matplotlib), nor for another python3 on PATH or /usr/bin/python3;"
                      " --csv and --trace work without them" % here)


def _subcommand(argv):
    """talvex-plot compare|check ...: talvex.compare.main(argv, load_runs), where argv starts
    with the command's name."""
    try:
        from . import compare
    except ModuleNotFoundError as e:
        if e.name != __package__ + ".compare":
            raise
        sys.stderr.write("%s: %s: this talvex has no such command (the compare and check "
                         "commands are not installed)\n" % (PROG, argv[0]))
        return 2
    from .records import load_runs
    if os.path.exists(argv[0]):
        note("%s is the command; to read the file of that name, write ./%s" % (argv[0], argv[0]))
    if argv[0] == "report":
        from . import report
        try:  # the pictures need matplotlib; without it anywhere, the page says so
            need_matplotlib(argv)
        except ReportError:
            pass
        status = report.main(list(argv[1:]), load_runs)
    else:
        status = compare.main(list(argv), load_runs)
    return 0 if status is None else status


def _run(argv):
    if argv and argv[0] in SUBCOMMANDS:
        return _subcommand(argv)
    parser = _parser()
    if argv and argv[0] == "--" and len(argv) > 1:
        # "--" first: the next argument is a LOG whatever its name ("check", "-o"), and
        # options may follow it.
        args = parser.parse_args(argv[2:])
        args.logs = [argv[1]] + args.logs
    else:
        args = parser.parse_args(argv)
    paths = args.logs or ["-"]
    if not args.csv and not args.output and not args.trace:
        parser.error("give -o OUT for the picture, --csv or --trace OUT.json")
    if args.csv and args.trace:
        parser.error("--csv and --trace go in separate runs")
    if args.csv and len(paths) != 1 and not (args.phases or args.regions):
        parser.error("--csv takes one LOG (or several with --phases or --regions)")
    if args.phases and args.regions:
        parser.error("--phases and --regions go in separate runs")
    if paths.count("-") > 1:
        parser.error("standard input can be read once")
    if args.output == "-" and args.trace == "-":
        parser.error("-o - and --trace - cannot both write to standard output")
    if args.format and (args.csv or not args.output):
        parser.error("--format is the format of the picture of -o OUT")
    if args.output and not args.csv and args.output == "-" and not args.format:
        parser.error("-o - writes the picture to standard output: give --format png, svg or "
                     "pdf")

    check_outputs([("-o", args.output),
                   ("--trace", args.trace)], paths, args.force)

    from . import outputs
    from .records import group_runs, name_logs, read_logs
    picture = args.output and not args.csv
    fmt = args.format
    if picture and not fmt:
        fmt = os.path.splitext(args.output)[1].lower()[1:]
        if fmt not in ("png", "svg", "pdf"):
            raise ReportError("%s: the output must end in .png, .svg or .pdf (or give "
                              "--format)" % args.output)
    if picture:
        need_matplotlib(argv)

    logs = []
    for p in paths:
        logs.extend(read_logs(p))
    name_logs(logs, args.label)
    runs = group_runs(logs, args.label)
    # Whatever is written, a record that did not finish says where it ended.
    for text in outputs.unfinished_texts(logs):
        tell(text)
    if args.csv:
        if args.phases:
            text = outputs.phases_csv_text(runs)
        elif args.regions:
            text = outputs.regions_csv_text(runs)
        elif len(logs) != 1:
            raise ReportError("%s holds %d runs (%s); --csv takes one: write a record per "
                              "rank and run" % (paths[0], len(logs),
                                                ", ".join(log.label for log in logs)))
        else:
            text = outputs.csv_text(logs[0])
        outputs.write_file(args.output or "-", lambda f: f.write(text))
        return 0
    if args.trace:
        text = outputs.trace_text(logs, args.absolute)
        outputs.write_file(args.trace, lambda f: f.write(text))
    if picture:
        from . import picture as pictures
        title = args.title
        if title is None:  # the runs' names; of many, the first and the last
            title = ", ".join(log.label for log in logs) if len(logs) <= 4 else \
                "%s \u2026 %s (%d runs)" % (logs[0].label, logs[-1].label, len(logs))
        if args.regions:
            from . import tree
            fig = tree.render_regions(runs, title)
        else:
            fig = pictures.render_phases(runs, title) if args.phases else \
                pictures.render(logs, title)
        pictures.save(fig, args.output, fmt)
    return 0


def main(argv=None):
    """The talvex-plot command: returns its exit status (0, 1 for bad input or output, 2 for
    bad usage); problems are one line on standard error, never a traceback."""
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        return _run(argv)
    except UsageError as e:
        sys.stderr.write("%s: %s\n" % (PROG, e))
        return 2
    except ReportError as e:
        sys.stderr.write("%s: %s\n" % (PROG, e))
        return 1
    except KeyboardInterrupt:
        sys.stderr.write("%s: interrupted\n" % PROG)
        return 130
    except MemoryError:
        sys.stderr.write("%s: out of memory\n" % PROG)
        return 1
    except Exception as e:  # a fault of this tool: still one line, and the status
        sys.stderr.write("%s: internal error (%s: %s); please report it with the input\n" %
                         (PROG, type(e).__name__, e))
        return 1
