"""The real-firmware scenarios: TarnelDxe.efi in OVMF under QEMU, checked through the firmware's
own HII database, configuration routing, setup browser and variable store.

Each row of SCENARIOS is one boot: the variable store it starts from, the harness steps it runs
and the checks on what the harness printed. Boots run side by side (--jobs); one that starts
from another's store waits for it. Run by test.sh (make test).
"""
import argparse
import concurrent.futures
import dataclasses
import os
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import ovmf  # noqa: E402

WORK = os.path.join(ovmf.ROOT, "build", "ovmf", "scenarios")


def guid_bytes(text):
    """'5D8A3D77-98C5-4548-B168-E516F936C310' -> the 16 bytes of the EFI_GUID in memory."""
    a, b, c, d, e = text.split("-")
    out = bytes.fromhex(a)[::-1] + bytes.fromhex(b)[::-1] + bytes.fromhex(c)[::-1]
    return out + bytes.fromhex(d) + bytes.fromhex(e)


FORMSET = guid_bytes("5BA35D1F-EE9A-40DB-916B-7B424116DD67")
VARIABLE = guid_bytes("5D8A3D77-98C5-4548-B168-E516F936C310")
DEVICE_PATH = bytes([0x01, 0x04, 0x14, 0x00]) + FORMSET + bytes([0x7F, 0xFF, 0x04, 0x00])
HEADER = ("GUID=" + VARIABLE.hex() + "&NAME=" + "".join(f"{ord(c):04x}" for c in "ApeiConfig")
          + "&PATH=" + DEVICE_PATH.hex())
DEFAULTS = "01 00 00 00 00"

QUESTIONS = ["APEI Support", "APEI Error Injection", "Defrag Level", "APEI UEFI Revision"]


def spaced(data):
    return " ".join(f"{b:02x}" for b in data)


def blocks(config, store_header=HEADER):
    """The bytes that a configuration string's OFFSET/WIDTH/VALUE elements carry for ApeiConfig,
    as {offset: value}; ALTCFG sections are left out. A VALUE is a number, most significant
    digit first: its bytes in memory are the reverse of the digit pairs."""
    out = {}
    if config is None or store_header not in config:
        return out
    section = config.split("&ALTCFG=")[0].split("&GUID=")[0]
    for offset, width, value in re.findall(r"&OFFSET=([0-9A-Fa-f]+)&WIDTH=([0-9A-Fa-f]+)&VALUE=([0-9A-Fa-f]+)", section):
        out[int(offset, 16)] = bytes.fromhex(value.rjust(2 * int(width, 16), "0"))[::-1]
    return out


def record(block_map, size=5):
    data = bytearray(size)
    for offset, value in block_map.items():
        data[offset:offset + len(value)] = value
    return spaced(data)


class Checks:
    def __init__(self, boot, release=False):
        self.boot = boot
        # The release image sends no status codes at all; its runs check that instead of lines.
        self.release = release
        self.failures = []
        self.notes = []

    def note(self, text):
        """What the run showed that is worth telling but is no verdict."""
        self.notes.append(text)

    def expect(self, condition, what):
        if not condition:
            self.failures.append(what)
        return condition

    def result(self, step, index=0):
        found = ovmf.results(self.boot, step)
        return found[index] if index < len(found) else {}

    def field(self, step, key, want, index=0):
        got = self.result(step, index).get(key)
        self.expect(got == want, f"{step}[{index}] {key}={got!r}, want {want!r}")

    def log_has(self, text):
        if self.release:
            return
        self.expect(any(text in line for line in ovmf.log_lines(self.boot)), f"no status-code line with {text!r}")

    def log_lacks(self, text):
        if self.release:
            return
        self.expect(not any(text in line for line in ovmf.log_lines(self.boot)), f"unexpected status-code line {text!r}")

    def nothing_installed(self, index):
        for key, want in (("lists", "0"), ("driver-handle", "no"), ("configaccess", "no"), ("vendor-path-handle", "no")):
            self.field("installed", key, want, index)

    def installed(self, index=0):
        for key, want in (("lists", "1"), ("driver-handle", "yes"), ("configaccess", "yes"),
                          ("vendor-path-handle", "yes"), ("devicepath", spaced(DEVICE_PATH))):
            self.field("installed", key, want, index)

    def variable(self, data, index, attr="7"):
        self.field("getvar", "status", "Success", index)
        self.field("getvar", "attr", attr, index)
        self.field("getvar", "size", str(len(data.split())), index)
        self.field("getvar", "data", data, index)

    def extracted(self, index, want):
        result = self.result("extract", index)
        self.expect(result.get("status") == "Success", f"extract[{index}] status={result.get('status')!r}")
        got = record(blocks(result.get("results")))
        self.expect(got == want, f"extract[{index}] carries {got}, want {want}")


