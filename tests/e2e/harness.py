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

Every start has a time limit (DEFAULT_TIMEOUT unless given) for its end and for the end of
its output: a start that outlasts it, or whose pipes a leftover descendant holds, has its
processes killed and fails the test with what it wrote. Processes a test started (found by
the marker that env() puts in their environment, not by name) do not outlive the test.
run_command() starts any command in this way.
"""

import contextlib
import itertools
import json
import os
import pathlib
import re
import secrets
import select
import selectors
import shlex
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import report_schemas

HELPER_PROFILE = "kovi-windows-native-helper/1"

DEFAULT_TIMEOUT = 60  # seconds; a guard against a hung start, not a speed check

# Variables the helper sets for its children; a test run never inherits them from outside.
_HELPER_VARIABLES = ("KOVI_NATIVE_HELPER", "KOVI_COMPLETION_FILE", "KOVI_COMPLETION_NONCE")


def record(nonce, outcome):
    """The completion record's bytes for a nonce (str, stored as UTF-8, or its bytes) and an
    outcome word."""
    if isinstance(nonce, str):
        nonce = nonce.encode("utf-8")
    return b"KOVI_COMPLETE_V1 " + nonce + b" " + outcome.encode() + b"\n"


def result_line(exit_code, outcome, valid):
    """The managed-process result line, the whole content of a result file."""
    return ('{"profile":"kovi-windows-managed-process/1","exitCode":%d,"outcome":"%s","completionValid":%s}\n'
            % (exit_code, outcome, "true" if valid else "false")).encode()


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
        if _test_marker is not None:
            env[MARKER_VARIABLE] = _test_marker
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
                    preexec_fn=None, closed=None):
        command = self.command(host_path, args)
        args = [self.path(a) if isinstance(a, os.PathLike) else a for a in args]
        rc, stdout, stderr = run_command(command, self.env() if env is None else env, cwd=cwd, stdin=stdin,
                                         timeout=timeout, preexec_fn=preexec_fn, closed=closed)
        return Result(args, rc, stdout, stderr)


# Bounded starts ------------------------------------------------------------------------

PIPE_GRACE = 5  # seconds the output pipes are still read after a start has timed out

# Every process a test starts carries the test's marker in its environment (env() puts it
# there), which its descendants inherit also when they leave its session: what is left of
# them is killed when the test ends, or at once when a start times out.
MARKER_VARIABLE = "KOVI_E2E_MARKER"
_markers = itertools.count(1)
_test_marker = None
# Set when a start of the running test has timed out: its further starts (more cases of a
# table, most likely stuck the same way) fail at once, so that a test waits out one time
# limit, not one for each case.
_test_timed_out = False


def new_marker():
    return f"{os.getpid()}.{next(_markers)}.{secrets.token_hex(8)}"


def run_command(command, env, cwd=None, stdin=None, timeout=DEFAULT_TIMEOUT, preexec_fn=None, closed=None):
    """Starts command in a session of its own and returns (rc, stdout bytes, stderr bytes)
    once it has ended and its output pipes have closed.

    stdin: bytes to feed, or None for an empty standard input. preexec_fn: called in the
    new process before the exec. closed: the number of a standard stream (0, 1, 2) that
    the program gets closed; it reads as b"".
    When the start has not finished within timeout seconds (a program that hangs, or a
    descendant that still holds the pipes), every process of its session or with its marker
    (the test's, from env(), or one of the start's own) is killed, the pipes are read for
    PIPE_GRACE seconds more, and the start fails with an AssertionError that shows what was
    read; every later start of the same test then fails at once."""
    global _test_timed_out
    if _test_timed_out:
        raise AssertionError(f"{command!r} not started: an earlier start of this test did not end in time")
    env = dict(env)
    marker = env.setdefault(MARKER_VARIABLE, new_marker())
    streams = [subprocess.PIPE if stdin is not None else subprocess.DEVNULL, subprocess.PIPE, subprocess.PIPE]
    if closed is not None:
        streams[closed] = None

    def prepare():
        if closed is not None:
            os.close(closed)
        if preexec_fn is not None:
            preexec_fn()

    proc = subprocess.Popen(command, stdin=streams[0], stdout=streams[1], stderr=streams[2], env=env, cwd=cwd,
                            start_new_session=True,
                            preexec_fn=None if closed is None and preexec_fn is None else prepare)
    exchange = _Exchange(proc, stdin)
    if exchange.finish(time.monotonic() + timeout):
        return proc.returncode, exchange.output(proc.stdout), exchange.output(proc.stderr)

    _test_timed_out = True
    end_processes(proc.pid, marker)
    done = exchange.finish(time.monotonic() + PIPE_GRACE)
    left = "" if done else f"; its pipes were still open {PIPE_GRACE} s after its processes were killed"
    if not done:
        end_processes(proc.pid, marker)
        exchange.abandon()
    raise AssertionError(f"{command!r} did not end within {timeout} s{left}; "
                         f"stdout={exchange.output(proc.stdout)!r} stderr={exchange.output(proc.stderr)!r}")


class _Exchange:
    """Feeds a started program's standard input and reads its output pipes."""

    def __init__(self, proc, stdin):
        self.proc = proc
        self.selector = selectors.DefaultSelector()
        self.read = {}
        self.pending = memoryview(stdin or b"")
        if proc.stdin is not None:
            if self.pending:
                os.set_blocking(proc.stdin.fileno(), False)
                self.selector.register(proc.stdin, selectors.EVENT_WRITE)
            else:
                proc.stdin.close()
        for pipe in (proc.stdout, proc.stderr):
            if pipe is not None:
                self.read[pipe] = bytearray()
                self.selector.register(pipe, selectors.EVENT_READ)

    def output(self, pipe):
        return bytes(self.read.get(pipe, b""))

    def finish(self, deadline):
        """Exchanges until the pipes have closed and the program has ended, or until the
        deadline (monotonic time); True when everything was done."""
        while self.selector.get_map():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            for key, _ in self.selector.select(left):
                if key.fileobj is self.proc.stdin:
                    self._write()
                else:
                    data = os.read(key.fd, 65536)
                    if data:
                        self.read[key.fileobj] += data
                    else:
                        self._close(key.fileobj)
        try:
            self.proc.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            return False
        return True

    def _write(self):
        try:
            written = os.write(self.proc.stdin.fileno(), self.pending[:select.PIPE_BUF])
        except BlockingIOError:
            return
        except BrokenPipeError:  # the program does not read all of it
            written = len(self.pending)
        self.pending = self.pending[written:]
        if not self.pending:
            self._close(self.proc.stdin)

    def _close(self, pipe):
        self.selector.unregister(pipe)
        pipe.close()

    def abandon(self):
        """Closes the pipes that are still open and reaps the program if it has ended."""
        for key in list(self.selector.get_map().values()):
            self._close(key.fileobj)
        try:
            self.proc.wait(timeout=PIPE_GRACE)
        except subprocess.TimeoutExpired:
            pass


