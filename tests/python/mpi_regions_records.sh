#!/usr/bin/env bash
# A job record and a job summary text whose regions talvex-plot does not draw: it must read
# them as it reads the same files without their region lines, table for table, and the Python
# reader must give the same checkpoints and phases. The package is found through PYTHONPATH.
# Usage: mpi_regions_records.sh MPIEXEC HOST PYTHON TOOL WORK_DIR
set -euo pipefail
mpiexec=$1 host=$2 python=$3 tool=$4 work=$5
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# What OpenMPI needs as root and on small machines comes from the test's environment.
"$mpiexec" -n 2 "$host" job.jsonl job.txt
grep -q '^{"region":"solve/write%2Fout",' job.jsonl
grep -qx 'Regions:' job.txt
grep -v '^{"region":' job.jsonl >plain.jsonl
sed '/^Regions:$/,$d' job.txt >plain.txt
! cmp -s job.jsonl plain.jsonl
! cmp -s job.txt plain.txt

for kind in jsonl txt; do
    for table in "--csv" "--csv --phases"; do
        # shellcheck disable=SC2086
        "$python" "$tool" $table "job.$kind" >"with.csv"
        # shellcheck disable=SC2086
        "$python" "$tool" $table "plain.$kind" >"without.csv"
        cmp with.csv without.csv
        test -s with.csv
    done
    "$python" "$tool" -o "job-$kind.png" "job.$kind"
    test -s "job-$kind.png"
done

"$python" - job.jsonl plain.jsonl job.txt plain.txt <<'PY'
import sys
from talvex.records import load_runs

def log_of(path):
    runs = load_runs(path)
    assert len(runs) == 1 and len(runs[0]["ranks"]) == 1, (path, runs)
    return runs[0]["ranks"][0]

def shape(log):
    return ([(c.message, c.from_start_ms, c.resident_kib, c.peak_kib) for c in log.checkpoints],
            log.job, log.job_phases, getattr(log, "job_peak", None))

for with_regions, without in ((sys.argv[1], sys.argv[2]), (sys.argv[3], sys.argv[4])):
    a, b = log_of(with_regions), log_of(without)
    assert a.kind == "job", (with_regions, a.kind)
    assert shape(a) == shape(b), (with_regions, shape(a), shape(b))
    assert [c.message for c in a.checkpoints] == ["start", "iterate", "iterate", "end"], a
    assert sorted(p["message"] for p in a.job_phases) == ["end", "iterate"], a.job_phases
PY