# ---- the scenarios ------------------------------------------------------------------------------

def first_boot(c):
    c.field("getvar", "status", "Not Found", 0)
    c.field("start", "status", "Success")
    # OVMF has no flash device map token, no hash protocol and no runtime interface service: the
    # libraries that look for them must take their "missing" paths without a failed assertion.
    for piece, want in (("hash", "absent"), ("pavo", "absent"), ("flash-map", "0")):
        c.field("platform", piece, want)
    asserts = [line for line in ovmf.log_lines(c.boot) if line.startswith("TARNEL-ASSERT")]
    c.expect(not asserts, f"assertions on a platform without those pieces: {asserts}")
    c.variable(DEFAULTS, 1)
    c.installed()
    c.log_has("ConfigRequestHdr: " + HEADER)
    c.log_has("Tarnel RouteConfig()")
    # A bare header: the driver completes it to the whole record.
    c.extracted(0, DEFAULTS)
    # A request for offset 1, width 2 answers ApeiErrorInjection alone.
    part = blocks(c.result("extract", 1).get("results"))
    c.field("extract", "status", "Success", 1)
    c.expect(part == {1: bytes(2)}, f"extract[1] blocks {part}, want only offset 1 = 00 00")
    standard = c.result("altcfg", 0)
    c.expect(standard.get("status") == "Success", f"altcfg standard status={standard.get('status')!r}")
    c.expect(record(blocks(standard.get("config"))) == DEFAULTS, f"standard defaults {standard.get('config')!r}")
    current = c.result("altcfg", 1)
    c.expect(record(blocks(current.get("config"))) == DEFAULTS, f"current config {current.get('config')!r}")


def valid_left_alone(c):
    c.field("setvar", "status", "Success")
    c.field("start", "status", "Success")
    c.variable("00 20 00 02 01", 0)
    c.installed()
    # Validation reads through ExtractConfig; nothing is written back.
    c.log_has("Tarnel ExtractConfig()")
    c.log_lacks("Tarnel RouteConfig()")
    c.extracted(0, "00 20 00 02 01")


def invalid_then_oversize(c):
    c.field("start", "status", "Invalid Parameter", 0)
    c.field("start", "code", "8000000000000002", 0)
    c.nothing_installed(0)
    c.variable("02 00 00 00 00", 0)
    # The image whose start failed is unloaded; the one that starts stays.
    c.field("image", "driver", "0", 0)
    # A second load of the image in the same boot: a record of 6 bytes is replaced by the defaults.
    c.field("setvar", "status", "Success", 1)
    c.field("setvar", "size", "6", 1)
    c.field("start", "status", "Success", 1)
    c.variable(DEFAULTS, 1)
    c.installed(1)
    c.field("image", "driver", "1", 1)


def write_protected(c):
    method = c.result("protect", 1).get("method")
    c.expect(method in ("policy", "filter"), f"protect method={method!r}")
    c.field("start", "status", "Write Protected")
    c.field("start", "code", "8000000000000008")
    c.nothing_installed(0)
    c.field("getvar", "status", "Not Found", 0)


