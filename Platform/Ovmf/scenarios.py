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
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "Tools", "FirmwareVolume"))
import ffs  # noqa: E402
import ovmf  # noqa: E402
import secureboot  # noqa: E402

WORK = os.path.join(ovmf.ROOT, "build", "ovmf", "scenarios")
# What make ovmf-image puts together, for the boots that need the driver's file built otherwise.
OVMF_CODE = "/usr/share/OVMF/OVMF_CODE_4M.fd"
FVTOOL = os.path.join(ovmf.ROOT, "Tools", "FirmwareVolume", "fvtool.py")
PLATFORM_MENU_FILE = os.path.join(ovmf.BUILD, "TarnelPlatformMenu.ffs")
DRIVER_FILE_GUID = "DF6EA743-B5A9-42BC-8EB1-115628036E6D"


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
    """The OFFSET/WIDTH/VALUE elements of the section of a configuration string that carries the
    store's current values, as [(offset, bytes)] in their order; None when no such section is
    there. ALTCFG sections (defaults) are other configurations. A VALUE is a number, most
    significant digit first: its bytes in memory are the reverse of the digit pairs."""
    if config is None:
        return None
    sections = re.split(r"(?:^|&)(?=GUID=)", config)
    current = [section for section in sections
               if section.startswith(store_header) and "&ALTCFG=" not in section
               and section[len(store_header):len(store_header) + 1] in ("", "&")]
    if len(current) != 1:
        return None
    return [(int(offset, 16), bytes.fromhex(value.rjust(2 * int(width, 16), "0"))[::-1])
            for offset, width, value in
            re.findall(r"&OFFSET=([0-9A-Fa-f]+)&WIDTH=([0-9A-Fa-f]+)&VALUE=([0-9A-Fa-f]+)", current[0])]


def record(block_list, size=5):
    """The record that blocks carry, spaced; None unless they cover each of its bytes exactly
    once: a byte the answer leaves out is missing, not zero."""
    if block_list is None:
        return None
    data = [None] * size
    for offset, value in block_list:
        for at, byte in enumerate(value, offset):
            if at >= size or data[at] is not None:
                return None
            data[at] = byte
    return None if None in data else spaced(data)


# What the driver reports, as the harness shows it: (level, text) for a debug message, the level
# in 8 hex digits and the text whole; ("ASSERT", "file(line): description") for an assertion.
INFO, ERROR = "00000040", "80000000"
UNIT = "ConfigUtility\\TarnelDxe\\Tarnel"
HDR = (INFO, "ConfigRequestHdr: " + HEADER + "\n")
EXTRACT = (INFO, "Tarnel ExtractConfig()\n")
ROUTE = (INFO, "Tarnel RouteConfig()\n")


def callback(action):
    return (INFO, f"Tarnel EFI_BROWSER_ACTION_{action}. \n")


def asserted_status(status, line, unit=UNIT):
    """What ASSERT_EFI_ERROR reports for an error status: the message at DEBUG_ERROR, then the
    assertion."""
    return [(ERROR, f"\nASSERT_EFI_ERROR (Status = {status})\n"), ("ASSERT", f"{unit}({line}): !EFI_ERROR (Status)")]


# OVMF's browser opening the page: it reads the ApeiConfig store and the hidden question's
# name/value store, then calls back for the one question with the callback flag.
PAGE_OPENED = [EXTRACT, EXTRACT, callback("RETRIEVE"), callback("DEFAULT_STANDARD"), callback("FORM_OPEN"),
               callback("RETRIEVE")]

# The statuses the scenarios meet, by the name the harness prints, with their codes.
STATUS_CODES = {
    "Success": "0",
    "Invalid Parameter": "8000000000000002",
    "Unsupported": "8000000000000003",
    "Buffer Too Small": "8000000000000005",
    "Write Protected": "8000000000000008",
    "Out of Resources": "8000000000000009",
    "Not Found": "800000000000000E",
}

_ESCAPED = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\"}


def unescape(text):
    return re.sub(r"\\(.)", lambda m: _ESCAPED.get(m.group(1), "\\" + m.group(1)), text)


