#!/usr/bin/env python3
"""Keeps the README's layout table naming every folder.

Every folder of src/ with a CMakeLists.txt (one library each), every folder at the top of the
repository, and the shared test folders (tests/e2e, tests/support) must be named, in backquotes, in the first column of the
table under "## Layout" in README.md; and every src/ folder named there must exist. Prints what is
missing and exits 1, or exits 0.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
NOT_IN_THE_TREE = {".git", "build"}
SHARED_TEST_FOLDERS = ["tests/e2e", "tests/support"]


def named_in_layout():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("## Layout", 1)[1].split("\n## ", 1)[0]
    names = set()
    for line in section.splitlines():
        if line.startswith("|"):
            first_column = line.split("|")[1]
            names.update(name.rstrip("/") for name in re.findall(r"`([^`]+)`", first_column))
    return names


def folders_to_name():
    folders = [str(path.parent.relative_to(ROOT)) for path in (ROOT / "src").rglob("CMakeLists.txt")]
    folders += [path.name for path in ROOT.iterdir()
                if path.is_dir() and path.name not in NOT_IN_THE_TREE]
    folders += SHARED_TEST_FOLDERS
    return sorted(set(folders))


def main():
    named = named_in_layout()
    # A row may name a folder or a file in it (".ci/run").
    problems = [f"README.md: the layout table does not name {folder}"
                for folder in folders_to_name()
                if folder not in named and not any(name.startswith(folder + "/") for name in named)]
    problems += [f"README.md: the layout table names {name}, which is not a folder any more"
                 for name in sorted(named)
                 if name.startswith("src/") and not (ROOT / name).is_dir()]
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
