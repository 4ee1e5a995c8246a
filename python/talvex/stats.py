"""The tests talvex-plot compare uses to tell a change between two sets of runs from noise,
in the standard library alone.

mann_whitney_u(x, y, method="auto", alternative="two-sided")
    The Mann-Whitney U test (Wilcoxon rank-sum test) of two samples, two-sided or one-sided.
    It assumes nothing about the shape of the distribution, which for run times is skewed by
    the odd slow run. The p-value is exact where the sizes allow: without ties for
    n1 * n2 <= 2500 (EXACT_MAX_PRODUCT: 50 runs against 50, or 25 against 100), with ties for
    n1 * n2 <= 900 (EXACT_TIES_MAX_PRODUCT: 30 against 30), from the permutation distribution
    of U given the ties; beyond, it is the normal approximation with the tie correction of the
    variance and a continuity correction of 0.5.
smallest_p(n1, n2, ties=False, alternative="two-sided")
    The smallest p-value mann_whitney_u can give for samples of those sizes: what bounds how
    many tests can be significant at all.
holm(p_values)
    Holm's step-down adjustment of several p-values, so that testing every phase of a job at
    once keeps the chance of any false alarm within alpha.

The exact distribution without ties counts, for every u, the orders of the n1 + n2 values in
which the first sample's U is u: the coefficients of the Gaussian binomial coefficient
[n1 + n2 choose n1] in q, built as the product of (1 - q^(n + i)) / (1 - q^i) for i = 1..m
(m the smaller sample, n the larger). Each factor costs one pass over at most m * n + 1 whole
numbers, so a distribution takes m * (m * n + 1) additions; it is kept per (m, n).

With ties, U (ties counting one half) is a function of which members of each group of tied
values fall in the first sample, and every choice of the first sample's n1 places among the
n1 + n2 is equally likely: the distribution of 2U counts those choices, group by group, in
(n1 + 1) * (2 * n1 * n2 + 1) whole numbers per group (tie_distribution). Without ties it is
the distribution above.

Two-sided p-values follow the usual convention (the one of R's wilcox.test and of SciPy's
mannwhitneyu): twice the smaller tail, at most 1. The exact one is
2 * min(P(U <= U1), P(U >= U1)); one-sided, "greater" (x tends to be larger) is P(U >= U1) and
"less" P(U <= U1). The approximate one is erfc(z / sqrt(2)) with
z = (|U1 - n1 * n2 / 2| - 0.5) / sigma and
sigma^2 = n1 * n2 / 12 * ((n + 1) - sum(t^3 - t) / (n * (n - 1))), n = n1 + n2, t the size
of each group of tied values; one-sided, the upper or lower normal tail of U1 - n1 * n2 / 2
corrected by 0.5 towards the centre. When every value is tied (sigma = 0) the p-value is 1.
"""

import collections
import functools
import math

__all__ = ["EXACT_MAX_PRODUCT", "EXACT_TIES_MAX_PRODUCT", "UTest", "mann_whitney_u",
           "u_distribution", "tie_distribution", "exact_p", "normal_p", "smallest_p", "holm"]

# The largest n1 * n2 whose p-value is computed exactly when the samples hold no ties.
EXACT_MAX_PRODUCT = 2500
# The largest n1 * n2 whose p-value is computed exactly when they hold ties.
EXACT_TIES_MAX_PRODUCT = 900

ALTERNATIVES = ("two-sided", "greater", "less")

UTest = collections.namedtuple("UTest", "u p_value method")
UTest.__doc__ = """The result of mann_whitney_u: u, the U statistic of the first sample (the
number of pairs (a, b), a from x and b from y, with a > b, ties counting one half); p_value,
the p-value of the alternative asked for; method, "exact" or "normal"."""


def _ranks(values):
    """The mid-ranks of `values` (1-based; tied values share the mean of their ranks) and the
    sizes of the groups of tied values larger than 1."""
    order = sorted(range(len(values)), key=values.__getitem__)
    ranks = [0.0] * len(values)
    ties = []
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and values[order[j + 1]] == values[order[i]]:
            j += 1
        mid = (i + j) / 2 + 1
        for k in range(i, j + 1):
            ranks[order[k]] = mid
        if j > i:
            ties.append(j - i + 1)
        i = j + 1
    return ranks, ties


