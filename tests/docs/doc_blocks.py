#!/usr/bin/env python3
"""Builds and runs the code blocks of the documentation and compares the output they show.

Every fenced code block in README.md and docs/*.md says in its fence what it is:

    ```cpp run                  a program: built against the library and run
    ```sh run                   shell commands: run with bash in a scratch folder
    ```text output mask=ms,kib  what the run block above printed, figures that vary masked
    ```text output file=X.jsonl the file X.jsonl that the run block above wrote
    ```sh norun: <reason>       not run here, for the reason given (listed by every run)

The first word is the language and is required. Then, in any order before `norun:`:

    run                 build and run the block (cpp, c, fortran, sh or bash)
    output              compare the block with what the run block before it printed; any
                        number of output blocks may follow one run block
    norun: <reason>     the rest of the fence is the reason; it must not be empty
    name=<id>           a name, unique in its file, by which other tests find the block (the
                        newcomer's-path test reads the README's blocks by name)
    file=<path>         on a run block: the name the source is saved under in the scratch
                        folder; on an output block: compare with this file, written by the run
                        block, instead of its standard output
    mask=<m>[,<m>...]   on an output block: figures that vary from run to run, masked on both
                        sides before comparing (see MASKS)
    ranks=<n>           on a cpp run block: an MPI program, built against the MPI companion
                        too and started as <n> ranks through mpiexec (--mpiexec); a build
                        without the companion lists it as not run

A block with no tag, an unknown word, an output block that follows no run block or a norun
block without a reason is an error. So is a run block that does not build, exits non-zero, or
whose shown output differs from what it printed. Each error names the file and line of the
block's fence.

Programs are built against the build tree's library: C++ as C++17, C as C99, both with
-Wall -Wextra -Wpedantic -Werror, Fortran with -Wall -Werror against the module; each gets an
rpath to the libraries. All run blocks of one file run in order in one scratch folder (so a
later block may use a file an earlier one wrote), with the build's programs first on PATH.

Usage: doc_blocks.py --root SOURCE_DIR --work SCRATCH_DIR --cxx CXX --cc CC
           [--fc FC --fortran-lib LIB --fortran-mod DIR] --include DIR... --lib LIB...
           [--path DIR...] [--preload LIB]
           [--mpi-include DIR... --mpi-lib LIB... --mpiexec EXE [--mpiexec-np FLAG]
            [--mpiexec-flag FLAG...]] [FILE...]
FILEs are relative to --root; without any, README.md and docs/*.md. With --preload, every block
runs (its build does not) with LD_PRELOAD=LIB: talvex.doc_blocks_clock_jump runs the blocks under
a clock that jumps, so that an output whose order follows measured times fails.
"""
import argparse
import difflib
import os
import pathlib
import re
import shutil
import subprocess
import sys

# Figures that vary from run to run. Each mask replaces what its pattern matches by '#', in the
# shown output and in the printed one alike; everything else must match exactly.
MASKS = {
    # milliseconds: the number before " ms" ("TICK: 100 ms", "149.746 ms")
    "ms": r"-?\d+(?:\.\d+)?(?= ms\b)",
    # KiB: the number before "K" ("res=3408K", "+15636K") and a JSON member "..._kib":<number>
    "kib": r"[+-]?\d+(?:\.\d+)?(?:e[+-]?\d+)?(?=K\b)|(?<=_kib\":)-?[0-9.e+-]+",
    # per cents: the number before "%" ("77.0%", "-3%")
    "pct": r"[+-]?\d+(?:\.\d+)?(?=%)",
    # microseconds: a JSON member "..._us":<number>
    "us": r"(?<=_us\":)-?[0-9.e+-]+",
    # time stamps, ISO 8601: 2026-12-22T19:49:47.566200
    "stamp": r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(?:\.\d+)?",
}

RUN_LANGUAGES = {"cpp": ".cpp", "c": ".c", "fortran": ".f90", "sh": ".sh", "bash": ".sh"}
FENCE = re.compile(r"^(\s*)(`{3,}|~{3,})(.*)$")
BLOCK_TIMEOUT = 120


