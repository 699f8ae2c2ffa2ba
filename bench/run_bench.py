#!/usr/bin/env python3
"""What a supervised run costs: the wall time of `run` of a trivial child, against the same
child started directly, and against that child followed by a minimal program that opens,
writes, flushes and closes one small file durably (the least a run must pay, as it writes
its result file with write-through).

  bench/run_bench.py --helper PATH --child PATH [--wine WRAPPER] [--cc COMPILER]
                     [--runs N] [--dir DIR]

--helper and --child are the built helper and test child (a .exe is the Windows build,
started under Wine through --wine, by default tools/wine-exec); the trivial child is
"kovi-test-child exit 0". The minimal program is bench/durable_write.c, compiled here with
--cc (by default gcc, or x86_64-w64-mingw32-gcc for the Windows build). The three
measurements are taken in turn within each round, so that a slow moment of the machine
falls on all three alike. The files go to a fresh directory inside --dir (by default the
system's temporary directory): the durable write costs what that file system makes it cost.

Prints the median, the 90th percentile and the mean of each, and the ratio of the
medians of `run` and of the child plus the durable write. Nothing here is a pass or
fail verdict; the numbers are for the reader.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def windows_path(path):
    path = os.path.abspath(path).replace("/", "\\")
    return "Z:" + path


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--helper", required=True)
    parser.add_argument("--child", required=True)
    parser.add_argument("--wine", default=os.path.join(HERE, "..", "tools", "wine-exec"))
    parser.add_argument("--cc", help="the C compiler for bench/durable_write.c")
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--dir", default=tempfile.gettempdir())
    args = parser.parse_args()

    windows = args.helper.lower().endswith(".exe")
    prefix = [os.path.abspath(args.wine)] if windows else []
    path = windows_path if windows else os.path.abspath
    work = tempfile.mkdtemp(prefix="kovi-bench-", dir=args.dir)
    env = dict(os.environ)
    for name in ("KOVI_NATIVE_HELPER", "KOVI_COMPLETION_FILE", "KOVI_COMPLETION_NONCE"):
        env.pop(name, None)

    helper = prefix + [os.path.abspath(args.helper)]
    child = prefix + [os.path.abspath(args.child)]
    trivial = [path(args.child), "exit", "0"]
    result = os.path.join(work, "result.json")
    completion = os.path.join(work, "done.txt")
    written = os.path.join(work, "written.txt")
    writer = os.path.join(work, "durable_write.exe" if windows else "durable_write")
    cc = args.cc or ("x86_64-w64-mingw32-gcc" if windows else "gcc")
    subprocess.run([cc, "-O2", "-o", writer, os.path.join(HERE, "durable_write.c")], check=True)

    commands = {
        "run of the trivial child": [helper + ["run", path(result), path(completion), "bench", "--", *trivial]],
        "the child started directly": [child + ["exit", "0"]],
        "the child, then one durable write": [child + ["exit", "0"], prefix + [writer, path(written)]],
    }

    def once(steps):
        started = time.perf_counter()
        for step in steps:
            subprocess.run(step, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=env, check=True)
        return time.perf_counter() - started

    try:
        # Warm up the caches and, under Wine, the prefix and its server (which stays up
        # while the rounds follow each other closely).
        for steps in commands.values():
            for _ in range(3):
                once(steps)
        times = {name: [] for name in commands}
        for _ in range(args.runs):
            for name, steps in commands.items():
                times[name].append(once(steps))
        with open(result, "rb") as f:
            line = f.read()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"build: {'Windows under Wine' if windows else 'host'}; {args.runs} rounds; files in {args.dir}; "
          f"durable write by bench/durable_write.c ({cc})")
    print(f"last result line: {line.decode().strip()}")
    print(f"{'':36} {'median':>10} {'p90':>10} {'mean':>10}")
    medians = {}
    for name, values in times.items():
        values.sort()
        medians[name] = statistics.median(values)
        p90 = values[int(0.9 * (len(values) - 1))]
        print(f"{name:36} {medians[name] * 1e3:8.2f}ms {p90 * 1e3:8.2f}ms {statistics.mean(values) * 1e3:8.2f}ms")
    run = medians["run of the trivial child"]
    print(f"median run / median child:                       {run / medians['the child started directly']:.2f}")
    print(f"median run / median (child + durable write):     {run / medians['the child, then one durable write']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
