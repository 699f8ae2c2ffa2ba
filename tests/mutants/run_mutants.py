#!/usr/bin/env python3
"""Plants the faults of tests/mutants/faults.toml in the host build, one at a time, and
tells which ones the tests catch.

  run_mutants.py [--jobs N] [-k TEXT]... [--check] [--keep]

Each fault names a file, an exact text that must occur in it once, its replacement, and
what the change breaks. A fault is caught when the host build's ctest tests fail with it
in place (a test that fails or times out), and slips when they all pass. The exit code is
0 only when every fault chosen was caught; a fault that slips, whose text no longer
applies, or that does not build makes it 1.

How it goes: the tree as it is in the checkout (tracked and untracked files that git does
not ignore) is copied to a base folder, configured, built and tested once unchanged. The
base is then copied to one slot for every two jobs, with its own paths written into the
copy, so that every slot builds incrementally from the base's objects. Each slot takes
the next fault, writes it into its copy, builds, runs ctest until the first failing test,
and puts the file back. The scratch folders are in <build root>/mutants (the build root
is KOVI_BUILD_ROOT or build/), and the log of each fault stays in its logs/ folder.

--check only looks whether every fault's text still applies, without building anything.
"""

import argparse
import concurrent.futures
import os
import pathlib
import re
import resource
import shutil
import subprocess
import sys
import threading
import time
import tomllib

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent.parent
TABLE = HERE / "faults.toml"
FIELDS = ("name", "file", "text", "replacement", "breaks")

# A planted fault can make a program take memory without end (a loop that grows a list):
# every process of a fault's tests may hold this much address space, so that such a
# program fails soon and alone, not the machine.
MEMORY_LIMIT = 2 << 30

# The scratch folders: the base and the slots have names of one length, so that the base's
# path can be replaced in place inside the files of a copy, binary ones too.
BASE = "base"


def slot_name(index):
    return f"s{index:03d}"


def load_faults(path):
    with open(path, "rb") as f:
        table = tomllib.load(f)
    faults = table.get("fault", [])
    names = set()
    for number, fault in enumerate(faults, 1):
        missing = [field for field in FIELDS if not isinstance(fault.get(field), str)
                   or (not fault[field] and field != "replacement")]
        extra = sorted(set(fault) - set(FIELDS))
        if missing or extra:
            sys.exit(f"{path}: fault {number}: missing or empty {missing}, unknown {extra}")
        if not re.fullmatch(r"[a-z0-9-]+", fault["name"]) or fault["name"] in names:
            sys.exit(f"{path}: fault {number}: the name {fault['name']!r} is not a unique word of a-z, 0-9 and -")
        if fault["text"] == fault["replacement"]:
            sys.exit(f"{path}: fault {fault['name']}: the replacement is the text itself")
        names.add(fault["name"])
    return faults


def tree_files(root):
    """The files of the checkout, as paths relative to it."""
    try:
        listed = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                                check=True, capture_output=True).stdout
        names = [n for n in listed.decode().split("\0") if n]
    except (OSError, subprocess.CalledProcessError):
        names = []
        for folder, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if not (folder == str(root) and d in ("build", ".git"))]
            names += [os.path.relpath(os.path.join(folder, f), root) for f in files]
    return [n for n in names if os.path.lexists(os.path.join(root, n))]


def where_applies(fault, root, files):
    """None when the fault's text occurs exactly once in its file; otherwise why not, with
    the files that hold the text now, if any (to help refresh the table)."""
    path = root / fault["file"]
    if not path.is_file():
        count = 0
    else:
        count = path.read_text(encoding="utf-8").count(fault["text"])
    if count == 1:
        return None
    why = f"{fault['file']} does not exist" if not path.is_file() else f"the text is {count} times in {fault['file']}"
    holders = []
    for name in files:
        if name.endswith((".cpp", ".h", ".py", ".txt", ".cmake")) and name != fault["file"]:
            try:
                if fault["text"] in (root / name).read_text(encoding="utf-8"):
                    holders.append(name)
            except (OSError, UnicodeDecodeError):
                pass
    if holders:
        why += "; it is in " + ", ".join(holders)
    return why


