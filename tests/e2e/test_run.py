"""The run command as a user meets it: a real child under supervision, its outcome judged
from its exit code and its completion file, and the result line in the result file."""

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import termios
import time

from harness import HelperTestCase, requires_child, result_line, run_command

NONCE = "n-20c4"


def record(outcome, nonce=NONCE):
    return f"KOVI_COMPLETE_V1 {nonce} {outcome}\n".encode()


class RunTestCase(HelperTestCase):
    def setUp(self):
        super().setUp()
        self.result = self.tmp / "result.json"
        self.completion = self.tmp / "done.txt"

    def run_managed(self, child, result=None, completion=None, nonce=NONCE, **kwargs):
        """run <result> <completion> <nonce> -- <child...>"""
        result = self.result if result is None else result
        completion = self.completion if completion is None else completion
        return self.helper.run(["run", result, completion, nonce, "--", *child], **kwargs)

    def child(self, *args):
        """The test child with its mode and operands."""
        return [self.helper.child_path, *args]

    def assertResult(self, r, exit_code, outcome, valid):
        """A good run: exit code 0, nothing on either stream, the one result line."""
        self.assertRun(r, rc=0, stdout=b"", stderr=b"")
        self.assertEqual(self.result.read_bytes(), result_line(exit_code, outcome, valid))

    def assertFail(self, r, message):
        self.assertRun(r, rc=1, stdout=b"", stderr=self.helper.lines(
            '{"profile":"kovi-windows-native-helper/1","status":"FAIL","error":"%s"}' % message))

    def report_of(self, path):
        return json.loads(path.read_text(encoding="ascii"))


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.01)
    return predicate()


def process_gone(pid):
    """Host build: the process has ended and been reaped (not even a zombie is left)."""
    return not os.path.exists(f"/proc/{pid}")


@requires_child
class OutcomeTest(RunTestCase):
    def test_exit_code_without_a_record(self):
        for code, outcome in ((0, "SUCCEEDED"), (3, "UNKNOWN")):
            with self.subTest(code=code):
                r = self.run_managed(self.child("exit", str(code)))
                self.assertResult(r, code, outcome, False)
                self.assertFalse(self.completion.exists())

    def test_the_helper_as_its_own_child(self):
        r = self.run_managed([self.helper.exe_path, "self-normal-failure"])
        self.assertResult(r, 1, "FAILED", True)
        self.assertEqual(self.completion.read_bytes(), record("FAILED"))

        r = self.run_managed([self.helper.exe_path, "self-terminated"])
        self.assertResult(r, 1, "UNKNOWN", False)
        self.assertFalse(self.completion.exists())

    def test_child_that_calls_complete_through_the_helper(self):
        cases = (
            ("SUCCEEDED", 0, (0, "SUCCEEDED", True)),
            ("SUCCEEDED", 2, (2, "UNKNOWN", False)),
            ("FAILED", 0, (0, "SUCCEEDED", False)),
            ("FAILED", 1, (1, "FAILED", True)),
        )
        for outcome, code, expected in cases:
            with self.subTest(outcome=outcome, code=code):
                r = self.run_managed(self.child("complete", outcome, str(code)))
                self.assertResult(r, *expected)
                # The record the child left stays after the run.
                self.assertEqual(self.completion.read_bytes(), record(outcome))

    def test_exit_code_of_a_signal_death_is_128_plus_the_signal(self):
        if self.helper.is_windows:
            self.skipTest("POSIX signals")
        for number in (signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=number):
                r = self.run_managed(self.child("raise", str(int(number))))
                self.assertResult(r, 128 + int(number), "UNKNOWN", False)

    def test_windows_exit_code_with_the_top_bit_set_is_carried_unchanged(self):
        if not self.helper.is_windows:
            self.skipTest("exit codes above 255 exist on Windows only")
        r = self.run_managed(self.child("exit", "3221225477"))
        self.assertResult(r, 3221225477, "UNKNOWN", False)


