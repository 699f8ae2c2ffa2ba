#!/usr/bin/env python3
"""Checks the version resource of the Windows exe and the changelog against the project's version:

  check_version_resource.py --windres WINDRES --version X.Y.Z [--changelog CHANGELOG.md] EXE

windres turns the exe's resources back into resource script text; the version block
must carry X,Y,Z,0 as file and product version, X.Y.Z as their strings, the product name
and a description. The changelog's top released entry ("## [X.Y.Z] - YYYY-MM-DD", the
first one after [Unreleased]) must be X.Y.Z. Exits 0 when all agree, 1 with the
differences otherwise.
"""

import argparse
import re
import subprocess
import sys

PRODUCT_NAME = "kovi-native-helper"


def top_released_version(changelog):
    """The version of the first "## [X.Y.Z] - YYYY-MM-DD" heading, or None."""
    with open(changelog, encoding="utf-8") as f:
        for line in f:
            entry = re.match(r"^## \[([^\]]+)\](?: - (\d{4}-\d{2}-\d{2}))?\s*$", line)
            if entry and entry.group(1) != "Unreleased":
                return entry.group(1) if entry.group(2) else f"{entry.group(1)} (without a date)"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--windres", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--changelog")
    parser.add_argument("exe")
    args = parser.parse_args()

    script = subprocess.run([args.windres, "-i", args.exe, "-O", "rc"], check=True, capture_output=True,
                            text=True).stdout
    numbers = ", ".join(args.version.split(".") + ["0"])
    strings = dict(re.findall(r'VALUE "(\w+)", "([^"]*)"', script))
    problems = []
    for field in ("FILEVERSION", "PRODUCTVERSION"):
        found = re.search(rf"^\s*{field} (.*)$", script, re.M)
        if not found or found.group(1).strip() != numbers:
            problems.append(f"{field}: {found.group(1) if found else 'missing'}, expected {numbers}")
    expected = {"FileVersion": args.version, "ProductVersion": args.version, "ProductName": PRODUCT_NAME,
                "OriginalFilename": PRODUCT_NAME + ".exe"}
    for key, value in expected.items():
        if strings.get(key) != value:
            problems.append(f"{key}: {strings.get(key)!r}, expected {value!r}")
    if not strings.get("FileDescription"):
        problems.append("FileDescription: missing")
    if args.changelog:
        released = top_released_version(args.changelog)
        if released != args.version:
            problems.append(f"{args.changelog}: top released entry {released!r}, expected {args.version!r}")
    if problems:
        print(f"version resource of {args.exe}:\n  " + "\n  ".join(problems) + "\n\n" + script, file=sys.stderr)
        return 1
    print(f"version resource of {args.exe}: {args.version}, {strings['FileDescription']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
