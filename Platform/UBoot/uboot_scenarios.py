"""The U-Boot scenarios: TarnelDxe.efi on Debian's U-Boot for x86-64, a UEFI of another lineage
that has the HII database and string protocols but no configuration routing. The start-up must
fail cleanly there: EFI_NOT_FOUND, nothing left installed or loaded, no variable written, a
stored record left as it was, and the firmware booting on.

Each row of SCENARIOS is one boot: the disk it starts from (fresh, or the one an earlier scenario
left, with U-Boot's variable file on it), the driver image, the commands typed at U-Boot's
prompt (none: U-Boot boots the harness by itself), the harness steps and the checks. Run by
test.sh (make test).
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(__file__))
import uboot  # noqa: E402
from uboot import ovmf  # noqa: E402
import scenarios as ovmf_scenarios  # noqa: E402  (Platform/Ovmf, on the path through uboot)

WORK = os.path.join(ovmf.ROOT, "build", "uboot", "scenarios")
RECORD = "00 20 00 02 01"
NAME = "ApeiConfig".encode("utf-16-le")


def start_fails_cleanly(c, index=0):
    c.field("load", "status", "Success")
    c.field("start", "status", "Not Found")
    c.field("start", "code", "800000000000000E")
    c.nothing_installed(index)
    c.field("image", "driver", "0")


def start_not_found(c):
    # What the driver finds here: the HII database and string protocols, no configuration routing.
    for piece, want in (("hii-database", "present"), ("hii-string", "present"), ("config-routing", "absent")):
        c.field("platform", piece, want)
    c.field("getvar", "status", "Not Found", 0)
    start_fails_cleanly(c)
    c.field("getvar", "status", "Not Found", 1)
    stored = uboot.read_file(c.boot.image, uboot.VARIABLE_FILE)
    c.expect(stored is None or NAME not in stored, f"{uboot.VARIABLE_FILE} holds ApeiConfig after a failed first start")
    listener = c.result("listener").get("status")
    if listener != "Success":
        c.note(f"no status code router to listen to (listener status={listener}): the driver's own reports are not seen")


def record_stored(c):
    c.field("setvar", "status", "Success")
    c.variable(RECORD, 0)
    stored = uboot.read_file(c.boot.image, uboot.VARIABLE_FILE)
    c.expect(stored is not None and NAME in stored and bytes.fromhex(RECORD) in stored,
             f"U-Boot keeps no ApeiConfig {RECORD} in {uboot.VARIABLE_FILE} on the system partition")


def record_kept(c):
    # The record came through the reboot, and the failed start leaves it and its file as they were.
    c.variable(RECORD, 0)
    start_fails_cleanly(c)
    c.variable(RECORD, 1)
    after = uboot.read_file(c.boot.image, uboot.VARIABLE_FILE)
    c.expect(after is not None and after == c.boot.kept_variables,
             f"{uboot.VARIABLE_FILE} changed during the boot ({len(c.boot.kept_variables or b'')} -> {len(after or b'')} bytes)")


def bootefi_then_boot(c):
    prompt = c.boot.prompt
    started = prompt.output(BOOTEFI)
    c.expect(started is not None and "Booting /tarnel\\TarnelDxe.efi" in started,
             f"U-Boot did not start the driver: {started!r}")
    # U-Boot shows the entry's status without its error bit: 14 is EFI_NOT_FOUND.
    c.expect(started is not None and re.search(r"Application failed, r = 14\b", started) is not None,
             f"the driver's start did not fail with EFI_NOT_FOUND: {started!r}")
    listed = prompt.output("printenv -e")
    c.expect(listed is not None and "PlatformLang" in listed, f"printenv -e lists no UEFI variables: {listed!r}")
    c.expect(listed is not None and "ApeiConfig" not in listed, "printenv -e lists ApeiConfig after the failed start")
    # Then U-Boot boots on to the harness, which finds nothing of the driver.
    c.field("getvar", "status", "Not Found")
    c.nothing_installed(0)
    c.field("image", "driver", "0")


LOAD = "load virtio 0:1 ${kernel_addr_r} tarnel/TarnelDxe.efi"
BOOTEFI = "bootefi ${kernel_addr_r}"
FIRST_START = ["platform", "getvar", "start", "getvar", "installed", "image"]
SCENARIOS = [
    # name, disk of, driver, prompt commands, harness steps, check
    ("start-not-found", None, ovmf.DRIVER, None, FIRST_START, start_not_found),
    ("start-not-found-release", None, ovmf.RELEASE_DRIVER, None, FIRST_START, start_not_found),
    ("record-stored", None, ovmf.DRIVER, None, ["setvar " + RECORD, "getvar"], record_stored),
    ("record-kept-after-reboot", "record-stored", ovmf.DRIVER, None,
     ["getvar", "start", "getvar", "installed", "image"], record_kept),
    ("bootefi-then-boot", None, ovmf.DRIVER, [LOAD, BOOTEFI, "printenv -e", "boot"],
     ["getvar", "installed", "image"], bootefi_then_boot),
]


def boot_one(row, parent, timeout):
    """Boots one scenario (from the disk its parent's boot left) and checks it."""
    name, disk_of, driver, commands, steps, check = row
    if disk_of and (parent is None or parent.boot is None):
        return ovmf_scenarios.missing("disk", disk_of)
    kept = parent.boot.image if disk_of else None
    boot = uboot.prepare(os.path.join(WORK, name), steps, kept=kept, driver=driver)
    boot.kept_variables = uboot.read_file(kept, uboot.VARIABLE_FILE) if kept else None
    boot.prompt = uboot.Prompt(commands) if commands else None
    ovmf.run(boot, timeout=timeout, keys=boot.prompt.keys() if boot.prompt else None)
    return ovmf_scenarios.verdict(boot, check, release=driver == ovmf.RELEASE_DRIVER)


def main():
    args, wanted = ovmf_scenarios.arguments(__doc__, [s[0] for s in SCENARIOS], timeout=60)
    selected = ovmf_scenarios.with_parents(SCENARIOS, wanted, lambda s: s[0], lambda s: s[1])
    tally = ovmf_scenarios.Tally()
    run = ovmf_scenarios.guarded(lambda row, parent: boot_one(row, parent, args.timeout))
    for row, checks in ovmf_scenarios.side_by_side(selected, lambda s: s[0], lambda s: s[1], run, args.jobs):
        prompt = checks.boot.prompt if checks.boot is not None else None
        driven = f", prompt at {prompt.seconds:.1f} s" if prompt and prompt.seconds is not None else ""
        print(ovmf_scenarios.report(row[0], checks, args.verbose, driven), flush=True)
        tally.add(not checks.failures)
    return tally.end("u-boot", args.jobs)


if __name__ == "__main__":
    sys.exit(main())
