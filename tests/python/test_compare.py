"""talvex.stats and talvex-plot compare/check (talvex.compare).

Run under CTest (tests/python/CMakeLists.txt) with PYTHONPATH naming the source tree's python/
folder and PYTHONDONTWRITEBYTECODE=1; scratch files go under TALVEX_TEST_TMPDIR (the build
folder), or build/python-tests in the source tree when it is not set. TALVEX_PIPELINE names the
example pipeline, for the test that compares its real runs.
"""

import contextlib
import csv
import io
import itertools
import json
import math
import os
import random
import shlex
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
PACKAGE_DIR = os.path.join(SOURCE, "python")
if PACKAGE_DIR not in sys.path:
    sys.path.insert(0, PACKAGE_DIR)

from talvex import compare, stats  # noqa: E402

SCRATCH = os.environ.get("TALVEX_TEST_TMPDIR") or os.path.join(SOURCE, "build", "python-tests")
PIPELINE = os.environ.get("TALVEX_PIPELINE")
MPI_PIPELINE = os.environ.get("TALVEX_MPI_PIPELINE")  # with TALVEX_MPIEXEC and its flags

try:
    import scipy.stats as scipy_stats
except ImportError:
    scipy_stats = None
try:
    import matplotlib  # noqa: F401
    HAVE_MATPLOTLIB = True
except ImportError:
    HAVE_MATPLOTLIB = False


# ------------------------------------------------------------------------------------------
# Fixtures: records and job records in the library's layout

def _labels_json(labels):
    return "{%s}" % ",".join("%s:%s" % (json.dumps(k), json.dumps(v)) for k, v in labels)


def record_text(steps, labels=(), peaks=None, peak_reset="each_step"):
    """A record: checkpoint 0 ("start"), then one checkpoint per (message, step µs) in
    `steps`; peaks, when given, holds one peak_kib per checkpoint (checkpoint 0 first), kept
    in the mode peak_reset."""
    head = '{"talvex":"record","version":1,"labels":%s' % _labels_json(labels)
    if peaks is not None:
        head += ',"peak_reset":"%s","peak_exact":true' % peak_reset
    lines = [head + "}"]
    at = 0
    for i, (message, us) in enumerate([("start", 0)] + list(steps)):
        at += us
        stamp = "2026-12-22T12:%02d:%02d.%06d" % (at // 60000000 % 60, at // 1000000 % 60,
                                                 at % 1000000)
        line = ('{"checkpoint":%d,"message":%s,"stamp":"%s","from_start_us":%d,"this_us":%d,'
                '"size_kib":5000,"resident_kib":3000,"size_increment_kib":0,'
                '"resident_increment_kib":0' % (i, json.dumps(message), stamp, at, us))
        if peaks is not None:
            line += ',"peak_kib":%d' % peaks[i]
        lines.append(line + "}")
    return "".join(line + "\n" for line in lines)


def streamed_text(steps, labels=(), killed_in=None, end=None):
    """The record of a host that streams it, as a Monitor writes it: a begin line before
    each step and an end line last. killed_in: the message of a step begun after the last
    checkpoint and never ended (no end line). end: the members a wrapper adds to the end line
    (such as '"exit_status":1'), or False for no end line at all."""
    lines = record_text(steps, labels).splitlines()
    out = lines[:2]
    for k, line in enumerate(lines[2:], 1):
        out.append('{"begin":%d,"message":%s,"stamp":null}' % (k, json.dumps(steps[k - 1][0])))
        out.append(line)
    if killed_in is not None:
        out.append('{"begin":%d,"message":%s,"stamp":null}' % (len(steps) + 1,
                                                                json.dumps(killed_in)))
    if end is not False and (killed_in is None or end is not None):
        out.append('{"end":%d,"stamp":null%s}' % (len(steps), "," + end if end else ""))
    return "".join(line + "\n" for line in out)


def job_text(checkpoints, phases):
    """A job record of talvex_mpi: checkpoints [(message, from_start_ms max, peak max)],
    phases [(message, total_ms max)]; the other figures follow from them."""
    def spread(low, high):
        return '{"min":%s,"mean":%s,"max":%s,"sum":%s,"max_rank":1}' % (
            json.dumps(low), json.dumps((low + high) / 2), json.dumps(high),
            json.dumps(low + high))
    lines = ['{"talvex":"job","version":1,"processes":2,"nodes":1,"peak_log":true}']
    for i, (message, from_start, peak) in enumerate(checkpoints):
        lines.append(
            '{"checkpoint":%d,"message":%s,"messages_agree":true,"from_start_ms":%s,'
            '"this_ms":%s,"size_kib":%s,"resident_kib":%s,"node_resident_kib_max":6000,'
            '"peak_kib":%s,"node_peak_kib_max":%s}' % (
                i, json.dumps(message), spread(from_start / 2, from_start), spread(0, 1),
                spread(5000, 5000), spread(3000, 3000), spread(peak / 2, peak),
                json.dumps(peak * 1.5)))
    for message, total in phases:
        lines.append('{"phase":%s,"total_ms":%s,"calls":%s,"imbalance":1.5}' % (
            json.dumps(message), spread(total / 2, total), spread(1, 1)))
    lines.append('{"peak_resident_kib":%s}' % spread(3000, 9000))
    return "".join(line + "\n" for line in lines)


def noisy_runs(rng, phases, count, noise=0.03, scale=None):
    """`count` runs, each {message: µs}: every phase's figure times 1 + noise * N(0, 1), the
    phases in `scale` further multiplied."""
    scale = scale or {}
    return [{m: int(round(us * scale.get(m, 1.0) * (1 + noise * rng.gauss(0, 1))))
             for m, us in phases.items()} for _ in range(count)]


class Scratch(unittest.TestCase):
    """A scratch folder under the build tree for each test, and the tool run in-process."""

    def setUp(self):
        os.makedirs(SCRATCH, exist_ok=True)
        self.dir = tempfile.TemporaryDirectory(dir=SCRATCH)
        self.addCleanup(self.dir.cleanup)

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(text.encode("utf-8") if isinstance(text, str) else text)
        return path

    def write_runs(self, prefix, runs, peaks=None):
        """One record per run ({message: µs}), labelled run=<i>; peaks: per run
        {message: KiB} for the checkpoints that have one (others get 1000 KiB)."""
        paths = []
        for i, phases in enumerate(runs):
            steps = list(phases.items())
            peak_list = None
            if peaks is not None:
                peak_list = [1000] + [peaks[i].get(m, 1000) for m, _ in steps]
            paths.append(self.write("%s%d.jsonl" % (prefix, i), record_text(
                steps, [("job", "demo"), ("run", str(i))], peak_list)))
        return paths

    def run_main(self, *argv):
        """(exit status, standard output, standard error) of compare.main(argv)."""
        out = io.BytesIO()
        text_out = io.TextIOWrapper(out, encoding="utf-8")
        err = io.StringIO()
        with contextlib.redirect_stdout(text_out), contextlib.redirect_stderr(err):
            status = compare.main(list(argv))
            text_out.flush()
        return status, out.getvalue().decode("utf-8"), err.getvalue()

    def run_json(self, *argv):
        status, out, err = self.run_main(*argv, "--json")
        return status, json.loads(out), err


