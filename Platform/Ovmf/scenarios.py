"""The real-firmware scenarios: TarnelDxe.efi in OVMF under QEMU, checked through the firmware's
own HII database, configuration routing, setup browser and variable store.

Each row of SCENARIOS is one boot: the variable store it starts from, the harness steps it runs
and the checks on what the harness printed. Run by test.sh (make test).
"""
import argparse
import os
import re
import shutil
import sys

sys.path.insert(0, os.path.dirname(__file__))
import ovmf  # noqa: E402
import secureboot  # noqa: E402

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


# Saves whose blocks are not well formed: a VALUE that is no hex, a VALUE longer than its WIDTH, a
# WIDTH of 0. OVMF's routing takes each of them (VALUE=zz reads as 0, APEI Support Disable).
MALFORMED_SAVES = ["&OFFSET=0&WIDTH=1&VALUE=zz", "&OFFSET=3&WIDTH=1&VALUE=0103", "&OFFSET=0&WIDTH=0&VALUE=00"]


def malformed_saves(c):
    c.field("start", "status", "Success")
    c.variable("01 20 00 02 01", 0)
    routed = [line for line in c.boot.lines if line.startswith("TARNEL-TRACE RouteConfig")]
    for index, elements in enumerate(MALFORMED_SAVES):
        # The driver refuses each one itself, Progress at the start, and the record stays as it was.
        c.field("route", "status", "Invalid Parameter", index)
        c.field("route", "progress", "0", index)
        c.expect(index < len(routed) and "status=Invalid Parameter" in routed[index] and routed[index].endswith(elements),
                 f"the driver did not refuse {elements}: {routed[index] if index < len(routed) else 'not routed to it'}")
        c.variable("01 20 00 02 01", index + 1)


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


KEYS = {"setup-menu-save": SETUP_KEYS}
DISPATCHED = {"dispatch-first-boot", "dispatch-kept-then-exit", "dispatch-invalid-record", "setup-menu-save",
              "setup-menu-kept"}

# Keys: the cursor starts on "APEI Support". Enter opens a one-of's options, up/down move, Enter
# picks; F10 saves (the browser asks, 'y' confirms); Esc leaves.
SCENARIOS = [
    ("first-boot", "fresh",
     ["platform", "getvar", "start", "getvar", "installed", "extract", "extract &OFFSET=1&WIDTH=2", "altcfg"], first_boot),
    ("valid-left-alone", "fresh",
     ["setvar 00 20 00 02 01", "start", "getvar", "installed", "extract"], valid_left_alone),
    ("invalid-then-oversize", "fresh",
     ["setvar 02 00 00 00 00", "start", "installed", "getvar", "image",
      "setvar 01 00 00 00 00 00", "start", "getvar", "installed", "image"], invalid_then_oversize),
    ("write-protected", "fresh",
     ["protect", "start", "installed", "getvar"], write_protected),
    ("device-path-taken", "fresh",
     ["occupy", "start", "installed", "getvar"], device_path_taken),
    ("routing-saves", "fresh",
     ["start",
      "route &OFFSET=0&WIDTH=5&VALUE=0102002000", "getvar", "extract",
      "route &OFFSET=4&WIDTH=1&VALUE=00", "getvar",
      "route &OFFSET=0&WIDTH=1&VALUE=01&OFFSET=1&WIDTH=2&VALUE=0100", "getvar",
      "route &OFFSET=4&WIDTH=2&VALUE=0101", "getvar"], routing_saves),
    ("malformed-saves", "fresh",
     ["setvar 01 20 00 02 01", "start", "getvar", "trace"]
     + [step for elements in MALFORMED_SAVES for step in ("route " + elements, "getvar")], malformed_saves),
    ("browser-gray-out", "fresh",
     ["setvar 00 00 00 00 00", "start",
      "browser snap:disabled enter down enter snap:enabled esc n", "getvar"], browser_disabled),
    ("debug-level-from-variable", "fresh",
     ["setdebug 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00", "start", "getvar"],
     debug_level_from_variable),
    ("browser-defaults", "fresh",
     ["setvar 01 20 00 02 01", "start", "getvar", "browser snap:stored f9 y snap:defaults f10 y d esc", "getvar"],
     browser_defaults),
    ("browser-save", "fresh",
     ["start", "trace", "browser snap:before down down enter down enter snap:changed f10 y snap:saved d esc", "getvar"], browser_save),
    ("shell-load", "shell",
     ["load tarnel\\TarnelDxe.efi", "dh -p HIIConfigAccess",
      "dmpstore ApeiConfig -guid 5D8A3D77-98C5-4548-B168-E516F936C310"], shell_load),
    ("kept-after-reboot", "browser-save",
     ["getvar", "start", "getvar", "browser snap:kept esc"], kept_after_reboot),
    ("dispatch-first-boot", "fresh",
     ["getvar", "installed", "image", "extract", "platform"], dispatch_first_boot),
    ("dispatch-kept-then-exit", "dispatch-first-boot",
     ["getvar", "installed", "image", "setvar 02 00 00 00 00", "exitboot"], dispatch_kept_then_exit),
    ("dispatch-invalid-record", "dispatch-kept-then-exit",
     ["getvar", "installed", "image"], dispatch_invalid_record),
    ("setup-menu-save", "fresh", ["getvar", "frontpage", "getvar"], setup_menu_save),
    ("setup-menu-kept", "setup-menu-save", ["getvar", "installed", "browser snap:kept esc"], setup_menu_kept),
]