def device_path_taken(c):
    c.field("occupy", "status", "Success")
    # The installation is only asserted; the record reaches the listener whole, with the unit's
    # name and the line the driver gives it.
    c.log_has("TARNEL-LOG 80000000 ASSERT_EFI_ERROR (Status = Already started)")
    c.log_has("TARNEL-ASSERT ConfigUtility\\TarnelDxe\\Tarnel(518): !EFI_ERROR (Status)")
    status = c.result("start").get("status")
    c.expect(status not in (None, "Success"), f"start status={status!r}, want a failure")
    for key, want in (("lists", "0"), ("driver-handle", "no"), ("configaccess", "no")):
        c.field("installed", key, want)
    # The record the start created for the defaults goes with the failed start: a later boot would
    # otherwise validate and keep it.
    c.field("getvar", "status", "Not Found", 0)


def routing_saves(c):
    c.field("start", "status", "Success")
    # Full record: 00 20 00 02 01 as a 5-byte number, most significant byte first.
    c.field("route", "status", "Success", 0)
    c.variable("00 20 00 02 01", 0)
    c.extracted(0, "00 20 00 02 01")
    # Only ApeiUefiRevision: the fields the configuration does not carry keep their stored values.
    c.field("route", "status", "Success", 1)
    c.variable("00 20 00 02 00", 1)
    # ApeiSupport and ApeiErrorInjection 0x0100, which lands as 00 01 at offsets 1 and 2.
    c.field("route", "status", "Success", 2)
    c.variable("01 00 01 02 00", 2)
    # A block reaching past the record is refused by the routing; nothing is written.
    c.expect(c.result("route", 3).get("status") not in (None, "Success"), f"route[3] {c.result('route', 3)}")
    c.variable("01 00 01 02 00", 3)


def debug_level_from_variable(c):
    c.field("setdebug", "status", "Success")
    c.field("start", "status", "Success")
    c.variable(DEFAULTS, 0)
    # PresetLevel 2 lets only DEBUG_ERROR through: none of the driver's DEBUG_INFO lines remain.
    infos = [line for line in ovmf.log_lines(c.boot) if line.startswith("TARNEL-LOG 00000040")]
    c.expect(not infos, f"DEBUG_INFO messages despite level DEBUG_ERROR: {infos}")


def page_rows(c, name):
    rows, attrs = ovmf.screen(c.boot, name)
    c.expect(len(rows) > 0, f"no screen {name}")
    return rows, attrs


def question(rows, attrs, prompt):
    """(row, attribute of the prompt, value shown as <...> on that row) of a question."""
    for index, row in enumerate(rows):
        column = row.find(prompt)
        value = re.search(r"<([^>]*)>", row[column:]) if column >= 0 else None
        if value:
            return index, ovmf.attribute_at(attrs, index, column), value.group(1)
    return None, None, None


def page_shows(c, name, values, grayed):
    rows, attrs = page_rows(c, name)
    c.expect(any("APEI Configuration" in row for row in rows), f"{name}: no title")
    found = {prompt: question(rows, attrs, prompt) for prompt in QUESTIONS}
    for prompt, want in zip(QUESTIONS, values):
        c.expect(found[prompt][2] == want, f"{name}: {prompt} shows {found[prompt][2]!r}, want {want!r}")
    c.expect(not any("MyNameValue0" in row for row in rows), f"{name}: the hidden question is shown")
    # The cursor stays on "APEI Support", whose prompt keeps the attribute of a selectable
    # question; grayed out, the three dependants are drawn in another one.
    selectable = found[QUESTIONS[0]][1]
    dependants = {found[p][1] for p in QUESTIONS[1:]}
    c.expect(len(dependants) == 1, f"{name}: the three questions differ in attribute {dependants}")
    if grayed:
        c.expect(selectable not in dependants, f"{name}: not grayed out (attribute {selectable!r} everywhere)")
    else:
        c.expect(dependants == {selectable}, f"{name}: grayed out ({dependants} against {selectable})")
    return found, attrs


