"""The command line (talvex.cli, run through the launcher tools/talvex-plot): one-line errors
and their status, usage errors, standard input and output, records that did not finish (also
of real jobs killed or out of memory inside a step), the commands of talvex.compare, and a
run under another python3 where matplotlib is missing."""

import contextlib
import datetime
import io
import json
import os
import signal
import subprocess
import sys
import types
import unittest

from support import (EXAMPLE, HAVE_MATPLOTLIB, PACKAGE_PARENT, PIPELINE_STEPS, TOOL, FilesTestCase,
                     cli, record, run_tool, streamed_record, talvex)


class CommandLineTest(FilesTestCase):
    def test_bad_input_gives_one_line_and_status_1(self):
        empty = self.write("plain.log", "nothing to see here\n")
        cut = self.write("cut.log", "TICK: 0 ms (this: 0 ms) s\nTICK: 5 ms (this:\n")
        cut_mem = self.write("cut_mem.log", "x\ny\nINFO MEM: total: size=5K, res=\n")
        cases = [
            ((empty, "--csv"), ("plain.log", "no talvex report")),
            ((cut, "--csv"), ("cut.log:2:",)),
            ((cut_mem, "--csv"), ("cut_mem.log:3:",)),
            ((os.path.join(self.dir.name, "missing.log"), "--csv"), ("missing.log",
                                                                     "cannot read")),
            ((self.dir.name, "--csv"), ("cannot read",)),
        ]
        for args, parts in cases:
            with self.subTest(args[0]):
                self.assert_one_line_error(run_tool(*args), *parts)

    def test_csv_from_standard_input(self):
        result = run_tool("--csv", "-", stdin=EXAMPLE.encode())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.count(b"\r\n"), 4)
        self.assertTrue(result.stdout.startswith(b"index,message,"))

    def test_usage_errors(self):
        log = self.write("job.log", EXAMPLE)
        cases = [
            ((), "give -o OUT"),
            (("a", "b", "--csv"), "--csv takes one LOG"),
            ((log, "-o", "-", "--trace", "-"), "cannot both write to standard output"),
            ((log, "-o", "-"), "give --format"),
            ((log, "--csv", "--format", "png"), "--format is the format of the picture"),
            ((log, "--trace", "t.json", "--format", "svg"), "--format"),
            (("-", "-", "--csv", "--phases"), "standard input can be read once"),
        ]
        for args, part in cases:
            with self.subTest(args):
                result = run_tool(*args, cwd=self.dir.name)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(part, result.stderr.decode())
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["job.log"])

    def test_a_closed_standard_input(self):
        for args in (("--csv",), ("--csv", "-"), ("--trace", "t.json", "-")):
            with self.subTest(args):
                result = subprocess.run([sys.executable, TOOL, *args], stdin=subprocess.DEVNULL,
                                        capture_output=True, cwd=self.dir.name,
                                        preexec_fn=lambda: os.close(0), timeout=120)
                self.assert_one_line_error(result, "standard input", "cannot read")

    def test_a_record_on_standard_input(self):
        result = run_tool("--csv", stdin=record(PIPELINE_STEPS).encode())
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.count(b"\r\n"), 7)

    @unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
    def test_output_that_cannot_be_written(self):
        log = self.write("job.log", EXAMPLE)
        result = run_tool(log, "-o", os.path.join(self.dir.name, "no", "such", "dir.png"))
        self.assert_one_line_error(result, "dir.png", "cannot write")
        result = run_tool(log, "-o", os.path.join(self.dir.name, "picture.bmp"))
        self.assert_one_line_error(result, "picture.bmp")



