#!/usr/bin/env python3
"""Checks every project #include against the folder order of the README's layout.

Includes run one way: a file may include a header of its own folder or of a folder
listed above its own in the README's layout block (folders named on one line count
left to right). A folder with indented sub-folders (the program's) comes after them:
its own files may include each of them, but for those that include none of them,
directly or through the folder's other files, which sit above them. Test files
(`*_test.cpp`, and everything under a `testing/` folder) may also include the shared
test helpers (tests/support/) and a lower folder's `testing/` helpers.

Prints each offending include as `file:line: "header" (folder -> folder)` and exits
with 1 when there is one.
"""
import os
import re
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".cc")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
TOP_LINE = re.compile(r"^((?:[A-Za-z0-9_.-]+(?:/[A-Za-z0-9_.-]+)*/ +)+)")
SUB_LINE = re.compile(r"^  ([A-Za-z0-9_.-]+/) ")


def layout_order(readme_path):
    """The README's folders, each with its rank (folders on one line share one)."""
    with open(readme_path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    try:
        start = lines.index("## Layout")
    except ValueError:
        sys.exit(f"{readme_path}: no '## Layout' section")
    block_start = next(i for i in range(start, len(lines)) if lines[i].startswith("```"))
    block_end = next(i for i in range(block_start + 1, len(lines)) if lines[i].startswith("```"))
    ranks = {}
    parent = None
    parent_last = {}
    rank = 0
    for line in lines[block_start + 1 : block_end]:
        top = TOP_LINE.match(line + " ")
        sub = SUB_LINE.match(line)
        if top and not line.startswith(" "):
            rank += 1
            parent = None
            # Folders named on one line are listed left to right.
            for i, token in enumerate(top.group(1).split()):
                folder = token.rstrip("/")
                ranks[folder] = rank + i / 10
                parent = folder
            if len(top.group(1).split()) != 1:
                parent = None
        elif sub and parent is not None:
            rank += 1
            ranks[f"{parent}/{sub.group(1).rstrip('/')}"] = rank
            parent_last[parent] = rank
    # A folder's own files come after its sub-folders (see file_rank for the exception).
    for folder, last in parent_last.items():
        ranks[folder] = last + 0.5
    parents = {folder: min(r for f, r in ranks.items() if f.startswith(folder + "/")) for folder in parent_last}
    return ranks, parents


def folder_of(path, ranks):
    """The most specific listed folder holding `path` (relative to the root), or None."""
    parts = path.split("/")[:-1]
    while parts:
        candidate = "/".join(parts)
        if candidate in ranks:
            return candidate
        parts.pop()
    return None


def quoted_includes(path):
    """(line number, header) of each quoted include of `path`, relative to the root."""
    try:
        with open(os.path.join(ROOT, path), encoding="utf-8", errors="replace") as f:
            return [(n, m.group(1)) for n, text in enumerate(f, 1) if (m := INCLUDE.match(text))]
    except FileNotFoundError:
        return []


def reaches_below(path, folder, seen):
    """Whether `path`, through the includes of its own folder, includes a sub-folder's header."""
    if path in seen:
        return False
    seen.add(path)
    for _, header in quoted_includes(path):
        if header.startswith(folder + "/") and "/" in header[len(folder) + 1 :]:
            return True
        if os.path.dirname(header) == folder and reaches_below(header, folder, seen):
            return True
    return False


def file_rank(path, ranks, parents):
    """The rank of one file. A file of a folder with sub-folders that includes none of
    them, directly or through its folder's other files (the program's console lines),
    sits above them, so that they may use it; the folder's other files sit below them."""
    folder = folder_of(path, ranks)
    if folder in parents and not reaches_below(path, folder, set()):
        return parents[folder] - 0.5
    return ranks[folder]


def is_test_file(path):
    name = os.path.basename(path)
    return name.endswith("_test.cpp") or "/testing/" in f"/{path}"


def main():
    readme = os.path.join(ROOT, "README.md")
    ranks, parents = layout_order(readme)
    bad = []
    for folder in sorted(ranks):
        base = os.path.join(ROOT, folder)
        if not os.path.isdir(base):
            continue
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(d for d in dirnames if not d.startswith("build"))
            for name in sorted(filenames):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.relpath(os.path.join(dirpath, name), ROOT)
                own = folder_of(path, ranks)
                if own != folder:
                    continue  # a more specific folder's file; checked under that folder
                for lineno, header in quoted_includes(path):
                    target = folder_of(header, ranks)
                    if target is None or target == own:
                        continue
                    if file_rank(header, ranks, parents) < file_rank(path, ranks, parents):
                        continue
                    if is_test_file(path) and (target == "tests/support" or "/testing/" in f"/{header}"):
                        continue
                    bad.append(f'{path}:{lineno}: "{header}" ({own}/ -> {target}/)')
    for line in bad:
        print(f"include against the README's folder order: {line}")
    if bad:
        print(f"{len(bad)} include(s) against the folder order of README.md's layout")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
