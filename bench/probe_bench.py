#!/usr/bin/env python3
"""Wall time of durability-probe (host build) against a minimal program doing the same work.

  bench/probe_bench.py [--helper PATH] [--dir DIR] [--runs N] [--cxx G++]

The reference is a small C++ program, built by this script, that makes the same durable
publication as the probe with plain POSIX calls and nothing else: open the pending file
with O_CREAT|O_EXCL|O_DSYNC, one write of the 27 bytes, fsync, close, rename onto the
committed name, fsync of the directory, read the file back, delete it, compare, print the
PASS line. The helper's `info` command is timed as well: it is the price of starting the
helper at all, so the difference between `info` and the probe is the probe's own work.

Each run is one process start, timed from spawn to exit. The three programs take turns,
run after run, in one directory (DIR, by default a new directory under the current one:
choose a directory on the disk you care about; a tmpfs makes every fsync free). The
figures are wall times in milliseconds: median, mean, 10th and 90th percentile, minimum.
This is a benchmark, not a test: it checks only that every run passed.
"""

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
PASS_LINE = b'{"profile":"kovi-windows-native-helper/1","status":"PASS","check":"write-through-publication"}\n'

REFERENCE_SOURCE = r"""
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

static const char kContent[] = "kovi-windows-durability-v1\n";
static const size_t kLength = sizeof kContent - 1;

static int fail(const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    const std::string directory = argv[1];
    const std::string token = std::to_string(getpid());
    const std::string pending = directory + "/.ref-pending-" + token;
    const std::string committed = directory + "/ref-committed-" + token;

    int fd = open(pending.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_DSYNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail("open");
    if (write(fd, kContent, kLength) != static_cast<ssize_t>(kLength)) return fail("write");
    if (fsync(fd) != 0) return fail("fsync");
    if (close(fd) != 0) return fail("close");
    if (rename(pending.c_str(), committed.c_str()) != 0) return fail("rename");
    int dir = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail("open directory");
    if (fsync(dir) != 0) return fail("fsync directory");
    close(dir);

    fd = open(committed.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open committed");
    char buffer[64];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    close(fd);
    unlink(committed.c_str());
    if (got != static_cast<ssize_t>(kLength) || std::memcmp(buffer, kContent, kLength) != 0) {
        std::fputs("mismatch\n", stderr);
        return 1;
    }
    std::fputs("{\"profile\":\"kovi-windows-native-helper/1\",\"status\":\"PASS\","
               "\"check\":\"write-through-publication\"}\n", stdout);
    return 0;
}
"""


def build_reference(cxx, workdir):
    source = workdir / "reference.cpp"
    exe = workdir / "reference"
    source.write_text(REFERENCE_SOURCE)
    subprocess.run([cxx, "-std=c++20", "-O2", "-o", str(exe), str(source)], check=True)
    return exe


def timed(command, expected_stdout):
    start = time.perf_counter()
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0 or done.stdout != expected_stdout or done.stderr:
        sys.exit(f"{command!r} did not pass: rc={done.returncode} stdout={done.stdout!r} stderr={done.stderr!r}")
    return elapsed * 1000.0


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def filesystem_of(path):
    try:
        out = subprocess.run(["df", "-T", str(path)], capture_output=True, text=True, check=True).stdout
        return out.splitlines()[1].split()[1]
    except (OSError, subprocess.CalledProcessError, IndexError):
        return "unknown"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--helper", default=str(ROOT / "build" / "host" / "kovi-native-helper"),
                        help="the host build of the helper (default: build/host/kovi-native-helper)")
    parser.add_argument("--dir", help="the probed directory (default: a new directory under the current one)")
    parser.add_argument("--runs", type=int, default=200, help="runs of each program (default 200)")
    parser.add_argument("--cxx", default="g++", help="compiler for the reference program (default g++)")
    args = parser.parse_args()

    helper = os.path.abspath(args.helper)
    if not os.access(helper, os.X_OK):
        parser.error(f"no helper at {helper}: build the host preset first")

    workdir = pathlib.Path(tempfile.mkdtemp(prefix="kovi-probe-bench-"))
    own_dir = args.dir is None
    probe_dir = pathlib.Path(tempfile.mkdtemp(prefix="kovi-probe-bench-dir-", dir=os.getcwd())) if own_dir \
        else pathlib.Path(args.dir).resolve()
    probe_dir.mkdir(parents=True, exist_ok=True)
    try:
        reference = build_reference(args.cxx, workdir)
        programs = {
            "helper durability-probe": ([helper, "durability-probe", str(probe_dir)], PASS_LINE),
            "reference program": ([str(reference), str(probe_dir)], PASS_LINE),
            "helper info (start-up only)": (
                [helper, "info"],
                b'{"profile":"kovi-windows-native-helper/1","status":"PASS","architecture":"x64"}\n'),
        }
        for command, expected in programs.values():  # warm the caches once
            timed(command, expected)
        times = {name: [] for name in programs}
        for _ in range(args.runs):
            for name, (command, expected) in programs.items():
                times[name].append(timed(command, expected))
        leftovers = os.listdir(probe_dir)
        if leftovers:
            sys.exit(f"the probed directory is not empty afterwards: {leftovers}")

        print(f"probed directory: {probe_dir} ({filesystem_of(probe_dir)}), {args.runs} runs each")
        print(f"{'program':30} {'median':>8} {'mean':>8} {'p10':>8} {'p90':>8} {'min':>8}   (ms)")
        for name, values in times.items():
            print(f"{name:30} {statistics.median(values):8.3f} {statistics.fmean(values):8.3f} "
                  f"{percentile(values, 0.10):8.3f} {percentile(values, 0.90):8.3f} {min(values):8.3f}")
        probe = statistics.median(times["helper durability-probe"])
        ref = statistics.median(times["reference program"])
        print(f"median probe / reference: {probe / ref:.2f}x ({probe - ref:+.3f} ms)")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
        if own_dir:
            shutil.rmtree(probe_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
