"""make fidelity: the fidelity catalogue (Platform/Ovmf/Fidelity.cpp) on the emulator, in OVMF and
in U-Boot, printed side by side and compared.

The host program runs the catalogue on the emulator twice: as Reset () leaves it, and with the
choices that the known differences name for OVMF. The harness runs it in one boot of OVMF and one
of U-Boot (at the same time). Every field of every situation is compared:

- the emulator against OVMF and against U-Boot: each difference must be listed in
  known-differences.txt for that platform, and each listing must still be seen;
- the emulator with OVMF's choices against OVMF: a difference there is one the emulator cannot
  reproduce, so it must be listed without an option; one listed with an option is a failure of
  that option.

A situation that a platform cannot run (it lacks the service) prints absent there and is not
compared. The lines of each run and a three-column table stay in build/fidelity/. Exit status 0
when nothing is unexplained, stale or broken; 1 otherwise.
"""
import argparse
import fnmatch
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
KNOWN = os.path.join(HERE, "known-differences.txt")
HOST = os.path.join(ROOT, "build", "host", "Tools", "Fidelity", "TarnelFidelity")
WORK = os.path.join(ROOT, "build", "fidelity")

PLATFORMS = ("ovmf", "u-boot")


# ---- the lines ------------------------------------------------------------------------------------

class Run:
    """One run of the catalogue: its situations in order, each {field: value} in order, or None
    when the platform could not run it (absent=...)."""

    def __init__(self, name):
        self.name = name
        self.order = []
        self.situations = {}
        self.absent = {}
        self.ended = False
        self.problems = []

    def values(self, situation):
        return self.situations.get(situation)


def parse(name, text):
    """The FIDELITY lines of a console or of the host program's output."""
    run = Run(name)
    for raw in text.replace("\r", "\n").split("\n"):
        at = raw.find("FIDELITY")
        if at < 0:
            continue
        line = raw[at:].strip()
        if line.startswith("FIDELITY-END"):
            run.ended = True
        elif line.startswith("FIDELITY-EMULATOR-FAILURE"):
            run.problems.append(line)
        elif line.startswith("FIDELITY "):
            words = line.split(" ")
            if len(words) < 2:
                continue
            situation, fields = words[1], {}
            for word in words[2:]:
                key, _, value = word.partition("=")
                fields[key] = value
            if situation not in run.situations:
                run.order.append(situation)
            if "absent" in fields and len(fields) == 1:
                run.absent[situation] = fields["absent"]
                run.situations[situation] = None
            else:
                run.situations[situation] = fields
    if not run.ended:
        run.problems.append(f"{name}: the catalogue did not run to its end")
    return run


def differences(ours, theirs):
    """(situation, field, our value, their value) for every field the two runs give differently;
    a situation absent on either side is left out, one missing on a side counts as a difference."""
    found = []
    order = list(ours.order) + [s for s in theirs.order if s not in ours.situations]
    for situation in order:
        if situation in ours.absent or situation in theirs.absent:
            continue
        mine, other = ours.values(situation), theirs.values(situation)
        if mine is None or other is None:
            found.append((situation, "(situation)", "present" if mine is not None else "missing",
                          "present" if other is not None else "missing"))
            continue
        for field in list(mine) + [f for f in other if f not in mine]:
            if mine.get(field) != other.get(field):
                found.append((situation, field, mine.get(field), other.get(field)))
    return found


# ---- the known differences -------------------------------------------------------------------------

class Entry:
    def __init__(self, name):
        self.name = name
        self.platform = None
        self.rows = []        # (situation pattern, field pattern)
        self.option = []      # the host program's options that make the emulator answer so
        self.reason = ""
        self.tests = ""
        self.seen = 0

    def matches(self, situation, field):
        return any(fnmatch.fnmatchcase(situation, s) and fnmatch.fnmatchcase(field, f) for s, f in self.rows)


