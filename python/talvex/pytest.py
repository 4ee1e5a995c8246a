"""The pytest plugin of talvex: every test a step of one talvex.Monitor, streamed to a record.

    pytest --talvex=records/            one record per session (and per xdist worker)
    pytest --talvex=records/ --talvex-run=main-1234
    pytest --talvex=records/ --talvex-steps=each

It is registered through the package's pytest11 entry point, "talvex.pytest"; where the
package is on the path without its metadata, `pytest -p talvex.pytest` loads it. Without
--talvex it does nothing (it loads no library).

What the record holds: the head labels the run (--talvex-run, default: a UTC stamp and the
process id of the session that started the run) and the process (worker: "main", or the
pytest-xdist worker's id, gw0, gw1, ...; pid), then the steps, each a begin line before it and
a checkpoint at its end. --talvex-steps says which:
    tests (the default): two steps per test
        "<node id>"             the test's call alone
        "(fixtures)"            everything from one call to the next: the teardown of the
                                test before, the setup of the next (and, before the first
                                test, the collection; after the last, the session's end)
    each: three steps per test
        "<node id> (setup)"     fixtures and setup, from the checkpoint before
        "<node id>"             the test's call alone
        "<node id> (teardown)"  its teardown
The monitor keeps each step's own peak (peak="each_step"), so a test's peak is its own, not
the process's lifetime mark. A test that kills the process (the OOM killer, a signal) leaves
the begin line of its step as the record's last line: the record names it (in "tests", one
killed in its fixtures leaves "(fixtures)" last, after the checkpoint of the test before it)
and talvex-plot check takes the run for unfinished. With pytest-xdist every worker writes its
own record; the controller writes none.

A test's budget, checked against its call step:
    @pytest.mark.talvex(peak="<=200MiB", time="<=2s")
fails the test (when it passed otherwise) with "talvex: peak 312 MiB > budget 200 MiB".
Sizes are KiB, MiB or GiB, times ms or s, as talvex-plot's --budget takes them.

Standard library only, besides pytest itself."""

import os
import re
import time

import pytest

# The limits talvex-plot's --budget takes: a number, then ms, s, KiB, MiB or GiB.
from .compare import _ABSOLUTE, _UNITS

__all__ = ["parse_budget", "Recorder", "STEPS", "FIXTURES"]

# The forms of --talvex-steps, the default first: "tests" makes each test's call a step and
# the time between two calls another ("(fixtures)"), two step boundaries per test; "each" makes
# the setup, the call and the teardown of every test a step each, three boundaries per test.
STEPS = ("tests", "each")
# The message of every step between two calls in "tests": one phase to compare and check.
FIXTURES = "(fixtures)"

def parse_budget(kind, text):
    """A marker's budget: "<=200MiB" for kind "peak", "<=2s" for "time", as (limit in KiB or
    µs, unit, number as written). Raises ValueError for anything else."""
    text_ = text.strip() if isinstance(text, str) else ""
    m = _ABSOLUTE.match(text_[2:].strip()) if text_.startswith("<=") else None
    if m is None or _UNITS[m.group(2)][0] != kind:
        raise ValueError("talvex marker: %s=%r is not <= and a %s (%s)" % (
            kind, text, "size" if kind == "peak" else "time",
            "KiB, MiB or GiB" if kind == "peak" else "ms or s"))
    unit = m.group(2)
    return float(m.group(1)) * _UNITS[unit][1], unit, m.group(1)


def _in_unit(value, unit):
    figure = value / _UNITS[unit][1]
    return ("%.0f" if figure >= 100 else "%.3g") % figure


def pytest_addoption(parser):
    group = parser.getgroup("talvex", "time and peak memory of every test (talvex)")
    group.addoption("--talvex", metavar="DIR", dest="talvex_dir", default=None,
                    help="write a talvex record of every test's time and peak memory into "
                         "DIR, one per session and xdist worker")
    group.addoption("--talvex-run", metavar="ID", dest="talvex_run", default=None,
                    help="the run label of the records (default: the session's UTC stamp "
                         "and process id)")
    group.addoption("--talvex-steps", metavar="STEPS", dest="talvex_steps", choices=STEPS,
                    default=STEPS[0],
                    help="the steps of the record: 'tests' (default), each test's call a "
                         "step and the time between two calls a step \"(fixtures)\"; "
                         "'each', every test's setup, call and teardown a step each")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "talvex(peak=None, time=None): the test's budget, such as "
                   "peak=\"<=200MiB\", time=\"<=2s\"; the test fails above it")
    folder = config.getoption("talvex_dir")
    if not folder:
        return
    workerinput = getattr(config, "workerinput", None)
    if workerinput is not None:  # an xdist worker: the controller's run label
        run = config.getoption("talvex_run") or workerinput.get("talvex_run")
    else:
        run = config.getoption("talvex_run") or "%s-%d" % (
            time.strftime("%Y%m%dT%H%M%SZ", time.gmtime()), os.getpid())
    config.option.talvex_run = run
    if workerinput is None and _xdist_controller(config):
        return  # the workers write the records
    worker = workerinput["workerid"] if workerinput is not None else "main"
    try:
        recorder = _RECORDERS[config.getoption("talvex_steps")](folder, run, worker)
    except Exception as e:  # noqa: BLE001 - no library, a folder that cannot be written
        raise pytest.UsageError("--talvex=%s: %s" % (folder, e))
    config.pluginmanager.register(recorder, "talvex-recorder")


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    """pytest-xdist, on the controller: every worker gets the run label of the session."""
    run = node.config.getoption("talvex_run", None)
    if run is not None:
        node.workerinput["talvex_run"] = run


