"""The child side of the completion protocol as a user meets it: complete,
self-normal-failure and self-terminated, with real files and real exit codes."""

import re
import time

from harness import HelperTestCase, record, requires_child

MISSING_ENVIRONMENT = "managed completion environment is missing"
BAD_OUTCOME = "completion outcome must be SUCCEEDED or FAILED"


class CompletionTestCase(HelperTestCase):
    def assertFailure(self, result, message):
        """Exit code 1, nothing on standard output, and one FAIL line whose error is message."""
        return self.assertFailLine(result, message)

    def assertQuietSuccess(self, result, rc=0):
        self.assertRun(result, rc=rc, stdout=b"", stderr=b"")

    def managed_env(self, file=None, nonce=None):
        """The environment of a child of run: the completion variables given (None: unset)."""
        return self.helper.env(extra={"KOVI_COMPLETION_FILE": file, "KOVI_COMPLETION_NONCE": nonce})


class CompleteTest(CompletionTestCase):
    def test_records_for_an_empty_nonce_are_28_and_25_bytes(self):
        for outcome, size in (("SUCCEEDED", 28), ("FAILED", 25)):
            with self.subTest(outcome=outcome):
                path = self.tmp / f"empty-{outcome}"
                self.assertQuietSuccess(self.helper.run(["complete", path, "", outcome]))
                content = path.read_bytes()
                self.assertEqual(content, b"KOVI_COMPLETE_V1  " + outcome.encode() + b"\n")
                self.assertEqual(len(content), size)

    def test_the_nonce_is_stored_unchanged_as_utf8(self):
        nonces = ["n-1", "two words", " padded ", "line\nfeed", "tab\tand \"quotes\"",
                  "\u00e9t\u00e9", "\u65e5\u672c", "\U0001F600 pair"]
        for i, nonce in enumerate(nonces):
            with self.subTest(nonce=nonce):
                path = self.tmp / f"c{i}"
                self.assertQuietSuccess(self.helper.run(["complete", path, nonce, "SUCCEEDED"]))
                self.assertEqual(path.read_bytes(), record(nonce, "SUCCEEDED"))

    def test_complete_replaces_the_whole_file_and_the_last_writer_wins(self):
        path = self.tmp / "completion"
        path.write_bytes(b"an older content, much longer than any record written here\r\n" * 3)
        self.assertQuietSuccess(self.helper.run(["complete", path, "n", "SUCCEEDED"]))
        self.assertEqual(path.read_bytes(), record("n", "SUCCEEDED"))
        self.assertQuietSuccess(self.helper.run(["complete", path, "m", "FAILED"]))
        self.assertEqual(path.read_bytes(), record("m", "FAILED"))

    def test_an_invalid_outcome_is_refused_before_the_file_is_touched(self):
        (self.tmp / "existing").write_bytes(b"keep me")
        before = self.tree()
        for outcome in ("UNKNOWN", "succeeded", "FAILED ", ""):
            for target in (self.tmp / "missing-dir" / "completion", self.tmp / "existing"):
                with self.subTest(outcome=outcome, target=target.name):
                    self.assertFailure(self.helper.run(["complete", target, "n", outcome]), BAD_OUTCOME)
                    self.assertEqual(self.tree(), before)

    def test_a_file_that_cannot_be_opened_gives_the_windows_code(self):
        (self.tmp / "a-directory").mkdir()
        (self.tmp / "a-file").write_bytes(b"plain")
        before = self.tree()
        cases = (
            ("missing directory", self.tmp / "missing" / "completion", 3),
            ("a file on the way", self.tmp / "a-file" / "completion", 3),
            ("a directory as the file", self.tmp / "a-directory", 5),
        )
        for name, target, code in cases:
            with self.subTest(name):
                self.assertFailure(self.helper.run(["complete", target, "n", "SUCCEEDED"]),
                                   f"CreateFileW failed with Win32 error {code}")
                self.assertEqual(self.tree(), before)

    @requires_child
    def test_a_file_held_without_sharing_by_another_process_gives_32(self):
        path = self.tmp / "completion"
        path.write_bytes(b"held by another process")
        with self.holding(path):
            self.assertFailure(self.helper.run(["complete", path, "n", "SUCCEEDED"]),
                               "CreateFileW failed with Win32 error 32")
            self.assertEqual(path.read_bytes(), b"held by another process")
        # Once the holder is gone, the file can be written again. Under Wine the killed
        # holder's handle is released by the wine server a moment after the process is
        # gone, so the write is tried again for a short while.
        for _ in range(40):
            r = self.helper.run(["complete", path, "n", "SUCCEEDED"])
            if r.rc == 0:
                break
            time.sleep(0.25)
        self.assertQuietSuccess(r)
        self.assertEqual(path.read_bytes(), record("n", "SUCCEEDED"))

    def test_other_operand_counts_are_not_the_commands(self):
        path = self.tmp / "completion"
        for args in (["complete", path, "n"], ["complete", path, "n", "SUCCEEDED", "x"],
                     ["self-normal-failure", path], ["self-terminated", path]):
            with self.subTest(args=[str(a) for a in args]):
                r = self.helper.run(args, env=self.managed_env(self.helper.path(path), "n"))
                self.assertEqual(r.rc, 64, repr(r))
                self.assertEqual(r.stdout, b"")
                self.assertTrue(r.stderr.startswith(b"Usage:"), repr(r))
                self.assertFalse(path.exists())

    # The test child, started apart from the helper and stopped by the test.


