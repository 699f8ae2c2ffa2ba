"""Bad input end to end: operands at the length limits and full of control characters,
completion files at and over the read limit, directories where files belong, a
completion file still held when the child has gone, and a helper started without one of
its standard streams.

Every case must give the documented answer: the result line or one FAIL line, the right
exit code, no crash (a crash shows as a negative exit code or a missing line), and no
file changed beyond what the commands document.

Lengths: the nonce and the paths are 32,000 characters long. The whole command line of
a Windows process is limited to 32,767 characters, so each start holds one such operand,
never two, and its other operands are short; assertFitsCommandLine() checks that every
line built here fits, the child's line of a run included.
"""

import json
import os
import re

import report_schemas
from harness import HelperTestCase, record, requires_child, result_line

READ_LIMIT = 1048576
LONG = 32000
WINDOWS_COMMAND_LINE_LIMIT = 32767

# C0 controls without NUL (no command line or environment value can hold it), DEL, and the
# C1 controls.
CONTROLS = "".join(map(chr, [*range(0x01, 0x20), 0x7F, *range(0x80, 0xA0)]))
# The controls that Windows refuses in file names.
NAME_CONTROLS = "".join(map(chr, range(0x01, 0x20)))


class BadInputTestCase(HelperTestCase):
    def assertResultFile(self, result, path, exit_code, outcome, valid):
        """A run that ended well: exit code 0, nothing on either stream, and the one result
        line in the result file."""
        self.assertRun(result, rc=0, stdout=b"", stderr=b"")
        self.assertEqual(path.read_bytes(), result_line(exit_code, outcome, valid))

    def assertFitsCommandLine(self, args):
        """The Windows command line of the helper started with args (and, for run, that of
        its child) stays within the limit, counting a space and two quotes per argument."""
        def length(program, arguments):
            return sum(len(str(a)) + 3 for a in [program, *arguments])
        exe = self.helper.exe_path
        lines = [length(exe, [self.helper.path(a) if isinstance(a, os.PathLike) else a for a in args])]
        if args[0] == "run":
            child = args[args.index("--") + 1:]
            lines.append(length(child[0], child[1:]))
        self.assertLess(max(lines), WINDOWS_COMMAND_LINE_LIMIT, "the test's own command line is too long")

    def path_of_length(self, length, name="x"):
        """A path below the temporary directory, in the build's own form (str), that is
        exactly length characters long: directory names of 200 characters, as real ones
        can be, ending in a file name that begins with name. None of the directories
        exists."""
        path = self.helper.path(self.tmp)
        sep = "\\" if self.helper.is_windows else "/"
        while length - len(path) - 1 > 201 + len(name):
            path += sep + "d" * 200
        path += sep + name
        path += "f" * (length - len(path))
        self.assertEqual(len(path), length)
        return path


class LongOperandTest(BadInputTestCase):
    NONCE = ("n-0123456789-\u00e9\u65e5" * LONG)[:LONG]

    def test_a_nonce_of_32000_characters_is_stored_whole(self):
        completion = self.tmp / "completion"
        args = ["complete", completion, self.NONCE, "SUCCEEDED"]
        self.assertFitsCommandLine(args)
        self.assertRun(self.helper.run(args), rc=0, stdout=b"", stderr=b"")
        self.assertEqual(completion.read_bytes(), record(self.NONCE, "SUCCEEDED"))

        # Through run, the nonce reaches the child in its environment.
        result = self.tmp / "result"
        args = ["run", result, completion, self.NONCE, "--", self.helper.exe_path, "self-normal-failure"]
        self.assertFitsCommandLine(args)
        self.assertResultFile(self.helper.run(args), result, 1, "FAILED", True)
        self.assertEqual(completion.read_bytes(), record(self.NONCE, "FAILED"))
        self.assertEqual(sorted(self.tree()), ["completion", "result"])

    def fail_pattern(self, operation):
        # The host build's POSIX layer reports a name too long as Windows' 206
        # (ERROR_FILENAME_EXCED_RANGE); under Wine the code is the platform's own.
        code = r"\d+" if self.helper.is_windows else "206"
        return re.compile(f"{operation} failed with Win32 error {code}")

    def test_a_path_of_32000_characters_is_refused_at_the_open(self):
        long = self.path_of_length(LONG)
        args = ["complete", long, "n", "SUCCEEDED"]
        self.assertFitsCommandLine(args)
        self.assertFailLine(self.helper.run(args), self.fail_pattern("CreateFileW"))
        self.assertEqual(self.tree(), {})

    @requires_child
    def test_a_result_path_of_32000_characters_fails_after_the_child_ran(self):
        completion = self.tmp / "completion"
        args = ["run", self.path_of_length(LONG), completion, "n", "--",
                self.helper.child_path, "complete", "SUCCEEDED", "0"]
        self.assertFitsCommandLine(args)
        self.assertFailLine(self.helper.run(args), self.fail_pattern("CreateFileW"))
        self.assertEqual(self.tree(), {"completion": record("n", "SUCCEEDED")})

    def test_a_completion_path_of_32000_characters_reaches_the_child(self):
        # The child (the helper itself) gets the path in its environment, cannot write
        # it and says so on the shared standard error; the run judges the exit code alone.
        result = self.tmp / "result"
        args = ["run", result, self.path_of_length(LONG), "n", "--", self.helper.exe_path, "self-normal-failure"]
        self.assertFitsCommandLine(args)
        self.assertFailLine(self.helper.run(args), self.fail_pattern("CreateFileW"), rc=0)
        self.assertEqual(self.tree(), {"result": result_line(1, "UNKNOWN", False)})

    def test_a_probe_directory_of_32000_characters_is_refused(self):
        long = self.path_of_length(LONG, name="probe")
        args = ["durability-probe", long]
        self.assertFitsCommandLine(args)
        error = self.assertFailLine(self.helper.run(args), re.compile(r"create_directories: .+: \".+\"", re.S))
        self.assertTrue(error.endswith(f': "{long}"'), error[-100:])
        # Directories made before the failure may stay; no file is written.
        self.assertTrue(all(content is None for content in self.tree().values()))