def browser_disabled(c):
    c.field("start", "status", "Success")
    c.field("browser", "status", "Success")
    found, _ = page_shows(c, "disabled", ["Disable", "Disable", "ROM Space under 1/4", "UEFI 2.2"], grayed=True)
    enabled, _ = page_shows(c, "enabled", ["Enable", "Disable", "ROM Space under 1/4", "UEFI 2.2"], grayed=False)
    c.variable("00 00 00 00 00", 0)


def browser_defaults(c):
    c.field("start", "status", "Success")
    page_shows(c, "stored", ["Enable", "MEMORY_UE_FATAL", "ROM Space under 1/2", "UEFI 2.3.1"], grayed=False)
    # F9 takes the form's standard defaults, F10 and Y store them.
    page_shows(c, "defaults", ["Enable", "Disable", "ROM Space under 1/4", "UEFI 2.2"], grayed=False)
    c.variable("01 20 00 02 01", 0)
    c.variable(DEFAULTS, 1)


def browser_save(c):
    c.field("start", "status", "Success")
    c.field("browser", "status", "Success")
    page_shows(c, "before", ["Enable", "Disable", "ROM Space under 1/4", "UEFI 2.2"], grayed=False)
    page_shows(c, "changed", ["Enable", "Disable", "ROM Space under 1/3", "UEFI 2.2"], grayed=False)
    c.variable("01 00 00 01 00", 0)
    c.log_has("Tarnel RouteConfig()")
    # What the browser routed to the driver: the ApeiConfig store, saved.
    routed = [line for line in c.boot.lines if line.startswith("TARNEL-TRACE RouteConfig")]
    saved = [line for line in routed if "&NAME=" + HEADER.split("&NAME=")[1].split("&")[0] + "&" in line]
    c.expect(saved and "status=Success" in saved[0], f"ApeiConfig not routed, or refused: {routed}")
    # The browser saves every store of the page, the hidden question's name/value one too; a
    # refusal there makes it report the whole save as failed.
    refused = [line for line in routed if "status=Success" not in line]
    c.expect(not refused, f"the driver refused part of the browser's save: {refused}")
    rows, _ = ovmf.screen(c.boot, "saved")
    c.expect(not any("Submit Fail" in row for row in rows), "the browser reports the save as failed")


def kept_after_reboot(c):
    c.field("getvar", "status", "Success", 0)
    c.variable("01 00 00 01 00", 0)
    c.field("start", "status", "Success")
    c.variable("01 00 00 01 00", 1)
    page_shows(c, "kept", ["Enable", "Disable", "ROM Space under 1/3", "UEFI 2.2"], grayed=False)


def shell_text(boot):
    return ovmf.ANSI.sub("", boot.text()).replace("\r", "")


def shell_load(c):
    """OVMF's own shell loads the image; dmpstore shows what the start-up created."""
    text = shell_text(c.boot)
    c.expect("Image 'FS0:\\tarnel\\TarnelDxe.efi' loaded at" in text and "- Success" in text,
             "the shell's load did not report Success")
    # dh abbreviates device paths to their tail: "DevicePath(..EE9A-40DB-916B-7B424116DD67))".
    c.expect(re.search(r"HIIConfigAccess DevicePath\(\.\.EE9A-40DB-916B-7B424116DD67\)\)", text) is not None,
             "dh shows no configuration access handle with the page's vendor device path")
    c.expect("NV+RT+BS '5D8A3D77-98C5-4548-B168-E516F936C310:ApeiConfig' DataSize = 0x05" in text,
             "dmpstore shows no 5-byte ApeiConfig with attributes NV+RT+BS")
    c.expect(re.search(r"00000000: 01 00 00 00 00 ", text) is not None, "dmpstore shows other bytes than the defaults")


def prepare_shell(workdir, commands):
    """A boot disk without a boot program: OVMF falls back to its internal shell, which runs
    startup.nsh and then powers off."""
    boot = ovmf.prepare(workdir, [])
    os.remove(os.path.join(boot.disk, "EFI", "BOOT", "BOOTX64.EFI"))
    with open(os.path.join(boot.disk, "startup.nsh"), "w", newline="\r\n") as f:
        f.write("\n".join(["fs0:"] + commands + ["reset -s"]) + "\n")
    return boot