class SelfNormalFailureTest(CompletionTestCase):
    def test_writes_the_failed_record_prints_nothing_and_exits_1(self):
        path = self.tmp / "completion"
        path.write_bytes(b"a stale and much longer completion file content\n")
        nonce = "run 7 \u00e9"
        r = self.helper.run(["self-normal-failure"], env=self.managed_env(self.helper.path(path), nonce))
        self.assertQuietSuccess(r, rc=1)
        self.assertEqual(path.read_bytes(), record(nonce, "FAILED"))

    def test_a_missing_variable_writes_nothing(self):
        path = self.tmp / "completion"
        for name, file, nonce in (("only the file", self.helper.path(path), None),
                                  ("only the nonce", None, "n"),
                                  ("neither", None, None)):
            with self.subTest(name):
                r = self.helper.run(["self-normal-failure"], env=self.managed_env(file, nonce))
                self.assertFailure(r, MISSING_ENVIRONMENT)
                self.assertEqual(self.tree(), {})

    def test_a_variable_set_to_empty_text_writes_nothing(self):
        # Whether the platform answers an empty value as unset or as a failed read
        # decides the message; either way nothing is written and the exit code is 1.
        path = self.tmp / "completion"
        either = re.compile(re.escape(MISSING_ENVIRONMENT) + r"|GetEnvironmentVariableW failed with Win32 error \d+")
        for name, file, nonce in (("empty nonce", self.helper.path(path), ""),
                                  ("empty file", "", "n")):
            with self.subTest(name):
                r = self.helper.run(["self-normal-failure"], env=self.managed_env(file, nonce))
                self.assertFailure(r, either)
                self.assertEqual(self.tree(), {})

    def test_a_file_that_cannot_be_opened_is_reported(self):
        path = self.tmp / "missing" / "completion"
        r = self.helper.run(["self-normal-failure"], env=self.managed_env(self.helper.path(path), "n"))
        self.assertFailure(r, "CreateFileW failed with Win32 error 3")
        self.assertEqual(self.tree(), {})


class SelfTerminatedTest(CompletionTestCase):
    def test_ends_with_1_prints_nothing_and_leaves_the_completion_file(self):
        path = self.tmp / "completion"
        path.write_bytes(record("n", "SUCCEEDED"))
        for name, env in (("in a managed environment", self.managed_env(self.helper.path(path), "n")),
                          ("without one", self.managed_env())):
            with self.subTest(name):
                self.assertQuietSuccess(self.helper.run(["self-terminated"], env=env), rc=1)
                self.assertEqual(path.read_bytes(), record("n", "SUCCEEDED"))
                self.assertEqual(sorted(self.tree()), ["completion"])
