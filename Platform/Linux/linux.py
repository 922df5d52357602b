"""The operating system's side of ApeiConfig: Debian's cloud kernel with busybox and apeiconfig on
an initramfs written here, booted by OVMF with TarnelDxe in its volume, and OVMF's harness between
the Linux boots, all on one variable store, boot by boot. Run by test.sh (make test).

The kernel and busybox come from Debian's packages (apt-get download and dpkg-deb -x; never
installed) and are cached in build/linux/cache/; fetching them is the only step that needs root.
"""
import argparse
import itertools
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "Ovmf"))
import ovmf  # noqa: E402
import scenarios  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WORK = os.path.join(ovmf.ROOT, "build", "linux")
CACHE = os.path.join(WORK, "cache")
HOST = os.path.join(ovmf.ROOT, "build", "host")
PROGRAMS = {"apeiconfig": os.path.join(HOST, "Tools", "ApeiConfig", "apeiconfig"),
            "efivar": os.path.join(HOST, "Platform", "Linux", "efivar")}
KERNEL_META = "linux-image-cloud-amd64"
BUSYBOX = "busybox-static"
FETCH = "sudo Platform/Linux/test.sh --fetch"
VAR_FILE = "/sys/firmware/efi/efivars/ApeiConfig-5d8a3d77-98c5-4548-b168-e516f936c310"


# ---- Debian's kernel and busybox ------------------------------------------------------------------

def cached():
    """The cached kernel, modules and busybox, or None when they are not all there."""
    try:
        with open(os.path.join(CACHE, "packages.json")) as f:
            packages = json.load(f)
    except (OSError, ValueError):
        return None
    paths = [os.path.join(CACHE, name) for name in ["vmlinuz", "busybox"] + packages["modules"]]
    return packages if all(os.path.exists(path) for path in paths) else None


def kernel_package():
    """The versioned kernel package the cloud meta-package depends on (lists refreshed once)."""
    for attempt in range(2):
        out = subprocess.run(["apt-cache", "depends", KERNEL_META], capture_output=True, text=True).stdout
        found = re.search(r"Depends: (linux-image-\S+)", out)
        if found:
            return found.group(1)
        if attempt == 0:
            subprocess.run(["apt-get", "update", "-qq"], check=True)
    raise SystemExit(f"linux: apt-cache finds no kernel package behind {KERNEL_META}")


def module_needs(path):
    """The modules a module names in its .modinfo 'depends=' field."""
    with open(path, "rb") as f:
        found = re.search(rb"depends=([^\0]*)\0", f.read())
    return [name for name in (found.group(1).decode().split(",") if found else []) if name]


def modules_in_order(tree, wanted):
    """The module files (relative to tree) for wanted and what it needs, each after its needs."""
    files = {}
    for folder, _, names in os.walk(tree):
        for name in names:
            if name.endswith(".ko"):
                files[name[:-3].replace("-", "_")] = os.path.join(folder, name)
    order = []

    def visit(name):
        path = files.get(name.replace("-", "_"))
        if path is None:
            raise SystemExit(f"linux: the kernel package has no module {name}")
        for need in module_needs(path):
            visit(need)
        if path not in order:
            order.append(path)
    visit(wanted)
    return order


def fetch():
    """Downloads and unpacks the kernel and busybox into the cache; answers the packages' record."""
    os.makedirs(CACHE, exist_ok=True)
    kernel = kernel_package()
    with tempfile.TemporaryDirectory(dir=WORK) as scratch:
        subprocess.run(["apt-get", "download", "-q", "-o", "APT::Sandbox::User=root", kernel, BUSYBOX], cwd=scratch, check=True,
                       stdout=subprocess.DEVNULL)
        debs = sorted(name for name in os.listdir(scratch) if name.endswith(".deb"))
        record = {"packages": [], "modules": []}
        for deb in debs:
            path = os.path.join(scratch, deb)
            fields = subprocess.run(["dpkg-deb", "-f", path, "Package", "Version"], capture_output=True, text=True,
                                    check=True).stdout.split("\n")
            record["packages"].append({"name": fields[0].split(": ", 1)[1], "version": fields[1].split(": ", 1)[1],
                                       "bytes": os.path.getsize(path)})
            subprocess.run(["dpkg-deb", "-x", path, os.path.join(scratch, "root")], check=True)
        root = os.path.join(scratch, "root")
        vmlinuz = [name for name in os.listdir(os.path.join(root, "boot")) if name.startswith("vmlinuz-")]
        shutil.copy(os.path.join(root, "boot", vmlinuz[0]), os.path.join(CACHE, "vmlinuz"))
        shutil.copy(os.path.join(root, "bin", "busybox"), os.path.join(CACHE, "busybox"))
        tree = os.path.join(root, "lib", "modules")
        for module in modules_in_order(tree, "efivarfs"):
            shutil.copy(module, os.path.join(CACHE, os.path.basename(module)))
            record["modules"].append(os.path.basename(module))
    with open(os.path.join(CACHE, "packages.json"), "w") as f:
        json.dump(record, f, indent=1)
    return record


