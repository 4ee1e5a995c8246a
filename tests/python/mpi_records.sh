#!/usr/bin/env bash
# Runs the MPI example at 2 ranks with a record per rank and the job record, then checks that
# talvex-plot reads them as its users would: a CSV per rank that holds the record's exact
# figures, one trace of both ranks, and phase totals over the ranks' records that agree with
# the ones the job summary gathered (the same minimum, maximum, rank of the maximum and calls);
# and that talvex.read gives the job record's figures as written. The package is found through
# PYTHONPATH.
# Usage: mpi_records.sh MPIEXEC EXAMPLE PYTHON TOOL WORK_DIR
set -euo pipefail
mpiexec=$1 example=$2 python=$3 tool=$4 work=$5
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# What OpenMPI needs as root and on small machines comes from the test's environment.
"$mpiexec" -n 2 "$example" --records rank 2000 job.jsonl >job.txt
grep -qx 'Job summary: 2 processes on 1 node' job.txt

for rank in 0 1; do
    "$python" "$tool" --csv "rank$rank.jsonl" >"rank$rank.csv"
    "$python" - "rank$rank.jsonl" "rank$rank.csv" <<'PY'
import csv, json, sys
records = [json.loads(line) for line in open(sys.argv[1])][1:]
rows = list(csv.DictReader(open(sys.argv[2], newline="")))
assert len(rows) == len(records), (len(rows), len(records))
for rec, row in zip(records, rows):
    assert row["message"] == rec["message"], (row, rec)
    assert int(row["from_start_us"]) == rec["from_start_us"], (row, rec)
    assert int(row["this_us"]) == rec["this_us"], (row, rec)
    for key in ("size_kib", "resident_kib", "peak_kib"):
        assert float(row[key]) == rec[key], (key, row, rec)
PY
done

"$python" "$tool" --trace trace.json rank0.jsonl rank1.jsonl
"$python" - trace.json <<'PY'
import json, sys
events = json.load(open(sys.argv[1]))["traceEvents"]
tracks = {e["pid"] for e in events if e["ph"] == "X"}
assert len(tracks) == 2, tracks
assert all(e["dur"] >= 0 for e in events if e["ph"] == "X")
PY

"$python" "$tool" --csv --phases rank0.jsonl rank1.jsonl >ranks-phases.csv
"$python" "$tool" --csv --phases job.jsonl >job-phases.csv
"$python" - ranks-phases.csv job-phases.csv <<'PY'
import csv, sys
def rows(path):
    return {r["message"]: r for r in csv.DictReader(open(path, newline=""))}
ranks, job = rows(sys.argv[1]), rows(sys.argv[2])
assert set(ranks) == set(job) and {"compute", "exchange"} <= set(job), (ranks, job)
for message, r in ranks.items():
    j = job[message]
    for key in ("total_ms_min", "total_ms_max"):
        assert float(r[key]) == float(j[key]), (message, key, r, j)
    for key in ("calls_min", "calls_max"):
        assert r[key] == j[key], (message, key, r, j)
    # The tool names a run by its rank label; the job summary names the rank.
    assert r["max_of"] == j["max_of"], (message, r, j)
PY

"$python" - job.jsonl rank0.jsonl rank1.jsonl <<'PY'
import json, sys
import talvex
lines = [json.loads(line) for line in open(sys.argv[1])]
rows = talvex.read(sys.argv[1]).to_rows()
checkpoints = [line for line in lines if "checkpoint" in line]
assert len(rows["checkpoints"]) == len(checkpoints), rows["checkpoints"]
for row, c in zip(rows["checkpoints"], checkpoints):
    assert row["message"] == c["message"], (row, c)
    for key in ("from_start_ms", "this_ms", "size_kib", "resident_kib"):
        for part in ("min", "mean", "max"):
            assert repr(row[key + "_" + part]) == repr(c[key][part]), (key, part, row, c)
    assert row["longest_step_rank"] == c["this_ms"]["max_rank"], (row, c)
    assert row["messages_agree"] == c["messages_agree"], (row, c)
assert [p["phase"] for p in rows["job_phases"]] == \
    [line["phase"] for line in lines if "phase" in line], rows["job_phases"]
assert rows["meta"][0]["processes"] == 2, rows["meta"]
ranks = talvex.read(sys.argv[2:]).to_rows()
written = [json.loads(line) for path in sys.argv[2:] for line in open(path)]
written = [line for line in written if "checkpoint" in line]
assert [(r["this_us"], r["resident_kib"]) for r in ranks["checkpoints"]] == \
    [(c["this_us"], c["resident_kib"]) for c in written]
PY
echo "the records of both ranks read exactly; their phases agree with the gathered ones"
