#!/usr/bin/env python3
"""Checks that the program's folders depend one way: check-layers.py [root]

Reads the #include "..." lines of every source file in the program's folders and fails
(exit code 1, one line per include) on an include that runs against the order below.
"""

import pathlib
import re
import sys

# The program's folders, from the top down. A file may include from its own folder and
# from the folders of any layer below its own; the folders of one layer are independent
# of each other.
LAYERS = [
    ["cli"],
    ["runner", "probe"],
    ["completion"],
    ["win"],
    ["platform"],
]

SOURCE_SUFFIXES = {".h", ".cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def layer_of(folder):
    for depth, folders in enumerate(LAYERS):
        if folder in folders:
            return depth
    return None


def includes(path):
    """The (line number, included path) of each #include "..." line of the file."""
    found = []
    with open(path, encoding="utf-8", errors="surrogateescape") as text:
        for number, line in enumerate(text, start=1):
            match = INCLUDE.match(line)
            if match:
                found.append((number, match.group(1)))
    return found


def violations(root):
    """One line for each include in the program's folders below root that breaks the order."""
    root = pathlib.Path(root)
    problems = []
    for folders in LAYERS:
        for folder in folders:
            for path in sorted((root / folder).rglob("*")):
                if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                    continue
                name = path.relative_to(root).as_posix()
                for number, included in includes(path):
                    problem = judge(folder, included)
                    if problem:
                        problems.append(f"{name}:{number}: includes \"{included}\": {problem}")
    return problems


def judge(folder, included):
    """Why a file of the folder may not include the path, or None when it may."""
    target = included.split("/", 1)[0] if "/" in included else None
    if target == folder:
        return None
    target_layer = layer_of(target)
    if target_layer is None:
        return "not a path from one of the program's folders (" + ", ".join(
            f for folders in LAYERS for f in folders) + ")"
    own_layer = layer_of(folder)
    if target_layer < own_layer:
        return f"{folder}/ lies below {target}/"
    if target_layer == own_layer:
        return f"{folder}/ and {target}/ are independent of each other"
    return None


def main(argv):
    root = argv[1] if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    problems = violations(root)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        order = " over ".join(" and ".join(f + "/" for f in folders) for folders in LAYERS)
        print(f"check-layers: {len(problems)} include(s) against the order {order}",
              file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
