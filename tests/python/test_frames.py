"""The tables (talvex.read, talvex.read_text, Records): records written by the library read
back exactly, every figure, every message (invalid UTF-8 as its U+FFFD), stamps to the
microsecond, into pandas' DataFrames and into plain rows without pandas; job records and text
logs too."""

import datetime
import json
import math
import os
import subprocess
import sys
import unittest
import warnings

from support import (HAVE_PANDAS, JOB_RECORD, LITERAL, PIPELINE_STEPS, SUMMARY, TEXTS,
                     FilesTestCase, frames, record, region_record, streamed_record, talvex)

WRITER = os.environ.get("TALVEX_RECORD_WRITER")  # the C++ record writer of tests/record
NOON_US = 1767268800 * 1000000  # 2026-01-01T12:00:00, the writer's stamp 0
YEAR_US = 365 * 86400 * 1000000

# (stamp after NOON, size, resident, message): checkpoint 0 first.
CHECKPOINTS = [
    ("0", "5736", "3368", b"start"),
    ("1", "0.1", "-0.0", b"one microsecond later"),
    ("1234567", "4474208", "1e300", "gr\u00fc\u00dfe \u65e5\u672c".encode()),
    ("nat", "12", "13", b"a special stamp"),
    ("1234569", "9007199254740994", "1.5", b"caf\xe9 \xf0\x9f\x98 \xff end"),
    (str(300 * YEAR_US), "1", "2", b"beyond 2262"),
    (str(-400 * YEAR_US), "1", "2", b"before 1677"),
    ("1234570", "nan", "inf", b"not a figure"),
]


def written_by_the_library(labels=((b"rank", b"0"), (b"run", b"r\xc3\xa9"))):
    lines = ["%s %s %s %s" % (w, s, r, m.hex() or "-") for w, s, r, m in CHECKPOINTS]
    args = [WRITER] + ["%s:%s" % (k.hex(), v.hex()) for k, v in labels]
    return subprocess.run(args, input=("\n".join(lines) + "\n").encode(), capture_output=True,
                          check=True).stdout


def us_of(when):
    return None if when == "nat" else NOON_US + int(when)


