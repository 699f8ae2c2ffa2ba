"""Checks every line the helper writes against the JSON Schemas in schemas/.

The harness calls check_start() after each start of the helper: every report on its
standard output and standard error, and the result file of every run that exited with 0,
must be valid against its schema; a line that is not fails the test.

The validator is the jsonschema package of Debian's own Python (python3-jsonschema for
/usr/bin/python3; KOVI_SCHEMA_PYTHON names another interpreter). The Python running the
tests may be another one without it, so the validator runs as a separate process of this
same file (--serve), started once and fed one line at a time. Without it the tests fail:
a report that nobody checked must not count as a valid one.

Which schemas a line is checked against:

| where | lines | schemas |
|---|---|---|
| standard output of a start other than run | every line | info report, probe report |
| standard error of a start other than run, unless it exited with 64 (usage text) | every line | FAIL report |
| standard output or error of a run (the child's own lines pass through there) | the lines that begin with {"profile": | the reports of that stream |
| the result file of a run that exited with 0 | its one line | managed-process result line |
"""

import atexit
import base64
import json
import os
import subprocess
import sys

SCHEMA_DIR = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "schemas"))
DEFAULT_PYTHON = "/usr/bin/python3"

INFO = "info-report"
PROBE = "probe-report"
FAIL = "fail-report"
RESULT = "managed-process-result"

STDOUT_REPORTS = (INFO, PROBE)
STDERR_REPORTS = (FAIL,)
REPORT_PREFIX = b'{"profile":'
USAGE_EXIT_CODE = 64


class SchemaError(AssertionError):
    """A line that is not valid against any schema it may follow."""


# The validator process ------------------------------------------------------------------