class Block:
    """One fenced code block: where it is, what its fence says and what it holds."""

    def __init__(self, path, line, lang, words, text):
        self.path = path  # as shown in messages, relative to the source root
        self.line = line  # of the opening fence, from 1
        self.lang = lang
        self.text = text
        self.tag = None  # "run", "output" or "norun"
        self.reason = ""
        self.attrs = {}
        self.errors = []
        self._parse(words)

    @property
    def where(self):
        return f"{self.path}:{self.line}"

    def _parse(self, words):
        rest = words
        match = re.search(r"(?:^|\s)norun:(.*)$", words)
        if match:
            rest = words[:match.start()]
            self.tag = "norun"
            self.reason = match.group(1).strip()
            if not self.reason:
                self.errors.append("`norun:` needs a reason after it")
        for word in rest.split():
            key, eq, value = word.partition("=")
            if not eq and word in ("run", "output"):
                if self.tag is not None:
                    self.errors.append(f"two tags, {self.tag} and {word}")
                self.tag = word
            elif eq and key in ("name", "file", "mask") and value:
                self.attrs[key] = value
            elif eq and key == "ranks" and value.isdigit() and 1 <= int(value) <= 4:
                self.attrs[key] = value
            else:
                self.errors.append(f"unknown word `{word}` in the fence")
        if not self.lang:
            self.errors.append("no language: the fence's first word names it (text, cpp, sh, ...)")
        elif self.lang in ("run", "output") or self.lang.startswith(("norun", "name=", "file=")):
            self.errors.append(f"no language before `{self.lang}`: the fence's first word names it")
        if self.tag is None and not self.errors:
            self.errors.append("no tag: add `run`, `output` (after a run block) or "
                               "`norun: <reason>` to the fence")
        for mask in self.masks():
            if mask not in MASKS:
                self.errors.append(f"unknown mask `{mask}` (known: {', '.join(MASKS)})")
        if "mask" in self.attrs and self.tag != "output":
            self.errors.append("`mask=` belongs on an output block")
        if "ranks" in self.attrs and (self.tag != "run" or self.lang != "cpp"):
            self.errors.append("`ranks=` belongs on a cpp run block")
        if self.tag == "run" and self.lang not in RUN_LANGUAGES:
            self.errors.append(f"a run block is one of {', '.join(RUN_LANGUAGES)}, not {self.lang}")

    def masks(self):
        return [m for m in self.attrs.get("mask", "").split(",") if m]


def parse(text, path):
    """Returns the fenced code blocks of a markdown text, and the errors of its structure."""
    blocks, errors = [], []
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        match = FENCE.match(lines[i])
        if not match:
            i += 1
            continue
        indent, fence, info = len(match.group(1)), match.group(2), match.group(3).strip()
        if fence[0] == "`" and "`" in info:  # inline code such as ```x```, not a fence
            i += 1
            continue
        start = i
        body = []
        i += 1
        closed = False
        while i < len(lines):
            end = FENCE.match(lines[i])
            if (end and end.group(2)[0] == fence[0] and len(end.group(2)) >= len(fence)
                    and not end.group(3).strip()):
                closed = True
                break
            line = lines[i]
            body.append(line[min(indent, len(line) - len(line.lstrip(" "))):])
            i += 1
        i += 1
        if not closed:
            errors.append(f"{path}:{start + 1}: the code block is never closed")
            break
        lang, _, words = info.partition(" ")
        blocks.append(Block(path, start + 1, lang, words, "\n".join(body) + "\n" if body else ""))
    names = {}
    previous = None
    for block in blocks:
        errors.extend(f"{block.where}: {e}" for e in block.errors)
        name = block.attrs.get("name")
        if name in names:
            errors.append(f"{block.where}: the name {name} is taken by the block at {names[name]}")
        elif name:
            names[name] = block.where
        if block.tag == "output":
            if previous is None:
                errors.append(f"{block.where}: an output block must follow a run block "
                              "(only other output blocks between them)")
            block.source = previous
        elif block.tag == "run":
            previous = block
        else:
            previous = None
    return blocks, errors


def masked(text, masks):
    """The text with every figure of the given masks replaced by '#', without trailing blank
    lines."""
    for mask in masks:
        text = re.sub(MASKS[mask], "#", text)
    return text.rstrip("\n")


def compare(shown, printed, masks):
    """Returns the difference between a shown and a printed output, under the masks, as lines
    of a unified diff; empty if they agree."""
    a, b = masked(shown, masks), masked(printed, masks)
    if a == b:
        return []
    return list(difflib.unified_diff(a.split("\n"), b.split("\n"), "shown", "printed",
                                     lineterm=""))


