#!/usr/bin/env python3
"""A child of `kovi-native-helper run` that proves its outcome through the helper's
`complete` command.

    child_complete.py [SUCCEEDED|FAILED]

It does its work (here: nothing), has the helper named by KOVI_NATIVE_HELPER write the
record for the outcome (SUCCEEDED when none is named) into KOVI_COMPLETION_FILE for
KOVI_COMPLETION_NONCE, and exits with 0 for SUCCEEDED, 1 for FAILED: the record and the
exit code must agree, or the run does not count the record. When `complete` fails (exit
code 1, a FAIL report on standard error) the child still exits with its own exit code;
the run then reports the outcome as not proven.
"""

import os
import subprocess
import sys


def main(argv):
    outcome = argv[1] if len(argv) > 1 else "SUCCEEDED"
    if len(argv) > 2 or outcome not in ("SUCCEEDED", "FAILED"):
        print("usage: child_complete.py [SUCCEEDED|FAILED]", file=sys.stderr)
        return 64
    exit_code = 0 if outcome == "SUCCEEDED" else 1

    # ... the child's real work goes here ...

    helper = os.environ.get("KOVI_NATIVE_HELPER")
    if not helper:
        print("child_complete.py: not started by kovi-native-helper run", file=sys.stderr)
        return exit_code
    done = subprocess.run([helper, "complete", os.environ["KOVI_COMPLETION_FILE"],
                           os.environ["KOVI_COMPLETION_NONCE"], outcome], stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        print("child_complete.py: the completion record was not written", file=sys.stderr)
    return exit_code


if __name__ == "__main__":
    sys.exit(main(sys.argv))