def reports(boot, step=None, index=0):
    """The driver's reports made while the index-th run of step ran (the whole boot when step is
    None), in order; None when that run is not in the log. A record the harness could not read
    counts as ("BAD", line)."""
    found = [] if step is None else None
    runs = {}
    for line in boot.lines:
        if line.startswith("TARNEL-STEP "):
            name = line.split()[1]
            runs[name] = runs.get(name, -1) + 1
            if step is not None:
                inside = (name, runs[name]) == (step, index)
                if inside:
                    found = []
                elif found is not None:
                    return found
        elif found is None:
            continue
        elif line.startswith("TARNEL-LOG "):
            level, _, text = line[len("TARNEL-LOG "):].partition(" ")
            found.append((level, unescape(text)))
        elif line.startswith("TARNEL-ASSERT "):
            found.append(("ASSERT", line[len("TARNEL-ASSERT "):]))
        elif line.startswith(("TARNEL-LOG", "TARNEL-ASSERT")):
            found.append(("BAD", line))
    return found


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

    def status(self, step, want, index=0):
        """The step's status is want, by name and, where the step prints one, by code."""
        self.field(step, "status", want, index)
        if step == "start":
            self.field(step, "code", STATUS_CODES[want], index)

    def reported(self, want, step=None, index=0):
        """The driver's reports during the index-th run of step (the whole boot when step is None)
        are exactly want, in order: texts, levels and assertions. The release image reports
        nothing."""
        want = [] if self.release else list(want)
        got = reports(self.boot, step, index)
        self.expect(got == want, f"{step or 'the boot'}[{index}] reported {got}, want {want}")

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

    def extracted(self, index, want, request=HEADER):
        """The index-th extract of request answered the whole record want (each byte exactly once;
        a byte missing is a failure), with the routing's progress at the request's end."""
        result = self.result("extract", index)
        self.expect(result.get("status") == "Success", f"extract[{index}] status={result.get('status')!r}")
        self.field("extract", "progress", str(len(request)), index)
        got = record(blocks(result.get("results")))
        self.expect(got == want, f"extract[{index}] carries {got}, want {want}: {result.get('results')!r}")

    def refused(self, index, status):
        """The index-th route was refused with status, the routing's progress at the start."""
        self.status("route", status, index)
        self.field("route", "progress", "0", index)
        self.reported([ROUTE], "route", index)

    def routed(self, index, config):
        """The index-th route of config was taken whole by the driver."""
        self.status("route", "Success", index)
        length = str(len(HEADER + config))
        self.field("route", "length", length, index)
        self.field("route", "progress", length, index)
        self.reported([ROUTE], "route", index)


# The page's texts, by string id, exactly as the string package carries them.
STRINGS = {
    0x01: "English",
    0x02: "APEI Configuration",
    0x03: "Configure APEI Setting",
    0x04: "APEI Support",
    0x05: "Disables/Enables ACPI Platform Error Interface(WHEA).  APEI extends existing hardware error reporting "
          "mechanisms and brings them together as components of a coherent hardware error infrastructure.",
    0x06: "ACPI Platform Error Interface",
    0x07: "Enable",
    0x08: "Disable",
    0x09: "Defrag Level",
    0x0A: "Defrag ROM Level",
    0x0B: "ROM Space under 1/4",
    0x0C: "ROM Space under 1/3",
    0x0D: "ROM Space under 1/2",
    0x0E: "Every time When Error Occur",
    0x0F: "APEI Error Injection",
    0x10: "Inject an error to test APEI feature",
    0x11: "MEMORY_CE",
    0x12: "MEMORY_UE_NON_FATAL",
    0x13: "MEMORY_UE_FATAL",
    0x14: "PCIE_CE",
    0x15: "PCIE_UE_NON_FATAL",
    0x16: "PCIE_UE_FATAL",
    0x17: "APEI UEFI Revision",
    0x18: "UEFI revision of APEI error format.",
    0x19: "UEFI 2.2",
    0x1A: "UEFI 2.3.1",
    0x1B: "MyNameValue0",
    0x1C: " ",
    0x1D: "", 0x1E: "", 0x1F: "", 0x20: "",
}
# Each question's help, as the browser shows it beside the question under the cursor.
HELP = {"APEI Support": STRINGS[0x05], "APEI Error Injection": STRINGS[0x10], "Defrag Level": STRINGS[0x0A],
        "APEI UEFI Revision": STRINGS[0x18]}


def strings(boot):
    """{id: text} of the 'strings' step's TARNEL-STRING lines."""
    found = {}
    for line in boot.lines:
        m = re.match(r"^TARNEL-STRING ([0-9A-Fa-f]{4}) \|(.*)\|$", line)
        if m:
            found[int(m.group(1), 16)] = m.group(2)
    return found


def page_strings(c):
    """The registered package list holds exactly the page's texts, in en-US alone."""
    c.field("strings", "languages", "en-US")
    got = strings(c.boot)
    for string_id in sorted(set(got) | set(STRINGS)):
        c.expect(got.get(string_id) == STRINGS.get(string_id),
                 f"string {string_id:#04x} is {got.get(string_id)!r}, want {STRINGS.get(string_id)!r}")
    # The first id past the last string is not there.
    c.field("strings", "end", str(max(STRINGS) + 1))
    c.field("strings", "status", "Not Found")


