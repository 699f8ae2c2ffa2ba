#!/usr/bin/env python3
"""tools/wine-exec as a user runs the Windows build by hand:

  test_wine_exec.py --helper kovi-native-helper.exe

In a Wine prefix that does not exist yet, the first start prints only the helper's own
line (the noise of making the prefix goes to a log) and the exit code is the helper's; the
user's ~/.wine is never made. Without WINEPREFIX, the prefix is the project's own,
build/wine-prefix.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
WINE_EXEC = ROOT / "tools" / "wine-exec"
INFO_LINE = b'{"profile":"kovi-windows-native-helper/1","status":"PASS","architecture":"x64"}\r\n'
TIMEOUT = 300  # seconds: making a prefix takes a few

helper = None


class WineExecTest(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="kovi-wine-exec-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.home = self.tmp / "home"
        self.home.mkdir()

    def environment(self, **changes):
        env = {k: v for k, v in os.environ.items() if not k.startswith("WINE")}
        env.update(HOME=str(self.home), **changes)
        return env

    def test_a_new_prefix_shows_only_the_helpers_lines(self):
        env = self.environment(WINEPREFIX=str(self.tmp / "prefix"))
        self.addCleanup(subprocess.run, [str(ROOT / "tools" / "wine-stop")], env=env, timeout=60)
        for args, rc, stdout in ((["info"], 0, INFO_LINE), (["no-such-command"], 64, None)):
            with self.subTest(args=args):
                proc = subprocess.run([str(WINE_EXEC), helper, *args], env=env, stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=TIMEOUT)
                self.assertEqual(proc.returncode, rc, proc)
                if stdout is not None:
                    self.assertEqual((proc.stdout, proc.stderr), (stdout, b""))
                else:
                    self.assertTrue(proc.stderr.startswith(b"Usage:\r\n"), proc)
                    self.assertNotIn(b"wine", proc.stderr.lower(), proc)
        self.assertTrue((self.tmp / "prefix" / "drive_c").is_dir())
        self.assertEqual(os.listdir(self.home), [])

    def test_without_wineprefix_the_projects_own_prefix(self):
        # What tools/wine-exec and the others source, with their own name as $0.
        for preset in ({}, {"WINEPREFIX": str(self.tmp / "chosen")}):
            with self.subTest(preset=preset):
                proc = subprocess.run(["sh", "-c", '. "$(dirname "$0")/wine-env.sh" && printf %s "$WINEPREFIX"',
                                       str(WINE_EXEC)], env=self.environment(**preset), capture_output=True,
                                      text=True, timeout=60)
                self.assertEqual(proc.returncode, 0, proc)
                self.assertEqual(proc.stdout, preset.get("WINEPREFIX", str(ROOT / "build" / "wine-prefix")))


def main():
    global helper
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--helper", required=True)
    args, rest = parser.parse_known_args()
    helper = os.path.abspath(args.helper)
    result = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False).result
    return 0 if result.wasSuccessful() and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
