"""The command front end as a user meets it: info and the usage text."""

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
