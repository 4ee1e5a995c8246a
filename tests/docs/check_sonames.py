#!/usr/bin/env python3
"""Checks that every SONAME the documentation names is the one the tree builds.

Each mention of libtalvex.so.N, libtalvex_mpi.so.N and libtalvex_fortran.so.N in README.md and
docs/*.md must say the SOVERSION CMakeLists.txt gives the library (PROJECT_VERSION_MAJOR,
TALVEX_MPI_SOVERSION, TALVEX_FORTRAN_SOVERSION, handed in by CTest), and docs/install.md must
name all three, so that a reader learns from it which files the loader looks for.

Usage: check_sonames.py --root SOURCE_DIR --core N --mpi N --fortran N
"""
import argparse
import pathlib
import re
import sys

SONAME = re.compile(r"libtalvex(_mpi|_fortran)?\.so\.(\d+)")


def main(argv=None):
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True, type=pathlib.Path)
    parser.add_argument("--core", required=True)
    parser.add_argument("--mpi", required=True)
    parser.add_argument("--fortran", required=True)
    args = parser.parse_args(argv)
    want = {"": args.core, "_mpi": args.mpi, "_fortran": args.fortran}
    pages = [pathlib.Path("README.md")] + sorted(
        p.relative_to(args.root) for p in (args.root / "docs").glob("*.md"))
    errors, in_install = [], set()
    for page in pages:
        text = (args.root / page).read_text(encoding="utf-8")
        for number, line in enumerate(text.split("\n"), 1):
            for match in SONAME.finditer(line):
                part = match.group(1) or ""
                if match.group(2) != want[part]:
                    errors.append(f"{page}:{number}: {match.group(0)}, but the tree builds "
                                  f"libtalvex{part}.so.{want[part]}")
                if page.as_posix() == "docs/install.md":
                    in_install.add(part)
    for part in want:
        if part not in in_install:
            errors.append(f"docs/install.md names no libtalvex{part}.so.N")
    for error in errors:
        print(error, file=sys.stderr)
    if not errors:
        print(f"SONAMEs named in {len(pages)} pages: all the tree's")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
