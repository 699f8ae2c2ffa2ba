#!/usr/bin/env python3
"""Runs the integration guide's examples (docs/examples) against a built helper:

  test_examples.py --helper PATH --host-run PATH --child-record PATH [--wine WRAPPER]

Each host example (C++ and Python) runs each child example (the C++ child that writes its
record itself, the Python child that calls `complete` through KOVI_NATIVE_HELPER) for
both outcomes, and must print what the helper judged; a child that proves nothing and a
run that fails must come out as the guide says. The result files the hosts read are held
to their JSON Schema.

With --wine (the Windows build), the C++ examples run under Wine against the Windows
helper; the Python examples need a Windows Python and are left out there.
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
EXAMPLES = os.path.join(ROOT, "docs", "examples")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import report_schemas  # noqa: E402

TIMEOUT = 120  # seconds; a guard against a hung run, not a speed check
RECORD = re.compile(rb"KOVI_COMPLETE_V1 ([0-9a-f]{32}) (SUCCEEDED|FAILED)\n\Z")

config = None


def windows_path(path):
    """A host path as the Windows build takes it under Wine, which maps Z:\\ to /."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class ExamplesTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="kovi-examples-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        py = sys.executable
        if config.wine:
            self.hosts = {"C++ host": [config.wine, config.host_run]}
            self.children = {"C++ child writing its record": [windows_path(config.child_record)]}
        else:
            self.hosts = {
                "C++ host": [config.host_run],
                "Python host": [py, os.path.join(EXAMPLES, "host_run.py")],
            }
            self.children = {
                "C++ child writing its record": [config.child_record],
                "Python child calling complete": [py, os.path.join(EXAMPLES, "child_complete.py")],
            }

    def host(self, host, child):
        """Runs the host example with the helper and the child command; (rc, stdout)."""
        helper, work = config.helper, self.work
        if config.wine:
            helper, work = windows_path(helper), windows_path(work)
        proc = subprocess.run([*self.hosts[host], helper, work, *child], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=TIMEOUT)
        # A Windows program's standard output is in text mode: CR LF line ends.
        stdout = proc.stdout.replace(b"\r\n", b"\n") if config.wine else proc.stdout
        return proc.returncode, stdout.decode(errors="replace"), proc.stderr

    def result_line(self):
        with open(os.path.join(self.work, "result.json"), "rb") as f:
            content = f.read()
        self.assertTrue(content.endswith(b"\n"), content)
        report_schemas.check_line(content[:-1], (report_schemas.RESULT,), "result file")
        return content

    def completion(self):
        with open(os.path.join(self.work, "completion.txt"), "rb") as f:
            return f.read()

    def test_each_host_with_each_child(self):
        nonces = set()
        for host in self.hosts:
            for child_name, child in self.children.items():
                for outcome, code, rc in (("SUCCEEDED", 0, 0), ("FAILED", 1, 1)):
                    with self.subTest(host=host, child=child_name, outcome=outcome):
                        got = self.host(host, [*child, outcome])
                        self.assertEqual(got[:2], (rc, f"outcome {outcome}, exit code {code}, completion proven\n"),
                                         got)
                        self.result_line()
                        record = RECORD.match(self.completion())
                        self.assertIsNotNone(record, self.completion())
                        self.assertEqual(record.group(2).decode(), outcome)
                        nonces.add(record.group(1))
        # Every run had a nonce of its own.
        self.assertEqual(len(nonces), len(self.hosts) * len(self.children) * 2)

    def test_a_child_that_proves_nothing(self):
        for host in self.hosts:
            with self.subTest(host=host):
                exit_3 = ["cmd", "/c", "exit 3"] if config.wine else [sys.executable, "-c", "raise SystemExit(3)"]
                got = self.host(host, exit_3)
                self.assertEqual(got[:2], (1, "outcome UNKNOWN, exit code 3, completion not proven\n"), got)
                self.result_line()

    def test_a_record_that_disagrees_with_the_exit_code(self):
        # The child proved FAILED but exited with 0: the exit code alone says SUCCEEDED,
        # not proven.
        if config.wine:
            self.skipTest("the child is a Python script")
        script = ("import os, subprocess, sys; sys.exit(subprocess.run([os.environ['KOVI_NATIVE_HELPER'], 'complete', "
                  "os.environ['KOVI_COMPLETION_FILE'], os.environ['KOVI_COMPLETION_NONCE'], 'FAILED']).returncode)")
        for host in self.hosts:
            with self.subTest(host=host):
                got = self.host(host, [sys.executable, "-c", script])
                self.assertEqual(got[:2], (1, "outcome SUCCEEDED, exit code 0, completion not proven\n"), got)

    def test_a_run_that_fails(self):
        missing = os.path.join(self.work, "no-such-program")
        missing = windows_path(missing) if config.wine else missing
        for host in self.hosts:
            with self.subTest(host=host):
                got = self.host(host, [missing])
                self.assertEqual(got[:2], (2, "helper failed with exit code 1: CreateProcessW failed with Win32 error 2\n"),
                                 got)
                self.assertFalse(os.path.exists(os.path.join(self.work, "result.json")))

    def test_a_missing_work_directory_is_named_as_the_cause(self):
        missing = os.path.join(self.work, "missing")
        shown, sep = (windows_path(missing), "\\") if config.wine else (missing, "/")
        expected = {
            # The C++ host cannot create the file for the helper's standard error there.
            "C++ host": f"host_run: cannot create {shown}{sep}helper-errors.txt: "
                        + ("Win32 error 3" if config.wine else "No such file or directory"),
            # The Python host reads the helper's FAIL report: the helper cannot write there.
            "Python host": "helper failed with exit code 1: CreateFileW failed with Win32 error 3",
        }
        helper = windows_path(config.helper) if config.wine else config.helper
        child = next(iter(self.children.values()))
        for host in self.hosts:
            with self.subTest(host=host):
                proc = subprocess.run([*self.hosts[host], helper, shown, *child, "SUCCEEDED"],
                                      stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
                stdout = proc.stdout.replace(b"\r\n", b"\n").decode(errors="replace")
                self.assertEqual((proc.returncode, stdout), (2, expected[host] + "\n"), proc)

    def test_the_guides_example_block_runs_as_written(self):
        # The block of the integration guide that a new user copies, with the build's own
        # paths for build/host/..., run by a shell from the top of the checkout.
        if config.wine:
            self.skipTest("the block is for the host build")
        with open(os.path.join(ROOT, "docs", "integration.md"), encoding="utf-8") as f:
            guide = f.read()
        block = re.search(r"For\s+instance, with the host build[^`]*```sh\n(.*?)```", guide, re.S)
        self.assertIsNotNone(block, "the guide's example block")
        script = block.group(1)
        for written, built in (("build/host/examples/kovi-example-host-run", config.host_run),
                               ("build/host/examples/kovi-example-child-record", config.child_record),
                               ("build/host/kovi-native-helper", config.helper)):
            self.assertIn(written, script)
            script = script.replace(written, shlex.quote(os.path.abspath(built)))
        expected = "".join(line[2:] + "\n" for line in script.splitlines() if line.startswith("# "))
        env = dict(os.environ, TMPDIR=self.work)
        proc = subprocess.run(["bash", "-c", script], cwd=ROOT, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=TIMEOUT)
        self.assertEqual((proc.stdout.decode(errors="replace"), proc.stderr), (expected, b""), proc)
        # It cleans up after itself.
        self.assertEqual(os.listdir(self.work), [])


def main():
    global config
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--host-run", required=True)
    parser.add_argument("--child-record", required=True)
    parser.add_argument("--wine", help="runs the Windows examples under Wine through this wrapper")
    config, rest = parser.parse_known_args()
    for path in (config.helper, config.host_run, config.child_record):
        if not os.path.isfile(path):
            parser.error(f"not built: {path}")
    result = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False).result
    return 0 if result.wasSuccessful() and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
