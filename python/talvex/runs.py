"""Which records make one run, and whether a run finished: the rules talvex-plot compare and
check go by.

What one run is:
  - a record with a `run` label belongs to the run that label names;
  - a record without one belongs to the run named by its labels other than the per-process
    ones (PER_PROCESS: rank, host, node, pid, worker), which tell the processes of one run
    apart; no such labels at all is one run too;
  - a job record of talvex_mpi is a run by itself.
Two records of one run must agree on every label that is not per-process (a `job` of
"solver" and one of "mesher" under one `run` are a mistake), and no two may be the same
process of it: the same `rank`, or, without a rank, the same per-process labels. Either is a
RunError naming both files.

Whether a run finished: every one of its records did.
  - A record that marks its steps (begin and end lines) finished when its last such line is
    an end line naming its last checkpoint, and that end line gives no non-zero
    `exit_status` and no `signal` (members a wrapper of the whole program writes once the
    program is gone).
  - A record whose last line is cut stopped while writing it: it did not finish.
  - A record without begin and end lines (written before they existed, or whole at the end),
    and a job record, finished as far as anyone can tell.

Standard library only."""

import json

PER_PROCESS = ("rank", "host", "node", "pid", "worker")


class RunError(Exception):
    """Records that do not make runs by the rules above."""


def _describe_labels(items):
    return ", ".join("%s=%s" % kv for kv in items) or "no labels"


def _process(log):
    """What tells the process of a record apart within its run."""
    rank = log.labels.get("rank")
    if rank is not None:
        return ("rank", rank)
    return ("labels", tuple((k, log.labels[k]) for k in PER_PROCESS if k in log.labels))


def _same_process_text(first, second, process, shared):
    where = "one run (%s)" % _describe_labels(sorted(shared.items()))
    if process[0] == "rank":
        what = "%s and %s are both rank %s of %s" % (first, second, process[1], where)
    elif process[1]:
        what = "%s and %s are both the process %s of %s" % (
            first, second, _describe_labels(process[1]), where)
    else:
        what = ("%s and %s: two records of %s, and no rank, host, node, pid or worker label "
                "tells them apart" % (first, second, where))
    return what + ": give each run a label of its own, such as run (the example pipeline: " \
        "--run ID)"


def group(logs):
    """The runs of `logs` (talvex.model.Log of records and job records, in the order read):
    a list of {"label": str, "ranks": [Log]} in the order of each run's first record, a
    run's records in the order of their rank (numeric where it is a number). label is the
    run's `run` label, else its other labels that are not per-process as "key=value, ...",
    else the name of its first record; unique among the runs. Raises RunError."""
    runs = {}
    order = []
    for log in logs:
        if log.kind == "job":
            key = ("job", id(log))
        elif "run" in log.labels:
            key = ("run", log.labels["run"])
        else:
            key = ("labels", tuple(sorted((k, v) for k, v in log.labels.items()
                                          if k not in PER_PROCESS)))
        run = runs.get(key)
        if run is None:
            run = runs[key] = {"key": key, "ranks": [], "processes": {}}
            order.append(run)
        if key[0] != "job":
            shared = {k: v for k, v in log.labels.items() if k not in PER_PROCESS}
            if run["ranks"]:
                first = run["ranks"][0]
                theirs = {k: v for k, v in first.labels.items() if k not in PER_PROCESS}
                if shared != theirs:
                    differ = sorted(k for k in set(shared) | set(theirs)
                                    if shared.get(k) != theirs.get(k))
                    raise RunError(
                        "%s and %s are records of one run (run=%s) that disagree on %s "
                        "(%s against %s): give each run a run label of its own" % (
                            first.path, log.path, key[1], ", ".join(differ),
                            _describe_labels((k, theirs[k]) for k in differ if k in theirs),
                            _describe_labels((k, shared[k]) for k in differ if k in shared)))
            process = _process(log)
            other = run["processes"].get(process)
            if other is not None:
                raise RunError(_same_process_text(other.path, log.path, process, shared))
            run["processes"][process] = log
        run["ranks"].append(log)
    out = []
    taken = set()
    for run in order:
        ranks = run["ranks"]
        ranks.sort(key=lambda log: _rank_order(log.labels.get("rank")))
        key = run["key"]
        if key[0] == "run":
            label = key[1]
        elif key[0] == "labels" and key[1]:
            label = _describe_labels(key[1])
        else:
            label = ranks[0].path + (" and %d more" % (len(ranks) - 1) if len(ranks) > 1
                                     else "")
        base, k = label, 2
        while label in taken:
            label = "%s #%d" % (base, k)
            k += 1
        taken.add(label)
        out.append({"label": label, "ranks": ranks})
    return out


def _rank_order(rank):
    if rank is None:
        return (2, 0, "")
    try:
        return (0, int(rank), rank)
    except ValueError:
        return (1, 0, rank)


def ending(log):
    """How a record says it ended when it did not finish (see this module's description),
    as text such as 'ended inside step 5 "solve"' (with ', in region solve/assemble' where
    regions were open: the innermost, by its whole path); None when it finished."""
    if log.finished is False:
        from .regions import in_region_text
        return "ended " + _where(log, log.in_flight) + in_region_text(log)
    status = getattr(log, "end_status", None)
    if log.finished and status is not None:
        code, signal = status.get("exit_status"), status.get("signal")
        if signal is None and not code:
            return None
        how = ("was ended by signal %s" % signal) if signal is not None else \
            ("exited with status %d" % code)
        return "%s %s" % (how, _where(log, status.get("in_flight")))
    if log.cut and not log.finished:
        return "stopped while writing its last line (cut), " + _where(log, None)
    return None


def _where(log, in_flight):
    if in_flight is not None:
        return "inside step %d %s" % (
            in_flight["index"], json.dumps(in_flight["message"], ensure_ascii=False))
    messages = log.column("message")
    return "after checkpoint %d %s" % (
        log.count - 1, json.dumps(messages[-1], ensure_ascii=False))

