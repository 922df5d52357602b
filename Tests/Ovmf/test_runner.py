"""The runner's readings of what the harness prints. A fault here would make a scenario pass or
fail for the wrong reason, so each reader is checked on lines shaped like the real ones."""
import os
import struct
import sys
import tempfile
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "Platform", "Ovmf"))
import ovmf  # noqa: E402
import scenarios  # noqa: E402


def boot_with(lines):
    boot = ovmf.Boot(tempfile.mkdtemp())
    with open(boot.serial, "wb") as f:
        f.write("\r\n".join(lines).encode("latin-1"))
    boot.parse()
    return boot


class ResultLines(unittest.TestCase):
    def test_lines_are_found_behind_terminal_output(self):
        boot = boot_with(["\x1b[2J\x1b[01;01HBdsDxe: starting", "\x1b[0mTARNEL-RESULT getvar status=Not Found",
                          "junk TARNEL-DONE steps=1 unknown=0"])
        self.assertEqual(boot.lines, ["TARNEL-RESULT getvar status=Not Found", "TARNEL-DONE steps=1 unknown=0"])

    def test_fields(self):
        cases = [
            ("status=Not Found", {"status": "Not Found"}),
            ("status=Success attr=7 size=5 data=01 00 00 00 00",
             {"status": "Success", "attr": "7", "size": "5", "data": "01 00 00 00 00"}),
            ("standard status=Success config=GUID=ab&NAME=cd", {"": "standard", "status": "Success", "config": "GUID=ab&NAME=cd"}),
            ("", {}),
        ]
        for text, want in cases:
            with self.subTest(text=text):
                self.assertEqual(ovmf.fields(text), want)

    def test_results_in_order_per_step(self):
        boot = boot_with(["TARNEL-RESULT getvar status=Not Found", "TARNEL-RESULT start status=Success code=0",
                          "TARNEL-RESULT getvar status=Success attr=7 size=5 data=01 00 00 00 00"])
        self.assertEqual([r["status"] for r in ovmf.results(boot, "getvar")], ["Not Found", "Success"])
        self.assertEqual(ovmf.results(boot, "installed"), [])


class ConfigurationStrings(unittest.TestCase):
    H = scenarios.HEADER

    def test_header_of_the_page(self):
        self.assertTrue(self.H.startswith("GUID=773d8a5dc5984845b168e516f936c310&NAME=0041007000650069"))
        self.assertTrue(self.H.endswith("&PATH=010414001f5da35b9aeedb40916b7b424116dd677fff0400"))

    def test_blocks(self):
        cases = [
            # one element for the whole record: the digits are a number, most significant first
            (self.H + "&OFFSET=0&WIDTH=0000000000000005&VALUE=0102002000", "00 20 00 02 01"),
            # one element per field, as the routing answers a bare header
            (self.H + "&OFFSET=0000&WIDTH=0001&VALUE=01&OFFSET=0001&WIDTH=0002&VALUE=0100"
             "&OFFSET=0003&WIDTH=0001&VALUE=03&OFFSET=0004&WIDTH=0001&VALUE=01", "01 00 01 03 01"),
            # the ALTCFG sections that follow are other configurations, not this one
            (self.H + "&OFFSET=0&WIDTH=5&VALUE=0000000000&" + self.H + "&ALTCFG=0000"
             "&OFFSET=0000&WIDTH=0001&VALUE=01", "00 00 00 00 00"),
            # the current values may come behind another store's section
            ("GUID=00&NAME=00&PATH=00&OFFSET=0&WIDTH=1&VALUE=07&" + self.H + "&OFFSET=0&WIDTH=5&VALUE=0102002000",
             "00 20 00 02 01"),
            # a field the answer leaves out is no zero: the record is not there
            (self.H + "&OFFSET=0000&WIDTH=0001&VALUE=01&OFFSET=0001&WIDTH=0002&VALUE=0000"
             "&OFFSET=0004&WIDTH=0001&VALUE=00", None),
            # nor is one whose blocks reach past its five bytes, or cover a byte twice
            (self.H + "&OFFSET=0&WIDTH=5&VALUE=0102002000&OFFSET=4&WIDTH=2&VALUE=0101", None),
            (self.H + "&OFFSET=0&WIDTH=5&VALUE=0102002000&OFFSET=4&WIDTH=1&VALUE=01", None),
            # another store's header carries nothing for ApeiConfig
            ("GUID=00&NAME=&PATH=00&OFFSET=0&WIDTH=1&VALUE=01", None),
            (None, None),
        ]
        for config, want in cases:
            with self.subTest(config=config):
                self.assertEqual(scenarios.record(scenarios.blocks(config)), want)

    def test_short_value_is_padded_to_its_width(self):
        self.assertEqual(scenarios.blocks(self.H + "&OFFSET=1&WIDTH=2&VALUE=8"), [(1, bytes([8, 0]))])


