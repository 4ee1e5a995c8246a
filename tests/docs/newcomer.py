#!/usr/bin/env python3
"""A newcomer's path through the README, as a test.

From a fresh clone of the source tree (with the working tree's uncommitted changes to tracked
files applied), as an unprivileged user, it runs the README's own commands: the block named
`install` (or the blocks named `install-<anything>`, in their order) builds talvex and
installs it into a prefix of the user's; the first program (the
block named `first-program`) is then built against that install with the CMake lines of the
block named `cmake-consumer` and with the command of the block named `pkg-config`, and both
programs run, with no LD_LIBRARY_PATH, and print what the README shows beside the first program
(under that output block's masks). A README whose commands no longer work fails it.

The clone lies where `git clone` in the home folder puts it ($HOME/talvex), and the path runs
as from an activated venv (VIRTUAL_ENV set, its python3 first on PATH) where one can be made.
After the install it follows the Python part as well, from the home folder and with that venv
gone: the PYTHONPATH line that the install printed imports the installed package (not the
clone's folder), whose monitor loads the installed library, and talvex-plot, on the PATH the
README's lines set, starts.

The commands are the README's, with these changes, each printed as it is made:
- a configure line gets the options of a library-only build (no tests, examples, benchmarks,
  MPI or Fortran), so that the path stays short;
- a build line's -j/--parallel becomes -j JOBS;
- an install line's --prefix becomes the user's prefix under the scratch folder;
- ctest and sudo lines are left out (a library-only build has no tests; a user prefix needs
  no root).
The CMake lines are wrapped in a project that builds the first program, unless they are a
whole CMakeLists.txt (with project()); the pkg-config command runs with PKG_CONFIG_PATH set to
the install's pkgconfig folder, as the README says for a prefix pkg-config does not search.

Run as root, it runs the path as the user nobody (through setpriv or runuser), over a copy that
user owns; where that cannot be done, or the source tree is no git clone, it is skipped and
prints why.

Usage: newcomer.py --source SOURCE_DIR --work SCRATCH_DIR [--jobs N]
"""
import argparse
import os
import pathlib
import pwd
import re
import shlex
import shutil
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import doc_blocks  # noqa: E402

SKIP = "newcomer's path: Skipped"
LIBRARY_ONLY = ["-DTALVEX_BUILD_TESTS=OFF", "-DTALVEX_BUILD_EXAMPLES=OFF",
                "-DTALVEX_BUILD_BENCHMARKS=OFF", "-DTALVEX_BUILD_MPI=OFF",
                "-DTALVEX_BUILD_FORTRAN=OFF"]
TIMEOUT = 840  # seconds, below the test's CTest timeout


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def logical_lines(block):
    """The block's lines with continuations joined, each with its line in the README; blank
    and comment lines left out."""
    lines, pending, first = [], "", None
    for number, line in enumerate(block.text.split("\n"), block.line + 1):
        if first is None:
            first = number
        if line.endswith("\\"):
            pending += line[:-1].strip() + " "
            continue
        text = (pending + line.strip()).strip()
        if text and not text.startswith("#"):
            lines.append((first, text))
        pending, first = "", None
    return lines


def install_commands(blocks, prefix, jobs):
    """The commands of the install blocks, as this test runs them, and the notes on what it
    changed."""
    commands, notes = [], []
    kinds = set()
    lines = [(b.path, n, line) for b in blocks for n, line in logical_lines(b)]
    for path, number, line in lines:
        where = f"{path}:{number}"
        words = shlex.split(line, comments=True)
        if words[0] in ("ctest", "sudo"):
            notes.append(f"{where}: left out: {line}")
            continue
        if words[0] != "cmake":
            commands.append(line)
            continue
        if "--build" in words:
            kind = "build"
            kept, skip_count = [], False
            for word in words:
                if skip_count and word.isdigit():
                    skip_count = False
                    continue
                skip_count = False
                if word in ("-j", "--parallel"):
                    skip_count = True
                elif not re.fullmatch(r"-j\d+|--parallel=\d+", word):
                    kept.append(word)
            words = kept + ["-j", str(jobs)]
        elif "--install" in words:
            kind = "install"
            kept, skip_value = [], False
            for word in words:
                if skip_value:
                    skip_value = False
                elif word == "--prefix":
                    skip_value = True
                elif not word.startswith("--prefix="):
                    kept.append(word)
            words = kept + ["--prefix", str(prefix)]
        elif any(w in ("-S", "-B", "--preset") or re.match(r"-[SB].|--preset=", w)
                 for w in words):
            kind = "configure"
            words = words + LIBRARY_ONLY
        else:
            commands.append(line)
            continue
        kinds.add(kind)
        rewritten = shlex.join(words)
        if rewritten != line:
            notes.append(f"{where}: {line}\n    runs as: {rewritten}")
        commands.append(rewritten)
    for kind in ("configure", "build", "install"):
        if kind not in kinds:
            raise Failure(f"{', '.join(b.where for b in blocks)}: the install blocks have no "
                          f"cmake line that does the {kind} step")
    return commands, notes


