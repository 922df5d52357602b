"""make run: TarnelDxe.efi in OVMF, with the "APEI Configuration" page open in the firmware's
setup browser.

On a terminal the page opens in the terminal: arrows move, Enter opens a setting and picks an
option, F9 loads the defaults, F10 then Y saves, Esc leaves the page. Ctrl-] stops QEMU and ends
the run at any time; so do SIGTERM, SIGHUP (a closed terminal) and SIGINT, after which the run
exits with 128 + the signal's number. The page needs 80x25; on a smaller terminal its bottom row
is left out. The variable store is kept in build/ovmf/run/, so the next run boots with what was
saved (--fresh starts from an empty one). Without a terminal (CI, pipes) the same boot runs
headless on a copy of the kept store and prints the page as text. Through make: make run
ARGS="--fresh".
"""
import argparse
import collections
import errno
import fcntl
import os
import shutil
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import ovmf  # noqa: E402
import secureboot  # noqa: E402

# What a run boots: the firmware's name for the banner, how a boot is laid out, where its kept
# store lives by default, what a fresh store holds, and the steps the harness runs first.
KIND = collections.namedtuple("KIND", "name prepare store fresh first")
PLAIN = KIND("OVMF", ovmf.prepare, os.path.join(ovmf.ROOT, "build", "ovmf", "run"), "an empty store", [])
# OVMF's Secure Boot build with the store of our test keys (make secure-boot), enforcing: the
# driver in the volume runs unsigned, an image of one's own must be signed with their db key.
SECURE = KIND("OVMF under enforcing Secure Boot (variables behind SMM)", secureboot.prepare,
              os.path.join(ovmf.ROOT, "build", "ovmf", "run-secure-boot"),
              "a store with the test keys of build/secureboot and no ApeiConfig", ["secureboot"])

# The firmware image carries TarnelDxe in its volume (make ovmf-image): the DXE core has started
# it before the harness runs, which only opens the page (or, with --setup, the firmware's own
# front page, from which Device Manager -> Platform Component Setup -> APEI Configuration leads
# to it).
# TARNEL_DRIVER_IMAGE names an image of one's own instead: the harness loads that one from the
# boot disk on Debian's OVMF, as the runs did before the driver had its place in the volume.
OWN_IMAGE = "TARNEL_DRIVER_IMAGE" in os.environ
INTERACTIVE = ["getvar", "browse cols={cols} rows={rows}", "getvar"]
SETUP = ["getvar", "frontpage cols={cols} rows={rows}", "getvar"]
HEADLESS = ["getvar", "installed", "browser snap:page esc", "getvar"]
SHOTS = ["getvar", "browser snap:page shot:apei-page esc", "getvar"]

# The smallest text mode of OVMF's serial terminal: what the page needs at least.
PAGE_SIZE = (80, 25)
# After the person leaves the page the harness only reads the variable and powers off.
FINISH_LIMIT = 60

# The ApeiConfig record as the page shows it: prompt, offset, width and the options by value.
SETTINGS = [
    ("APEI Support", 0, 1, {0: "Disable", 1: "Enable"}),
    ("APEI Error Injection", 1, 2, {0x0000: "Disable", 0x0008: "MEMORY_CE", 0x0010: "MEMORY_UE_NON_FATAL",
                                    0x0020: "MEMORY_UE_FATAL", 0x0040: "PCIE_CE", 0x0080: "PCIE_UE_NON_FATAL",
                                    0x0100: "PCIE_UE_FATAL"}),
    ("Defrag Level", 3, 1, {0: "ROM Space under 1/4", 1: "ROM Space under 1/3", 2: "ROM Space under 1/2",
                            3: "Every time When Error Occur"}),
    ("APEI UEFI Revision", 4, 1, {0: "UEFI 2.2", 1: "UEFI 2.3.1"}),
]


def with_start(steps):
    """The steps for the image at hand: an own image is started by the harness after the first read."""
    return steps[:1] + ["start"] + steps[1:] if OWN_IMAGE else steps