def copy_tree(source, target, files):
    target.mkdir(parents=True)
    for name in files:
        destination = target / name
        destination.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source / name, destination, follow_symlinks=False)


def copy_slot(base, slot):
    """A copy of the base (sources and build tree) in which every mention of the base's
    path names the slot's: the same length, so that object files stay valid. Times are
    kept, so that make finds nothing to rebuild."""
    old, new = os.fsencode(base), os.fsencode(slot)
    assert len(old) == len(new)
    for folder, dirs, files in os.walk(base):
        relative = os.path.relpath(folder, base)
        into = slot / relative
        into.mkdir(parents=True, exist_ok=True)
        for name in dirs + files:
            source = os.path.join(folder, name)
            if os.path.islink(source):
                os.symlink(os.fsdecode(os.fsencode(os.readlink(source)).replace(old, new)), into / name)
            elif name in files:
                with open(source, "rb") as f:
                    data = f.read()
                with open(into / name, "wb") as f:
                    f.write(data.replace(old, new))
                shutil.copystat(source, into / name)
    for folder, dirs, _ in os.walk(base):
        for name in dirs:
            source = os.path.join(folder, name)
            if not os.path.islink(source):
                shutil.copystat(source, slot / os.path.relpath(source, base))


def limit_memory():
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def run_logged(command, log, **kwargs):
    with open(log, "ab") as f:
        f.write(("$ " + " ".join(map(str, command)) + "\n").encode())
        f.flush()
        return subprocess.run(command, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kwargs).returncode


def build_dir(tree):
    return tree / "build" / "host"


def build(tree, jobs, log):
    return run_logged(["cmake", "--build", build_dir(tree), "--parallel", str(jobs)], log) == 0


def failed_tests(tree):
    """The tests that failed in the last ctest run of the tree."""
    listed = build_dir(tree) / "Testing" / "Temporary" / "LastTestsFailed.log"
    try:
        return [line.split(":", 1)[1] for line in listed.read_text().splitlines() if ":" in line]
    except OSError:
        return []


def test(tree, jobs, log, stop_on_failure):
    command = ["ctest", "--test-dir", build_dir(tree), "--output-on-failure", "--no-tests=error",
               "--parallel", str(jobs)]
    # Without the times of earlier runs, ctest starts the tests in the order they are
    # declared, the quick unit tests first, instead of the slowest first; and the failures
    # it lists are this run's.
    for name in ("CTestCostData.txt", "LastTestsFailed.log"):
        (build_dir(tree) / "Testing" / "Temporary" / name).unlink(missing_ok=True)
    if stop_on_failure:
        command.append("--stop-on-failure")
    return run_logged(command, log, preexec_fn=limit_memory) == 0