def stated_prefixes(blocks, home):
    """The --prefix of each install line of the blocks, as the shell gives it with HOME=home:
    [(file:line, path)]."""
    found = []
    for b in blocks:
        for number, line in logical_lines(b):
            words = shlex.split(line, comments=True)
            if words[:2] != ["cmake", "--install"]:
                continue
            for k, word in enumerate(words):
                value = None
                if word == "--prefix" and k + 1 < len(words):
                    value = words[k + 1]
                elif word.startswith("--prefix="):
                    value = word[len("--prefix="):]
                if value is not None:
                    value = re.sub(r"^(\$HOME|\$\{HOME\}|~)(?=/|$)", str(home), value)
                    found.append((f"{b.path}:{number}", pathlib.Path(value)))
    return found


def cmake_lists(block, program):
    """The CMakeLists.txt of the CMake consumer, and the name of its executable target."""
    text = block.text
    if "project(" not in text:
        target = re.search(r"target_link_libraries\(\s*([\w-]+)", text)
        if not target:
            raise Failure(f"{block.where}: the block named cmake-consumer links no target")
        text = (f"cmake_minimum_required(VERSION 3.21)\nproject(app LANGUAGES CXX)\n"
                f"add_executable({target.group(1)} {program})\n" + text)
    elif "cmake_minimum_required(" not in text:
        text = "cmake_minimum_required(VERSION 3.21)\n" + text
    target = re.search(r"add_executable\(\s*([\w-]+)", text)
    if not target:
        raise Failure(f"{block.where}: the block named cmake-consumer builds no executable")
    return text, target.group(1)


def named_blocks(readme, rel):
    blocks, errors = doc_blocks.parse(readme.read_text(encoding="utf-8"), rel)
    if errors:
        raise Failure("\n".join(errors))
    named = {b.attrs["name"]: b for b in blocks if "name" in b.attrs}
    install = [b for b in blocks if re.fullmatch(r"install(-.+)?", b.attrs.get("name", ""))]
    if install:
        named["install"] = install
    wanted = {"install": "sh", "first-program": "cpp", "cmake-consumer": "cmake",
              "pkg-config": "sh"}
    for name, lang in wanted.items():
        if name not in named:
            raise Failure(f"{rel}: no block is named {name}: tag the README's {lang} block "
                          f"with name={name} (docs/development.md)")
    outputs = [b for b in blocks if b.tag == "output" and b.source is named["first-program"]
               and "file" not in b.attrs]
    return named, outputs


def switch_user(work):
    """The command prefix that runs a command as the unprivileged user, and that user's name;
    the prefix is empty when this runs as such a user already. As root, the scratch folder is
    handed to that user."""
    if os.geteuid() != 0:
        return [], pwd.getpwuid(os.geteuid()).pw_name
    try:
        user = pwd.getpwnam("nobody")
    except KeyError:
        raise Skip("running as root, and there is no user nobody to follow the path as")
    if shutil.which("setpriv"):
        prefix = ["setpriv", f"--reuid={user.pw_uid}", f"--regid={user.pw_gid}",
                  "--clear-groups", "--"]
    elif shutil.which("runuser"):
        prefix = ["runuser", "-u", user.pw_name, "--"]
    else:
        raise Skip("running as root, and neither setpriv nor runuser is here to become nobody")
    subprocess.run(["chown", "-R", f"{user.pw_uid}:{user.pw_gid}", str(work)], check=True)
    probe = subprocess.run(prefix + ["test", "-w", str(work)], check=False)
    if probe.returncode != 0:
        raise Skip(f"running as root, and nobody cannot reach {work} (a folder above it is "
                   "not open to other users)")
    return prefix, user.pw_name


