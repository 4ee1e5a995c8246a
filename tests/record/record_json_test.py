"""The records of talvex read by Python's own json module and UTF-8 decoder.

A writer program builds a monitor from checkpoints described here and prints its record; every
message, figure and stamp must come back as Python computes it on its own: messages as
bytes.decode("utf-8", "replace") (the substitution of maximal subparts), figures exactly,
stamps as datetime writes them.

Usage: record_json_test.py WRITER [unittest options]
"""
import datetime
import json
import math
import random
import subprocess
import sys
import unittest

WRITER = None
NOON = datetime.datetime(2026, 1, 1, 12)
MEMBERS = ["checkpoint", "message", "stamp", "from_start_us", "this_us", "size_kib",
           "resident_kib", "size_increment_kib", "resident_increment_kib"]


def write_record(checkpoints, labels=()):
    """Runs the writer; checkpoints are (stamp, size, resident, message bytes) tuples."""
    lines = []
    for when, size, resident, message in checkpoints:
        lines.append("%s %s %s %s" % (when, size, resident, message.hex() or "-"))
    args = [WRITER] + ["%s:%s" % (k.hex() or "-", v.hex() or "-") for k, v in labels]
    out = subprocess.run(args, input="\n".join(lines).encode() + b"\n",
                         stdout=subprocess.PIPE, check=True).stdout
    return out


def parse(out):
    """The record's lines as (head, checkpoints), each object as a list of (name, value)."""
    text = out.decode("utf-8")  # strict: a record is valid UTF-8 throughout
    assert text.endswith("\n"), "the last line has no line break"
    lines = text[:-1].split("\n")
    objects = [json.loads(line, object_pairs_hook=list) for line in lines]
    for line in lines:
        # RFC 8259: no raw control character anywhere in a line.
        assert not any(ord(c) < 0x20 for c in line), repr(line)
    return objects[0], objects[1:]


def figure_text(value):
    return repr(value) if isinstance(value, float) else str(value)


class Messages(unittest.TestCase):
    TABLE = [
        b"", b"read", b'say "hi"', b"back\\slash", b"tab\there", b"line\nbreak\r\n",
        b"nul\x00inside", bytes(range(0x20)) + b"\x7f", b"\\u0041 stays text", b"/ and \xc2\xa0",
        "été, €, 日本, 😀".encode(), b"\xef\xbb\xbf byte order mark", b"\xe2\x80\xa8\xe2\x80\xa9",
        b"\xf4\x8f\xbf\xbf highest", b"\xc2", b"cut \xe2\x82", b"cut \xf0\x9f\x98", b"\xf0\x9f\x98x",
        b"\xc0\x80 overlong NUL", b"\xc1\xbf", b"\xe0\x80\xaf", b"\xe0\x9f\xbf", b"\xf0\x80\x80\xaf",
        b"\xf0\x8f\xbf\xbf", b"\xed\xa0\x80", b"\xed\xbf\xbf", b"\xed\xa0\xbd\xed\xb8\x80",
        b"\xf4\x90\x80\x80", b"\xf5\x80\x80\x80", b"\xfe\xff", b"\x80", b"\xbf\x80\xbf",
        b"\xe2\x82\xe2\x82\xac", b"a\xffb\xfec",
    ]

    def check(self, messages):
        checkpoints = [(i, 1, 1, m) for i, m in enumerate(messages)]
        head, lines = parse(write_record(checkpoints))
        self.assertEqual(len(lines), len(messages))
        for raw, line in zip(messages, lines):
            self.assertEqual([name for name, _ in line], MEMBERS)
            self.assertEqual(dict(line)["message"], raw.decode("utf-8", "replace"), raw)

    def test_table(self):
        self.check(self.TABLE)

    def test_lone_surrogate_gives_three_replacements(self):
        _, lines = parse(write_record([(0, 1, 1, b"\xed\xa0\x80")]))
        self.assertEqual(dict(lines[0])["message"], "\ufffd" * 3)

    def test_every_control_character_is_escaped(self):
        out = write_record([(0, 1, 1, bytes([c])) for c in range(0x20)])
        for c, line in zip(range(0x20), out.decode().splitlines()[1:]):
            short = {8: "\\b", 9: "\\t", 10: "\\n", 12: "\\f", 13: "\\r"}
            self.assertIn('"message":"%s"' % short.get(c, "\\u%04x" % c), line)

    def test_random_bytes(self):
        rng = random.Random(20261222)
        alphabet = [0x00, 0x0A, 0x22, 0x41, 0x5C, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                    0xC0, 0xC2, 0xDF, 0xE0, 0xE1, 0xED, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF]
        messages = [bytes(rng.choice(alphabet) for _ in range(rng.randrange(1, 10)))
                    for _ in range(4000)]
        self.check(messages)


