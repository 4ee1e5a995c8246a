#!/usr/bin/env python3
"""The doc-block check on a fixture page: the page passes as it is, and each fault put into it
(a drifted output, an untagged block, a norun without its reason, ...) fails, naming the file
and line of the block at fault.

Usage: test_doc_blocks.py --work SCRATCH_DIR <doc_blocks.py's build options> [-- unittest args]
"""
import contextlib
import io
import pathlib
import re
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import doc_blocks  # noqa: E402

FIXTURE = (HERE / "fixtures" / "passes.md").read_text(encoding="utf-8")
WORK = None
BUILD_OPTIONS = []


def line_of(text, fence):
    """The line number, from 1, of the line of text that is the given fence."""
    return text.split("\n").index(fence) + 1


def errors(out):
    """The errors a check printed, each with the indented lines that follow it."""
    return re.findall(r"^page\.md:\d+: .*(?:\n    .*)*", out, re.M)


class DocBlocks(unittest.TestCase):
    def check(self, name, text):
        """Runs the check on a page; returns its status and what it printed."""
        root = WORK / name
        root.mkdir(parents=True, exist_ok=True)
        (root / "page.md").write_text(text, encoding="utf-8")
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = doc_blocks.main(["--root", str(root), "--work", str(root / "work")]
                                     + BUILD_OPTIONS + ["page.md"])
        return status, out.getvalue()

    def test_the_fixture_passes_and_lists_what_it_did_not_run(self):
        status, out = self.check("passes", FIXTURE)
        self.assertEqual(status, 0, out)
        self.assertIn("ran 2 blocks, compared 3 outputs, 1 not run: 0 errors", out)
        norun = line_of(FIXTURE, "````text norun: shows a fence")
        self.assertIn(f"page.md:{norun} (text): shows a fence", out)

    def test_a_masked_figure_may_change(self):
        status, out = self.check("masked", FIXTURE.replace("took 12 ms, res=3408K, 92.7%",
                                                           "took 9 ms, res=-1.5e+06K, 100%"))
        self.assertEqual(status, 0, out)

    def test_each_mask_replaces_its_figures_and_nothing_else(self):
        line = ('TICK: {} ms (this: {} ms), res={}K size={}K 2 MiB {{"size_kib":{},"this_us":{},'
                '"checkpoint":3}} {} highest use {}K ({}%) at checkpoint 1, {}%')
        figures = ["100", "-14.5", "+15636", "1.25829e+06", "5784", "-75651",
                   "2026-12-22T19:49:47.566200", "71548", "27.3", "100"]
        masked = {"ms": {0, 1}, "kib": {2, 3, 4, 7}, "us": {5}, "stamp": {6}, "pct": {8, 9}}
        self.assertEqual(set(masked), set(doc_blocks.MASKS))
        for mask, which in masked.items():
            with self.subTest(mask):
                expected = line.format(*("#" if i in which else f for i, f in enumerate(figures)))
                self.assertEqual(doc_blocks.masked(line.format(*figures), [mask]), expected)

    def test_faults_fail_naming_the_block(self):
        output = line_of(FIXTURE, "```text output")
        masked = line_of(FIXTURE, "```text output mask=ms,kib,pct")
        json = line_of(FIXTURE, "```json output file=figures.jsonl mask=us")
        cpp = line_of(FIXTURE, "```cpp run")
        sh = line_of(FIXTURE, "```sh run")
        norun = line_of(FIXTURE, "````text norun: shows a fence")
        cases = [  # name, replaced, replacement, line at fault, message
            ("drifted figure", "size=200K", "size=201K", output,
             r"the output shown differs from what the cpp block at page.md:\d+ printed"),
            ("drifted text", "res=3408K", "resident=3408K", masked,
             r"the output shown differs .*\(masked, as #: ms, kib, pct;"),
            ("drifted file", '{"this_us":75651}', '{"this_ms":75651}', json,
             r"differs from the file figures.jsonl that the sh block"),
            ("untagged", "```text output mask=ms,kib,pct", "```text", masked, r"no tag"),
            ("norun without reason", "````text norun: shows a fence", "````text norun:", norun,
             r"`norun:` needs a reason"),
            ("unknown word", "```cpp run", "```cpp run quick", cpp, r"unknown word `quick`"),
            ("unknown mask", "mask=ms,kib", "mask=ms,mib", masked, r"unknown mask `mib`"),
            ("ranks on a shell block", "```sh run", "```sh run ranks=2", sh,
             r"`ranks=` belongs on a cpp run block"),
            ("ranks beyond four", "```cpp run", "```cpp run ranks=8", cpp,
             r"unknown word `ranks=8`"),
            ("no language", "```sh run", "```run", sh, r"no language"),
            ("run of a language that cannot run", "```sh run", "```python run", sh,
             r"a run block is one of"),
            ("output after no run block", "```sh run", "```sh norun: later", masked,
             r"an output block must follow a run block"),
            ("does not build", "int main() {", "int main() { undeclared();", cpp,
             r"the cpp block does not build(.|\n)*undeclared"),
            ("exits non-zero", "printf 'took", "exit 3\nprintf 'took", sh,
             r"the sh block exited with status 3"),
            ("file not written", ">figures.jsonl", ">other.jsonl", json,
             r"wrote no file figures.jsonl"),
            ("never closed", "````\n", "", norun, r"the code block is never closed"),
        ]
        for name, old, new, line, message in cases:
            with self.subTest(name):
                self.assertIn(old, FIXTURE)
                status, out = self.check(re.sub(r"\W", "_", name), FIXTURE.replace(old, new, 1))
                self.assertEqual(status, 1, out)
                at_fault = [e for e in errors(out) if e.startswith(f"page.md:{line}: ")]
                self.assertTrue(any(re.search(message, e) for e in at_fault), out)


if __name__ == "__main__":
    args = sys.argv[1:]
    rest = []
    if "--" in args:
        args, rest = args[:args.index("--")], args[args.index("--") + 1:]
    WORK = pathlib.Path(args[args.index("--work") + 1]).resolve()
    BUILD_OPTIONS = args[:args.index("--work")] + args[args.index("--work") + 2:]
    unittest.main(argv=[sys.argv[0]] + rest)
