#!/usr/bin/env python3
"""Runs the end-to-end tests (tests/e2e/test_*.py) against a built helper.

  run_e2e.py --helper PATH [--child PATH] [--wine WRAPPER] [-k PATTERN]... [--keep-temp]
  run_e2e.py --list

--list prints the id of every test (file.Class.test_name), one a line, read from the
test files without running them or needing a build: ctest makes one test of each class.

--helper is the built kovi-native-helper (a .exe is the Windows build, run under Wine
through --wine, by default tools/wine-exec); --child the built test child, if any.
Exits 0 only when at least one test ran and none failed.
"""

import argparse
import ast
import glob
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def list_tests():
    """The ids of the tests, file by file and class by class in source order, each class
    with its own test methods and those it inherits from classes of the same file (a class
    without any is left out)."""
    ids = []
    for path in sorted(glob.glob(os.path.join(HERE, "test_*.py"))):
        module = os.path.splitext(os.path.basename(path))[0]
        with open(path, encoding="utf-8") as f:
            tree = ast.parse(f.read(), filename=path)
        classes = {}
        for node in tree.body:
            if isinstance(node, ast.ClassDef):
                own = [item.name for item in node.body
                       if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)) and item.name.startswith("test")]
                bases = [base.id for base in node.bases if isinstance(base, ast.Name)]
                classes[node.name] = (bases, own)

        def tests_of(name):
            bases, own = classes[name]
            inherited = [t for base in bases if base in classes for t in tests_of(base) if t not in own]
            return inherited + own

        for name in classes:
            ids += [f"{module}.{name}.{test}" for test in dict.fromkeys(tests_of(name))]
    return ids


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--list", action="store_true", help="list the tests and run nothing")
    parser.add_argument("--helper", help="the built helper")
    parser.add_argument("--child", help="the built test child")
    parser.add_argument("--wine", help="the program that runs Windows programs (default: tools/wine-exec)")
    parser.add_argument("-k", dest="patterns", action="append", default=[],
                        help="run only tests whose name contains this text (or matches this wildcard pattern)")
    parser.add_argument("--keep-temp", action="store_true", help="keep each test's temporary directory")
    parser.add_argument("-q", "--quiet", action="store_true", help="do not list the tests as they run")
    args = parser.parse_args()

    if args.list:
        print("\n".join(list_tests()))
        return 0
    if not args.helper:
        parser.error("--helper is required")
    if not os.path.isfile(args.helper):
        parser.error(f"no helper at {args.helper}")
    if args.child and not os.path.isfile(args.child):
        parser.error(f"no test child at {args.child}")

    sys.path.insert(0, HERE)
    import harness

    harness.configure(args.helper, child=args.child, wine=args.wine, keep_temp=args.keep_temp)
    h = harness.helper()
    print(f"helper: {h.exe_host_path} ({'Windows build under ' + h.wine if h.is_windows else 'host build'})")
    print(f"test child: {h.child_host_path or 'not built'}")
    if h.is_windows:
        # Under ctest the wine_prefix fixture has done this already; it is quick then.
        subprocess.run([os.path.join(HERE, "..", "..", "tools", "wine-start")], check=True)

    loader = unittest.TestLoader()
    if args.patterns:
        loader.testNamePatterns = [p if "*" in p else f"*{p}*" for p in args.patterns]
    suite = loader.discover(start_dir=HERE, pattern="test_*.py", top_level_dir=HERE)
    result = unittest.TextTestRunner(verbosity=1 if args.quiet else 2, stream=sys.stdout).run(suite)

    if result.testsRun == 0:
        print("no end-to-end test ran", file=sys.stderr)
        return 1
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
