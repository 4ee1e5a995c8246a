"""talvex where CI looks: the pytest plugin (talvex.pytest), the dashboards of compare and check
(talvex.dashboard) and the report page (talvex.report), the page loaded in headless Chromium.

Run under CTest (tests/python/ci.cmake) with PYTHONPATH naming the source tree's python/ folder,
TALVEX_LIBRARY the library just built and PYTHONDONTWRITEBYTECODE=1; scratch files go under
TALVEX_TEST_TMPDIR (the build folder). The plugin's tests need pytest (Debian:
python3-pytest, and python3-pytest-xdist for the workers), the browser's Chromium (Debian:
chromium); each skips with the reason where its part is missing.
"""

import csv
import html.parser
import io
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import textwrap
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
PACKAGE_DIR = os.path.join(SOURCE, "python")
if PACKAGE_DIR not in sys.path:
    sys.path.insert(0, PACKAGE_DIR)

from talvex import compare, dashboard  # noqa: E402
from test_compare import record_text, streamed_text  # noqa: E402

SCRATCH = os.environ.get("TALVEX_TEST_TMPDIR") or os.path.join(SOURCE, "build", "python-tests")
TOOL = os.path.join(SOURCE, "tools", "talvex-plot")
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def _has(module):
    return subprocess.run([sys.executable, "-c", "import " + module],
                          capture_output=True).returncode == 0


HAVE_PYTEST = _has("pytest")
HAVE_XDIST = HAVE_PYTEST and _has("xdist")
HAVE_MATPLOTLIB = _has("matplotlib, numpy")
MiB = 1024


def _scratch(case):
    os.makedirs(SCRATCH, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="ci-", dir=SCRATCH)
    case.addCleanup(shutil.rmtree, folder, True)
    return folder


def _tool(*args, cwd=None):
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, TOOL, *args], capture_output=True, text=True,
                          cwd=cwd, env=env, timeout=240)


def _records(path):
    """The lines of a record, as JSON objects."""
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


# ------------------------------------------------------------------------------------------
# The pytest plugin

SUITE = '''
import os, signal, time
import pytest

@pytest.fixture
def transient():
    # 200 MiB held during setup only: the setup step's peak, not the test's.
    data = b"x" * (200 << 20)
    return len(data)

def test_big():
    data = b"x" * (500 << 20)
    del data

def test_small_after_big():
    sum(range(1000))

def test_fixture_outside(transient):
    assert transient

@pytest.mark.parametrize("n", [1, 2, 3])
def test_param(n):
    assert n

@pytest.mark.talvex(peak="<=20MiB")
def test_peak_over():
    data = b"x" * (100 << 20)
    del data

@pytest.mark.talvex(time="<=100ms")
def test_time_over():
    time.sleep(0.3)

@pytest.mark.talvex(peak="<=4GiB", time="<=20s")
def test_within():
    pass

@pytest.mark.skipif(not os.environ.get("KILL_ME"), reason="only when asked")
def test_killed():
    os.kill(os.getpid(), signal.SIGKILL)
'''


# The forms of --talvex-steps, each as (its name, its arguments): the default is "tests".
FORMS = [("tests", ["--talvex-steps=tests"]), ("each", ["--talvex-steps=each"]),
         ("tests", [])]
NODE = "test_suite.py::"


def expected_steps(form, *tests):
    """The messages of a record's checkpoints after "session start", in `form`, for a session
    that runs `tests` and finishes: each a name, or a name and "-" for a test whose call pytest
    leaves out. "tests": a step "(fixtures)" before the first call, between two and after the
    last, and each call a step; "each": every test's setup, call and teardown."""
    if form == "tests":
        return ["(fixtures)"] + [m for t in tests if not t.endswith("-")
                                 for m in (NODE + t, "(fixtures)")]
    return [NODE + t.rstrip("-") + s for t in tests
            for s in ((" (setup)", " (teardown)") if t.endswith("-") else
                      (" (setup)", "", " (teardown)"))]


@unittest.skipUnless(HAVE_PYTEST, "pytest is not installed for %s (Debian: python3-pytest)" %
                     sys.executable)
