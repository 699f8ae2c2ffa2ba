"""Harness of the end-to-end tests: starts the built helper as a user would and hands back
what it did.

A test file imports HelperTestCase and works through self.helper:

    from harness import HelperTestCase, requires_child

    class InfoTest(HelperTestCase):
        def test_info(self):
            r = self.helper.run(["info"])
            self.assertRun(r, rc=0, stdout=self.helper.lines('{"profile":...}'), stderr=b"")

The same tests run against the host build and against the Windows build under Wine. What
differs between the two is kept here:

- helper.is_windows: True for the Windows build.
- helper.nl: the line end the helper's standard streams give (CR LF on the Windows build,
  whose standard streams are in text mode; LF on the host build). helper.lines(...) joins
  lines with it. Files are written byte for byte on both builds.
- helper.path(p): a host path in the form the build's programs want (Wine maps Z:\\ to /,
  so /tmp/x becomes Z:\\tmp\\x; identity on the host build). Arguments given to run() as
  pathlib.Path objects are converted this way; str and bytes arguments are passed as they
  are.
- helper.exe_path / helper.child_path: the helper and the test child in that form.
- helper.env(...): the environment for a start, with search path additions put where the
  build looks for programs (WINEPATH under Wine, PATH on the host).
- helper.command(host_path, args): the command that starts a program of the build with
  args, for a test that starts one itself; run() and run_child() start through it.

KOVI_E2E_WRAPPER (host build only): a command, split as a shell splits words, that is put
in front of every program the harness starts, e.g. "valgrind --log-file=/tmp/vg.%p ...".

Tests that need the test child are marked @requires_child; they are skipped when the
build has no test child.
"""

import json
import os
import pathlib
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import unittest

import report_schemas

HELPER_PROFILE = "kovi-windows-native-helper/1"

DEFAULT_TIMEOUT = 120  # seconds; a guard against a hung start, not a speed check

# Variables the helper sets for its children; a test run never inherits them from outside.
_HELPER_VARIABLES = ("KOVI_NATIVE_HELPER", "KOVI_COMPLETION_FILE", "KOVI_COMPLETION_NONCE")


class Result:
    """What one start of a program did."""

    def __init__(self, args, rc, stdout, stderr):
        self.args = args
        self.rc = rc
        self.stdout = stdout
        self.stderr = stderr

    def __iter__(self):
        return iter((self.rc, self.stdout, self.stderr))

    def __repr__(self):
        return f"Result(args={self.args!r}, rc={self.rc}, stdout={self.stdout!r}, stderr={self.stderr!r})"


