#!/usr/bin/env python3
"""A host tool that runs one child under kovi-native-helper and reads how it ended.

    host_run.py HELPER WORKDIR PROGRAM [ARGUMENTS...]

It picks a fresh nonce, starts `HELPER run RESULT COMPLETION NONCE -- PROGRAM [ARGUMENTS...]`
with the result and completion files in WORKDIR, and prints one line:
"outcome SUCCEEDED, exit code 0, completion proven" (or "not proven").
Exit code: 0 when the child succeeded and proved it, 1 for any other outcome, 2 when the
helper failed (its error is printed), 3 for a wrong command line of this example.
"""

import json
import os
import secrets
import subprocess
import sys

RESULT_KEYS = ["profile", "exitCode", "outcome", "completionValid"]


def run_child(helper, workdir, command):
    result = os.path.join(workdir, "result.json")
    completion = os.path.join(workdir, "completion.txt")
    # 128 bits from the operating system's random generator, new for every run, so that
    # no completion record left by another run can count.
    nonce = secrets.token_hex(16)
    # The child shares the helper's standard streams: its output passes through here, and
    # the helper's own FAIL report, if any, is the last line of standard error.
    proc = subprocess.run([helper, "run", result, completion, nonce, "--", *command],
                          stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if proc.returncode == 1:
        # The error text carries its bytes unchanged: decode leniently.
        report = json.loads(proc.stderr.splitlines()[-1].decode("utf-8", errors="replace"))
        assert report["profile"] == "kovi-windows-native-helper/1" and report["status"] == "FAIL"
        raise RuntimeError(f"helper failed with exit code 1: {report['error']}")
    if proc.returncode != 0:
        # 64: the helper did not accept the command line; anything else: it did not end itself.
        raise RuntimeError(f"helper failed with exit code {proc.returncode}")
    with open(result, "rb") as f:
        line = json.loads(f.read().decode("ascii"))
    if list(line) != RESULT_KEYS or line["profile"] != "kovi-windows-managed-process/1":
        raise RuntimeError(f"helper wrote an unexpected result file: {line!r}")
    return line


def main(argv):
    if len(argv) < 4:
        print("usage: host_run.py HELPER WORKDIR PROGRAM [ARGUMENTS...]", file=sys.stderr)
        return 3
    try:
        line = run_child(argv[1], os.path.abspath(argv[2]), argv[3:])
    except (RuntimeError, OSError, ValueError) as e:
        print(e)
        return 2
    print(f"outcome {line['outcome']}, exit code {line['exitCode']}, "
          f"completion {'proven' if line['completionValid'] else 'not proven'}")
    return 0 if line["outcome"] == "SUCCEEDED" and line["completionValid"] else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
