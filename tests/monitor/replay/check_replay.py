"""Regions from four languages against a model of their own: a table of cases, each a few
seeds, makes scripts of checkpoints and region boundaries with given figures and stamps
(regions_script.py); the C++, C, Fortran and Python hosts replay each one and must print the
same bytes (the record, the end line, the regions' tree and the phases), and the tree and the
phases must be those the model works out from the script alone, figure for figure. In the cases
with a clock, every host gives the monitor the same made-up clock: the own_us of every line and
the end's own_total_us must be the model's too, and the tree and the phases net of that time.

A script with a special stamp only C++ can replay; it is checked against the model alone. The
Fortran and the Python hosts may be left out, each with the reason, which the test prints.

Usage: check_replay.py --scratch DIR --cpp HOST --c HOST
                       (--fortran HOST | --no-fortran REASON) (--python | --no-python REASON)
The Python host runs under this interpreter, with the environment this script got."""
import argparse
import difflib
import os
import pathlib
import re
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import regions_script as rs  # noqa: E402

# name, what the case holds, the arguments of rs.make(), the seeds; every case in each peak mode.
CASES = [
    ("no_regions", "checkpoints only: depth 0, an empty tree",
     dict(depth=0, events=30), (1, 2)),
    ("flat", "regions side by side, many of them empty",
     dict(depth=1, empty=0.4), (3, 4)),
    ("deep", "random trees up to 6 regions deep",
     dict(depth=6, events=220, enter=0.55, checkpoints=0.2), (5, 6, 7)),
    ("shared", "one name entered under several parents, and within itself",
     dict(depth=4, names=[b"assemble", b"solve"], events=150), (8, 9)),
    ("escapes", "names that need escapes: /, %, control bytes, NUL, blanks, no bytes, not UTF-8",
     dict(depth=3, names=rs.ODD_NAMES, events=120), (10, 11)),
    ("nan", "NaN figures, sizes, resident sizes and peaks",
     dict(depth=4, nan=0.15, events=150), (12, 13)),
    ("empty", "mostly empty regions: left at their enter's stamp, nothing within",
     dict(depth=3, empty=0.8, events=100), (14,)),
    ("untimed", "special stamps at boundaries and checkpoints (C++ only)",
     dict(depth=4, special=0.12, events=150), (15, 16)),
    ("clock", "the host's clock: calls of 2.1, 0.9 and 2.1 us in turn, left out of every step "
     "and region", dict(depth=6, events=220, enter=0.55, checkpoints=0.2,
                        clock=(10 ** 15, 1700, 400)), (17, 18)),
    ("clock_rounding", "calls of 1.25 us: each own_us a difference of rounded running totals",
     dict(depth=3, events=150, clock=(0, 1250, 0)), (19,)),
    ("clock_back", "a clock that steps back in every third call (no time), and empty regions "
     "whose net time falls below 0", dict(depth=3, empty=0.6, events=120,
                                          clock=(-5 * 10 ** 12, 1000, 700)), (20,)),
    ("clock_escapes", "the clock with names that need escapes and NaN figures",
     dict(depth=3, names=rs.ODD_NAMES, nan=0.1, events=120, clock=(123456789, 3333, 111)),
     (21,)),
]

# Each fault of rs.FAULTS must make some case's expected text differ from what the hosts print,
# or the cases do not tell a right model from that wrong one.


def run(cmd, what):
    p = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if p.returncode != 0:
        raise SystemExit("%s exited with %d:\n%s" % (what, p.returncode,
                                                     p.stderr.decode(errors="replace")))
    return p.stdout


def parts(out, where):
    """The regions' tree and the phases of a host's output."""
    at = out.find(b"\nRegions:\n")
    ph = out.find(b"\nPhases:\n", at + 1)
    if at < 0 or ph < 0:
        raise SystemExit("%s: no tree or no phases in the output" % where)
    return out[at + 1:ph + 1], out[ph + 1:]


OWN = re.compile(rb',"own_us":([0-9]+)(?:,"own_total_us":([0-9]+))?\}$')