def end_processes(session, marker):
    """Kills every process of the session (None: none) or whose environment holds the
    marker (host processes that this user may look at), until a look at /proc finds none
    left."""
    tag = f"{MARKER_VARIABLE}={marker}".encode()
    for _ in range(50):
        found = [pid for pid in _other_processes()
                 if (session is not None and _in_session(pid, session)) or _has_tag(pid, tag)]
        if not found:
            return
        for pid in found:
            try:
                os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass
        time.sleep(0.05)


def _other_processes():
    own = os.getpid()
    try:
        names = os.listdir("/proc")
    except OSError:
        return []
    return [int(n) for n in names if n.isdigit() and int(n) != own]


def _in_session(pid, session):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read()
    except OSError:
        return False
    # "pid (name) state ppid pgrp session ...", the name counted out from its last ")".
    fields = text[text.rfind(b")") + 1:].split()
    # A zombie is left to its parent: killing it changes nothing.
    return len(fields) > 4 and fields[0] != b"Z" and int(fields[3]) == session


def _has_tag(pid, tag):
    try:
        with open(f"/proc/{pid}/environ", "rb") as f:
            return tag in f.read().split(b"\0")
    except OSError:
        return False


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
        global _test_marker, _test_timed_out
        super().setUp()
        self.helper = helper()
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="kovi-e2e-"))
        if keep_temp_dirs:
            print(f"\n{self.id()}: temporary directory {self.tmp}")
        else:
            self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        # Killed before the directory goes: a process left by the test may hold files in it.
        _test_marker = new_marker()
        _test_timed_out = False
        self.addCleanup(end_processes, None, _test_marker)

    @contextlib.contextmanager
    def holding(self, path, milliseconds=600000):
        """While the with block runs, a test child holds the file at path open without
        sharing (for at most the given time): started directly (under Wine for the Windows
        build), in a session of its own, and killed when the block ends."""
        h = self.helper
        holder = subprocess.Popen(([h.wine] if h.is_windows else []) +
                                  [h.child_host_path, "hold", h.path(path), str(milliseconds)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, env=h.env(), start_new_session=True)
        try:
            ready, _, _ = select.select([holder.stdout], [], [], 120)
            self.assertTrue(ready, "the test child did not say it holds the file")
            self.assertEqual(holder.stdout.readline().rstrip(b"\r\n"), b"ready")
            yield holder
        finally:
            try:
                os.killpg(holder.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            holder.stdout.close()
            holder.wait()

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
