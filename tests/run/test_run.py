"""talvex-run on real children: its records read back by the package's reader, its exit
status, what talvex-plot, compare and check make of them.

Environment: TALVEX_RUN (the program), TALVEX_RUN_HELPER (tests/run/run_helper.cpp),
TALVEX_PLOT (the source tree's launcher); scratch files go to TMPDIR."""

import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from talvex.records import read_record
from talvex import runs

RUN = os.environ["TALVEX_RUN"]
HELPER = os.environ["TALVEX_RUN_HELPER"]
PLOT = os.environ["TALVEX_PLOT"]
MIB = 1024


def lines_of(path):
    with open(path, "rb") as f:
        return [json.loads(line) for line in f.read().splitlines() if line.strip()]


class RunCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="talvex-run-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.n = 0

    def run_wrapped(self, command, *options, input_env=None, timeout=60):
        """Runs talvex-run; returns (exit status, stdout, stderr, record path)."""
        self.n += 1
        out = os.path.join(self.dir, "r%d.jsonl" % self.n)
        env = dict(os.environ)
        env.update(input_env or {})
        p = subprocess.run([RUN, "-o", out, *options, "--", *command], capture_output=True,
                           text=True, timeout=timeout, env=env, cwd=self.dir)
        return p.returncode, p.stdout, p.stderr, out

    def read(self, path):
        with open(path, "rb") as f:
            return read_record(f.read(), os.path.basename(path))

    def script(self, text):
        self.n += 1
        path = os.path.join(self.dir, "s%d.sh" % self.n)
        with open(path, "w") as f:
            f.write("#!/bin/sh\n" + text)
        os.chmod(path, 0o755)
        return path

    def plot(self, *args):
        return subprocess.run([sys.executable, "-B", PLOT, *args], capture_output=True,
                              text=True, timeout=120, cwd=self.dir)


class MarksTest(RunCase):
    def test_lines_become_checkpoints(self):
        long_line = "x" * 10000  # more than a pipe's atomic size
        cases = [
            # (what the script does, the mark messages expected in order)
            ('echo loaded >&$TALVEX_MARK_FD\nsleep 0.1\necho "solved it" >&$TALVEX_MARK_FD\n',
             ["loaded", "solved it"]),
            ('printf "%s\\n" ' + long_line + ' >&$TALVEX_MARK_FD\n', [long_line]),
            ('printf "no line break" >&$TALVEX_MARK_FD\n', ["no line break"]),
            ('echo one >&$TALVEX_MARK_FD\nexec 3>&-\nexec 4>&-\nsleep 0.3\necho after\n',
             ["one"]),
            ("sleep 0.2\n", []),
            ('echo a >&$TALVEX_MARK_FD; echo b >&$TALVEX_MARK_FD; echo c >&$TALVEX_MARK_FD\n',
             ["a", "b", "c"]),
        ]
        for body, marks in cases:
            with self.subTest(body=body[:60]):
                status, _, err, out = self.run_wrapped([self.script(body)], "--interval", "0.1")
                self.assertEqual(status, 0, err)
                log = self.read(out)
                messages = log.column("message")
                self.assertEqual(messages[0], "start")
                self.assertEqual(messages[-1], "exit")
                self.assertEqual([m for m in messages[1:-1] if m != "sample"], marks)
                self.assertTrue(log.finished)
                self.assertEqual(log.end_status["exit_status"], 0)

    def test_descendants_inherit_the_descriptor(self):
        body = ('sh -c \'echo child >&$TALVEX_MARK_FD\'\n'
                '"%s" mark helper\n' % HELPER)
        status, _, err, out = self.run_wrapped([self.script(body)])
        self.assertEqual(status, 0, err)
        self.assertEqual([m for m in self.read(out).column("message")[1:-1] if m != "sample"],
                         ["child", "helper"])

    def test_record_reads_as_the_library_writes_it(self):
        status, _, err, out = self.run_wrapped([self.script("sleep 0.3\n")], "--interval",
                                               "0.1", "--label", "run=r1")
        self.assertEqual(status, 0, err)
        head, *rest = lines_of(out)
        self.assertEqual(list(head)[:6], ["talvex", "version", "labels", "peak_reset",
                                          "peak_exact", "limit_kib"])
        self.assertEqual(list(head["labels"]), ["run", "command", "host"])
        self.assertIn(head["peak_source"], ("cgroup", "samples"))
        checkpoints = [line for line in rest if "checkpoint" in line]
        self.assertGreaterEqual(len(checkpoints), 4)
        for c in checkpoints:
            self.assertGreaterEqual(c["peak_kib"], c["resident_kib"])
            self.assertEqual(list(c)[-1], "processes")
        self.assertIn("end", rest[-1])
        self.assertIn("wrapper_cpu_us", rest[-1])
        # Every checkpoint but the last follows a begin line naming it.
        for k in range(1, len(checkpoints)):
            self.assertEqual(rest[rest.index(checkpoints[k]) - 1].get("begin"), k)