def record_own(out):
    """The own_us of each record line after the head (None where a line has none), and the end
    line's own_total_us."""
    lines = out[:out.find(b"\nRegions:\n")].split(b"\n")[1:]
    own = [OWN.search(line) for line in lines]
    total = own[-1].group(2) if own and own[-1] else None
    return ([int(m.group(1)) if m else None for m in own],
            int(total) if total is not None else None)


def diff(want, got):
    return "\n".join(difflib.unified_diff(want.decode(errors="backslashreplace").splitlines(),
                                          got.decode(errors="backslashreplace").splitlines(),
                                          "model", "hosts", lineterm="", n=1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scratch", required=True)
    ap.add_argument("--cpp", required=True)
    ap.add_argument("--c", required=True)
    ap.add_argument("--fortran")
    ap.add_argument("--no-fortran")
    ap.add_argument("--python", action="store_true")
    ap.add_argument("--no-python")
    a = ap.parse_args()
    scratch = pathlib.Path(a.scratch)
    scratch.mkdir(parents=True, exist_ok=True)
    hosts = [("C", [a.c])]
    if a.fortran:
        hosts.append(("Fortran", [a.fortran]))
    else:
        print("Fortran host skipped: %s" % a.no_fortran)
    if a.python:
        hosts.append(("Python", [sys.executable, "-B", str(HERE / "host.py")]))
    else:
        print("Python host skipped: %s" % a.no_python)

    failures = []
    outputs = []  # (script, C++ output) for the faults' check
    count = 0
    for name, what, kwargs, seeds in CASES:
        for peak in rs.PEAKS:
            for seed in seeds:
                script = rs.make(seed, peak=peak, **kwargs)
                script.comment = "%s, peak %s, seed %d: %s" % (name, peak, seed, what)
                path = scratch / ("%s-%s-%d.script" % (name, peak, seed))
                path.write_text(script.text(), encoding="ascii")
                out = run([a.cpp, str(path)], "the C++ host on %s" % path)
                if not script.special():
                    for host, cmd in hosts:
                        got = run(cmd + [str(path)], "the %s host on %s" % (host, path))
                        if got != out:
                            k = next(i for i in range(min(len(got), len(out)) + 1)
                                     if got[i:i + 1] != out[i:i + 1])
                            failures.append("%s: the %s host differs from C++ from byte %d: %r "
                                            "instead of %r" % (path, host, k, got[k:k + 80],
                                                               out[k:k + 80]))
                tree, phases = rs.model(script)
                got_tree, got_phases = parts(out, str(path))
                want_tree = rs.regions_text(script, tree)
                want_phases = rs.phases_text(script, phases)
                if got_tree != want_tree:
                    failures.append("%s: the regions are not the model's:\n%s"
                                    % (path, diff(want_tree, got_tree)))
                if got_phases != want_phases:
                    failures.append("%s: the phases are not the model's:\n%s"
                                    % (path, diff(want_phases, got_phases)))
                want_own = rs.record_own(script)
                got_own = record_own(out)
                if got_own != want_own:
                    k = next((i for i, (w, g) in enumerate(zip(want_own[0], got_own[0]))
                              if w != g), None)
                    failures.append("%s: the record's own time is not the model's: line %s "
                                    "after the head, own_total_us %r instead of %r"
                                    % (path, k, got_own[1], want_own[1]))
                outputs.append((script, got_tree + got_phases))
                count += 1

    for fault in rs.FAULTS:
        caught = 0
        for script, shown in outputs:
            tree, phases = rs.model(script, fault)
            if rs.regions_text(script, tree) + rs.phases_text(script, phases) != shown:
                caught += 1
        if caught == 0:
            failures.append("no case tells the model from one with the fault %s" % fault)
        else:
            print("the fault %s shows in %d of the %d scripts" % (fault, caught, count))

    print("%d scripts replayed by C++%s, against the model" %
          (count, "".join(", " + h for h, _ in hosts)))
    if failures:
        print("\n\n".join(failures))
        return 1
    print("every host printed the same bytes, and every region and phase is the model's")
    return 0


if __name__ == "__main__":
    sys.exit(main())
