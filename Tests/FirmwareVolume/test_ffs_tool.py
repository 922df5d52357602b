"""Tools/FirmwareVolume/ffs.py on small fixtures: what it builds is read back by reader.py, and
what it must refuse it refuses without leaving a file behind."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reader  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOL = os.path.join(ROOT, "Tools", "FirmwareVolume", "ffs.py")
NAME = "01234567-89AB-CDEF-0123-456789ABCDEF"


def pe_image(machine=0x8664, magic=0x20B, subsystem=11, size=0x400):
    """The fields a loader looks at first, at their places; the rest is filler."""
    image = bytearray(b"\x5a" * size)
    image[0:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, 0x80)
    image[0x80:0x84] = b"PE\x00\x00"
    struct.pack_into("<H", image, 0x84, machine)
    struct.pack_into("<H", image, 0x98, magic)
    struct.pack_into("<H", image, 0x98 + 68, subsystem)
    return bytes(image)


class Tool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.out = os.path.join(self.dir.name, "out.ffs")

    def write(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)
        return path

    def run_tool(self, image, depex_text, name="Sample"):
        cmd = [sys.executable, TOOL, "--image", self.write("image.efi", image), "--guid", NAME, "--name", name,
               "--depex", self.write("sample.depex", depex_text), "--out", self.out]
        return subprocess.run(cmd, capture_output=True, text=True)

    def test_builds_what_the_reader_decodes(self):
        image = pe_image(size=0x401)   # an odd length: the name section must still start aligned
        done = self.run_tool(image, "# two protocols\ngA1Guid 11111111-2222-3333-4444-555555555555\n"
                                    "gB2Guid  66666666-7777-8888-9999-AAAAAAAAAAAA  # trailing note\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.out, "rb") as f:
            data = f.read()
        f = reader.File(data)
        self.assertEqual((f.name, f.type, f.state, f.header_sum), (reader.guid(NAME), 0x07, 0xF8, 0))
        sections = f.sections()
        self.assertEqual(sections[1], (0x10, image))
        self.assertEqual(sections[2], (0x15, "Sample\x00".encode("utf-16-le")))
        self.assertEqual(reader.depex(sections[0][1]),
                         [("PUSH", reader.guid("11111111-2222-3333-4444-555555555555")),
                          ("PUSH", reader.guid("66666666-7777-8888-9999-AAAAAAAAAAAA")), ("AND", None), ("END", None)])

    def test_one_protocol_needs_no_and(self):
        done = self.run_tool(pe_image(), "gOnlyGuid 11111111-2222-3333-4444-555555555555\n")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.out, "rb") as f:
            ops = reader.depex(reader.File(f.read()).sections()[0][1])
        self.assertEqual([op for op, _ in ops], ["PUSH", "END"])

    def test_refusals(self):
        good_depex = "gAGuid 11111111-2222-3333-4444-555555555555\n"
        cases = [
            ("no MZ", b"\x00" * 0x400, good_depex, "no MZ header"),
            ("no PE signature", pe_image()[:0x80] + b"XX" + pe_image()[0x82:], good_depex, "no PE signature"),
            ("32-bit machine", pe_image(machine=0x14C), good_depex, "not a PE32+ x86-64"),
            ("an application", pe_image(subsystem=10), good_depex, "not a boot-service driver"),
            ("an empty expression", pe_image(), "# nothing\n", "no protocol listed"),
            ("a GUID that is none", pe_image(), "gAGuid 1111-2222\n", "not a GUID"),
            ("a line without a name", pe_image(), "11111111-2222-3333-4444-555555555555\n", "sample.depex:1"),
        ]
        for what, image, depex_text, message in cases:
            with self.subTest(what):
                done = self.run_tool(image, depex_text)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(message, done.stderr)
                self.assertFalse(os.path.exists(self.out), "a refused input left a file")
                self.assertEqual([n for n in os.listdir(self.dir.name) if n.endswith(".tmp")], [])


if __name__ == "__main__":
    unittest.main()