rel = ovmf.rel


def named(data):
    """'01 00 00 00 00' -> ['APEI Support = Enable', ...]; a value no option has is shown in hex."""
    try:
        raw = bytes.fromhex(data)
    except ValueError:
        return [f"(not bytes in the log: {data!r})"]
    out = []
    for prompt, offset, width, options in SETTINGS:
        if offset + width > len(raw):
            out.append(f"{prompt} = (missing from the record)")
            continue
        value = int.from_bytes(raw[offset:offset + width], "little")
        out.append(f"{prompt} = {options.get(value, f'{value:#x} (no such option)')}")
    return out


def variable(found):
    if not found:
        return None
    return found.get("data") if found.get("status") == "Success" else None


def store_lines(variables, after_index, empty_store=False, empty="an empty store"):
    """The summary of ApeiConfig from the harness's getvar results: before this boot, after the
    page (the read at after_index), by name and bytes. The DXE core has started the driver before
    the harness reads anything, and the driver writes only an empty store's record: so an empty
    store had none, and a kept one held what the harness reads first (an own image is read before
    the harness starts it)."""
    if not variables:
        return ["ApeiConfig: not read (the harness did not get that far)"]
    before = None if empty_store and not OWN_IMAGE else variable(variables[0])
    after = variable(variables[after_index]) if after_index is not None and len(variables) > after_index else None
    lines = [f"ApeiConfig before this boot: {before or f'none ({empty})'}"]
    if after is None:
        return lines
    was = dict(line.partition(" = ")[::2] for line in named(before)) if before else {}
    lines.append(f"ApeiConfig after the page:   {after}" + ("  (unchanged)" if after == before else ""))
    for line in named(after):
        prompt, _, value = line.partition(" = ")
        lines.append(f"  {line}" + (f"  (was {was[prompt]})" if prompt in was and was[prompt] != value else ""))
    return lines


def secure_boot_line(boot):
    """What the firmware said of Secure Boot, for the summary; None when the run did not ask."""
    found = ovmf.results(boot, "secureboot")
    if not found:
        return None
    modes = f"SecureBoot {found[0].get('secure-boot')}, SetupMode {found[0].get('setup-mode')}"
    if enforcing(found[0]):
        where = "an image loaded from the disk must be signed with a db key" if OWN_IMAGE else "the driver ran unsigned from the firmware volume"
        return f"Secure Boot: enforcing ({modes}): {where}"
    return f"Secure Boot: not enforcing ({modes})"


def enforcing(found):
    return found.get("secure-boot") == "1" and found.get("setup-mode") == "0"


def problem(boot, stopped=False, limit=None, kept=None):
    """The one line that says why the run failed, or None when it did what it should. kept: the
    kept store the boot started from (None for an empty one)."""
    secure = ovmf.results(boot, "secureboot")
    if secure and not enforcing(secure[0]):
        return f"the firmware does not enforce Secure Boot ({rel(boot.variables)} holds no keys it takes)"
    for step, what in (("load", "did not load"), ("start", "did not start")):
        found = ovmf.results(boot, step)
        if found and found[0].get("status") != "Success":
            status = found[0].get("status")
            reason = "the file is not on the boot disk" if found[0].get("file") == "missing" else f"{status}"
            return f"the driver {what}: {reason} ({rel(ovmf.DRIVER)})"
    installed = ovmf.results(boot, "installed")
    if installed and installed[0].get("lists") == "0":
        if OWN_IMAGE:
            return f"the driver started but installed no page ({rel(ovmf.DRIVER)})"
        return f"the firmware did not start the driver from its volume ({rel(boot.code)})"
    if boot.halted:
        # A store that holds what the firmware cannot read (or keys that refuse the harness)
        # stops it the same way at every boot: say which store, and how to start without it.
        if kept:
            return (f"{boot.halted} booting the kept store {rel(kept)}; make run ARGS=--fresh starts from "
                    f"an empty one (the log: {rel(boot.serial)})")
        return f"{boot.halted} (the log: {rel(boot.serial)})"
    if stopped:
        return None
    if boot.timed_out:
        return f"QEMU did not finish within {limit:g} s; stopped it (the log: {rel(boot.serial)})"
    page = ovmf.results(boot, "browser") or ovmf.results(boot, "frontpage")[-1:]
    if not boot.completed and not page:
        return f"QEMU ended (status {boot.returncode}) before the harness finished (the log: {rel(boot.serial)})"
    if not page or page[0].get("status") != "Success":
        status = page[0].get("status") if page else "no answer"
        return f"the page was not shown: the setup browser answered {status}"
    if not boot.completed:
        return f"QEMU ended (status {boot.returncode}) before the harness finished (the log: {rel(boot.serial)})"
    return None