@functools.lru_cache(maxsize=256)
def u_distribution(n1, n2):
    """The number of orders of n1 + n2 distinct values in which the first sample's U is u,
    for u = 0 .. n1 * n2, as a tuple of whole numbers that add up to comb(n1 + n2, n1)."""
    if n1 < 0 or n2 < 0:
        raise ValueError("sample sizes must not be negative")
    m, n = min(n1, n2), max(n1, n2)
    top = m * n
    c = [0] * (top + 1)
    c[0] = 1
    degree = 0
    for i in range(1, m + 1):
        # Times (1 - q^(n + i)): from the top down, so that every term read is an old one.
        # Terms above m * n are left out: the division below never reads upwards.
        shift = n + i
        high = min(degree + shift, top)
        for k in range(high, shift - 1, -1):
            c[k] -= c[k - shift]
        # Divided by (1 - q^i): c'[k] = c[k] + c'[k - i], from the bottom up. The quotient is
        # [n + i choose i] in q, a polynomial of degree i * n, so the division is exact and
        # leaves the terms above i * n zero.
        for k in range(i, high + 1):
            c[k] += c[k - i]
        degree = i * n
    return tuple(c)


@functools.lru_cache(maxsize=256)
def tie_distribution(n1, groups):
    """The number of choices of the first sample's n1 places among sum(groups) values in
    groups of tied values of the sizes `groups` (in ascending order of value) in which twice
    the first sample's U is v, for v = 0 .. 2 * n1 * n2, as a tuple of whole numbers that add
    up to comb(n1 + n2, n1).

    Taking j of a group of t values, after k of the c values below it: each of the j is above
    the c - k values of the second sample below and ties with the t - j of the second sample
    in the group, adding j * (2 * (c - k) + t - j) to 2U, in comb(t, j) ways."""
    n = sum(groups)
    n2 = n - n1
    if n1 < 0 or n2 < 0:
        raise ValueError("sample sizes must not be negative")
    top = 2 * n1 * n2
    # rows[k][v]: the choices of k places among the groups so far whose 2U is v.
    rows = [[0] * (top + 1) for _ in range(n1 + 1)]
    rows[0][0] = 1
    below = 0
    for t in groups:
        new = [[0] * (top + 1) for _ in range(n1 + 1)]
        for k in range(min(n1, below) + 1):
            row = rows[k]
            if not any(row):
                continue
            y_below = below - k
            if y_below > n2:
                continue
            for j in range(min(t, n1 - k) + 1):
                if t - j > n2 - y_below:
                    continue  # more of the second sample in the group than it has left
                ways = math.comb(t, j)
                shift = j * (2 * y_below + t - j)
                target = new[k + j]
                for v in range(top + 1 - shift):
                    if row[v]:
                        target[v + shift] += ways * row[v]
        rows = new
        below += t
    return tuple(rows[n1])


def exact_p(u, n1, n2, alternative="two-sided"):
    """The exact p-value of U = u for samples of n1 and n2 distinct values."""
    if u != int(u) or not 0 <= u <= n1 * n2:
        raise ValueError("U = %r is not a whole number from 0 to %d" % (u, n1 * n2))
    counts = u_distribution(n1, n2)
    u = int(u)
    return _tail_p(counts, u, u, math.comb(n1 + n2, n1), alternative)


def _tail_p(counts, at, mirror, total, alternative):
    """The p-value of the statistic at index `at` of the distribution `counts` (index
    `mirror` for the two-sided one's lower tail when the distribution is symmetric; `at`
    otherwise)."""
    low = sum(counts[:at + 1]) / total
    high = sum(counts[at:]) / total
    if alternative == "greater":
        return min(1.0, high)
    if alternative == "less":
        return min(1.0, low)
    return min(1.0, 2 * min(low, high))


def normal_p(u, n1, n2, ties=(), alternative="two-sided"):
    """The p-value of U = u by the normal approximation, with the variance corrected for the
    groups of tied values of the sizes in `ties` and a continuity correction of 0.5."""
    n = n1 + n2
    tie_term = sum(t ** 3 - t for t in ties)
    variance = n1 * n2 / 12 * ((n + 1) - (tie_term / (n * (n - 1)) if n > 1 else 0))
    if variance <= 0:
        return 1.0
    d = u - n1 * n2 / 2
    sigma = math.sqrt(variance)
    if alternative == "greater":
        return min(1.0, 0.5 * math.erfc((d - 0.5) / sigma / math.sqrt(2)))
    if alternative == "less":
        return min(1.0, 0.5 * math.erfc(-(d + 0.5) / sigma / math.sqrt(2)))
    z = (abs(d) - 0.5) / sigma
    return min(1.0, math.erfc(z / math.sqrt(2)))