# Under enforcing Secure Boot (secureboot.py): rows of their own, booted their own way.
SECURE, SECURE_KEYS, SECURE_BOOTS = secureboot.scenarios(
    {check.__name__: check for check in (dispatch_first_boot, dispatched_image, setup_menu_save, setup_menu_kept)}, SETUP_KEYS)
SCENARIOS += SECURE
KEYS.update(SECURE_KEYS)

# Scenarios run a second time with the release image: all that is not reporting must behave alike.
RELEASE_SUFFIX = "-release"
SCENARIOS += [(name + RELEASE_SUFFIX, store, steps, check) for name, store, steps, check in SCENARIOS
              if name in ("first-boot", "invalid-then-oversize", "browser-save")]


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
                               f"{'timed out' if boot.timed_out else boot.halted or 'no TARNEL-DONE'}); see {boot.serial}")
    else:
        check(checks)
        if release:
            silent(checks)
    return checks


def report(name, checks, verbose, detail=""):
    """Prints a scenario's verdict (every harness line too when verbose or failed); True when it
    passed."""
    if verbose or checks.failures:
        for line in checks.boot.lines:
            print("    " + line)
    print(f"{'PASS' if not checks.failures else 'FAIL'} {name} ({checks.boot.seconds:.1f} s{detail})")
    for failure in checks.failures:
        print(f"     - {failure}")
    for note in checks.notes:
        print(f"     note: {note}")
    return not checks.failures


class Tally:
    """A runner's count of passed and failed scenarios, its last line and its exit status."""

    def __init__(self):
        self.passed = self.failed = 0

    def add(self, ok):
        self.passed += bool(ok)
        self.failed += not ok

    def missing(self, name, what, of):
        """A scenario that needs what another one left, which did not run: a failure."""
        print(f"FAIL {name}: needs the {what} of {of}, which did not run")
        self.failed += 1

    def end(self, label):
        print(f"{label}: {self.passed} passed, {self.failed} failed")
        return 0 if self.failed == 0 else 1


def arguments(description, names, timeout):
    """A scenario runner's command line: the options, and the set of scenarios asked for out of
    names (all of them when none is named; an unknown name is an error)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("names", nargs="*", help="scenarios to run (default: all)")
    parser.add_argument("--timeout", type=float, default=timeout, help="hard limit of one boot, in seconds")
    parser.add_argument("--verbose", action="store_true", help="print every harness line")
    args = parser.parse_args()
    unknown = [name for name in args.names if name not in names]
    if unknown:
        parser.error(f"no scenario {', '.join(unknown)}; there are {', '.join(names)}")
    return args, set(args.names or names)


def main():
    args, wanted = arguments(__doc__, [s[0] for s in SCENARIOS], timeout=120)
    for name, store, _, _ in reversed(SCENARIOS):   # a kept store needs the scenario that left it
        if name in wanted and store not in ("fresh", "shell"):
            wanted.add(store)
    selected = [s for s in SCENARIOS if s[0] in wanted]
    tally = Tally()
    boots = {}
    for name, store, steps, check in selected:
        workdir = os.path.join(WORK, name)
        kept = None
        if store == "shell":
            boot = prepare_shell(workdir, steps)
            ovmf.run(boot, timeout=args.timeout)
            checks = Checks(boot)
            if boot.timed_out or boot.returncode != 0 or "reset -s" not in shell_text(boot):
                checks.failures.append(f"the shell did not run to its reset (exit {boot.returncode}, "
                                       f"{'timed out' if boot.timed_out else boot.halted or 'no reset'}); see {boot.serial}")
            else:
                check(checks)
            print(f"{'PASS' if not checks.failures else 'FAIL'} {name} ({boot.seconds:.1f} s)")
            for failure in checks.failures:
                print(f"     - {failure}")
            tally.add(not checks.failures)
            continue
        if store != "fresh":
            if store not in boots:
                tally.missing(name, "store", store)
                continue
            kept = os.path.join(WORK, name + ".vars.fd")
            shutil.copy(boots[store].variables, kept)
        release = name.endswith(RELEASE_SUFFIX)
        boot = SECURE_BOOTS.get(name, ovmf.prepare)(workdir, steps, variables=kept, fresh=kept is None,
                            driver=ovmf.RELEASE_DRIVER if release else ovmf.DRIVER, dispatch=name in DISPATCHED)
        keys = KEYS.get(name)
        ovmf.run(boot, timeout=args.timeout, keys=keys, shots=os.path.join(workdir, "shots") if keys else None)
        boots[name] = boot
        tally.add(report(name, verdict(boot, check, release), args.verbose))
    return tally.end("ovmf")


if __name__ == "__main__":
    sys.exit(main())