def kernel_and_busybox():
    """The cache, fetched first when it is empty and we are root; None (and the line to run) when
    it is empty and we are not."""
    packages = cached()
    if packages is None and os.geteuid() == 0:
        packages = fetch()
    return packages


# ---- the initramfs ------------------------------------------------------------------------------

INODES = itertools.count(1)


def cpio_entry(name, mode, data=b"", rdev=(0, 0)):
    """One member of a cpio archive in the "newc" format the kernel unpacks."""
    name_bytes = name.encode() + b"\0"
    fields = (next(INODES), mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0)
    head = b"070701" + "".join(f"{value:08x}" for value in fields).encode() + name_bytes
    head += b"\0" * (-len(head) % 4)
    return head + data + b"\0" * (-len(data) % 4)


def initramfs(path, packages):
    """Writes the initramfs: busybox, apeiconfig and efivar, efivarfs and what it needs, /init."""
    def read(name):
        with open(name, "rb") as f:
            return f.read()
    members = [cpio_entry(folder, stat.S_IFDIR | 0o755) for folder in
               ("bin", "dev", "etc", "lib", "lib/modules", "proc", "sys", "tmp")]
    # The kernel opens /dev/console for init before anything is mounted.
    members.append(cpio_entry("dev/console", stat.S_IFCHR | 0o600, rdev=(5, 1)))
    members.append(cpio_entry("etc/passwd", stat.S_IFREG | 0o644, b"root:x:0:0::/:/bin/sh\nnobody:x:65534:65534::/:/bin/sh\n"))
    members.append(cpio_entry("etc/group", stat.S_IFREG | 0o644, b"root:x:0:\nnogroup:x:65534:\n"))
    members.append(cpio_entry("bin/busybox", stat.S_IFREG | 0o755, read(os.path.join(CACHE, "busybox"))))
    for name, program in PROGRAMS.items():
        members.append(cpio_entry(f"bin/{name}", stat.S_IFREG | 0o755, read(program)))
    for module in packages["modules"]:
        members.append(cpio_entry(f"lib/modules/{module}", stat.S_IFREG | 0o644, read(os.path.join(CACHE, module))))
    members.append(cpio_entry("lib/modules/order", stat.S_IFREG | 0o644, "\n".join(packages["modules"]).encode() + b"\n"))
    members.append(cpio_entry("init", stat.S_IFREG | 0o755, read(os.path.join(HERE, "init.sh"))))
    members.append(cpio_entry("TRAILER!!!", 0))
    archive = b"".join(members)
    with open(path, "wb") as f:
        f.write(archive + b"\0" * (-len(archive) % 512))


def linux_boot(workdir, store, initrd, step):
    """A boot of the kernel with the initramfs on the dispatching OVMF image and the store."""
    if os.path.isdir(workdir):
        shutil.rmtree(workdir)
    os.makedirs(workdir)
    boot = ovmf.Boot(workdir, machine=lambda b: [
        "-machine", "q35",
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={ovmf.DISPATCH_CODE}",
        "-drive", f"if=pflash,format=raw,unit=1,file={store}",
        "-kernel", os.path.join(CACHE, "vmlinuz"), "-initrd", initrd,
        "-append", f"console=ttyS0 panic=-1 quiet loglevel=1 tarnel.step={step}",
        "-debugcon", f"file:{b.debugcon}", "-global", "isa-debugcon.iobase=0x402",
    ])
    boot.variables = store
    return boot


# ---- what each boot must show -------------------------------------------------------------------

class LinuxChecks(scenarios.Checks):
    """Checks on the TARNEL-RESULT lines the initramfs's /init printed."""

    def output(self, name):
        """The lines a command printed, in order."""
        prefix = f"TARNEL-RESULT {name}-out "
        return [line[len(prefix):] for line in self.boot.lines if line.startswith(prefix)]

    def ran(self, name, status, *lines):
        """The command ended with status and printed exactly lines (each a regular expression)."""
        self.field(name, "status", str(status))
        printed = self.output(name)
        self.expect(len(printed) == len(lines) and all(re.fullmatch(want, got) for want, got in zip(lines, printed)),
                    f"{name} printed {printed}, want {list(lines)}")

    def printed(self, name, pattern):
        self.expect(any(re.search(pattern, line) for line in self.output(name)),
                    f"{name} printed {self.output(name)}, nothing like {pattern!r}")

    def refused(self, name, message, data):
        """The command failed with that one line, and the record after it is still data."""
        self.ran(name, 1, re.escape(message))
        self.record(f"after-{name}", data)

    def record(self, name, data, attributes="07 00 00 00", flags="immutable"):
        """The variable's file: attributes then data, and its flag."""
        want = {"bytes": f"{attributes} {data}", "flags": flags} if data else {"bytes": "none"}
        got = {key: value.strip() for key, value in self.result(name).items() if key in want}
        self.expect(got == want, f"{name}: the file holds {got}, want {want}")