# The five protocols the driver's firmware file waits for, in the order its expression pushes them.
DEPEX_PROTOCOLS = [
    ("HII database", "EF9FC172-A1B2-4693-B327-6D32FC416042"),
    ("HII string", "0FD96974-23AA-4CDC-B9CB-98D17750322A"),
    ("HII configuration routing", "587E72D7-CC50-4F79-8209-CA291FC1A10F"),
    ("variable architectural", "1E5668E2-8481-11D4-BCF1-0080C73C8881"),
    ("variable-write architectural", "6441F818-6362-4E44-B570-7DBA31DD2453"),
]
DEPEX_PUSH, DEPEX_AND, DEPEX_TRUE, DEPEX_END = 0x02, 0x03, 0x06, 0x08


def all_of(guids):
    """The expression that holds once every protocol is installed: PUSH each, AND them, END."""
    out = bytearray()
    for index, guid in enumerate(guids):
        out += bytes([DEPEX_PUSH]) + guid_bytes(guid)
        if index:
            out.append(DEPEX_AND)
    return bytes(out + bytes([DEPEX_END]))


def volume_depex(c, want):
    """The driver's file is in one volume, and its dependency expression there is want."""
    c.field("depex", "files", "1")
    c.field("depex", "size", str(len(want)))
    c.field("depex", "bytes", spaced(want))


# ---- the scenarios ------------------------------------------------------------------------------

def first_boot(c):
    for piece in ("hii-database", "hii-string", "config-routing"):
        c.field("platform", piece, "present")
    c.field("getvar", "status", "Not Found", 0)
    # The missing record is created, then the standard defaults reach it through the routing:
    # one read of the form's defaults and one save, and no assertion on a platform without the
    # optional pieces.
    c.status("start", "Success")
    c.reported([HDR, EXTRACT, ROUTE], "start")
    # OVMF has no flash device map token, no hash protocol and no runtime interface service: the
    # libraries that look for them must take their "missing" paths without a failed assertion.
    for piece, want in (("hash", "absent"), ("pavo", "absent"), ("flash-map", "0")):
        c.field("platform", piece, want)
    c.variable(DEFAULTS, 1)
    c.installed()
    page_strings(c)
    # A bare header through the routing, which completes it from the form: the whole record.
    c.extracted(0, DEFAULTS)
    c.reported([EXTRACT], "extract", 0)
    # A request for offset 1, width 2 answers ApeiErrorInjection alone.
    part = blocks(c.result("extract", 1).get("results"))
    c.status("extract", "Success", 1)
    c.field("extract", "progress", str(len(HEADER + "&OFFSET=1&WIDTH=2")), 1)
    c.expect(part == [(1, bytes(2))], f"extract[1] blocks {part}, want only offset 1 = 00 00")
    c.reported([EXTRACT], "extract", 1)
    # The driver's own ExtractConfig, called directly: with no request it reads the whole record
    # and leaves no progress; a bare header it completes to the whole record, progress at its end;
    # a request with blocks goes to the conversion unchanged.
    for index, (suffix, progress, want) in enumerate(ACCESS_EXTRACTS):
        answer = c.result("access-extract", index)
        c.status("access-extract", "Success", index)
        c.field("access-extract", "progress", progress, index)
        got = blocks(answer.get("results"))
        what = "no request" if suffix is None else suffix or "a bare header"
        c.expect(got == want, f"access-extract[{index}] ({what}) blocks {got}, want {want}")
        c.reported([EXTRACT], "access-extract", index)
    for index, which in enumerate(("standard", "current")):
        answer = c.result("altcfg", index)
        c.expect(answer.get("") == which and answer.get("status") == "Success", f"altcfg {which}: {answer}")
        c.expect(record(blocks(answer.get("config"))) == DEFAULTS, f"altcfg {which} config {answer.get('config')!r}")
    c.reported([EXTRACT], "altcfg")


# The driver's ExtractConfig called directly in first-boot: the request's suffix (None: no request),
# the progress it answers, and the blocks of its answer.
ACCESS_EXTRACTS = [
    (None, "null", [(0, bytes.fromhex(DEFAULTS))]),
    ("", str(len(HEADER)), [(0, bytes.fromhex(DEFAULTS))]),
    ("&OFFSET=1&WIDTH=2", str(len(HEADER + "&OFFSET=1&WIDTH=2")), [(1, bytes(2))]),
]


def valid_left_alone(c):
    c.status("setvar", "Success")
    c.status("start", "Success")
    # Validation reads through ExtractConfig; nothing is written back.
    c.reported([HDR, EXTRACT], "start")
    c.variable("00 20 00 02 01", 0)
    c.installed()
    c.extracted(0, "00 20 00 02 01")