def _xdist_controller(config):
    """Whether this process hands the tests to xdist workers (-n N with N > 0, --dist)."""
    if not config.pluginmanager.hasplugin("xdist"):
        return False
    numprocesses = getattr(config.option, "numprocesses", None)
    dist = getattr(config.option, "dist", "no")
    return bool(numprocesses) or (dist not in (None, "no") and
                                  bool(getattr(config.option, "tx", None)))


class _Lines:
    """The record's file as the monitor streams to it: the monitor flushes after every line,
    this flushes only where the plugin does (after each begin line, and at the end), which
    halves the writes to the file and loses no line a killed test needs."""

    mode = "wb"

    def __init__(self, file):
        self.write = file.write

    def flush(self):
        pass


class _Verdicts:
    """Fails the report of a call that broke its budget (when it passed otherwise)."""

    def __init__(self, failures):
        self.failures = failures

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_makereport(self, item, call):
        outcome = yield
        if call.when != "call":
            return
        said = self.failures.pop(item.nodeid, None)
        report = outcome.get_result()
        if said is not None and report.passed:
            report.outcome = "failed"
            report.longrepr = said


class Recorder:
    """The monitor of one session (or worker) and its record: what both forms of steps share
    (the record's file, the budgets, the end). Its subclasses are the plugin's hooks of each
    form of --talvex-steps; `steps` names the form."""

    steps = None

    def __init__(self, folder, run, worker):
        import talvex  # the library is loaded only for a session that asks for a record
        self.file = None
        self.mon = talvex.Monitor("session start", peak="each_step")
        os.makedirs(folder, exist_ok=True)
        safe = re.sub(r"[^A-Za-z0-9._-]", "_", "%s.%s" % (run, worker))
        self.path = os.path.join(folder, safe + ".jsonl")
        self.file = open(self.path, "wb")
        self.mon.stream(_Lines(self.file), run=run, worker=worker, pid=os.getpid(),
                        tool="pytest")
        self._start()
        self.file.flush()
        self.failures = {}  # {node id: why its call broke its budget}
        self.budgets = {}  # {node id: [(kind, (limit, unit, as written))]}
        self.setup_only = False

    def _start(self):
        """What the form writes after the head and checkpoint 0, before they are flushed."""

    def pytest_collection_modifyitems(self, session, config, items):
        """The budgets of the tests that have one, read once; only where some test has one
        is the report of every call looked at (see _Verdicts)."""
        for item in items:
            marker = item.get_closest_marker("talvex")
            if marker is None:
                continue
            unknown = set(marker.kwargs) - {"peak", "time"}
            if marker.args or unknown:
                raise pytest.UsageError("%s: the talvex marker takes peak= and time=, not %s" % (
                    item.nodeid, ", ".join(map(repr, marker.args)) or
                    ", ".join(sorted(unknown))))
            try:
                self.budgets[item.nodeid] = [
                    (kind, parse_budget(kind, marker.kwargs[kind])) for kind in ("peak", "time")
                    if marker.kwargs.get(kind) is not None]
            except ValueError as e:
                raise pytest.UsageError("%s: %s" % (item.nodeid, e))
        if self.budgets and not config.pluginmanager.has_plugin("talvex-verdicts"):
            config.pluginmanager.register(_Verdicts(self.failures), "talvex-verdicts")
        self.setup_only = bool(config.getoption("setuponly", False))

    def _judge(self, item, index):
        """Holds the call of `item`, the step that checkpoint `index` ended, to its budget."""
        budgets = self.budgets.get(item.nodeid)
        if budgets is None or index is None:
            return
        mon = self.mon
        said = []
        end, before = mon.at(index), mon.at(index - 1)
        for kind, (limit, unit, written) in budgets:
            figure = end.peak_kib if kind == "peak" else end.stamp_us - before.stamp_us
            if figure > limit:
                said.append("%s %s %s > budget %s %s" % (kind, _in_unit(figure, unit), unit,
                                                         written, unit))
        if said:
            self.failures[item.nodeid] = "talvex: " + "; ".join(said)

    def _finish(self):
        """What the form records before the end line of a session that finished."""

    def pytest_sessionfinish(self, session, exitstatus):
        if self.file is None:
            return
        # An interrupted session (Ctrl-C) did not finish: it keeps no end line.
        if exitstatus != pytest.ExitCode.INTERRUPTED:
            self._finish()
            self.mon.end()
        self.mon.stream(None)
        self.file.close()
        self.file = None