class _Validator:
    def __init__(self):
        python = os.environ.get("KOVI_SCHEMA_PYTHON", DEFAULT_PYTHON)
        try:
            self.proc = subprocess.Popen(
                [python, os.path.abspath(__file__), "--serve", SCHEMA_DIR],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        except OSError as e:
            raise RuntimeError(f"cannot start the schema validator with {python}: {e}; "
                               "install Debian's python3-jsonschema or set KOVI_SCHEMA_PYTHON") from None
        hello = self.proc.stdout.readline()
        if not hello:
            raise RuntimeError(f"the schema validator ({python}) did not start: "
                               + self.proc.stderr.read().decode(errors="replace")
                               + "install Debian's python3-jsonschema (apt-get install python3-jsonschema) "
                               "or set KOVI_SCHEMA_PYTHON to a Python that has jsonschema")
        self.schemas = json.loads(hello)["schemas"]
        atexit.register(self.close)

    def check(self, line, schemas):
        """Errors of line (bytes) against the first schema of schemas that it is valid
        against: an empty list when it is valid against one, else the errors for each."""
        unknown = [s for s in schemas if s not in self.schemas]
        if unknown:
            raise ValueError(f"no schema {unknown} in {SCHEMA_DIR}")
        request = {"line": base64.b64encode(line).decode("ascii"), "schemas": list(schemas)}
        self.proc.stdin.write(json.dumps(request).encode() + b"\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            raise RuntimeError("the schema validator ended: " + self.proc.stderr.read().decode(errors="replace"))
        return json.loads(answer)["errors"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            self.proc.wait()


_validator = None


def validator():
    global _validator
    if _validator is None:
        _validator = _Validator()
    return _validator


# Checks ---------------------------------------------------------------------------------

def check_line(line, schemas, where="line"):
    """Raises SchemaError unless line (bytes, without its line end) is valid against one
    of schemas (names such as INFO)."""
    errors = validator().check(line, schemas)
    if errors:
        raise SchemaError(f"{where} {line!r} is not valid against {' or '.join(schemas)}:\n  "
                          + "\n  ".join(errors))


def split_lines(data, nl):
    """The lines of data (bytes) without their line ends; a last line without one counts
    (a run's child may leave one)."""
    lines = data.split(nl)
    if lines[-1] == b"":
        lines.pop()
    return lines


def check_start(helper, args, result, cwd=None):
    """Checks what one start of the helper (its arguments as given to Helper.run, before
    any path conversion) wrote: see the table at the top of this file."""
    is_run = len(args) >= 1 and args[0] == "run"
    for name, data, schemas in (("standard output", result.stdout, STDOUT_REPORTS),
                                ("standard error", result.stderr, STDERR_REPORTS)):
        if not is_run and name == "standard error" and result.rc == USAGE_EXIT_CODE:
            continue
        if not is_run and data and not data.endswith(helper.nl):
            raise SchemaError(f"{name} of {result!r} does not end with a line end")
        for line in split_lines(data, helper.nl):
            if is_run and not line.startswith(REPORT_PREFIX):
                continue
            check_line(line, schemas, f"{name} of {result!r}: line")
    if is_run and result.rc == 0 and len(args) >= 2:
        check_result_file(helper, args[1], cwd)


def result_file_host_path(helper, operand, cwd=None):
    """The host path of a result file operand of run (a path object, a host path, or under
    Wine a Z:\\ path, also with the \\\\?\\ prefix), relative ones taken from cwd."""
    if isinstance(operand, bytes):
        operand = os.fsdecode(operand)
    if not isinstance(operand, os.PathLike) and helper.is_windows:
        text = str(operand)
        if text.startswith("\\\\?\\"):
            text = text[4:]
        if text[:2].upper() == "Z:":
            operand = text[2:].replace("\\", "/")
        elif len(text) >= 2 and text[1] == ":" or text.startswith("\\\\"):
            raise SchemaError(f"cannot check the result file {text!r}: only Z:\\ paths map to the host")
        else:
            operand = text.replace("\\", "/")
    return os.path.join(cwd or os.getcwd(), os.fspath(operand))


def check_result_file(helper, operand, cwd=None):
    """Raises SchemaError unless the result file holds exactly one line ending in a bare
    line feed that is a valid managed-process result line."""
    path = result_file_host_path(helper, operand, cwd)
    try:
        with open(path, "rb") as f:
            content = f.read()
    except OSError as e:
        raise SchemaError(f"run exited with 0 but its result file {path} cannot be read: {e}") from None
    if not content.endswith(b"\n") or content.count(b"\n") != 1:
        raise SchemaError(f"result file {path} does not hold exactly one line ending in a line feed: {content!r}")
    check_line(content[:-1], (RESULT,), f"result file {path}:")


# The validator process's side -----------------------------------------------------------

def _serve(schema_dir):
    import jsonschema

    validators = {}
    for entry in sorted(os.listdir(schema_dir)):
        if entry.endswith(".schema.json"):
            with open(os.path.join(schema_dir, entry), encoding="utf-8") as f:
                schema = json.load(f)
            jsonschema.Draft202012Validator.check_schema(schema)
            validators[entry[: -len(".schema.json")]] = jsonschema.Draft202012Validator(schema)
    out = sys.stdout
    out.write(json.dumps({"schemas": sorted(validators)}) + "\n")
    out.flush()
    for request in sys.stdin:
        request = json.loads(request)
        errors = _errors(base64.b64decode(request["line"]), [validators[s] for s in request["schemas"]],
                         request["schemas"])
        out.write(json.dumps({"errors": errors}) + "\n")
        out.flush()


def _no_duplicates(pairs):
    keys = [k for k, _ in pairs]
    duplicates = sorted({k for k in keys if keys.count(k) > 1})
    if duplicates:
        raise ValueError(f"duplicate keys {duplicates}")
    return dict(pairs)


def _no_constant(name):
    raise ValueError(f"{name} is not JSON")


def _errors(line, validators, names):
    # The FAIL message carries its bytes unchanged, UTF-8 or not: undecodable bytes become
    # lone surrogates, which a JSON string may hold, rather than a refusal.
    text = line.decode("utf-8", errors="surrogateescape")
    if text != text.strip(" \t\r\n"):
        return ["whitespace before or after the document"]
    try:
        document = json.loads(text, object_pairs_hook=_no_duplicates, parse_constant=_no_constant)
    except ValueError as e:
        return [f"not one JSON document: {e}"]
    errors = []
    for name, v in zip(names, validators):
        found = sorted(v.iter_errors(document), key=lambda e: list(e.absolute_path))
        if not found:
            return []
        errors += [f"{name}: {'/'.join(map(str, e.absolute_path)) or '(line)'}: {e.message}" for e in found]
    return errors


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--serve":
        _serve(sys.argv[2])
    else:
        sys.exit("usage: report_schemas.py --serve SCHEMA_DIR (started by the end-to-end harness)")
