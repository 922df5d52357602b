#!/usr/bin/env python3
"""make mutate: plants one small fault at a time in the module's sources and runs the host suite.

Every mutant is built and tested in a scratch copy of the tree (build/mutate/tree-N, one per
worker), never in the working tree; the copy's file is written back byte for byte after each
mutant. A mutant is

  caught      a test of the host suite failed (or crashed) on it
  timeout     a test ran longer than its time limit (counted as caught, reported apart)
  survived    every test passed
  explained   survived, and Tools/Mutate/explained.txt says why that changes nothing
  same-code   the compiler made the same object code as for the original (changes nothing)
  no-build    the mutant did not compile (not counted as caught)

Usage: Tools/Mutate/mutate.py [--seed N] [--count N] [--files REGEX] [--ops LIST] [--jobs N]
       Tools/Mutate/mutate.py --mutant FILE:LINE:COL:OP [--tests REGEX] [--all-tests]
       Tools/Mutate/mutate.py --list [--files REGEX]
"""

import argparse
import concurrent.futures
import fcntl
import fnmatch
import json
import os
import queue
import random
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plant  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
OUT = os.path.join(ROOT, "build", "mutate")
MODULE_DIRS = ("Include", "Library", "ConfigUtility")
EXPLAINED = os.path.join(ROOT, "Tools", "Mutate", "explained.txt")


def log(*parts):
    print(*parts, file=sys.stderr, flush=True)


def run(cmd, cwd, quiet=True):
    result = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE if quiet else None,
                            stderr=subprocess.STDOUT if quiet else None, text=True)
    return result.returncode, (result.stdout or "") if quiet else ""


# The scratch trees ----------------------------------------------------------------------------