def invalid_then_oversize(c):
    c.status("start", "Invalid Parameter", 0)
    c.reported([HDR, EXTRACT], "start", 0)
    c.nothing_installed(0)
    c.variable("02 00 00 00 00", 0)
    # The image whose start failed is unloaded; the one that starts stays.
    c.field("image", "driver", "0", 0)
    # A second load of the image in the same boot: a record of 6 bytes is replaced by the defaults.
    c.status("setvar", "Success", 1)
    c.field("setvar", "size", "6", 1)
    c.status("start", "Success", 1)
    c.reported([HDR, EXTRACT, ROUTE], "start", 1)
    c.variable(DEFAULTS, 1)
    c.installed(1)
    c.field("image", "driver", "1", 1)


def write_protected(c):
    method = c.result("protect", 1).get("method")
    c.expect(method in ("policy", "filter"), f"protect method={method!r}")
    c.status("start", "Write Protected")
    # The creating write fails before any default is asked for.
    c.reported([HDR], "start")
    c.nothing_installed(0)
    c.field("getvar", "status", "Not Found", 0)


# The start-up's header line for a driver whose handle has no device path: its PATH is empty.
NO_PATH = (INFO, "ConfigRequestHdr: " + HEADER.split("&PATH=")[0] + "&PATH=\n")
# What the installation on a taken device path reports (the driver pins its line).
ASSERTED = asserted_status("Already started", 518)


def device_path_taken(c):
    c.status("occupy", "Success")
    # The installation is only asserted, with the unit's name and the line the driver gives it.
    # The start goes on without a handle: its header has no PATH, so the routing cannot reach the
    # driver for the defaults, and the start fails as when they cannot be set.
    c.status("start", "Invalid Parameter")
    c.reported(ASSERTED + [NO_PATH], "start")
    for key, want in (("lists", "0"), ("driver-handle", "no"), ("configaccess", "no")):
        c.field("installed", key, want)
    # The record the start created for the defaults goes with the failed start: a later boot would
    # otherwise validate and keep it.
    c.field("getvar", "status", "Not Found", 0)


# The saves routed in routing-saves, each followed by a read of the record: what it stores.
ROUTES = [
    # Full record: 00 20 00 02 01 as a 5-byte number, most significant byte first.
    ("&OFFSET=0&WIDTH=5&VALUE=0102002000", "00 20 00 02 01"),
    # Only ApeiUefiRevision: the fields the configuration does not carry keep their stored values.
    ("&OFFSET=4&WIDTH=1&VALUE=00", "00 20 00 02 00"),
    # ApeiSupport and ApeiErrorInjection 0x0100, which lands as 00 01 at offsets 1 and 2.
    ("&OFFSET=0&WIDTH=1&VALUE=01&OFFSET=1&WIDTH=2&VALUE=0100", "01 00 01 02 00"),
]
STORED = ROUTES[-1][1]
# Saves that are refused, with what each answers; the record stays as the last save left it. A
# value that is no option of its field is refused before it is written (stored, it would fail
# every later start, and with it the page that could mend it), and the routing's progress goes
# back to the configuration's start.
REFUSED = [
    ("&OFFSET=0&WIDTH=1&VALUE=02", "Invalid Parameter"),        # APEI Support
    ("&OFFSET=1&WIDTH=2&VALUE=0018", "Invalid Parameter"),      # two error types at once
    ("&OFFSET=3&WIDTH=1&VALUE=04", "Invalid Parameter"),        # Defrag Level
    ("&OFFSET=4&WIDTH=1&VALUE=02", "Invalid Parameter"),        # APEI UEFI Revision, the last field
    # A block reaching past the record: the routing's conversion refuses it.
    ("&OFFSET=4&WIDTH=2&VALUE=0101", "Buffer Too Small"),
]
FORBIDDEN_REVISION = REFUSED[3][0]


def routing_saves(c):
    c.status("start", "Success")
    for index, (config, stored) in enumerate(ROUTES):
        c.routed(index, config)
        c.variable(stored, index)
    c.extracted(0, ROUTES[0][1])
    for index, (config, status) in enumerate(REFUSED, len(ROUTES)):
        c.refused(index, status)
        c.variable(STORED, index)


# Saves whose blocks are not well formed: a VALUE that is no hex, a VALUE longer than its WIDTH, a
# WIDTH of 0. OVMF's routing takes each of them (VALUE=zz reads as 0, APEI Support Disable).
MALFORMED_SAVES = ["&OFFSET=0&WIDTH=1&VALUE=zz", "&OFFSET=3&WIDTH=1&VALUE=0103", "&OFFSET=0&WIDTH=0&VALUE=00"]


