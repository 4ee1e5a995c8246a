"""The example pipeline's record, streamed with --record, read back with the json module.

The record holds the same checkpoints as the text the example prints, one line each after the
head, each after the begin line of its step, and the end line last; the head names the memory
limit and every line what it counted; the serialising step's peak shows the temporary buffer
that its checkpoints miss.

Usage: example_record_test.py PIPELINE [unittest options]
"""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

PIPELINE = None
COUNT = 400000  # the serialising step's buffer: 20 bytes per record, 7812.5 KiB


class ExampleRecord(unittest.TestCase):
    def test_streamed_record_matches_the_text(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "pipeline.record.jsonl")
            out = subprocess.run([PIPELINE, "--record", path, str(COUNT)], check=True,
                                 stdout=subprocess.PIPE, text=True).stdout
            with open(path, encoding="utf-8") as f:
                text = f.read()
        self.assertTrue(text.endswith("\n"))
        lines = [json.loads(line) for line in text.splitlines()]
        head, body = lines[0], lines[1:]
        self.assertEqual(head["talvex"], "record")
        self.assertEqual(head["version"], 1)
        self.assertEqual(head["labels"], {"program": "talvex_pipeline", "records": str(COUNT)})
        self.assertEqual(head["peak_reset"], "each_step")
        self.assertIsInstance(head["peak_exact"], bool)
        # The memory limit: none, or a size and where it comes from.
        self.assertEqual(list(head)[-4:], ["limit_kib", "limit_source", "throttle_kib",
                                           "requested_kib"])
        self.assertEqual(head["limit_kib"] is None, head["limit_source"] is None)

        # Checkpoint 0, then per step its begin line and its checkpoint, and the end line.
        checkpoints = [line for line in body if "checkpoint" in line]
        self.assertEqual(body[0], checkpoints[0])
        steps = body[1:-1]
        self.assertEqual([sorted(line)[0] for line in steps], ["begin", "checkpoint"] * 6)
        begins = steps[0::2]
        self.assertEqual([b["begin"] for b in begins], list(range(1, 7)))
        self.assertEqual([b["message"].split()[0] for b in begins],
                         ["generating", "sorting", "indexing", "aggregating", "serialising",
                          "freeing"])
        for b, cp in zip(begins, checkpoints[1:]):
            self.assertLessEqual(b["stamp"], cp["stamp"])
            self.assertGreaterEqual(b["stamp"], checkpoints[cp["checkpoint"] - 1]["stamp"])
        self.assertEqual(list(body[-1]), ["end", "stamp"])
        self.assertEqual(body[-1]["end"], 6)

        summary = out[out.index("Time summary:\n"):]
        ticks = re.findall(r"^TICK: (-?\d+) ms \(this: (-?\d+) ms\) (.*)$", summary, re.M)
        mems = re.findall(r"^MEM: total: size=(\d+)K, res=(\d+)K increment: .*$", summary, re.M)
        peaks = re.findall(r"^PEAK: res=(\d+)K (.*)$", summary, re.M)
        self.assertEqual(len(checkpoints), len(ticks))
        self.assertEqual(len(checkpoints), 7)
        for i, cp in enumerate(checkpoints):
            self.assertEqual(cp["checkpoint"], i)
            self.assertEqual(cp["message"], ticks[i][2])
            self.assertEqual(cp["from_start_us"] // 1000, int(ticks[i][0]))
            self.assertEqual(cp["this_us"] // 1000, int(ticks[i][1]))
            self.assertEqual((cp["size_kib"], cp["resident_kib"]),
                             (int(mems[i][0]), int(mems[i][1])))
            self.assertEqual((cp["peak_kib"], cp["message"]), (int(peaks[i][0]), peaks[i][1]))
            self.assertIn(list(cp)[9:], (["peak_kib", "limit_used_kib"],
                                         ["peak_kib", "limit_used_kib", "oom_kills"]))
            if head["limit_source"] == "RLIMIT_AS":  # it counts the total size
                self.assertEqual(cp["limit_used_kib"], cp["size_kib"])
        limit = re.findall(r"^Limit: .*$", out, re.M)
        self.assertEqual(len(limit), 1, out)
        self.assertEqual(limit[0] == "Limit: none found", head["limit_kib"] is None)
        serialised = checkpoints[5]
        self.assertTrue(serialised["message"].startswith("serialised "))
        if head["peak_exact"]:
            # The buffer came and went inside the step: only the peak shows it.
            self.assertGreaterEqual(serialised["peak_kib"],
                                    serialised["resident_kib"] + 0.9 * COUNT * 20 / 1024)

    def test_unwritable_record_fails_before_any_work(self):
        run = subprocess.run([PIPELINE, "--record", "/nonexistent/dir/r.jsonl", "10"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stdout, "")
        self.assertIn("cannot write the record", run.stderr)


if __name__ == "__main__":
    PIPELINE = sys.argv.pop(1)
    unittest.main()
