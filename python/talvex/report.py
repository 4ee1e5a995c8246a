"""talvex-plot report: one self-contained HTML page of runs, for people, that a CI job keeps as
an artefact.

  talvex-plot report RECORDS... [--against BASE...] [--budget B]... -o report.html

The page holds, in this order:
  - the verdict: with --against, the changes against BASE (significant or not, by the test
    and the correction of talvex-plot compare), then the budgets broken (--budget, as compare
    and check take them) and the runs that did not finish;
  - the phases, the regions ("region:<path>") and the whole run as a table, sortable by any
    column (click its head), with
    the figures of talvex-plot compare --csv (check --csv without --against): every cell
    carries its CSV text in data-value (report.html#sort=new_median opens it sorted, and
    #sort=-new_median the other way round);
  - the pictures, inline SVG: the phase totals per run, then the records themselves (time and
    memory over the checkpoints), then, for records with regions, the regions' tree
    (talvex-plot --regions). Without matplotlib the page says they are left out.
Nothing in it is fetched: its style and its sorting script are inline, its pictures are SVG
in the page.

Runs that did not finish are left out of the figures, in RECORDS and in BASE alike, and
named in the verdict. Exit status: 0 when the page is written and every budget holds, 3 when
a budget fails or a run of RECORDS did not finish (the page is written all the same), 1 for
input that cannot be read or an output that cannot be written, 2 for bad usage."""

import argparse
import html
import os
import re
import sys
import tempfile

from . import compare
from . import records as record_reader
from .model import ReportError

PROG = compare.PROG

_STYLE = """
body { font-family: sans-serif; margin: 1.5em; color: #1b1b1b; background: #fff; }
h1 { font-size: 1.4em; } h2 { font-size: 1.15em; margin-top: 1.6em; }
.verdict { border-left: 6px solid #2e7d32; padding: 0.4em 1em; background: #f1f8f1; }
.verdict.bad { border-color: #c62828; background: #fdf0f0; }
table { border-collapse: collapse; font-size: 0.85em; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; }
th { background: #e8eaf0; cursor: pointer; user-select: none; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
tr.significant td { background: #fff4d6; }
figure { margin: 1em 0; } figure svg { max-width: 100%; height: auto; }
"""

# Sorts the table by the column whose head is clicked, numbers as numbers (empty cells last),
# a second click the other way round.
_SCRIPT = """
"use strict";
document.querySelectorAll("table.sortable").forEach(function (table) {
  var heads = table.tHead.rows[0].cells;
  Array.prototype.forEach.call(heads, function (th, column) {
    th.addEventListener("click", function () {
      var body = table.tBodies[0];
      var rows = Array.prototype.slice.call(body.rows);
      var down = th.getAttribute("data-order") !== "ascending";
      Array.prototype.forEach.call(heads, function (h) { h.removeAttribute("data-order"); });
      th.setAttribute("data-order", down ? "ascending" : "descending");
      function key(row) {
        var v = row.cells[column].getAttribute("data-value");
        var n = v === "" ? NaN : Number(v);
        return { empty: v === "", number: !isNaN(n), n: n, text: v };
      }
      rows.sort(function (a, b) {
        var x = key(a), y = key(b);
        if (x.empty !== y.empty) { return x.empty ? 1 : -1; }
        var c = x.number && y.number ? x.n - y.n : (x.text < y.text ? -1 : x.text > y.text ? 1 : 0);
        return down ? c : -c;
      });
      rows.forEach(function (row) { body.appendChild(row); });
    });
  });
  // report.html#sort=new_median opens the page sorted by that column (#sort=-new_median the
  // other way round).
  var wanted = /^#sort=(-?)([a-z_]+)$/.exec(window.location.hash);
  if (wanted) {
    Array.prototype.forEach.call(heads, function (th) {
      if (th.textContent === wanted[2]) {
        th.click();
        if (wanted[1]) { th.click(); }
      }
    });
  }
});
"""

_NUMERIC = {"base_runs", "new_runs", "base_median", "new_median", "change_pct", "p_value",
            "p_adjusted"}


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        raise compare.UsageError("%s%s: error: %s" % (self.format_usage(), self.prog, message))