class PeakTest(RunCase):
    def setUp(self):
        super().setUp()
        if os.environ.get("TALVEX_TEST_SANITIZE"):
            # The helper is built with the sanitizer too: its shadow memory grows with the
            # pages it touches and slows the touching down, so that its spike is neither 200
            # MiB nor over within one interval.
            self.skipTest("the spike's figures are the helper's own only without a sanitizer "
                          "(built with %s)" % os.environ["TALVEX_TEST_SANITIZE"])

    def spike_run(self, interval, *options):
        status, stdout, err, out = self.run_wrapped(
            [HELPER, "spike", "200", "300", "700"], "--interval", interval, *options)
        self.assertEqual(status, 0, err)
        begun_us, ended_us = map(int, stdout.split())
        return self.read(out), lines_of(out)[0], begun_us, ended_us

    def assert_exact(self, log, ended_us):
        stamps = [_epoch_us(s) for s in log.column("stamp")]
        peaks = log.column("peak_kib")
        # The interval the spike ended in holds it; the ones after hold their own.
        k = next(i for i, s in enumerate(stamps) if s >= ended_us)
        self.assertGreaterEqual(peaks[k], 200 * MIB, peaks)
        for i in range(k + 1, len(peaks)):
            self.assertLess(peaks[i], 100 * MIB, (i, peaks))
        for i in range(1, k - 1):
            self.assertLess(peaks[i], 100 * MIB, (i, peaks))

    def test_cgroup_of_its_own(self):
        log, head, _, ended_us = self.spike_run("0.25")
        if head["peak_source"] != "cgroup":
            self.skipTest("no cgroup of its own here: " + head["peak_note"])
        self.assertTrue(head["peak_exact"])
        self.assert_exact(log, ended_us)

    def test_process_marks_reset_from_outside(self):
        log, head, _, ended_us = self.spike_run("0.25", "--exact-peak", "--no-cgroup")
        self.assertEqual(head["peak_source"], "process marks")
        self.assertTrue(head["peak_exact"])
        self.assertIn("getrusage", head["peak_note"])
        self.assert_exact(log, ended_us)

    def test_sampled_misses_it_and_says_so(self):
        # Samples at 0 and 1 s; the spike is over by about 0.45 s.
        log, head, begun_us, ended_us = self.spike_run("1", "--no-cgroup")
        self.assertEqual(head["peak_source"], "samples")
        self.assertFalse(head["peak_exact"])
        self.assertIn("not a bound", head["peak_note"])
        stamps = [_epoch_us(s) for s in log.column("stamp")]
        if any(begun_us <= s <= ended_us for s in stamps):
            self.skipTest("a sample fell inside the spike (a loaded machine)")
        self.assertLess(max(log.column("peak_kib")), 100 * MIB)

    def test_tree_is_summed(self):
        status, _, err, out = self.run_wrapped([HELPER, "tree", "3", "30", "800"],
                                               "--interval", "0.2", "--no-cgroup")
        self.assertEqual(status, 0, err)
        log = lines_of(out)
        most = max((c for c in log if "checkpoint" in c), key=lambda c: c["processes"])
        self.assertEqual(most["processes"], 4)
        self.assertGreaterEqual(most["resident_kib"], 90 * MIB)


