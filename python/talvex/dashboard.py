"""The figures of talvex-plot compare and check as the JSON that benchmark dashboards take
(--dashboard github or --dashboard bencher): per phase, per region (named "region:<path>",
as a budget names it), and for the whole run, the median of the NEW runs' time and peak.

  github   github-action-benchmark's "customSmallerIsBetter" tool: a JSON array of
           {"name", "unit", "value", "range"?, "extra"?}; one entry per phase and figure,
           named "<phase> (time)" in "ms" and "<phase> (peak)" in "KiB"; "range" is the
           spread of the runs ("12.5 - 13.1"), "extra" says how many runs and, when
           comparing, the change against BASE.
  bencher  the Bencher Metric Format (BMF) in its version 0 form: a JSON object
           {benchmark: {measure: {"value", "lower_value"?, "upper_value"?}}}; one benchmark
           per phase, the measures "latency" (nanoseconds, Bencher's built-in one) and
           "peak-memory" (KiB, created by Bencher on first use), lower and upper values the
           smallest and largest run.

The whole run is the benchmark "(whole run)". Standard library only."""

import json

WHOLE_RUN = "(whole run)"
KINDS = ("github", "bencher")


def _spread(row):
    """The smallest and largest of the NEW runs' figures in the row's unit, or None."""
    new = row["_values"][1]
    if not new:
        return None
    scale = 1000.0 if row["unit"] == "ms" else 1.0
    return min(new) / scale, max(new) / scale


def _rows(phases, whole):
    for row in phases:
        if row["new_runs"]:
            yield "region:" + row["message"] if row.get("scope") == "region" else \
                row["message"], row
    for row in whole:
        if row["new_runs"]:
            yield WHOLE_RUN, row


def github(phases, whole, have_base):
    """The array of github-action-benchmark's customSmallerIsBetter."""
    out = []
    for name, row in _rows(phases, whole):
        entry = {"name": "%s (%s)" % (name, row["kind"]), "unit": row["unit"],
                 "value": row["new_median"]}
        spread = _spread(row)
        if spread is not None and row["new_runs"] > 1:
            entry["range"] = "%.6g - %.6g" % spread
        extra = "median of %d run%s" % (row["new_runs"], "" if row["new_runs"] == 1 else "s")
        if have_base and row["change_pct"] is not None:
            extra += ", %+.1f%% against BASE%s" % (
                row["change_pct"], " (significant)" if row["significant"] else "")
        entry["extra"] = extra
        out.append(entry)
    return out


def bencher(phases, whole):
    """The object of the Bencher Metric Format, version 0."""
    out = {}
    for name, row in _rows(phases, whole):
        # latency is in nanoseconds; the rows hold milliseconds.
        measure, scale = ("latency", 1e6) if row["kind"] == "time" else ("peak-memory", 1.0)
        metric = {"value": row["new_median"] * scale}
        spread = _spread(row)
        if spread is not None:
            metric["lower_value"] = spread[0] * scale
            metric["upper_value"] = spread[1] * scale
        out.setdefault(name, {})[measure] = metric
    return out


def text(kind, phases, whole, have_base):
    """The dashboard's JSON, with a final line break."""
    doc = github(phases, whole, have_base) if kind == "github" else bencher(phases, whole)
    out = json.dumps(doc, ensure_ascii=False, indent=1)
    try:
        out.encode("utf-8")
    except UnicodeEncodeError:  # a message with a lone surrogate: escaped, still valid JSON
        out = json.dumps(doc, ensure_ascii=True, indent=1)
    return out + "\n"