class ControlCharacterTest(BadInputTestCase):
    def test_a_nonce_of_control_characters_is_stored_unchanged(self):
        completion = self.tmp / "completion"
        self.assertRun(self.helper.run(["complete", completion, CONTROLS, "FAILED"]), rc=0, stdout=b"", stderr=b"")
        self.assertEqual(completion.read_bytes(), record(CONTROLS, "FAILED"))

        result = self.tmp / "result"
        r = self.helper.run(["run", result, completion, CONTROLS, "--",
                             self.helper.exe_path, "self-normal-failure"])
        self.assertResultFile(r, result, 1, "FAILED", True)
        self.assertEqual(completion.read_bytes(), record(CONTROLS, "FAILED"))

    @requires_child
    def test_child_arguments_of_control_characters_arrive_unchanged(self):
        report = self.tmp / "report.json"
        result = self.tmp / "result"
        arguments = [CONTROLS, *CONTROLS, "", " ", '"', "\\", '\\"\t\\']
        r = self.helper.run(["run", result, self.tmp / "completion", "n", "--",
                             self.helper.child_path, "report", report, *arguments])
        self.assertResultFile(r, result, 0, "SUCCEEDED", False)
        self.assertEqual(json.loads(report.read_bytes())["arguments"], arguments)

    @requires_child
    def test_file_names_of_control_characters(self):
        # POSIX file names may hold every control character; Windows refuses them with
        # ERROR_INVALID_NAME (123) and nothing is created.
        name = "c" + NAME_CONTROLS
        target = self.tmp / name
        r = self.helper.run(["complete", target, "n", "SUCCEEDED"])
        if self.helper.is_windows:
            self.assertFailLine(r, "CreateFileW failed with Win32 error 123")
            self.assertEqual(self.tree(), {})
        else:
            self.assertRun(r, rc=0, stdout=b"", stderr=b"")
            self.assertEqual(self.tree(), {name: record("n", "SUCCEEDED")})
        target.unlink(missing_ok=True)

        # The result path of a run is written after the child has run.
        completion = self.tmp / "completion"
        r = self.helper.run(["run", target, completion, "n", "--",
                             self.helper.child_path, "complete", "SUCCEEDED", "0"])
        if self.helper.is_windows:
            self.assertFailLine(r, "CreateFileW failed with Win32 error 123")
            self.assertEqual(self.tree(), {"completion": record("n", "SUCCEEDED")})
        else:
            self.assertResultFile(r, target, 0, "SUCCEEDED", True)
            self.assertEqual(sorted(self.tree()), sorted(["completion", name]))

    def test_a_failure_message_of_control_characters_is_one_line(self):
        # The probe's directory creation names the directory in its message.
        (self.tmp / "a-file").write_bytes(b"in the way")
        directory = self.helper.path(self.tmp / "a-file" / "sub") + CONTROLS
        error = self.assertFailLine(self.helper.run(["durability-probe", directory]),
                                    re.compile(r"create_directories: .+: \".+\"", re.S))
        self.assertTrue(error.endswith(f': "{directory}"'), repr(error))
        self.assertEqual(self.tree(), {"a-file": b"in the way"})


