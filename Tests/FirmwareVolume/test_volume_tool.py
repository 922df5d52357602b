"""Tools/FirmwareVolume/fvtool.py on small images shaped like OVMF's code image (a volume at 0
with one LZMA-compressed volume-image file whose stream holds a PEI and a DXE volume). What it
writes is read back by reader.py; what it must refuse leaves the output exactly as it was."""
import lzma
import os
import random
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reader  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOL = os.path.join(ROOT, "Tools", "FirmwareVolume", "fvtool.py")
FFS2 = reader.guid("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
FFS3 = reader.guid("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A")
LZMA_GUID = reader.guid("EE4E5898-3914-4259-9D6E-DC7BD79403CF")
TAIL = b"SECFV stays as it is" * 16


def file_bytes(name, kind, body, state=0xF8, attributes=0):
    """A file with a valid header; the large-file attribute (0x01) gives it the 8-byte size."""
    large = attributes & 0x01
    size = (32 if large else 24) + len(body)
    header = bytearray(reader.guid(name) + bytes([0, 0, kind, attributes])
                       + (0 if large else size).to_bytes(3, "little") + b"\0"
                       + (size.to_bytes(8, "little") if large else b""))
    header[16] = (-sum(header)) & 0xFF
    header[17] = 0xAA
    header[23] = state
    return bytes(header) + body


def section_bytes(kind, body):
    return (4 + len(body)).to_bytes(3, "little") + bytes([kind]) + body


def volume(files, length, attributes=0x4FEFF, fs=FFS2):
    header = bytearray(16) + fs + struct.pack("<Q", length) + b"_FVH" + struct.pack("<IHHHBB", attributes, 72, 0, 0, 0, 2)
    header += struct.pack("<IIII", length // 0x1000, 0x1000, 0, 0)
    struct.pack_into("<H", header, 50, (-sum(struct.unpack("<36H", header))) & 0xFFFF)
    data = bytearray(header)
    for one in files:
        data += b"\xff" * ((-len(data)) % 8) + one
    assert len(data) <= length
    return bytes(data) + b"\xff" * (length - len(data))


def lzma_sized(stream):
    out = bytearray(lzma.compress(stream, format=lzma.FORMAT_ALONE))
    out[5:13] = len(stream).to_bytes(8, "little")
    return bytes(out)


def ovmf_like(dxe_length=0x4000, outer_length=0x4000, compressed=None, stream=None, guid=LZMA_GUID,
              dxe_kind=0x05, extra_outer=b"", extra_dxe=(), guided=None, stream_tail=b"", dxe_fs=FFS2):
    pei = volume([file_bytes("11111111-0000-0000-0000-000000000001", 0x04, b"pei core" * 8)], 0x2000)
    dxe = volume([file_bytes("22222222-0000-0000-0000-000000000001", 0x02, b"apriori"),
                  file_bytes("22222222-0000-0000-0000-000000000002", dxe_kind, b"dxe core" * 40)] + list(extra_dxe),
                 dxe_length, fs=dxe_fs)
    if stream is None:
        stream = section_bytes(0x19, b"\0" * 8) + section_bytes(0x17, pei) + section_bytes(0x19, b"\0" * 4) \
            + section_bytes(0x17, dxe) + stream_tail
    if compressed is None:
        compressed = lzma_sized(stream)
    if guided is None:
        guided = section_bytes(0x02, guid + struct.pack("<HH", 24, 1) + compressed)
    outer = volume([file_bytes("33333333-0000-0000-0000-000000000001", 0x0B, guided)] + ([extra_outer] if extra_outer else []),
                   outer_length)
    return outer + TAIL


def driver(name="44444444-0000-0000-0000-000000000001", size=200, noise=False):
    body = random.Random(size).randbytes(size) if noise else bytes(range(256)) * (size // 256) + bytes(size % 256)
    return file_bytes(name, 0x07, section_bytes(0x10, body))


def dxe_volume(image):
    """The DXE volume inside the new image, decoded from scratch."""
    outer = reader.Volume(image)
    _, vfile = outer.files()[0]
    (kind, body), = vfile.sections()
    assert kind == 0x02 and body[:16] == LZMA_GUID
    compressed = body[20:]
    stream = lzma.decompress(compressed, format=lzma.FORMAT_ALONE)
    return outer, vfile, compressed, stream, [reader.Volume(b) for k, b in reader.sections(stream) if k == 0x17]


class VolumeTool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.output = os.path.join(self.dir.name, "out.fd")

    def path(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_tool(self, image, *files):
        paths = [self.path(f"file{i}.ffs", data) for i, data in enumerate(files)]
        cmd = [sys.executable, TOOL, "--input", self.path("in.fd", image), "--output", self.output] + paths
        return subprocess.run(cmd, capture_output=True, text=True)

    def test_files_land_in_the_dxe_volume(self):
        original = ovmf_like()
        first, second = driver(size=201), driver("44444444-0000-0000-0000-000000000002", size=300)
        done = self.run_tool(original, first, second)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.output, "rb") as f:
            image = f.read()
        self.assertEqual(len(image), len(original))
        self.assertEqual(image[-len(TAIL):], TAIL)
        outer, vfile, compressed, stream, volumes = dxe_volume(image)
        self.assertEqual((outer.header_sum, vfile.header_sum, vfile.state, vfile.file_checksum), (0, 0, 0xF8, 0xAA))
        self.assertEqual(outer.free_tail(), b"\xff" * len(outer.free_tail()))
        # The firmware's decompressor needs the real size in the header.
        self.assertEqual(int.from_bytes(compressed[5:13], "little"), len(stream))
        pei, dxe = volumes
        self.assertEqual((pei.length, dxe.length), (0x2000, 0x4000))
        self.assertEqual((pei.header_sum, dxe.header_sum), (0, 0))
        files = dxe.files()
        self.assertEqual(len(files), 4)
        (at1, f1), (at2, f2) = files[2:]
        self.assertEqual((at1 % 8, at2 % 8), (0, 0))
        self.assertEqual(dxe.data[at1:at1 + f1.size], first)
        self.assertEqual(dxe.data[at2:at2 + f2.size], second)
        self.assertEqual(dxe.free_tail(), b"\xff" * len(dxe.free_tail()))
        # The PEI volume and the pads are untouched.
        before = lzma.decompress(reader.File(original, reader.Volume(original).files()[0][0]).sections()[0][1][20:],
                                 format=lzma.FORMAT_ALONE)
        self.assertEqual(stream[:0x2000 + 16], before[:0x2000 + 16])
        self.assertIn("room left", done.stdout)

    def test_files_land_on_their_data_alignment(self):
        """Attribute bits 3-5 (and bit 1, FFS3's extended alignment) ask for the file's data on a
        boundary of the volume; the gap before it is a pad file. In the fixture the DXE volume's
        free space starts at 0x1c0, so the 16-byte case leaves a gap too small for a pad header."""
        kb = 1024
        cases = [
            ("none asked: the next 8 bytes", FFS2, 0x4000, [(0x00, 100)]),
            ("16 bytes, past a gap too small for a pad", FFS2, 0x4000, [(0x08, 100)]),
            ("128 bytes, as OVMF's own files", FFS2, 0x4000, [(0x10, 100), (0x10, 333)]),
            ("512 bytes, 1 KiB and 4 KiB in a row", FFS2, 0x8000, [(0x18, 50), (0x20, 70), (0x28, 90)]),
            ("32 KiB and 64 KiB", FFS2, 0x30000, [(0x30, 10), (0x38, 10)]),
            ("an aligned file after an unaligned one", FFS2, 0x4000, [(0x00, 37), (0x10, 37)]),
            ("FFS3's 128 KiB", FFS3, 0x40000, [(0x02, 10)]),
            ("FFS3's large file on 4 KiB", FFS3, 0x4000, [(0x29, 200)]),
        ]
        for what, fs, length, asked in cases:
            with self.subTest(what):
                files = [file_bytes(f"44444444-0000-0000-0000-{n:012x}", 0x07, section_bytes(0x10, b"\x5a" * size),
                                    attributes=attributes) for n, (attributes, size) in enumerate(asked)]
                done = self.run_tool(ovmf_like(dxe_length=length, outer_length=0x8000, dxe_fs=fs), *files)
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(self.output, "rb") as f:
                    dxe = dxe_volume(f.read())[4][1]
                held = dxe.files()
                self.assertEqual([f.name for _, f in held if f.type != 0xF0],
                                 [reader.guid(f"22222222-0000-0000-0000-00000000000{n}") for n in (1, 2)]
                                 + [content[:16] for content in files])
                for at, one in held:
                    if one.type == 0xF0:
                        self.assertEqual((one.name, one.attributes, one.header_sum, one.file_checksum, one.state),
                                         (b"\xff" * 16, 0, 0, 0xAA, 0xF8), f"a pad at {at:#x}")
                        self.assertEqual(one.body, b"\xff" * len(one.body))
                for content, (attributes, _) in zip(files, asked):
                    at, one = next((at, one) for at, one in held if one.name == content[:16])
                    self.assertEqual(dxe.data[dxe.offset + at:dxe.offset + at + one.size], content)
                    alignment = reader.data_alignment(attributes)
                    self.assertEqual((at + one.header_size) % alignment, 0,
                                     f"data at {at + one.header_size:#x}, asked for {alignment:#x}")
                    self.assertEqual(at % 8, 0)
                self.assertEqual(dxe.free_tail(), b"\xff" * len(dxe.free_tail()))

    def test_refusals_leave_the_output_alone(self):
        good = ovmf_like()
        broken_header = bytearray(good)
        broken_header[48 + 4] ^= 1      # inside the header: the checksum no longer holds
        truncated_lzma = bytearray(good)
        lzma_at = 72 + 24 + 24 + 4 + 20 + 13
        truncated_lzma[lzma_at:lzma_at + 64] = b"\x55" * 64
        bad_file = bytearray(driver())
        bad_file[5] ^= 0xFF
        large_file = file_bytes("44444444-0000-0000-0000-00000000000f", 0x07, section_bytes(0x10, b"large" * 8),
                                attributes=0x01)
        long_header = bytearray(good)
        struct.pack_into("<H", long_header, 48, len(good) + 2)
        # An extended header in the erased tail: its size field reads 0xFFFFFFFF.
        far_extension = bytearray(good)
        struct.pack_into("<HH", far_extension, 50, 0, 0x4000 - 20)
        struct.pack_into("<H", far_extension, 50, (-sum(struct.unpack_from("<36H", far_extension))) & 0xFFFF)
        cases = [
            ("no volume at all", b"\0" * 0x5000, [driver()], "no firmware volume"),
            ("a volume header checksum", bytes(broken_header), [driver()], "volume header checksum"),
            ("erase polarity 0", ovmf_like()[:0] + volume([], 0x4000, attributes=0x4F6FF) + TAIL, [driver()],
             "erase polarity 0"),
            ("no volume-image file", volume([file_bytes("55555555-0000-0000-0000-000000000001", 0x07, b"x")], 0x4000),
             [driver()], "want one firmware-volume-image file"),
            ("another compression", ovmf_like(guid=reader.guid("A31280AD-481E-41B6-95E8-127F4C984779")), [driver()],
             "not LZMA-compressed"),
            ("a broken LZMA stream", bytes(truncated_lzma), [driver()], "LZMA"),
            ("no size in the LZMA header", ovmf_like(compressed=lzma.compress(b"x" * 100, format=lzma.FORMAT_ALONE)),
             [driver()], "no uncompressed size"),
            ("no DXE core", ovmf_like(dxe_kind=0x07), [driver()], "one volume with the DXE core"),
            ("a file that does not fit", ovmf_like(dxe_length=0x4000), [driver(size=0x4000)], "do not fit"),
            ("a stream that does not fit", ovmf_like(dxe_length=0x10000, outer_length=0x2000),
             [driver(size=0x4000, noise=True)], "the compressed volumes take"),
            ("a broken file", good, [bytes(bad_file)], "file header checksum"),
            ("a file twice", good, [driver(), driver()], "already holds"),
            ("a truncated image", good[:0x3000], [driver()], "does not fit the"),
            # Inputs cut or shaped so that a field lies past the bytes there.
            ("a 28-byte file with the large-file attribute", good,
             [large_file[:28]], "shorter than its header"),
            ("a volume header longer than the data", bytes(long_header), [driver()], "volume header length"),
            ("an extended header past the volume's end", bytes(far_extension), [driver()],
             "extended header outside the volume"),
            ("a 4-byte GUID-defined section", ovmf_like(guided=section_bytes(0x02, b"")), [driver()],
             "GUID-defined section of 4 bytes"),
            ("a stream ending in a cut extended section header", ovmf_like(stream_tail=b"\xff\xff\xff\x17\x00\x00"),
             [driver()], "section header at"),
            # Sizes past 16 MiB are an FFS3 volume's; OVMF's volumes are FFS2.
            ("a large file for an FFS2 volume", good, [large_file], "large-file attribute in an FFS2 volume"),
            ("a large file in an FFS2 volume", ovmf_like(extra_dxe=[large_file]), [driver()],
             "large-file attribute in an FFS2 volume"),
            ("a boundary past the volume's end", ovmf_like(dxe_length=0x8000),
             [file_bytes("44444444-0000-0000-0000-000000000010", 0x07, section_bytes(0x10, b"x"), attributes=0x38)],
             "do not fit"),
        ]
        for what, image, files, message in cases:
            with self.subTest(what):
                self.path("out.fd", b"the previous image")
                done = self.run_tool(image, *files)
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertIn(message, done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith("fvtool: "), done.stderr)
                with open(self.output, "rb") as f:
                    self.assertEqual(f.read(), b"the previous image")
                self.assertEqual([n for n in os.listdir(self.dir.name) if n.endswith(".tmp")], [])


if __name__ == "__main__":
    unittest.main()