def read_known(path):
    """known-differences.txt: entries "[name]" followed by "key: value" lines; a line that starts
    with blanks continues the value above it; "#" starts a comment line."""
    entries, entry, key = [], None, None
    with open(path) as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if line.startswith("["):
                entry, key = Entry(line.strip("[] ")), None
                entries.append(entry)
            elif line[0] in " \t" and entry is not None and key is not None:
                setattr(entry, key, getattr(entry, key) + " " + line.strip())
            elif ":" in line and entry is not None:
                key, _, value = line.partition(":")
                key, value = key.strip(), value.strip()
                if key not in ("platform", "rows", "option", "reason", "tests"):
                    raise SystemExit(f"{path}:{number}: unknown key {key!r}")
                setattr(entry, key, value if key in ("platform", "reason", "tests") else getattr(entry, key) + [value])
                key = key if key in ("reason", "tests") else None
            else:
                raise SystemExit(f"{path}:{number}: cannot read {line!r}")
    for entry in entries:
        if entry.platform not in PLATFORMS:
            raise SystemExit(f"{path}: [{entry.name}] names no platform of {PLATFORMS}")
        if not entry.reason:
            raise SystemExit(f"{path}: [{entry.name}] gives no reason")
        rows = []
        for value in entry.rows:
            for word in value.split():
                situation, _, fields = word.partition(":")
                rows += [(situation, field) for field in (fields.split(",") if fields else ["*"])]
        entry.rows = rows
        entry.option = " ".join(entry.option).split()
        if not entry.rows:
            raise SystemExit(f"{path}: [{entry.name}] lists no rows")
    return entries


# ---- the verdict -----------------------------------------------------------------------------------

class Verdict:
    def __init__(self):
        self.failures = []
        self.explained = {}   # platform -> [(difference, entry)]

    def listed(self, platform, found, entries):
        """Every difference with the platform must be listed; returns the entries that list them."""
        mine = [e for e in entries if e.platform == platform]
        self.explained[platform] = []
        for difference in found:
            entry = next((e for e in mine if e.matches(difference[0], difference[1])), None)
            if entry is None:
                self.failures.append(f"{platform}: unexplained difference in {difference[0]} {difference[1]}: "
                                     f"emulator {difference[2]!r}, {platform} {difference[3]!r}")
            else:
                entry.seen += 1
                self.explained[platform].append((difference, entry))
        for entry in mine:
            if entry.seen == 0:
                self.failures.append(f"{platform}: [{entry.name}] is listed but no longer seen; take it out")

    def reproduced(self, found, entries):
        """With OVMF's choices the emulator must answer as OVMF wherever an option says it can."""
        for difference in found:
            entry = next((e for e in entries if e.platform == "ovmf" and e.matches(difference[0], difference[1])), None)
            if entry is None:
                self.failures.append(f"ovmf: with OVMF's choices the emulator differs in {difference[0]} {difference[1]}: "
                                     f"{difference[2]!r} against {difference[3]!r}, and no listing explains it")
            elif entry.option:
                self.failures.append(f"ovmf: [{entry.name}] says {' '.join(entry.option)} answers as OVMF, but "
                                     f"{difference[0]} {difference[1]} is {difference[2]!r} against {difference[3]!r}")


def first_sentence(text):
    """A reason's first sentence, for the summary (the whole reason stays in the file)."""
    end = text.find(". ")
    return text if end < 0 else text[:end + 1]


def table(runs, path):
    """Every field of every situation, one line each, the runs side by side."""
    order = []
    for run in runs:
        order += [s for s in run.order if s not in order]
    with open(path, "w") as f:
        f.write("situation field | " + " | ".join(run.name for run in runs) + "\n")
        for situation in order:
            fields = []
            for run in runs:
                values = run.values(situation) or {}
                fields += [k for k in values if k not in fields]
            cells = [("absent: " + run.absent[situation]) if situation in run.absent else None for run in runs]
            if all(cell is not None for cell in cells):
                f.write(f"{situation} | " + " | ".join(cells) + "\n")
            for field in fields:
                row = [cells[i] or (runs[i].values(situation) or {}).get(field, "-") for i in range(len(runs))]
                mark = "" if len(set(row)) == 1 else "  <>"
                f.write(f"{situation} {field} | " + " | ".join(str(cell) for cell in row) + mark + "\n")


# ---- the runs --------------------------------------------------------------------------------------

def host_run(name, options, host):
    done = subprocess.run([host] + options, capture_output=True, text=True, timeout=120)
    run = parse(name, done.stdout)
    if done.returncode != 0:
        run.problems.append(f"{name}: {os.path.basename(host)} exited {done.returncode}: {done.stderr.strip()[:300]}")
    return run, done.stdout