@requires_child
class CompletionFileTest(BadInputTestCase):
    def setUp(self):
        super().setUp()
        self.result = self.tmp / "result"
        self.completion = self.tmp / "completion"

    def run_child(self, *child, completion=None, result=None, nonce="n"):
        completion = self.completion if completion is None else completion
        result = self.result if result is None else result
        return self.helper.run(["run", result, completion, nonce, "--", self.helper.child_path, *child])

    def test_a_completion_file_at_and_over_the_read_limit_is_not_a_record(self):
        # No nonce that fits a command line makes a record of 1 MiB, so both files hold
        # the FAILED record followed by filler: neither counts, whichever size; the exact
        # limit is checked by the unit tests and the fuzz target of the outcome.
        exact = self.tmp / "exact"
        exact.write_bytes(record("n", "FAILED"))
        self.assertResultFile(self.run_child("copy", exact, self.completion, "1"), self.result, 1, "FAILED", True)
        for size in (READ_LIMIT, READ_LIMIT + 1):
            source = self.tmp / f"source-{size}"
            source.write_bytes(record("n", "FAILED").ljust(size, b"x"))
            for code, outcome in ((1, "UNKNOWN"), (0, "SUCCEEDED")):
                with self.subTest(size=size, exit_code=code):
                    r = self.run_child("copy", source, self.completion, str(code))
                    self.assertResultFile(r, self.result, code, outcome, False)
                    # Read, never changed: the file is still the child's.
                    self.assertEqual(self.completion.read_bytes(), source.read_bytes())

    def test_a_completion_path_that_is_a_directory(self):
        (self.completion / "inside").mkdir(parents=True)
        (self.completion / "inside" / "file").write_bytes(b"kept")
        before = self.tree()
        # The child's complete cannot open a directory (5); its test child ends with 70.
        r = self.run_child("complete", "SUCCEEDED", "0")
        self.assertEqual(r.rc, 0, repr(r))
        self.assertIn(b'"error":"CreateFileW failed with Win32 error 5"}', r.stderr)
        self.assertEqual(self.result.read_bytes(), result_line(70, "UNKNOWN", False))
        r = self.run_child("exit", "0")
        self.assertResultFile(r, self.result, 0, "SUCCEEDED", False)
        self.assertEqual(self.tree(), {**before, "result": result_line(0, "SUCCEEDED", False)})

    def test_a_result_path_that_is_a_directory(self):
        (self.result / "inside").mkdir(parents=True)
        (self.result / "inside" / "file").write_bytes(b"kept")
        before = self.tree()
        self.assertFailLine(self.run_child("complete", "SUCCEEDED", "0"), "CreateFileW failed with Win32 error 5")
        self.assertEqual(self.tree(), {**before, "completion": record("n", "SUCCEEDED")})

    def test_a_completion_file_held_by_a_descendant_when_the_child_exits(self):
        # The child leaves the FAILED record, starts a descendant that holds the file
        # without sharing for ten minutes, and exits with 1. The run ends the descendant
        # when it closes the job, before it reads the file: the record counts. A read
        # while the file was still held would fail and give UNKNOWN.
        ready = self.tmp / "ready"
        r = self.run_child("leave-holder", "FAILED", "1", ready)
        self.assertResultFile(r, self.result, 1, "FAILED", True)
        self.assertEqual(self.completion.read_bytes(), record("n", "FAILED"))
        if not self.helper.is_windows:
            self.assertFalse(os.path.exists(f"/proc/{int(ready.read_text())}"), "the descendant is still there")

    def test_twenty_runs_whose_descendant_holds_the_completion_file_all_count_the_record(self):
        # The run waits until the job has no process left before it reads the file,
        # so the holder's end can never be overtaken by the read.
        for attempt in range(20):
            with self.subTest(attempt=attempt):
                r = self.run_child("leave-holder", "SUCCEEDED", "0", self.tmp / f"ready-{attempt}")
                self.assertResultFile(r, self.result, 0, "SUCCEEDED", True)