def malformed_saves(c):
    c.status("start", "Success")
    c.variable("01 20 00 02 01", 0)
    routed = [line for line in c.boot.lines if line.startswith("TARNEL-TRACE RouteConfig")]
    for index, elements in enumerate(MALFORMED_SAVES):
        # The driver refuses each one itself, Progress at the start, and the record stays as it was.
        c.refused(index, "Invalid Parameter")
        c.expect(index < len(routed) and "status=Invalid Parameter" in routed[index] and routed[index].endswith(elements),
                 f"the driver did not refuse {elements}: {routed[index] if index < len(routed) else 'not routed to it'}")
        c.variable("01 20 00 02 01", index + 1)


def page_kept_after_refused_saves(c):
    """The next boot of routing-saves' store: the refusals left the record the last save wrote,
    and the page is there."""
    c.variable(STORED, 0)
    c.status("start", "Success")
    c.reported([HDR, EXTRACT], "start")
    c.installed()
    c.extracted(0, STORED)


def invalid_record_refused_then_exit(c):
    """A record whose last field holds no option, stored by other means: the start fails, the
    record stays as it is, and boot services end without a fault after the failed start."""
    c.status("setvar", "Success")
    c.status("start", "Invalid Parameter")
    c.reported([HDR, EXTRACT], "start")
    c.nothing_installed(0)
    c.variable(INVALID_REVISION, 0)
    c.field("image", "driver", "0")
    exit_boot_services(c, INVALID_REVISION, 1)


INVALID_REVISION = "01 00 00 00 02"


def exit_boot_services(c, stored, index):
    """ExitBootServices ran every notification in the firmware, and the runtime GetVariable still
    answers afterwards with the record."""
    c.status("exitboot", "Success")
    c.variable(stored, index)
    c.expect("TARNEL-DONE after=exitboot" in c.boot.lines, "the harness did not reach its end after ExitBootServices")


# Levels of DebugMessageConfig, each with the reports of a start that fails the same way: the
# page's device path is taken, so the installation's ASSERT_EFI_ERROR reports at DEBUG_ERROR, the
# assertion is sent whatever the level, and the start-up's header line at DEBUG_INFO follows.
DEBUG_LEVELS = [
    # (what, the record's bytes (none: no variable), the reports)
    ("PresetLevel 2: DEBUG_ERROR alone", "02" + " 00" * 21, ASSERTED),
    ("PresetLevel 1: DEBUG_INFO alone", "01" + " 00" * 21, [ASSERTED[1], NO_PATH]),
    ("PresetLevel 7: nothing", "07" + " 00" * 21, [ASSERTED[1]]),
    ("CustomLevel with DEBUG_WARN and DEBUG_ERROR", "00 00 00 00 01 00 01" + " 00" * 14 + " 01", ASSERTED),
    ("no variable: the build default 0x8800004F", "", ASSERTED + [NO_PATH]),
]


def debug_levels_from_variable(c):
    c.status("occupy", "Success")
    for index, (what, _, want) in enumerate(DEBUG_LEVELS):
        c.status("setdebug", "Success", index)
        c.status("start", "Invalid Parameter", index)
        got = reports(c.boot, "start", index)
        c.expect(got == want, f"{what}: the start reported {got}, want {want}")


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


# The browser's help column: the text right of this column, between the title's frame and the
# footer's.
HELP_COLUMN = 57


def help_text(rows):
    """The help column's words, joined by single blanks (the browser wraps the text at blanks);
    None when the screen has no frames to find it between."""
    frames = [index for index, row in enumerate(rows) if row.startswith("+-")]
    if len(frames) < 3:
        return None
    body = [row[HELP_COLUMN:] for row in rows[frames[1] + 1:frames[2]]]
    return " ".join(" ".join(body).split())


def page_shows(c, name, values, grayed, cursor="APEI Support"):
    """The page as the snapshot name shows it: the title, the four questions with values, the
    hidden one not shown, the gray-out, and the help of the question under the cursor."""
    rows, attrs = page_rows(c, name)
    c.expect(any("APEI Configuration" in row for row in rows), f"{name}: no title")
    found = {prompt: question(rows, attrs, prompt) for prompt in QUESTIONS}
    for prompt, want in zip(QUESTIONS, values):
        c.expect(found[prompt][2] == want, f"{name}: {prompt} shows {found[prompt][2]!r}, want {want!r}")
    c.expect(not any("MyNameValue0" in row for row in rows), f"{name}: the hidden question is shown")
    # A selectable prompt keeps one attribute; grayed out, the three dependants are drawn in another.
    selectable = found[QUESTIONS[0]][1]
    dependants = {found[p][1] for p in QUESTIONS[1:]}
    c.expect(len(dependants) == 1, f"{name}: the three questions differ in attribute {dependants}")
    if grayed:
        c.expect(selectable not in dependants, f"{name}: not grayed out (attribute {selectable!r} everywhere)")
    else:
        c.expect(dependants == {selectable}, f"{name}: grayed out ({dependants} against {selectable})")
    want_help = " ".join(HELP[cursor].split())
    c.expect(help_text(rows) == want_help, f"{name}: the help column reads {help_text(rows)!r}, want {want_help!r}")
    return found, attrs


