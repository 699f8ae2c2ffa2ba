"""scripts/test and scripts/demo as a user meets them before anything is built: --help,
a wrong command line, and the package check of the stages asked for.

The scripts run with a PATH of a few plain tools only (no cmake, no compiler, no Wine) and
KOVI_NO_INSTALL=1, so the check always finds something missing and nothing is ever built
or installed, whoever runs the tests.
"""

import os
import pathlib
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TOOLS = ("bash", "env", "dirname", "nproc", "sed", "sort", "head", "tail", "id", "dpkg", "cut", "uname",
         "awk", "tr", "cat", "grep", "python3")
FAKE_CLANG = "#!/bin/sh\ncase $1 in -dumpversion) echo 17.0.6 ;; -print-runtime-dir) echo /nonexistent ;; esac\n"


def declared_stages():
    """The stages of scripts/test's table, in order."""
    text = (ROOT / "scripts" / "test").read_text(encoding="utf-8")
    return re.findall(r"^stage (?:--on-request )?(\S+)", text, re.M)


class ScriptsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="kovi-scripts-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.bin = self.tmp / "bin"
        self.bin.mkdir()
        for tool in TOOLS:
            found = shutil.which(tool)
            if found:
                (self.bin / tool).symlink_to(found)

    def add_fake_clang(self):
        for name in ("clang", "clang++"):
            (self.bin / name).write_text(FAKE_CLANG)
            (self.bin / name).chmod(0o755)

    def run_script(self, script, *args):
        env = {"PATH": str(self.bin), "HOME": str(self.tmp), "LC_ALL": "C", "KOVI_NO_INSTALL": "1",
               "KOVI_BUILD_ROOT": str(self.tmp / "build"), "TMPDIR": str(self.tmp)}
        proc = subprocess.run([shutil.which("bash"), str(ROOT / "scripts" / script), *args], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        return proc.returncode, proc.stdout, proc.stderr

    def test_help_names_every_stage_and_its_packages(self):
        stages = declared_stages()
        self.assertIn("host", stages)
        for flag in ("--help", "-h"):
            with self.subTest(flag=flag):
                rc, out, err = self.run_script("test", flag)
                self.assertEqual((rc, err), (0, ""), out)
                self.assertTrue(out.startswith("Usage: scripts/test"), out)
                listed = re.findall(r"^  (\S+) +\S.*\n {4,}(\S.*)$", out, re.M)
                self.assertEqual([name for name, _ in listed], stages, out)
                self.assertIn("cmake", dict(listed)["host"].split())
                self.assertIn("KOVI_JOBS", out)
            with self.subTest(script="demo", flag=flag):
                rc, out, err = self.run_script("demo", flag)
                self.assertEqual((rc, err), (0, ""), out)
                self.assertTrue(out.startswith("Usage: scripts/demo"), out)
        self.assertFalse((self.tmp / "build").exists())

    def test_the_readme_names_every_stage(self):
        readme = (ROOT / "README.md").read_text(encoding="utf-8")
        for stage in declared_stages():
            self.assertIn(f"`{stage}`", readme)

    def test_a_wrong_command_line_gives_the_usage_and_exit_code_2(self):
        for script, args in (("test", ["--bogus"]), ("test", ["host", "-x"]), ("demo", ["--bogus"]),
                             ("demo", ["host"])):
            with self.subTest(script=script, args=args):
                rc, out, err = self.run_script(script, *args)
                self.assertEqual((rc, out), (2, ""), err)
                self.assertIn(f"Usage: scripts/{script}", err)
        rc, out, err = self.run_script("test", "no-such-stage")
        self.assertEqual((rc, out), (2, ""), err)
        self.assertIn("no stage 'no-such-stage'", err)
        self.assertFalse((self.tmp / "build").exists())

    def missing(self, *stages):
        """Runs scripts/test with the stages; returns the packages it names as missing,
        after checking that it named them once, in one install line, and built nothing."""
        rc, out, err = self.run_script("test", *stages)
        self.assertEqual(rc, 1, (out, err))
        self.assertNotIn("==> Stage", out)
        self.assertFalse((self.tmp / "build").exists())
        named = re.findall(r"^Missing: (.*)$", err, re.M)
        installs = re.findall(r"^ +sudo apt-get update && sudo apt-get install (.*)$", err, re.M)
        self.assertEqual(len(named), 1, err)
        self.assertEqual(installs, named, err)
        packages = named[0].split()
        self.assertEqual(len(packages), len(set(packages)), err)
        return set(packages)

    def test_only_the_needs_of_the_stages_asked_for_are_checked_before_building(self):
        host = self.missing("host")
        self.assertLessEqual({"cmake", "g++"}, host)
        self.assertFalse(host & {"wine", "wine64", "g++-mingw-w64-x86-64-posix", "clang", "valgrind", "git"}, host)

        both = self.missing("host", "windows")
        self.assertLessEqual({"cmake", "g++", "g++-mingw-w64-x86-64-posix", "wine"}, both)
        self.assertFalse(both & {"clang", "valgrind", "git"}, both)

        # With no stage named, every default stage's needs, in the same one line.
        self.assertLessEqual({"cmake", "g++", "g++-mingw-w64-x86-64-posix", "wine", "clang", "valgrind", "git"},
                             self.missing())

    def test_the_libfuzzer_runtime_is_the_one_of_the_installed_clang(self):
        # Without clang, Debian's default pair; with clang 17 but not its runtime, that one.
        self.assertLessEqual({"clang", "libclang-rt-dev"}, self.missing("robustness"))
        self.add_fake_clang()
        needs = self.missing("robustness")
        self.assertIn("libclang-rt-17-dev", needs)
        self.assertFalse(needs & {"clang", "libclang-rt-dev"}, needs)


if __name__ == "__main__":
    unittest.main()
