#!/usr/bin/env python3
"""Checks that each part of the library includes only from the parts below it.

The folders of src/ are ordered, lowest first:
    detail < core < peak, phases, record, limits < monitor < capi, run < fortran, mpi
A source may include from its own level and from any lower one, never from a higher one: the
core knows nothing of the optional parts, and the parts of one level may share what is below
them. Public headers count as part of the folder that implements them. A folder or public
header that is not in the tables below is an error, so that a new part takes its place in the
order when it is added.

Usage: check_includes.py SOURCE_DIR
"""
import pathlib
import re
import sys

LEVELS = {
    "detail": 0,
    "core": 1,
    "peak": 2, "phases": 2, "record": 2, "limits": 2,
    "monitor": 3,
    "capi": 4, "run": 4,
    "fortran": 5, "mpi": 5,
}

# The folder that implements each public header.
HEADERS = {
    "Export.hpp": "detail",
    "TimeKeeper.hpp": "core", "MemUsage.hpp": "core", "ExecMon.hpp": "core",
    "Chrono.hpp": "core", "Version.hpp": "core",
    "PeakUsage.hpp": "peak", "Phases.hpp": "phases", "Record.hpp": "record",
    "Limits.hpp": "limits",
    "Monitor.hpp": "monitor",
    "talvex.h": "capi",
    "JobSummary.hpp": "mpi", "talvex_mpi.h": "mpi",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def main(root):
    root = pathlib.Path(root)
    errors = []
    for header in sorted((root / "inc" / "TALVEX").iterdir()):
        if header.name not in HEADERS:
            errors.append(f"inc/TALVEX/{header.name}: public header without a folder in the order")
    sources = sorted(p for p in (root / "src").rglob("*")
                     if p.is_file() and p.suffix in (".cpp", ".hpp", ".h", ".c"))
    headers = sorted((root / "inc" / "TALVEX").glob("*"))
    for path in sources + headers:
        rel = path.relative_to(root)
        if rel.parts[0] == "inc":
            own = HEADERS.get(path.name)
        else:
            own = rel.parts[1] if len(rel.parts) > 2 else None
        if own not in LEVELS:
            errors.append(f"{rel}: not in a folder of the order")
            continue
        text = path.read_text(encoding="utf-8")
        for match in INCLUDE.finditer(text):
            kind, name = match.groups()
            if kind == "<":
                if not name.startswith("TALVEX/"):
                    continue
                target = HEADERS.get(name.split("/", 1)[1])
            else:
                target = name.split("/", 1)[0] if "/" in name else own
            if target not in LEVELS:
                errors.append(f"{rel}: includes {name}, which belongs to no folder of the order")
            elif LEVELS[target] > LEVELS[own]:
                line = text.count("\n", 0, match.start()) + 1
                errors.append(f"{rel}:{line}: {own} includes {name} from the higher folder {target}")
    for error in errors:
        print(error)
    print(f"checked {len(sources) + len(headers)} files: {len(errors)} errors")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