def tail(text, lines=40):
    kept = text.rstrip("\n").split("\n")
    cut = ["..."] if len(kept) > lines else []
    return "\n".join("    " + line for line in cut + kept[-lines:])


class Runner:
    """Builds and runs the run blocks of one file in its own scratch folder."""

    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.env = dict(os.environ)
        self.env["PATH"] = os.pathsep.join(args.path + [self.env.get("PATH", "")])
        # The compilers' temporary files stay in the scratch folder too.
        self.env["TMPDIR"] = str(work / "tmp")
        libs = args.lib + args.fortran_lib
        self.libdirs = sorted({str(pathlib.Path(lib).parent) for lib in libs})
        # What the blocks run with; their builds run without the preloaded library.
        self.run_env = dict(self.env)
        if args.preload:
            self.run_env["LD_PRELOAD"] = args.preload

    def unavailable(self, block):
        """Why this build cannot run the block, or None."""
        if block.lang == "fortran" and not (self.args.fc and self.args.fortran_lib):
            return "this build has no Fortran module (TALVEX_BUILD_FORTRAN is OFF)"
        if block.lang == "c" and not self.args.cc:
            return "this build has no C compiler"
        if "ranks" in block.attrs and not (self.args.mpi_lib and self.args.mpiexec):
            return "this build has no MPI companion (TALVEX_BUILD_MPI is OFF)"
        return None

    def build_command(self, block, source, exe):
        rpath = [f"-Wl,-rpath,{d}" for d in self.libdirs]
        includes = [f"-I{d}" for d in self.args.include]
        if block.lang == "cpp" and "ranks" in block.attrs:
            rpath += [f"-Wl,-rpath,{pathlib.Path(lib).parent}" for lib in self.args.mpi_lib]
            return ([self.args.cxx, "-std=c++17", "-Wall", "-Wextra", "-Wpedantic", "-Werror"]
                    # MPI's C API alone, as talvex::mpi gives it: no C++ bindings to link.
                    + ["-DOMPI_SKIP_MPICXX=1", "-DMPICH_SKIP_MPICXX=1"]
                    + includes + [f"-isystem{d}" for d in self.args.mpi_include]
                    + [str(source), "-o", str(exe)] + self.args.mpi_lib + self.args.lib + rpath)
        if block.lang == "cpp":
            return ([self.args.cxx, "-std=c++17", "-Wall", "-Wextra", "-Wpedantic", "-Werror"]
                    + includes + [str(source), "-o", str(exe)] + self.args.lib + rpath)
        if block.lang == "c":
            return ([self.args.cc, "-std=c99", "-Wall", "-Wextra", "-Wpedantic", "-Werror"]
                    + includes + [str(source), "-o", str(exe)] + self.args.lib + rpath)
        return ([self.args.fc, "-Wall", "-Werror"] + [f"-I{d}" for d in self.args.fortran_mod]
                + [str(source), "-o", str(exe)] + self.args.fortran_lib + self.args.lib + rpath)

    def run(self, block):
        """Builds and runs a block; returns (its standard output, None) or (None, error)."""
        name = block.attrs.get("file", f"L{block.line}{RUN_LANGUAGES[block.lang]}")
        source = self.work / name
        source.parent.mkdir(parents=True, exist_ok=True)
        source.write_text(block.text, encoding="utf-8")
        if block.lang in ("sh", "bash"):
            command = ["bash", "-euo", "pipefail", str(source)]
        else:
            exe = self.work / f"L{block.line}"
            build = subprocess.run(self.build_command(block, source, exe), cwd=self.work,
                                   env=self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, check=False)
            if build.returncode != 0:
                return None, (f"{block.where}: the {block.lang} block does not build (its line 1 "
                              f"is {block.path}:{block.line + 1}):\n{tail(build.stdout)}")
            command = [str(exe)]
            if "ranks" in block.attrs:
                command = ([self.args.mpiexec, self.args.mpiexec_np, block.attrs["ranks"]]
                           + self.args.mpiexec_flag + command)
        try:
            done = subprocess.run(command, cwd=self.work, env=self.run_env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  timeout=BLOCK_TIMEOUT, check=False)
        except subprocess.TimeoutExpired:
            return None, f"{block.where}: the {block.lang} block ran longer than {BLOCK_TIMEOUT} s"
        stdout = done.stdout.decode("utf-8", "replace")
        if done.returncode != 0:
            return None, (f"{block.where}: the {block.lang} block exited with status "
                          f"{done.returncode}; its standard error:\n"
                          f"{tail(done.stderr.decode('utf-8', 'replace'))}")
        return stdout, None


