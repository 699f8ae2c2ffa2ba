#!/usr/bin/env python3
"""Checks the version resource of the Windows exe against the project's version:

  check_version_resource.py --windres WINDRES --version X.Y.Z EXE

windres turns the exe's resources back into resource script text; the version block
must carry X,Y,Z,0 as file and product version, X.Y.Z as their strings, the product name
and a description. Exits 0 when it does, 1 with the differences otherwise.
"""

import argparse
import re
import subprocess
import sys

PRODUCT_NAME = "kovi-native-helper"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--windres", required=True)
    parser.add_argument("--version", required=True)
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
    if problems:
        print(f"version resource of {args.exe}:\n  " + "\n  ".join(problems) + "\n\n" + script, file=sys.stderr)
        return 1
    print(f"version resource of {args.exe}: {args.version}, {strings['FileDescription']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