def _method(n1, n2, tied):
    limit = EXACT_TIES_MAX_PRODUCT if tied else EXACT_MAX_PRODUCT
    return "exact" if n1 * n2 <= limit else "normal"


def smallest_p(n1, n2, ties=False, alternative="two-sided"):
    """The smallest p-value mann_whitney_u (method "auto") can give for samples of n1 and n2
    values: ties, whether they hold ties (which decides the method). Exact: every value of
    one sample above every value of the other, 1 / comb(n1 + n2, n1) one-sided, twice that
    two-sided (ties only raise it). Normal: the same order, with each sample's values all
    tied, which makes the variance smallest (without ties: all distinct)."""
    if n1 < 1 or n2 < 1:
        raise ValueError("the U test needs at least one value in each sample")
    if _method(n1, n2, ties) == "exact":
        one = 1 / math.comb(n1 + n2, n1)
        return min(1.0, one if alternative != "two-sided" else 2 * one)
    groups = [t for t in (n1, n2) if t > 1] if ties else []
    u = n1 * n2 if alternative != "less" else 0
    return normal_p(u, n1, n2, groups, alternative)


def mann_whitney_u(x, y, method="auto", alternative="two-sided"):
    """The Mann-Whitney U test of the samples x and y (sequences of numbers, NaN not allowed).
    method: "auto" (exact for n1 * n2 <= EXACT_MAX_PRODUCT without ties and
    EXACT_TIES_MAX_PRODUCT with them, else normal), "exact" (ValueError beyond those sizes) or
    "normal". alternative: "two-sided", "greater" (x tends to be larger than y) or "less".
    Returns a UTest. Raises ValueError for an empty sample or a NaN."""
    x, y = list(x), list(y)
    if not x or not y:
        raise ValueError("the U test needs at least one value in each sample")
    if alternative not in ALTERNATIVES:
        raise ValueError("alternative must be two-sided, greater or less, not %r" %
                         (alternative,))
    values = x + y
    if any(v != v for v in values):
        raise ValueError("the U test cannot rank NaN")
    ranks, ties = _ranks(values)
    n1, n2 = len(x), len(y)
    u = sum(ranks[:n1]) - n1 * (n1 + 1) / 2
    if method == "auto":
        method = _method(n1, n2, bool(ties))
    if method == "exact":
        if n1 * n2 > (EXACT_TIES_MAX_PRODUCT if ties else EXACT_MAX_PRODUCT):
            raise ValueError("the exact distribution of U is computed for n1 * n2 up to %d "
                             "(%d with ties)" % (EXACT_MAX_PRODUCT, EXACT_TIES_MAX_PRODUCT))
        if not ties:
            return UTest(u, exact_p(u, n1, n2, alternative), "exact")
        counts = tie_distribution(n1, _group_sizes(values))
        at = int(round(2 * u))
        return UTest(u, _tail_p(counts, at, at, math.comb(n1 + n2, n1), alternative), "exact")
    if method == "normal":
        return UTest(u, normal_p(u, n1, n2, ties, alternative), "normal")
    raise ValueError("method must be auto, exact or normal, not %r" % (method,))


def _group_sizes(values):
    """The sizes of the groups of equal values, in ascending order of value."""
    out = []
    last = None
    for v in sorted(values):
        if out and v == last:
            out[-1] += 1
        else:
            out.append(1)
        last = v
    return tuple(out)


def holm(p_values):
    """Holm's step-down adjusted p-values, in the order given: with the m p-values sorted
    p(1) <= ... <= p(m), the adjusted p(k) is the largest of min(1, (m - j + 1) * p(j)) over
    j <= k. A hypothesis is rejected at level alpha when its adjusted p-value is at most
    alpha, exactly as in Holm's procedure. None stands for a test not made: it is kept as None
    and does not count in m."""
    made = sorted((p, i) for i, p in enumerate(p_values) if p is not None)
    out = [None] * len(p_values)
    m = len(made)
    running = 0.0
    for k, (p, i) in enumerate(made):
        running = max(running, min(1.0, (m - k) * p))
        out[i] = running
    return out