def check_file(args, root, rel, work):
    """Checks one markdown file; returns (errors, not-run lines, run count, compared count)."""
    text = (root / rel).read_text(encoding="utf-8")
    blocks, errors = parse(text, rel)
    skipped, ran, compared = [], 0, 0
    if errors:
        return errors, skipped, ran, compared
    runner = Runner(args, work / re.sub(r"[^\w.-]", "_", rel))
    shutil.rmtree(runner.work, ignore_errors=True)
    (runner.work / "tmp").mkdir(parents=True)
    printed = {}  # run block -> its standard output, or None when it failed or did not run
    for block in blocks:
        if block.tag == "norun":
            skipped.append(f"{block.where} ({block.lang}): {block.reason}")
        elif block.tag == "run":
            why = runner.unavailable(block)
            if why:
                skipped.append(f"{block.where} ({block.lang} run): {why}")
                printed[block] = None
                continue
            out, error = runner.run(block)
            ran += 1
            printed[block] = out
            if error:
                errors.append(error)
        else:
            source = block.source
            out = printed.get(source)
            if out is None:
                if runner.unavailable(source):
                    skipped.append(f"{block.where} ({block.lang} output): "
                                   f"its run block at {source.where} did not run")
                continue
            target = block.attrs.get("file")
            what = f"what the {source.lang} block at {source.where} printed"
            if target:
                what = f"the file {target} that the {source.lang} block at {source.where} wrote"
                path = runner.work / target
                if not path.is_file():
                    errors.append(f"{block.where}: the {source.lang} block at {source.where} "
                                  f"wrote no file {target}")
                    continue
                out = path.read_text(encoding="utf-8", errors="replace")
            compared += 1
            diff = compare(block.text, out, block.masks())
            if diff:
                masks = ", ".join(block.masks()) or "none"
                errors.append(f"{block.where}: the output shown differs from {what} "
                              f"(masked, as #: {masks}; its line 1 is {block.path}:"
                              f"{block.line + 1}):\n" + "\n".join("    " + d for d in diff))
    return errors, skipped, ran, compared


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", required=True, type=pathlib.Path)
    parser.add_argument("--work", required=True, type=pathlib.Path)
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--cc", default="")
    parser.add_argument("--fc", default="")
    parser.add_argument("--include", action="append", default=[])
    parser.add_argument("--lib", action="append", default=[])
    parser.add_argument("--fortran-lib", action="append", default=[])
    parser.add_argument("--fortran-mod", action="append", default=[])
    parser.add_argument("--path", action="append", default=[])
    parser.add_argument("--preload", default="")
    parser.add_argument("--mpi-include", action="append", default=[])
    parser.add_argument("--mpi-lib", action="append", default=[])
    parser.add_argument("--mpiexec", default="")
    parser.add_argument("--mpiexec-np", default="-n")
    parser.add_argument("--mpiexec-flag", action="append", default=[])
    parser.add_argument("files", nargs="*")
    args = parser.parse_args(argv)
    # Paths from the command line may be relative to where the test starts; blocks run elsewhere.
    for option in ("include", "lib", "path", "fortran_lib", "fortran_mod"):
        setattr(args, option, [os.path.abspath(p) for p in getattr(args, option) if p])
    root = args.root.resolve()
    files = args.files or ["README.md"] + sorted(
        str(p.relative_to(root)) for p in (root / "docs").glob("*.md"))
    args.work.mkdir(parents=True, exist_ok=True)
    errors, skipped, ran, compared = [], [], 0, 0
    for rel in files:
        e, s, r, c = check_file(args, root, rel, args.work.resolve())
        errors += e
        skipped += s
        ran += r
        compared += c
    if skipped:
        print("blocks not run, and why:")
        for line in skipped:
            print("  " + line)
    for error in errors:
        print(error)
    print(f"{', '.join(files)}: ran {ran} blocks, compared {compared} outputs, "
          f"{len(skipped)} not run: {len(errors)} errors")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
