#!/usr/bin/env python3
"""How the newcomer's-path test turns the README's blocks into the commands it runs: the
changes it makes are the stated ones and no others, and a README without a step fails."""
import pathlib
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import doc_blocks  # noqa: E402
import newcomer  # noqa: E402

PREFIX = pathlib.Path("/scratch/home/opt/talvex")
LIBRARY_ONLY = " ".join(newcomer.LIBRARY_ONLY)


def blocks(markdown):
    found, errors = doc_blocks.parse(markdown, "README.md")
    assert not errors, errors
    return found


class InstallCommands(unittest.TestCase):
    def test_the_stated_changes(self):
        cases = [  # the block's lines, the commands run
            ("cmake -S . -B build   # Release\ncmake --build build -j\n"
             "ctest --test-dir build\ncmake --install build   # to /usr/local\n",
             [f"cmake -S . -B build {LIBRARY_ONLY}", "cmake --build build -j 8",
              f"cmake --install build --prefix {PREFIX}"]),
            ("cmake -S . -B build -DCMAKE_BUILD_TYPE=Release\ncmake --build build -j 16\n"
             "cmake --install build --prefix DIR\n",
             [f"cmake -S . -B build -DCMAKE_BUILD_TYPE=Release {LIBRARY_ONLY}",
              "cmake --build build -j 8", f"cmake --install build --prefix {PREFIX}"]),
            ("cmake --preset default\ncmake --build --preset default --parallel=4\n"
             "cmake --install build/default --prefix=/opt/talvex\nsudo ldconfig\n",
             [f"cmake --preset default {LIBRARY_ONLY}", "cmake --build --preset default -j 8",
              f"cmake --install build/default --prefix {PREFIX}"]),
            ("cmake -S . \\\n    -B build\ncmake --build build\nexport X=1\n"
             "cmake --install build\n",
             [f"cmake -S . -B build {LIBRARY_ONLY}", "cmake --build build -j 8", "export X=1",
              f"cmake --install build --prefix {PREFIX}"]),
        ]
        for text, expected in cases:
            with self.subTest(text):
                block = blocks(f"```sh name=install norun: x\n{text}```\n")
                commands, _ = newcomer.install_commands(block, PREFIX, 8)
                self.assertEqual(commands, expected)

    def test_steps_may_span_blocks_in_their_order(self):
        found = blocks("```sh name=install-build norun: x\ncmake -S . -B b\ncmake --build b\n"
                       "```\n\n```sh name=install-prefix norun: x\ncmake --install b "
                       "--prefix DIR\n```\n")
        commands, _ = newcomer.install_commands(found, PREFIX, 8)
        self.assertEqual(commands, [f"cmake -S . -B b {LIBRARY_ONLY}", "cmake --build b -j 8",
                                    f"cmake --install b --prefix {PREFIX}"])

    def test_a_missing_step_fails(self):
        for text, step in [("cmake --build b\ncmake --install b\n", "configure"),
                           ("cmake -S . -B b\ncmake --install b\n", "build"),
                           ("cmake -S . -B b\ncmake --build b\n", "install")]:
            with self.subTest(step):
                block = blocks(f"```sh name=install norun: x\n{text}```\n")
                with self.assertRaisesRegex(newcomer.Failure, f"does the {step} step"):
                    newcomer.install_commands(block, PREFIX, 8)


    def test_the_prefixes_stated(self):
        found = blocks('```sh name=install norun: x\ncmake --install b --prefix "$HOME/talvex"'
                       '\ncmake --install b --prefix=~/opt/x\ncmake --install b\n'
                       'cmake --install b --prefix ${HOME}\n```\n')
        self.assertEqual(newcomer.stated_prefixes(found, pathlib.Path("/h")),
                         [("README.md:2", pathlib.Path("/h/talvex")),
                          ("README.md:3", pathlib.Path("/h/opt/x")),
                          ("README.md:5", pathlib.Path("/h"))])


class TheReadme(unittest.TestCase):
    """What the README gives a newcomer first: the commands of the example and of the tests
    together in its first code block, and a build line for the library alone."""

    def setUp(self):
        self.blocks = blocks((HERE.parent.parent / "README.md").read_text(encoding="utf-8"))

    def test_the_example_and_the_tests_come_first(self):
        first = self.blocks[0].text.split("\n")
        self.assertTrue(any(line.startswith("scripts/example") for line in first), first)
        self.assertTrue(any(line.startswith("scripts/test") for line in first), first)

    def test_the_build_line_builds_the_library_alone(self):
        install = [b for b in self.blocks if b.attrs.get("name", "").startswith("install")]
        configure = [line for b in install for _, line in newcomer.logical_lines(b)
                     if line.startswith("cmake -S")]
        self.assertEqual(len(configure), 1, configure)
        for option in ("TESTS", "BENCHMARKS", "EXAMPLES"):
            self.assertIn(f"-DTALVEX_BUILD_{option}=OFF", configure[0].split())


class CMakeLists(unittest.TestCase):
    def test_lines_are_wrapped_in_a_project_and_a_whole_file_is_kept(self):
        lines = blocks("```cmake norun: x\nfind_package(talvex CONFIG REQUIRED)\n"
                       "target_link_libraries(first PRIVATE talvex::talvex)\n```\n")[0]
        text, target = newcomer.cmake_lists(lines, "first.cpp")
        self.assertEqual(target, "first")
        self.assertIn("project(app LANGUAGES CXX)\nadd_executable(first first.cpp)\n"
                      "find_package(talvex", text)
        whole = blocks("```cmake norun: x\ncmake_minimum_required(VERSION 3.23)\n"
                       "project(hello CXX)\nadd_executable(hello hello.cpp)\n```\n")[0]
        self.assertEqual(newcomer.cmake_lists(whole, "app.cpp"), (whole.text, "hello"))


if __name__ == "__main__":
    unittest.main()