# ---- under the DXE core's dispatch --------------------------------------------------------------
# The firmware image carries the driver in its DXE volume and the boot disk does not: the driver
# runs before any boot option, the harness only looks at what it left.

def dispatched_image(c, count):
    c.field("image", "from-volume", str(count))
    c.field("image", "started-by-harness", "no")
    c.field("image", "unload", "none")
    c.expect(not ovmf.results(c.boot, "load"), "the harness loaded an image")
    c.expect(not os.path.exists(os.path.join(c.boot.disk, "tarnel", "TarnelDxe.efi")), "the driver is on the boot disk")


def dispatch_first_boot(c):
    # Read as the first thing the first boot option does: the driver has already run.
    c.variable(DEFAULTS, 0)
    c.installed()
    dispatched_image(c, 1)
    c.extracted(0, DEFAULTS)
    for piece, want in (("hash", "absent"), ("pavo", "absent"), ("flash-map", "0")):
        c.field("platform", piece, want)


def dispatch_kept_then_exit(c):
    c.variable(DEFAULTS, 0)
    c.installed()
    dispatched_image(c, 1)
    c.field("setvar", "status", "Success")
    # Boot services end after the driver's start: its libraries' notifications run in the firmware,
    # and the runtime services still answer afterwards.
    c.field("exitboot", "status", "Success")
    c.variable("02 00 00 00 00", 1)


def dispatch_invalid_record(c):
    c.variable("02 00 00 00 00", 0)
    c.nothing_installed(0)
    # The start failed and the dispatcher discarded the image.
    dispatched_image(c, 0)


# The firmware's own setup, by keys on the serial console: front page -> Device Manager -> the
# platform's menu -> "APEI Configuration"; Defrag Level to "ROM Space under 1/3", saved (F10, Y),
# and back out to the front page's Continue, which returns to the harness.
DOWN, ENTER, ESC, F10 = b"\x1b[B", b"\r", b"\x1b", b"\x1b[V"
PLATFORM_MENU = "Platform Component Setup"


def down_to(entry):
    """The keys from the first entry of Device Manager's list to entry, and Enter; only Esc (and
    so no menu) when the list does not hold it."""
    def keys(text):
        listed = text.split("Devices List", 1)[-1].split("Press ESC", 1)[0]
        entries = [item.strip() for item in listed.split(">")[1:]]
        found = [index for index, item in enumerate(entries) if item.startswith(entry)]
        return DOWN * found[0] + ENTER if found else ESC
    return keys


SETUP_KEYS = [
    ("Boot Maintenance Manager", DOWN + ENTER, None),           # front page: Device Manager
    ("Press ESC to exit", down_to(PLATFORM_MENU), "device-manager"),
    ("Configure APEI Setting", ENTER, "platform-menu"),          # the menu's reference to the page
    ("APEI UEFI Revision", DOWN + DOWN + ENTER, "apei-page-from-device-manager"),
    ("ROM Space under 1/3", DOWN + ENTER, None),                # the options of Defrag Level
    ("Every time When Error Occur", F10, None),
    ("Save configuration changes", b"y", None),
    ("APEI Support", ESC, None),
    (PLATFORM_MENU, ESC, None),
    ("Press ESC to exit", ESC, None),
    ("Continue", DOWN * 3 + ENTER, None),                       # front page: Continue
]


def setup_menu_save(c):
    c.expect(c.boot.typed == len(SETUP_KEYS),
             f"the keys stopped after {c.boot.typed} of {len(SETUP_KEYS)} screens; waiting for {SETUP_KEYS[c.boot.typed][0]!r}"
             if c.boot.typed < len(SETUP_KEYS) else "")
    c.variable(DEFAULTS, 0)
    c.field("frontpage", "status", "Success", 1)
    c.variable("01 00 00 01 00", 1)