DEFAULTS = "01 00 00 00 00"
SET = "00 20 00 02 01"
OFFLINE = "01 00 00 01 01"
# Without root the flag of the file cannot be cleared.
NOT_PERMITTED = f"apeiconfig: not permitted to change {VAR_FILE} (Operation not permitted): run as root"


def read_and_set(c):
    # Before efivarfs is mounted the command says how to mount it.
    c.ran("unmounted", 1, re.escape("apeiconfig: no efivarfs at /sys/firmware/efi/efivars: not mounted "
                                    "(mount -t efivarfs efivarfs /sys/firmware/efi/efivars)"))
    # The first boot's record, as the driver wrote it before the kernel started.
    c.record("first", DEFAULTS)
    shown = c.output("json")
    c.field("json", "status", "0")
    try:
        record = json.loads(shown[0]) if len(shown) == 1 else {}
    except ValueError:
        record = {}
    c.expect(record.get("attributes") == 7 and record.get("bytes") == DEFAULTS and record.get("accepted") is True,
             f"show --json: {shown}")
    values = [(s.get("name"), s.get("text")) for s in record.get("settings", [])]
    c.expect(values == list(zip(scenarios.QUESTIONS, ["Enable", "Disable", "ROM Space under 1/4", "UEFI 2.2"])),
             f"show --json settings {values}")
    c.field("set", "status", "0")
    c.printed("set", re.escape(f"ApeiConfig: {DEFAULTS} -> {SET}"))
    c.record("after-set", SET)


def accepted(c):
    # Kept across the power-off: the next start checks it, keeps it, and the page shows it.
    c.variable(SET, 0)
    c.installed()
    scenarios.page_shows(c, "kept", ["Disable", "MEMORY_UE_FATAL", "ROM Space under 1/2", "UEFI 2.3.1"], grayed=True)


def refusals(c):
    c.record("kept", SET)
    c.refused("bad-value", 'apeiconfig: Defrag Level has no value "7"; its values are: ROM Space under 1/4 (0), '
                           'ROM Space under 1/3 (1), ROM Space under 1/2 (2), Every time When Error Occur (3)', SET)
    c.refused("not-root", NOT_PERMITTED, SET)
    # A write that would change the variable's attributes (without runtime access, or not
    # non-volatile) is the firmware's to refuse.
    for attributes in ("3", "6"):
        c.refused(f"attributes-{attributes}", f"refused: the firmware refused the write of {VAR_FILE}: Invalid argument", SET)
    # A record no page offers: the store takes it, apeiconfig tells what the next start will say.
    c.ran("raw-invalid", 0, "written")
    c.record("after-raw-invalid", "02 00 00 00 00")
    c.field("show", "status", "0")
    c.printed("show", r"refused at the next start: APEI Support: 2 is not one of its values: Disable \(0\), Enable \(1\)")


def refused(c):
    # The start fails and leaves the record; the page is not offered.
    c.variable("02 00 00 00 00", 0)
    c.nothing_installed(0)
    scenarios.dispatched_image(c, 0)


def repair(c):
    c.record("left", "02 00 00 00 00")
    c.refused("set-refused", "apeiconfig: refusing a record the firmware would refuse at its next start: APEI Support: 2 is not "
                             "one of its values: Disable (0), Enable (1) (name it too, or apeiconfig reset)", "02 00 00 00 00")
    c.field("reset", "status", "0")
    c.printed("reset", re.escape(f"ApeiConfig: 02 00 00 00 00 -> {DEFAULTS}"))
    c.record("after-reset", DEFAULTS)


def repaired(c):
    c.variable(DEFAULTS, 0)
    c.installed()
    scenarios.page_shows(c, "back", ["Enable", "Disable", "ROM Space under 1/4", "UEFI 2.2"], grayed=False)


def delete(c):
    c.ran("delete", 0, "ApeiConfig deleted; the firmware writes the defaults at its next start")
    c.record("after-delete", None)
    c.ran("show", 1, re.escape(f"apeiconfig: no such variable: ApeiConfig in {VAR_FILE} "
                               "(the firmware creates it with the defaults at its next start)"))


