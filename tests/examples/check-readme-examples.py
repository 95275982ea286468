#!/usr/bin/env python3
"""Checks that a Markdown page prints each example as its file holds it.

    check-readme-examples.py PAGE.md [EXAMPLES_DIR]

A line  <!-- example: examples/<lang>/<file> -->  names a file (relative to
the folder that holds EXAMPLES_DIR); the fenced code block on the very next
line must hold that file's text byte for byte: the file ends with one
newline and the block's lines are its lines.  A line
<!-- excerpt: examples/<lang>/<file> -->  asks less: the block's lines must
be lines of the file, in a row.  Every named file must exist, and every
folder in EXAMPLES_DIR (default: the page's folder's examples/) must be
named by at least one marker.  Every problem is reported; the exit status
is 1 when there is any.
"""
import re
import sys
from pathlib import Path

MARKER = re.compile(r"^<!-- (example|excerpt): (\S+) -->$")
FENCE = re.compile(r"^(`{3,}|~{3,})([^`]*)$")


def fenced_block(lines, start):
    """The body of the fenced block opening at lines[start], or None."""
    if start >= len(lines):
        return None
    opening = FENCE.match(lines[start])
    if not opening:
        return None
    char, size = opening.group(1)[0], len(opening.group(1))
    for end in range(start + 1, len(lines)):
        closing = lines[end].strip()
        if len(closing) >= size and set(closing) == {char}:
            return "".join(line + "\n" for line in lines[start + 1:end])
    return None


def check(readme: Path, examples_dir: Path):
    problems = []
    root = examples_dir.parent
    text = readme.read_bytes().decode("utf-8")
    if "\r" in text:
        problems.append(f"{readme}: has carriage returns")
    lines = text.split("\n")
    named = set()
    for number, line in enumerate(lines, start=1):
        marker = MARKER.match(line)
        if not marker:
            if line.lstrip().startswith(("<!-- example:", "<!-- excerpt:")):
                problems.append(f"{readme}:{number}: malformed example marker: {line}")
            continue
        kind, name = marker.group(1), marker.group(2)
        path = root / name
        where = f"{readme}:{number}: {name}"
        parts = Path(name).parts
        if len(parts) < 3 or parts[0] != "examples" or ".." in parts:
            problems.append(f"{where}: not a file under examples/<lang>/")
            continue
        named.add(parts[1])
        if not path.is_file():
            problems.append(f"{where}: no such file")
            continue
        block = fenced_block(lines, number)  # the line after the marker
        if block is None:
            problems.append(f"{where}: no fenced code block on the next line")
            continue
        try:
            content = path.read_bytes().decode("utf-8")
        except UnicodeDecodeError:
            problems.append(f"{where}: the file is not UTF-8")
            continue
        if kind == "excerpt":
            if not block or ("\n" + block) not in ("\n" + content):
                problems.append(f"{where}: the excerpt's lines are not lines of the file, in a row")
        elif not content.endswith("\n") or content.endswith("\n\n"):
            problems.append(f"{where}: the file must end with exactly one newline")
        elif block != content:
            problems.append(f"{where}: the README's block differs from the file")
            problems.extend(f"    {diff}" for diff in first_difference(block, content))
    folders = sorted(p.name for p in examples_dir.iterdir() if p.is_dir()) if examples_dir.is_dir() else []
    for folder in folders:
        if folder not in named:
            problems.append(f"{readme}: examples/{folder}/ is named by no example marker")
    return problems, len(named)


def first_difference(block, content):
    block_lines, file_lines = block.split("\n"), content.split("\n")
    for index in range(max(len(block_lines), len(file_lines))):
        left = block_lines[index] if index < len(block_lines) else "<end>"
        right = file_lines[index] if index < len(file_lines) else "<end>"
        if left != right:
            return [f"line {index + 1} of the block: {left!r}", f"line {index + 1} of the file:  {right!r}"]
    return []


def main(argv):
    if len(argv) not in (2, 3):
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    readme = Path(argv[1]).resolve()
    examples_dir = Path(argv[2]).resolve() if len(argv) == 3 else readme.parent / "examples"
    problems, folders = check(readme, examples_dir)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        return 1
    print(f"every example block in {readme.name} matches its file ({folders} languages)")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