class EndingTest(RunCase):
    def test_killed_runs(self):
        cases = [
            # (command, exit status, signal name)
            ([HELPER, "abort", "100"], 128 + signal.SIGABRT, "SIGABRT"),
            ([HELPER, "sigkill", "100"], 128 + signal.SIGKILL, "SIGKILL"),
            (["sh", "-c", "exit 3"], 3, None),
        ]
        for command, want_status, want_signal in cases:
            with self.subTest(command=command):
                status, _, err, out = self.run_wrapped(command, "--label", "run=x")
                self.assertEqual(status, want_status, err)
                end = lines_of(out)[-1]
                self.assertEqual(end.get("signal"), want_signal)
                self.assertFalse(end["oom_killed"])
                log = self.read(out)
                self.assertIsNotNone(runs.ending(log))
                plot = self.plot(out, "--csv")
                self.assertEqual(plot.returncode, 0, plot.stderr)
                how = ("was ended by signal " + want_signal) if want_signal else \
                    "exited with status 3"
                self.assertIn(how, plot.stderr)
                check = self.plot("check", out, "--budget", "run:peak<=2GiB")
                self.assertNotEqual(check.returncode, 0)
                self.assertIn("did not finish", check.stderr)

    def test_finished_run_passes_check(self):
        status, _, err, out = self.run_wrapped(["sh", "-c", "sleep 0.1"], "--label", "run=a")
        self.assertEqual(status, 0, err)
        check = self.plot("check", out, "--budget", "run:peak<=2GiB")
        self.assertEqual(check.returncode, 0, check.stderr)

    def test_signals_are_passed_on(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig=sig):
                out = os.path.join(self.dir, "sig%d.jsonl" % sig)
                p = subprocess.Popen([RUN, "-o", out, "--", HELPER, "spin", "20000"],
                                     stderr=subprocess.PIPE)
                time.sleep(0.5)
                p.send_signal(sig)
                _, err = p.communicate(timeout=30)
                self.assertEqual(p.returncode, 128 + sig, err)
                self.assertEqual(lines_of(out)[-1]["signal"], signal.Signals(sig).name)

    def test_a_killed_wrapper_leaves_its_record(self):
        out = os.path.join(self.dir, "wrapper-killed.jsonl")
        # Without a cgroup of its own, which a killed talvex-run cannot remove.
        p = subprocess.Popen([RUN, "-o", out, "--interval", "0.1", "--no-cgroup", "--", HELPER,
                              "spin", "20000"], stderr=subprocess.PIPE)
        time.sleep(0.6)
        p.kill()
        p.communicate(timeout=30)
        head = lines_of(out)[0]
        os.kill(head["pid"], signal.SIGKILL)  # the child, which goes on without it
        log = self.read(out)
        self.assertGreaterEqual(log.count, 3)
        self.assertFalse(log.finished)  # streamed to its last line, and no end line
        self.assertEqual(log.in_flight["message"], "running")
        self.assertIn("ended inside step", runs.ending(log))

    def test_daemon_outlives_the_command(self):
        for kill_tree in (False, True):
            with self.subTest(kill_tree=kill_tree):
                status, stdout, err, out = self.run_wrapped(
                    [HELPER, "daemon", "3000"], *(["--kill-tree"] if kill_tree else []))
                self.assertEqual(status, 0, err)
                daemon = int(stdout.split()[0])
                end = lines_of(out)[-1]
                self.assertEqual([o["pid"] for o in end["outlived"]], [daemon])
                self.assertIn("daemon", end["outlived"][0]["command"])
                self.assertEqual(end["outlived_killed"], kill_tree)
                head = lines_of(out)[0]
                if head["peak_source"] == "cgroup":
                    # Its cgroup is gone; what outlived it goes on in talvex-run's own.
                    made = re.search(r"the cgroup (\S+), reset", head["peak_note"]).group(1)
                    self.assertFalse(os.path.exists(made), made)
                time.sleep(0.2)
                try:
                    with open("/proc/%d/stat" % daemon) as f:
                        alive = not f.read().rsplit(") ", 1)[1].startswith("Z")
                except FileNotFoundError:
                    alive = False
                self.assertEqual(alive, not kill_tree)
                if alive:
                    os.kill(daemon, signal.SIGKILL)

    def test_rank_host_and_pid_in_the_name(self):
        for env, rank in [({"OMPI_COMM_WORLD_RANK": "3"}, "3"), ({"PMI_RANK": "5"}, "5"),
                          ({"SLURM_PROCID": "7"}, "7"), ({}, None)]:
            with self.subTest(env=env):
                base = {k: "" for k in ("OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK",
                                        "SLURM_PROCID")}
                base.update(env)
                p = subprocess.run([RUN, "-o", "run.%r.%h.%p.jsonl", "--", "true"],
                                   capture_output=True, text=True, env=dict(os.environ, **base),
                                   cwd=self.dir, timeout=30)
                self.assertEqual(p.returncode, 0, p.stderr)
                name = next(n for n in os.listdir(self.dir) if n.startswith("run."))
                os.rename(os.path.join(self.dir, name), os.path.join(self.dir, "seen.jsonl"))
                parts = name.split(".")
                self.assertEqual(parts[1], rank or "0")
                self.assertEqual(parts[2], os.uname().nodename)
                labels = lines_of(os.path.join(self.dir, "seen.jsonl"))[0]["labels"]
                self.assertEqual(labels.get("rank"), rank)
                self.assertEqual(labels["host"], os.uname().nodename)