@requires_child
class EnvironmentTest(RunTestCase):
    def test_stale_completion_file_is_deleted_before_the_child_starts(self):
        # Left in place, this record would prove a FAILED outcome for exit code 5.
        self.completion.write_bytes(record("FAILED"))
        r = self.run_managed(self.child("exit", "5"))
        self.assertResult(r, 5, "UNKNOWN", False)
        self.assertFalse(self.completion.exists())

    def test_the_child_sees_the_three_variables_replacing_the_callers(self):
        report = self.tmp / "report.json"
        env = self.helper.env(extra={"KOVI_NATIVE_HELPER": "caller's helper",
                                     "KOVI_COMPLETION_FILE": "caller's file",
                                     "KOVI_COMPLETION_NONCE": "caller's nonce"})
        r = self.run_managed(self.child("report", report), nonce="n 2 é", env=env)
        self.assertResult(r, 0, "SUCCEEDED", False)
        seen = self.report_of(report)
        self.assertEqual(seen["KOVI_NATIVE_HELPER"], self.helper.exe_path)
        self.assertEqual(seen["KOVI_COMPLETION_FILE"], self.helper.path(self.completion))
        self.assertEqual(seen["KOVI_COMPLETION_NONCE"], "n 2 é")

    def test_relative_completion_path_reaches_the_child_unchanged(self):
        r = self.run_managed(self.child("complete", "FAILED", "1"), completion="done.txt", cwd=self.tmp)
        self.assertResult(r, 1, "FAILED", True)
        self.assertEqual((self.tmp / "done.txt").read_bytes(), record("FAILED"))


@requires_child
class ArgumentsTest(RunTestCase):
    def test_arguments_reach_the_child_unchanged(self):
        arguments = [
            "", "plain", "a b", "two  spaces ", "", 'say "hi"', '"', '""', 'a\\"b', "a\\\\b",
            "trailing\\", "dir with space\\", 'x\\\\"', "\\\\server\\share", "tab\there",
            "line\nfeed", "*", "?.txt", "*.*", "é", "日本語", "--", "-- x", "",
        ]
        report = self.tmp / "report.json"
        r = self.run_managed(self.child("report", report, *arguments))
        self.assertResult(r, 0, "SUCCEEDED", False)
        self.assertEqual(self.report_of(report)["arguments"], arguments)


