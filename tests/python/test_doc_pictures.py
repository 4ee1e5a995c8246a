"""The pictures of the documentation (docs/pipeline.png, dying.png, compare.png, regions.png)
are what the tool draws now: each is drawn again from the records kept beside it
(docs/pictures/; those of regions.png scripts/pictures.py writes itself) and what
it draws (the data of its lines, areas, bars and texts, its labels, limits and legends, the
panels' places) is compared with the description written when the picture was made. A
change to what the tool draws fails here until the pictures are made again with
`scripts/pictures draw`. Compared so, not by the PNG's bytes, which vary with matplotlib's
version."""

import importlib.util
import json
import os
import unittest

from support import HAVE_MATPLOTLIB, SOURCE


def load_pictures():
    spec = importlib.util.spec_from_file_location(
        "talvex_doc_pictures", os.path.join(SOURCE, "scripts", "pictures.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def first_difference(want, got, where="picture"):
    """Where two descriptions first differ, and how, or None."""
    if type(want) is not type(got):
        return "%s: %r, now %r" % (where, want, got)
    if isinstance(want, dict):
        for key in sorted(set(want) | set(got)):
            if key not in want or key not in got:
                return "%s.%s: only %s" % (where, key, "now" if key in got else "before")
            found = first_difference(want[key], got[key], "%s.%s" % (where, key))
            if found:
                return found
        return None
    if isinstance(want, list):
        for k, (a, b) in enumerate(zip(want, got)):
            found = first_difference(a, b, "%s[%d]" % (where, k))
            if found:
                return found
        if len(want) != len(got):
            return "%s: %d items, now %d" % (where, len(want), len(got))
        return None
    return None if want == got else "%s: %r, now %r" % (where, want, got)


@unittest.skipUnless(HAVE_MATPLOTLIB, "matplotlib is not installed")
class DocPicturesTest(unittest.TestCase):
    def test_the_pictures_are_what_the_tool_draws(self):
        pictures = load_pictures()
        made = pictures.pictures()
        self.assertEqual([name for name, _ in made], ["pipeline", "dying", "compare",
                                                      "regions"])
        for name, make in made:
            with self.subTest(name):
                self.assertTrue(os.path.isfile(os.path.join(SOURCE, "docs", name + ".png")))
                with open(pictures.description_path(name), encoding="utf-8") as f:
                    want = json.load(f)
                # Through JSON, as written: tuples become lists, as in the file.
                got = json.loads(json.dumps(pictures.describe(make())))
                difference = first_difference(want, got)
                self.assertIsNone(difference, "docs/%s.png is not what the tool draws now (%s);"
                                  " make the pictures again: scripts/pictures draw" % (
                                      name, difference))
                self.assertTrue(got["panels"] and any(p["lines"] or p["patches"]
                                                      for p in got["panels"]))

    def test_a_change_to_the_drawing_is_noticed(self):
        pictures = load_pictures()
        name, make = pictures.pictures()[0]
        with open(pictures.description_path(name), encoding="utf-8") as f:
            want = json.load(f)
        fig = make()
        line = fig.axes[1].get_lines()[1]  # the peak, drawn otherwise
        line.set_drawstyle("steps-mid")
        got = json.loads(json.dumps(pictures.describe(fig)))
        self.assertIn("drawstyle", first_difference(want, got) or "")


if __name__ == "__main__":
    unittest.main()
