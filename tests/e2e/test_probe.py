"""durability-probe as a user meets it: the directories it makes, what it leaves behind,
its PASS line, and its FAIL line for a directory that cannot be made."""

import json
import os
import subprocess
import unittest

from harness import HelperTestCase, helper


def helper_is_windows():
    return helper().is_windows

PASS_LINE = '{"profile":"kovi-windows-native-helper/1","status":"PASS","check":"write-through-publication"}'


class DurabilityProbeTest(HelperTestCase):
    def setUp(self):
        super().setUp()
        self.sep = "\\" if self.helper.is_windows else "/"

    # What a start did ------------------------------------------------------------------

    def assertPasses(self, operand, cwd=None):
        r = self.helper.run(["durability-probe", operand], cwd=cwd)
        self.assertRun(r, rc=0, stdout=self.helper.lines(PASS_LINE), stderr=b"")

    def failureMessage(self, operand, cwd=None):
        """Runs a probe that must fail; checks that standard error holds exactly one FAIL
        line and nothing else, and returns the message as a JSON parser reads it."""
        r = self.helper.run(["durability-probe", operand], cwd=cwd)
        self.assertRun(r, rc=1, stdout=b"")
        nl = self.helper.nl
        self.assertTrue(r.stderr.endswith(nl), r)
        line = r.stderr[: -len(nl)]
        self.assertNotIn(b"\n", line, r)
        self.assertNotIn(b"\r", line, r)
        report = json.loads(line)
        self.assertEqual(list(report), ["profile", "status", "error"], r)
        self.assertEqual(report["profile"], "kovi-windows-native-helper/1")
        self.assertEqual(report["status"], "FAIL")
        return report["error"]

    def operand(self, *parts):
        return self.helper.path(self.tmp.joinpath(*parts))

    def assertEmptyDirectory(self, path):
        self.assertTrue(path.is_dir(), path)
        self.assertEqual(os.listdir(path), [], path)

    # Passes ----------------------------------------------------------------------------

    def test_makes_every_missing_level_and_leaves_them_empty(self):
        self.assertPasses(self.operand("a", "b", "c"))
        self.assertEqual(os.listdir(self.tmp), ["a"])
        self.assertEqual(os.listdir(self.tmp / "a"), ["b"])
        self.assertEqual(os.listdir(self.tmp / "a" / "b"), ["c"])
        self.assertEmptyDirectory(self.tmp / "a" / "b" / "c")

    def test_existing_empty_directory_stays_empty(self):
        self.assertPasses(self.operand())
        self.assertEmptyDirectory(self.tmp)
        self.assertPasses(self.operand())  # and a second probe passes there too
        self.assertEmptyDirectory(self.tmp)

    def test_leaves_other_files_of_the_directory_alone(self):
        (self.tmp / "kovi-committed-1-1").write_bytes(b"someone else's")
        self.assertPasses(self.operand())
        self.assertEqual(os.listdir(self.tmp), ["kovi-committed-1-1"])
        self.assertEqual((self.tmp / "kovi-committed-1-1").read_bytes(), b"someone else's")

    def test_trailing_separator(self):
        separators = [self.sep] + (["/"] if self.helper.is_windows else [])
        for i, separator in enumerate(separators):
            with self.subTest(separator=separator):
                self.assertPasses(self.operand(f"t{i}") + separator)
                self.assertEmptyDirectory(self.tmp / f"t{i}")

    def test_relative_directory_resolves_against_the_current_directory(self):
        self.assertPasses(f"rel{self.sep}sub", cwd=self.tmp)
        self.assertEmptyDirectory(self.tmp / "rel" / "sub")
        self.assertPasses(".", cwd=self.tmp / "rel")
        self.assertEqual(os.listdir(self.tmp / "rel"), ["sub"])

    @unittest.skipUnless(helper_is_windows(), "drive designators are Windows' own")
    def test_drive_relative_directory(self):
        drive = self.helper.path(self.tmp)[:2]  # "Z:", the drive of the current directory
        self.assertPasses(drive, cwd=self.tmp)  # the names follow the bare drive directly
        self.assertEqual(os.listdir(self.tmp), [])
        self.assertPasses(drive + "drel\\sub", cwd=self.tmp)
        self.assertEmptyDirectory(self.tmp / "drel" / "sub")

    # Failures --------------------------------------------------------------------------

    def assertCreationFails(self, operand, cause, cwd=None):
        """The probe fails in the directory creation with the description of cause: an
        errno name on POSIX; on Windows the Win32 error of the directory call that
        failed, described by the system (Wine's text or that of Windows itself)."""
        descriptions = {
            "ENOTDIR": ("Not a directory",),
            "ENOENT": ("No such file or directory",),
            "ERROR_PATH_NOT_FOUND": ("Path not found", "The system cannot find the path specified"),
            "ERROR_ALREADY_EXISTS": ("File already exists", "Cannot create a file when that file already exists"),
            "ERROR_INVALID_NAME": ("Invalid name", "The filename, directory name, or volume label syntax is incorrect"),
        }
        message = self.failureMessage(operand, cwd=cwd)
        self.assertIn(message, [f'create_directories: {d}: "{operand}"' for d in descriptions[cause]])

    def test_regular_file_as_or_on_the_way_to_the_directory(self):
        (self.tmp / "file").write_bytes(b"content")
        windows = self.helper.is_windows
        for operand, cause in ((self.operand("file"), "ERROR_ALREADY_EXISTS" if windows else "ENOTDIR"),
                               (self.operand("file", "sub", "deeper"), "ERROR_PATH_NOT_FOUND" if windows else "ENOTDIR")):
            with self.subTest(operand=operand):
                self.assertCreationFails(operand, cause)
                self.assertEqual(os.listdir(self.tmp), ["file"])
                self.assertEqual((self.tmp / "file").read_bytes(), b"content")

    def test_quotes_and_backslashes_of_the_operand_come_back_exactly(self):
        (self.tmp / "file").write_bytes(b"content")
        # A double quotation mark and a backslash in one name: an ordinary name on POSIX.
        # On Windows a backslash separates and a quotation mark is not allowed in a name,
        # so there the directory call fails at the first name that holds one.
        operand = self.operand("file") + self.sep + 'we"ird\\name' + self.sep + '"'
        self.assertCreationFails(operand, "ERROR_INVALID_NAME" if self.helper.is_windows else "ENOTDIR")
        self.assertEqual(os.listdir(self.tmp), ["file"])

    def test_empty_operand_is_path_not_found(self):
        self.assertCreationFails("", "ERROR_PATH_NOT_FOUND" if self.helper.is_windows else "ENOENT", cwd=self.tmp)
        self.assertEqual(os.listdir(self.tmp), [])

    @unittest.skipUnless(helper_is_windows(), "drives are Windows'")
    def test_a_drive_that_does_not_exist_is_path_not_found(self):
        # Wine's prefixes have C: and Z: (and drives for mounted media), never Q:.
        self.assertCreationFails("Q:\\nope\\x", "ERROR_PATH_NOT_FOUND")

    @unittest.skipIf(hasattr(os, "geteuid") and os.geteuid() == 0,
                     "the superuser writes into read-only directories")
    def test_read_only_directory_fails_at_the_pending_file(self):
        (self.tmp / "ro").mkdir()
        os.chmod(self.tmp / "ro", 0o555)
        self.addCleanup(os.chmod, self.tmp / "ro", 0o755)
        self.assertEqual(self.failureMessage(self.operand("ro")),
                         "CreateFileW failed with Win32 error 5")
        self.assertEmptyDirectory(self.tmp / "ro")

    def test_a_full_disk_fails_at_the_pending_file_and_leaves_nothing(self):
        # A pending file the probe created but could not fill used to stay behind.
        full = self.tmp / "full"
        full.mkdir()
        if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", os.fspath(full)],
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("no small file system can be mounted here")
        self.addCleanup(subprocess.run, ["umount", "-l", os.fspath(full)], check=True)
        filler = os.open(full / "filler", os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            while os.write(filler, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass  # full
        finally:
            os.close(filler)
        self.assertEqual(self.failureMessage(self.operand("full")), "WriteFile failed with Win32 error 112")
        self.assertEqual(sorted(os.listdir(full)), ["filler"])


if __name__ == "__main__":
    unittest.main()