def _parser():
    p = _Parser(prog="%s report" % PROG, description=__doc__,
                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("new", nargs="+", metavar="RECORD", help="the records of the runs")
    p.add_argument("--against", nargs="+", default=[], metavar="BASE",
                   help="the records of the base runs to compare with")
    p.add_argument("--budget", action="append", default=[], metavar="BUDGET",
                   help="as talvex-plot compare and check take them; repeatable")
    p.add_argument("--min-change", type=float, default=2.0, metavar="PCT",
                   help="the smallest change in per cent that is flagged (default 2)")
    p.add_argument("--alpha", type=float, default=0.05,
                   help="the significance level after Holm's correction (default 0.05)")
    p.add_argument("--title", default=None, help="the page's title")
    p.add_argument("-o", "--output", required=True, metavar="OUT.html",
                   help="the page to write")
    p.add_argument("--force", action="store_true",
                   help="replace an existing OUT that reads as a record or a log")
    return p


def _cell_text(key, row):
    value = row[key]
    if key == "message":
        return compare._printable(compare.row_name(row)) if value is not None else \
            "(whole run)"
    if key in ("base_median", "new_median"):
        return compare._figure_text(value, row["unit"])
    if key == "change_pct":
        return compare._change_text(row)
    if key in ("p_value", "p_adjusted"):
        return compare._p_text(value)
    if key == "significant":
        return "yes" if value else ""
    return "" if value is None else str(value)


def _table(rows):
    out = ['<table class="sortable" id="phases"><thead><tr>']
    out += ['<th scope="col">%s</th>' % html.escape(k) for k in compare.COLUMNS]
    out.append("</tr></thead><tbody>")
    for row in rows:
        out.append('<tr%s>' % (' class="significant"' if row["significant"] else ""))
        for key in compare.COLUMNS:
            out.append('<td%s data-value="%s">%s</td>' % (
                ' class="num"' if key in _NUMERIC else "",
                html.escape(compare._csv_cell(row[key]), quote=True),
                html.escape(_cell_text(key, row))))
        out.append("</tr>")
    out.append("</tbody></table>")
    return "".join(out)


def _svg(draw):
    """The SVG that draw(path) writes into a scratch file, without its XML prolog."""
    folder = tempfile.mkdtemp(prefix="talvex-report-")
    path = os.path.join(folder, "picture.svg")
    try:
        import matplotlib
        with matplotlib.rc_context({"svg.fonttype": "none", "svg.hashsalt": "talvex"}):
            draw(path)
        with open(path, encoding="utf-8") as f:
            text = f.read()
    finally:
        if os.path.exists(path):
            os.unlink(path)
        os.rmdir(folder)
    start = text.find("<svg")
    text = text[start:] if start >= 0 else text
    # The metadata names its vocabularies by address; the page needs none of it.
    return re.sub(r"<metadata>.*?</metadata>\s*", "", text, count=1, flags=re.S)


def _pictures(rows, have_base, new_paths):
    """The pictures as HTML figures, and notes on those left out."""
    try:
        import matplotlib  # noqa: F401
        import numpy  # noqa: F401
    except ImportError:
        return [], ["the pictures are left out: matplotlib and NumPy are not installed for %s "
                    "(Debian: python3-matplotlib)" % sys.executable]
    figures, notes = [], []
    if any(r["kind"] == "time" for r in rows):
        try:
            svg = _svg(lambda path: compare._picture(rows, path, have_base))
            figures.append(("Phase totals per run", svg))
        except compare.InputError as e:
            notes.append(str(e))
    from . import picture
    logs = []
    for path in new_paths:
        logs.extend(record_reader.read_logs(path, text=False))
    record_reader.name_logs(logs)
    title = ", ".join(log.label for log in logs) if len(logs) <= 4 else \
        "%s \u2026 %s (%d records)" % (logs[0].label, logs[-1].label, len(logs))
    svg = _svg(lambda path: picture.save(picture.render(logs, title), path, "svg"))
    figures.append(("The records: time and memory over the checkpoints", svg))
    if any(log.region_events for log in logs):
        from . import tree
        runs = record_reader.group_runs(logs)
        if len(runs) <= tree.MAX_RUNS:
            svg = _svg(lambda path: picture.save(tree.render_regions(runs, title), path, "svg"))
            figures.append(("The regions' tree: inclusive time, coloured by peak", svg))
        else:
            notes.append("the regions' tree is left out: %d runs, more than the %d it draws" %
                         (len(runs), tree.MAX_RUNS))
    return figures, notes


def _change_line(r):
    return "&nbsp;&nbsp;%s %s: %s, median %s against %s" % (
        html.escape(_cell_text("message", r)), r["kind"], _cell_text("change_pct", r),
        html.escape(_cell_text("new_median", r)), html.escape(_cell_text("base_median", r)))


def _verdict(have_base, phases, whole, budgets, failures, errors, left_out, notes, min_change,
             runs):
    items = []
    bad = bool(failures or errors or any(o["set"] == "NEW" for o in left_out))
    if have_base:
        changed = [r for r in phases + whole if r["significant"]]
        if changed:
            items.append("%d significant change%s against BASE:" % (
                len(changed), "" if len(changed) == 1 else "s"))
            items += [_change_line(r) for r in changed]
        else:
            items.append("no significant change against BASE")
        # What moved as much, without the runs to tell it from noise; largest first.
        moved = sorted((r for r in phases + whole if not r["significant"] and
                        r["change_pct"] is not None and abs(r["change_pct"]) >= min_change),
                       key=lambda r: -abs(r["change_pct"]))
        if moved:
            items.append("%d change%s of %s%% or more, not significant%s:" % (
                len(moved), "" if len(moved) == 1 else "s", compare._number(min_change),
                ", the largest 5" if len(moved) > 5 else ""))
            items += [_change_line(r) for r in moved[:5]]
    else:
        items.append("%d run%s" % (runs, "" if runs == 1 else "s"))
    for line in failures + errors:
        items.append(html.escape(line))
    if budgets and not failures and not errors:
        items.append("every budget holds (%d)" % len(budgets))
    for o in left_out:
        items.append(html.escape("%s run %s was left out: it %s" % (o["set"], o["run"],
                                                                    o["reason"])))
    for line in notes:
        items.append("note: " + html.escape(line))
    return bad, "".join("<p>%s</p>" % i for i in items if i)


def _run(argv, load_runs):
    args = _parser().parse_args(argv)
    if not 0 < args.alpha < 1:
        raise compare.UsageError("%s report: --alpha must lie between 0 and 1" % PROG)
    budgets = [compare.Budget(text) for text in args.budget]
    have_base = bool(args.against)
    relative = [b.text for b in budgets if b.relative is not None]
    if relative and not have_base:
        raise compare.UsageError("%s report: %s is relative to BASE: give --against" %
                                 (PROG, relative[0]))
    if not args.output.lower().endswith((".html", ".htm")) and args.output != "-":
        raise compare.UsageError("%s report: -o %s: the page must end in .html" %
                                 (PROG, args.output))
    from .cli import UsageError as CliUsageError, check_outputs
    try:
        check_outputs([("-o", args.output)], args.new + args.against, args.force)
    except CliUsageError as e:
        raise compare.UsageError("%s report: %s" % (PROG, e))

    base = compare._load_runs(args.against, load_runs) if have_base else []
    new = compare._load_runs(args.new, load_runs)
    left_out = compare.left_out_of(base, new)
    dead_new = [o for o in left_out if o["set"] == "NEW"]
    base = [r for r in base if not r.unfinished]
    new = [r for r in new if not r.unfinished]
    peaks_note = compare.peak_modes_note(base, new)
    phases, whole = compare.compare_runs(base, new, args.alpha, args.min_change,
                                         phase_peaks=peaks_note is None)
    failures, errors, budget_notes, _ = compare.evaluate_budgets(
        budgets, phases, whole, have_base, args.alpha, dead_new, peaks_note)
    notes = ([peaks_note] if peaks_note else []) + budget_notes
    try:
        figures, picture_notes = _pictures(phases, have_base, args.new)
    except ReportError as e:
        raise compare.InputError(str(e))
    notes += picture_notes
    bad, verdict = _verdict(have_base, phases, whole, budgets, failures, errors, left_out, notes,
                            args.min_change, len(new))
    rows = phases + [r for r in whole if r["base_runs"] or r["new_runs"]]
    title = args.title or ("talvex: %d run%s against %d" % (len(new), "" if len(new) == 1
                                                            else "s", len(base))
                           if have_base else "talvex: %d run%s" % (
                               len(new), "" if len(new) == 1 else "s"))
    page = ['<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">',
            '<meta name="viewport" content="width=device-width, initial-scale=1">',
            "<title>%s</title><style>%s</style></head><body>" % (html.escape(title), _STYLE),
            "<h1>%s</h1>" % html.escape(title),
            '<h2>Verdict</h2><section class="verdict%s" id="verdict">%s</section>' % (
                " bad" if bad else "", verdict),
            "<h2>%s</h2><p>Click a column's head to sort by it.</p>" % (
                "Phases and regions" if any(r.get("scope") == "region" for r in rows)
                else "Phases"), _table(rows),
            "<h2>Pictures</h2>"]
    for caption, svg in figures:
        page.append("<figure>%s<figcaption>%s</figcaption></figure>" % (
            svg, html.escape(caption)))
    page.append("<script>%s</script></body></html>\n" % _SCRIPT)
    text = "".join(page)
    try:
        from .outputs import write_file
        write_file(args.output, lambda f: f.write(text))
    except Exception as e:  # noqa: BLE001 - a file that cannot be written: status 1
        raise compare.InputError(str(e))
    for line in failures + errors:
        compare._say("%s: %s" % (PROG, line))
    for o in dead_new:
        compare._say("%s: run %s %s" % (PROG, o["run"], o["reason"]))
    if errors:
        return compare.EXIT_INPUT
    return compare.EXIT_BUDGET if failures or dead_new else compare.EXIT_OK


def main(argv=None, load_runs=None):
    """talvex-plot report; argv without the command word. Returns the exit status."""
    argv = sys.argv[1:] if argv is None else list(argv)
    try:
        return _run(argv, load_runs or record_reader.load_runs)
    except compare.UsageError as e:
        compare._say(str(e))
        return compare.EXIT_USAGE
    except compare.InputError as e:
        compare._say("%s: %s" % (PROG, e))
        return compare.EXIT_INPUT
    except SystemExit as e:  # -h
        return e.code if isinstance(e.code, int) else compare.EXIT_OK