def browser_disabled(c):
    c.status("start", "Success")
    c.status("browser", "Success")
    page_shows(c, "disabled", ["Disable", "Disable", "ROM Space under 1/4", "UEFI 2.2"], grayed=True)
    enabled = ["Enable", "Disable", "ROM Space under 1/4", "UEFI 2.2"]
    page_shows(c, "enabled", enabled, grayed=False)
    # The cursor down through the three that are no longer grayed out, each with its own help.
    for snap, prompt in (("injection", "APEI Error Injection"), ("defrag", "Defrag Level"),
                         ("revision", "APEI UEFI Revision")):
        page_shows(c, snap, enabled, grayed=False, cursor=prompt)
    # Esc and "n": the change is dropped, nothing is saved.
    c.reported(PAGE_OPENED, "browser")
    c.variable("00 00 00 00 00", 0)


def browser_defaults(c):
    c.status("start", "Success")
    page_shows(c, "stored", ["Enable", "MEMORY_UE_FATAL", "ROM Space under 1/2", "UEFI 2.3.1"], grayed=False)
    # F9 takes the form's standard defaults, F10 and Y store them.
    page_shows(c, "defaults", ["Enable", "Disable", "ROM Space under 1/4", "UEFI 2.2"], grayed=False)
    # F9 reads both stores again and asks for the standard defaults; F10 saves both stores.
    c.reported(PAGE_OPENED + [EXTRACT, EXTRACT, callback("DEFAULT_STANDARD"), ROUTE, ROUTE], "browser")
    c.variable("01 20 00 02 01", 0)
    c.variable(DEFAULTS, 1)


def browser_save(c):
    c.status("start", "Success")
    c.status("browser", "Success")
    page_shows(c, "before", ["Enable", "Disable", "ROM Space under 1/4", "UEFI 2.2"], grayed=False)
    page_shows(c, "changed", ["Enable", "Disable", "ROM Space under 1/3", "UEFI 2.2"], grayed=False,
               cursor="Defrag Level")
    c.variable("01 00 00 01 00", 0)
    # The browser saves every store of the page, the hidden question's name/value one too.
    c.reported(PAGE_OPENED + [ROUTE, ROUTE], "browser")
    # What the browser routed to the driver: the ApeiConfig store, saved.
    routed = [line for line in c.boot.lines if line.startswith("TARNEL-TRACE RouteConfig")]
    saved = [line for line in routed if "&NAME=" + HEADER.split("&NAME=")[1].split("&")[0] + "&" in line]
    c.expect(saved and "status=Success" in saved[0], f"ApeiConfig not routed, or refused: {routed}")
    # A refusal of the name/value store makes the browser report the whole save as failed.
    refused = [line for line in routed if "status=Success" not in line]
    c.expect(not refused, f"the driver refused part of the browser's save: {refused}")
    rows, _ = ovmf.screen(c.boot, "saved")
    c.expect(not any("Submit Fail" in row for row in rows), "the browser reports the save as failed")


def kept_after_reboot(c):
    c.variable("01 00 00 01 00", 0)
    c.status("start", "Success")
    c.reported([HDR, EXTRACT], "start")
    c.variable("01 00 00 01 00", 1)
    page_shows(c, "kept", ["Enable", "Disable", "ROM Space under 1/3", "UEFI 2.2"], grayed=False)
    c.reported(PAGE_OPENED, "browser")


# Each HII protocol withdrawn in turn while the driver starts: the start a platform would make
# without that protocol in the depex, before the protocol is installed. The HII services
# library's constructor asserts the failed lookup on the line that makes it.
HII_SERVICES = "Library/Base/UefiHiiServicesLib.cpp"
HII_PROTOCOLS = [
    ("hii-database", "Locate (&gEfiHiiDatabaseProtocolGuid"),
    ("hii-string", "Locate (&gEfiHiiStringProtocolGuid"),
    ("config-routing", "Locate (&gEfiHiiConfigRoutingProtocolGuid"),
]


def source_line(path, text):
    """The number of the line of path (from the tree's root) that holds text; None if none does."""
    with open(os.path.join(ovmf.ROOT, path), encoding="utf-8") as f:
        return next((number for number, line in enumerate(f, 1) if text in line), None)