class Helper:
    def __init__(self, exe, child=None, wine=None):
        self.exe_host_path = os.path.abspath(exe)
        self.child_host_path = os.path.abspath(child) if child else None
        self.is_windows = self.exe_host_path.lower().endswith(".exe")
        if self.is_windows and not wine:
            wine = os.path.join(os.path.dirname(__file__), "..", "..", "tools", "wine-exec")
        self.wine = os.path.abspath(wine) if self.is_windows else None
        self.nl = b"\r\n" if self.is_windows else b"\n"
        self.wrapper = [] if self.is_windows else shlex.split(os.environ.get("KOVI_E2E_WRAPPER", ""))

    # Paths and text --------------------------------------------------------------------

    def path(self, p):
        """A host path in the form the build's programs take (str)."""
        p = os.fspath(p)
        if not self.is_windows:
            return p
        p = p.replace("/", "\\")
        return "Z:" + p if p.startswith("\\") else p

    @property
    def exe_path(self):
        return self.path(self.exe_host_path)

    @property
    def has_child(self):
        return self.child_host_path is not None

    @property
    def child_path(self):
        if not self.has_child:
            raise unittest.SkipTest("this build has no test child")
        return self.path(self.child_host_path)

    def lines(self, *lines):
        """The bytes of the given lines as the helper's standard streams give them."""
        return b"".join((l.encode() if isinstance(l, str) else l) + self.nl for l in lines)

    # Environment -----------------------------------------------------------------------

    def env(self, extra=None, path_additions=(), remove=()):
        """The environment for a start: this process's own, without the helper's variables
        and without the names in remove, with extra (values None remove the name) and with
        the directories of path_additions (host paths) searched first for programs."""
        env = dict(os.environ)
        for name in _HELPER_VARIABLES + tuple(remove):
            env.pop(name, None)
        for name, value in (extra or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        if path_additions:
            if self.is_windows:
                dirs = [self.path(os.path.abspath(d)) for d in path_additions]
                old = env.get("WINEPATH")
                env["WINEPATH"] = ";".join(dirs + ([old] if old else []))
            else:
                dirs = [os.path.abspath(os.fspath(d)) for d in path_additions]
                old = env.get("PATH")
                env["PATH"] = ":".join(dirs + ([old] if old else []))
        return env

    # Starting programs -----------------------------------------------------------------

    def run(self, args, env=None, cwd=None, stdin=None, timeout=DEFAULT_TIMEOUT, preexec_fn=None, exe=None):
        """Starts the helper with args; returns a Result (rc, stdout bytes, stderr bytes).

        env: a whole environment (build it with env()); None gives env().
        stdin: bytes to feed, or None for an empty standard input.
        preexec_fn: called in the new process before the helper's exec (host build), to
        give the helper process state of a caller's choice (signal dispositions, limits).
        exe: the host path of a copy of the helper to start in place of the built one.
        """
        result = self.run_program(self.exe_host_path if exe is None else exe, args, env=env, cwd=cwd,
                                  stdin=stdin, timeout=timeout, preexec_fn=preexec_fn)
        # Every report line of this start and the result file of a run are checked
        # against their JSON Schemas; one that is not valid fails the test.
        report_schemas.check_start(self, args, result, cwd=cwd)
        return result

    def run_child(self, args, env=None, cwd=None, stdin=None, timeout=DEFAULT_TIMEOUT):
        """Starts the test child directly (not through the helper)."""
        self.child_path  # skips the test when there is no child
        return self.run_program(self.child_host_path, args, env=env, cwd=cwd, stdin=stdin, timeout=timeout)

    def command(self, host_path, args):
        """The command that starts the program at host_path with args (path-like ones
        converted by path()): under Wine for the Windows build, under KOVI_E2E_WRAPPER's
        command, if any, for the host build."""
        args = [self.path(a) if isinstance(a, os.PathLike) else a for a in args]
        return ([self.wine] if self.is_windows else self.wrapper) + [host_path] + args

    def run_program(self, host_path, args, env=None, cwd=None, stdin=None, timeout=DEFAULT_TIMEOUT,
                    preexec_fn=None):
        command = self.command(host_path, args)
        args = [self.path(a) if isinstance(a, os.PathLike) else a for a in args]
        proc = subprocess.Popen(
            command,
            stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=self.env() if env is None else env,
            cwd=cwd,
            start_new_session=True,
            preexec_fn=preexec_fn,
        )
        try:
            stdout, stderr = proc.communicate(stdin, timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill_group(proc)
            stdout, stderr = proc.communicate()
            raise AssertionError(
                f"{command!r} did not end within {timeout} s; stdout={stdout!r} stderr={stderr!r}") from None
        return Result(args, proc.returncode, stdout, stderr)


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


# Configuration, set by run_e2e.py --------------------------------------------------------

_helper = None
keep_temp_dirs = False


def configure(exe, child=None, wine=None, keep_temp=False):
    global _helper, keep_temp_dirs
    _helper = Helper(exe, child=child, wine=wine)
    keep_temp_dirs = keep_temp


def helper():
    if _helper is None:
        raise RuntimeError("the harness is not configured: run the tests through tests/e2e/run_e2e.py")
    return _helper


def requires_child(test):
    """Marks a test (or a TestCase class) that needs the test child."""
    return unittest.skipUnless(helper().has_child, "this build has no test child")(test)


class HelperTestCase(unittest.TestCase):
    """A test with self.helper and a fresh temporary directory self.tmp (a pathlib.Path on
    the host side), removed after the test."""

    maxDiff = None

    def setUp(self):
        super().setUp()
        self.helper = helper()
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="kovi-e2e-"))
        if keep_temp_dirs:
            print(f"\n{self.id()}: temporary directory {self.tmp}")
        else:
            self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def tree(self):
        """Every path below the temporary directory with its content (None for a directory)."""
        found = {}
        for root, dirs, files in os.walk(self.tmp):
            for name in dirs:
                found[os.path.relpath(os.path.join(root, name), self.tmp)] = None
            for name in files:
                path = os.path.join(root, name)
                with open(path, "rb") as f:
                    found[os.path.relpath(path, self.tmp)] = f.read()
        return found

    def assertFailLine(self, result, message, rc=1, stdout=b""):
        """Exit code rc, standard output as given, and on standard error exactly one FAIL
        line (the helper's, or with rc 0 that of a run's child) whose error is message (a
        str, or a compiled pattern that must match it whole). Returns the error text."""
        self.assertEqual(result.rc, rc, f"exit code of {result!r}")
        self.assertEqual(result.stdout, stdout, f"standard output of {result!r}")
        nl = self.helper.nl
        self.assertTrue(result.stderr.endswith(nl), f"standard error of {result!r}")
        line = result.stderr[: -len(nl)]
        self.assertNotIn(b"\n", line, f"standard error of {result!r}")
        report = json.loads(line)
        self.assertEqual(list(report), ["profile", "status", "error"])
        self.assertEqual((report["profile"], report["status"]), (HELPER_PROFILE, "FAIL"))
        if isinstance(message, re.Pattern):
            self.assertIsNotNone(message.fullmatch(report["error"]), report["error"])
        else:
            self.assertEqual(report["error"], message)
        return report["error"]

    def assertRun(self, result, rc=None, stdout=None, stderr=None):
        """Checks the given parts of a Result; a mismatch shows the whole result."""
        if rc is not None:
            self.assertEqual(result.rc, rc, f"exit code of {result!r}")
        if stdout is not None:
            self.assertEqual(result.stdout, stdout, f"standard output of {result!r}")
        if stderr is not None:
            self.assertEqual(result.stderr, stderr, f"standard error of {result!r}")