class ClosedStandardStreamTest(BadInputTestCase):
    """The helper started with standard input, output or error closed: what it would
    write to a closed stream is lost, nothing else changes, and a file the helper opens
    (which gets the lowest free descriptor, the closed stream's) never receives a line
    meant for that stream."""

    STREAMS = ("standard input", "standard output", "standard error")

    def start(self, args, closed, stdin=b""):
        """Starts the helper with the stream numbered closed (0, 1 or 2) closed."""
        result = self.helper.run_program(self.helper.exe_host_path, args, stdin=None if closed == 0 else stdin,
                                         closed=closed)
        report_schemas.check_start(self.helper, args, result)
        return result

    def expect(self, closed, stdout=b"", stderr=b""):
        """The streams as they arrive, given which one is closed."""
        return (b"" if closed == 1 else stdout), (b"" if closed == 2 else stderr)

    def test_commands_without_a_result_file(self):
        h = self.helper
        info = h.lines('{"profile":"kovi-windows-native-helper/1","status":"PASS","architecture":"x64"}')
        probe = h.lines('{"profile":"kovi-windows-native-helper/1","status":"PASS",'
                        '"check":"write-through-publication"}')
        fail = h.lines('{"profile":"kovi-windows-native-helper/1","status":"FAIL",'
                       '"error":"completion outcome must be SUCCEEDED or FAILED"}')
        completion = self.tmp / "completion"
        probed = self.tmp / "probed"
        cases = (
            ("info", ["info"], 0, info, b"", {}),
            ("usage", ["no-such-command"], 64, b"", None, {}),
            ("FAIL", ["complete", completion, "n", "BAD"], 1, b"", fail, {}),
            ("complete", ["complete", completion, "n", "SUCCEEDED"], 0, b"", b"",
             {"completion": record("n", "SUCCEEDED")}),
            ("probe", ["durability-probe", probed], 0, probe, b"", {"probed": None}),
        )
        for closed in (0, 1, 2):
            for name, args, rc, stdout, stderr, files in cases:
                with self.subTest(closed=self.STREAMS[closed], command=name):
                    r = self.start(args, closed)
                    self.assertEqual(r.rc, rc, repr(r))
                    expected_out, expected_err = self.expect(closed, stdout, stderr)
                    self.assertEqual(r.stdout, expected_out, repr(r))
                    if stderr is None:  # the usage text
                        self.assertEqual(r.stderr.startswith(b"Usage:"), closed != 2, repr(r))
                    else:
                        self.assertEqual(r.stderr, expected_err, repr(r))
                    self.assertEqual(self.tree(), files)
                    completion.unlink(missing_ok=True)
                    if probed.exists():
                        probed.rmdir()

    @requires_child
    def test_run_hands_the_child_what_the_helper_has(self):
        h = self.helper
        result = self.tmp / "result"
        completion = self.tmp / "completion"
        for closed in (0, 1, 2):
            with self.subTest(closed=self.STREAMS[closed]):
                # The child echoes standard input; it gets the closed stream closed too.
                r = self.start(["run", result, completion, "n", "--", h.child_path, "echo"], closed,
                               stdin=b"ping\n")
                self.assertEqual(r.rc, 0, repr(r))
                stdout, stderr = self.expect(closed, b"" if closed == 0 else h.lines("ping"), h.lines("echo done"))
                self.assertEqual((r.stdout, r.stderr), (stdout, stderr), repr(r))
                self.assertEqual(self.tree(), {"result": result_line(0, "SUCCEEDED", False)})

                # A child that proves its outcome through the helper's complete.
                r = self.start(["run", result, completion, "n", "--", h.child_path, "complete", "FAILED", "1"],
                               closed)
                self.assertEqual((r.rc, r.stdout, r.stderr), (0, b"", b""), repr(r))
                self.assertEqual(self.tree(), {"result": result_line(1, "FAILED", True),
                                               "completion": record("n", "FAILED")})

                # A failure after the child has run: the FAIL line, if standard error is there.
                (self.tmp / "result-dir").mkdir()
                r = self.start(["run", self.tmp / "result-dir", completion, "n", "--", h.child_path, "exit", "0"],
                               closed)
                self.assertEqual(r.rc, 1, repr(r))
                self.assertEqual((r.stdout, r.stderr), self.expect(closed, b"", h.lines(
                    '{"profile":"kovi-windows-native-helper/1","status":"FAIL",'
                    '"error":"CreateFileW failed with Win32 error 5"}')), repr(r))
                self.assertEqual(self.tree(), {"result": result_line(1, "FAILED", True), "result-dir": None})
                (self.tmp / "result-dir").rmdir()
                result.unlink()