def start_before_each_hii_protocol(c):
    for index, (name, lookup) in enumerate(HII_PROTOCOLS):
        c.status("withdraw", "Success", index)
        c.field("withdraw", "left", "none", index)
        # The start answers the lookup's status with nothing installed and no record written.
        c.status("start", "Not Found", index)
        c.reported(asserted_status("Not Found", source_line(HII_SERVICES, lookup), HII_SERVICES), "start", index)
        c.status("restore", "Success", index)
        c.nothing_installed(index)
        c.field("getvar", "status", "Not Found", index)
        c.field("image", "driver", "0", index)
    # Put back, the protocols serve a start as at a first boot.
    last = len(HII_PROTOCOLS)
    c.status("start", "Success", last)
    c.reported([HDR, EXTRACT, ROUTE], "start", last)
    c.installed(last)
    c.variable(DEFAULTS, last)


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
    # What the DXE core evaluated before it started the driver.
    volume_depex(c, all_of(guid for _, guid in DEPEX_PROTOCOLS))
    c.extracted(0, DEFAULTS)
    c.reported([EXTRACT], "extract")
    for piece, want in (("hash", "absent"), ("pavo", "absent"), ("flash-map", "0")):
        c.field("platform", piece, want)


def dispatch_kept_refused_save_then_exit(c):
    c.variable(DEFAULTS, 0)
    c.installed()
    dispatched_image(c, 1)
    # The dispatched driver refuses a value the last field does not offer.
    c.refused(0, "Invalid Parameter")
    c.variable(DEFAULTS, 1)
    # Stored by other means, the same record is for the next boot to refuse.
    c.status("setvar", "Success")
    # Boot services end after the driver's start: its libraries' notifications run in the firmware.
    exit_boot_services(c, INVALID_REVISION, 2)


def dispatch_invalid_record_then_exit(c):
    # The start failed and the dispatcher discarded the image: no page at this boot, the record as
    # it was, and boot services end without a fault after the failed start.
    c.variable(INVALID_REVISION, 0)
    c.nothing_installed(0)
    dispatched_image(c, 0)
    exit_boot_services(c, INVALID_REVISION, 1)


def dispatch_true_depex_too_early(c):
    # The same driver in a file whose expression always holds: the DXE core starts it before the
    # protocols it needs, the start fails, and the image is discarded: no page, no record.
    volume_depex(c, bytes([DEPEX_TRUE, DEPEX_END]))
    c.field("getvar", "status", "Not Found")
    c.nothing_installed(0)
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
    c.status("frontpage", "Success", 1)
    # The page opened from Device Manager, then F10 saves both of its stores.
    c.reported(PAGE_OPENED + [ROUTE, ROUTE], "frontpage")
    c.variable("01 00 00 01 00", 1)