class StoreLock:
    """One run at a time on a store: the boot directory and vars.fd belong to the run holding it.
    The lock is an flock on DIR/lock that QEMU holds as well (ovmf.run's keep_open), so a store
    stays locked while the QEMU of a run that was killed outright still has vars.fd open; the
    file names the run and its QEMU, for the refusal."""

    def __init__(self, store):
        self.store = store
        self.path = os.path.join(store, "lock")
        self.file = None
        self.holders = {}

    def __enter__(self):
        os.makedirs(self.store, exist_ok=True)
        self.file = open(self.path, "a+")
        try:
            fcntl.flock(self.file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            self.file.seek(0)
            written = self.file.read()
            self.file.close()
            raise SystemExit(self.refusal(written))
        self.note(run=os.getpid())
        return self

    def note(self, **pids):
        self.holders.update(pids)
        self.file.seek(0)
        self.file.truncate()
        self.file.write("".join(f"{who} {pid}\n" for who, pid in self.holders.items()))
        self.file.flush()

    def qemu_started(self, pid):
        self.note(qemu=pid)

    def refusal(self, written):
        holders = dict(line.split() for line in written.splitlines() if len(line.split()) == 2)
        run, qemu = holders.get("run", written.strip() or "?"), holders.get("qemu")
        held = f"make run: {rel(self.store)}/ is in use"
        if qemu and not alive(run) and alive(qemu):
            return (f"{held} by QEMU (pid {qemu}), left running by a run that was killed; kill {qemu} ends it, "
                    f"or give this run its own store with --store DIR")
        return (f"{held} by another run (pid {run}); wait for it to end ({terminal_name()} stops it) or give "
                f"this one its own with --store DIR")

    def __exit__(self, *exc):
        self.file.close()
        return False


def alive(pid):
    """A process runs under pid (one that ended and waits to be reaped does not count)."""
    try:
        with open(f"/proc/{int(pid)}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, ValueError):
        return False


def stop_line(signum):
    return f"make run: stopped by {signal.Signals(signum).name}"


def terminal_name():
    import terminal
    return terminal.QUIT_NAME


def show_page(boot, name):
    rows, _ = ovmf.screen(boot, name)
    previous = None
    for row in rows:
        if row or previous:   # one blank line stands for a run of them
            print("  " + row)
        previous = row


def headless(args, kept, kind, lock):
    steps = SHOTS if args.shots else HEADLESS
    boot = kind.prepare(os.path.join(args.store, "headless"), kind.first + with_start(steps), fresh=True, dispatch=not OWN_IMAGE)
    copied = os.path.exists(kept) and not args.fresh
    if copied:
        shutil.copy(kept, boot.variables)   # a copy: the person's kept store stays as it is
    ovmf.run(boot, timeout=args.timeout, shots=args.shots, keep_open=(lock.file.fileno(),), started=lock.qemu_started)
    failed = None if boot.stopped_by else problem(boot, limit=args.timeout, kept=kept if copied else None)
    variables = ovmf.results(boot, "getvar")
    print(f"TarnelDxe in {kind.name}, headless: {boot.seconds:.1f} s")
    if ovmf.screen(boot, "page")[0]:
        print("\nThe page, as the firmware's setup browser draws it:")
        show_page(boot, "page")
        print()
    for line in store_lines(variables, steps.count("getvar") - 1, not copied, kind.fresh):   # the last read, after the page
        print(line)
    if secure_boot_line(boot):
        print(secure_boot_line(boot))
    asserts = [line for line in ovmf.log_lines(boot) if line.startswith("TARNEL-ASSERT")]
    for line in asserts:
        print("  driver assertion: " + line[len("TARNEL-ASSERT"):].strip())
    if copied:
        print(f"The run booted a copy of {rel(kept)} and left the kept store as it was.")
    else:
        print(f"The run booted {kind.fresh}; {rel(kept)} is only written by runs on a terminal.")
    print(f"The log: {rel(boot.serial)}")
    if args.shots:
        print(f"pictures in {rel(os.path.abspath(args.shots))}")
    if boot.stopped_by:
        print(stop_line(boot.stopped_by), file=sys.stderr)
        return 128 + boot.stopped_by
    if failed:
        print(f"make run failed: {failed}", file=sys.stderr)
        return 1
    return 0


def interactive(args, kept, kind, lock):
    import terminal
    size = shutil.get_terminal_size(PAGE_SIZE)
    steps = [step.format(cols=size.columns, rows=size.lines) for step in (SETUP if args.setup else INTERACTIVE)]
    fresh = args.fresh or not os.path.exists(kept)
    boot = kind.prepare(os.path.join(args.store, "boot"), kind.first + with_start(steps), variables=kept, fresh=args.fresh,
                        dispatch=not OWN_IMAGE)
    if args.setup:
        print(f"make run: booting {kind.name} (about 5 s); the firmware's front page then opens here.\n"
              "  Device Manager -> Platform Component Setup -> APEI Configuration is the page;\n"
              "  Continue on the front page ends the run.")
    else:
        print(f"make run: booting {kind.name} (about 5 s); the APEI Configuration page then opens here.")
    print("  Arrows move, Enter opens a setting and picks an option, F9 loads the defaults,\n"
          "  F10 then Y saves, Esc leaves the page (a lone Esc acts at once).\n"
          f"  {terminal.STOP_HINT}, at any time.")
    if size.columns < PAGE_SIZE[0] or size.lines < PAGE_SIZE[1]:
        print(f"  This terminal is {size.columns}x{size.lines}; the page needs {PAGE_SIZE[0]}x{PAGE_SIZE[1]}: what falls outside it\n"
              "  is left out (on 24 rows only the blank last row: the dialogs stay in sight).")
    sys.stdout.flush()
    started = time.monotonic()
    left = []   # when the page ended

    def overdue(relay):
        if boot.dead_end():
            return True
        now = time.monotonic()
        if not relay.page_seen:
            boot.timed_out = now - started > args.timeout
        elif relay.view.state == "done":
            left[:] = left or [now]
            boot.timed_out = now - left[0] > FINISH_LIMIT
        return boot.timed_out

    with terminal.Relay(size.columns, size.lines) as relay:
        ovmf.run(boot, timeout=4 * 3600, attach=lambda boot, proc: relay.run(boot, proc, overdue),
                 keep_open=(lock.file.fileno(),), started=lock.qemu_started)
    # A terminal that went away ends the run as its hang-up signal does.
    signalled = boot.stopped_by or (signal.SIGHUP if relay.hung_up else None)
    failed = None if signalled else problem(boot, stopped=relay.stopped,
                                            limit=args.timeout if not relay.page_seen else FINISH_LIMIT,
                                            kept=None if fresh else kept)
    variables = ovmf.results(boot, "getvar")
    if relay.stopped:
        print(f"Stopped with {terminal.QUIT_NAME}: what F10 saved before the stop is kept.")
    elif signalled:
        print(f"Stopped by {signal.Signals(signalled).name}: QEMU ended with the run; what F10 saved before "
              "the stop is kept.")
    elif relay.page_seen and not failed:
        print("The page was left.")
    for line in store_lines(variables, None if relay.stopped or signalled else 1, fresh, kind.fresh):
        print(line)
    if secure_boot_line(boot):
        print(secure_boot_line(boot))
    print(f"Kept for the next make run (--fresh: {kind.fresh}): {rel(kept)}\n"
          f"The log: {rel(boot.serial)}")
    if signalled:
        print(stop_line(signalled), file=sys.stderr)
        return 128 + signalled
    if failed:
        print(f"make run failed: {failed}", file=sys.stderr)
        return 1
    return 0


def other_kind(kept, kind):
    """Why the kept store is not for this kind of run, or None: a store with keys enforces Secure
    Boot on the plain build too (its unsigned harness would be refused), and one without keys
    would not enforce on the Secure Boot build."""
    if not os.path.exists(kept):
        return None
    keys = secureboot.holds_keys(kept)
    if keys and kind is PLAIN:
        return (f"{rel(kept)} holds Secure Boot keys: it is a store of make run ARGS=--secure-boot "
                "(or give this run --fresh or another --store)")
    if not keys and kind is SECURE:
        return (f"{rel(kept)} holds no Secure Boot keys: it is a store of a plain make run "
                "(or give this run --fresh or another --store)")
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--headless", action="store_true", help="even on a terminal")
    parser.add_argument("--setup", action="store_true",
                        help="open the firmware's front page instead of the page (needs a terminal)")
    parser.add_argument("--fresh", action="store_true", help="start from an empty variable store")
    parser.add_argument("--shots", metavar="DIR", help="also save PNG pictures of the page (headless)")
    parser.add_argument("--timeout", type=float, default=180,
                        help="seconds the boot may take to open the page, and a headless run in all")
    parser.add_argument("--secure-boot", action="store_true",
                        help="OVMF's Secure Boot build (variables behind SMM) enforcing with the test keys of "
                             "build/secureboot, on a kept store of its own")
    parser.add_argument("--store", metavar="DIR",
                        help="where the kept variable store and the boot's files live (default build/ovmf/run, "
                             "with --secure-boot build/ovmf/run-secure-boot)")
    args = parser.parse_args()
    kind = SECURE if args.secure_boot else PLAIN
    args.store = os.path.abspath(args.store or kind.store)
    # SIGTERM, SIGHUP and SIGINT end QEMU with the run, which still gives the terminal back and
    # prints what it has before it exits with 128 + the signal's number.
    ovmf.stop_on_signals()

    missing = ovmf.missing()
    if missing:
        for line in missing:
            print(f"make run: {line}", file=sys.stderr)
        return 1
    on_terminal = sys.stdin.isatty() and sys.stdout.isatty() and not args.headless and not args.shots
    if args.setup and not on_terminal:
        print("make run: --setup needs a terminal: the front page is driven by keys", file=sys.stderr)
        return 2
    kept = os.path.join(args.store, "vars.fd")
    mixed = other_kind(kept, kind) if not args.fresh else None
    if mixed:
        print(f"make run: {mixed}", file=sys.stderr)
        return 1
    with StoreLock(args.store) as lock:
        status = interactive(args, kept, kind, lock) if on_terminal else headless(args, kept, kind, lock)
    if ovmf.stopped_by() and status < 128:   # a signal after QEMU had ended
        print(stop_line(ovmf.stopped_by()), file=sys.stderr)
        return 128 + ovmf.stopped_by()
    return status


if __name__ == "__main__":
    try:
        sys.exit(main())
    except SystemExit as stop:
        if isinstance(stop.code, str):   # one line for the person, no traceback
            print(stop.code if stop.code.startswith("make run:") else f"make run: {stop.code}", file=sys.stderr)
            sys.exit(1)
        raise
    except OSError as error:
        # The terminal went away while the run wrote to it: nobody is left to read the rest.
        if error.errno not in (errno.EIO, errno.EPIPE):
            raise
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        sys.exit(128 + (ovmf.stopped_by() or signal.SIGHUP))