class OutputsAreNotInputsTest(FilesTestCase):
    """No output replaces an input, whatever the path that names it; an existing record or log
    is replaced only with --force. Either is bad usage (status 2), and nothing is written."""

    def contents(self):
        out = {}
        for name in sorted(os.listdir(self.dir.name)):
            path = os.path.join(self.dir.name, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    out[name] = f.read()
        return out

    def test_inputs_and_existing_records_are_kept(self):
        r0 = record(PIPELINE_STEPS, [("rank", "0")])
        self.write("r0.jsonl", r0)
        self.write("r1.jsonl", record(PIPELINE_STEPS, [("rank", "1")]))
        self.write("job.log", EXAMPLE)
        os.symlink("r0.jsonl", os.path.join(self.dir.name, "link.jsonl"))
        os.mkdir(os.path.join(self.dir.name, "sub"))
        cases = [  # arguments, what the line says
            (["--trace", "r0.jsonl", "r1.jsonl"], "--trace r0.jsonl exists and reads as a "
                                                  "talvex record or log; give --force"),
            (["--csv", "r0.jsonl", "-o", "r0.jsonl"], "-o r0.jsonl would replace the input "
                                                      "r0.jsonl"),
            (["--csv", "r0.jsonl", "-o", "./r0.jsonl"], "the input r0.jsonl (the same file)"),
            (["--csv", "link.jsonl", "-o", "r0.jsonl"], "the input link.jsonl (the same file)"),
            (["--csv", "sub/../r0.jsonl", "-o", "link.jsonl"], "would replace the input"),
            (["--trace", "r0.jsonl", "r0.jsonl", "--force"], "would replace the input"),
            (["--csv", "r1.jsonl", "-o", "job.log"], "-o job.log exists and reads as a talvex"),
            (["--trace", "t.json", "r1.jsonl", "--phases", "-o", "t.json"],
             "-o t.json and --trace t.json are the same file"),
        ]
        if HAVE_MATPLOTLIB:
            cases.append((["r1.jsonl", "-o", "r0.jsonl", "--format", "png"],
                          "-o r0.jsonl exists and reads"))
        before = self.contents()
        for args, part in cases:
            with self.subTest(args):
                if "t.json" in args:
                    self.write("t.json", "{}")
                result = run_tool(*args, cwd=self.dir.name)
                err = result.stderr.decode()
                self.assertEqual(result.returncode, 2, err)
                self.assertEqual(err.count("\n"), 1, err)
                self.assertIn(part, err)
                self.assertEqual({k: v for k, v in self.contents().items() if k != "t.json"},
                                 before)
        # A standard input redirected from the output file is an input too.
        with open(os.path.join(self.dir.name, "r0.jsonl"), "rb") as f:
            result = subprocess.run([sys.executable, TOOL, "--csv", "-o", "r0.jsonl"], stdin=f,
                                    capture_output=True, cwd=self.dir.name, timeout=120)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(b"would replace the input standard input", result.stderr)
        # Other files are replaced as before, and a record or log with --force.
        self.write("old.csv", "index,message\r\n")
        self.run_ok("--csv", "r1.jsonl", "-o", "old.csv", cwd=self.dir.name)
        self.run_ok("--csv", "r1.jsonl", "-o", "job.log", "--force", cwd=self.dir.name)
        self.assertTrue(self.contents()["job.log"].startswith(b"index,message,"))
        self.assertEqual(self.contents()["r0.jsonl"], r0.encode())

    def test_a_log_named_as_a_command(self):
        self.write("check", EXAMPLE)
        for args in (["./check", "--csv"], ["--csv", "check"], ["--", "check", "--csv"]):
            with self.subTest(args):
                result = self.run_ok(*args, cwd=self.dir.name)
                self.assertTrue(result.stdout.startswith(b"index,message,"))
        # The first argument "check" is the command, which reads records only; the note
        # says how to read the file.
        result = run_tool("check", "--budget", "run:total<=1s", cwd=self.dir.name)
        self.assertIn("note: check is the command; to read the file of that name, write "
                      "./check", result.stderr.decode())


class UnfinishedRecordTest(FilesTestCase):
    """A record that did not finish is named on standard error, one line per record, whatever
    is written; a finished one, and an older one without begin and end lines, are not."""

    def test_every_output_names_the_records_that_did_not_finish(self):
        steps = PIPELINE_STEPS[:4]
        self.write("inside.jsonl", streamed_record(steps, ("solving", 70000),
                                                   labels=[("run", "1")]))
        self.write("after.jsonl", streamed_record(steps, "after", labels=[("run", "2")]))
        self.write("done.jsonl", streamed_record(steps, "finished", labels=[("run", "3")]))
        self.write("old.jsonl", record(steps, [("run", "4")]))
        lines = ["talvex-plot: inside.jsonl: ended inside step 4 \"solving\", begun 70.000 ms "
                 "after start; at checkpoint 3 the limit counted 11208K, 7.5% of 150000K "
                 "(RLIMIT_AS)",
                 "talvex-plot: after.jsonl: ended after checkpoint 3 \"indexed by group\"; at "
                 "checkpoint 3 the limit counted 11208K, 7.5% of 150000K (RLIMIT_AS)"]
        every = ["inside.jsonl", "after.jsonl", "done.jsonl", "old.jsonl"]
        cases = [
            (["--trace", "-"] + every, lines),
            (["--csv", "--phases"] + every, lines),
            (["--csv", "inside.jsonl"], lines[:1]),
            (["--csv", "done.jsonl"], []),
            (["--trace", "-", "done.jsonl", "old.jsonl"], []),
        ]
        if HAVE_MATPLOTLIB:
            cases += [(["-o", "p.png"] + every, lines),
                      (["--phases", "-o", "p.svg", "after.jsonl"], lines[1:])]
        for args, want in cases:
            with self.subTest(args):
                result = self.run_ok(*args, cwd=self.dir.name)
                self.assertEqual(result.stderr.decode().splitlines(), want)


DYING_HOST = os.environ.get("TALVEX_DYING_HOST")  # tests/python/dying_host.cpp


@unittest.skipUnless(DYING_HOST, "the dying host is not built here, or the build is "
                                 "instrumented (TALVEX_DYING_HOST)")
class DyingJobTest(FilesTestCase):
    """Real jobs that die inside a step, killed or out of memory: the tool names the step, the
    time it began and the share of the limit at the last checkpoint, as the record has them."""

    def expected_line(self, name):
        """The tool's line, worked out from the record with the json module alone."""
        with open(os.path.join(self.dir.name, name), encoding="utf-8") as f:
            lines = [json.loads(line) for line in f.read().splitlines()]
        head = lines[0]
        checkpoints = [line for line in lines if "checkpoint" in line]
        begin = lines[-1]
        self.assertEqual(begin["begin"], len(checkpoints))

        def us(stamp):
            t = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%f")
            return (t - datetime.datetime(1970, 1, 1)) // datetime.timedelta(microseconds=1)
        begun = us(begin["stamp"]) - us(checkpoints[0]["stamp"])
        used = checkpoints[-1]["limit_used_kib"]
        return ('talvex-plot: %s: ended inside step %d "%s", begun %d.%03d ms after start; at '
                'checkpoint %d the limit counted %dK, %.1f%% of %dK (%s)' % (
                    name, begin["begin"], begin["message"], begun // 1000, begun % 1000,
                    len(checkpoints) - 1, used, 100.0 * used / head["limit_kib"],
                    head["limit_kib"], head["limit_source"])), head, checkpoints

    def outputs_say(self, name, line):
        for args in (["--csv"], ["--trace", "-"], ["--csv", "--phases"]) + (
                (["-o", "p.png"],) if HAVE_MATPLOTLIB else ()):
            with self.subTest(args):
                result = self.run_ok(name, *args, cwd=self.dir.name)
                self.assertEqual(result.stderr.decode().splitlines(), [line])

    def test_killed_inside_a_step(self):
        child = subprocess.Popen([DYING_HOST, "kill", "kill.jsonl"], cwd=self.dir.name,
                                 stdout=subprocess.PIPE)
        try:
            self.assertEqual(child.stdout.readline(), b"in step\n")
        finally:
            child.send_signal(signal.SIGKILL)
            child.stdout.close()
            status = child.wait(60)
        self.assertEqual(status, -signal.SIGKILL)
        line, head, checkpoints = self.expected_line("kill.jsonl")
        self.assertIn('ended inside step 2 "waiting to be killed"', line)
        self.assertTrue(head["limit_source"])  # the host set RLIMIT_AS: some limit binds
        self.outputs_say("kill.jsonl", line)

    def test_out_of_memory_under_rlimit_as(self):
        child = subprocess.run([DYING_HOST, "alloc", "alloc.jsonl"], cwd=self.dir.name,
                               capture_output=True, timeout=120)
        self.assertEqual(child.returncode, -signal.SIGABRT, child.stderr)
        self.assertIn(b"std::bad_alloc", child.stderr)
        line, head, checkpoints = self.expected_line("alloc.jsonl")
        self.assertIn('ended inside step 2 "allocating until it fails"', line)
        self.assertEqual(head["limit_source"], "RLIMIT_AS")
        # The limit: the total size when it was set, plus 64 MiB; its use, the total size.
        self.assertLess(0, head["limit_kib"] - checkpoints[0]["size_kib"], 65536)
        self.assertEqual(checkpoints[-1]["limit_used_kib"], checkpoints[-1]["size_kib"])
        self.assertTrue(line.endswith("(RLIMIT_AS)"), line)
        self.outputs_say("alloc.jsonl", line)

    def test_a_finished_job_is_not_reported(self):
        subprocess.run([DYING_HOST, "finish", "done.jsonl"], cwd=self.dir.name, check=True,
                       timeout=120)
        for args in (["--csv"], ["--trace", "-"]):
            self.assertEqual(self.run_ok("done.jsonl", *args, cwd=self.dir.name).stderr, b"")
        self.assertEqual(talvex.read(os.path.join(self.dir.name, "done.jsonl"))
                         .to_rows()["meta"][0]["finished"], True)


class CompareCommandTest(FilesTestCase):
    def test_compare_and_check_through_the_launcher(self):
        # talvex-plot hands its reader to talvex.compare, which reads with it.
        steps = [("start", 0, 1, 1), ("solve", 1000, 1, 1)]
        base = [self.write("b%d.jsonl" % i, record(steps, [("run", "b%d" % i)]))
                for i in range(3)]
        new = [self.write("n%d.jsonl" % i, record([steps[0], ("solve", 2000 + i, 1, 1)],
                                                  [("run", "n%d" % i)])) for i in range(3)]
        result = self.run_ok("compare", *base, "--against", *new, "--json")
        doc = json.loads(result.stdout)
        solve = [r for r in doc["phases"] if r["message"] == "solve"][0]
        self.assertEqual((solve["base_median"], solve["new_median"]), (1.0, 2.001))
        result = run_tool("check", *new, "--budget", "phase:solve<=1ms")
        self.assertEqual(result.returncode, 3, result.stderr)
        # The same reader's errors: one line, status 1.
        self.assert_one_line_error(run_tool("check", self.write("t.log", EXAMPLE), "--budget",
                                            "run:total<=1s"), "not a talvex record")


class SubcommandTest(unittest.TestCase):
    """talvex-plot compare|check ...: talvex.compare's main(argv, load_runs), where present."""

    def call(self, argv):
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            status = cli.main(argv)
        return status, err.getvalue()

    def test_the_commands_go_to_talvex_compare(self):
        calls = []

        def main(argv, load_runs):
            calls.append((argv, load_runs))
            return 3 if argv[0] == "check" else None
        fake = types.ModuleType("talvex.compare")
        fake.main = main
        saved = sys.modules.get("talvex.compare")
        sys.modules["talvex.compare"] = fake
        try:
            self.assertEqual(self.call(["compare", "a.jsonl", "b.jsonl"]), (0, ""))
            self.assertEqual(self.call(["check", "--max", "5", "a.jsonl"]), (3, ""))
        finally:
            if saved is None:
                del sys.modules["talvex.compare"]
            else:
                sys.modules["talvex.compare"] = saved
        from talvex.records import load_runs
        self.assertEqual(calls, [(["compare", "a.jsonl", "b.jsonl"], load_runs),
                                 (["check", "--max", "5", "a.jsonl"], load_runs)])

    def test_without_talvex_compare(self):
        saved = sys.modules.get("talvex.compare")
        sys.modules["talvex.compare"] = None  # as if it were not installed
        try:
            status, err = self.call(["compare", "a.jsonl"])
        finally:
            if saved is None:
                del sys.modules["talvex.compare"]
            else:
                sys.modules["talvex.compare"] = saved
        self.assertEqual(status, 2)
        self.assertIn("compare: this talvex has no such command", err)


@unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
class OtherInterpreterTest(FilesTestCase):
    """A python3 without matplotlib first on PATH (a venv's, a version manager's): the picture
    is drawn by running again under the first other python3 that has it, with a note."""

    def setUp(self):
        super().setUp()
        self.venv = os.path.join(self.dir.name, "venv")
        # A venv's python3 links to this interpreter, yet does not see its matplotlib.
        made = subprocess.run([sys.executable, "-m", "venv", "--without-pip", self.venv],
                              capture_output=True, timeout=120)
        if made.returncode != 0:
            self.skipTest("cannot make a venv: %s" % made.stderr.decode().strip())
        self.python = os.path.join(self.venv, "bin", "python3")
        lacks = subprocess.run([self.python, "-c", "import matplotlib"], capture_output=True)
        if lacks.returncode == 0:
            self.skipTest("the venv sees matplotlib")
        self.log = self.write("job.log", EXAMPLE)
        self.env = dict(os.environ, PYTHONPATH=PACKAGE_PARENT,
                        PATH=os.pathsep.join([os.path.dirname(self.python),
                                              os.path.dirname(sys.executable)]))

    def test_run_again_under_the_python3_that_has_it(self):
        for how in (["-m", "talvex.plot"], [TOOL]):
            with self.subTest(how[0]):
                out = os.path.join(self.dir.name, "job%d.png" % len(how))
                result = subprocess.run([self.python, *how, "-", "-o", out], input=EXAMPLE.encode(),
                                        capture_output=True, env=self.env, timeout=240)
                err = result.stderr.decode()
                self.assertEqual(result.returncode, 0, err)
                self.assertIn("note: matplotlib is not installed for %s; running under " %
                              self.python, err)
                self.assertEqual(err.count("\n"), 1, err)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_the_error_when_none_has_it(self):
        env = dict(self.env, TALVEX_PLOT_RERUN="1")  # as in the run again: never a loop
        result = subprocess.run([self.python, "-m", "talvex.plot", self.log, "-o", "x.png"],
                                capture_output=True, env=env, cwd=self.dir.name, timeout=240)
        self.assert_one_line_error(result, "matplotlib", "not installed for %s" % self.python,
                                   "--csv and --trace work without them")
        # CSV needs none of it.
        result = subprocess.run([self.python, "-m", "talvex.plot", "--csv", self.log],
                                capture_output=True, env=env, timeout=240)
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
