#!/usr/bin/env python3
"""What starting the helper and supervising a child cost, against the least each job costs.

  bench/run_bench.py [--helper PATH] [--windows-helper PATH | --no-windows]
                     [--pairs N] [--windows-pairs N] [--dir DIR] [--cc CC] [--mingw-cc CC]

Host build (--helper, by default build/host/kovi-native-helper), three pairs, each against
a static C program built here from bench/baselines/ that does only the least of the job:

  info                        the info line written to standard output      (baselines/info.c)
  complete f n SUCCEEDED      the record written with O_DSYNC, fsync, close  (baselines/complete.c)
    on an existing file
  run r c n -- /bin/true      posix_spawn, waitpid, the result line written  (baselines/run.c)
                              durably as for complete

A baseline that creates its file fsyncs the directory that holds the new name, as the
helper does (bench/baselines/durable.h). Each pair is timed by bench/pair_timer.c, built here
as well: the helper and its baseline start in turn, the order inside a pair alternating,
each start timed from posix_spawn to the end of waitpid, standard input and output on
/dev/null. The figure of a pair is the median over the pairs of the ratio of the two times.
The helper's own peak resident set during `run` is its VmHWM read as it exits (pair_timer
hwm), which leaves out what its children use.

Windows build under Wine (--windows-helper, by default build/windows/kovi-native-helper.exe
when it exists): `run` of a trivial child against baselines/win_run.c (CreateProcessW,
WaitForSingleObject, one write-through write and a flush), both children being
baselines/win_true.c, all three built here with the Windows build's own compiler. Wine runs
in a private prefix made for this run and removed at its end.

The files go to a fresh directory inside --dir (by default the system's temporary
directory): the durable writes cost what that file system makes them cost. Before timing,
each pair is run once and its two sides are checked to have done the same work. The
figures are printed with the targets beside them; nothing here is a pass or fail verdict.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BASELINES = os.path.join(HERE, "baselines")
TARGETS = {"info": 1.1, "complete": 1.1, "run": 1.2, "windows": 1.05}
CHILD_VARIABLES = ("KOVI_NATIVE_HELPER", "KOVI_COMPLETION_FILE", "KOVI_COMPLETION_NONCE")


def build(compiler, source, output, *flags):
    subprocess.run([compiler, "-O2", "-static", *flags, "-o", output + ".built", source], check=True)
    return copied(output + ".built", output)


def copied(source, target):
    """A copy of the program written whole, as an installed program is. A linker's output
    can sit in the page cache in smaller pieces than a file written in one go, which makes
    every start of it take more page faults; copies put both sides of a pair on equal
    terms."""
    shutil.copyfile(source, target)
    shutil.copymode(source, target)
    return target


def read(path):
    with open(path, "rb") as f:
        return f.read()


def timed_pairs(timer, pairs, a, b, env):
    """The (a, b) wall times in seconds of each pair."""
    answer = subprocess.run([timer, "pairs", str(pairs), str(len(a)), *a, str(len(b)), *b],
                            stdout=subprocess.PIPE, env=env, check=True)
    times = []
    for line in answer.stdout.decode().split("\n"):
        if line:
            first, second = line.split()
            times.append((int(first) / 1e9, int(second) / 1e9))
    return times


def summary(times):
    ratio = statistics.median(a / b for a, b in times)
    return statistics.median(a for a, _ in times), statistics.median(b for _, b in times), ratio


def same_output(name, helper, baseline):
    if helper != baseline:
        sys.exit(f"run_bench: the two sides of {name} differ: {helper!r} and {baseline!r}")


def host_pairs(args, work, env):
    helper = copied(os.path.abspath(args.helper), os.path.join(work, "kovi-native-helper"))
    timer = build(args.cc, os.path.join(HERE, "pair_timer.c"), os.path.join(work, "pair_timer"))
    info = build(args.cc, os.path.join(BASELINES, "info.c"), os.path.join(work, "info"))
    complete = build(args.cc, os.path.join(BASELINES, "complete.c"), os.path.join(work, "complete"))
    run = build(args.cc, os.path.join(BASELINES, "run.c"), os.path.join(work, "run"))
    files = {name: os.path.join(work, name) for name in
             ("record-helper", "record-baseline", "result-helper", "result-baseline", "completion")}

    pairs = {
        "info": ([helper, "info"], [info]),
        "complete": ([helper, "complete", files["record-helper"], "bench", "SUCCEEDED"],
                     [complete, files["record-baseline"], "bench", "SUCCEEDED"]),
        "run": ([helper, "run", files["result-helper"], files["completion"], "bench", "--", "/bin/true"],
                [run, files["result-baseline"], "/bin/true"]),
    }
    # Once each, which also leaves the files of complete and run in place: from here on
    # both sides replace an existing file.
    outputs = {}
    for name, (a, b) in pairs.items():
        outputs[name] = [subprocess.run(side, stdout=subprocess.PIPE, env=env, check=True).stdout
                         for side in (a, b)]
    same_output("info", *outputs["info"])
    same_output("complete", read(files["record-helper"]), read(files["record-baseline"]))
    same_output("run", read(files["result-helper"]), read(files["result-baseline"]))

    for a, b in pairs.values():  # warm the caches
        timed_pairs(timer, 5, a, b, env)
    results = {name: summary(timed_pairs(timer, args.pairs, a, b, env)) for name, (a, b) in pairs.items()}

    peaks = []
    for _ in range(5):
        answer = subprocess.run([timer, "hwm", *pairs["run"][0]], stdout=subprocess.PIPE, env=env, check=True)
        peaks.append(int(answer.stdout))
    return results, peaks


def windows_compiler(args):
    if args.mingw_cc:
        return args.mingw_cc
    # The Windows build's own C compiler, as its cache names it.
    cache = os.path.join(os.path.dirname(os.path.abspath(args.windows_helper)), "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as f:
            for line in f:
                if line.startswith("CMAKE_C_COMPILER:"):
                    return line.split("=", 1)[1].strip()
    return "x86_64-w64-mingw32-gcc-posix"


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def windows_pair(args, work, env):
    cc = windows_compiler(args)
    timer = os.path.join(work, "pair_timer")
    supervisor = build(cc, os.path.join(BASELINES, "win_run.c"), os.path.join(work, "win_run.exe"), "-municode")
    child = windows_path(build(cc, os.path.join(BASELINES, "win_true.c"), os.path.join(work, "win_true.exe")))
    wine = shutil.which("wine")
    if wine is None:
        sys.exit("run_bench: no wine on PATH (or run with --no-windows)")
    prefix = tempfile.mkdtemp(prefix="kovi-bench-wine-", dir=args.dir)
    wine_env = dict(env, WINEPREFIX=prefix)
    try:
        subprocess.run([os.path.join(ROOT, "tools", "wine-start")], env=wine_env, check=True)
        # wine-start leaves the settings of tools/wine-env.sh to its own process: the same here.
        wine_env.setdefault("WINEDEBUG", "-all")
        wine_env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
        wine_env["LC_ALL"] = "C.UTF-8"
        results = [os.path.join(work, name) for name in ("win-result-helper", "win-result-baseline")]
        helper = copied(os.path.abspath(args.windows_helper), os.path.join(work, "kovi-native-helper.exe"))
        a = [wine, helper, "run", windows_path(results[0]),
             windows_path(os.path.join(work, "win-completion")), "bench", "--", child]
        b = [wine, supervisor, windows_path(results[1]), child]
        for side in (a, b):
            subprocess.run(side, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=wine_env, check=True)
        same_output("the Windows run", read(results[0]), read(results[1]))
        timed_pairs(timer, 3, a, b, wine_env)
        return summary(timed_pairs(timer, args.windows_pairs, a, b, wine_env)), cc
    finally:
        subprocess.run(["wineserver", "-k"], env=wine_env, stderr=subprocess.DEVNULL)
        shutil.rmtree(prefix, ignore_errors=True)


def statically_linked(path):
    with open(path, "rb") as f:
        header = f.read(1 << 16)
    # An ELF file with a program interpreter (PT_INTERP) is started by the dynamic loader.
    return b"/ld-linux" not in header


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--helper", default=os.path.join(ROOT, "build", "host", "kovi-native-helper"))
    parser.add_argument("--windows-helper", default=os.path.join(ROOT, "build", "windows", "kovi-native-helper.exe"))
    parser.add_argument("--no-windows", action="store_true", help="time the host build only")
    parser.add_argument("--pairs", type=int, default=100, help="pairs of each host measurement (at least 40)")
    parser.add_argument("--windows-pairs", type=int, default=40, help="pairs of the Windows measurement (at least 40)")
    parser.add_argument("--dir", default=tempfile.gettempdir())
    parser.add_argument("--cc", default="gcc", help="the C compiler of the host baselines")
    parser.add_argument("--mingw-cc", help="the C compiler of the Windows baselines (by default the Windows build's)")
    args = parser.parse_args()
    if args.pairs < 40 or args.windows_pairs < 40:
        parser.error("at least 40 pairs make a median worth reading")
    windows = not args.no_windows and os.path.exists(args.windows_helper)

    env = dict(os.environ)
    for name in CHILD_VARIABLES:
        env.pop(name, None)
    work = tempfile.mkdtemp(prefix="kovi-bench-", dir=args.dir)
    try:
        results, peaks = host_pairs(args, work, env)
        windows_results = windows_pair(args, work, env) if windows else None
    finally:
        shutil.rmtree(work, ignore_errors=True)

    linking = "static" if statically_linked(args.helper) else "dynamic (shared C library)"
    print(f"host build: {args.helper} ({linking}); {args.pairs} pairs each; files in {args.dir}")
    print(f"{'':28} {'helper':>9} {'baseline':>9} {'ratio':>7} {'target':>7}")
    labels = {"info": "info", "complete": "complete (existing file)", "run": "run of /bin/true"}
    for name, (helper, baseline, ratio) in results.items():
        print(f"{labels[name]:28} {helper * 1e3:7.3f}ms {baseline * 1e3:7.3f}ms {ratio:7.3f} {TARGETS[name]:7.2f}")
    print(f"helper's own peak RSS during run (VmHWM at its exit): {statistics.median(peaks)} kB "
          f"({statistics.median(peaks) / 1024:.2f} MiB; highest of {len(peaks)}: {max(peaks)} kB)")
    if windows_results is not None:
        (helper, baseline, ratio), cc = windows_results
        print(f"Windows build under Wine: {args.windows_helper}; {args.windows_pairs} pairs; baselines by {cc}")
        print(f"{'run of a trivial child':28} {helper * 1e3:7.3f}ms {baseline * 1e3:7.3f}ms {ratio:7.3f} "
              f"{TARGETS['windows']:7.2f}")
    else:
        print("Windows build: not measured (no --windows-helper, or --no-windows)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