def tree_files():
    """The working tree's files as git sees them (tracked and new ones), without build/."""
    listing = subprocess.run(["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                             cwd=ROOT, stdout=subprocess.PIPE, check=True).stdout.decode()
    return [f for f in listing.split("\0") if f and not f.startswith("build/")
            and os.path.isfile(os.path.join(ROOT, f))]


def sync_tree(tree, files):
    """Makes the scratch tree's sources those of the working tree, by content, so that its build
    stays incremental: a file whose bytes differ is copied (and gets a new time), others keep theirs."""
    wanted = set(files)
    for rel in files:
        src, dst = os.path.join(ROOT, rel), os.path.join(tree, rel)
        with open(src, "rb") as f:
            data = f.read()
        if os.path.isfile(dst):
            with open(dst, "rb") as f:
                if f.read() == data:
                    continue
        os.makedirs(os.path.dirname(dst), exist_ok=True)
        with open(dst, "wb") as f:
            f.write(data)
        shutil.copymode(src, dst)
    for base, dirs, names in os.walk(tree):
        rel_base = os.path.relpath(base, tree)
        if rel_base.split(os.sep)[0] == "build":
            dirs[:] = []
            continue
        for name in names:
            rel = os.path.normpath(os.path.join(rel_base, name))
            if rel not in wanted:
                os.remove(os.path.join(base, name))


class Tree:
    def __init__(self, index, preset="host"):
        self.index = index
        self.preset = preset
        self.root = os.path.join(OUT, f"tree-{index}")
        self.build = os.path.join(self.root, "build", preset)
        self.commands = {}
        self.original = {}   # file -> its bytes in the working tree
        self.stripped = {}   # file -> the original's object code, debug sections stripped
        self.current = None  # the file that holds a mutant now, if any

    def prepare(self, files, targets, jobs):
        os.makedirs(self.root, exist_ok=True)
        sync_tree(self.root, files)
        code, out = run(["cmake", "--preset", self.preset], self.root)
        if code != 0:
            sys.exit(f"mutate: tree-{self.index} does not configure:\n{out}")
        cmd = ["cmake", "--build", "--preset", self.preset, "-j", str(jobs)]
        for target in targets:
            cmd += ["--target", target]
        code, out = run(cmd, self.root)
        if code != 0:
            sys.exit(f"mutate: the unchanged tree does not build in {self.root}:\n{out[-4000:]}")
        with open(os.path.join(self.build, "compile_commands.json")) as f:
            for entry in json.load(f):
                rel = os.path.relpath(entry["file"], self.root)
                if "/TarnelModule.dir/" in entry["command"]:
                    self.commands[rel] = entry

    def module_sources(self):
        return sorted(self.commands)

    def restore(self):
        if self.current is not None:
            path = os.path.join(self.root, self.current)
            with open(path, "wb") as f:
                f.write(self.original[self.current])
            self.current = None

    def write(self, rel, text):
        if self.current not in (None, rel):
            self.restore()
        self.current = rel
        path = os.path.join(self.root, rel)
        with open(path, "wb") as f:
            f.write(text.encode("utf-8"))
        now = time.time()
        os.utime(path, (now, now))

    def compile(self, rel, output=None):
        """Compiles one module source as the build does; answers (status, output path)."""
        entry = self.commands[rel]
        args = shlex.split(entry["command"])
        obj = args[args.index("-o") + 1]
        if output is not None:
            args[args.index("-o") + 1] = output
            obj = output
        code, out = run(args, entry["directory"])
        return code, os.path.join(entry["directory"], obj), out

    def object_code(self, path):
        stripped = path + ".code"
        code, _ = run(["objcopy", "--strip-debug", path, stripped], self.root)
        if code != 0:
            return None
        with open(stripped, "rb") as f:
            data = f.read()
        os.remove(stripped)
        return data

    def original_code(self, rel):
        if rel not in self.stripped:
            scratch = os.path.join(OUT, f"original-{self.index}.o")
            self.restore()
            code, obj, _ = self.compile(rel, scratch)
            self.stripped[rel] = self.object_code(obj) if code == 0 else None
        return self.stripped[rel]

    def users(self, header):
        """The module sources whose objects include a header, and whether any other object does."""
        if not hasattr(self, "_users"):
            self._users = {}
            for base, _, names in os.walk(self.build):
                for name in names:
                    if not name.endswith(".o.d"):
                        continue
                    path = os.path.join(base, name)
                    marker = os.sep + "TarnelModule.dir" + os.sep
                    source = path.split(marker, 1)[1][:-len(".o.d")] if marker in path else None
                    with open(path, errors="replace") as f:
                        for dep in f.read().replace("\\\n", " ").split():
                            if dep.startswith(self.root + os.sep):
                                self._users.setdefault(os.path.relpath(dep, self.root), set()).add(source)
        found = self._users.get(header, set())
        return sorted(s for s in found if s is not None), None in found

    def make(self, target):
        return run(["make", "-s", target], self.build)


# The host suite -------------------------------------------------------------------------------

class Test:
    def __init__(self, name, argv, cwd, skip, target):
        self.name, self.argv, self.cwd, self.skip, self.target = name, argv, cwd, skip, target
        self.base = None   # the scratch tree the paths were read in
        self.duration = 1.0

    def in_tree(self, tree):
        # The same test in another scratch tree: its paths moved with the tree.
        base = self.base
        swap = lambda p: tree.root + p[len(base):] if p.startswith(base + os.sep) else p  # noqa: E731
        return [swap(a) for a in self.argv], swap(self.cwd)


def load_tests(tree):
    """The host suite's ctest cases that run a program of the host build. The Python tests of the
    tools and the checks of the firmware images do not run the host build's module."""
    out = subprocess.run(["ctest", "--show-only=json-v1"], cwd=tree.build, stdout=subprocess.PIPE,
                         check=True).stdout
    tests, left_out = [], []
    for t in json.loads(out)["tests"]:
        argv = t.get("command") or []
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        if not argv or not argv[0].startswith(tree.build + os.sep):
            left_out.append(t["name"])
            continue
        skip = props.get("SKIP_REGULAR_EXPRESSION") or []
        tests.append(Test(t["name"], argv, props.get("WORKING_DIRECTORY", tree.build),
                          [re.compile(s) for s in skip], os.path.basename(argv[0])))
        tests[-1].base = tree.root
    return tests, left_out


# A stopped run (Ctrl-C, SIGTERM, SIGHUP) ends the tests it started and puts every file back.
STOPPING = threading.Event()
RUNNING = set()
RUNNING_LOCK = threading.Lock()


def stop_running_tests():
    with RUNNING_LOCK:
        for proc in RUNNING:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass


def run_test(test, tree, timeout):
    """Runs one case as ctest does; answers ("pass" | "fail" | "timeout", seconds, output)."""
    argv, cwd = test.in_tree(tree)
    start = time.monotonic()
    with RUNNING_LOCK:
        if STOPPING.is_set():
            return "stopped", 0.0, ""
        proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                start_new_session=True)
        RUNNING.add(proc)
    try:
        out, _ = proc.communicate(timeout=timeout)
        verdict = "pass" if proc.returncode == 0 else "fail"
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, _ = proc.communicate()
        verdict = "timeout"
    finally:
        with RUNNING_LOCK:
            RUNNING.discard(proc)
    if STOPPING.is_set():
        return "stopped", 0.0, ""
    text = out.decode(errors="replace")
    if verdict == "pass" or (verdict == "fail" and any(s.search(text) for s in test.skip)):
        verdict = "pass"
    return verdict, time.monotonic() - start, text


# Which tests first ----------------------------------------------------------------------------

class History:
    """Which tests caught mutants of which file, kept between runs: they are tried first."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError):
            data = {}
        self.by_file = data.get("by_file", {})
        self.by_test = data.get("by_test", {})

    def record(self, rel, test):
        with self.lock:
            per = self.by_file.setdefault(rel, {})
            per[test] = per.get(test, 0) + 1
            self.by_test[test] = self.by_test.get(test, 0) + 1

    def order(self, rel, tests):
        with self.lock:
            per = dict(self.by_file.get(rel, {}))
            overall = dict(self.by_test)
        words = {w.lower().removesuffix("lib") for w in re.split(r"[/._]", rel) if len(w) > 2}

        def score(t):
            area = os.path.basename(os.path.dirname(t.argv[0])).lower()
            near = any(area.startswith(w) or w.startswith(area) for w in words)
            return (10 * per.get(t.name, 0) + overall.get(t.name, 0) + (3 if near else 0) + 0.1) / (t.duration + 0.05)
        return sorted(tests, key=score, reverse=True)

    def save(self):
        with self.lock:
            os.makedirs(os.path.dirname(self.path), exist_ok=True)
            with open(self.path + ".tmp", "w") as f:
                json.dump({"by_file": self.by_file, "by_test": self.by_test}, f, indent=0, sort_keys=True)
            os.replace(self.path + ".tmp", self.path)


# Explained survivors --------------------------------------------------------------------------

def load_explained():
    """Tools/Mutate/explained.txt: a reason line (# ...) and then the mutants it explains, one a line:
    FILE-GLOB | OP | BEFORE -> AFTER | SOURCE LINE (the line's text, without its indentation)."""
    entries, reason = [], None
    try:
        with open(EXPLAINED) as f:
            lines = f.read().splitlines()
    except OSError:
        return entries
    for raw in lines:
        line = raw.strip()
        if not line:
            reason = None
        elif line.startswith("#"):
            reason = (reason + " " if reason else "") + line.lstrip("# ")
        else:
            parts = [p.strip() for p in line.split(" | ", 3)]
            if len(parts) == 4 and parts[2].endswith(" ->"):
                parts[2] += " "   # a dropped operator: nothing after the arrow
            if len(parts) == 4 and " -> " in parts[2]:
                before, after = parts[2].split(" -> ", 1)
                entries.append((parts[0], parts[1], before, after, parts[3], reason or ""))
    return entries


def explanation(mutant, source_line, entries):
    for glob, op, before, after, text, reason in entries:
        if (fnmatch.fnmatch(mutant.file, glob) and op == mutant.op and one_line(before) == one_line(mutant.before)
                and one_line(after) == one_line(mutant.after) and one_line(text) == one_line(source_line.strip())):
            return reason
    return None


def stale_explanations(mutants, texts):
    """The entries of explained.txt that no mutant of the tree matches any more."""
    entries = load_explained()
    used = set()
    lines = {rel: text.split("\n") for rel, text in texts.items()}
    for m in mutants:
        for index, entry in enumerate(entries):
            if index not in used and explanation(m, lines[m.file][m.line - 1], [entry]) is not None:
                used.add(index)
    return [entry for index, entry in enumerate(entries) if index not in used]


def one_line(text):
    return re.sub(r"\s+", " ", text)


# One mutant -----------------------------------------------------------------------------------

class Result:
    def __init__(self, mutant, outcome, test=None, seconds=0.0, output="", reason=None):
        self.mutant, self.outcome, self.test, self.seconds, self.output, self.reason = \
            mutant, outcome, test, seconds, output, reason


def test_mutant(tree, mutant, texts, tests, history, args, parallel):
    start = time.monotonic()
    rel = mutant.file
    original = texts[rel]
    tree.original[rel] = original.encode("utf-8")
    # The module sources to compile for this mutant, when the build's objects that hold it are all the
    # module's: a header that only module sources include is tried in each of them. Otherwise make
    # builds whatever includes it (the emulator and the tests too).
    if rel in tree.commands:
        direct = [rel]
    else:
        sources, others = tree.users(rel)
        direct = sources if not others else None
    if direct is not None:
        references = [tree.original_code(source) for source in direct]
    tree.write(rel, mutant.apply(original))
    if direct is not None:
        same = True
        for source, reference in zip(direct, references):
            code, obj, out = tree.compile(source)
            if code != 0:
                return Result(mutant, "no-build", seconds=time.monotonic() - start, output=out)
            same = same and reference is not None and tree.object_code(obj) == reference
        if same:
            return Result(mutant, "same-code", seconds=time.monotonic() - start)

    order = history.order(rel, tests) if not args.mutant else tests
    built = {}
    failures = []
    stop = threading.Event()

    def build(target):
        if target not in built:
            built[target] = tree.make(target)
        return built[target]

    def one(test):
        if stop.is_set():
            return None
        code, out = build(test.target)
        if code != 0:
            return ("no-build", test, out)
        limit = max(args.timeout, args.timeout_scale * test.duration)
        verdict, seconds, out = run_test(test, tree, limit)
        if verdict == "stopped":
            stop.set()
            return None
        if verdict != "pass":
            if not args.all_tests:
                stop.set()
            return (verdict, test, out)
        return None

    build_lock = threading.Lock()
    if parallel > 1:
        def locked(test):
            with build_lock:
                if stop.is_set():
                    return None
                code, out = build(test.target)
            if code != 0:
                return ("no-build", test, out)
            return one(test)
        with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
            for found in pool.map(locked, order):
                if found:
                    failures.append(found)
    else:
        for test in order:
            found = one(test)
            if found:
                failures.append(found)
                if not args.all_tests:
                    break

    seconds = time.monotonic() - start
    if STOPPING.is_set():
        return None
    if failures:
        verdict, test, out = failures[0]
        if verdict == "no-build":
            return Result(mutant, "no-build", seconds=seconds, output=out)
        for _, t, _ in failures:
            history.record(rel, t.name)
        result = Result(mutant, "caught" if verdict == "fail" else "timeout", test.name, seconds, out)
        result.all = [(v, t.name) for v, t, _ in failures]
        return result
    return Result(mutant, "survived", seconds=seconds)


# The run --------------------------------------------------------------------------------------

def module_files(tree):
    """The module's sources as the build compiles them, and the headers beside them."""
    files = set(tree.module_sources())
    for top in MODULE_DIRS:
        for base, _, names in os.walk(os.path.join(ROOT, top)):
            for name in names:
                if name.endswith(".h"):
                    files.add(os.path.relpath(os.path.join(base, name), ROOT))
    return sorted(f for f in files if f.startswith(tuple(d + "/" for d in MODULE_DIRS)))


def all_mutants(files, texts):
    def read(rel):
        with open(os.path.join(ROOT, rel), encoding="utf-8", newline="") as f:
            return f.read()
    statuses = plant.status_names(read("Include/Uefi/UefiBaseType.h"))
    levels = plant.debug_levels(read("Include/Library/DebugLib.h"))
    out = []
    for rel in files:
        texts[rel] = read(rel)
        out += plant.find(rel, texts[rel], statuses, levels)
    return out


def describe(m, texts):
    line = texts[m.file].split("\n")[m.line - 1].strip()
    return f"{m.file}:{m.line}:{m.col}: {m.op} {one_line(m.before)!r} -> {m.after!r}\n      {line}"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seed", type=int, default=1, help="seed of the sample (default 1)")
    ap.add_argument("--count", type=int, default=0, help="mutants to sample (default 0: all)")
    ap.add_argument("--files", default="", help="only files whose path matches this regular expression")
    ap.add_argument("--ops", default="", help="only these kinds of fault, comma-separated (e.g. cmp-flip,drop)")
    ap.add_argument("--jobs", type=int, default=4, help="cores to use (default 4): one scratch tree each")
    ap.add_argument("--mutant", default="", help="only this mutant (FILE:LINE:COL:OP, as printed), with its test output")
    ap.add_argument("--tests", default="", help="only the ctest cases whose name matches this regular expression")
    ap.add_argument("--all-tests", action="store_true", help="run every test on a mutant, not only up to the first failure")
    ap.add_argument("--timeout", type=float, default=20.0, help="least time limit of a test, in seconds (default 20)")
    ap.add_argument("--timeout-scale", type=float, default=10.0, help="a test's limit is this many times its unmutated time")
    ap.add_argument("--survivors", default="", help="only the survivors of an earlier run's report (e.g. build/mutate/report.txt)")
    ap.add_argument("--preset", default="host", help="the build the suite runs in (default host; asan: the sanitizer build)")
    ap.add_argument("--list", action="store_true", help="list the mutants and stop")
    args = ap.parse_args()

    jobs = max(1, args.jobs)

    def stop(signum, frame):
        STOPPING.set()
        stop_running_tests()
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, stop)
    # One run at a time: the scratch trees are shared by every run.
    os.makedirs(OUT, exist_ok=True)
    # One mutant on its own has a scratch tree of its own (tree-one), so that it can be tried while a run goes on.
    single = bool(args.mutant or args.list)
    single_tree = "one" if args.preset == "host" else f"one-{args.preset}"
    lock = open(os.path.join(OUT, f"lock-{single_tree}" if single else "lock"), "w")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        sys.exit("mutate: another make mutate is running on build/mutate" + (" (one mutant)" if single else ""))
    files = tree_files()
    first = Tree(single_tree if single else 0, args.preset)
    log(f"mutate: preparing {os.path.relpath(first.root, ROOT)}")
    # The test programs list their cases when they are built: the first tree builds everything.
    first.prepare(files, [], jobs)
    tests, left_out = load_tests(first)
    targets = sorted({t.target for t in tests})
    trees = [first]

    texts = {}
    mutants = all_mutants(module_files(first), texts)
    stale = stale_explanations(mutants, texts)
    if stale:
        log(f"mutate: {len(stale)} entries of Tools/Mutate/explained.txt match no mutant of this tree "
            "(their line changed): " + "; ".join(f"{e[0]} {e[1]} | {e[4]}" for e in stale[:5])
            + (" ..." if len(stale) > 5 else ""))
    if args.files:
        mutants = [m for m in mutants if re.search(args.files, m.file)]
    if args.ops:
        ops = set(args.ops.split(","))
        mutants = [m for m in mutants if m.op in ops]
    if args.survivors:
        with open(args.survivors) as f:
            wanted = {line.split("\t")[1] for line in f if line.startswith("survived\t")}
        mutants = [m for m in mutants if m.id in wanted]
    if args.mutant:
        mutants = [m for m in mutants if m.id == args.mutant]
        if not mutants:
            sys.exit(f"mutate: no mutant {args.mutant} in this tree (--list shows them)")
    planted_total = len(mutants)
    # In the seed's order: a run stopped early has tried a fair sample of what it was given.
    mutants = random.Random(args.seed).sample(mutants, min(args.count or len(mutants), len(mutants)))
    if args.list:
        mutants.sort(key=lambda m: (m.file, m.start, m.op, m.after))
        for m in mutants:
            print(describe(m, texts).replace("\n      ", "   | ", 1))
        return 0
    if args.tests:
        tests = [t for t in tests if re.search(args.tests, t.name)]

    # Baseline: the unchanged tree; a test that fails there tells nothing about a mutant.
    log(f"mutate: {len(tests)} ctest cases of the host build ({len(left_out)} others left out: "
        f"they run no program of the host build); the unchanged tree first")
    baseline_failed = []
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for test, (verdict, seconds, _) in zip(tests, pool.map(lambda t: run_test(t, first, 300), tests)):
            test.duration = seconds
            if verdict != "pass":
                baseline_failed.append(test.name)
    if STOPPING.is_set():
        return 130
    if baseline_failed:
        log(f"mutate: {len(baseline_failed)} tests fail on the unchanged tree and are left out: "
            + ", ".join(baseline_failed[:8]) + (" ..." if len(baseline_failed) > 8 else ""))
        tests = [t for t in tests if t.name not in baseline_failed]
    if not tests:
        sys.exit("mutate: no test left to run")

    workers = 1 if args.mutant else min(jobs, len(mutants))
    parallel = jobs if args.mutant else 1
    if workers > 1:
        others = [Tree(i, args.preset) for i in range(1, workers)]
        log(f"mutate: preparing {len(others)} more scratch trees")
        with concurrent.futures.ThreadPoolExecutor(len(others)) as pool:
            list(pool.map(lambda t: t.prepare(files, targets, 1), others))
        trees += others

    history = History(os.path.join(OUT, f"history-{args.preset}.json"))
    entries = load_explained()
    work = queue.Queue()
    for m in mutants:
        work.put(m)
    results = []
    lock = threading.Lock()
    started = time.monotonic()
    log(f"mutate: {len(mutants)} mutants of {planted_total} in {len(set(m.file for m in mutants))} files, "
        f"{workers} worker(s), seed {args.seed}")

    def worker(tree):
        try:
            while True:
                if STOPPING.is_set():
                    return
                try:
                    m = work.get_nowait()
                except queue.Empty:
                    return
                r = test_mutant(tree, m, texts, tests, history, args, parallel)
                if r is None:
                    return
                if r.outcome == "survived":
                    r.reason = explanation(m, texts[m.file].split("\n")[m.line - 1], entries)
                    if r.reason is not None:
                        r.outcome = "explained"
                with lock:
                    results.append(r)
                    n = len(results)
                    if r.outcome in ("survived", "timeout") or args.mutant:
                        log(f"[{n}/{len(mutants)}] {r.outcome}: {describe(m, texts)}"
                            + (f"\n      by {r.test}" if r.test else ""))
                    elif n % 25 == 0:
                        rate = n / max(1e-9, time.monotonic() - started) * 60
                        log(f"[{n}/{len(mutants)}] {rate:.1f} mutants a minute")
        finally:
            tree.restore()

    threads = [threading.Thread(target=worker, args=(t,)) for t in trees]
    try:
        for th in threads:
            th.start()
        while any(th.is_alive() for th in threads):
            for th in threads:
                th.join(0.2)
    finally:
        if not single:
            history.save()
    elapsed = time.monotonic() - started
    for tree in trees:
        for rel, data in tree.original.items():
            with open(os.path.join(tree.root, rel), "rb") as f:
                if f.read() != data:
                    sys.exit(f"mutate: {tree.root}/{rel} was not restored")

    if STOPPING.is_set():
        log(f"mutate: stopped after {len(results)} of {len(mutants)} mutants; the scratch trees hold the working tree's files again")
        report(results, texts, elapsed, args, planted_total, workers)
        return 130
    return report(results, texts, elapsed, args, planted_total, workers)


def report(results, texts, elapsed, args, planted_total, workers):
    results.sort(key=lambda r: (r.mutant.file, r.mutant.start, r.mutant.op, r.mutant.after))
    count = {k: 0 for k in ("caught", "timeout", "survived", "explained", "same-code", "no-build")}
    for r in results:
        count[r.outcome] += 1
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "report.txt" if not args.mutant else "mutant.txt"), "w") as f:
        for r in results:
            f.write(f"{r.outcome}\t{r.mutant.id}\t{one_line(r.mutant.before)!r} -> {r.mutant.after!r}\t"
                    f"{r.test or r.reason or ''}\t{r.seconds:.1f}s\n")

    if args.mutant and results:
        r = results[0]
        print(f"{r.outcome}: {describe(r.mutant, texts)}")
        for verdict, name in getattr(r, "all", []):
            print(f"  {verdict} {name}")
        if r.outcome in ("caught", "timeout", "no-build"):
            print("--- output of " + (r.test or "the build") + " (last lines) ---")
            print("\n".join(r.output.rstrip().split("\n")[-40:]))
        return 0

    survivors = [r for r in results if r.outcome == "survived"]
    if survivors:
        print(f"\nSurvivors ({len(survivors)}):")
        for r in survivors:
            print("  " + describe(r.mutant, texts))
    timeouts = [r for r in results if r.outcome == "timeout"]
    if timeouts:
        print(f"\nCaught by a timeout ({len(timeouts)}):")
        for r in timeouts:
            print(f"  {describe(r.mutant, texts)}\n      by {r.test}")
    built = len(results) - count["no-build"]
    tested = built - count["same-code"]
    caught = count["caught"] + count["timeout"]
    print(f"\nmutate: seed {args.seed}: {len(results)} mutants planted (of {planted_total}), {built} compiled, "
          f"{count['same-code']} the same object code, {caught} caught ({count['timeout']} by timeout), "
          f"{count['survived']} survived, {count['explained']} explained; {count['no-build']} did not compile")
    if tested:
        print(f"mutate: caught {100.0 * caught / tested:.1f}% of the {tested} that compiled to other code; "
              f"with the explained ones {100.0 * (caught + count['explained']) / tested:.1f}%")
    print(f"mutate: {elapsed:.0f} s with {workers} worker(s), {len(results) / max(elapsed, 1e-9) * 60:.1f} mutants a minute; "
          f"every result in build/mutate/report.txt")
    return 0


if __name__ == "__main__":
    sys.exit(main())