def setup_menu_kept(c):
    c.variable("01 00 00 01 00", 0)
    c.installed()
    page_shows(c, "kept", ["Enable", "Disable", "ROM Space under 1/3", "UEFI 2.2"], grayed=False)


@dataclasses.dataclass
class Scenario:
    """One boot. store: "fresh" (the firmware's empty store), "shell" (a fresh store, OVMF's own
    shell as the boot program) or the name of the scenario whose store this one boots; steps: the
    harness steps (the shell's commands for "shell"); check: check(Checks) on what they printed."""
    name: str
    store: str
    steps: list
    check: object
    # The firmware image with the driver in its DXE volume, and no driver on the boot disk.
    dispatch: bool = False
    # What to type on the serial console (see ovmf.type_keys).
    keys: list = None
    driver: str = ovmf.DRIVER

    @property
    def parent(self):
        return None if self.store in ("fresh", "shell") else self.store

    @property
    def release(self):
        return self.driver == ovmf.RELEASE_DRIVER


# Keys: the cursor starts on "APEI Support". Enter opens a one-of's options, up/down move, Enter
# picks; F10 saves (the browser asks, 'y' confirms); Esc leaves.
SCENARIOS = [
    Scenario("first-boot", "fresh",
             ["platform", "getvar", "start", "getvar", "installed", "extract", "extract &OFFSET=1&WIDTH=2", "altcfg"],
             first_boot),
    Scenario("valid-left-alone", "fresh",
             ["setvar 00 20 00 02 01", "start", "getvar", "installed", "extract"], valid_left_alone),
    Scenario("invalid-then-oversize", "fresh",
             ["setvar 02 00 00 00 00", "start", "installed", "getvar", "image",
              "setvar 01 00 00 00 00 00", "start", "getvar", "installed", "image"], invalid_then_oversize),
    Scenario("write-protected", "fresh", ["protect", "start", "installed", "getvar"], write_protected),
    Scenario("device-path-taken", "fresh", ["occupy", "start", "installed", "getvar"], device_path_taken),
    Scenario("routing-saves", "fresh",
             ["start",
              "route &OFFSET=0&WIDTH=5&VALUE=0102002000", "getvar", "extract",
              "route &OFFSET=4&WIDTH=1&VALUE=00", "getvar",
              "route &OFFSET=0&WIDTH=1&VALUE=01&OFFSET=1&WIDTH=2&VALUE=0100", "getvar",
              "route &OFFSET=4&WIDTH=2&VALUE=0101", "getvar"], routing_saves),
    Scenario("browser-gray-out", "fresh",
             ["setvar 00 00 00 00 00", "start",
              "browser snap:disabled enter down enter snap:enabled esc n", "getvar"], browser_disabled),
    Scenario("debug-level-from-variable", "fresh",
             ["setdebug 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "start", "getvar"],
             debug_level_from_variable),
    Scenario("browser-defaults", "fresh",
             ["setvar 01 20 00 02 01", "start", "getvar", "browser snap:stored f9 y snap:defaults f10 y d esc", "getvar"],
             browser_defaults),
    Scenario("browser-save", "fresh",
             ["start", "trace", "browser snap:before down down enter down enter snap:changed f10 y snap:saved d esc",
              "getvar"], browser_save),
    Scenario("shell-load", "shell",
             ["load tarnel\\TarnelDxe.efi", "dh -p HIIConfigAccess",
              "dmpstore ApeiConfig -guid 5D8A3D77-98C5-4548-B168-E516F936C310"], shell_load),
    Scenario("kept-after-reboot", "browser-save",
             ["getvar", "start", "getvar", "browser snap:kept esc"], kept_after_reboot),
    Scenario("dispatch-first-boot", "fresh",
             ["getvar", "installed", "image", "extract", "platform"], dispatch_first_boot, dispatch=True),
    Scenario("dispatch-kept-then-exit", "dispatch-first-boot",
             ["getvar", "installed", "image", "setvar 02 00 00 00 00", "exitboot"], dispatch_kept_then_exit,
             dispatch=True),
    Scenario("dispatch-invalid-record", "dispatch-kept-then-exit",
             ["getvar", "installed", "image"], dispatch_invalid_record, dispatch=True),
    Scenario("setup-menu-save", "fresh", ["getvar", "frontpage", "getvar"], setup_menu_save, dispatch=True,
             keys=SETUP_KEYS),
    Scenario("setup-menu-kept", "setup-menu-save", ["getvar", "installed", "browser snap:kept esc"], setup_menu_kept,
             dispatch=True),
]

# Scenarios run a second time with the release image: all that is not reporting must behave alike.
RELEASE_SUFFIX = "-release"
SCENARIOS += [dataclasses.replace(s, name=s.name + RELEASE_SUFFIX, driver=ovmf.RELEASE_DRIVER) for s in SCENARIOS
              if s.name in ("first-boot", "invalid-then-oversize", "browser-save")]


def silent(c):
    """What the release image must not send: any debug message or assertion record."""
    reports = [line for line in ovmf.log_lines(c.boot) if line.startswith(("TARNEL-LOG", "TARNEL-ASSERT"))]
    c.expect(not reports, f"the release image reported: {reports[:3]}")


def verdict(boot, check, release=False):
    """The Checks of a boot: check's findings when the harness ran its whole scenario, else that
    it did not."""
    checks = Checks(boot, release)
    if not boot.completed:
        checks.failures.append(f"boot did not complete (exit {boot.returncode}, "
                               f"{'timed out' if boot.timed_out else 'no TARNEL-DONE'}); see {boot.serial}")
    else:
        check(checks)
        if release:
            silent(checks)
    return checks


def shell_verdict(boot, check):
    """The Checks of a shell boot: check's findings when the shell ran its script to the reset."""
    checks = Checks(boot)
    if boot.timed_out or boot.returncode != 0 or "reset -s" not in shell_text(boot):
        checks.failures.append(f"the shell did not run to its reset (exit {boot.returncode}, "
                               f"{'timed out' if boot.timed_out else 'no reset'}); see {boot.serial}")
    else:
        check(checks)
    return checks


def report(name, checks, verbose, detail=""):
    """A scenario's verdict as text: one PASS or FAIL line with its time, what failed, and every
    harness line too when verbose or failed."""
    lines = []
    if checks.boot is not None and (verbose or checks.failures):
        lines += ["    " + line for line in checks.boot.lines]
    seconds = f" ({checks.boot.seconds:.1f} s{detail})" if checks.boot is not None else ""
    lines.append(f"{'PASS' if not checks.failures else 'FAIL'} {name}{seconds}")
    lines += [f"     - {failure}" for failure in checks.failures]
    lines += [f"     note: {note}" for note in checks.notes]
    return "\n".join(lines)


def missing(what, of):
    """The Checks of a scenario that needs what another one left, which did not run: a failure."""
    checks = Checks(None)
    checks.failures.append(f"needs the {what} of {of}, which did not run")
    return checks


def side_by_side(rows, name, parent, run, jobs):
    """Runs run(row, outcome of the row it starts from, or None) for every row, at most jobs at a
    time, each after the row that parent(row) names (None: none); yields (row, outcome) in the
    order of rows, each as soon as it and every row before it have ended. Boots are one busy
    thread of QEMU each, so threads suffice here."""
    known = {name(row) for row in rows}
    heads = {parent(row) for row in rows}
    outcomes = {}
    waiting = list(rows)
    running = {}
    shown = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
        while shown < len(rows):
            ready = [row for row in waiting if parent(row) not in known or parent(row) in outcomes]
            # Rows that others start from go first: a chain takes as long as its rows together.
            for row in sorted(ready, key=lambda r: name(r) not in heads):
                waiting.remove(row)
                running[pool.submit(run, row, outcomes.get(parent(row)))] = row
            done, _ = concurrent.futures.wait(running, return_when=concurrent.futures.FIRST_COMPLETED)
            for future in done:
                outcomes[name(running.pop(future))] = future.result()
            while shown < len(rows) and name(rows[shown]) in outcomes:
                yield rows[shown], outcomes[name(rows[shown])]
                shown += 1


def guarded(run):
    """run, whose exceptions become a failed Checks: a broken runner never passes a scenario."""
    def call(row, parent):
        try:
            return run(row, parent)
        except Exception as error:  # noqa: BLE001
            checks = Checks(None)
            checks.failures.append(f"the runner failed: {type(error).__name__}: {error}")
            return checks
    return call


class Tally:
    """A runner's count of passed and failed scenarios, its last line and its exit status."""

    def __init__(self):
        self.passed = self.failed = 0
        self.started = time.monotonic()

    def add(self, ok):
        self.passed += bool(ok)
        self.failed += not ok

    def end(self, label, jobs):
        print(f"{label}: {self.passed} passed, {self.failed} failed "
              f"({time.monotonic() - self.started:.1f} s, {jobs} at a time)")
        return 0 if self.failed == 0 else 1


def arguments(description, names, timeout):
    """A scenario runner's command line: the options, and the set of scenarios asked for out of
    names (all of them when none is named; an unknown name is an error)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("names", nargs="*", help="scenarios to run (default: all)")
    parser.add_argument("--timeout", type=float, default=timeout, help="hard limit of one boot, in seconds")
    parser.add_argument("--verbose", action="store_true", help="print every harness line")
    # QEMU under TCG keeps one core busy per boot; half the cores leave room for the rest.
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2),
                        help="boots at a time (default: half the cores)")
    args = parser.parse_args()
    unknown = [name for name in args.names if name not in names]
    if unknown:
        parser.error(f"no scenario {', '.join(unknown)}; there are {', '.join(names)}")
    if args.jobs < 1:
        parser.error("--jobs must be 1 or more")
    return args, set(args.names or names)


def with_parents(rows, wanted, name, parent):
    """The rows of wanted and, for each, the rows whose store it starts from, in the order of rows."""
    wanted = set(wanted)
    for row in reversed(rows):
        if name(row) in wanted and parent(row):
            wanted.add(parent(row))
    return [row for row in rows if name(row) in wanted]


def boot_one(scenario, parent, timeout):
    """Boots one scenario (from the store its parent's boot left) and checks it."""
    workdir = os.path.join(WORK, scenario.name)
    if scenario.store == "shell":
        boot = prepare_shell(workdir, scenario.steps)
        ovmf.run(boot, timeout=timeout)
        return shell_verdict(boot, scenario.check)
    kept = None
    if scenario.parent:
        if parent is None or parent.boot is None:
            return missing("store", scenario.parent)
        kept = os.path.join(WORK, scenario.name + ".vars.fd")
        shutil.copy(parent.boot.variables, kept)
    boot = ovmf.prepare(workdir, scenario.steps, variables=kept, fresh=kept is None, driver=scenario.driver,
                        dispatch=scenario.dispatch)
    shots = os.path.join(workdir, "shots") if scenario.keys else None
    ovmf.run(boot, timeout=timeout, keys=scenario.keys, shots=shots)
    return verdict(boot, scenario.check, scenario.release)


def main():
    args, wanted = arguments(__doc__, [s.name for s in SCENARIOS], timeout=120)
    selected = with_parents(SCENARIOS, wanted, lambda s: s.name, lambda s: s.parent)
    os.makedirs(WORK, exist_ok=True)
    tally = Tally()
    run = guarded(lambda scenario, parent: boot_one(scenario, parent, args.timeout))
    for scenario, checks in side_by_side(selected, lambda s: s.name, lambda s: s.parent, run, args.jobs):
        print(report(scenario.name, checks, args.verbose), flush=True)
        tally.add(not checks.failures)
    return tally.end("ovmf", args.jobs)


if __name__ == "__main__":
    sys.exit(main())