class UserTest(RunCase):
    def test_a_child_that_changes_its_user(self):
        # A process whose credentials change is no longer dumpable: its /proc files are
        # root's. talvex-run, as another user, says what it can no longer do, keeps the rest.
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv, to run talvex-run as another user")
        # The other user must reach the program and the library beside it in the build tree.
        folder = os.path.dirname(os.path.realpath(RUN))
        while folder != os.path.dirname(folder):
            if not os.stat(folder).st_mode & stat.S_IXOTH:
                self.skipTest("another user cannot reach the build tree: %s is not searchable "
                              "by others" % folder)
            folder = os.path.dirname(folder)
        os.chmod(self.dir, 0o777)
        out = os.path.join(self.dir, "user.jsonl")
        p = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            RUN, "-o", out, "--exact-peak", "--no-cgroup", "--interval", "0.1",
                            "--", HELPER, "undumpable", "500"],
                           capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("cannot be reset", p.stderr)
        log = self.read(out)
        end = lines_of(out)[-1]
        self.assertTrue(any("its mark cannot be reset" in n for n in end["not_read"]))
        self.assertGreaterEqual(log.count, 4)
        self.assertGreaterEqual(max(log.column("resident_kib")), 16 * MIB)  # still read


class MpiTest(RunCase):
    def test_one_record_per_rank(self):
        launcher = os.environ.get("TALVEX_RUN_MPIEXEC")
        if not launcher:
            self.skipTest("built without MPI: no launcher to start ranks with")
        p = subprocess.run(launcher.split() + [RUN, "-o", "run.%r.jsonl", "--label", "run=mpi",
                                               "--", "sh", "-c", "echo step >&$TALVEX_MARK_FD"],
                           capture_output=True, text=True, cwd=self.dir, timeout=120)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith("run.")),
                         ["run.0.jsonl", "run.1.jsonl"])
        for rank in (0, 1):
            head = lines_of(os.path.join(self.dir, "run.%d.jsonl" % rank))[0]
            self.assertEqual(head["labels"]["rank"], str(rank))
        # The two records are the ranks of one run.
        check = self.plot("check", "run.0.jsonl", "run.1.jsonl", "--budget", "run:peak<=2GiB")
        self.assertEqual(check.returncode, 0, check.stderr)