class PluginTest(unittest.TestCase):

    def pytest(self, folder, *args, env=None, suite=SUITE):
        with open(os.path.join(folder, "test_suite.py"), "w") as f:
            f.write(suite)
        full = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", **(env or {}))
        return subprocess.run(
            [sys.executable, "-B", "-m", "pytest", "-p", "talvex.pytest", "-p",
             "no:cacheprovider", "-q", "-rA", "test_suite.py", *args],
            cwd=folder, capture_output=True, text=True, env=full, timeout=240)

    def checkpoints(self, path):
        """[(message, this_us, peak_kib)] of a record's checkpoints, in order."""
        return [(line["message"], line["this_us"], line["peak_kib"])
                for line in _records(path) if "checkpoint" in line]

    def test_each_test_is_a_step_with_its_own_peak_and_budget(self):
        for form, args in FORMS[:2]:
            with self.subTest(form):
                folder = _scratch(self)
                out = self.pytest(folder, "--talvex=rec", "--talvex-run=one", *args)
                self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
                files = os.listdir(os.path.join(folder, "rec"))
                self.assertEqual(files, ["one.main.jsonl"])
                path = os.path.join(folder, "rec", files[0])
                lines = _records(path)
                self.assertEqual(lines[0]["labels"]["run"], "one")
                self.assertEqual(lines[0]["labels"]["worker"], "main")
                self.assertEqual(lines[0]["peak_reset"], "each_step")
                self.assertIn("end", lines[-1])  # the session finished
                # The form's steps, parametrised tests one each, every step begun by a begin
                # line naming it right before its checkpoint.
                self.assertEqual(self.assert_steps_in_order(lines), expected_steps(
                    form, "test_big", "test_small_after_big", "test_fixture_outside",
                    "test_param[1]", "test_param[2]", "test_param[3]", "test_peak_over",
                    "test_time_over", "test_within", "test_killed-"))  # skipped
                checkpoints = self.checkpoints(path)
                at = {m: k for k, (m, _, _) in enumerate(checkpoints)}
                steps = {m: (us, peak) for m, us, peak in checkpoints}
                # The test after one of 500 MiB shows its own small peak.
                big, small = steps[NODE + "test_big"][1], steps[NODE + "test_small_after_big"][1]
                self.assertGreater(big, small + 450 * MiB)
                # The fixture's 200 MiB is in the step before the test's (its setup, or the
                # fixtures' step), not in the test's.
                call = at[NODE + "test_fixture_outside"]
                self.assertGreater(checkpoints[call - 1][2], checkpoints[call][2] + 150 * MiB)
                # Budgets: the figure and the budget in the failure; a test within its budget
                # passes.
                text = out.stdout
                self.assertRegex(text, r"talvex: peak 1[0-9][0-9] MiB > budget 20 MiB")
                self.assertRegex(text, r"talvex: time [0-9]{3} ms > budget 100 ms")
                self.assertIn("PASSED test_suite.py::test_within", text)
                self.assertIn("FAILED test_suite.py::test_peak_over", text)
                self.assertIn("FAILED test_suite.py::test_time_over", text)
                self.assertEqual(text.count("FAILED"), 2, text)
                # The time is that of the call alone.
                self.assertGreaterEqual(steps[NODE + "test_time_over"][0], 300000)
                self.assertLess(steps[NODE + "test_time_over"][0], 2000000)

    def test_bad_marker_and_no_option(self):
        for marker, said in (("peak='<=2s'", "peak='<=2s' is not <= and a size"),
                             ("time='2s'", "time='2s' is not <= and a time"),
                             ("memory='<=1GiB'", "takes peak= and time=, not memory"),
                             ("'<=1GiB'", "takes peak= and time=, not '<=1GiB'")):
            folder = _scratch(self)
            suite = ("import pytest\n@pytest.mark.talvex(%s)\n"
                     "def test_wrong():\n    pass\n" % marker)
            out = self.pytest(folder, "--talvex=rec", suite=suite)
            self.assertEqual(out.returncode, 4, marker)  # usage error
            self.assertIn("test_suite.py::test_wrong: ", out.stderr)
            self.assertIn(said, out.stderr)
        # Without --talvex the plugin loads no library and writes nothing.
        other = _scratch(self)
        out = self.pytest(other, "-k", "param", env={"TALVEX_LIBRARY": "/nonexistent/lib.so"})
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual(sorted(os.listdir(other)), ["test_suite.py"])

    def test_killed_test_is_named_and_the_run_unfinished(self):
        for form, args in FORMS:
            with self.subTest(form, args=args):
                folder = _scratch(self)
                out = self.pytest(folder, "--talvex=rec", "-k", "killed or small", *args,
                                  env={"KILL_ME": "1"})
                self.assertEqual(out.returncode, -signal.SIGKILL, out.stdout + out.stderr)
                (name,) = os.listdir(os.path.join(folder, "rec"))
                path = os.path.join(folder, "rec", name)
                lines = _records(path)
                self.assertEqual(lines[-1].get("message"), "test_suite.py::test_killed")
                self.assertIn("begin", lines[-1])
                # Right after the checkpoint of the step before its call.
                self.assertEqual(lines[-2]["message"], "(fixtures)" if form == "tests" else
                                 NODE + "test_killed (setup)")
                check = _tool("check", path, "--budget", "run:total<=100s")
                self.assertEqual(check.returncode, compare.EXIT_BUDGET, check.stderr)
                self.assertIn('did not finish', check.stderr)
                self.assertIn('"test_suite.py::test_killed"', check.stderr)

    def assert_steps_in_order(self, lines):
        """A record of the plugin's: the head, checkpoint 0, then each step's begin line right
        before the checkpoint that ends it, naming it, at that checkpoint's stamp or before
        (made with the checkpoint before it), and the end line."""
        self.assertEqual(lines[1]["checkpoint"], 0)
        steps = lines[2:-1] if "end" in lines[-1] else lines[2:]
        self.assertEqual(len(steps) % 2, 0, steps)
        before = lines[1]
        for k in range(0, len(steps), 2):
            begin, end = steps[k], steps[k + 1]
            self.assertEqual((begin.get("begin"), end.get("checkpoint")), (k // 2 + 1,) * 2,
                             (begin, end))
            self.assertEqual(begin["message"], end["message"])
            self.assertTrue(before["stamp"] <= begin["stamp"] <= end["stamp"], (begin, end))
            before = end
        return [end["message"] for end in steps[1::2]]

    def test_steps_pytest_does_not_run_leave_no_begin_line(self):
        suite = textwrap.dedent('''
            import pytest

            @pytest.fixture
            def broken():
                raise RuntimeError("setup fails")

            def test_a():
                pass

            def test_setup_fails(broken):
                pass

            @pytest.mark.skip(reason="skipped in its setup")
            def test_skipped():
                pass

            @pytest.mark.xfail(run=False, reason="not run")
            def test_not_run():
                pass

            def test_fails():
                assert False

            def test_after():
                pass
        ''')
        cases = [
            ("every test", [], ("test_a", "test_setup_fails-", "test_skipped-",
                                "test_not_run-", "test_fails", "test_after")),
            ("stopped at the first failure",
             ["-x", "--deselect", "test_suite.py::test_setup_fails"],
             ("test_a", "test_skipped-", "test_not_run-", "test_fails")),
            ("setup only", ["--setup-only", "-k", "test_a or test_after"],
             ("test_a-", "test_after-")),
            ("no test", ["-k", "nothing_matches"], ()),
        ]
        for what, args, tests in cases:
            for form, form_args in FORMS:
                with self.subTest(what, form=form, args=form_args):
                    folder = _scratch(self)
                    out = self.pytest(folder, "--talvex=rec", "--talvex-run=r", *args,
                                      *form_args, suite=suite)
                    self.assertIn(out.returncode, (0, 1, 5), out.stdout + out.stderr)
                    lines = _records(os.path.join(folder, "rec", "r.main.jsonl"))
                    self.assertIn("end", lines[-1])
                    self.assertEqual(self.assert_steps_in_order(lines),
                                     expected_steps(form, *tests))

    def test_a_killed_step_leaves_its_begin_line_last(self):
        # Killed in the setup, the call or the teardown of the second test: each step's begin
        # line is flushed before the step runs, also where it was made at the checkpoint before.
        suite = textwrap.dedent('''
            import os, signal
            import pytest

            WHEN = os.environ["KILL_IN"]

            def kill(when):
                if when == WHEN:
                    os.kill(os.getpid(), signal.SIGKILL)

            @pytest.fixture
            def dies():
                kill("setup")
                yield
                kill("teardown")

            def test_first():
                pass

            def test_second(dies):
                kill("call")

            def test_third():
                pass
        ''')
        # (form, where it dies, the step its begin line names, the checkpoint right before)
        cases = [
            ("each", "setup", NODE + "test_second (setup)", NODE + "test_first (teardown)"),
            ("each", "call", NODE + "test_second", NODE + "test_second (setup)"),
            ("each", "teardown", NODE + "test_second (teardown)", NODE + "test_second"),
            # In the fixtures' step: after the checkpoint of the test before it.
            ("tests", "setup", "(fixtures)", NODE + "test_first"),
            ("tests", "call", NODE + "test_second", "(fixtures)"),
            ("tests", "teardown", "(fixtures)", NODE + "test_second"),
        ]
        for form, when, step, before in cases:
            with self.subTest(form=form, when=when):
                folder = _scratch(self)
                out = self.pytest(folder, "--talvex=rec", "--talvex-run=k",
                                  "--talvex-steps=" + form, suite=suite, env={"KILL_IN": when})
                self.assertEqual(out.returncode, -signal.SIGKILL, out.stdout + out.stderr)
                lines = _records(os.path.join(folder, "rec", "k.main.jsonl"))
                self.assertEqual(lines[-1].get("message"), step)
                self.assertIn("begin", lines[-1])
                self.assertEqual(lines[-2].get("message"), before)
                # The record up to there is whole and in order, but for the checkpoint that
                # never came.
                steps = self.assert_steps_in_order(lines + [{"checkpoint": lines[-1]["begin"],
                                                             "message": lines[-1]["message"],
                                                             "stamp": lines[-1]["stamp"]}])
                first = expected_steps(form, "test_first")
                self.assertEqual(steps[:len(first)], first)

    def test_one_call_into_the_library_per_step_boundary(self):
        # Every checkpoint makes its record line and the next step's begin line in the same
        # call; only the first step's begin line is a call of its own.
        conftest = textwrap.dedent('''
            import collections, json
            from talvex import _library

            LIB = _library.library()
            CALLS = collections.Counter()

            def counting(name):
                function = getattr(LIB, name)

                def counted(*args):
                    CALLS[name] += 1
                    return function(*args)
                setattr(LIB, name, counted)

            for name in ("talvex_push_n_unconverted", "talvex_push_n", "talvex_begin_n",
                         "talvex_record_line", "talvex_checkpoint_record_n_unconverted"):
                counting(name)

            def pytest_unconfigure(config):
                with open("calls.json", "w") as f:
                    json.dump(CALLS, f)
        ''')
        suite = "".join("def test_%d():\n    pass\n\n" % k for k in range(5))
        # Checkpoints of 5 tests: "each" three per test, "tests" two per test and the last
        # step's at the session's end.
        for form, args in FORMS:
            with self.subTest(form, args=args):
                folder = _scratch(self)
                with open(os.path.join(folder, "conftest.py"), "w") as f:
                    f.write(conftest)
                out = self.pytest(folder, "--talvex=rec", "--talvex-run=c", *args, suite=suite)
                self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
                with open(os.path.join(folder, "calls.json")) as f:
                    calls = json.load(f)
                steps = 15 if form == "each" else 11
                self.assertEqual(calls, {"talvex_checkpoint_record_n_unconverted": steps,
                                         "talvex_begin_n": 1,
                                         "talvex_record_line": 1})  # checkpoint 0's
                lines = _records(os.path.join(folder, "rec", "c.main.jsonl"))
                self.assertEqual(len(self.assert_steps_in_order(lines)), steps)

    @unittest.skipUnless(HAVE_XDIST, "pytest-xdist is not installed (Debian: "
                         "python3-pytest-xdist)")
    def test_xdist_workers_and_compare_between_runs(self):
        for form, args in FORMS[:2]:
            with self.subTest(form):
                folder = _scratch(self)
                base = self.pytest(folder, "--talvex=base", "-k", "param or small", *args)
                self.assertEqual(base.returncode, 0, base.stdout + base.stderr)
                new = self.pytest(folder, "--talvex=new", "-n", "2", "-k", "param or small",
                                  *args)
                self.assertEqual(new.returncode, 0, new.stdout + new.stderr)
                files = sorted(os.listdir(os.path.join(folder, "new")))
                self.assertEqual(len(files), 2, files)  # one per worker, none for the controller
                heads = [_records(os.path.join(folder, "new", f))[0]["labels"] for f in files]
                self.assertEqual(sorted(h["worker"] for h in heads), ["gw0", "gw1"])
                self.assertEqual(len({h["run"] for h in heads}), 1)  # one run of two workers
                tests = set()
                for f in files:
                    # Each worker's record holds its own tests in the form's steps.
                    steps = self.assert_steps_in_order(_records(os.path.join(folder, "new", f)))
                    mine = [m[len(NODE):] for m in steps if m.startswith(NODE) and "(" not in m]
                    self.assertEqual(steps, expected_steps(form, *mine))
                    tests |= set(mine)
                self.assertEqual(tests, {"test_small_after_big", "test_param[1]",
                                         "test_param[2]", "test_param[3]"})
                cmp = _tool("compare", *[os.path.join(folder, "base", f)
                                         for f in os.listdir(os.path.join(folder, "base"))],
                            "--against", *[os.path.join(folder, "new", f) for f in files],
                            "--csv")
                self.assertEqual(cmp.returncode, 0, cmp.stderr)
                rows = list(csv.DictReader(io.StringIO(cmp.stdout)))
                both = {r["message"] for r in rows
                        if r["base_runs"] == "1" and r["new_runs"] == "1"}
                self.assertEqual({NODE + t for t in tests} - both, set())
                if form == "tests":  # the steps between calls: one phase of both runs
                    self.assertIn("(fixtures)", both)

    @unittest.skipUnless(HAVE_XDIST, "pytest-xdist is not installed (Debian: "
                         "python3-pytest-xdist)")
    def test_xdist_worker_killed_is_named(self):
        folder = _scratch(self)
        out = self.pytest(folder, "--talvex=rec", "--talvex-run=k", "-n", "2", "-k",
                          "killed or param", env={"KILL_ME": "1"})
        self.assertIn("crashed while running 'test_suite.py::test_killed'", out.stdout)
        # The dead worker's record is kept beside those of the others and of its replacement.
        paths = [os.path.join(folder, "rec", f) for f in os.listdir(os.path.join(folder, "rec"))]
        self.assertGreaterEqual(len(paths), 3)
        check = _tool("check", *paths, "--budget", "run:total<=100s")
        self.assertEqual(check.returncode, compare.EXIT_BUDGET, check.stderr)
        self.assertRegex(check.stderr, r'NEW run k did not finish: \S+ ended inside step \d+ '
                                       r'"test_suite.py::test_killed"')

    def test_imports_without_pandas_and_registers_as_its_module(self):
        code = ("import sys\nsys.modules['pandas'] = sys.modules['matplotlib'] = None\n"
                "sys.modules['numpy'] = None\nimport talvex.pytest\n"
                "print(sorted(k for k in sys.modules if k.startswith('talvex')))")
        out = subprocess.run([sys.executable, "-B", "-c", code], capture_output=True,
                             text=True)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertNotIn("talvex.picture", out.stdout)
        try:
            import tomllib
        except ImportError:
            self.skipTest("no tomllib (Python 3.11) to read pyproject.toml")
        with open(os.path.join(PACKAGE_DIR, "pyproject.toml"), "rb") as f:
            project = tomllib.load(f)["project"]
        self.assertEqual(project["entry-points"]["pytest11"], {"talvex.pytest": "talvex.pytest"})
        self.assertEqual(project["dependencies"], [])


# ------------------------------------------------------------------------------------------
# Dashboards

def _write(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    return path


def _two_sets(folder):
    """Five base runs and five new runs of two phases with peaks; the new "solve" twice as
    slow, which the test calls significant."""
    base, new = [], []
    for i in range(5):
        base.append(_write(folder, "base%d.jsonl" % i, record_text(
            [("load", 1000 + i), ("solve", 20000 + 10 * i)], labels=[("run", "b%d" % i)],
            peaks=[3000, 4000 + i, 9000])))
        new.append(_write(folder, "new%d.jsonl" % i, record_text(
            [("load", 1001 + i), ("solve", 40000 + 10 * i)], labels=[("run", "n%d" % i)],
            peaks=[3000, 4000 + i, 9100 + i])))
    return base, new


class DashboardTest(unittest.TestCase):
    """The shapes the dashboards' documentation gives, and the figures of --json."""

    def test_shapes_and_figures(self):
        folder = _scratch(self)
        base, new = _two_sets(folder)
        args = ["compare", *base, "--against", *new]
        medians = json.loads(_tool(*args, "--json").stdout)
        want = {((r["message"] if r["message"] is not None else "(whole run)"), r["kind"]):
                (r["new_median"], r["unit"]) for r in medians["phases"] + medians["run"]}
        self.assertEqual(len(want), 6)  # two phases and the run, time and peak each

        out = _tool(*args, "--dashboard", "github")
        self.assertEqual(out.returncode, 0, out.stderr)
        entries = json.loads(out.stdout)
        # customSmallerIsBetter: an array of objects with name, unit and value, range and
        # extra optional and strings.
        self.assertIsInstance(entries, list)
        for e in entries:
            self.assertLessEqual({"name", "unit", "value"}, set(e))
            self.assertLessEqual(set(e), {"name", "unit", "value", "range", "extra"})
            self.assertIsInstance(e["name"], str)
            self.assertIsInstance(e["unit"], str)
            self.assertIsInstance(e["value"], (int, float))
            for key in ("range", "extra"):
                if key in e:
                    self.assertIsInstance(e[key], str)
        got = {e["name"]: (e["value"], e["unit"]) for e in entries}
        self.assertEqual(got, {"%s (%s)" % k: v for k, v in want.items()})
        solve = next(e for e in entries if e["name"] == "solve (time)")
        self.assertEqual(solve["range"], "40 - 40.04")
        self.assertIn("+99.9% against BASE (significant)", solve["extra"])

        out = _tool(*args, "--dashboard", "bencher")
        self.assertEqual(out.returncode, 0, out.stderr)
        bmf = json.loads(out.stdout)
        # BMF: {benchmark: {measure: {"value", "lower_value"?, "upper_value"?}}}, numbers.
        self.assertEqual(set(bmf), {"load", "solve", "(whole run)"})
        for benchmark, measures in bmf.items():
            self.assertEqual(set(measures), {"latency", "peak-memory"})
            for metric in measures.values():
                self.assertLessEqual(set(metric), {"value", "lower_value", "upper_value"})
                self.assertIn("value", metric)
                self.assertLessEqual(metric["lower_value"], metric["value"])
                self.assertLessEqual(metric["value"], metric["upper_value"])
            self.assertEqual(measures["latency"]["value"], want[(benchmark, "time")][0] * 1e6)
            self.assertEqual(measures["peak-memory"]["value"], want[(benchmark, "peak")][0])
        self.assertEqual(bmf["solve"]["latency"], {"value": 40020000.0,
                                                   "lower_value": 40000000.0,
                                                   "upper_value": 40040000.0})

    def test_check_writes_them_and_keeps_its_status(self):
        folder = _scratch(self)
        _, new = _two_sets(folder)
        out = _tool("check", *new, "--budget", "phase:solve<=30ms", "--dashboard", "github")
        self.assertEqual(out.returncode, compare.EXIT_BUDGET)
        self.assertIn("budget failed", out.stderr)
        names = [e["name"] for e in json.loads(out.stdout)]
        self.assertEqual(len(names), len(set(names)))
        self.assertIn("(whole run) (peak)", names)
        self.assertNotIn("against BASE", out.stdout)
        # One format at a time.
        self.assertEqual(_tool("check", *new, "--budget", "phase:solve<=30ms", "--json",
                               "--dashboard", "bencher").returncode, compare.EXIT_USAGE)


# ------------------------------------------------------------------------------------------
# The report page

class _Page(html.parser.HTMLParser):
    """What the tests read of a page: the table's cells (data-value), the order of the
    sections, the tags that could fetch something."""

    def __init__(self):
        super().__init__()
        self.heads, self.rows, self.order, self.fetching = [], [], [], []
        self._in_head = False

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag in ("link", "iframe", "img", "object", "embed") or \
                (tag == "script" and "src" in attrs):
            self.fetching.append(tag)
        for key, value in attrs.items():
            if key in ("src", "href") and value and not value.startswith("#"):
                self.fetching.append("%s=%s" % (key, value))
        if tag == "section" and attrs.get("id") == "verdict":
            self.order.append("verdict")
        elif tag == "table":
            self.order.append("table")
        elif tag == "svg":
            self.order.append("svg")
        elif tag == "th":
            self._in_head = True
            self.heads.append("")
        elif tag == "tr":
            self.rows.append([])
        elif tag == "td":
            self.rows[-1].append(attrs.get("data-value"))

    def handle_endtag(self, tag):
        if tag == "th":
            self._in_head = False

    def handle_data(self, data):
        if self._in_head:
            self.heads[-1] += data


def _parse_page(text):
    page = _Page()
    page.feed(text)
    page.rows = [r for r in page.rows if r]
    return page


def _csv_rows(text):
    rows = list(csv.reader(io.StringIO(text)))
    return rows[0], rows[1:]


def _png_pixels(path):
    """(width, height, rows of RGB(A) bytes) of an 8-bit RGB or RGBA PNG, decoded with zlib."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, head = 8, [], None
    while at < len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + size]
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat.append(body)
        at += 12 + size
    width, height, depth, colour, _, _, interlace = head
    assert depth == 8 and colour in (2, 6) and interlace == 0, head
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(b"".join(idat))
    stride = width * bpp
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = previous[i]
            c = previous[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) \
                    & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, bpp, rows


class ReportTest(unittest.TestCase):

    def make(self, folder, budget="phase:solve<=30ms", dead=False):
        base, new = _two_sets(folder)
        if dead:
            new.append(_write(folder, "dead.jsonl", streamed_text(
                [("load", 1000)], labels=[("run", "dead")], killed_in="solve")))
        out = os.path.join(folder, "report.html")
        result = _tool("report", *new, "--against", *base, "--budget", budget, "-o", out)
        return result, out, base, new

    def test_page_is_self_contained_verdict_first_and_figures_of_csv(self):
        folder = _scratch(self)
        result, out, base, new = self.make(folder, dead=True)
        self.assertEqual(result.returncode, compare.EXIT_BUDGET, result.stderr)
        with open(out, encoding="utf-8") as f:
            text = f.read()
        page = _parse_page(text)
        self.assertEqual(page.fetching, [])
        self.assertEqual({u[:1] for u in re.findall(r"url\(([^)]*)\)", text)}, {"#"})
        self.assertNotIn("@import", text)
        self.assertEqual(page.order[:2], ["verdict", "table"])
        verdict = text[text.index('id="verdict"'):text.index("<table")]
        self.assertIn("2 significant changes against BASE:", verdict)
        self.assertIn("solve time: +99.9%, median 40.020 ms against 20.020 ms", verdict)
        self.assertIn("(whole run) time: +95.1%", verdict)
        self.assertIn("budget failed: phase &quot;solve&quot;", verdict)
        self.assertIn("NEW run dead was left out: it did not finish", verdict)
        self.assertIn("inside step 2 &quot;solve&quot;", verdict)
        # The table holds the figures of compare --csv, row for row.
        live = [p for p in new if not p.endswith("dead.jsonl")]
        head, rows = _csv_rows(_tool("compare", *base, "--against", *live, "--csv").stdout)
        self.assertEqual(page.heads, head)
        self.assertEqual(page.rows, rows)
        if HAVE_MATPLOTLIB:
            self.assertEqual(page.order[2:], ["svg", "svg"])
        else:
            self.assertIn("the pictures are left out", text)

    def test_without_base_and_bad_usage(self):
        folder = _scratch(self)
        _, new = _two_sets(folder)
        out = os.path.join(folder, "r.html")
        result = _tool("report", *new, "-o", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out, encoding="utf-8") as f:
            text = f.read()
        page = _parse_page(text)
        head, rows = _csv_rows(_tool("check", *new, "--budget", "run:total<=1000s",
                                     "--csv").stdout)
        self.assertEqual(page.rows, rows)
        self.assertIn("<p>5 runs</p>", text)
        # Too few runs to call anything significant: the large changes are listed as such.
        base, _ = _two_sets(folder)
        result = _tool("report", *new[:2], "--against", *base[:2], "-o", out)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(out, encoding="utf-8") as f:
            verdict = f.read().split('id="verdict">')[1].split("</section>")[0]
        self.assertIn("<p>no significant change against BASE</p><p>2 changes of 2% or more, "
                      "not significant:</p><p>&nbsp;&nbsp;solve time: +100.0%", verdict)
        self.assertIn("(whole run) time: +95.", verdict)
        for args in (["report", *new, "-o", os.path.join(folder, "r.png")],
                     ["report", *new, "--budget", "run:total<=+5%", "-o", out],
                     ["report", *new, "-o", new[0]]):
            self.assertEqual(_tool(*args).returncode, compare.EXIT_USAGE, args)

    def test_regions_beside_the_phases(self):
        from test_compare import region_run_text
        folder = _scratch(self)
        new = [_write(folder, "n%d.jsonl" % i, region_run_text(i, 40000 + 1000 * i, 20000 + i,
                                                               2048)) for i in range(3)]
        out = os.path.join(folder, "regions.html")
        result = _tool("report", *new, "--budget", "region:solve/a%2Fb<=10ms", "-o", out)
        self.assertEqual(result.returncode, compare.EXIT_BUDGET, result.stderr)
        with open(out, encoding="utf-8") as f:
            text = f.read()
        page = _parse_page(text)
        self.assertIn("<h2>Phases and regions</h2>", text)
        self.assertIn("budget failed: region &quot;solve/a%2Fb&quot;", text)
        head, rows = _csv_rows(_tool("check", *new, "--budget", "run:total<=1000s",
                                     "--csv").stdout)
        self.assertIn(">region:solve/a%2Fb</td>", text)  # named as its budget names it
        self.assertEqual(len(page.rows), len(rows))
        if HAVE_MATPLOTLIB:
            self.assertEqual(page.order[2:], ["svg", "svg", "svg"])
            self.assertIn("The regions&#x27; tree", text)

    @unittest.skipUnless(CHROMIUM, "Chromium is not installed (Debian: chromium)")
    @unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed (Debian: "
                         "python3-matplotlib): the page has no pictures to show")
    def test_in_a_browser(self):
        folder = _scratch(self)
        result, out, base, new = self.make(folder, budget="phase:solve<=60ms")
        self.assertEqual(result.returncode, 0, result.stderr)
        url = "file://" + os.path.abspath(out)

        def chromium(*args, page=url):
            profile = tempfile.mkdtemp(prefix="chromium-", dir=folder)
            command = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic",
                       "--no-first-run", "--disable-background-networking",
                       "--disable-component-update", "--disable-sync",
                       "--user-data-dir=" + profile, "--enable-logging=stderr", "--v=0",
                       *args, page]
            if os.geteuid() == 0:
                command.insert(1, "--no-sandbox")
            run = subprocess.run(command, capture_output=True, text=True, timeout=120,
                                 cwd=folder, env=dict(os.environ, HOME=folder))
            self.assertEqual(run.returncode, 0, run.stderr[-2000:])
            console = [line for line in run.stderr.splitlines() if ":CONSOLE" in line]
            self.assertEqual(console, [], "the page logged to its console")
            return run.stdout

        shot = os.path.join(SCRATCH, "report-screenshot.png")  # kept, to be looked at
        chromium("--screenshot=" + shot, "--window-size=1200,1800")
        width, height, bpp, rows = _png_pixels(shot)
        self.assertEqual((width, height), (1200, 1800))
        colours, inked = set(), 0
        for y in range(0, height, 3):
            row = rows[y]
            for x in range(0, width, 3):
                pixel = row[x * bpp:x * bpp + 3]
                colours.add(pixel)
                inked += pixel != b"\xff\xff\xff"
        self.assertGreater(len(colours), 50)  # text, the table's rules, the pictures' colours
        self.assertGreater(inked, len(range(0, height, 3)) * len(range(0, width, 3)) // 50)
        # The pictures' red and blue appear in the screenshot, below the table.
        lower = rows[height // 2:]
        self.assertTrue(any(self._near(r, bpp, (0xd6, 0x27, 0x28)) for r in lower[::4]))

        dom = _parse_page(chromium("--dump-dom"))
        head, csv_rows = _csv_rows(_tool("compare", *base, "--against", *new, "--csv").stdout)
        self.assertEqual(dom.rows, csv_rows)
        self.assertEqual(dom.order.count("svg"), 2)
        # The sorting script: by new_median, both ways.
        column = head.index("new_median")
        for sign, order in (("", 1), ("-", -1)):
            sorted_dom = _parse_page(chromium("--dump-dom", page=url + "#sort=%snew_median" %
                                              sign))
            figures = [float(r[column]) for r in sorted_dom.rows]
            self.assertEqual(figures, sorted(figures, reverse=order < 0))
            self.assertEqual(sorted(map(tuple, sorted_dom.rows)), sorted(map(tuple, csv_rows)))

    @staticmethod
    def _near(row, bpp, rgb):
        for x in range(0, len(row) // bpp):
            p = row[x * bpp:x * bpp + 3]
            if all(abs(p[i] - rgb[i]) < 40 for i in range(3)):
                return True
        return False


if __name__ == "__main__":
    unittest.main()
