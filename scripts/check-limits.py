#!/usr/bin/env python3
"""Keeps docs/limits.md and the code's named limits in step.

Every `constexpr ... kMax... = value;` under src/ must have a row in the table of docs/limits.md
naming it, the file that defines it and its value as written there; every row must name a limit
that the code still defines so. Prints what differs and exits 1, or exits 0 when both agree.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
DEFINITION = re.compile(r"\bconstexpr\b[^;=(){}]*?\b(kMax\w*)\s*=\s*([^;]+);", re.S)
ROW = re.compile(r"^\|\s*`(kMax\w*)`\s*\|\s*`([^`]+)`\s*\|\s*`([^`]+)`\s*\|")


def normalised(text):
    return " ".join(text.replace("\n", " ").split())


def limits_in_code():
    found = {}
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        text = path.read_text(encoding="utf-8")
        # Comments may mention a limit's name with an "=" after it; only code counts.
        code = re.sub(r"//[^\n]*", "", text)
        for match in DEFINITION.finditer(code):
            found[(match.group(1), str(path.relative_to(ROOT)))] = normalised(match.group(2))
    return found


def limits_in_table():
    rows = {}
    for line in (ROOT / "docs" / "limits.md").read_text(encoding="utf-8").splitlines():
        match = ROW.match(line)
        if match:
            rows[(match.group(1), match.group(3))] = normalised(match.group(2))
    return rows


def main():
    code = limits_in_code()
    table = limits_in_table()
    problems = []
    for (name, path), value in sorted(code.items()):
        if (name, path) not in table:
            problems.append(f"{path}: {name} = {value} has no row in docs/limits.md")
        elif table[(name, path)] != value:
            problems.append(f"docs/limits.md: {name} in {path} is `{table[(name, path)]}` "
                            f"in the table but `{value}` in the code")
    for (name, path) in sorted(table.keys() - code.keys()):
        problems.append(f"docs/limits.md: {name} in {path} is not defined there any more")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
