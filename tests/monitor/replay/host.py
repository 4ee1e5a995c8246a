"""Replays a regions script (regions_script.py says its format) through the Python package's
Monitor and prints what replay_host_cpp prints: record(), the end line, regions_text() and
phases_text(), as bytes (the package's texts hold any byte, by surrogateescape). With a clock
line, the monitor gets the script's made-up clock (Monitor(clock=...)) right after checkpoint 0.

Usage: python3 host.py SCRIPT"""
import sys

import talvex


def main(path):
    mon = None
    peak = "none"
    last = None
    clock = None
    with open(path, "rb") as script:
        for raw in script:
            line = raw.rstrip(b"\n").decode("ascii")
            if not line or line.startswith("#") or line.startswith("talvex-regions-script"):
                continue
            f = line.split(" ")
            kind = f[0]
            if kind == "peak":
                peak = f[1]
                continue
            if kind == "clock":
                origin, step, jitter = (int(x) for x in f[1:4])
                readings = [0]

                def made_up_ns():
                    k = readings[0]
                    readings[0] += 1
                    return origin + k * step + k % 3 * jitter
                clock = made_up_ns
                continue
            if kind == "end":
                last = mon.end(int(f[1]))
                continue
            if kind == "start":
                mon = talvex.Monitor("start", peak=peak, stamp=int(f[1]),
                                     figures=tuple(float(x) for x in f[2:5]), clock=clock)
                continue
            name = None if f[1] == "-" else bytes.fromhex(f[1][1:])
            stamp = int(f[2])
            figures = tuple(float(x) for x in f[3:6])
            if kind == "checkpoint":
                mon.checkpoint(name, stamp, figures)
            elif kind == "enter":
                mon.enter(name, stamp, figures)
            elif kind == "leave":
                mon.leave(stamp, name, figures)
            else:
                raise SystemExit("replay host.py: no such event: " + kind)
    out = mon.record() + last + "\n" + mon.regions_text() + mon.phases_text()
    sys.stdout.buffer.write(out.encode("utf-8", "surrogateescape"))


if __name__ == "__main__":
    main(sys.argv[1])
