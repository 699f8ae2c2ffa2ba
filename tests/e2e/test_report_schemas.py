"""The JSON Schemas of the four lines, and the check that the harness runs on every start:
real lines pass, and a wrong line fails it, so the check cannot pass by checking nothing."""

import harness
import report_schemas as rs
from harness import HelperTestCase

INFO_LINE = b'{"profile":"kovi-windows-native-helper/1","status":"PASS","architecture":"x64"}'
PROBE_LINE = b'{"profile":"kovi-windows-native-helper/1","status":"PASS","check":"write-through-publication"}'
FAIL_LINE = b'{"profile":"kovi-windows-native-helper/1","status":"FAIL","error":"x"}'


def result_line(exit_code=b"0", outcome=b"SUCCEEDED", valid=b"true", extra=b""):
    return (b'{"profile":"kovi-windows-managed-process/1","exitCode":' + exit_code + b',"outcome":"' + outcome
            + b'","completionValid":' + valid + extra + b"}")


# Lines each schema must accept: the edges of what the helper may write.
VALID = [
    (rs.INFO, INFO_LINE),
    (rs.PROBE, PROBE_LINE),
    (rs.FAIL, FAIL_LINE),
    (rs.FAIL, b'{"profile":"kovi-windows-native-helper/1","status":"FAIL","error":""}'),
    # Escapes, and bytes that are not UTF-8: the message carries them unchanged.
    (rs.FAIL, b'{"profile":"kovi-windows-native-helper/1","status":"FAIL","error":"a \\"C:\\\\d\\"\\r\\n\\u001f \xc3\xa9 \xff"}'),
    (rs.RESULT, result_line()),
    (rs.RESULT, result_line(valid=b"false")),
    (rs.RESULT, result_line(b"1", b"FAILED", b"true")),
    (rs.RESULT, result_line(b"4294967295", b"UNKNOWN", b"false")),
]

# Lines each schema must refuse, one fault each.
INVALID = [
    (rs.INFO, b'{"profile":"kovi-windows-native-helper/1","status":"PASS","architecture":"x64","extra":1}'),
    (rs.INFO, b'{"profile":"kovi-windows-native-helper/1","status":"PASS"}'),
    (rs.INFO, b'{"profile":"kovi-windows-native-helper/1","status":"PASS","architecture":"x86"}'),
    (rs.INFO, b'{"profile":"kovi-windows-native-helper/2","status":"PASS","architecture":"x64"}'),
    (rs.INFO, b'{"profile":"kovi-windows-native-helper/1","status":"FAIL","architecture":"x64"}'),
    (rs.INFO, PROBE_LINE),
    (rs.PROBE, INFO_LINE),
    (rs.PROBE, b'{"profile":"kovi-windows-native-helper/1","status":"PASS","check":"write-through"}'),
    (rs.FAIL, b'{"profile":"kovi-windows-native-helper/1","status":"FAIL"}'),
    (rs.FAIL, b'{"profile":"kovi-windows-native-helper/1","status":"FAIL","error":7}'),
    (rs.FAIL, b'{"profile":"kovi-windows-native-helper/1","status":"FAIL","error":"x","code":1}'),
    (rs.FAIL, b'{"profile":"kovi-windows-native-helper/1","status":"PASS","error":"x"}'),
    (rs.RESULT, result_line(extra=b',"pid":1')),
    (rs.RESULT, b'{"profile":"kovi-windows-managed-process/1","exitCode":0,"outcome":"SUCCEEDED"}'),
    (rs.RESULT, result_line(b"-1", b"UNKNOWN", b"false")),
    (rs.RESULT, result_line(b"4294967296", b"UNKNOWN", b"false")),
    (rs.RESULT, result_line(b"1.5", b"UNKNOWN", b"false")),
    (rs.RESULT, result_line(b'"0"')),
    (rs.RESULT, result_line(outcome=b"succeeded")),
    (rs.RESULT, result_line(valid=b'"true"')),
    # The outcome must follow from the exit code and the completion.
    (rs.RESULT, result_line(b"0", b"UNKNOWN", b"false")),
    (rs.RESULT, result_line(b"3", b"SUCCEEDED", b"false")),
    (rs.RESULT, result_line(b"1", b"FAILED", b"false")),
    (rs.RESULT, result_line(b"1", b"UNKNOWN", b"true")),
    # Not one JSON object.
    (rs.RESULT, result_line(extra=b',"exitCode":0')),
    (rs.INFO, INFO_LINE + b"x"),
    (rs.INFO, INFO_LINE[:-1]),
    (rs.INFO, b"[" + INFO_LINE + b"]"),
    (rs.INFO, b" " + INFO_LINE),
    (rs.RESULT, result_line() + b"\r"),
]