@requires_child
class ProgramTest(RunTestCase):
    def test_program_path_with_a_space(self):
        directory = self.tmp / "dir with space"
        directory.mkdir()
        program = directory / os.path.basename(self.helper.child_host_path)
        shutil.copy2(self.helper.child_host_path, program)
        report = self.tmp / "report.json"
        r = self.run_managed([self.helper.path(program), "report", report, "x"])
        self.assertResult(r, 0, "SUCCEEDED", False)
        self.assertEqual(self.report_of(report)["arguments"], ["x"])

    def test_program_found_by_search(self):
        # Named without directory (and, on Windows, without extension).
        report = self.tmp / "report.json"
        env = self.helper.env(path_additions=[os.path.dirname(self.helper.child_host_path)])
        r = self.run_managed(["kovi-test-child", "report", report, "found"], env=env)
        self.assertResult(r, 0, "SUCCEEDED", False)
        self.assertEqual(self.report_of(report)["arguments"], ["found"])

    def test_missing_program_fails_and_leaves_the_old_result_file(self):
        cases = ("kovi-no-such-program", self.helper.path(self.tmp / "no-such-directory" / "program"))
        for program in cases:
            with self.subTest(program=program):
                self.result.write_bytes(b"the result of an earlier run\n")
                r = self.run_managed([program])
                self.assertFail(r, "CreateProcessW failed with Win32 error 2")
                self.assertEqual(self.result.read_bytes(), b"the result of an earlier run\n")

    def test_relative_path_with_a_directory_starts_from_the_current_directory(self):
        (self.tmp / "sub").mkdir()
        program = self.tmp / "sub" / os.path.basename(self.helper.child_host_path)
        shutil.copy2(self.helper.child_host_path, program)
        r = self.run_managed([self.helper.path(program.relative_to(self.tmp)), "exit", "0"], cwd=self.tmp)
        self.assertResult(r, 0, "SUCCEEDED", False)

    def test_posix_search_never_looks_in_the_current_directory(self):
        if self.helper.is_windows:
            self.skipTest("Windows searches the current directory")
        shutil.copy2(self.helper.child_host_path, self.tmp / "kovi-child-here")
        # An empty entry of PATH does not stand for the current directory either.
        env = self.helper.env(extra={"PATH": "/usr/bin::/bin:"})
        r = self.run_managed(["kovi-child-here", "exit", "0"], cwd=self.tmp, env=env)
        self.assertFail(r, "CreateProcessW failed with Win32 error 2")
        self.assertFalse(self.result.exists())

    def test_posix_program_that_cannot_be_started(self):
        if self.helper.is_windows:
            self.skipTest("POSIX permissions and exec")
        # A file that is not executable, named by its path or found by a search that finds
        # nothing better, and a directory.
        (self.tmp / "bin").mkdir()
        not_executable = self.tmp / "bin" / "kovi-not-executable"
        shutil.copy2(self.helper.child_host_path, not_executable)
        not_executable.chmod(0o644)
        search = self.helper.env(path_additions=[self.tmp / "bin"])
        for program, env in ((not_executable, None), ("kovi-not-executable", search), (self.tmp, None)):
            with self.subTest(program=program):
                r = self.run_managed([program], env=env)
                self.assertFail(r, "CreateProcessW failed with Win32 error 5")
                self.assertFalse(self.result.exists())

        # Executable but not a program: exec fails once the child runs, which the run
        # reports as an ordinary exit code, 127 as a shell gives it.
        garbage = self.tmp / "garbage"
        garbage.write_bytes(b"\x7fELF-but-not-really\x00\x01\x02")
        garbage.chmod(0o755)
        r = self.run_managed([garbage])
        self.assertResult(r, 127, "UNKNOWN", False)

    def test_posix_program_name_that_the_command_line_cannot_give_back_starts_nothing(self):
        # The program name is taken from the command line by the Windows rules: from its
        # opening quote to the next quote, backslashes as they are. A POSIX name holding
        # '"' (quoted as \"), or a quoted one ending in '\' (doubled before the closing
        # quote), would come back as another name: each row's decoy is the program that
        # the name would have started.
        if self.helper.is_windows:
            self.skipTest("no Windows file name holds '\"'")
        folder = self.tmp / "D"
        folder.mkdir()

        def program(name):
            path = folder / name
            path.write_text(f'#!/bin/sh\necho "$0" >> "{self.tmp}/started"\n')
            path.chmod(0o755)

        cases = (
            ('q"d/prog', "q\\"),
            ('q" d/prog', "q\\"),
            ("x y\\", "x y\\\\"),
        )
        for name, decoy in cases:
            with self.subTest(name=name):
                program(decoy)
                r = self.run_managed([str(folder / name), "a"])
                self.assertFail(r, "CreateProcessW failed with Win32 error 123")
                self.assertFalse((self.tmp / "started").exists(), "another program started")
                self.assertFalse(self.result.exists())

        # A name ending in '\' that needs no quotes comes back unchanged and is started.
        r = self.run_managed([str(folder / "q\\")])
        self.assertResult(r, 0, "SUCCEEDED", False)
        self.assertEqual((self.tmp / "started").read_text(), f"{folder}/q\\\n")