def recreated(c):
    c.record("recreated", DEFAULTS)


def offline(c):
    c.variable(OFFLINE, 0)
    c.installed()
    scenarios.page_shows(c, "offline", ["Enable", "Disable", "ROM Space under 1/3", "UEFI 2.3.1"], grayed=False)


OFFLINE_SET = ["Defrag Level=ROM Space under 1/3", "APEI UEFI Revision=UEFI 2.3.1"]

# The chain: (name, what boots: a Linux step or the harness's steps, check). Before "offline",
# apeiconfig presets the store from the host.
CHAIN = [
    ("read-and-set", "linux", read_and_set),
    ("accepted", ["getvar", "installed", "browser snap:kept esc"], accepted),
    ("refusals", "linux", refusals),
    ("refused", ["getvar", "installed", "image"], refused),
    ("repair", "linux", repair),
    ("repaired", ["getvar", "installed", "browser snap:back esc"], repaired),
    ("delete", "linux", delete),
    ("recreated", "linux", recreated),
    ("offline", ["getvar", "installed", "browser snap:offline esc"], offline),
]


def preset_offline(store):
    """apeiconfig on the store file, as a CI job would before a boot; None or what went wrong."""
    done = subprocess.run([PROGRAMS["apeiconfig"], "--store", store, "set"] + OFFLINE_SET, capture_output=True, text=True)
    if done.returncode != 0 or f"-> {OFFLINE}" not in done.stdout:
        return f"apeiconfig --store set: exit {done.returncode}: {done.stdout.strip()} {done.stderr.strip()}"
    return None


def completed(boot):
    return not boot.timed_out and boot.returncode == 0 and any(line.startswith("TARNEL-DONE") for line in boot.lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--fetch", action="store_true", help="only download and unpack the kernel and busybox (root)")
    parser.add_argument("--timeout", type=float, default=60, help="hard limit of one boot, in seconds")
    parser.add_argument("--verbose", action="store_true", help="print every result line")
    args = parser.parse_args()

    if args.fetch:
        if os.geteuid() != 0:
            raise SystemExit("linux: apt-get download needs root here: " + FETCH)
        packages = fetch()
        print("linux: cached " + ", ".join(f"{p['name']} {p['version']} ({p['bytes']:,} bytes)" for p in packages["packages"]))
        return 0
    for needed in list(PROGRAMS.values()) + [ovmf.DISPATCH_CODE]:
        if not os.path.exists(needed):
            raise SystemExit(f"linux: {os.path.relpath(needed, ovmf.ROOT)} is not built: run make host ovmf-image")
    packages = kernel_and_busybox()
    if packages is None:
        print(f"SKIP linux: Debian's kernel and busybox are not in {os.path.relpath(CACHE, ovmf.ROOT)}; run once: {FETCH}")
        return 0
    print("linux: " + ", ".join(f"{p['name']} {p['version']}" for p in packages["packages"]) +
          f", {sum(p['bytes'] for p in packages['packages']) / 1e6:.1f} MB downloaded")

    chain = os.path.join(WORK, "chain")
    os.makedirs(chain, exist_ok=True)
    initrd = os.path.join(chain, "initrd.cpio")
    initramfs(initrd, packages)
    store = os.path.join(chain, "vars.fd")
    shutil.copy(ovmf.DISPATCH_VARS, store)

    tally = scenarios.Tally()
    started = time.monotonic()
    broken = None
    for name, steps, check in CHAIN:
        if broken is not None:
            print(f"FAIL {name}: not run, the chain broke at {broken}")
            tally.add(False)
            continue
        workdir = os.path.join(chain, name)
        if name == "offline":
            failure = preset_offline(store)
            if failure:
                print(f"FAIL {name}: {failure}")
                tally.add(False)
                broken = name
                continue
        if steps == "linux":
            boot = linux_boot(workdir, store, initrd, name)
        else:
            boot = ovmf.prepare(workdir, steps, variables=store, fresh=False, dispatch=True)
        ovmf.run(boot, timeout=args.timeout)
        if steps != "linux":
            checks = scenarios.verdict(boot, check)
        elif completed(boot):
            checks = LinuxChecks(boot)
            check(checks)
        else:
            checks = LinuxChecks(boot)
            checks.failures.append(f"Linux did not power off after its step (exit {boot.returncode}, "
                                   f"{'timed out' if boot.timed_out else 'no TARNEL-DONE'}); see {boot.serial}")
        print(scenarios.report(name, checks, args.verbose), flush=True)
        ok = not checks.failures
        tally.add(ok)
        if not ok:
            broken = name
    print(f"linux: the chain took {time.monotonic() - started:.1f} s")
    return tally.end("linux")


if __name__ == "__main__":
    sys.exit(main())
