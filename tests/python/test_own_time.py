"""The monitor's own time from Python: Monitor(..., clock=fn) and set_clock(fn) with a fake
clock that the monitor's own calls move on (each call a known cost, the clock moving at the
first of its two readings): phases() and regions() come out at the host's kernel times, the
record's lines carry the calls' own time, rounded without adding up, and the summary the total.
A clock that raises counts no time."""

import json
import unittest

from talvex import monitor as tm

T0 = 1_797_940_800_000_000  # microseconds
DOT_US, SPMV_US = 120, 340


class FakeTime:
    def __init__(self, cost_ns):
        self.now_ns = 0
        self.cost_ns = cost_ns
        self.readings = 0

    def read(self):
        t = self.now_ns
        if self.readings % 2 == 0:
            self.now_ns += self.cost_ns
        self.readings += 1
        return t

    def stamp(self):
        return T0 + (self.now_ns + 500) // 1000


def run(cost_ns, iterations, how, peak):
    """A loop of a region "iter" holding a step "dot" and a region "spmv" inside the step that
    "tail" ends; returns the monitor, the fake time and the number of calls counted."""
    fake = FakeTime(cost_ns)
    given = (1000.0, 500.0, 600.0)
    if how == "keyword":
        mon = tm.Monitor("start", peak=peak, stamp=fake.stamp(), figures=given, clock=fake.read)
    else:
        mon = tm.Monitor("start", peak=peak, stamp=fake.stamp(), figures=given)
        mon.set_clock(fake.read)
    calls = 0
    for _ in range(iterations):
        mon.enter("iter", stamp=fake.stamp(), figures=given)
        fake.now_ns += DOT_US * 1000
        mon.checkpoint("dot", stamp=fake.stamp(), figures=given)
        mon.enter("spmv", stamp=fake.stamp(), figures=given)
        fake.now_ns += SPMV_US * 1000
        mon.leave(stamp=fake.stamp(), name="spmv", figures=given)
        mon.checkpoint("tail", stamp=fake.stamp(), figures=given)
        mon.leave(stamp=fake.stamp(), figures=given)
        calls += 6
    return mon, fake, calls


class OwnTime(unittest.TestCase):

    CASES = [
        # (cost of a call in ns, iterations, how the clock is given, peak)
        (5000, 4, "keyword", "none"),
        (2300, 700, "set_clock", "each_step"),  # own_us 2 or 3, never adding up
        (1500, 33, "set_clock", "so_far"),
    ]

    def test_phases_regions_and_record_leave_the_calls_out(self):
        for cost_ns, n, how, peak in self.CASES:
            with self.subTest(cost_ns=cost_ns, how=how, peak=peak):
                mon, fake, calls = run(cost_ns, n, how, peak)
                phases = {p.message: p for p in mon.phases()}
                self.assertEqual(phases["dot"].total_us, n * DOT_US)
                self.assertEqual(phases["dot"].max_us, DOT_US)
                self.assertEqual(phases["tail"].total_us, n * SPMV_US)
                regions = {r.path: r for r in mon.regions()}
                self.assertEqual(regions[("iter",)].total_us, n * (DOT_US + SPMV_US))
                self.assertEqual(regions[("iter",)].self_us, n * DOT_US)
                self.assertEqual(regions[("iter", "spmv")].total_us, n * SPMV_US)
                self.assertEqual(regions[("iter", "spmv")].min_us, SPMV_US)

                total_us = (calls * cost_ns + 500) // 1000
                lines = [json.loads(line) for line in mon.record().splitlines()[1:]]
                lines.append(json.loads(mon.end(stamp=fake.stamp())))
                self.assertNotIn("own_us", lines[0])  # checkpoint 0, before the clock
                owns = [line["own_us"] for line in lines[1:]]
                lo = cost_ns // 1000
                self.assertEqual(owns[0], 0)  # no call of the clock's before it
                self.assertTrue(set(owns[1:]) <= {lo, lo + 1}, owns)
                self.assertEqual(sum(owns), total_us)
                self.assertEqual(lines[-1]["own_total_us"], total_us)
                for line in lines:
                    if line.get("leave") == "iter/spmv":
                        self.assertEqual(line["us"], SPMV_US)
                self.assertTrue(mon.summary().endswith(
                    " ms in %d calls, left out of every step and region\n" % calls),
                    mon.summary()[-120:])

    def test_a_clock_that_raises_counts_no_time_and_a_bad_one_is_refused(self):
        fake = FakeTime(4000)
        failing = [False]

        def clock():
            if failing[0]:
                raise RuntimeError("the clock failed")
            return fake.read()

        mon = tm.Monitor("start", stamp=fake.stamp(), figures=(1.0, 1.0, 1.0))
        with self.assertRaises(TypeError):
            mon.set_clock(42)
        mon.set_clock(clock)
        mon.checkpoint("a", stamp=fake.stamp(), figures=(1.0, 1.0, 1.0))
        failing[0] = True
        mon.checkpoint("b", stamp=fake.stamp(), figures=(1.0, 1.0, 1.0))
        failing[0] = False
        fake.now_ns += 10_000
        mon.checkpoint("c", stamp=fake.stamp(), figures=(1.0, 1.0, 1.0))
        lines = [json.loads(line) for line in mon.record().splitlines()[1:]]
        self.assertEqual([line.get("own_us") for line in lines], [None, 0, 4, 0])
        self.assertEqual(mon.phases()[-1].total_us, 10)


if __name__ == "__main__":
    unittest.main()
