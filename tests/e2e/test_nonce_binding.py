"""The nonce binds a record to one run exactly: no record written for another nonce is
ever recognised. On the host build a nonce of bytes that are not UTF-8 is stored as those
very bytes; on the Windows build a nonce that is not well-formed UTF-16 has no record at
all and is refused."""

import os
import unittest

from harness import HelperTestCase, helper, record, requires_child, result_line

ILL_FORMED = "nonce is not well-formed UTF-16"


class NonceTestCase(HelperTestCase):
    def setUp(self):
        super().setUp()
        self.result = self.tmp / "result"
        self.completion = self.tmp / "completion"


@unittest.skipIf(helper().is_windows, "byte arguments")
class StrayByteNonceTest(NonceTestCase):
    NONCES = (b"N\x80", b"\xff\xfe", b"\xed\xa0\x80", b"\xc3(", b"\xf0\x9f\x98", b"a\xc3\xa9\x80")

    def test_complete_stores_the_nonce_as_its_own_bytes(self):
        for nonce in self.NONCES:
            with self.subTest(nonce=nonce):
                r = self.helper.run(["complete", self.completion, nonce, "SUCCEEDED"])
                self.assertRun(r, rc=0, stdout=b"", stderr=b"")
                self.assertEqual(self.completion.read_bytes(), record(nonce, "SUCCEEDED"))

    def test_self_normal_failure_stores_the_variable_as_its_own_bytes(self):
        # "N" and the byte 0x80, as the environment hands it over.
        env = self.helper.env(extra={"KOVI_COMPLETION_FILE": os.fspath(self.completion),
                                     "KOVI_COMPLETION_NONCE": os.fsdecode(b"N\x80")})
        r = self.helper.run(["self-normal-failure"], env=env)
        self.assertRun(r, rc=1, stdout=b"", stderr=b"")
        self.assertEqual(self.completion.read_bytes(), record(b"N\x80", "FAILED"))

    def test_only_the_record_of_the_very_same_bytes_counts(self):
        h = self.helper
        write_own = ['/bin/sh', '-c', 'printf "KOVI_COMPLETE_V1 %s SUCCEEDED\\n" "$KOVI_COMPLETION_NONCE"'
                     ' > "$KOVI_COMPLETION_FILE"']
        write_lenient = ['/bin/sh', '-c', 'printf "KOVI_COMPLETE_V1 N\\357\\277\\275 SUCCEEDED\\n"'
                         ' > "$KOVI_COMPLETION_FILE"']
        cases = (
            ("complete for another byte", [h.exe_path, "complete", self.completion, b"N\x81", "SUCCEEDED"], False),
            ("complete for the same byte", [h.exe_path, "complete", self.completion, b"N\x80", "SUCCEEDED"], True),
            ("the record written from the variable", write_own, True),
            ("U+FFFD in place of the byte", write_lenient, False),
        )
        for name, child, valid in cases:
            with self.subTest(name):
                r = h.run(["run", self.result, self.completion, b"N\x80", "--", *child])
                self.assertRun(r, rc=0, stdout=b"", stderr=b"")
                self.assertEqual(self.result.read_bytes(), result_line(0, "SUCCEEDED", valid))


@unittest.skipUnless(helper().is_windows, "UTF-16 command lines")
@requires_child
class IllFormedNonceTest(NonceTestCase):
    """Lone surrogates reach the helper through the test child, which starts it with
    \\uXXXX in its operands turned into code units."""

    def start(self, *args):
        return self.helper.run_child(["start-escaped", self.helper.exe_path, *args])

    def test_run_refuses_it_before_it_deletes_or_starts_anything(self):
        # Before the mend both nonces were stored as "A" U+FFFD: this record counted.
        self.completion.write_bytes(record("A\ufffd".encode(), "SUCCEEDED"))
        self.result.write_bytes(b"the result of an earlier run\n")
        before = self.tree()
        r = self.start("run", self.helper.path(self.result), self.helper.path(self.completion), "A\\ud800",
                       "--", self.helper.exe_path, "complete", self.helper.path(self.completion), "A\\ud801",
                       "SUCCEEDED")
        self.assertFailLine(r, ILL_FORMED)
        self.assertEqual(self.tree(), before)

    def test_complete_refuses_it_after_the_outcome_check(self):
        target = self.helper.path(self.completion)
        for nonce, outcome, message in (("A\\ud801", "SUCCEEDED", ILL_FORMED), ("\\udc80", "FAILED", ILL_FORMED),
                                        ("A\\ud801", "UNKNOWN", "completion outcome must be SUCCEEDED or FAILED")):
            with self.subTest(nonce=nonce, outcome=outcome):
                self.assertFailLine(self.start("complete", target, nonce, outcome), message)
                self.assertEqual(self.tree(), {})
        # A pair of surrogates is well formed, and stored as its four bytes.
        r = self.start("complete", target, "\\ud83d\\ude00", "SUCCEEDED")
        self.assertRun(r, rc=0, stdout=b"", stderr=b"")
        self.assertEqual(self.completion.read_bytes(), record("\U0001F600".encode(), "SUCCEEDED"))