def fresh_clone(source, clone):
    """Clones the source tree and applies its uncommitted changes to tracked files."""
    if not shutil.which("git"):
        raise Skip("git is not installed, so there is no clone to start from")
    git = ["git", "-c", f"safe.directory={source}", "-C", str(source)]
    if subprocess.run(git + ["rev-parse", "--git-dir"], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL, check=False).returncode != 0:
        raise Skip(f"{source} is not a git clone, so there is nothing to clone")
    head = subprocess.run(git + ["rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                          text=True, check=True).stdout.strip()
    # No hard links: the copy's files are handed to another user.
    subprocess.run(["git", "-c", f"safe.directory={source}", "clone", "--quiet",
                    "--no-hardlinks", "--single-branch", str(source), str(clone)], check=True)
    diff = subprocess.run(git + ["diff", "HEAD", "--binary"], stdout=subprocess.PIPE,
                          check=True).stdout
    changed = ""
    if diff:
        subprocess.run(["git", "-C", str(clone), "apply", "--whitespace=nowarn"], input=diff,
                       check=True)
        changed = ", with the working tree's uncommitted changes to tracked files"
    untracked = subprocess.run(git + ["ls-files", "--others", "--exclude-standard"],
                               stdout=subprocess.PIPE, text=True, check=True).stdout.split()
    print(f"== a fresh clone of {head}{changed}")
    if untracked:
        print(f"   ({len(untracked)} untracked files are not in it: {', '.join(untracked[:5])})")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source", required=True, type=pathlib.Path)
    parser.add_argument("--work", required=True, type=pathlib.Path)
    parser.add_argument("--jobs", type=int, default=8)
    args = parser.parse_args(argv)
    source, work = args.source.resolve(), args.work.resolve()
    sys.stdout.reconfigure(line_buffering=True)  # in order with the commands' own output
    try:
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir(parents=True)
        app, home = work / "app", work / "home"
        clone = home / "talvex"  # where `git clone` in the home folder puts it
        prefix = home / "opt" / "talvex"  # the user's own prefix, the README's
        home.mkdir()
        fresh_clone(source, clone)
        # The path reads the README of the clone, which is the README under test.
        named, outputs = named_blocks(clone / "README.md", "README.md")
        program = named["first-program"].attrs.get("file", "app.cpp")
        for folder in (app, work / "tmp"):
            folder.mkdir()
        (app / program).write_text(named["first-program"].text, encoding="utf-8")
        lists, target = cmake_lists(named["cmake-consumer"], program)
        (app / "CMakeLists.txt").write_text(lists, encoding="utf-8")
        # A prefix in the clone would put the install into the source tree (and a folder
        # talvex/ without __init__.py into the path of a python3 started there).
        for where, stated in stated_prefixes(named["install"], home):
            if stated == clone or clone in stated.parents:
                raise Failure(f"{where}: the install prefix {stated} lies in the folder that "
                              f"`git clone` in the home folder makes, {clone}")
        install, notes = install_commands(named["install"], prefix, args.jobs)
        pkg_lines = [line for _, line in logical_lines(named["pkg-config"])]
        binary = "a.out"
        for line in pkg_lines:
            found = re.search(r"(?:^|\s)-o\s*(\S+)", line)
            if found:
                binary = found.group(1)

        venv = home / "venv"
        script = ["set -euo pipefail",
                  # As from an activated venv, where one can be made (its python3 sees the
                  # system's packages, as python3 -m venv --system-site-packages makes it).
                  "if python3 -m venv --without-pip --system-site-packages "
                  f"{shlex.quote(str(venv))} >/dev/null 2>&1; then",
                  f"    export VIRTUAL_ENV={shlex.quote(str(venv))}",
                  '    export PATH="$VIRTUAL_ENV/bin:$PATH"',
                  '    echo "== with the venv $VIRTUAL_ENV active"',
                  "fi",
                  f"cd {shlex.quote(str(clone))}"]
        install_out = work / "install.out"
        for c in install:
            shown = f"echo {shlex.quote('$ ' + c)}\n"
            if shlex.split(c)[:2] == ["cmake", "--install"]:
                script.append(f"{shown}{c} | tee {shlex.quote(str(install_out))}")
            else:
                script.append(shown + c)
        # The Python part, from the home folder (where the clone's folder talvex/ lies), with
        # the venv of configure time gone.
        script += [f"cd {shlex.quote(str(home))}",
                   "echo '== Python, from the home folder, the venv removed'",
                   f"rm -rf {shlex.quote(str(venv))}",
                   "said=$(sed -n 's/^-- talvex: to import this package: //p' "
                   f"{shlex.quote(str(install_out))})",
                   '[[ $said == "export PYTHONPATH="* ]] || { echo "the install printed no '
                   'PYTHONPATH line" >&2; exit 1; }',
                   'echo "$ $said"',
                   'eval "$said"',
                   "where=$(python3 -c 'import talvex; print(talvex.__file__)')",
                   f'[[ $where == {shlex.quote(str(prefix))}/* ]] || {{ echo "import talvex '
                   'found $where, not the installed package" >&2; exit 1; }',
                   'echo "import talvex: $where"',
                   "python3 -c 'import talvex; mon = talvex.Monitor(\"start\"); "
                   "mon.checkpoint(\"x\"); print(\"talvex.Monitor:\", len(mon), "
                   "\"checkpoints, with\", talvex.library_path())'",
                   f'[[ $(command -v talvex-plot) == {shlex.quote(str(prefix))}/bin/talvex-plot ]]'
                   ' || { echo "talvex-plot on PATH is $(command -v talvex-plot)" >&2; exit 1; }',
                   "talvex-plot --help >/dev/null",
                   "echo 'talvex-plot starts'"]
        script += [f"cd {shlex.quote(str(app))}",
                   "echo '== the first program, with the CMake lines'",
                   f"cmake -S . -B build -DCMAKE_PREFIX_PATH={shlex.quote(str(prefix))} >/dev/null",
                   f"cmake --build build -j {args.jobs} >/dev/null",
                   f"./build/{target} >cmake.out",
                   "echo '== the first program, with pkg-config'",
                   f'PKG_CONFIG_PATH=$(dirname "$(find {shlex.quote(str(prefix))} -name '
                   'talvex.pc -print -quit)")',
                   "export PKG_CONFIG_PATH",
                   'echo "PKG_CONFIG_PATH=$PKG_CONFIG_PATH"']
        script += [f"echo {shlex.quote('$ ' + c)}\n{c}" for c in pkg_lines]
        script += [f"./{binary} >pkg-config.out"]
        (work / "path.sh").write_text("\n".join(script) + "\n", encoding="utf-8")

        switch, user = switch_user(work)
        print(f"== as {user}, in a scratch folder, with HOME={home}")
        for note in notes:
            print("   " + note)
        env = {"HOME": str(home), "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
               "TMPDIR": str(work / "tmp"), "LANG": "C"}
        try:
            done = subprocess.run(switch + ["bash", str(work / "path.sh")], cwd=work, env=env,
                                  timeout=TIMEOUT, check=False)
        except subprocess.TimeoutExpired:
            raise Failure(f"the path took longer than {TIMEOUT} s")
        if done.returncode != 0:
            raise Failure(f"the path failed (status {done.returncode}); its commands are in "
                          f"{work / 'path.sh'}")
        for name in ("cmake", "pkg-config"):
            printed = (app / f"{name}.out").read_text(encoding="utf-8", errors="replace")
            for block in outputs:
                diff = doc_blocks.compare(block.text, printed, block.masks())
                if diff:
                    raise Failure(f"{block.where}: the first program built with {name} printed "
                                  f"other than the output shown (masked, as #: "
                                  f"{', '.join(block.masks()) or 'none'}):\n"
                                  + "\n".join("    " + d for d in diff))
            print(f"{name}: the first program printed the output shown at "
                  f"{', '.join(b.where for b in outputs) or '(no output block)'}")
    except Skip as skip:
        print(f"{SKIP}\n{skip}\n")
        return 0
    except Failure as failure:
        print(f"FAILED: {failure}")
        return 1
    print("== the newcomer's path works")
    return 0


if __name__ == "__main__":
    sys.exit(main())
