"""The command front end as a user meets it: info and the usage text."""

import json
import pathlib

from harness import HelperTestCase

INFO_LINE = '{"profile":"kovi-windows-native-helper/1","status":"PASS","architecture":"x64"}'

USAGE_LINES = (
    "Usage:",
    "  kovi-native-helper info",
    "  kovi-native-helper durability-probe <directory>",
    "  kovi-native-helper complete <file> <nonce> <SUCCEEDED|FAILED>",
    "  kovi-native-helper run <result> <completion> <nonce> -- <exe> [args...]",
)


class CommandLineTest(HelperTestCase):
    def test_info_reports_pass_on_stdout(self):
        r = self.helper.run(["info"])
        self.assertRun(r, rc=0, stdout=self.helper.lines(INFO_LINE), stderr=b"")

    def test_no_arguments_gives_usage_on_stderr_and_64(self):
        r = self.helper.run([])
        self.assertRun(r, rc=64, stdout=b"", stderr=self.helper.lines(*USAGE_LINES))

    def test_command_lines_that_match_no_command_give_usage_and_64(self):
        # Words are matched by exact length and code units; counts are exact.
        unmatched = [
            ["info", "x"],
            ["INFO"],
            ["Info"],
            [" info"],
            ["info "],
            ["help"],
            ["--help"],
            ["/?"],
            ["-h"],
            ["durability-probe"],
            ["durability-probe", "a", "b"],
            ["complete", "f", "n"],
            ["complete", "f", "n", "SUCCEEDED", "x"],
            ["self-normal-failure", "x"],
            ["self-terminated", "x"],
            ["run", "r", "c", "n", "--"],
            ["run", "r", "c", "n", "x", "--", "child"],
            ["run", "r", "c", "n", "-", "child", "x"],
            ["Run", "r", "c", "n", "--", "child"],
            [""],
        ]
        for args in unmatched:
            with self.subTest(args=args):
                r = self.helper.run(args)
                self.assertRun(r, rc=64, stdout=b"", stderr=self.helper.lines(*USAGE_LINES))

    def test_streams_use_the_builds_line_end(self):
        r = self.helper.run(["info"])
        expected_end = b"\r\n" if self.helper.is_windows else b"\n"
        self.assertTrue(r.stdout.endswith(b"}" + expected_end), r)
        self.assertEqual(r.stdout.count(b"\n"), 1, r)
        r = self.helper.run([])
        self.assertEqual(r.stderr.count(expected_end), len(USAGE_LINES), r)
        if not self.helper.is_windows:
            self.assertNotIn(b"\r", r.stderr)

    def test_a_failure_is_one_fail_line_with_the_message_escaped(self):
        # An outcome word with a quote, a backslash and a tab is refused with a fixed
        # message; the FAIL line is one JSON line on standard error.
        r = self.helper.run(["complete", pathlib.Path(self.tmp / "c"), "n", 'X"\\\t'])
        self.assertRun(r, rc=1, stdout=b"")
        self.assertTrue(r.stderr.endswith(self.helper.nl), r)
        line = r.stderr[: -len(self.helper.nl)]
        self.assertNotIn(b"\n", line)
        self.assertEqual(
            json.loads(line),
            {"profile": "kovi-windows-native-helper/1", "status": "FAIL",
             "error": "completion outcome must be SUCCEEDED or FAILED"})
        self.assertFalse((self.tmp / "c").exists())