class SchemaTest(HelperTestCase):
    def test_lines_each_schema_accepts(self):
        for schema, line in VALID:
            with self.subTest(schema=schema, line=line):
                rs.check_line(line, (schema,))

    def test_lines_each_schema_refuses(self):
        for schema, line in INVALID:
            with self.subTest(schema=schema, line=line):
                with self.assertRaises(rs.SchemaError):
                    rs.check_line(line, (schema,))

    def test_the_helper_lines_are_valid(self):
        # The harness has checked these starts already; here each line is held to the one
        # schema it must follow, so a line matching only another schema shows up too.
        nl = self.helper.nl
        info = self.helper.run(["info"])
        rs.check_line(info.stdout[: -len(nl)], (rs.INFO,))
        probe = self.helper.run(["durability-probe", self.tmp / "probe"])
        rs.check_line(probe.stdout[: -len(nl)], (rs.PROBE,))
        fail = self.helper.run(["complete", self.tmp / "c", "n", "DONE"])
        self.assertEqual(fail.rc, 1, fail)
        rs.check_line(fail.stderr[: -len(nl)], (rs.FAIL,))

    def test_the_result_line_is_valid(self):
        result = self.tmp / "result"
        r = self.helper.run(["run", result, self.tmp / "done", "n", "--", self.helper.exe_path, "self-normal-failure"])
        self.assertEqual(r.rc, 0, r)
        rs.check_line(result.read_bytes()[:-1], (rs.RESULT,))


class StartCheckTest(HelperTestCase):
    """The check that the harness runs after each start refuses what it must."""

    def start(self, args, rc=0, stdout=b"", stderr=b""):
        return harness.Result(args, rc, stdout, stderr)

    def test_report_lines_of_a_start(self):
        nl = self.helper.nl
        extra_key = INFO_LINE[:-1] + b',"version":"1.0.0"}'
        cases = [
            (["info"], 0, extra_key + nl, b""),
            (["info"], 0, INFO_LINE + nl + b"more" + nl, b""),
            (["info"], 0, INFO_LINE, b""),  # no line end
            (["durability-probe", "d"], 0, FAIL_LINE + nl, b""),
            (["complete", "f", "n", "X"], 1, b"", INFO_LINE + nl),
            (["complete", "f", "n", "X"], 1, b"", b"not a report" + nl),
            (["run", "r", "c", "n", "--", "x"], 1, b"", FAIL_LINE[:-1] + b',"more":0}' + nl),
        ]
        for args, rc, stdout, stderr in cases:
            with self.subTest(args=args, stdout=stdout, stderr=stderr):
                with self.assertRaises(rs.SchemaError):
                    rs.check_start(self.helper, args, self.start(args, rc, stdout, stderr))

    def test_lines_that_are_not_reports(self):
        nl = self.helper.nl
        run = ["run", "r", "c", "n", "--", "x"]
        cases = [
            (["info"], 0, INFO_LINE + nl, b""),
            (["durability-probe", "d"], 0, PROBE_LINE + nl, b""),
            (["complete", "f", "n", "X"], 1, b"", FAIL_LINE + nl),
            (["info", "x"], 64, b"", b"Usage:" + nl),  # the usage text is not a document
            (run, 1, b"child output" + nl, b"child noise" + nl + FAIL_LINE + nl),
        ]
        for args, rc, stdout, stderr in cases:
            with self.subTest(args=args, stdout=stdout, stderr=stderr):
                rs.check_start(self.helper, args, self.start(args, rc, stdout, stderr))

    def test_result_file_of_a_run(self):
        result = self.tmp / "result"
        args = ["run", result, self.tmp / "c", "n", "--", "x"]
        for content in (b"", result_line(), result_line() + b"\r\n", result_line() + b"\n\n",
                        result_line(extra=b',"x":1') + b"\n", result_line().replace(b"SUCCEEDED", b"DONE") + b"\n"):
            with self.subTest(content=content):
                result.write_bytes(content)
                with self.assertRaises(rs.SchemaError):
                    rs.check_start(self.helper, args, self.start(args))
        result.unlink()
        with self.assertRaises(rs.SchemaError):  # exit code 0 and no result file
            rs.check_start(self.helper, args, self.start(args))
        result.write_bytes(result_line() + b"\n")
        rs.check_start(self.helper, args, self.start(args))
        # A run that failed leaves the old file alone: it is not checked.
        result.write_bytes(b"the result of an earlier run\n")
        rs.check_start(self.helper, args, self.start(args, rc=1))

    def test_result_file_operand_forms(self):
        # Relative operands are taken from the start's directory; under Wine, Z:\ paths.
        (self.tmp / "sub").mkdir()
        (self.tmp / "sub" / "r").write_bytes(result_line() + b"\n")
        operands = [self.tmp / "sub" / "r", str(self.tmp / "sub" / "r"), "sub/r"]
        if self.helper.is_windows:
            operands += [self.helper.path(self.tmp / "sub" / "r"), "sub\\r"]
        for operand in operands:
            with self.subTest(operand=operand):
                args = ["run", operand, "c", "n", "--", "x"]
                rs.check_start(self.helper, args, self.start(args), cwd=self.tmp)
                (self.tmp / "sub" / "r").write_bytes(b"{}\n")
                with self.assertRaises(rs.SchemaError):
                    rs.check_start(self.helper, args, self.start(args), cwd=self.tmp)
                (self.tmp / "sub" / "r").write_bytes(result_line() + b"\n")
