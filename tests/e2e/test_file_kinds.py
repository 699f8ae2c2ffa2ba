"""What stands at a path the helper writes, reads or deletes, as a user meets it: special
files (a FIFO, a socket, a device) never block the helper and are never removed; a stale
completion record that cannot be deleted never counts for a new run; names that cannot be
files and running programs give the codes Windows gives; and a probe short of file
descriptors leaves nothing behind."""

import json
import os
import re
import resource
import select
import shutil
import socket
import stat
import subprocess
import sys
import time
import unittest

from harness import (DEFAULT_TIMEOUT, HelperTestCase, Result, helper, record, requires_child,
                     result_line)

TIMEOUT = 30  # seconds; an open that blocks would wait for ever

# Any platform call that failed for want of a file descriptor.
re_code_4 = re.compile(r"[A-Za-z]+ failed with Win32 error 4")


class FileKindsTestCase(HelperTestCase):
    def setUp(self):
        super().setUp()
        self.result = self.tmp / "result"
        self.marker = self.tmp / "marker"

    def run_child(self, result, completion, *child, nonce="n"):
        return self.helper.run(["run", result, completion, nonce, "--", self.helper.child_path, *child],
                               timeout=TIMEOUT)


@unittest.skipIf(helper().is_windows, "POSIX special files")
class SpecialFileTest(FileKindsTestCase):
    def setUp(self):
        super().setUp()
        self.sockets = []
        self.addCleanup(lambda: [s.close() for s in self.sockets])

    def special_files(self):
        """(kind, path) of a FIFO, a socket and, where this process may make one, a
        device node (the null device), each made afresh under the temporary directory."""
        made = []
        fifo = self.tmp / "fifo"
        os.mkfifo(fifo)
        made.append(("FIFO", fifo))
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sockets.append(sock)
        sock.bind(os.fspath(self.tmp / "socket"))
        made.append(("socket", self.tmp / "socket"))
        try:
            os.mknod(self.tmp / "device", 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            made.append(("device", self.tmp / "device"))
        except PermissionError:
            pass
        return made

    def assertStays(self, path, kind):
        mode = os.lstat(path).st_mode
        self.assertEqual(stat.S_IFMT(mode), {"FIFO": stat.S_IFIFO, "socket": stat.S_IFSOCK,
                                             "device": stat.S_IFCHR}[kind])

    @requires_child
    def test_complete_and_the_result_write_refuse_one_at_once(self):
        for kind, path in self.special_files():
            with self.subTest(kind):
                self.assertFailLine(self.helper.run(["complete", path, "n", "SUCCEEDED"], timeout=TIMEOUT),
                                    "CreateFileW failed with Win32 error 5")
                # As the result file: refused after the child ran.
                r = self.run_child(path, self.tmp / "completion", "write", self.marker)
                self.assertFailLine(r, "CreateFileW failed with Win32 error 5")
                self.assertTrue(self.marker.exists())
                self.marker.unlink()
                self.assertStays(path, kind)

    @requires_child
    def test_one_at_the_completion_path_is_left_alone_and_proves_nothing(self):
        for kind, path in self.special_files():
            for code, outcome in ((0, "SUCCEEDED"), (1, "UNKNOWN")):
                with self.subTest(kind, exit_code=code):
                    r = self.run_child(self.result, path, "exit", str(code))
                    self.assertRun(r, rc=0, stdout=b"", stderr=b"")
                    self.assertEqual(self.result.read_bytes(), result_line(code, outcome, False))
                    self.assertStays(path, kind)

    def test_a_fifo_is_never_opened_so_a_process_waiting_at_it_keeps_waiting(self):
        # Opening a FIFO lets the process blocked in its open at the other end go on (as
        # opening a device does what that device does on an open): the helper looks at
        # what the path names before it opens anything there.
        fifo = self.tmp / "fifo"
        os.mkfifo(fifo)
        cases = (
            ("a writer, the completion path of a run", os.O_WRONLY,
             ["run", self.result, fifo, "n", "--", "/bin/true"], 0),
            ("a reader, complete's file", os.O_RDONLY, ["complete", fifo, "n", "SUCCEEDED"], 1),
            ("a reader, the result file", os.O_RDONLY, ["run", fifo, self.tmp / "completion", "n", "--", "/bin/true"], 1),
        )
        for name, flags, command, rc in cases:
            with self.subTest(name):
                waiting = subprocess.Popen([sys.executable, "-c", "import os, sys; print(flush=True); os.open(sys.argv[1], int(sys.argv[2]))",
                                            os.fspath(fifo), str(flags)], stdout=subprocess.PIPE, start_new_session=True)
                try:
                    waiting.stdout.readline()
                    time.sleep(0.1)  # it is in its open
                    r = self.helper.run(command, timeout=TIMEOUT)
                    self.assertEqual(r.rc, rc, r)
                    with self.assertRaises(subprocess.TimeoutExpired, msg="the helper opened the FIFO"):
                        waiting.wait(timeout=0.5)
                finally:
                    waiting.kill()
                    waiting.wait()
                    waiting.stdout.close()
                self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))

    def test_a_fifo_the_child_makes_at_the_completion_path_proves_nothing(self):
        completion = self.tmp / "completion"
        r = self.helper.run(["run", self.result, completion, "n", "--", "/bin/sh", "-c",
                             'mkfifo "$KOVI_COMPLETION_FILE"'], timeout=TIMEOUT)
        self.assertRun(r, rc=0, stdout=b"", stderr=b"")
        self.assertEqual(self.result.read_bytes(), result_line(0, "SUCCEEDED", False))
        self.assertTrue(stat.S_ISFIFO(os.lstat(completion).st_mode))