class DriverReports(unittest.TestCase):
    """The driver's reports are read per run of a step, texts whole, levels and assertions kept."""

    LINES = [
        "TARNEL-STEP start",
        r"TARNEL-LOG 80000000 \nASSERT_EFI_ERROR (Status = Already started)\n",
        r"TARNEL-ASSERT ConfigUtility\TarnelDxe\Tarnel(518): !EFI_ERROR (Status)",
        r"TARNEL-LOG 00000040 Tarnel EFI_BROWSER_ACTION_CHANGING. \n",
        "TARNEL-RESULT start status=Invalid Parameter code=8000000000000002",
        "TARNEL-STEP getvar",
        r"TARNEL-LOG 00000040 a \\ backslash\ttab\n",
        "TARNEL-STEP start",
        "TARNEL-ASSERT-BAD assertion record of 34 bytes",
        "TARNEL-REPORT-OTHER caller=E2775B47-D453-4EE3-ADA7-391A1B05AC17 type=00000002 value=01050003 size=34",
    ]

    def test_cases(self):
        boot = boot_with(self.LINES)
        cases = [
            ("the first start", "start", 0,
             [("80000000", "\nASSERT_EFI_ERROR (Status = Already started)\n"),
              ("ASSERT", "ConfigUtility\\TarnelDxe\\Tarnel(518): !EFI_ERROR (Status)"),
              ("00000040", "Tarnel EFI_BROWSER_ACTION_CHANGING. \n")]),
            ("escapes", "getvar", 0, [("00000040", "a \\ backslash\ttab\n")]),
            ("a record the harness could not read; another module's report is not the driver's", "start", 1,
             [("BAD", "TARNEL-ASSERT-BAD assertion record of 34 bytes")]),
            ("a run that is not in the log", "start", 2, None),
            ("a step that never ran", "route", 0, None),
        ]
        for what, step, index, want in cases:
            with self.subTest(what):
                self.assertEqual(scenarios.reports(boot, step, index), want)
        self.assertEqual(len(scenarios.reports(boot)), 5)

    def test_checks_compare_exactly(self):
        boot = boot_with(self.LINES[5:7])
        for want, ok in (([("00000040", "a \\ backslash\ttab\n")], True), ([("80000000", "a \\ backslash\ttab\n")], False),
                         ([("00000040", "a \\ backslash\ttab")], False), ([], False)):
            with self.subTest(want=want):
                checks = scenarios.Checks(boot)
                checks.reported(want, "getvar")
                self.assertEqual(not checks.failures, ok)
        # The release image must report nothing, whatever the debug image would.
        checks = scenarios.Checks(boot, release=True)
        checks.reported([("00000040", "a \\ backslash\ttab\n")], "getvar")
        self.assertTrue(checks.failures)


class PageTexts(unittest.TestCase):
    def test_strings_keep_blanks_and_empty_ones(self):
        boot = boot_with(["TARNEL-STRING 0005 |Interface(WHEA).  APEI|", "TARNEL-STRING 001C | |",
                          "TARNEL-STRING 001D ||", "TARNEL-STRING 001A |UEFI 2.3.1|"])
        self.assertEqual(scenarios.strings(boot), {0x05: "Interface(WHEA).  APEI", 0x1C: " ", 0x1D: "", 0x1A: "UEFI 2.3.1"})

    def test_help_column_between_the_frames(self):
        frame = "+" + "-" * 78 + "+"
        rows = [frame, "|   APEI Configuration   |", frame, "",
                "   ACPI Platform Error Interface".ljust(57) + "Disables/Enables",
                "   APEI Support               <Enable>".ljust(57) + "Interface(WHEA).",
                "".ljust(57) + "APEI extends",
                frame, "|F9=Reset to Defaults      F10=Save  |", frame,
                " " * 52 + "Configuration changed"]
        self.assertEqual(scenarios.help_text(rows), "Disables/Enables Interface(WHEA). APEI extends")
        self.assertIsNone(scenarios.help_text(rows[:2]))


class ScreenDumps(unittest.TestCase):
    def test_rows_and_attributes(self):
        boot = boot_with([
            "TARNEL-SCREEN-BEGIN p 80x25",
            "TARNEL-SCREEN p 01 |   APEI Support               <Enable>|",
            "TARNEL-ATTR p 01 0+30=70 30+8=07 38+42=70",
            "TARNEL-SCREEN p 03 |   Defrag Level               <ROM Space under 1/4>|",
            "TARNEL-ATTR p 03 0+57=78 57+23=71",
            "TARNEL-SCREEN q 01 |other|",
            "TARNEL-SCREEN-END p",
        ])
        rows, attrs = ovmf.screen(boot, "p")
        self.assertEqual(len(rows), 4)
        self.assertEqual(rows[0], "")
        self.assertEqual(rows[2], "")
        self.assertEqual(ovmf.attribute_at(attrs, 1, 3), 0x70)
        self.assertEqual(ovmf.attribute_at(attrs, 1, 30), 0x07)
        self.assertEqual(ovmf.attribute_at(attrs, 3, 3), 0x78)
        self.assertIsNone(ovmf.attribute_at(attrs, 2, 3))
        self.assertEqual(scenarios.question(rows, attrs, "Defrag Level"), (3, 0x78, "ROM Space under 1/4"))
        self.assertEqual(scenarios.question(rows, attrs, "APEI UEFI Revision"), (None, None, None))


