"""A batch file as the child of run (Windows build under Wine only).

Windows hands a batch file's command line to the command interpreter, which reads & | < >
^ % and quotes by its own rules. The helper starts the interpreter itself with a line
quoted for it, so that every argument reaches the batch file as one argument and none can
run a command; what cannot be passed safely is refused before anything starts.

The recording batch file writes each of %1 to %9 as the interpreter hands it over, quotes
included, one line each, to args.txt in the current directory. It uses %1 to %9 as they
are, never %~1: an argument that the helper failed to keep in quotes would therefore run as
a command of its own here, and every such argument below would create the file "marker".

Percent signs: Wine's cmd.exe expands them differently from Windows' (it turns %% into %,
expands what it finds again and makes an undefined variable empty), so under Wine no quoting
keeps %PATH% from expanding. For arguments with % these tests check only that nothing is
injected and that the batch file gets the right number of arguments; that % reaches the
batch file unexpanded on Windows is checked by the unit tests of the interpreter's line,
not here.
"""

import json
import unittest

from harness import HelperTestCase, helper

RECORDER = "@echo off\r\n" + "".join(f">>args.txt echo:%{n}\r\n" for n in range(1, 10)) + "exit /b 3\r\n"

FAIL_PROFILE = "kovi-windows-native-helper/1"


@unittest.skipUnless(helper().is_windows, "batch files are started through an interpreter on Windows only")
class BatchChildTest(HelperTestCase):
    def setUp(self):
        super().setUp()
        self.result = self.tmp / "result.json"
        (self.tmp / "rec.bat").write_bytes(RECORDER.encode("ascii"))

    def run_batch(self, program, *args):
        return self.helper.run(["run", self.result, self.tmp / "done.txt", "n-1", "--", program, *args],
                               cwd=self.tmp)

    def recorded(self):
        """What the batch file saw as %1 .. %9 ("" for an argument it did not get)."""
        lines = (self.tmp / "args.txt").read_bytes().decode("ascii").split("\r\n")
        self.assertEqual(lines[-1], "")
        self.assertEqual(len(lines), 10)
        return lines[:9]

    def assertRanOnce(self, r):
        """rc 0, quiet, and the result line with the batch file's own exit code."""
        self.assertRun(r, rc=0, stdout=b"", stderr=b"")
        result = json.loads(self.result.read_bytes())
        self.assertEqual((result["exitCode"], result["outcome"]), (3, "UNKNOWN"))
        self.assertFalse((self.tmp / "marker").exists(), "an argument ran as a command")

    def assertRefused(self, r, message):
        self.assertRun(r, rc=1, stdout=b"", stderr=self.helper.lines(json.dumps(
            {"profile": FAIL_PROFILE, "status": "FAIL", "error": message}, separators=(",", ":"))))
        self.assertFalse((self.tmp / "args.txt").exists(), "the batch file ran")
        self.assertFalse(self.result.exists())

    def test_each_argument_reaches_the_batch_file_as_one_quoted_argument(self):
        # (argument, what the batch file sees as its %n)
        runs = (
            (("a&b", '"a&b"'),
             ('x" & echo injected>marker & "', '"x"" & echo injected>marker & """'),
             ("|echo injected>marker", '"|echo injected>marker"'),
             ("^&echo injected>marker", '"^&echo injected>marker"'),
             (">marker", '">marker"'),
             ("a b", '"a b"'),
             ('"quoted"', '"""quoted"""'),
             ("", '""'),
             ("plain-1.0/x:y@z", "plain-1.0/x:y@z")),
            (("<nul", '"<nul"'),
             ("(echo injected>marker)", '"(echo injected>marker)"'),
             ("a,b;c=d", '"a,b;c=d"'),
             ("!OS!", '"!OS!"'),
             ("dir\\", '"dir\\\\"'),
             ("C:\\a\\b", "C:\\a\\b")),
        )
        for cases in runs:
            with self.subTest(arguments=[a for a, _ in cases]):
                (self.tmp / "args.txt").unlink(missing_ok=True)
                # A bare name: found in the current directory, as Windows finds it.
                r = self.run_batch("rec.bat", *(a for a, _ in cases))
                self.assertRanOnce(r)
                seen = [s for _, s in cases]
                self.assertEqual(self.recorded(), seen + [""] * (9 - len(seen)))

    def test_percent_signs_inject_nothing(self):
        # The exact text of these is not checked under Wine (see the top of this file).
        args = ["%PATH%", "100%", "%OS% & echo injected>marker", "%%", "x%%cd:~,%y", "after"]
        r = self.run_batch(self.helper.path(self.tmp / "REC.Bat"), *args)
        self.assertRanOnce(r)
        seen = self.recorded()
        self.assertTrue(all(s.startswith('"') and s.endswith('"') for s in seen[:5]), seen)
        self.assertEqual(seen[5:], ["after", "", "", ""])

    def test_what_cannot_be_passed_is_refused_before_anything_starts(self):
        for argument in ("two\nlines", "a\rb"):
            with self.subTest(argument=argument):
                r = self.run_batch("rec.bat", "ok", argument)
                self.assertRefused(r, "argument 2 cannot be passed to a batch file: it holds a carriage "
                                      "return, a line feed or a NUL")

        (self.tmp / "100%").mkdir()
        (self.tmp / "100%" / "rec.bat").write_bytes(RECORDER.encode("ascii"))
        r = self.run_batch(self.helper.path(self.tmp / "100%" / "rec.bat"), "ok")
        self.assertRefused(r, "the batch file path cannot be passed safely: it holds a double quote, "
                              "a percent sign or a caret")
        self.assertFalse((self.tmp / "100%" / "args.txt").exists())


if __name__ == "__main__":
    unittest.main()