@requires_child
class DescendantTest(RunTestCase):
    def linger_seconds(self):
        # Long enough that a run which waited for the descendant would show.
        return 6 if self.helper.is_windows else 3

    def test_run_ends_with_the_child_and_the_descendant_is_gone(self):
        ways = ["stay"] if self.helper.is_windows else ["stay", "session", "group"]
        for how in ways:
            with self.subTest(how=how):
                ready = self.tmp / f"ready-{how}"
                marker = self.tmp / f"marker-{how}"
                linger = self.linger_seconds()
                started = time.monotonic()
                r = self.run_managed(self.child("spawn", ready, marker, str(linger * 1000), how))
                elapsed = time.monotonic() - started
                self.assertResult(r, 0, "SUCCEEDED", False)
                self.assertTrue(ready.exists(), "the descendant never started")
                self.assertLess(elapsed, linger, "run waited for the descendant")
                if not self.helper.is_windows:
                    self.assertTrue(process_gone(int(ready.read_text())), "the descendant is still there")
                time.sleep(max(0.0, started + linger + 1 - time.monotonic()))
                self.assertFalse(marker.exists(), "the descendant lived on")

    def test_helper_killed_while_it_waits_takes_its_child_with_it(self):
        # The child has a descendant in its process group; both end with the helper.
        ready = self.tmp / "ready"
        marker = self.tmp / "marker"
        descendant_ready = self.tmp / "ready.descendant"
        descendant_marker = self.tmp / "marker.descendant"
        linger = self.linger_seconds()
        args = ["run", self.result, self.completion, NONCE, "--",
                *self.child("family", ready, marker, str(linger * 1000))]
        command = ([self.helper.wine] if self.helper.is_windows else []) + [self.helper.exe_host_path] + [
            self.helper.path(a) if isinstance(a, os.PathLike) else a for a in args]
        proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=self.helper.env(), start_new_session=True)
        try:
            self.assertTrue(wait_for(ready.exists, 60), "the child never started")
            started = time.monotonic()
            proc.kill()
            proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()
        if not self.helper.is_windows:
            for who, file in (("child", ready), ("descendant", descendant_ready)):
                pid = int(file.read_text())
                self.assertTrue(wait_for(lambda: process_gone(pid), 10), f"the {who} outlived the helper")
        time.sleep(max(0.0, started + linger + 1 - time.monotonic()))
        self.assertFalse(marker.exists(), "the child lived on")
        self.assertFalse(descendant_marker.exists(), "the descendant lived on")
        self.assertFalse(self.result.exists())

    def test_nothing_of_the_run_is_left_to_a_caller_that_is_a_subreaper(self):
        # Whatever the helper started and ended (its child, the child's descendant in a
        # session of its own, anything of its own) it reaps itself: none of it comes back,
        # not even as a zombie, to a caller that takes in orphans.
        if self.helper.is_windows:
            self.skipTest("POSIX subreapers")
        caller = (
            "import ctypes, json, os, subprocess, sys\n"
            "ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER\n"
            "rc = subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL).returncode\n"
            "children = open(f'/proc/self/task/{os.getpid()}/children').read().split()\n"
            "print(json.dumps({'rc': rc, 'children': children}))\n"
        )
        ready = self.tmp / "ready"
        command = [self.helper.exe_host_path, "run", str(self.result), str(self.completion), NONCE, "--",
                   self.helper.child_host_path, "spawn", str(ready), str(self.tmp / "marker"), "60000", "session"]
        rc, stdout, stderr = run_command([sys.executable, "-c", caller, *command], self.helper.env())
        self.assertEqual(rc, 0, stderr)
        self.assertEqual(json.loads(stdout), {"rc": 0, "children": []})
        self.assertTrue(ready.exists(), "the descendant never started")
        self.assertEqual(self.result.read_bytes(), result_line(0, "SUCCEEDED", False))


@requires_child
class StreamsAndResultFileTest(RunTestCase):
    def test_child_has_the_helpers_standard_streams(self):
        r = self.run_managed(self.child("echo"), stdin=b"ping\n")
        self.assertRun(r, rc=0, stdout=self.helper.lines("ping"), stderr=self.helper.lines("echo done"))
        self.assertEqual(self.result.read_bytes(), result_line(0, "SUCCEEDED", False))

    def test_result_file_is_replaced_whole(self):
        self.result.write_bytes(b"x" * 4096)
        r = self.run_managed(self.child("exit", "0"))
        self.assertResult(r, 0, "SUCCEEDED", False)

    def test_result_in_a_missing_directory_fails_after_the_child_ran(self):
        report = self.tmp / "report.json"
        r = self.run_managed(self.child("report", report), result=self.tmp / "missing" / "result.json")
        self.assertFail(r, "CreateFileW failed with Win32 error 3")
        self.assertTrue(report.exists(), "the child did not run")

    @requires_child
    def test_a_result_file_held_for_a_moment_by_another_process(self):
        # A scanner that opens the result file without sharing just as the run writes
        # it: on Windows the write is tried again for about two seconds, so a holder of
        # half a second only delays the result. The host build does not retry.
        self.result.write_bytes(b"an older result\n")
        h = self.helper
        held_ms = "500" if h.is_windows else "600000"
        with self.holding(self.result, held_ms):
            r = self.run_managed(self.child("exit", "0"))
            if h.is_windows:
                self.assertResult(r, 0, "SUCCEEDED", False)
            else:
                self.assertFail(r, "CreateFileW failed with Win32 error 32")
                self.assertEqual(self.result.read_bytes(), b"an older result\n")


JOB_SHELL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "job_shell.py")


