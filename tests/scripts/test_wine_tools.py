"""tools/wine-start, tools/wine-exec and tools/wine-stop against stand-ins for wine and
wineserver: what they do when Wine's first start in a prefix fails, and that stopping a
prefix waits for its server.

The stand-ins log their calls; the stand-in wine ends each first start with the next exit
status of a list and leaves a half-made prefix behind (drive_c), as a start that was cut
short does.
"""

import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]

FAKE_WINESERVER = """#!/bin/sh
echo "wineserver $*" >>"$FAKE_CALLS"
case $1 in -p*) exit "$(cat "$FAKE_DIR/server-status" 2>/dev/null || echo 0)" ;; esac
"""

FAKE_WINE = """#!/bin/sh
if [ "$*" != "cmd /c exit" ]; then echo "program $*"; exit 0; fi
seen=absent
[ -e "$WINEPREFIX/drive_c" ] && seen=present
echo "wine first start, drive_c $seen" >>"$FAKE_CALLS"
status=$(head -n1 "$FAKE_DIR/statuses")
sed -i 1d "$FAKE_DIR/statuses"
mkdir -p "$WINEPREFIX/drive_c"
echo "noise of a start that ended with $status" >&2
exit "$status"
"""


class WineToolsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="kovi-wine-tools-"))
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.bin = self.tmp / "bin"
        self.bin.mkdir()
        for name, text in (("wine", FAKE_WINE), ("wineserver", FAKE_WINESERVER)):
            (self.bin / name).write_text(text)
            (self.bin / name).chmod(0o755)
        self.prefix = self.tmp / "prefix"
        self.calls = self.tmp / "calls"

    def run_tool(self, tool, *args, statuses=(), server_status=0):
        (self.tmp / "statuses").write_text("".join(f"{s}\n" for s in statuses))
        (self.tmp / "server-status").write_text(f"{server_status}\n")
        self.calls.write_text("")
        env = {k: v for k, v in os.environ.items() if not k.startswith("WINE")}
        env.update(PATH=f"{self.bin}:{os.environ['PATH']}", WINEPREFIX=str(self.prefix),
                   FAKE_DIR=str(self.tmp), FAKE_CALLS=str(self.calls))
        proc = subprocess.run([str(ROOT / "tools" / tool), *args], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)
        return proc, self.calls.read_text().splitlines()

    def first_starts(self, calls):
        return [c for c in calls if c.startswith("wine ")]

    def test_a_failed_first_start_is_tried_once_more_in_a_clean_prefix(self):
        note = "failed (wine exited with status 1, wineserver -p with status 0); starting it once more"
        # statuses of the stand-in's first starts -> exit code, first starts made, a note
        for statuses, rc, starts in (((0,), 0, 1), ((1, 0), 0, 2), ((1, 1), 1, 2)):
            with self.subTest(statuses=statuses):
                shutil.rmtree(self.prefix, ignore_errors=True)
                proc, calls = self.run_tool("wine-start", statuses=statuses)
                self.assertEqual(proc.returncode, rc, proc)
                # Each try starts from a prefix with nothing of Wine's in it.
                self.assertEqual(self.first_starts(calls), ["wine first start, drive_c absent"] * starts)
                self.assertEqual((self.prefix / ".kovi-wine-ready").exists(), rc == 0)
                log = (self.prefix / "kovi-wine-start.log").read_text()
                if starts == 1:
                    self.assertEqual(proc.stderr, "")
                    continue
                self.assertIn(note, proc.stderr)
                self.assertIn(note, log)
                # The failed start's server is stopped, and waited for, before the second.
                second = [i for i, c in enumerate(calls) if c.startswith("wine ")][1]
                self.assertEqual(calls[second - 3:second],
                                 ["wineserver -k", "wineserver -w", "wineserver -p300"], calls)
                if rc:
                    self.assertIn("starting Wine in %s failed (wine exited with status 1," % self.prefix,
                                  proc.stderr)
                    self.assertEqual(proc.stderr.count("noise of a start that ended with 1"), 2, proc.stderr)

    def test_a_prefix_that_was_there_keeps_its_files_and_its_running_server(self):
        (self.prefix / "drive_c").mkdir(parents=True)
        (self.prefix / "drive_c" / "mine.txt").write_text("kept")
        # server status 2: a server of the prefix ran already; it is not stopped
        for server_status, rc, starts in ((0, 0, 2), (2, 1, 1)):
            with self.subTest(server_status=server_status):
                (self.prefix / ".kovi-wine-ready").unlink(missing_ok=True)
                proc, calls = self.run_tool("wine-start", statuses=(1, 0), server_status=server_status)
                self.assertEqual(proc.returncode, rc, proc)
                self.assertEqual(self.first_starts(calls), ["wine first start, drive_c present"] * starts)
                self.assertEqual("wineserver -k" in calls, starts == 2, calls)
                self.assertEqual((self.prefix / "drive_c" / "mine.txt").read_text(), "kept")

    def test_wine_exec_keeps_the_note_off_the_programs_streams(self):
        proc, calls = self.run_tool("wine-exec", "prog.exe", "info", statuses=(1, 0))
        self.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, "program prog.exe info\n", ""))
        self.assertEqual(len(self.first_starts(calls)), 2)
        self.assertIn("starting it once more", (self.prefix / "kovi-wine-start.log").read_text())
        # Made ready, the prefix is not started again.
        proc, calls = self.run_tool("wine-exec", "prog.exe", server_status=2)
        self.assertEqual((proc.returncode, proc.stderr, self.first_starts(calls)), (0, "", []))

    def test_wine_stop_returns_once_the_server_has_ended(self):
        self.prefix.mkdir()
        proc, calls = self.run_tool("wine-stop")
        self.assertEqual((proc.returncode, calls), (0, ["wineserver -k", "wineserver -w"]))


if __name__ == "__main__":
    unittest.main()