class BadInputTest(RunCase):
    def test_table(self):
        not_executable = os.path.join(self.dir, "plain.txt")
        with open(not_executable, "w") as f:
            f.write("echo hi\n")
        marker = os.path.join(self.dir, "started")
        cases = [
            # (options, command, status, words of the error, whether a record is left)
            ([], ["no-such-command-here"], 127, "command not found", False),
            ([], [not_executable], 126, "Permission denied", False),
            ([], [self.dir], 126, "Permission denied", False),
            ([], ["false"], 1, "", True),
            (["-o", os.path.join(self.dir, "no", "such", "dir.jsonl")],
             ["touch", marker], 125, "cannot write the record", False),
            (["--interval", "0"], ["true"], 2, "out of range", False),
            (["--interval", "5000"], ["true"], 2, "out of range", False),
            (["--interval", "-1"], ["true"], 2, "decimal", False),
            (["--interval", "1e-3"], ["true"], 2, "decimal", False),
            (["--interval", "abc"], ["true"], 2, "decimal", False),
            (["--bogus"], ["true"], 2, "unknown option", False),
            (["-o", "x.%q"], ["true"], 2, "%q", False),
            (["--label", "novalue"], ["true"], 2, "KEY=VALUE", False),
            ([], [], 2, "no command", False),
        ]
        for options, command, want, words, record in cases:
            with self.subTest(options=options, command=command):
                out = os.path.join(self.dir, "bad.jsonl")
                if os.path.exists(out):
                    os.unlink(out)
                args = [RUN, "-o", out, *options, "--", *command]
                p = subprocess.run(args, capture_output=True, text=True, timeout=30,
                                   cwd=self.dir)
                self.assertEqual(p.returncode, want, p.stderr)
                self.assertIn(words, p.stderr)
                self.assertEqual(os.path.exists(out), record)
                self.assertFalse(os.path.exists(marker))
                if record:
                    self.assertEqual(lines_of(out)[-1]["exit_status"], 1)


class OomTest(RunCase):
    """A real OOM kill in a memory cgroup: the test makes a cgroup v1 below its own with a
    64 MiB limit and runs talvex-run in it. Only as root, on a v1 memory controller."""

    def cgroup(self):
        if os.geteuid() != 0:
            self.skipTest("a real OOM kill needs root, to make a memory cgroup")
        with open("/proc/self/cgroup") as f:
            own = next((line.split(":", 2)[2].strip() for line in f if ":memory:" in line),
                       None)
        base = "/sys/fs/cgroup/memory"
        if own is None or not os.path.isdir(base + own):
            self.skipTest("no cgroup v1 memory controller here")
        path = "%s%s/talvex-run-test.%d" % (base, own.rstrip("/"), os.getpid())
        try:
            os.mkdir(path)
            with open(path + "/memory.limit_in_bytes", "w") as f:
                f.write(str(64 << 20))
        except OSError as e:
            self.skipTest("cannot make a limited memory cgroup: %s" % e)
        self.addCleanup(lambda: os.path.isdir(path) and os.rmdir(path))
        return path

    def test_real_oom_kill(self):
        path = self.cgroup()
        # In a cgroup of its own below the limited one, and in the limited one itself.
        for options in ([], ["--no-cgroup"]):
            with self.subTest(options=options):
                self.oom_kill(path, options)

    def oom_kill(self, path, options):
        out = os.path.join(self.dir, "oom.jsonl")
        # The shell moves itself into the limited cgroup, then becomes talvex-run.
        p = subprocess.run(["sh", "-c", 'echo $$ > "$1/cgroup.procs" && shift && exec "$@"', "sh",
                            path, RUN, "-o", out, "--label", "run=oom", *options, "--", HELPER,
                            "hog", "400"], capture_output=True, text=True, timeout=60)
        self.assertEqual(p.returncode, 128 + signal.SIGKILL, p.stderr)
        self.assertIn("OOM killer", p.stderr)
        head, *_, end = lines_of(out)
        self.assertEqual(head["limit_kib"], 64 * MIB)
        self.assertIn("cgroup v1 memory.limit_in_bytes", head["limit_source"])
        self.assertEqual(end["signal"], "SIGKILL")
        self.assertTrue(end["oom_killed"])
        # The count rose while it ran (a line carries it where it changed).
        lines = lines_of(out)
        first = lines[1].get("oom_kills", 0)
        counted = [c["oom_kills"] for c in lines[2:] if "oom_kills" in c]
        self.assertTrue(counted and counted[-1] > first, (first, counted))
        plot = self.plot(out, "--csv")
        self.assertIn("OOM killer", plot.stderr)
        check = self.plot("check", out, "--budget", "run:peak<=2GiB")
        self.assertIn("did not finish", check.stderr)


