"""Host build: process state a caller hands the helper through exec (signal dispositions,
resource limits) neither wedges the helper nor silently changes what its child gets."""

import os
import resource
import shutil
import signal

from harness import HelperTestCase

NONCE = "n-5e1d"
RESULT_LINE = b'{"profile":"kovi-windows-managed-process/1","exitCode":0,"outcome":"SUCCEEDED","completionValid":false}\n'


def ignored_signals(status_text):
    """The signal numbers that /proc/<pid>/status lists as ignored."""
    for line in status_text.splitlines():
        if line.startswith("SigIgn:"):
            mask = int(line.split()[1], 16)
            return {n for n in range(1, 65) if mask & (1 << (n - 1))}
    raise AssertionError(f"no SigIgn line in {status_text!r}")


def with_dispositions(dispositions):
    def prepare():
        for number, disposition in dispositions.items():
            signal.signal(number, disposition)
    return prepare


class InheritedStateTestCase(HelperTestCase):
    def setUp(self):
        super().setUp()
        if self.helper.is_windows:
            self.skipTest("POSIX process state")


class SignalDispositionTest(InheritedStateTestCase):
    def test_the_run_waits_for_its_child_which_starts_with_the_callers_dispositions(self):
        # SIGCHLD ignored made the kernel reap the child before the helper's wait
        # ("WaitForSingleObject failed with Win32 error 31"); the child must still get what
        # the caller gave, whatever the helper sets for itself.
        cases = (
            {signal.SIGCHLD: signal.SIG_IGN, signal.SIGXFSZ: signal.SIG_IGN},
            {signal.SIGCHLD: signal.SIG_DFL, signal.SIGXFSZ: signal.SIG_DFL},
        )
        for dispositions in cases:
            with self.subTest(dispositions={int(k): int(v) for k, v in dispositions.items()}):
                result = self.tmp / "result.json"
                r = self.helper.run(["run", result, self.tmp / "done", NONCE, "--", "/bin/cat", "/proc/self/status"],
                                    preexec_fn=with_dispositions(dispositions))
                self.assertRun(r, rc=0, stderr=b"")
                self.assertEqual(result.read_bytes(), RESULT_LINE)
                if self.helper.wrapper:
                    continue  # what reaches the child's exec is then the wrapper's to give
                ignored = ignored_signals(r.stdout.decode())
                for number, disposition in dispositions.items():
                    self.assertEqual(number in ignored, disposition == signal.SIG_IGN, signal.Signals(number).name)

    def test_a_write_over_the_file_size_limit_fails_with_one_fail_line(self):
        # With SIGXFSZ at its default (as the caller leaves it here), the first write past
        # the limit killed the helper (exit code 153) before it could say anything.
        if self.helper.wrapper:
            self.skipTest("the wrapper's own log cannot grow under the limit")
        def no_file_may_grow():
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_FSIZE, (0, 0))

        commands = (
            ["complete", self.tmp / "done", NONCE, "SUCCEEDED"],
            ["run", self.tmp / "result.json", self.tmp / "done", NONCE, "--", "/bin/true"],
            ["durability-probe", self.tmp / "probe"],
        )
        for command in commands:
            with self.subTest(command=command[0]):
                r = self.helper.run(command, preexec_fn=no_file_may_grow)
                self.assertFailLine(r, "WriteFile failed with Win32 error 223")


class ProcessLimitTest(InheritedStateTestCase):
    def test_a_fork_refused_for_the_process_limit_gives_1450(self):
        # EAGAIN from fork is a lack of resources (ERROR_NO_SYSTEM_RESOURCES), not the
        # sharing violation that EAGAIN from a lock is. The limit counts the processes of
        # the real user; root is not held to it, so as root the helper runs as nobody.
        exe = self.helper.exe_host_path
        as_root = os.geteuid() == 0
        if as_root:
            if self.helper.wrapper:
                self.skipTest("the wrapper would run as nobody too")
            self.tmp.chmod(0o755)
            exe = str(self.tmp / "helper")
            shutil.copy2(self.helper.exe_host_path, exe)

        def one_process_only():
            # The user first: exec refuses a process that became a user already at its limit.
            if as_root:
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
            resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))

        # The leak check at the exit of a sanitized build starts a thread, which the limit
        # refuses as it refuses a process.
        env = self.helper.env()
        if "ASAN_OPTIONS" in env:
            env["ASAN_OPTIONS"] += ":detect_leaks=0"
        marker = self.tmp / "ran"
        r = self.helper.run(["run", self.tmp / "result.json", self.tmp / "done", NONCE, "--",
                             "/bin/sh", "-c", 'echo > "$0"', str(marker)],
                            env=env, preexec_fn=one_process_only, exe=exe)
        # The first fork of a run is the job's guardian, as the child joins the job (a
        # suspended child is started only when it is resumed).
        self.assertFailLine(r, "AssignProcessToJobObject failed with Win32 error 1450")
        self.assertFalse(marker.exists())
        self.assertFalse((self.tmp / "result.json").exists())