def setup_menu_kept(c):
    c.variable("01 00 00 01 00", 0)
    c.installed()
    page_shows(c, "kept", ["Enable", "Disable", "ROM Space under 1/3", "UEFI 2.2"], grayed=False)
    c.reported(PAGE_OPENED, "browser")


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
    # With dispatch: the driver's firmware file carries this dependency expression instead.
    depex: bytes = None
    # Lays the boot out, as ovmf.prepare does (the Secure Boot rows boot their own way).
    prepare: object = ovmf.prepare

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
             ["platform", "getvar", "start", "getvar", "installed", "strings", "extract", "extract &OFFSET=1&WIDTH=2"]
             + ["access-extract " + ("null" if suffix is None else suffix) for suffix, _, _ in ACCESS_EXTRACTS]
             + ["altcfg"], first_boot),
    Scenario("valid-left-alone", "fresh",
             ["setvar 00 20 00 02 01", "start", "getvar", "installed", "extract"], valid_left_alone),
    Scenario("invalid-then-oversize", "fresh",
             ["setvar 02 00 00 00 00", "start", "installed", "getvar", "image",
              "setvar 01 00 00 00 00 00", "start", "getvar", "installed", "image"], invalid_then_oversize),
    Scenario("write-protected", "fresh", ["protect", "start", "installed", "getvar"], write_protected),
    Scenario("device-path-taken", "fresh", ["occupy", "start", "installed", "getvar"], device_path_taken),
    Scenario("routing-saves", "fresh",
             ["start", "route " + ROUTES[0][0], "getvar", "extract"]
             + [step for config, _ in ROUTES[1:] + REFUSED for step in ("route " + config, "getvar")], routing_saves),
    Scenario("malformed-saves", "fresh",
             ["setvar 01 20 00 02 01", "start", "getvar", "trace"]
             + [step for elements in MALFORMED_SAVES for step in ("route " + elements, "getvar")], malformed_saves),
    Scenario("page-kept-after-refused-saves", "routing-saves", ["getvar", "start", "installed", "extract"],
             page_kept_after_refused_saves),
    Scenario("invalid-record-refused-then-exit", "fresh",
             ["setvar " + INVALID_REVISION, "start", "installed", "getvar", "image", "exitboot"],
             invalid_record_refused_then_exit),
    Scenario("browser-gray-out", "fresh",
             ["setvar 00 00 00 00 00", "start",
              "browser snap:disabled enter down enter snap:enabled down snap:injection down snap:defrag down snap:revision"
              " esc n", "getvar"], browser_disabled),
    Scenario("debug-levels-from-variable", "fresh",
             ["occupy"] + [step for _, config, _ in DEBUG_LEVELS for step in ("setdebug " + config, "start")],
             debug_levels_from_variable),
    Scenario("browser-defaults", "fresh",
             ["setvar 01 20 00 02 01", "start", "getvar", "browser snap:stored f9 y snap:defaults f10 y d esc", "getvar"],
             browser_defaults),
    Scenario("browser-save", "fresh",
             ["start", "trace", "browser snap:before down down enter down enter snap:changed f10 y snap:saved d esc",
              "getvar"], browser_save),
    Scenario("start-before-each-hii-protocol", "fresh",
             [step for name, _ in HII_PROTOCOLS for step in ("withdraw " + name, "start", "restore", "installed", "getvar",
                                                             "image")]
             + ["start", "installed", "getvar"], start_before_each_hii_protocol),
    Scenario("shell-load", "shell",
             ["load tarnel\\TarnelDxe.efi", "dh -p HIIConfigAccess",
              "dmpstore ApeiConfig -guid 5D8A3D77-98C5-4548-B168-E516F936C310"], shell_load),
    Scenario("kept-after-reboot", "browser-save",
             ["getvar", "start", "getvar", "browser snap:kept esc"], kept_after_reboot),
    Scenario("dispatch-first-boot", "fresh",
             ["getvar", "installed", "image", "depex", "extract", "platform"], dispatch_first_boot, dispatch=True),
    Scenario("dispatch-kept-refused-save-then-exit", "dispatch-first-boot",
             ["getvar", "installed", "image", "route " + FORBIDDEN_REVISION, "getvar", "setvar " + INVALID_REVISION,
              "exitboot"], dispatch_kept_refused_save_then_exit, dispatch=True),
    Scenario("dispatch-invalid-record-then-exit", "dispatch-kept-refused-save-then-exit",
             ["getvar", "installed", "image", "exitboot"], dispatch_invalid_record_then_exit, dispatch=True),
    Scenario("dispatch-true-depex-too-early", "fresh", ["depex", "getvar", "installed", "image"],
             dispatch_true_depex_too_early, dispatch=True, depex=bytes([DEPEX_TRUE, DEPEX_END])),
    Scenario("setup-menu-save", "fresh", ["getvar", "frontpage", "getvar"], setup_menu_save, dispatch=True,
             keys=SETUP_KEYS),
    Scenario("setup-menu-kept", "setup-menu-save", ["getvar", "installed", "browser snap:kept esc"], setup_menu_kept,
             dispatch=True),
]

# Under enforcing Secure Boot (secureboot.py): rows of their own, booted their own way.
SECURE, SECURE_KEYS, SECURE_BOOTS = secureboot.scenarios(
    {check.__name__: check for check in (dispatch_first_boot, dispatched_image, setup_menu_save, setup_menu_kept)}, SETUP_KEYS)
SCENARIOS += [Scenario(name, store, steps, check, keys=SECURE_KEYS.get(name), prepare=SECURE_BOOTS[name])
              for name, store, steps, check in SECURE]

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
                               f"{'timed out' if boot.timed_out else boot.halted or 'no TARNEL-DONE'}); see {boot.serial}")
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
                               f"{'timed out' if boot.timed_out else boot.halted or 'no reset'}); see {boot.serial}")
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

    def end(self, label, jobs=1):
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


def firmware_with_depex(workdir, depex, driver):
    """Debian's OVMF with the driver in a firmware file whose dependency expression is depex, and
    the platform menu, as make ovmf-image builds it otherwise; built for one boot."""
    with open(driver, "rb") as f:
        image = f.read()
    driver_file = os.path.join(workdir, "TarnelDxe.ffs")
    with open(driver_file, "wb") as f:
        f.write(ffs.driver_file(ffs.guid_bytes(DRIVER_FILE_GUID), image, "TarnelDxe", depex))
    code = os.path.join(workdir, os.path.basename(ovmf.DISPATCH_CODE))
    subprocess.run([sys.executable, FVTOOL, "--input", OVMF_CODE, "--output", code, driver_file, PLATFORM_MENU_FILE],
                   check=True, stdout=subprocess.DEVNULL)
    return code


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
    boot = scenario.prepare(workdir, scenario.steps, variables=kept, fresh=kept is None, driver=scenario.driver,
                            dispatch=scenario.dispatch)
    if scenario.depex is not None:
        boot.code = firmware_with_depex(workdir, scenario.depex, scenario.driver)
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