def firmware_run(platform, timeout):
    """One boot with the harness's fidelity step; the run and the boot's console text."""
    sys.path.insert(0, os.path.join(ROOT, "Platform", "Ovmf"))
    sys.path.insert(0, os.path.join(ROOT, "Platform", "UBoot"))
    import ovmf  # noqa: E402
    workdir = os.path.join(WORK, platform)
    if platform == "ovmf":
        boot = ovmf.prepare(workdir, ["fidelity"])
    else:
        import uboot  # noqa: E402
        boot = uboot.prepare(workdir, ["fidelity"])
    ovmf.run(boot, timeout=timeout)
    text = boot.text() if os.path.exists(boot.serial) else ""
    run = parse(platform, text)
    if not boot.completed:
        run.problems.append(f"{platform}: the boot did not complete (exit {boot.returncode}"
                            f"{', timed out' if boot.timed_out else ''}); see {boot.serial}")
    return run, text, boot.seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default=HOST, help="the host program (TarnelFidelity)")
    parser.add_argument("--known", default=KNOWN, help="the known differences")
    parser.add_argument("--timeout", type=float, default=120, help="hard limit of one boot, in seconds")
    parser.add_argument("--verbose", action="store_true", help="print every listed difference")
    args = parser.parse_args()
    started = time.monotonic()
    entries = read_known(args.known)
    os.makedirs(WORK, exist_ok=True)
    for path in (args.host,):
        if not os.path.exists(path):
            raise SystemExit(f"fidelity: {os.path.relpath(path, ROOT)} is not built: run make host")

    boots = {}

    def boot(platform):
        boots[platform] = firmware_run(platform, args.timeout)

    threads = [threading.Thread(target=boot, args=(platform,)) for platform in PLATFORMS]
    for thread in threads:
        thread.start()
    choices = sorted({option for e in entries if e.platform == "ovmf" for option in e.option})
    emulator, emulator_text = host_run("emulator", [], args.host)
    as_ovmf, as_ovmf_text = host_run("emulator-as-ovmf", choices, args.host)
    for thread in threads:
        thread.join()

    runs = {"emulator": emulator, "emulator-as-ovmf": as_ovmf}
    texts = {"emulator": emulator_text, "emulator-as-ovmf": as_ovmf_text}
    seconds = {}
    for platform in PLATFORMS:
        runs[platform], texts[platform], seconds[platform] = boots[platform]
    for name, text in texts.items():
        with open(os.path.join(WORK, name + ".txt"), "w") as f:
            f.write("".join(line.strip() + "\n" for line in text.replace("\r", "\n").split("\n") if line.strip().startswith("FIDELITY")))
    table([runs["emulator"], runs["ovmf"], runs["u-boot"], runs["emulator-as-ovmf"]], os.path.join(WORK, "table.txt"))

    verdict = Verdict()
    for run in runs.values():
        verdict.failures += run.problems
    verdict.listed("ovmf", differences(emulator, runs["ovmf"]), entries)
    verdict.listed("u-boot", differences(emulator, runs["u-boot"]), entries)
    verdict.reproduced(differences(as_ovmf, runs["ovmf"]), entries)

    count = len(emulator.order)
    print(f"fidelity: {count} situations; run on the emulator, in OVMF ({seconds['ovmf']:.1f} s) and in U-Boot "
          f"({seconds['u-boot']:.1f} s, {len(runs['u-boot'].absent)} of them absent there)")
    for platform in PLATFORMS:
        explained = verdict.explained.get(platform, [])
        situations = len({d[0] for d, _ in explained})
        print(f"{platform}: {len(explained)} differing fields in {situations} situations, each listed:")
        for entry in [e for e in entries if e.platform == platform and e.seen]:
            option = f"; the emulator too with {' '.join(entry.option)}" if entry.option else ""
            where = sorted({d[0] for d, owner in explained if owner is entry})
            print(f"  [{entry.name}] {entry.seen} field(s) in {len(where)} situation(s){option}")
            print(f"      why: {first_sentence (entry.reason)}")
            print(f"      in:  {', '.join(where)}")
            if args.verbose:
                for difference, owner in explained:
                    if owner is entry:
                        print(f"      {difference[0]} {difference[1]}: {difference[2]!r} / {difference[3]!r}")
    for failure in verdict.failures:
        print("FAIL " + failure)
    print(f"fidelity: {'ok' if not verdict.failures else str(len(verdict.failures)) + ' failure(s)'}"
          f" in {time.monotonic() - started:.1f} s; the runs and table.txt are in {os.path.relpath(WORK, ROOT)}/")
    return 0 if not verdict.failures else 1


if __name__ == "__main__":
    sys.exit(main())