class Pictures(unittest.TestCase):
    def test_ppm_becomes_png_with_the_same_pixels(self):
        width, height = 3, 2
        pixels = bytes(range(width * height * 3))
        folder = tempfile.mkdtemp()
        ppm, png = os.path.join(folder, "a.ppm"), os.path.join(folder, "a.png")
        with open(ppm, "wb") as f:
            f.write(b"P6\n# comment\n%d %d\n255\n" % (width, height) + pixels)
        ovmf.ppm_to_png(ppm, png)
        with open(png, "rb") as f:
            data = f.read()
        self.assertEqual(data[:8], b"\x89PNG\r\n\x1a\n")
        at, chunks = 8, {}
        while at < len(data):
            length, kind = struct.unpack(">I4s", data[at:at + 8])
            body = data[at + 8:at + 8 + length]
            crc, = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
            self.assertEqual(crc, zlib.crc32(kind + body) & 0xFFFFFFFF)
            chunks[kind] = body
            at += 12 + length
        self.assertEqual(struct.unpack(">II", chunks[b"IHDR"][:8]), (width, height))
        rows = zlib.decompress(chunks[b"IDAT"])
        self.assertEqual(rows, b"\x00" + pixels[:9] + b"\x00" + pixels[9:])


class Completion(unittest.TestCase):
    """A boot counts as run through only in the two ways the harness ends one."""

    def test_cases(self):
        done = ["TARNEL-RESULT getvar status=Success", "TARNEL-DONE steps=1 unknown=0"]
        after_exit = ["TARNEL-RESULT exitboot status=Success", "TARNEL-DONE after=exitboot"]
        cases = [
            ("powered off after its steps", done, ovmf.EXIT_DONE, False, True),
            ("powered off before its end", done[:1], ovmf.EXIT_DONE, False, False),
            ("reset after ExitBootServices", after_exit, 0, False, True),
            ("reset without ExitBootServices", done, 0, False, False),
            ("killed at the timeout", done, ovmf.EXIT_DONE, True, False),
        ]
        for what, lines, code, timed_out, want in cases:
            with self.subTest(what):
                boot = boot_with(lines)
                boot.returncode, boot.timed_out = code, timed_out
                self.assertEqual(boot.completed, want)


class DeviceManagerKeys(unittest.TestCase):
    """The keys from Device Manager's first entry to a named one, read from the console text."""

    LISTING = ("Device Manager  Devices List   >Secure Boot Configuration    >Driver Health Manager   "
               ">OVMF Platform Configuration   >Platform Component Setup     Press ESC to exit.  "
               ">Not an entry")

    def test_cases(self):
        cases = [
            ("the first entry", "Secure Boot Configuration", scenarios.ENTER),
            ("the fourth entry", "Platform Component Setup", scenarios.DOWN * 3 + scenarios.ENTER),
            ("not the other platform page", "OVMF Platform Configuration", scenarios.DOWN * 2 + scenarios.ENTER),
            ("past the list's end", "Not an entry", scenarios.ESC),
            ("missing", "APEI Configuration", scenarios.ESC),
        ]
        for what, entry, keys in cases:
            with self.subTest(what):
                self.assertEqual(scenarios.down_to(entry)(self.LISTING), keys)


class SideBySide(unittest.TestCase):
    """Scenarios boot side by side; one that starts from another's store boots after it, from what
    that one left, and the verdicts come out in the table's order."""

    def test_chains_wait_for_their_store_and_the_order_holds(self):
        rows = [("a", None), ("b", "a"), ("c", None), ("d", "b"), ("e", "not-run"), ("f", None)]
        lock = threading.Lock()
        state = {"active": 0, "peak": 0}

        def run(row, parent):
            with lock:
                state["active"] += 1
                state["peak"] = max(state["peak"], state["active"])
            # the first rows take longest, so a wrong order would show in the output
            time.sleep(0.02 * (len(rows) - rows.index(row)))
            with lock:
                state["active"] -= 1
            return (row[0], parent)

        out = list(scenarios.side_by_side(rows, lambda r: r[0], lambda r: r[1], run, jobs=2))
        self.assertEqual([row[0] for row, _ in out], ["a", "b", "c", "d", "e", "f"])
        got = {row[0]: outcome for row, outcome in out}
        self.assertEqual(got["b"], ("b", ("a", None)))
        self.assertEqual(got["d"], ("d", ("b", ("a", None))))
        self.assertEqual(got["e"], ("e", None))
        self.assertEqual(state["peak"], 2)

    def test_a_runner_that_raises_fails_its_scenario(self):
        def run(row, parent):
            raise OSError("no disk")
        checks = scenarios.guarded(run)(("a", None), None)
        self.assertEqual(checks.failures, ["the runner failed: OSError: no disk"])
        self.assertIn("FAIL a", scenarios.report("a", checks, verbose=False))


if __name__ == "__main__":
    unittest.main()