class ReaderTest(unittest.TestCase):
    """What the package's reader makes of talvex-run's own members."""

    HEAD = (b'{"talvex":"record","version":1,"labels":{"command":"x"},"peak_reset":"each_step",'
            b'"peak_exact":true,"limit_kib":65536,"limit_source":"cgroup v1 memory.limit_in_bytes'
            b' /a","throttle_kib":null,"requested_kib":null,"peak_source":"cgroup"}\n')
    LINE = (b'{"checkpoint":%d,"message":"%s","stamp":"2027-01-01T00:00:0%d.000000",'
            b'"from_start_us":%d,"this_us":%d,"size_kib":10,"resident_kib":5,'
            b'"size_increment_kib":0,"resident_increment_kib":0,"peak_kib":%d,'
            b'"limit_used_kib":60000%s,"processes":%d}\n')

    def record(self, end):
        return (self.HEAD + self.LINE % (0, b"start", 0, 0, 0, 5, b"", 1) +
                b'{"begin":1,"message":"running","stamp":"2027-01-01T00:00:00.000000"}\n' +
                self.LINE % (1, b"exit", 1, 1000000, 1000000, 65536, b',"oom_kills":1', 0) +
                end + b"\n")

    def test_checkpoint_lines_read_at_speed(self):
        from talvex.records import fast_columns
        lines = self.LINE % (0, b"a", 0, 0, 0, 5, b"", 3) + \
            self.LINE % (1, b"b", 1, 1, 1, 7, b',"oom_kills":2', 4)
        cols = fast_columns(lines, 2, 0)
        self.assertIsNotNone(cols)  # the writer's layout, matched without json
        self.assertEqual(cols["peak_kib"], [5, 7])
        self.assertEqual(cols["oom_kills"], [None, 2])

    def test_an_oom_kill_is_named(self):
        from talvex.outputs import unfinished_text
        cases = [
            (b'{"end":1,"stamp":null,"signal":"SIGKILL","oom_killed":true}',
             'r: was ended by signal SIGKILL after checkpoint 1 "exit"; the kernel\'s OOM '
             'killer ended it; 1 OOM kill in its cgroup since checkpoint 0'),
            (b'{"end":1,"stamp":null,"signal":"SIGKILL","oom_killed":false}',
             'r: was ended by signal SIGKILL after checkpoint 1 "exit"; 1 OOM kill in its '
             'cgroup since checkpoint 0'),
            (b'{"end":1,"stamp":null,"exit_status":0,"oom_killed":false}', None),
        ]
        for end, want in cases:
            with self.subTest(end=end):
                log = read_record(self.record(end), "r")
                log.label = "r"
                self.assertEqual(unfinished_text(log), want)
                self.assertEqual(runs.ending(log) is None, want is None)


def _epoch_us(stamp):
    import datetime
    t = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%f")
    t = t.replace(tzinfo=datetime.timezone.utc)
    return int(t.timestamp()) * 1000000 + t.microsecond


if __name__ == "__main__":
    unittest.main()