def run_tool(*argv):
    """The tool in a process of its own, as a CLI runs it."""
    env = dict(os.environ, PYTHONPATH=PACKAGE_DIR, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run([sys.executable, "-B", "-m", "talvex.compare", *argv], env=env,
                          capture_output=True, text=True)


# ------------------------------------------------------------------------------------------
# The U test

def brute_force_counts(n1, n2):
    """The distribution of U by enumerating every order of n1 + n2 distinct values: for each
    choice of the first sample's ranks, U counts the pairs in which the first sample's value
    is the larger."""
    counts = [0] * (n1 * n2 + 1)
    for firsts in itertools.combinations(range(n1 + n2), n1):
        counts[sum(r - k for k, r in enumerate(firsts))] += 1
    return counts


# P(U <= u) for equal samples of 3 to 6, as printed in the standard table of the test: Mann,
# H. B. & Whitney, D. R. (1947), "On a test of whether one of two random variables is
# stochastically larger than the other", Ann. Math. Statist. 18(1), Table I (three decimals).
MANN_WHITNEY_TABLE = {
    (3, 3): [0.050, 0.100, 0.200, 0.350, 0.500],
    (4, 4): [0.014, 0.029, 0.057, 0.100, 0.171, 0.243, 0.343, 0.443, 0.557],
    (5, 5): [0.004, 0.008, 0.016, 0.028, 0.048, 0.075, 0.111, 0.155, 0.210, 0.274, 0.345,
             0.421, 0.500],
    (6, 6): [0.001, 0.002, 0.004, 0.008, 0.013, 0.021, 0.032, 0.047, 0.066, 0.090, 0.120,
             0.155, 0.197, 0.242, 0.294, 0.350, 0.409, 0.469, 0.531],
}


def samples_with_u(n1, n2, u):
    """Two tie-free samples whose first sample has U = u: its values are the ranks chosen by
    the partition of u into at most n1 parts of at most n2 (lowest rank first)."""
    parts, left = [], u
    for _ in range(n1):
        take = min(left, n2)
        parts.append(take)
        left -= take
    parts.sort()
    firsts = [p + k for k, p in enumerate(parts)]
    x = [float(r) for r in firsts]
    y = [float(r) for r in range(n1 + n2) if r not in firsts]
    return x, y


class ExactDistribution(unittest.TestCase):
    def test_counts_match_enumeration(self):
        for n1, n2 in itertools.product(range(8), repeat=2):
            with self.subTest(n1=n1, n2=n2):
                self.assertEqual(list(stats.u_distribution(n1, n2)),
                                 brute_force_counts(n1, n2))

    def test_tabulated_lower_tail(self):
        for (n1, n2), column in MANN_WHITNEY_TABLE.items():
            counts = brute_force_counts(n1, n2)
            total = math.comb(n1 + n2, n1)
            for u, tabulated in enumerate(column):
                with self.subTest(n1=n1, n2=n2, u=u):
                    # The table's figure, from the enumeration and from the function.
                    self.assertAlmostEqual(sum(counts[:u + 1]) / total, tabulated, delta=5e-4)
                    x, y = samples_with_u(n1, n2, u)
                    result = stats.mann_whitney_u(x, y)
                    self.assertEqual((result.u, result.method), (u, "exact"))
                    self.assertAlmostEqual(result.p_value, min(1.0, 2 * tabulated),
                                           delta=1e-3)

    def test_two_sided_p_against_enumeration(self):
        for n1, n2 in [(1, 1), (2, 3), (4, 5), (7, 3), (6, 6)]:
            counts = brute_force_counts(n1, n2)
            total = sum(counts)
            for u in range(n1 * n2 + 1):
                low, high = sum(counts[:u + 1]), sum(counts[u:])
                expected = min(1.0, 2 * min(low, high) / total)
                with self.subTest(n1=n1, n2=n2, u=u):
                    self.assertAlmostEqual(stats.exact_p(u, n1, n2), expected, places=12)
                    x, y = samples_with_u(n1, n2, u)
                    self.assertAlmostEqual(stats.mann_whitney_u(x, y).p_value, expected,
                                           places=12)

    def test_ties_and_one_sided_against_every_split(self):
        # With ties, the p-value is the share of the splits of the pooled values into samples
        # of n1 and n2 whose U is as far out (mid-ranks, ties counting one half), counted by
        # brute force; one-sided and without ties too.
        rng = random.Random(21)
        cases = [([100, 100, 100], [200, 200, 200], 0.1)]  # the smallest p at 3 + 3, tied
        for _ in range(150):
            n1, n2 = rng.randint(1, 6), rng.randint(1, 6)
            cases.append(([rng.randint(0, 3) for _ in range(n1)],
                          [rng.randint(0, 4) for _ in range(n2)], None))
        cases.append(([1.5, 7, 3], [2, 4, 9, 8], None))  # no ties, one-sided
        for x, y, known in cases:
            pooled = x + y
            ranks = {v: (sorted(pooled).index(v) + 1 + len(pooled) -
                         sorted(pooled)[::-1].index(v)) / 2 for v in pooled}
            observed = sum(ranks[v] for v in x)
            sums = [sum(ranks[pooled[i]] for i in firsts)
                    for firsts in itertools.combinations(range(len(pooled)), len(x))]
            low = sum(t <= observed + 1e-9 for t in sums) / len(sums)
            high = sum(t >= observed - 1e-9 for t in sums) / len(sums)
            for alternative, expected in [("two-sided", min(1.0, 2 * min(low, high))),
                                          ("greater", high), ("less", low)]:
                with self.subTest(x=x, y=y, alternative=alternative):
                    result = stats.mann_whitney_u(x, y, alternative=alternative)
                    self.assertEqual(result.method, "exact")
                    self.assertAlmostEqual(result.p_value, expected, places=12)
            if known is not None:
                self.assertAlmostEqual(stats.mann_whitney_u(x, y).p_value, known, places=12)

    def test_smallest_p_is_what_the_test_can_give(self):
        # The bound the warnings and the budgets go by is the p-value of the most extreme
        # samples, by the same distribution: exact (ties or not), and normal beyond.
        for n1, n2, tied in [(3, 3, False), (3, 3, True), (5, 5, True), (4, 7, False),
                             (31, 31, True), (51, 51, False)]:
            if tied:
                x, y = [1.0] * n1, [2.0] * n2
            else:
                x, y = [float(i) for i in range(n1)], [float(n1 + i) for i in range(n2)]
            for alternative in ("two-sided", "less"):
                with self.subTest(n1=n1, n2=n2, tied=tied, alternative=alternative):
                    got = stats.mann_whitney_u(x, y, alternative=alternative).p_value
                    self.assertAlmostEqual(stats.smallest_p(n1, n2, tied, alternative), got,
                                           delta=got * 1e-12)
        self.assertAlmostEqual(stats.smallest_p(3, 3, True), 0.1)
        self.assertAlmostEqual(stats.smallest_p(5, 5, False, "greater"), 1 / 252)

    def test_large_sizes_stay_exact_and_fast(self):
        # 50 against 50, the largest exact case: the distribution is symmetric and adds up.
        counts = stats.u_distribution(50, 50)
        self.assertEqual(sum(counts), math.comb(100, 50))
        self.assertEqual(list(counts), list(reversed(counts)))
        self.assertEqual(stats.mann_whitney_u(range(50), range(50, 100)).method, "exact")
        self.assertEqual(stats.mann_whitney_u(range(51), range(51, 101)).method, "normal")


class NormalApproximation(unittest.TestCase):
    def test_close_to_exact_for_large_samples(self):
        # Without ties the approximation must converge on the exact p-value.
        for u in (600, 700, 750, 790):
            with self.subTest(u=u):
                self.assertAlmostEqual(stats.normal_p(u, 40, 40), stats.exact_p(u, 40, 40),
                                       delta=0.003)

    def test_tie_correction_is_the_permutation_variance(self):
        # The variance of U over every split of the pooled mid-ranks into the two samples is
        # what the tie-corrected formula must give: computed here by enumeration.
        x, y = [1, 2, 2, 3, 5], [2, 3, 3, 4, 4, 6]
        pooled = x + y
        result = stats.mann_whitney_u(x, y, method="normal")
        self.assertEqual(result.method, "normal")
        order = sorted(pooled)
        mid = {v: (order.index(v) + 1 + len(order) - order[::-1].index(v)) / 2 for v in pooled}
        us = []
        for firsts in itertools.combinations(range(len(pooled)), len(x)):
            rank_sum = sum(mid[pooled[i]] for i in firsts)
            us.append(rank_sum - len(x) * (len(x) + 1) / 2)
        mean = sum(us) / len(us)
        variance = sum((u - mean) ** 2 for u in us) / len(us)
        self.assertAlmostEqual(mean, len(x) * len(y) / 2)
        z = (abs(result.u - mean) - 0.5) / math.sqrt(variance)
        self.assertAlmostEqual(result.p_value, math.erfc(z / math.sqrt(2)), places=12)

    def test_every_value_tied(self):
        for method in ("auto", "normal"):
            result = stats.mann_whitney_u([7, 7, 7], [7, 7, 7, 7], method)
            self.assertEqual((result.u, result.p_value), (6.0, 1.0))
        self.assertEqual(stats.mann_whitney_u([7] * 31, [7] * 31).method, "normal")

    def test_refused_inputs(self):
        tied = [1, 2] * 16  # 32 against 32 with ties: beyond the exact distribution's sizes
        for x, y, method in [([], [1], "auto"), ([1], [], "auto"), (tied, tied, "exact"),
                             ([float("nan")], [1], "auto"), ([1], [2], "fast")]:
            with self.subTest(x=x, y=y, method=method):
                with self.assertRaises(ValueError):
                    stats.mann_whitney_u(x, y, method)
        with self.assertRaises(ValueError):
            stats.mann_whitney_u([1], [2], alternative="larger")


@unittest.skipIf(scipy_stats is None,
                 "scipy is not importable here (Debian: python3-scipy), the oracle is skipped")
class AgainstScipy(unittest.TestCase):
    def test_exact_method(self):
        rng = random.Random(11)
        for n1, n2 in itertools.product(range(1, 11), repeat=2):
            values = rng.sample(range(1000), n1 + n2)
            x, y = values[:n1], values[n1:]
            theirs = scipy_stats.mannwhitneyu(x, y, alternative="two-sided", method="exact")
            ours = stats.mann_whitney_u(x, y)
            with self.subTest(n1=n1, n2=n2):
                self.assertEqual(ours.method, "exact")
                self.assertEqual(ours.u, theirs.statistic)
                self.assertAlmostEqual(ours.p_value, theirs.pvalue, places=12)

    def test_asymptotic_method_with_ties(self):
        rng = random.Random(12)
        for n1, n2 in [(3, 4), (5, 5), (10, 10), (8, 30), (60, 70)]:
            x = [rng.randint(0, 6) for _ in range(n1)]
            y = [rng.randint(1, 7) for _ in range(n2)]
            theirs = scipy_stats.mannwhitneyu(x, y, alternative="two-sided",
                                              method="asymptotic", use_continuity=True)
            ours = stats.mann_whitney_u(x, y, method="normal")
            with self.subTest(n1=n1, n2=n2):
                self.assertEqual(ours.method, "normal")
                self.assertEqual(ours.u, theirs.statistic)
                self.assertAlmostEqual(ours.p_value, theirs.pvalue, places=10)


    def test_one_sided(self):
        rng = random.Random(14)
        for n1, n2, tied in [(3, 3, False), (5, 5, False), (4, 9, False), (40, 45, True)]:
            if tied:
                x = [rng.randint(0, 9) for _ in range(n1)]
                y = [rng.randint(2, 11) for _ in range(n2)]
            else:
                values = rng.sample(range(1000), n1 + n2)
                x, y = sorted(values[:n1]), values[n1:]
            method = "asymptotic" if tied else "exact"
            for alternative in ("greater", "less"):
                theirs = scipy_stats.mannwhitneyu(x, y, alternative=alternative, method=method)
                ours = stats.mann_whitney_u(x, y, alternative=alternative)
                with self.subTest(n1=n1, n2=n2, alternative=alternative):
                    self.assertEqual(ours.method, "normal" if tied else "exact")
                    self.assertAlmostEqual(ours.p_value, theirs.pvalue, places=10)


class Holm(unittest.TestCase):
    def test_worked_example(self):
        # Sorted: 0.005 x 4 = 0.02, 0.01 x 3 = 0.03, 0.03 x 2 = 0.06, then 0.04 x 1 = 0.04
        # raised to the 0.06 before it.
        self.assertEqual(stats.holm([0.01, 0.04, None, 0.03, 0.005]),
                         [0.03, 0.06, None, 0.06, 0.02])
        self.assertEqual(stats.holm([0.5, 0.9]), [1.0, 1.0])
        self.assertEqual(stats.holm([]), [])

    def test_same_decisions_as_the_step_down_procedure(self):
        rng = random.Random(13)
        for _ in range(500):
            ps = [rng.choice([rng.random(), rng.random() / 100]) for _ in range(rng.randint(1, 8))]
            alpha = rng.choice([0.01, 0.05, 0.1])
            # Holm: compare p(k) with alpha / (m - k) in ascending order; stop at the first
            # that is above; reject all before it.
            rejected = set()
            for k, i in enumerate(sorted(range(len(ps)), key=ps.__getitem__)):
                if ps[i] > alpha / (len(ps) - k):
                    break
                rejected.add(i)
            adjusted = stats.holm(ps)
            self.assertEqual({i for i, p in enumerate(adjusted) if p <= alpha}, rejected,
                             (ps, alpha))


def binomial_bounds(n, p, level=0.999):
    """The central `level` interval [low, high] of Binomial(n, p): P(X < low) and P(X > high)
    each at most (1 - level) / 2."""
    tail = (1 - level) / 2
    pmf = [math.exp(math.lgamma(n + 1) - math.lgamma(k + 1) - math.lgamma(n - k + 1) +
                    k * math.log(p) + (n - k) * math.log(1 - p)) for k in range(n + 1)]
    low, below = 0, 0.0
    while below + pmf[low] <= tail:
        below += pmf[low]
        low += 1
    high, above = n, 0.0
    while above + pmf[high] <= tail:
        above += pmf[high]
        high -= 1
    return low, high


class RejectionRate(unittest.TestCase):
    """Two sets of 10 runs of one phase, drawn 2,000 times: a test that flags too often, or
    never, shows here."""
    SEEDS = 2000
    ALPHA = 0.05

    def rate(self, shift):
        flagged = 0
        for seed in range(self.SEEDS):
            rng = random.Random(seed)
            base = [round(100000 * (1 + 0.03 * rng.gauss(0, 1))) for _ in range(10)]
            new = [round(100000 * shift * (1 + 0.03 * rng.gauss(0, 1))) for _ in range(10)]
            flagged += stats.mann_whitney_u(base, new).p_value <= self.ALPHA
        return flagged

    def test_one_distribution_flags_at_alpha(self):
        low, high = binomial_bounds(self.SEEDS, self.ALPHA)
        self.assertTrue(low <= self.rate(1.0) <= high, (low, high))

    def test_a_shift_of_20_percent_is_found(self):
        self.assertGreaterEqual(self.rate(1.2) / self.SEEDS, 0.99)


# ------------------------------------------------------------------------------------------
# compare and check

PHASES = {"load": 40000, "solve": 120000, "write": 15000, "report": 8000}


class KnownShifts(Scratch):
    def test_the_slower_phase_is_significant_and_first(self):
        # Fixed data: how often noise alone is flagged is the rejection rate's test.
        rng = random.Random(1)
        base = self.write_runs("base", noisy_runs(rng, PHASES, 10))
        new = self.write_runs("new", noisy_runs(rng, PHASES, 10, scale={"solve": 1.2}))
        status, doc, err = self.run_json("compare", *base, "--against", *new)
        self.assertEqual((status, err), (0, ""))  # a significant change without a budget
        self.assertEqual(list(doc), ["phases", "run", "budgets", "left_out", "notes",
                                     "regions"])
        self.assertEqual((doc["budgets"], doc["left_out"], doc["notes"]), ([], [], []))
        times = [row for row in doc["phases"] if row["kind"] == "time"]
        self.assertEqual(times[0]["message"], "solve")
        self.assertTrue(times[0]["significant"])
        self.assertAlmostEqual(times[0]["change_pct"], 20, delta=4)
        self.assertLess(times[0]["p_adjusted"], 0.001)
        self.assertEqual([r["significant"] for r in times[1:]], [False] * 3, times)
        self.assertEqual(sorted(r["message"] for r in times), sorted(PHASES))
        self.assertEqual([(r["kind"], r["significant"]) for r in doc["run"]], [("time", True)])
        for row in doc["phases"] + doc["run"]:
            self.assertEqual(tuple(row), compare.COLUMNS)
            self.assertEqual((row["base_runs"], row["new_runs"], row["unit"]), (10, 10, "ms"))

        status, table, _ = self.run_main("compare", *base, "--against", *new)
        rows = table.splitlines()
        self.assertTrue(rows[1].startswith("*") and rows[1].endswith("  solve"), table)
        self.assertFalse(any(line.startswith("*") for line in rows[2:5]), table)

    def test_figures_of_the_runs(self):
        # Medians (not means), change and p of known totals in "solve": 5 runs of 10, 11, 12,
        # 13 and 15 ms against 6 of 20 to 24 and 40 ms, every one of them slower.
        base = self.write_runs("b", [{"solve": us, "load": 5000}
                                     for us in (10000, 11000, 12000, 13000, 15000)])
        new = self.write_runs("n", [{"solve": us, "load": 5000}
                                    for us in (20000, 21000, 22000, 23000, 24000, 40000)])
        _, doc, _ = self.run_json("compare", *base, "--against", *new)
        solve, load = doc["phases"]
        self.assertEqual((solve["message"], solve["base_median"], solve["new_median"]),
                         ("solve", 12.0, 22.5))
        self.assertAlmostEqual(solve["change_pct"], 10.5 / 12 * 100)
        self.assertAlmostEqual(solve["p_value"], 2 / math.comb(11, 5))
        # Holm over both phases; load is all ties, p = 1.
        self.assertAlmostEqual(solve["p_adjusted"], 2 * 2 / math.comb(11, 5))
        self.assertEqual((load["change_pct"], load["p_value"], load["significant"]),
                         (0.0, 1.0, False))
        whole = doc["run"][0]
        self.assertEqual((whole["message"], whole["base_median"], whole["new_median"]),
                         (None, 17.0, 27.5))

    def test_min_change_and_alpha(self):
        # A consistent 1.5% change is significant by p, flagged only when --min-change allows.
        base = self.write_runs("b", [{"solve": 100000 + 10 * i} for i in range(8)])
        new = self.write_runs("n", [{"solve": 101500 + 10 * i} for i in range(8)])
        for extra, flagged in [((), False), (("--min-change", "1"), True),
                               (("--min-change", "1", "--alpha", "0.0001"), False)]:
            with self.subTest(extra=extra):
                _, doc, _ = self.run_json("compare", *base, "--against", *new, *extra)
                self.assertEqual(doc["phases"][0]["significant"], flagged)

    def test_ties(self):
        base = self.write_runs("b", [{"same": 5000, "tied": v} for v in (100, 100, 101, 102, 103)])
        new = self.write_runs("n", [{"same": 5000, "tied": v} for v in (103, 104, 104, 105, 106)])
        _, doc, _ = self.run_json("compare", *base, "--against", *new)
        rows = {r["message"]: r for r in doc["phases"]}
        self.assertEqual((rows["same"]["p_value"], rows["same"]["change_pct"]), (1.0, 0.0))
        expected = stats.mann_whitney_u([100, 100, 101, 102, 103], [103, 104, 104, 105, 106])
        self.assertEqual(expected.method, "exact")  # with ties, the exact one at these sizes
        self.assertAlmostEqual(rows["tied"]["p_value"], expected.p_value)
        # The permutation test's share of splits: of the 252, the two that put either 103
        # with 100, 100, 101 and 102 are as far out (U = 0.5), two-sided 4 / 252.
        self.assertAlmostEqual(rows["tied"]["p_value"], 4 / 252)
        self.assertFalse(rows["same"]["significant"])

    def test_phase_in_one_set_only(self):
        base = self.write_runs("b", [{"load": 5000, "old": 900 + i} for i in range(5)])
        new = self.write_runs("n", [{"load": 5000, "new": 700 + i} for i in range(5)])
        _, doc, _ = self.run_json("compare", *base, "--against", *new)
        rows = {r["message"]: r for r in doc["phases"]}
        self.assertEqual([r["message"] for r in doc["phases"]], ["load", "old", "new"])
        for message, counts, medians in [("old", (5, 0), (0.902, None)),
                                         ("new", (0, 5), (None, 0.702))]:
            row = rows[message]
            self.assertEqual((row["base_runs"], row["new_runs"]), counts)
            self.assertEqual((row["base_median"], row["new_median"]), medians)
            self.assertEqual((row["change_pct"], row["p_value"], row["significant"]),
                             (None, None, False))
        _, table, _ = self.run_main("compare", *base, "--against", *new)
        self.assertRegex(table, r"only BASE +- +- +old\n")
        self.assertRegex(table, r"only NEW +- +- +new\n")

    def test_phase_missing_from_some_runs_counts_over_the_others(self):
        runs = [{"load": 5000, "retry": 300}, {"load": 5000}, {"load": 5000, "retry": 500}]
        base = self.write_runs("b", runs)
        _, doc, _ = self.run_json("compare", *base, "--against", *base)
        retry = next(r for r in doc["phases"] if r["message"] == "retry")
        self.assertEqual((retry["base_runs"], retry["base_median"]), (2, 0.4))

    def test_peaks(self):
        runs = [{"alloc": 1000, "free": 200}] * 5
        base = self.write_runs("b", runs, [{"alloc": 100000 + i, "free": 50} for i in range(5)])
        new = self.write_runs("n", runs, [{"alloc": 150000 + i, "free": 50} for i in range(5)])
        _, doc, _ = self.run_json("compare", *base, "--against", *new)
        peaks = [r for r in doc["phases"] if r["kind"] == "peak"]
        self.assertEqual([(r["message"], r["unit"], r["significant"]) for r in peaks],
                         [("alloc", "KiB", True), ("free", "KiB", False)])
        self.assertEqual((peaks[0]["base_median"], peaks[0]["new_median"]), (100002, 150002))
        self.assertEqual([(r["kind"], r["new_median"]) for r in doc["run"]],
                         [("time", 1.2), ("peak", 150002)])


class FewRuns(Scratch):
    def test_sets_of_one_two_and_three(self):
        for n, has_p in [(1, False), (2, False), (3, True)]:
            with self.subTest(runs=n):
                base = self.write_runs("b%d_" % n, [{"solve": 1000 + i} for i in range(n)])
                new = self.write_runs("n%d_" % n, [{"solve": 3000 + i} for i in range(n)])
                # Tripled: too few runs to call it significant in the table; the budget, a
                # one-sided test of its own, can fail from 3 runs against 3 (p = 1/20).
                status, doc, err = self.run_json("compare", *base, "--against", *new,
                                                 "--budget", "phase:solve<=+10%")
                self.assertEqual(status, 3 if has_p else 0, err)
                self.assertEqual(doc["budgets"][0]["result"],
                                 "failed" if has_p else "not judged")
                self.assertIn("warning: fewer than 5 runs (BASE %d and NEW %d)" % (n, n), err)
                self.assertEqual("no p-values under 3 runs" in err, not has_p, err)
                row = doc["phases"][0]
                self.assertEqual(row["p_value"] is not None, has_p)
                self.assertFalse(row["significant"])  # 3 against 3: p at least 0.1
                self.assertAlmostEqual(row["change_pct"], 200, delta=1)
                if has_p:
                    self.assertIn("no time change can be significant", err)

    def test_tied_peaks_of_three_runs_go_by_the_warnings_distribution(self):
        # Every base run peaks at 100000 KiB and every new one at 200000: the exact p-value
        # with ties is 2 / C(6, 3) = 0.1, the smallest there is at 3 + 3, as the warning
        # says; the normal approximation would have flagged it at 0.0469.
        runs = [{"alloc": 1000 + i} for i in range(3)]
        base = self.write_runs("b", runs, [{"alloc": 100000}] * 3)
        new = self.write_runs("n", runs, [{"alloc": 200000}] * 3)
        status, doc, err = self.run_json("compare", *base, "--against", *new)
        self.assertEqual(status, 0, err)
        peak = next(r for r in doc["phases"] if r["kind"] == "peak")
        self.assertAlmostEqual(peak["p_value"], 0.1)
        self.assertFalse(peak["significant"])
        self.assertIn("no peak change can be significant: with 3 and 3 runs the smallest "
                      "p-value is 0.1000", err)
        for row in doc["phases"] + doc["run"]:
            if row["p_value"] is not None:
                self.assertGreaterEqual(row["p_value"], 0.1 - 1e-12, row)

    def test_five_runs_need_no_warning(self):
        base = self.write_runs("b", [{"solve": 1000 + i} for i in range(5)])
        new = self.write_runs("n", [{"solve": 1000 + i} for i in range(6)])
        status, _, err = self.run_json("compare", *base, "--against", *new)
        self.assertEqual((status, err), (0, ""))

    def test_relative_budget_under_three_runs_is_not_judged(self):
        base = self.write_runs("b", [{"solve": 1000 + i} for i in range(2)])
        new = self.write_runs("n", [{"solve": 3000 + i} for i in range(2)])
        status, _, err = self.run_main("compare", *base, "--against", *new,
                                       "--budget", "phase:solve<=+10%")
        self.assertEqual(status, 0)
        self.assertIn("cannot be judged: fewer than 3 runs", err)


class RanksAndJobs(Scratch):
    def test_ranks_of_one_run(self):
        paths = []
        for run in range(3):
            for rank, solve in enumerate((1000, 3000 + run)):
                paths.append(self.write("r%d_%d.jsonl" % (run, rank), record_text(
                    [("solve", solve), ("sync", 4000 - solve)],
                    [("job", "x"), ("rank", str(rank)), ("run", str(run))])))
        _, doc, _ = self.run_json("compare", *paths, "--against", *paths)
        rows = {r["message"]: r for r in doc["phases"]}
        # A run's phase total is the largest over its ranks; three runs, not six.
        self.assertEqual((rows["solve"]["base_runs"], rows["solve"]["base_median"]), (3, 3.001))
        self.assertEqual(rows["sync"]["base_median"], 3.0)
        self.assertEqual(doc["run"][0]["base_median"], 4.0)

    def test_runs_that_cannot_be_told_apart(self):
        for labels in [[("job", "x"), ("rank", "0")], [("job", "x")], []]:
            with self.subTest(labels=labels):
                a = self.write("a.jsonl", record_text([("solve", 10)], labels))
                b = self.write("b.jsonl", record_text([("solve", 12)], labels))
                status, out, err = self.run_main("compare", a, "--against", b, a)
                self.assertEqual((status, out), (2, ""))
                self.assertRegex(err, r"\bb\.jsonl and \S*\ba\.jsonl(:| are both rank 0)")
                self.assertIn("give each run a label of its own", err)

    def test_job_records(self):
        jobs = [self.write("job%d.jsonl" % i, job_text(
            [("start", 0, 100), ("compute", 50.5 + i, 400 + i), ("exchange", 80 + i, 300),
             ("compute", 120 + i, 500 + i)],
            [("compute", 90.25 + i), ("exchange", 29.75)])) for i in range(3)]
        _, doc, _ = self.run_json("compare", *jobs, "--against", *jobs)
        rows = {(r["message"], r["kind"]): r for r in doc["phases"]}
        self.assertEqual(rows["compute", "time"]["base_median"], 91.25)
        self.assertEqual(rows["exchange", "time"]["base_median"], 29.75)
        self.assertEqual(rows["compute", "peak"]["base_median"], 501)
        self.assertEqual(rows["exchange", "peak"]["base_median"], 300)
        self.assertEqual([(r["kind"], r["base_median"]) for r in doc["run"]],
                         [("time", 121.0), ("peak", 501)])
        # Checkpoint 0 ends no step: its peak is no phase's, even one of the same message.
        again = self.write("again.jsonl", job_text(
            [("init", 0, 900), ("step", 10, 100), ("init", 20, 200)], [("step", 10), ("init", 10)]))
        _, doc, _ = self.run_json("check", again, "--budget", "run:peak<=1GiB")
        rows = {(r["message"], r["kind"]): r["new_median"] for r in doc["phases"]}
        self.assertEqual((rows["init", "peak"], rows["step", "peak"]), (200, 100))


SOLVER = [("load", 1000), ("a", 2000), ("b", 3000), ("c", 1000)]  # then "solve", "write"


class Unfinished(Scratch):
    """Five BASE runs that finished against five NEW ones killed inside step 5 "solve"."""

    def setUp(self):
        super().setUp()
        self.base = [self.write("b%d.jsonl" % i, streamed_text(
            SOLVER + [("solve", 10000 + i), ("write", 500)], [("job", "x"), ("run", str(i))]))
            for i in range(5)]
        self.killed = [self.write("k%d.jsonl" % i, streamed_text(
            SOLVER, [("job", "x"), ("run", str(i))], killed_in="solve")) for i in range(5)]

    def test_killed_new_runs_fail_every_budget(self):
        budgets = ["--budget", "run:total<=+10%", "--budget", "phase:solve<=+10%"]
        for argv in [("compare", *self.base, "--against", *self.killed, *budgets),
                     ("compare", *self.base, "--against", *self.killed),
                     ("check", *self.killed, "--budget", "run:total<=1s")]:
            with self.subTest(argv=argv[0], budgets="--budget" in argv):
                status, doc, err = self.run_json(*argv)
                self.assertEqual(status, 3, err)
                for i, path in enumerate(self.killed):
                    self.assertIn('NEW run %d did not finish: %s ended inside step 5 "solve"' %
                                  (i, path), err)
                self.assertEqual([(o["set"], o["run"], o["files"]) for o in doc["left_out"]],
                                 [("NEW", str(i), [p]) for i, p in enumerate(self.killed)])
                for o in doc["left_out"]:
                    self.assertIn('ended inside step 5 "solve"', o["reason"])
                # Never part of the figures: not a faster whole run, nor a faster solve.
                for row in doc["phases"] + doc["run"]:
                    self.assertEqual(row["new_runs"], 0, row)
                self.assertEqual([b["result"] for b in doc["budgets"]],
                                 ["failed"] * (argv.count("--budget")))
                self.assertEqual(err.count("budget failed"), argv.count("--budget"), err)

    def test_unfinished_base_is_an_error_unless_left_out(self):
        finished = [self.write("n%d.jsonl" % i, streamed_text(
            SOLVER + [("solve", 10000 + i), ("write", 500)], [("job", "x"), ("run", str(i))]))
            for i in range(5)]
        base = self.base[:3] + self.killed[3:]
        status, out, err = self.run_main("compare", *base, "--against", *finished)
        self.assertEqual((status, out), (2, ""), err)
        self.assertIn('BASE run 3 did not finish: %s ended inside step 5 "solve"' %
                      self.killed[3], err)
        self.assertIn("--skip-unfinished-base", err)
        status, doc, err = self.run_json("compare", *base, "--against", *finished,
                                         "--skip-unfinished-base")
        self.assertEqual(status, 0, err)
        self.assertEqual([(o["set"], o["run"]) for o in doc["left_out"]],
                         [("BASE", "3"), ("BASE", "4")])
        self.assertIn("note: BASE run 4 left out (--skip-unfinished-base)", err)
        self.assertEqual(doc["run"][0]["base_runs"], 3)

    def test_how_a_record_says_it_ended(self):
        # (end line members, or False for none; killed inside a step; finished; what is said)
        cases = [
            ("", None, True, None),
            ('"exit_status":0', None, True, None),
            ('"exit_status":1', None, False, 'exited with status 1 after checkpoint 6 "write"'),
            ('"exit_status":0,"signal":9', "tidy", False,
             'was ended by signal 9 inside step 7 "tidy"'),
            ('"signal":"SIGKILL"', "tidy", False, 'was ended by signal SIGKILL inside step 7'),
            (False, None, False, 'ended after checkpoint 6 "write"'),
            (None, "tidy", False, 'ended inside step 7 "tidy"'),
        ]
        steps = SOLVER + [("solve", 10000), ("write", 500)]
        for end, killed, finished, said in cases:
            with self.subTest(end=end, killed=killed):
                path = self.write("e.jsonl", streamed_text(steps, [("run", "r")], killed, end))
                status, doc, err = self.run_json("check", path, "--budget", "run:total<=1s")
                self.assertEqual(status, 0 if finished else 3, err)
                self.assertEqual(doc["left_out"] == [], finished, doc["left_out"])
                if said:
                    self.assertIn("NEW run r did not finish: %s %s" % (path, said), err)
        for end, what in [('"exit_status":"1"', "exit_status"), ('"signal":[9]', "signal")]:
            with self.subTest(end=end):
                path = self.write("bad.jsonl", streamed_text(steps, [("run", "r")], None, end))
                status, _, err = self.run_main("check", path, "--budget", "run:total<=1s")
                self.assertEqual(status, 1, err)
                self.assertIn("bad.jsonl:15: %s" % what, err)

    def test_records_without_begin_and_end_lines_finished(self):
        # Written before begin and end lines existed: nothing says they did not finish. One
        # that streams begin lines and lost its end line did not.
        old = [self.write("o%d.jsonl" % i, record_text(
            SOLVER + [("solve", 10000 + i)], [("run", str(i))])) for i in range(3)]
        status, doc, err = self.run_json("check", *old, "--budget", "run:total<=1s")
        self.assertEqual((status, doc["left_out"]), (0, []), err)
        lost = self.write("lost.jsonl", streamed_text(SOLVER, [("run", "9")], end=False))
        status, doc, err = self.run_json("check", *old, lost, "--budget", "run:total<=1s")
        self.assertEqual(status, 3, err)
        self.assertEqual([o["run"] for o in doc["left_out"]], ["9"])
        self.assertIn('ended after checkpoint 4 "c"', err)


class WhatOneRunIs(Scratch):
    """Five runs of four ranks on two hosts, labelled job, run, rank and host as the records
    page suggests; in NEW, rank 2 is 30% slower in "solve"."""

    def runs(self, prefix, slow=1.0):
        paths = []
        for run in range(5):
            for rank in range(4):
                solve = int(100000 * (1 + 0.004 * run) * (slow if rank == 2 else 1.0))
                paths.append(self.write("%s%d_%d.jsonl" % (prefix, run, rank), record_text(
                    [("load", 5000 + rank), ("solve", solve - 1000 * rank)],
                    [("job", "hpc"), ("run", "r%d" % run), ("rank", str(rank)),
                     ("host", "node%d" % (rank // 2))])))
        return paths

    def test_a_run_label_names_the_run_whatever_the_hosts(self):
        base, new = self.runs("b"), self.runs("n", 1.3)
        status, doc, err = self.run_json("compare", *base, "--against", *new,
                                         "--budget", "phase:solve<=+10%")
        self.assertEqual(status, 3, err)
        solve = next(r for r in doc["phases"] if r["message"] == "solve")
        self.assertEqual((solve["base_runs"], solve["new_runs"]), (5, 5))
        self.assertAlmostEqual(solve["change_pct"], 28.0, delta=0.1)  # rank 2, now slowest
        self.assertAlmostEqual(solve["p_value"], 2 / 252)

    def test_without_a_run_label_the_labels_that_are_not_per_process(self):
        # Two processes told apart by host and pid alone, and the job another run of its own.
        paths = [self.write(name, record_text([("solve", us)], labels)) for name, us, labels in [
            ("a.jsonl", 1000, [("job", "x"), ("host", "n1"), ("pid", "11")]),
            ("b.jsonl", 3000, [("job", "x"), ("host", "n2"), ("pid", "12")]),
            ("c.jsonl", 2000, [("job", "y"), ("host", "n1"), ("pid", "13")])]]
        status, doc, err = self.run_json("check", *paths, "--budget", "run:total<=1s")
        self.assertEqual(status, 0, err)
        solve = doc["phases"][0]
        self.assertEqual((solve["new_runs"], solve["new_median"]), (2, 2.5))  # 3 and 2 ms

    def test_records_that_do_not_make_runs(self):
        cases = [
            ("one run, two jobs", [("job", "x"), ("run", "1"), ("rank", "0")],
             [("job", "y"), ("run", "1"), ("rank", "1")], "are records of one run (run=1) "
             "that disagree on job (job=x against job=y)"),
            ("one rank twice", [("run", "1"), ("rank", "0"), ("host", "a")],
             [("run", "1"), ("rank", "0"), ("host", "b")], "are both rank 0 of one run"),
            ("one process twice", [("run", "1"), ("host", "a")], [("run", "1"), ("host", "a")],
             "are both the process host=a of one run"),
        ]
        for name, first, second, said in cases:
            with self.subTest(name):
                a = self.write("a.jsonl", record_text([("solve", 10)], first))
                b = self.write("b.jsonl", record_text([("solve", 12)], second))
                for argv in [("compare", a, b, "--against", a), ("check", a, b, "--budget",
                                                                   "run:total<=1s")]:
                    status, out, err = self.run_main(*argv)
                    self.assertEqual((status, out), (2, ""), err)
                    self.assertIn("%s and %s %s" % (a, b, said), err)


class BudgetsAreTheirOwnTests(Scratch):
    """Nine phases, five runs against five; "ddot" done twice in NEW."""

    PHASES = {"waxpby": 3000, "ddot": 20000, "sparsemv": 90000, "exchange": 4000,
              "halo": 2500, "mg": 30000, "restrict": 5000, "prolong": 5000, "norm": 1500}

    def test_a_budget_is_not_corrected_over_every_phase(self):
        rng = random.Random(7)
        base = noisy_runs(rng, self.PHASES, 5, 0.01)
        new = noisy_runs(rng, self.PHASES, 5, 0.01, {"ddot": 2.1})
        base, new = self.write_runs("b", base), self.write_runs("n", new)
        status, doc, err = self.run_json("compare", *base, "--against", *new,
                                         "--budget", "phase:ddot<=+50%")
        ddot = next(r for r in doc["phases"] if r["message"] == "ddot")
        self.assertAlmostEqual(ddot["change_pct"], 110, delta=5)
        self.assertGreater(ddot["p_adjusted"], 0.05)  # Holm over nine phases in the table
        self.assertEqual(status, 3, err)
        (budget,) = doc["budgets"]
        self.assertEqual((budget["result"], budget["can_fail"]), ("failed", True))
        self.assertAlmostEqual(budget["p_value"], 1 / 252)  # one-sided, NEW above BASE x 1.5
        self.assertAlmostEqual(budget["p_adjusted"], 1 / 252)
        self.assertIn('budget failed: phase "ddot"', err)
        # Its own threshold: doubled is not above +150%, and Holm over the budgets given.
        status, doc, err = self.run_json("compare", *base, "--against", *new,
                                         "--budget", "phase:ddot<=+150%",
                                         "--budget", "phase:ddot<=+50%",
                                         "--budget", "phase:mg<=+50%")
        self.assertEqual(status, 3, err)
        self.assertEqual([(b["result"], b["p_adjusted"] and round(b["p_adjusted"] * 252, 6))
                          for b in doc["budgets"]],
                         [("held", 1.0 * 252), ("failed", 3.0), ("held", 1.0 * 252)])

    def test_a_budget_that_cannot_fail_says_so(self):
        base = self.write_runs("b", [{"solve": 100000 + 100 * i} for i in range(3)])
        new = self.write_runs("n", [{"solve": 133000 + 100 * i} for i in range(3)])
        # One budget at 3 + 3: p = 1/20 = alpha, so a +33% change fails it.
        status, doc, err = self.run_json("compare", *base, "--against", *new,
                                         "--budget", "run:total<=+10%")
        self.assertEqual((status, doc["budgets"][0]["result"]), (3, "failed"), err)
        # Two: Holm asks for 0.025, which no order of 3 + 3 runs gives; nor at alpha 0.01.
        for extra in [("--budget", "phase:solve<=+10%"), ("--alpha", "0.01")]:
            with self.subTest(extra=extra):
                status, doc, err = self.run_json("compare", *base, "--against", *new,
                                                 "--budget", "run:total<=+10%", *extra)
                self.assertEqual(status, 0, err)
                for b in doc["budgets"]:
                    self.assertEqual((b["result"], b["can_fail"]), ("held", False), b)
                    self.assertIn("cannot fail at 3 and 3 runs", b["note"])
                    self.assertIn("warning: budget %s: " % b["budget"], err)
                    self.assertIn(b["note"], " ".join(doc["notes"]))
                self.assertIn("the smallest p-value it can have is 0.0500", err)


class PeakModes(Scratch):
    def test_peaks_of_different_modes_are_not_compared(self):
        # The same memory: 100 MiB in "alloc", 10 MiB in "free"; kept so far in BASE ("never":
        # free's figure is still 100 MiB) and per step in NEW.
        runs = [{"alloc": 1000 + i, "free": 200} for i in range(5)]
        so_far = [self.write("s%d.jsonl" % i, record_text(
            list(r.items()), [("run", str(i))], [1000, 102400, 102400], "never"))
            for i, r in enumerate(runs)]
        each = [self.write("e%d.jsonl" % i, record_text(
            list(r.items()), [("run", str(i))], [1000, 102400, 10240], "each_step"))
            for i, r in enumerate(runs)]
        status, doc, err = self.run_json("compare", *each, "--against", *so_far)
        self.assertEqual(status, 0, err)
        self.assertEqual({r["kind"] for r in doc["phases"]}, {"time"})
        self.assertEqual([(r["kind"], r["change_pct"]) for r in doc["run"]],
                         [("time", 0.0), ("peak", 0.0)])
        self.assertIn("note: the phases' peaks are not compared", err)
        self.assertIn('"each_step" in BASE and "never" in NEW', err)
        self.assertEqual(len(doc["notes"]), 1)
        status, _, err = self.run_main("compare", *each, "--against", *so_far,
                                       "--budget", "phase:free:peak<=+10%")
        self.assertEqual(status, 1, err)
        self.assertIn("the phases' peaks are not compared", err.splitlines()[-1])
        # Of one mode, they are.
        status, doc, _ = self.run_json("compare", *each, "--against", *each)
        self.assertEqual({r["kind"] for r in doc["phases"]}, {"time", "peak"})


class Budgets(Scratch):
    """Six runs against six: "solve" 100 -> 130 ms, "load" steady at 40 ms, "a<=b" at 20 ms;
    peaks of "solve" 1.4 GiB in both."""

    def setUp(self):
        super().setUp()
        rng = random.Random(3)
        phases = {"load": 40000, "solve": 100000, "a<=b": 20000}
        peak = [{"solve": 1468006, "load": 2000, "a<=b": 2000}] * 6
        self.base = self.write_runs("b", noisy_runs(rng, phases, 6, 0.01), peak)
        self.new = self.write_runs("n", noisy_runs(rng, phases, 6, 0.01, {"solve": 1.3}), peak)

    def compare(self, *budgets):
        argv = ["compare", *self.base, "--against", *self.new]
        for b in budgets:
            argv += ["--budget", b]
        return self.run_main(*argv)

    def test_each_form_held_and_failed(self):
        cases = [
            ("phase:load<=45ms", 0), ("phase:load<=35ms", 3),
            ("phase:solve<=0.2s", 0), ("phase:solve<=0.11s", 3),
            ("phase:solve:peak<=1.5GiB", 0), ("phase:solve:peak<=1.3GiB", 3),
            ("phase:solve:peak<=1434MiB", 0), ("phase:solve:peak<=1433MiB", 3),
            ("phase:solve:peak<=1468006KiB", 0), ("phase:solve:peak<=1468005KiB", 3),
            ("run:total<=1s", 0), ("run:total<=150ms", 3),
            ("run:peak<=2GiB", 0), ("run:peak<=1GiB", 3),
            ("phase:solve<=+40%", 0), ("phase:solve<=+10%", 3),
            ("run:total<=+30%", 0), ("run:total<=+5%", 3),
            ("phase:load<=+0.5%", 0),  # no significant change: holds whatever its size
            ("phase:solve:peak<=+0%", 0),
            ("phase:a<=b<=25ms", 0), ("phase:a<=b<=15ms", 3),
        ]
        for budget, expected in cases:
            with self.subTest(budget=budget):
                status, out, err = self.compare(budget)
                self.assertEqual(status, expected, err)
                self.assertIn("  solve", out)  # the table comes first either way
                failures = [line for line in err.splitlines() if "budget failed" in line]
                self.assertEqual(len(failures), 1 if expected == 3 else 0, err)
                if failures:
                    self.assertIn("(%s)" % budget, failures[0])
                    name = budget.split(":")[1].rsplit("<=", 1)[0]
                    self.assertIn('phase "%s"' % name if budget.startswith("phase:")
                                  else "the whole run's", failures[0])
                    self.assertRegex(failures[0], r"median [0-9.]+ (ms|KiB)")

    def test_figure_in_the_failure_line(self):
        status, _, err = self.compare("phase:load<=35ms", "phase:load<=1s")
        self.assertEqual(status, 3)
        (line,) = err.splitlines()
        self.assertRegex(line, r'^talvex-plot: budget failed: phase "load": median '
                               r'[0-9]+\.[0-9]{3} ms over 6 runs of NEW, above 35\.000 ms '
                               r'\(phase:load<=35ms\)$')

    def test_what_no_run_has_is_exit_1(self):
        for budget in ["phase:nope<=1s", "phase:load:peak<=1ms", "phase:nope:peak<=1GiB",
                       "phase:nope<=+5%"]:
            with self.subTest(budget=budget):
                status, _, err = self.compare(budget, "phase:load<=35ms")
                self.assertEqual(status, 1, err)  # not a pass, nor only the failed budget
                self.assertIn("budget %s:" % budget, err)
        plain = self.write_runs("p", [{"solve": 100}] * 5)  # no peak recorded
        status, _, err = self.run_main("check", *plain, "--budget", "run:peak<=1GiB")
        self.assertEqual(status, 1)
        self.assertIn("no run records a peak", err)

    def test_a_phase_in_base_only(self):
        gone = self.write_runs("g", [{"load": 40000}] * 6)
        status, _, err = self.run_main("compare", *self.base, "--against", *gone,
                                       "--budget", "phase:solve<=1s")
        self.assertEqual(status, 1)
        self.assertIn("no run of NEW has this phase", err)

    def test_check(self):
        for budget, expected in [("phase:solve<=0.2s", 0), ("phase:solve<=100ms", 3),
                                 ("phase:solve:peak<=2GiB", 0), ("run:total<=100ms", 3),
                                 ("phase:nope<=1s", 1), ("phase:solve<=+10%", 2)]:
            with self.subTest(budget=budget):
                status, out, err = self.run_main("check", *self.new, "--budget", budget)
                self.assertEqual(status, expected, err)
        status, out, _ = self.run_main("check", *self.new, "--budget", "phase:solve<=1s")
        self.assertEqual(out.splitlines()[0].split(), ["kind", "runs", "median", "message"])

    def test_usage(self):
        for budget in ["phase:load", "phase:load<=40", "phase:load<=40MB", "phase:load<=40KiB",
                       "job:load<=1s", "run:other<=1s",
                       "run:total<=-5%", "run:total<=10%", "phase:load<=ms"]:
            with self.subTest(budget=budget):
                status, out, err = self.compare(budget)
                self.assertEqual((status, out), (2, ""), err)
                self.assertIn(budget, err)

    def test_peak_suffix_of_a_relative_budget_falls_back_to_a_phase_so_named(self):
        runs = [{"x:peak": 1000 + i} for i in range(5)]
        slower = [{"x:peak": 2000 + i} for i in range(5)]
        base, new = self.write_runs("pb", runs), self.write_runs("pn", slower)
        status, _, err = self.run_main("compare", *base, "--against", *new,
                                       "--budget", "phase:x:peak<=+10%")
        self.assertEqual(status, 3, err)


class CommandLine(Scratch):
    def setUp(self):
        super().setUp()
        self.base = self.write_runs("b", [{"load": 4000 + i, "solve": 9000 + 3 * i}
                                          for i in range(5)])
        self.new = self.write_runs("n", [{"load": 4100 + i, "solve": 12000 + 3 * i}
                                         for i in range(5)])

    def test_csv_holds_the_json_rows(self):
        _, doc, _ = self.run_json("compare", *self.base, "--against", *self.new)
        status, text, _ = self.run_main("compare", *self.base, "--against", *self.new, "--csv")
        self.assertEqual(status, 0)
        rows = list(csv.reader(io.StringIO(text)))
        self.assertEqual(tuple(rows[0]), compare.COLUMNS)
        expected = doc["phases"] + doc["run"]
        self.assertEqual(len(rows) - 1, len(expected))
        for row, obj in zip(rows[1:], expected):
            for cell, key in zip(row, compare.COLUMNS):
                value = obj[key]
                if value is None:
                    self.assertEqual(cell, "")
                elif isinstance(value, bool):
                    self.assertEqual(cell, "true" if value else "false")
                elif isinstance(value, float):
                    self.assertEqual(float(cell), value)
                else:
                    self.assertEqual(cell, str(value))

    def test_usage_errors(self):
        for argv in [(), ("plot",), ("compare",), ("compare", *self.base),
                     ("compare", *self.base, "--against", *self.new, "--json", "--csv"),
                     ("compare", *self.base, "--against", *self.new, "--alpha", "1.5"),
                     ("compare", *self.base, "--against", *self.new, "--min-change", "-1"),
                     ("compare", *self.base, "--against", *self.new, "-o", "cmp.txt"),
                     ("compare", "-", "--against", *self.new),
                     ("check", *self.new), ("check", *self.new, "--alpha", "0.1")]:
            with self.subTest(argv=argv):
                status, out, err = self.run_main(*argv)
                self.assertEqual((status, out), (2, ""), err)
                self.assertTrue(err.strip(), argv)

    def test_bad_input_is_one_line_and_status_1(self):
        good = record_text([("solve", 1000)], [("run", "1")])
        head, line0, line1 = good.splitlines()
        cases = {
            "missing.jsonl": None,
            "text.log": "Time: TICK: 0 ms (this: 0 ms) start\n",
            "empty.jsonl": "",
            "stray.jsonl": "%s\n%s\n0.5,0.25,7\n%s\n" % (head, line0, line1),
            "version.jsonl": good.replace('"version":1', '"version":2'),
            "order.jsonl": "%s\n%s\n%s\n" % (head, line1, line0),
            "deep.jsonl": "%s\n%s\n%s\n" % (head, "[" * 100000 + "]" * 100000, line0),
            "labels.jsonl": good.replace('{"run":"1"}', '{"run":1}'),
            "bytes.jsonl": good.encode() + b'{"checkpoint":2,"message":"\xff"}\n',
            "figure.jsonl": good.replace('"this_us":1000', '"this_us":"1000"'),
        }
        expected = {"missing.jsonl": "cannot read", "text.log": "not a talvex record",
                    "empty.jsonl": "an empty file", "stray.jsonl": "stray.jsonl:3:",
                    "version.jsonl": "version 2", "order.jsonl": "checkpoint 1 where 0",
                    "deep.jsonl": "deep.jsonl:2:", "labels.jsonl": "labels",
                    "bytes.jsonl": "bytes.jsonl:4:", "figure.jsonl": "this_us"}
        for name, text in cases.items():
            path = os.path.join(self.dir.name, name) if text is None else self.write(name, text)
            with self.subTest(name=name):
                run = run_tool("compare", path, *self.base[1:], "--against", *self.new)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertNotIn("Traceback", run.stderr)
                self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
                self.assertIn(expected[name], run.stderr)

    def test_standard_output_closed_or_broken(self):
        env = dict(os.environ, PYTHONPATH=PACKAGE_DIR, PYTHONDONTWRITEBYTECODE="1")
        argv = [sys.executable, "-B", "-m", "talvex.compare", "compare", *self.base,
                "--against", *self.new, "--csv"]
        closed = subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh", *argv], env=env,
                                capture_output=True, text=True)
        broken = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        broken.stdout.close()
        broken_err = broken.stderr.read().decode()
        for status, err in [(closed.returncode, closed.stderr), (broken.wait(), broken_err)]:
            self.assertEqual(status, 1, err)
            self.assertEqual(len(err.splitlines()), 1, err)
            self.assertIn("standard output", err)

    def test_cut_last_line_is_a_run_that_did_not_finish(self):
        # The job stopped while writing it: read without it, with a note, and never taken
        # for a finished run, even without begin and end lines.
        text = record_text([("solve", 1000), ("write", 500)], [("run", "x")])
        cut = self.write("cut.jsonl", text[:-20])
        status, out, err = self.run_main("compare", cut, *self.base, "--against", *self.new)
        self.assertEqual((status, out), (2, ""), err)
        self.assertIn("the last line is cut", err)
        self.assertIn('BASE run x did not finish: %s stopped while writing its last line' %
                      cut, err)
        status, doc, err = self.run_json("compare", cut, *self.base, "--against", *self.new,
                                         "--skip-unfinished-base")
        self.assertEqual(status, 0, err)
        self.assertEqual([(o["set"], o["run"]) for o in doc["left_out"]], [("BASE", "x")])
        self.assertNotIn("write", [r["message"] for r in doc["phases"]])
        self.assertEqual(doc["phases"][0]["base_runs"], 5)

    def test_messages_that_are_not_plain_text(self):
        odd = ["\ud800 lone", "tab\there", "quote\" and, comma", "ünïcödé", "line\nbreak"]
        runs = [{m: 1000 + i for m in odd} for i in range(3)]
        base, new = self.write_runs("ob", runs), self.write_runs("on", runs)
        status, doc, _ = self.run_json("compare", *base, "--against", *new)
        self.assertEqual(status, 0)
        self.assertEqual(sorted(r["message"] for r in doc["phases"]), sorted(odd))
        for flag in ("--csv", None):
            run = run_tool("compare", *base, "--against", *new, *([flag] if flag else []))
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertNotIn("Traceback", run.stderr)
        # In the table, one line per phase: a line break is shown, not written.
        self.assertIn("  line\\x0abreak\n", run.stdout)
        self.assertIn("  tab\\x09here\n", run.stdout)

    def test_matplotlib_is_imported_for_the_picture_only(self):
        code = ("import sys; from talvex import compare; "
                "status = compare.main(sys.argv[1:]); "
                "print('matplotlib' in sys.modules, status)")
        run = subprocess.run([sys.executable, "-B", "-c", code, "compare", *self.base,
                              "--against", *self.new, "--json"], capture_output=True, text=True,
                             env=dict(os.environ, PYTHONPATH=PACKAGE_DIR))
        self.assertEqual(run.stdout.splitlines()[-1], "False 0", run.stderr)

    @unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not importable here "
                                          "(Debian: python3-matplotlib)")
    def test_picture(self):
        path = os.path.join(self.dir.name, "cmp.png")
        status, out, err = self.run_main("compare", *self.base, "--against", *self.new,
                                         "-o", path, "--budget", "phase:solve<=10ms")
        self.assertEqual(status, 3, err)  # the budget still decides
        self.assertIn("solve", out)
        with open(path, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        # A glyph no font has (a lone surrogate) is named once, in a note.
        odd = self.write_runs("odd", [{"\ud800 lone": 1000 + i} for i in range(3)])
        status, _, err = self.run_main("compare", *odd, "--against", *odd, "-o", path)
        self.assertEqual(status, 0, err)
        self.assertEqual(err.count("U+D800"), 1, err)
        self.assertNotIn("Warning", err)
        svg = os.path.join(self.dir.name, "check.svg")
        status, _, err = self.run_main("check", *self.new, "--budget", "run:total<=1s",
                                       "-o", svg)
        self.assertEqual(status, 0, err)
        with open(svg, encoding="utf-8") as f:
            self.assertIn("<svg", f.read())


# ------------------------------------------------------------------------------------------
# The example pipeline, really run

@unittest.skipUnless(PIPELINE, "the example pipeline is not built (TALVEX_PIPELINE)")
class RealPipeline(Scratch):
    COUNT = "400000"

    def runs(self, tag):
        """Five runs with "sorted by key" 50% slower and five the same way without, one of
        each in turn, half of the pairs the other way round, so that a drift of the machine
        or the order of two runs falls on both sets alike."""
        base, new = [], []
        for i in range(5):
            pair = [(base, "%s_base%d.jsonl" % (tag, i), "sorted:0"),
                    (new, "%s_new%d.jsonl" % (tag, i), "sorted:50")]
            for paths, name, slower in (pair if i % 2 else pair[::-1]):
                path = os.path.join(self.dir.name, name)
                subprocess.run([PIPELINE, "--record", path, "--run", str(i), "--slower", slower,
                                self.COUNT], check=True, stdout=subprocess.DEVNULL)
                paths.append(path)
        return base, new

    def test_the_slowed_phase_and_no_other(self):
        # Five runs against five can say no more than p = 2/252 for a phase, and Holm's
        # correction over its six phases leaves that just below 0.05: every run of the
        # slowed phase must lie above every run before. Phases of a few milliseconds move by
        # 20 to 35% between runs of one program on a shared machine, so the others are judged
        # with --min-change 25; and since a phase whose runs all fall on one side by chance is
        # flagged like a real one (at most alpha over the phases), and a machine busy with the
        # rest of the suite can slow any one run's phase of a few milliseconds by more than
        # half, two repeats are allowed.
        for attempt in range(3):
            base, new = self.runs("try%d" % attempt)
            status, doc, err = self.run_json("compare", *base, "--against", *new,
                                             "--min-change", "25")
            self.assertEqual(status, 0, err)
            times = [r for r in doc["phases"] if r["kind"] == "time"]
            self.assertEqual(len(times), 6, times)
            slowed = next(r for r in times if r["message"] == "sorted by key")
            others = [r["message"] for r in times if r["significant"] and r is not slowed]
            # Largest change first: the slowed phase leads unless noise outgrew it.
            if (slowed["significant"] and abs(slowed["change_pct"] - 50) <= 12 and not others
                    and times[0] is slowed):
                break
        self.assertTrue(slowed["significant"], slowed)
        self.assertAlmostEqual(slowed["change_pct"], 50, delta=12)
        self.assertEqual(others, [])
        self.assertEqual(times[0]["message"], "sorted by key")
        # The CI form: a relative budget on the phase fails, one on another phase holds.
        status, _, err = self.run_main("compare", *base, "--against", *new,
                                       "--budget", "phase:sorted by key<=+10%",
                                       "--budget", "phase:freed buffers<=+100%")
        self.assertEqual(status, 3, err)
        self.assertIn('phase "sorted by key"', err)
        self.assertNotIn("freed", err)


@unittest.skipUnless(MPI_PIPELINE and os.environ.get("TALVEX_MPIEXEC"),
                     "the MPI example is not built (TALVEX_MPI_PIPELINE, TALVEX_MPIEXEC)")
class MpiExample(Scratch):
    def test_ranks_records_give_the_job_records_figures(self):
        # The gather's phase totals, peaks and times, largest over the ranks, are the run's
        # figures that compare takes from the ranks' own records.
        prefix = os.path.join(self.dir.name, "rank")
        job = os.path.join(self.dir.name, "job.jsonl")
        subprocess.run([os.environ["TALVEX_MPIEXEC"],
                        *shlex.split(os.environ.get("TALVEX_MPIEXEC_FLAGS", "")), "-n", "2",
                        MPI_PIPELINE, "--records", prefix, "2000", job], check=True,
                       stdout=subprocess.DEVNULL, timeout=120)
        status, doc, _ = self.run_json("compare", job, "--against", prefix + "0.jsonl",
                                       prefix + "1.jsonl")
        self.assertEqual(status, 0)
        kinds = [(r["message"], r["kind"]) for r in doc["phases"]]
        self.assertIn(("compute", "time"), kinds)
        self.assertIn(("compute", "peak"), kinds)
        for row in doc["phases"] + doc["run"]:
            with self.subTest(message=row["message"], kind=row["kind"]):
                self.assertEqual((row["base_runs"], row["new_runs"]), (1, 1))
                self.assertEqual(row["base_median"], row["new_median"])


if __name__ == "__main__":
    unittest.main()


def region_run_text(run, solve_us, inner_us, peak_kib, own=0):
    """A record of run `run` with the regions solve, solve/"a/b" within it and "c:peak";
    own: the own_us on each line."""
    from support import region_record
    lines = [("checkpoint", "start", 0, 100, 100, own),
             ("enter", ("solve",), 1000, 100, 150, own),
             ("enter", ("solve", "a/b"), 2000, 120, 160, own),
             ("leave", ("solve", "a/b"), 2000 + inner_us, 125, peak_kib, own),
             ("leave", ("solve",), 1000 + solve_us, 110, 120, own),
             ("enter", ("c:peak",), 1000 + solve_us, 110, 120, own),
             ("leave", ("c:peak",), 2000 + solve_us, 110, 130, own),
             ("checkpoint", "done", 3000 + solve_us, 100, 100, own)]
    return region_record(lines, [("job", "demo"), ("run", str(run))], ("each_step", True),
                         own=bool(own))


class RegionsCompared(Scratch):
    """Regions compared per path as phases are (medians, the U test, Holm's correction in
    families of their own), named "region:<path>" in the table and the dashboards, listed under
    "regions" in --json; budgets naming regions, with the escape for "/" and ":"."""

    def runs(self, prefix, inner, peak, count=5, own=0):
        rng = random.Random(prefix)
        return [self.write("%s%d.jsonl" % (prefix, i), region_run_text(
            "%s%d" % (prefix, i), 40000 + inner, int(inner * (1 + 0.01 * rng.random())),
            peak, own)) for i in range(count)]

    def test_a_slower_region_is_found(self):
        base = self.runs("b", 20000, 1000)
        new = self.runs("n", 30000, 4096)
        status, doc, err = self.run_json("compare", *base, "--against", *new)
        self.assertEqual(status, 0, err)
        regions = {(r["message"], r["kind"]): r for r in doc["regions"]}
        self.assertEqual(sorted(regions), [("c:peak", "peak"), ("c:peak", "time"),
                                           ("solve", "peak"), ("solve", "time"),
                                           ("solve/a%2Fb", "peak"), ("solve/a%2Fb", "time")])
        inner = regions[("solve/a%2Fb", "time")]
        self.assertTrue(inner["significant"])
        self.assertEqual(inner["path"], ["solve", "a/b"])
        self.assertAlmostEqual(inner["change_pct"], 50.0, delta=2)
        self.assertFalse(regions[("c:peak", "time")]["significant"])
        self.assertTrue(regions[("solve/a%2Fb", "peak")]["significant"])
        self.assertEqual(doc["phases"][0]["message"], "done")  # phases as before
        status, table, _ = self.run_main("compare", *base, "--against", *new)
        self.assertIn("region:solve/a%2Fb", table)
        status, text, _ = self.run_main("compare", *base, "--against", *new, "--csv")
        rows = list(csv.DictReader(io.StringIO(text)))
        self.assertEqual(list(rows[0])[-1], "region")
        self.assertIn(("", "solve/a%2Fb", "time"),
                      [(r["message"], r["region"], r["kind"]) for r in rows])
        for dashboard, name in (("github", "region:solve/a%2Fb (time)"),
                                ("bencher", "region:solve/a%2Fb")):
            status, text, _ = self.run_main("compare", *base, "--against", *new,
                                            "--dashboard", dashboard)
            doc = json.loads(text)
            names = [e["name"] for e in doc] if dashboard == "github" else list(doc)
            self.assertIn(name, names)

    def test_budgets_on_regions(self):
        new = self.runs("n", 30000, 4096)
        cases = [  # budget, status, the line on standard error or None
            ("region:solve/a%2Fb<=40ms", 0, None),
            ("region:solve/a%2Fb<=20ms", 3, 'budget failed: region "solve/a%2Fb": median'),
            ("region:solve/a%2fb:peak<=3MiB", 3, 'region "solve/a%2Fb" (peak)'),
            ("region:solve:peak<=2GiB", 0, None),
            ("region:c%3Apeak<=0.5ms", 3, 'region "c:peak": median 1.000 ms'),
            ("region:c%3Apeak:peak<=200KiB", 0, None),
            ("region:c%3Apeak:peak<=100KiB", 3, 'region "c:peak" (peak): median 130 KiB'),
            # ":peak" last is the peak: the time of a name ending so needs its %3A.
            ("region:c:peak<=1ms", 2, "a time limit on a peak"),
            ("region:c:peak<=1MiB", 1, 'region "c" (peak): no run has left this region'),
            ("region:solve<=2GiB", 2, "a memory limit on a time"),
        ]
        for budget, want, said in cases:
            with self.subTest(budget=budget):
                status, out, err = self.run_main("check", *new, "--budget", budget)
                self.assertEqual(status, want, err)
                if said is not None:
                    self.assertIn(said, err)

    def test_a_region_less_the_monitors_own_time(self):
        # Each line 300 µs of the monitor's own: the inner region's call ends with one such
        # line, solve's with three (the inner enter and leave, its own leave).
        plain = self.runs("n", 30000, 4096)
        status, gross, err = self.run_json("check", *plain, "--budget", "run:total<=1s")
        self.assertEqual(status, 0, err)
        net = self.runs("n", 30000, 4096, own=300)
        status, doc, err = self.run_json("check", *net, "--budget", "run:total<=1s")
        self.assertEqual(status, 0, err)
        for path, lines in (("solve/a%2Fb", 1), ("solve", 3)):
            medians = [next(r["new_median"] for r in d["regions"] if r["message"] == path and
                            r["kind"] == "time") for d in (gross, doc)]
            self.assertAlmostEqual(medians[0] - medians[1], 0.3 * lines, places=9)
        # The whole run: 7 lines after checkpoint 0.
        self.assertAlmostEqual(gross["run"][0]["new_median"] - doc["run"][0]["new_median"],
                               0.3 * 7, places=9)
