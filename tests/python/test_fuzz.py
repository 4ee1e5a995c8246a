"""The readers on malformed input (talvex.records, talvex.text): records and logs the library
wrote, mutated at random (a fixed seed, a bounded number of rounds), each give a table or one
ReportError that names the file and, for a fault in a line, the line; never another
exception."""

import os
import random
import re
import subprocess
import tempfile
import unittest

from support import (EXAMPLE, JOB_RECORD, PIPELINE_STEPS, SUMMARY, TEXTS, model, outputs,
                     phases, record, records, region_record, runs_of, streamed_record)
from talvex import regions

PIPELINE = os.environ.get("TALVEX_PIPELINE")  # the example pipeline, where it is built

JOB_TEXT = """\
Job summary: 2 processes on 1 node
Each figure is min/mean/max over the processes, and (rank r) is the lowest rank holding the max.
TICK: 0.000/0.000/0.000 ms (this: 0.000/0.000/0.000 ms, longest step: rank 0) start
MEM: res=500/505.5/510K (rank 1), size=1000/1050/1100K (rank 1), peak=600/650.25/700K (rank 1), job: res=1011K, size=2100K, fullest node: res=1011K, node peak at most 1300K start
TICK: 12.500/13.000/13.500 ms (this: 12.500/13.000/13.500 ms, longest step: rank 1) solve
MEM: res=900/905/910K (rank 1), size=1200/1250/1300K (rank 1), peak=950/960/970K (rank 1), job: res=1810K, size=2500K, fullest node: res=1810K, node peak at most 1940K solve
Peak resident: 950/960/970K (rank 1), job: 1940K
Phases:
PHASE: 12.500/13.000/13.500 ms (rank 1), imbalance 1.04, calls 1/1 solve
"""

# Figures and words a mutation puts in place of a figure or a word: huge, special, negative,
# fractional, grouped, exponent forms the readers must take or refuse by line.
SPECIAL = ["10e+308", "1e400", "-1e400", "99999999999999999999999999", "-0", "-0.0", "nan",
           "inf", "-inf", "1.5", "1,234.5", "1.234,5", "0x10", "1e-400", "12,34,568", "",
           "-", "null", "true", "\"x\"", "[]", "{}", "1e+300", "-9223372036854775809",
           "18446744073709551616", "\u00a0", "\ud800"]
NUMBER = re.compile(r"-?\d+(?:\.\d+)?(?:e[+-]?\d+)?")


def mutate(text, rng):
    """The text with one to four random faults: a figure replaced, characters cut, put in or
    swapped, a line doubled, dropped or cut, lines swapped."""
    for _ in range(rng.randint(1, 4)):
        kind = rng.randrange(8)
        lines = text.split("\n")
        if kind <= 2:
            figures = list(NUMBER.finditer(text))
            if figures:
                m = rng.choice(figures)
                text = text[:m.start()] + rng.choice(SPECIAL) + text[m.end():]
        elif kind == 3 and text:
            at = rng.randrange(len(text))
            text = text[:at] + text[at + rng.randint(1, 8):]
        elif kind == 4:
            at = rng.randrange(len(text) + 1)
            text = text[:at] + rng.choice(list('{}[]":,.-+e0159 \t\n\r\\/') + SPECIAL) + \
                text[at:]
        elif kind == 5 and len(lines) > 1:
            k = rng.randrange(len(lines))
            lines.insert(k, lines[k]) if rng.random() < 0.5 else lines.pop(k)
            text = "\n".join(lines)
        elif kind == 6 and len(lines) > 1:
            a, b = rng.randrange(len(lines)), rng.randrange(len(lines))
            lines[a], lines[b] = lines[b], lines[a]
            text = "\n".join(lines)
        elif text:
            text = text[:rng.randrange(len(text))]
    return text


def tables(logs):
    """What the tool makes of the logs read: the CSV of each, the phases, the regions, the
    trace."""
    for log in logs:
        outputs.csv_text(log)
        if log.job is None:
            phases.phases_of(log)
            regions.regions_of(log)
            outputs.regions_csv_text(runs_of([log]))
            outputs.trace_object([log])
        outputs.unfinished_text(log)


# A record with regions (one left open) and the monitor's own time on its lines.
REGION_RECORD = region_record(
    [("checkpoint", "start", 0, 100, 100, 1), ("enter", ("solve",), 1000, 100, 150, 2),
     ("enter", ("solve", "a/b"), 2000, 120, 900, 3), ("checkpoint", "it", 5000, 130, 950, 4),
     ("leave", ("solve", "a/b"), 7000, 125, 140, 5), ("leave", ("solve",), 9000, 110, 120, 6),
     ("enter", ("write",), 13000, 100, 100, 7), ("checkpoint", "w", 14000, 90, 95, 8)],
    [("rank", "0")], ("each_step", True), own=True, end=(15000, 9))


class FuzzTest(unittest.TestCase):
    ROUNDS = 2000  # per input: a few seconds in all

    def inputs(self):
        """(name, text) of real records and logs: the tests' copies of the library's output,
        and with the example pipeline built, one run of it (its text and its record)."""
        out = [("pipeline.log", EXAMPLE), ("summary.log", SUMMARY), ("texts.log", TEXTS),
               ("ranks.log", "".join("%d: %s\n" % (r, line) for line in EXAMPLE.splitlines()
                                     for r in (0, 1))),
               ("job.log", JOB_TEXT),
               ("r.jsonl", record(PIPELINE_STEPS, [("rank", "0")], peaks=[
                   9000 + i for i in range(len(PIPELINE_STEPS))])),
               ("dying.jsonl", streamed_record(PIPELINE_STEPS[:4], ("solving", 70000))),
               ("job.jsonl", JOB_RECORD), ("regions.jsonl", REGION_RECORD)]
        if PIPELINE:
            with tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, "p.jsonl")
                run = subprocess.run([PIPELINE, "--record", path, "20000"], capture_output=True,
                                     timeout=120, check=True)
                with open(path, encoding="utf-8") as f:
                    out += [("real.jsonl", f.read()), ("real.log", run.stdout.decode())]
        return out

    def test_every_mutation_reads_or_names_its_line(self):
        rng = random.Random(20270103)
        outcomes = {"table": 0, "error": 0}
        for name, text in self.inputs():
            for round_ in range(self.ROUNDS):
                mutated = mutate(text, rng)
                data = mutated.encode("utf-8", "surrogatepass")
                try:
                    tables(records.logs_of(data, name))
                    outcomes["table"] += 1
                except model.ReportError as e:
                    outcomes["error"] += 1
                    message = str(e)
                    # The file, and the line where the fault is in one line; a fault of the
                    # whole file (no report in it, no checkpoint, a decimal mark that nothing
                    # tells) has no line.
                    self.assertTrue(message.startswith(name), (message, mutated))
                    self.assertNotIn("\n", message)
                    if not re.match(re.escape(name) + r"(?: rank \d+)?(?: run \d+)?:\d+: ",
                                    message):
                        self.assertRegex(message, r"no talvex report|without checkpoints|"
                                         r"decimal mark|an empty|holds no|no timeline",
                                         (message, mutated))
                except Exception as e:  # noqa: BLE001 - what the test is about
                    self.fail("%s, round %d: %s: %s\n%r" % (name, round_, type(e).__name__, e,
                                                            mutated))
        # Both outcomes happened: the mutations reach the readers' checks, and past them.
        self.assertGreater(outcomes["table"], 100, outcomes)
        self.assertGreater(outcomes["error"], 100, outcomes)


if __name__ == "__main__":
    unittest.main()