class Slot:
    def __init__(self, tree, jobs, logs):
        self.tree = tree
        self.jobs = jobs
        self.logs = logs

    def try_fault(self, fault):
        """Plants the fault, builds, tests, puts the file back: (verdict, detail)."""
        log = self.logs / f"{fault['name']}.log"
        log.unlink(missing_ok=True)
        path = self.tree / fault["file"]
        original = path.read_bytes()
        text = original.decode("utf-8")
        # Written anew (never with the old time put back), so that make rebuilds the file
        # both with the fault and after it.
        path.write_bytes(text.replace(fault["text"], fault["replacement"], 1).encode("utf-8"))
        try:
            if not build(self.tree, self.jobs, log):
                return "does not build", f"see {log}"
            if test(self.tree, self.jobs, log, stop_on_failure=True):
                return "SLIPPED", fault["breaks"]
            return "caught", "by " + (", ".join(failed_tests(self.tree)) or "ctest")
        finally:
            path.write_bytes(original)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--jobs", type=int, default=int(os.environ.get("KOVI_JOBS") or os.cpu_count() or 2),
                        help="parallel jobs in all (default: KOVI_JOBS, else the number of processors)")
    parser.add_argument("-k", dest="names", action="append", default=[],
                        help="only the faults whose name contains this text")
    parser.add_argument("--check", action="store_true", help="only check that every fault's text applies")
    parser.add_argument("--keep", action="store_true", help="keep the scratch copies")
    args = parser.parse_args()

    faults = load_faults(TABLE)
    if args.names:
        faults = [f for f in faults if any(n in f["name"] for n in args.names)]
    if not faults:
        sys.exit("no fault chosen")

    files = tree_files(ROOT)
    not_applying = {}
    for fault in faults:
        why = where_applies(fault, ROOT, files)
        if why is not None:
            not_applying[fault["name"]] = why
    for name, why in not_applying.items():
        print(f"does not apply  {name}: {why}")
    if args.check:
        print(f"{len(faults) - len(not_applying)} of {len(faults)} faults apply")
        return 1 if not_applying else 0
    runnable = [f for f in faults if f["name"] not in not_applying]

    work = pathlib.Path(os.environ.get("KOVI_BUILD_ROOT") or ROOT / "build").resolve() / "mutants"
    logs = work / "logs"
    shutil.rmtree(work, ignore_errors=True)
    logs.mkdir(parents=True)
    base = work / BASE
    started = time.monotonic()

    verdicts = {}
    if runnable:
        print(f"base: {base} (copy, configure, build, test unchanged)", flush=True)
        copy_tree(ROOT, base, files)
        log = logs / "base.log"
        configured = run_logged(["cmake", "--preset", "host", "-DKOVI_WERROR=OFF", "-DKOVI_BUILD_TESTS=ON"], log,
                                cwd=base) == 0
        if not (configured and build(base, args.jobs, log)):
            sys.exit(f"the unchanged tree does not build: see {log}")
        if not test(base, args.jobs, log, stop_on_failure=False):
            sys.exit(f"the unchanged tree fails its tests ({', '.join(failed_tests(base))}): see {log}")

        count = max(1, min(len(runnable), args.jobs // 2))
        slot_jobs = max(1, args.jobs // count)
        print(f"{len(runnable)} faults in {count} slots of {slot_jobs} jobs", flush=True)
        slots = []
        for index in range(1, count + 1):
            tree = work / slot_name(index)
            copy_slot(base, tree)
            slots.append(Slot(tree, slot_jobs, logs))

        pending = list(runnable)
        lock = threading.Lock()

        def work_through(slot):
            while True:
                with lock:
                    if not pending:
                        return
                    fault = pending.pop(0)
                began = time.monotonic()
                verdict = slot.try_fault(fault)
                with lock:
                    verdicts[fault["name"]] = verdict
                    print(f"{verdict[0]:<15} {fault['name']} ({time.monotonic() - began:.0f} s): {verdict[1]}",
                          flush=True)

        with concurrent.futures.ThreadPoolExecutor(count) as pool:
            for done in [pool.submit(work_through, slot) for slot in slots]:
                done.result()

    if not args.keep:
        for folder in [base] + [work / slot_name(i) for i in range(1, len(faults) + 1)]:
            shutil.rmtree(folder, ignore_errors=True)

    caught = [n for n, v in verdicts.items() if v[0] == "caught"]
    print(f"\n{len(caught)} of {len(faults)} faults caught in {time.monotonic() - started:.0f} s; logs in {logs}")
    bad = [(n, v) for n, v in verdicts.items() if v[0] != "caught"]
    for name, (verdict, detail) in bad:
        print(f"  {verdict}: {name}: {detail}")
    for name, why in not_applying.items():
        print(f"  does not apply: {name}: {why}")
    return 0 if not bad and not not_applying else 1


if __name__ == "__main__":
    sys.exit(main())