class TablesTest(FilesTestCase):
    def read_lines(self, data):
        return [json.loads(line) for line in data.decode("utf-8").splitlines()][1:]

    @unittest.skipUnless(WRITER, "the record writer is not built (TALVEX_RECORD_WRITER)")
    def test_a_record_of_the_library_reads_back_exactly(self):
        data = written_by_the_library()
        path = self.write("r.jsonl", data)
        lines = self.read_lines(data)
        with warnings.catch_warnings(record=True):
            warnings.simplefilter("always")
            records = talvex.read(path)
        rows = records.to_rows()["checkpoints"]
        self.assertEqual(len(rows), len(CHECKPOINTS))
        for row, line, (when, _, _, message) in zip(rows, lines, CHECKPOINTS):
            self.assertEqual(row["message"], message.decode("utf-8", "replace"))
            self.assertEqual(row["stamp_us"], us_of(when))
            for key in ("stamp", "from_start_us", "this_us"):
                self.assertEqual(repr(row[key]), repr(line[key]), key)
            for key in ("size_kib", "resident_kib", "size_increment_kib",
                        "resident_increment_kib"):
                # A null KiB figure is the NaN the library wrote it for.
                want = float("nan") if line[key] is None else line[key]
                self.assertEqual(repr(row[key]), repr(want), key)
            if row["stamp_us"] is not None:
                self.assertEqual(row["time"], datetime.datetime(1970, 1, 1) +
                                 datetime.timedelta(microseconds=row["stamp_us"]))
        meta = records.to_rows()["meta"][0]
        self.assertEqual((meta["labels.rank"], meta["labels.run"], meta["kind"],
                          meta["version"], meta["checkpoints"], meta["cut"]),
                         ("0", "r\u00e9", "record", 1, len(CHECKPOINTS), False))

    @unittest.skipUnless(WRITER and HAVE_PANDAS,
                         "needs the record writer (TALVEX_RECORD_WRITER) and pandas")
    def test_a_record_of_the_library_in_pandas(self):
        import pandas
        data = written_by_the_library()
        path = self.write("r.jsonl", data)
        lines = self.read_lines(data)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            records = talvex.read([path])
            df = records.checkpoints
        # Microseconds never pass through a float.
        for key in ("record", "checkpoint", "stamp_us", "from_start_us", "this_us"):
            self.assertEqual(str(df[key].dtype), "Int64", key)
        self.assertEqual([None if v is pandas.NA else int(v) for v in df["stamp_us"]],
                         [us_of(when) for when, _, _, _ in CHECKPOINTS])
        self.assertEqual([None if v is pandas.NA else int(v) for v in df["this_us"]],
                         [line["this_us"] for line in lines])
        # KiB as recorded: doubles exact, null (the writer's nan and inf) as NaN.
        self.assertEqual(str(df["size_kib"].dtype), "float64")
        for got, line in zip(df["resident_kib"], lines):
            if line["resident_kib"] is None:
                self.assertTrue(math.isnan(got))
            else:
                self.assertEqual(repr(got), repr(float(line["resident_kib"])))
        self.assertEqual(math.copysign(1, df["resident_kib"][1]), -1)  # -0.0 stays
        self.assertEqual(list(df["message"]),
                         [m.decode("utf-8", "replace") for _, _, _, m in CHECKPOINTS])
        # datetime64: NaT outside pandas' range 1677-2262, with one note; stamp_us exact.
        self.assertEqual(str(df["time"].dtype), "datetime64[ns]")
        self.assertTrue(pandas.isna(df["time"][5]) and pandas.isna(df["time"][6]))
        self.assertEqual(df["time"][2], pandas.Timestamp("2026-01-01T12:00:01.234567"))
        self.assertEqual(df["time"][1].value - df["time"][0].value, 1000)
        notes = [str(w.message) for w in caught if issubclass(w.category, frames.TalvexNote)]
        self.assertEqual(len(notes), 1, notes)
        self.assertIn("2 stamps outside the range of pandas' datetime64", notes[0])
        self.assertEqual(records.notes, notes)
        meta = records.meta
        self.assertEqual(list(meta["labels.run"]), ["r\u00e9"])
        self.assertEqual(str(meta["record"].dtype), "Int64")

    def test_kib_as_recorded(self):
        head = '{"talvex":"record","version":1,"labels":{}}'
        line = ('{"checkpoint":%d,"message":"f","stamp":null,"from_start_us":%d,"this_us":1,'
                '"size_kib":%s,"resident_kib":1,"size_increment_kib":null,'
                '"resident_increment_kib":null}')
        cases = [
            ("whole numbers", ["4474208", "0", "-7"], "Int64"),
            ("doubles and whole numbers a double holds",
             ["4474208", "1e15", "0.1", "-0.0", "9007199254740992", "1e+300"], "float64"),
            ("a whole number beyond a double", ["12345678901234567890123", "0.5"], "object"),
            ("whole numbers beyond 64 bits", ["12345678901234567890123", "5"], "object"),
        ]
        for what, tokens, dtype in cases:
            with self.subTest(what):
                lines = [head] + [line % (i, i, t) for i, t in enumerate(tokens)]
                path = self.write("k.jsonl", "\n".join(lines) + "\n")
                records = talvex.read(path)
                want = [repr(json.loads(t)) for t in tokens]
                got = [row["size_kib"] for row in records.to_rows()["checkpoints"]]
                self.assertEqual([repr(v) for v in got], want)
                if HAVE_PANDAS:
                    column = records.checkpoints["size_kib"]
                    self.assertEqual(str(column.dtype), dtype)
                    values = column.tolist()
                    if dtype == "float64":
                        want = [repr(float(json.loads(t))) for t in tokens]
                    self.assertEqual([repr(v) for v in values], want)

    def test_several_records_and_a_job_record(self):
        r0 = self.write("r0.jsonl", record(PIPELINE_STEPS, [("rank", "0")]))
        r1 = self.write("r1.jsonl", record(PIPELINE_STEPS[:3], [("rank", "1"), ("job", "x")]))
        job = self.write("job.jsonl", JOB_RECORD)
        cut = self.write("cut.jsonl", LITERAL[:-20])
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            records = talvex.read([r0, r1, job, cut])
        self.assertEqual(len(records), 4)
        # The note on the cut line is kept and issued as a warning, not printed.
        self.assertEqual(len(records.notes), 1)
        self.assertIn("cut.jsonl:3: the last line is cut", records.notes[0])
        self.assertEqual([str(w.message) for w in caught], records.notes)
        rows = records.to_rows()
        meta = rows["meta"]
        self.assertEqual([(m["record"], m["kind"], m["checkpoints"], m["cut"]) for m in meta],
                         [(0, "record", 6, False), (1, "record", 3, False), (2, "job", 2, False),
                          (3, "record", 1, True)])
        self.assertEqual([m.get("labels.rank") for m in meta], ["0", "1", None, "0"])
        self.assertEqual([m.get("labels.job") for m in meta], [None, "x", None, "x"])
        self.assertEqual((meta[2]["processes"], meta[2]["nodes"], meta[2]["peak_log"],
                          meta[2]["peak_resident_kib_max"], meta[2]["peak_resident_kib_max_rank"]),
                         (2, 1, True, 1000, 0))
        checkpoints = rows["checkpoints"]
        self.assertEqual([(c["record"], c["checkpoint"]) for c in checkpoints][5:9],
                         [(0, 5), (1, 0), (1, 1), (1, 2)])
        solve = [c for c in checkpoints if c["record"] == 2][1]
        self.assertEqual((solve["message"], solve["this_ms_max"], solve["longest_step_rank"],
                          solve["messages_agree"], solve["node_peak_kib_max"],
                          solve["stamp_us"]), ("solve", 201, 0, False, 1900, None))
        self.assertEqual(rows["job_phases"], [{
            "record": 2, "phase": "solve", "total_ms_min": 190, "total_ms_mean": 195.5,
            "total_ms_max": 201, "max_rank": 0, "calls_min": 1, "calls_max": 1,
            "imbalance": 1.03}])
        if HAVE_PANDAS:
            self.assertEqual(list(records.checkpoints.columns[:3]),
                             ["record", "checkpoint", "message"])
            self.assertEqual(str(records.checkpoints["longest_step_rank"].dtype), "Int64")
            self.assertEqual(str(records.checkpoints["messages_agree"].dtype), "boolean")
            self.assertEqual(len(records.job_phases), 1)

    def test_the_regions_of_records(self):
        lines = [("checkpoint", "start", 0, 100, 100, 1),
                 ("enter", ("solve",), 1000, 100, 150, 2),
                 ("enter", ("solve", "a/b"), 2000, 120, 900, 3),
                 ("leave", ("solve", "a/b"), 7000, 125, 140, 4),
                 ("leave", ("solve",), 9000, 110, 120, 5),
                 ("enter", ("write",), 9500, 110, 120, 6)]
        with_regions = self.write("r.jsonl", region_record(lines, [("rank", "1")],
                                                           ("each_step", True), own=True))
        without = self.write("flat.jsonl", record(PIPELINE_STEPS[:2]))
        records = talvex.read([without, with_regions])
        rows = records.to_rows()["regions"]
        # Each call less the monitor's own time after its enter up to its leave.
        self.assertEqual([(r["record"], r["region"], r["path"], r["depth"], r["calls"],
                           r["total_us"], r["self_us"], r["peak_kib"], r["open"])
                          for r in rows],
                         [(1, "solve", ("solve",), 0, 1, 8000 - 12, 8000 - 12 - 4996, 900,
                           False),
                          (1, "solve/a%2Fb", ("solve", "a/b"), 1, 1, 5000 - 4, 5000 - 4, 140,
                           False),
                          (1, "write", ("write",), 0, 0, 0, 0, rows[2]["peak_kib"], True)])
        self.assertTrue(math.isnan(rows[2]["peak_kib"]))
        if HAVE_PANDAS:
            frame = records.regions
            self.assertEqual(list(frame.columns), list(frames.REGION_COLUMNS))
            self.assertEqual(str(frame["total_us"].dtype), "Int64")
            self.assertEqual(str(frame["open"].dtype), "boolean")
            self.assertEqual(frame["path"].tolist()[1], ("solve", "a/b"))

    def test_how_records_ended_and_their_limits(self):
        steps = PIPELINE_STEPS[:4]
        inside = streamed_record(steps, ("solving", 70000), oom_kills={2: 1, 3: 3},
                                 labels=[("run", "a")])
        paths = [self.write("old.jsonl", record(steps)),
                 self.write("done.jsonl", streamed_record(steps, "finished")),
                 self.write("after.jsonl", streamed_record(steps, "after", limit=(None, None))),
                 self.write("inside.jsonl", inside)]
        records = talvex.read(paths)
        rows = records.to_rows()
        meta = [(m["finished"], m["in_flight_step"], m["in_flight_message"],
                 m["in_flight_stamp"], m["in_flight_from_start_us"]) for m in rows["meta"]]
        self.assertEqual(meta, [(None, None, None, None, None), (True, None, None, None, None),
                                (False, None, None, None, None),
                                (False, 4, "solving", "2026-12-22T12:00:00.070000", 70000)])
        self.assertEqual([(m.get("limit_kib"), m.get("limit_source")) for m in rows["meta"]],
                         [(None, None), (150000, "RLIMIT_AS"), (None, None),
                          (150000, "RLIMIT_AS")])
        checkpoints = rows["checkpoints"]
        self.assertEqual([(c["limit_used_kib"], c["oom_kills"]) for c in checkpoints[12:]],
                         [(size, {2: 1, 3: 3}.get(i)) for i, (_, _, size, _) in
                          enumerate(steps)])
        self.assertEqual([c["limit_used_kib"] for c in checkpoints[:4]], [None] * 4)
        if HAVE_PANDAS:
            import pandas
            frame = records.meta
            self.assertEqual(str(frame["finished"].dtype), "boolean")
            self.assertTrue(frame["finished"].isna()[0])
            self.assertEqual(list(frame["finished"][1:]), [True, False, False])
            self.assertEqual(str(frame["in_flight_step"].dtype), "Int64")
            self.assertEqual(str(frame["in_flight_from_start_us"].dtype), "Int64")
            self.assertEqual(int(frame["in_flight_from_start_us"][3]), 70000)
            table = records.checkpoints
            self.assertEqual(str(table["limit_used_kib"].dtype), "Int64")
            self.assertEqual(str(table["oom_kills"].dtype), "Int64")
            self.assertEqual([None if v is pandas.NA else int(v) for v in table["oom_kills"]],
                             [None] * 14 + [1, 3])

    def test_head_members_named_like_columns_of_the_meta_table(self):
        # A head member may have any name: one that is a column of the table's own goes in as
        # "head.<name>", beside the column, which keeps its value.
        head = ('{"talvex":"record","version":1,"labels":{"rank":"0"},"name":"solver",'
                '"kind":7,"record":"r","labels.rank":"x","head.name":"h","peak_reset":"never"}')
        plain = self.write("plain.jsonl", LITERAL)
        named = self.write("named.jsonl", head + "\n" + LITERAL.split("\n", 1)[1])
        records = talvex.read([plain, named])
        meta = records.to_rows()["meta"]
        self.assertEqual([(m["record"], m["name"], m["kind"], m["labels.rank"]) for m in meta],
                         [(0, os.path.relpath(plain), "record", "0"),
                          (1, os.path.relpath(named), "record", "0")])
        self.assertEqual([(m["head.name"], m["head.kind"], m["head.record"],
                           m["head.labels.rank"], m["head.head.name"], m["peak_reset"])
                          for m in meta],
                         [(None, None, None, None, None, None),
                          ("solver", 7, "r", "x", "h", "never")])
        if HAVE_PANDAS:
            frame = records.meta
            self.assertEqual(len(frame), 2)
            self.assertEqual(list(frame["head.name"]), [None, "solver"])
            self.assertEqual(list(frame["kind"]), ["record", "record"])

    def test_every_error_of_the_package_is_a_talvex_error(self):
        bases = [
            (talvex.ReportError, (Exception,)),
            (talvex.LibraryNotFoundError, (OSError,)),
            (talvex.ClosedError, (ValueError,)),
            (talvex.RangeError, (ValueError,)),
            (talvex.InvalidArgumentError, (ValueError,)),
            (talvex.RegionError, (ValueError,)),
            (talvex.NoMemoryError, (MemoryError,)),
            (talvex.MismatchError, (RuntimeError,)),
            (talvex.MpiStateError, (RuntimeError,)),
            (talvex.InternalError, (RuntimeError,)),
        ]
        for cls, builtins in bases:
            with self.subTest(cls.__name__):
                self.assertTrue(issubclass(cls, talvex.Error))
                for builtin in builtins:
                    self.assertTrue(issubclass(cls, builtin))
        with self.assertRaises(talvex.Error) as caught:
            talvex.read(self.write("s.log", SUMMARY))
        self.assertIsInstance(caught.exception, talvex.ReportError)
        self.assertIsNone(caught.exception.status)
        self.assertIn("s.log:1: not a record", str(caught.exception))

    def test_a_text_log(self):
        tagged = "".join("[1,%d]<stdout>:%s\n" % (r, line) for line in TEXTS.splitlines()
                         for r in (0, 1))
        path = self.write("ranks.log", tagged)
        records = talvex.read_text(path)
        rows = records.to_rows()
        self.assertEqual([(m["kind"], m["labels.rank"], m["name"], m["version"])
                          for m in rows["meta"]],
                         [("text", "0", os.path.relpath(path) + " rank 0", None),
                          ("text", "1", os.path.relpath(path) + " rank 1", None)])
        self.assertEqual([(c["record"], c["checkpoint"], c["from_start_ms"], c["this_ms"],
                           c["resident_kib"]) for c in rows["checkpoints"]],
                         [(0, 1, 5, 5, 500), (0, 2, 9, 4, 510), (1, 1, 5, 5, 500),
                          (1, 2, 9, 4, 510)])
        self.assertNotIn("stamp_us", rows["checkpoints"][0])
        bad = self.write("bad.log", b"TICK: 0 ms (this: 0 ms) s\xff\n")
        self.assertEqual(talvex.read_text(bad).to_rows()["checkpoints"][0]["message"],
                         "s\ufffd")
        if HAVE_PANDAS:
            self.assertEqual(str(records.checkpoints["from_start_ms"].dtype), "Int64")

    def test_errors(self):
        log = self.write("s.log", SUMMARY)
        rec = self.write("r.jsonl", LITERAL)
        newer = self.write("v2.jsonl", LITERAL.replace('"version":1', '"version":2'))
        cases = [
            (lambda: talvex.read(log), "s.log:1: not a record", "talvex.read_text"),
            (lambda: talvex.read_text(rec), "r.jsonl:1: a record", "talvex.read"),
            (lambda: talvex.read([rec, newer]), "v2.jsonl:1:", "version 2"),
            (lambda: talvex.read(os.path.join(self.dir.name, "none")), "none", "cannot read"),
        ]
        for call, *parts in cases:
            with self.subTest(parts[0]):
                with self.assertRaises(talvex.ReportError) as e:
                    call()
                for part in parts:
                    self.assertIn(part, str(e.exception))

    def test_without_pandas(self):
        path = self.write("r.jsonl", LITERAL)
        saved = sys.modules.get("pandas")
        sys.modules["pandas"] = None  # as if it were not installed
        try:
            records = talvex.read(path)
            with self.assertRaises(ImportError) as e:
                records.checkpoints
            self.assertIn("to_rows()", str(e.exception))
            rows = records.to_rows()["checkpoints"]
        finally:
            if saved is None:
                del sys.modules["pandas"]
            else:
                sys.modules["pandas"] = saved
        self.assertEqual([(r["message"], r["this_us"], r["stamp_us"]) for r in rows],
                         [("start", 0, 1797940800000000), ("read", 500400, 1797940800500400)])
        # The package itself never imports pandas, numpy or matplotlib.
        probe = subprocess.run(
            [sys.executable, "-c", "import sys, talvex, talvex.cli, talvex.text, "
             "talvex.outputs; print(sorted(m for m in ('pandas', 'numpy', 'matplotlib') "
             "if m in sys.modules))"], capture_output=True, check=True, env=os.environ)
        self.assertEqual(probe.stdout.strip(), b"[]")


if __name__ == "__main__":
    unittest.main()
