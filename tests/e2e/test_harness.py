"""The harness itself: a start that does not finish fails the test in bounded time and
leaves none of its processes behind."""

import os
import subprocess
import time

from harness import HelperTestCase, requires_child


@requires_child
class BoundedStartTest(HelperTestCase):
    def test_a_descendant_that_holds_the_pipes_is_killed_after_the_timeout(self):
        # The child ends at once; its descendant, in a session of its own, keeps the child's
        # standard output and error open for a minute.
        if self.helper.is_windows:
            self.skipTest("POSIX sessions")
        ready = self.tmp / "ready"
        marker = self.tmp / "marker"
        with self.assertRaisesRegex(AssertionError, "did not end within 2 s"):
            self.helper.run_child(["spawn", ready, marker, "60000", "session"], timeout=2)
        pid = int(ready.read_text())
        deadline = time.monotonic() + 10
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertFalse(alive(pid), "the descendant is still there")
        self.assertFalse(marker.exists())
        # The test has failed: a further start would most likely wait out its limit too.
        with self.assertRaisesRegex(AssertionError, "not started"):
            self.helper.run_child(["exit", "0"])

    def test_a_process_the_test_left_running_ends_with_the_test(self):
        # Started by the test itself, in a session of its own, with nothing to wait for.
        if self.helper.is_windows:
            self.skipTest("POSIX sessions")
        ready = self.tmp / "ready"
        subprocess.Popen(self.helper.command(self.helper.child_host_path,
                                             ["linger", ready, self.tmp / "marker", "60000", "session"]),
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         env=self.helper.env())
        deadline = time.monotonic() + 10
        while not ready.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        pid = int(ready.read_text())
        self.assertTrue(alive(pid))
        self.doCleanups()  # what the end of the test does
        self.assertFalse(alive(pid), "the process outlived its test")


def alive(pid):
    """Whether the process runs (it has not ended; a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            text = f.read()
    except FileNotFoundError:
        return False
    return text[text.rfind(b")") + 1:].split()[0] != b"Z"