class _TestSteps(Recorder):
    """--talvex-steps=tests: two step boundaries per test, one right before its call and one
    right after it, so that the call is the test's step and all from one call to the next is a
    step "(fixtures)". Each boundary is one call into the library (the checkpoint that ends a
    step makes the begin line of the next) and one write of the file (the checkpoint's line
    and the begin line, flushed before the next step runs)."""

    steps = "tests"
    fixtures = FIXTURES.encode()

    def _start(self):
        # The first step: the collection and the first test's fixtures.
        self.mon._begin(self.fixtures)
        self.encoded = (None, None)  # (node id, its message as bytes)

    def _boundary(self, message, following):
        """The checkpoint that ends the step `message` and the begin line of the step
        `following` that starts with it, both in the file once this returns. Returns the
        checkpoint's index (None where the monitor deferred it)."""
        mon = self.mon
        index, line = mon._checkpoint_begin(message, following)
        if line is None or not mon._stream_begin(line, index + 1):
            mon._begin(following)
        self.file.flush()
        return index

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_call(self, item):
        nodeid = item.nodeid
        known, message = self.encoded
        if known != nodeid:
            message = nodeid.encode("utf-8", "surrogateescape")
            self.encoded = (nodeid, message)
        fixtures = self.fixtures
        self._boundary(fixtures, message)
        yield
        self._judge(item, self._boundary(message, fixtures))

    def _finish(self):
        # The last step: from the last call to the end of the session.
        self.mon.checkpoint(self.fixtures)


class _EachStep(Recorder):
    """--talvex-steps=each: the setup, the call and the teardown of every test a step each,
    three step boundaries per test. At each, one call into the library makes the checkpoint
    and the begin line of the step pytest runs next where it is known, written and flushed as
    that step begins."""

    steps = "each"

    def _start(self):
        # The begin line made with the checkpoint before, for the step that was to come next:
        # (its message, the line, the checkpoint that will end that step), or None.
        self.pending = None
        self.encoded = (None, None)  # (node id, the messages of its three steps, as bytes)

    def _steps(self, item):
        """The messages of the three steps of `item` as bytes, encoded once per test:
        "<node id> (setup)", "<node id>", "<node id> (teardown)"."""
        nodeid = item.nodeid
        known, steps = self.encoded
        if known != nodeid:
            b = nodeid.encode("utf-8", "surrogateescape")
            steps = (b + b" (setup)", b, b + b" (teardown)")
            self.encoded = (nodeid, steps)
        return steps

    def _begin(self, message):
        """The begin line of a step, written to the file with every line before it: a test
        that kills the process leaves it last. It is the line made with the checkpoint before
        where that checkpoint foresaw this step, else one made now."""
        pending = self.pending
        self.pending = None
        if (pending is None or pending[0] != message or
                not self.mon._stream_begin(pending[1], pending[2])):
            self.mon._begin(message)
        self.file.flush()

    def _end(self, message, following):
        """The checkpoint that ends a step, with the begin line of the step `following` that
        pytest runs next (None where that is not known), made in the same call and kept for
        _begin(): one call into the library per step boundary. Returns its index."""
        if following is None:
            return self.mon.checkpoint(message)
        index, line = self.mon._checkpoint_begin(message, following)
        if line is not None:
            self.pending = (following, line, index + 1)
        return index

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_setup(self, item):
        setup, call, teardown = self._steps(item)
        self._begin(setup)
        outcome = yield
        # pytest runs the call after a setup that passed, then the teardown.
        self._end(setup, call if outcome.excinfo is None and not self.setup_only else teardown)

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_call(self, item):
        _, call, teardown = self._steps(item)
        self._begin(call)
        yield
        self._judge(item, self._end(call, teardown))

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_teardown(self, item, nextitem):
        teardown = self._steps(item)[2]
        self._begin(teardown)
        yield
        # The next test's setup, unless the session stops first (-x, --maxfail, Ctrl-C).
        self._end(teardown, None if nextitem is None else self._steps(nextitem)[0])


_RECORDERS = {r.steps: r for r in (_TestSteps, _EachStep)}
