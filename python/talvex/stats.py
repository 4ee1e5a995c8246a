"""The tests talvex-plot compare uses to tell a change between two sets of runs from noise,
in the standard library alone.

mann_whitney_u(x, y)
    The two-sided Mann-Whitney U test (Wilcoxon rank-sum test) of two samples. It assumes
    nothing about the shape of the distribution, which for run times is skewed by the odd
    slow run. The p-value is exact where the samples hold no ties and n1 * n2 <= 2500
    (EXACT_MAX_PRODUCT: 50 runs against 50, or 25 against 100); otherwise it is the normal
    approximation with the tie correction of the variance and a continuity correction of 0.5.
holm(p_values)
    Holm's step-down adjustment of several p-values, so that testing every phase of a job at
    once keeps the chance of any false alarm within alpha.

The exact distribution counts, for every u, the orders of the n1 + n2 values in which the
first sample's U is u: the coefficients of the Gaussian binomial coefficient
[n1 + n2 choose n1] in q, built as the product of (1 - q^(n + i)) / (1 - q^i) for i = 1..m
(m the smaller sample, n the larger). Each factor costs one pass over at most m * n + 1 whole
numbers, so a distribution takes m * (m * n + 1) additions; it is kept per (m, n).

Two-sided p-values follow the usual convention (the one of R's wilcox.test and of SciPy's
mannwhitneyu): twice the smaller tail, at most 1. The exact one is
2 * P(U <= min(U1, n1 * n2 - U1)); the approximate one is erfc(z / sqrt(2)) with
z = (|U1 - n1 * n2 / 2| - 0.5) / sigma and
sigma^2 = n1 * n2 / 12 * ((n + 1) - sum(t^3 - t) / (n * (n - 1))), n = n1 + n2, t the size
of each group of tied values. When every value is tied (sigma = 0) the p-value is 1.
"""

import collections
import functools
import math

__all__ = ["EXACT_MAX_PRODUCT", "UTest", "mann_whitney_u", "u_distribution", "exact_p",
           "normal_p", "holm"]

# The largest n1 * n2 whose p-value is computed exactly (when the samples hold no ties).
EXACT_MAX_PRODUCT = 2500

UTest = collections.namedtuple("UTest", "u p_value method")
UTest.__doc__ = """The result of mann_whitney_u: u, the U statistic of the first sample (the
number of pairs (a, b), a from x and b from y, with a > b, ties counting one half); p_value,
the two-sided p-value; method, "exact" or "normal"."""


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


def exact_p(u, n1, n2):
    """The two-sided exact p-value of U = u for samples of n1 and n2 distinct values."""
    if u != int(u) or not 0 <= u <= n1 * n2:
        raise ValueError("U = %r is not a whole number from 0 to %d" % (u, n1 * n2))
    counts = u_distribution(n1, n2)
    low = int(min(u, n1 * n2 - u))
    tail = sum(counts[:low + 1])
    return min(1.0, 2 * tail / math.comb(n1 + n2, n1))


def normal_p(u, n1, n2, ties=()):
    """The two-sided p-value of U = u by the normal approximation, with the variance corrected
    for the groups of tied values of the sizes in `ties` and a continuity correction of 0.5."""
    n = n1 + n2
    tie_term = sum(t ** 3 - t for t in ties)
    variance = n1 * n2 / 12 * ((n + 1) - (tie_term / (n * (n - 1)) if n > 1 else 0))
    if variance <= 0:
        return 1.0
    z = (abs(u - n1 * n2 / 2) - 0.5) / math.sqrt(variance)
    return min(1.0, math.erfc(z / math.sqrt(2)))


def mann_whitney_u(x, y, method="auto"):
    """The two-sided Mann-Whitney U test of the samples x and y (sequences of numbers, NaN not
    allowed). method: "auto" (exact without ties and for n1 * n2 <= EXACT_MAX_PRODUCT, else
    normal), "exact" (ValueError when the samples hold ties) or "normal". Returns a UTest.
    Raises ValueError for an empty sample or a NaN."""
    x, y = list(x), list(y)
    if not x or not y:
        raise ValueError("the U test needs at least one value in each sample")
    values = x + y
    if any(v != v for v in values):
        raise ValueError("the U test cannot rank NaN")
    ranks, ties = _ranks(values)
    n1, n2 = len(x), len(y)
    u = sum(ranks[:n1]) - n1 * (n1 + 1) / 2
    if method == "auto":
        method = "exact" if not ties and n1 * n2 <= EXACT_MAX_PRODUCT else "normal"
    if method == "exact":
        if ties:
            raise ValueError("the exact distribution of U holds for samples without ties")
        return UTest(u, exact_p(u, n1, n2), "exact")
    if method == "normal":
        return UTest(u, normal_p(u, n1, n2, ties), "normal")
    raise ValueError("method must be auto, exact or normal, not %r" % (method,))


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