class TerminalJob:
    """A command run as the foreground job of job_shell.py on a fresh pseudo-terminal, with
    echo off and tostop on (a background process that writes to the terminal is stopped)."""

    WAIT = 20  # seconds; a guard against a job that hangs, not a speed check

    def __init__(self, command, env):
        self.master, slave = os.openpty()
        attributes = termios.tcgetattr(slave)
        attributes[3] = (attributes[3] | termios.TOSTOP) & ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attributes)
        status_read, status_write = os.pipe()
        self.shell = subprocess.Popen([sys.executable, JOB_SHELL, str(status_write), *command],
                                      stdin=slave, stdout=slave, stderr=slave, pass_fds=(status_write,),
                                      env=env, start_new_session=True)
        os.close(slave)
        os.close(status_write)
        self.status_fd = status_read
        self.output = b""
        self.statuses = []
        self._partial_status = b""
        self._open = {self.master, self.status_fd}

    def _read_some(self, deadline):
        ready, _, _ = select.select(list(self._open), [], [], max(0.0, deadline - time.monotonic()))
        for fd in ready:
            try:
                data = os.read(fd, 4096)
            except OSError:  # EIO: the terminal has no process left on its side
                data = b""
            if not data:
                self._open.discard(fd)
            elif fd == self.master:
                self.output += data
            else:
                lines = (self._partial_status + data).split(b"\n")
                self._partial_status = lines.pop()
                self.statuses += [line.decode() for line in lines]


    def wait_for(self, what, predicate):
        deadline = time.monotonic() + self.WAIT
        while not predicate():
            if not self._open or time.monotonic() >= deadline:
                raise AssertionError(f"no {what} within {self.WAIT} s; terminal output {self.output!r}, "
                                     f"job events {self.statuses}")
            self._read_some(deadline)

    def wait_for_output(self, text):
        self.wait_for(f"{text!r} on the terminal", lambda: text in self.output)

    def wait_for_status(self, line):
        self.wait_for(f"job event {line!r}", lambda: line in self.statuses)

    def send(self, data):
        os.write(self.master, data)

    def finish(self):
        """Waits until the shell has reported the job's end and everything left the terminal."""
        self.wait_for("end of the job", self.ended)
        self.wait_for("end of the terminal output", lambda: self.master not in self._open)

    def ended(self):
        return any(line.split()[0] in ("exited", "killed") for line in self.statuses)

    def close(self):
        # A job that has not ended (the helper waits for ever) is killed with its group;
        # its child's group goes with the helper.
        for line in self.statuses:
            if line.startswith("started ") and not self.ended():
                try:
                    os.killpg(int(line.split()[1]), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        self.shell.kill()
        self.shell.wait()
        os.close(self.master)
        os.close(self.status_fd)


@requires_child
class TerminalTest(RunTestCase):
    """The helper as the foreground job of a terminal (host build): its child is in a
    process group of its own, which the helper makes the terminal's foreground while it
    runs, as a shell does for a job."""

    def test_child_has_the_terminal_in_the_foreground(self):
        # Each case: what is done once the child is ready, the job events, what the
        # terminal shows (the helper itself writes nothing), the result.
        cases = (
            ("reads a line", [b"hello\n"], ["exited 0"], b"ready\r\ngot hello\r\n", (0, "SUCCEEDED", False)),
            # Ctrl-C reaches the child, not the helper, which reports the child's end.
            ("Ctrl-C", [b"\x03"], ["exited 0"], b"ready\r\n", (128 + signal.SIGINT, "UNKNOWN", False)),
            # Ctrl-Z stops the child; the helper stops too, so the shell sees its job stop;
            # continued in the foreground, the child gets the terminal back and reads.
            ("Ctrl-Z, then fg", [b"\x1a", "stopped SIGTSTP", b"hello\n"], ["stopped SIGTSTP", "exited 0"],
             b"ready\r\ngot hello\r\n", (0, "SUCCEEDED", False)),
        )
        if self.helper.is_windows:
            self.skipTest("POSIX terminals and job control")
        for name, steps, events, output, result in cases:
            with self.subTest(name):
                self.result.unlink(missing_ok=True)
                job = TerminalJob([self.helper.exe_host_path, "run", str(self.result), str(self.completion), NONCE,
                                   "--", self.helper.child_host_path, "ask"], self.helper.env())
                try:
                    job.wait_for_output(b"ready\r\n")
                    for step in steps:
                        if isinstance(step, bytes):
                            job.send(step)
                        else:
                            job.wait_for_status(step)
                    job.finish()
                finally:
                    job.close()
                self.assertEqual(job.statuses[1:], events)
                self.assertEqual(job.output, output)
                self.assertEqual(self.result.read_bytes(), result_line(*result))