@unittest.skipUnless(helper().is_windows, "the Windows null device")
class WindowsDeviceTest(FileKindsTestCase):
    @requires_child
    def test_the_null_device_at_the_completion_path_proves_nothing(self):
        # Its delete fails (87), and what stays is a character device: the run goes on.
        for code, outcome in ((0, "SUCCEEDED"), (1, "UNKNOWN")):
            with self.subTest(exit_code=code):
                r = self.run_child(self.result, "NUL", "exit", str(code))
                self.assertRun(r, rc=0, stdout=b"", stderr=b"")
                self.assertEqual(self.result.read_bytes(), result_line(code, outcome, False))


@requires_child
class StaleRecordTest(FileKindsTestCase):
    """A completion file that holds this nonce's record and stays after the delete: the
    run fails before anything starts, and neither file changes."""

    def setUp(self):
        super().setUp()
        (self.tmp / "stale").mkdir()
        self.completion = self.tmp / "stale" / "completion"
        self.completion.write_bytes(record("n", "SUCCEEDED"))
        self.result.write_bytes(b"the result of an earlier run\n")

    def assertRefusedBeforeTheChild(self, code=None, message=None):
        r = self.run_child(self.result, self.completion, "write", self.marker)
        self.assertFailLine(r, message or f"DeleteFileW failed with Win32 error {code}")
        self.assertFalse(self.marker.exists(), "the child was started")
        self.assertEqual(self.result.read_bytes(), b"the result of an earlier run\n")
        self.assertEqual(self.completion.read_bytes(), record("n", "SUCCEEDED"))

    def test_a_record_another_process_holds_without_sharing(self):
        with self.holding(self.completion):
            self.assertRefusedBeforeTheChild(32)

    def test_a_record_that_cannot_be_deleted(self):
        if self.helper.is_windows:
            # The file's read-only attribute (Wine takes it from the mode).
            self.completion.chmod(0o444)
            self.addCleanup(self.completion.chmod, 0o644)
        elif os.geteuid() != 0:
            self.completion.parent.chmod(0o555)
            self.addCleanup(self.completion.parent.chmod, 0o755)
        else:
            # Root deletes in a directory without write permission: a read-only mount,
            # where this process may make one.
            self.mount_read_only(self.completion.parent)
        self.assertRefusedBeforeTheChild(5)

    @unittest.skipUnless(helper().is_windows, "a delete that answers success and removes nothing")
    def test_a_record_whose_delete_answers_success_and_stays(self):
        # Wine deletes at the close of the handle it opened for the delete, and
        # on a read-only mount that fails unseen: DeleteFileW answers success.
        if os.geteuid() != 0:
            self.skipTest("a read-only mount needs the superuser")
        self.mount_read_only(self.completion.parent)
        self.assertRefusedBeforeTheChild(message="stale completion file remains after DeleteFileW")

    def mount_read_only(self, directory):
        def mount(*args):
            return subprocess.run(["mount", *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
        if mount("-t", "tmpfs", "tmpfs", os.fspath(directory)) != 0:
            self.skipTest("no read-only mount can be made here")
        self.addCleanup(subprocess.run, ["umount", "-l", os.fspath(directory)], check=True)
        self.completion.write_bytes(record("n", "SUCCEEDED"))
        self.assertEqual(mount("-o", "remount,ro", os.fspath(directory)), 0)


class FileCodeTest(FileKindsTestCase):
    def test_a_name_to_be_created_that_ends_in_a_separator(self):
        (self.tmp / "file").write_bytes(b"kept")
        (self.tmp / "directory").mkdir()
        sep = "\\" if self.helper.is_windows else "/"
        before = self.tree()
        cases = (
            ("a new name", "new" + sep, 123),
            ("a file", "file" + sep, 123),
            ("a missing directory on the way", "missing" + sep + "new" + sep, 3),
            ("a directory", "directory" + sep, 5),
        )
        for name, relative, code in cases:
            with self.subTest(name):
                target = self.helper.path(self.tmp) + sep + relative
                self.assertFailLine(self.helper.run(["complete", target, "n", "SUCCEEDED"]),
                                    f"CreateFileW failed with Win32 error {code}")
                self.assertEqual(self.tree(), before)

    @requires_child
    def test_a_running_program_cannot_be_written_over(self):
        h = self.helper
        program = self.tmp / ("program.exe" if h.is_windows else "program")
        shutil.copy2(h.child_host_path, program)
        # Started without a wrapper, so that the program itself is what runs.
        running = subprocess.Popen(([h.wine] if h.is_windows else []) + [os.fspath(program), "ask"],
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, env=h.env(), start_new_session=True)
        try:
            ready, _, _ = select.select([running.stdout], [], [], 120)
            self.assertTrue(ready, "the program did not start")
            self.assertEqual(running.stdout.readline().rstrip(b"\r\n"), b"ready")
            before = program.read_bytes()
            self.assertFailLine(h.run(["complete", program, "n", "SUCCEEDED"]),
                                "CreateFileW failed with Win32 error 32")
            self.assertEqual(program.read_bytes(), before)
        finally:
            running.communicate(b"done\n", timeout=120)


@unittest.skipIf(helper().is_windows, "POSIX directory entries")
class DurableNameTest(FileKindsTestCase):
    def test_a_file_made_through_a_link_to_a_missing_file_has_its_own_directory_flushed(self):
        # The new name is made where the link ends; the directory flushed used to be the
        # link's, which leaves the new name to chance at a power cut.
        if self.helper.wrapper or shutil.which("strace") is None:
            self.skipTest("the flushes are watched with strace, on the helper itself")
        far = self.tmp / "far"
        far.mkdir()
        (self.tmp / "link").symlink_to(os.path.join("far", "hop"))
        (far / "hop").symlink_to("file")  # a chain of two links, the last one relative to its own directory
        trace = self.tmp / "trace"
        env = self.helper.env()
        # A sanitized build's leak check cannot run under ptrace.
        env["ASAN_OPTIONS"] = ":".join(filter(None, (env.get("ASAN_OPTIONS"), "detect_leaks=0")))
        proc = subprocess.run(["strace", "-f", "-y", "-e", "trace=fsync", "-o", os.fspath(trace),
                               self.helper.exe_host_path, "complete", os.fspath(self.tmp / "link"), "n", "SUCCEEDED"],
                              stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=DEFAULT_TIMEOUT)
        if proc.returncode != 0 and not (far / "file").exists():
            self.skipTest(f"strace cannot run here: {proc.stderr[-200:]!r}")
        self.assertEqual(proc.returncode, 0, proc)
        self.assertEqual((far / "file").read_bytes(), record("n", "SUCCEEDED"))
        flushed = re.findall(r"fsync\(\d+<([^>]*)>\)", trace.read_text())
        self.assertIn(os.path.realpath(far), flushed)


@unittest.skipIf(helper().is_windows, "a limit on file descriptors")
class ProbeShortOfDescriptorsTest(FileKindsTestCase):
    def test_nothing_of_the_probe_is_left_whatever_the_limit(self):
        # Each limit runs out at another step of the probe (3 of the 4 are standard
        # streams and the first thing it opens); the probe passes or fails, and
        # nothing of it stays either way.
        if self.helper.wrapper:
            self.skipTest("the wrapper needs descriptors of its own")
        if "UBSAN_OPTIONS" in os.environ:
            self.skipTest("a sanitized build's checks need descriptors of their own")
        probed = self.tmp / "probed"
        outcomes = set()
        for limit in range(4, 10):
            with self.subTest(limit=limit):
                args = ["durability-probe", probed]
                proc = subprocess.run(self.helper.command(self.helper.exe_host_path, args),
                                      stdin=subprocess.DEVNULL, capture_output=True, env=self.helper.env(),
                                      timeout=DEFAULT_TIMEOUT,
                                      preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
                r = Result(args, proc.returncode, proc.stdout, proc.stderr)
                if r.rc == 0:
                    outcomes.add("PASS")
                    self.assertEqual(json.loads(r.stdout)["status"], "PASS", r)
                else:
                    outcomes.add(self.assertFailLine(r, re_code_4))
                self.assertEqual(os.listdir(probed), [], r)
        self.assertIn("PASS", outcomes)
        self.assertGreater(len(outcomes), 1, "no limit made the probe fail")