class Figures(unittest.TestCase):
    VALUES = [4474208, 1e15, 0.1, -0.0, 2.0**53 + 2, 2.0**53 - 1, -12, 1.5, 1e300, 5e-324,
              123456.5, 0, float("nan"), float("inf"), float("-inf")]

    def assert_figure(self, got, want, what):
        if not math.isfinite(want):
            self.assertIsNone(got, what)
            return
        self.assertEqual(float(got), want, what)
        self.assertEqual(math.copysign(1, float(got)), math.copysign(1, want), what)
        # Whole figures below 2^53 are written as integers, fractions and negative zero with a
        # point or an exponent (beyond 2^53 the shortest form may be either).
        negative_zero = want == 0 and math.copysign(1, want) < 0
        if want != int(want) or negative_zero:
            self.assertIsInstance(got, float, what)
        elif abs(want) < 2**53:
            self.assertIsInstance(got, int, what)

    def test_round_trip(self):
        checkpoints = []
        for i, v in enumerate(self.VALUES):
            checkpoints.append((i, figure_text(v), figure_text(self.VALUES[-1 - i]), b"f"))
        _, lines = parse(write_record(checkpoints))
        sizes = self.VALUES
        residents = self.VALUES[::-1]
        for i, line in enumerate(lines):
            got = dict(line)
            prev = max(i - 1, 0)
            self.assert_figure(got["size_kib"], sizes[i], ("size", i))
            self.assert_figure(got["resident_kib"], residents[i], ("resident", i))
            self.assert_figure(got["size_increment_kib"], sizes[i] - sizes[prev], ("dsize", i))
            self.assert_figure(got["resident_increment_kib"], residents[i] - residents[prev],
                               ("dres", i))

    def test_exact_digits(self):
        out = write_record([(0, 4474208, "1e15", b"a"), (1, "0.1", "-0.0", b"b"),
                            (2, "9007199254740994", "nan", b"c")])
        _, lines = parse(out)
        out = out.decode()
        self.assertIn('"size_kib":4474208,"resident_kib":1000000000000000,', out)
        self.assertIn('"size_kib":0.1,"resident_kib":-0.0,', out)
        self.assertIn('"size_kib":9007199254740994,"resident_kib":null,', out)
        self.assertEqual(len(lines), 3)


class Stamps(unittest.TestCase):
    def test_microseconds_apart(self):
        offsets = [0, 1, 2, 999999, 1000000, 1000001, -1, 86400 * 10**6 + 1, 3, 3]
        _, lines = parse(write_record([(o, 1, 1, b"t") for o in offsets]))
        for i, line in enumerate(lines):
            got = dict(line)
            want = NOON + datetime.timedelta(microseconds=offsets[i])
            self.assertEqual(got["stamp"], want.isoformat(timespec="microseconds"))
            self.assertEqual(got["from_start_us"], offsets[i] - offsets[0])
            self.assertEqual(got["this_us"], offsets[i] - offsets[max(i - 1, 0)])
            self.assertIsInstance(got["this_us"], int)

    def test_special_stamps(self):
        whens = [0, "nat", 5, "+inf", "-inf", 7]
        _, lines = parse(write_record([(w, 1, 1, b"s") for w in whens]))
        for i, line in enumerate(lines):
            got = dict(line)
            special = not isinstance(whens[i], int)
            before_special = i > 0 and not isinstance(whens[i - 1], int)
            self.assertEqual(got["stamp"] is None, special, i)
            self.assertEqual(got["from_start_us"] is None, special, i)
            self.assertEqual(got["this_us"] is None, special or before_special, i)
        self.assertEqual(dict(lines[2])["from_start_us"], 5)
        self.assertEqual(dict(lines[5])["this_us"], None)  # after -inf

    def test_special_first_stamp(self):
        _, lines = parse(write_record([("nat", 1, 1, b"a"), (4, 1, 1, b"b"), (9, 1, 1, b"c")]))
        self.assertIsNone(dict(lines[1])["from_start_us"])
        self.assertIsNone(dict(lines[1])["this_us"])
        self.assertEqual(dict(lines[2])["this_us"], 5)


class Head(unittest.TestCase):
    def test_labels_in_order(self):
        labels = [(b"rank", b"3"), (b"job", b'x "y"\n'), (b"host", b"n\xffode"), (b"", b"")]
        head, lines = parse(write_record([(0, 1, 1, b"a"), (1, 2, 2, b"b")], labels))
        self.assertEqual(head, [("talvex", "record"), ("version", 1),
                                ("labels", [(k.decode("utf-8", "replace"),
                                             v.decode("utf-8", "replace")) for k, v in labels])])
        self.assertEqual([dict(line)["checkpoint"] for line in lines], [0, 1])

    def test_no_labels(self):
        out = write_record([(0, 1, 1, b"a")])
        self.assertEqual(out.split(b"\n")[0], b'{"talvex":"record","version":1,"labels":{}}')


if __name__ == "__main__":
    WRITER = sys.argv.pop(1)
    unittest.main()
