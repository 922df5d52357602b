"""Tools/PeImage/drop_dos_stub.py, which the image link runs on the driver images: the image a
loader lays out is the same byte for byte, only the headers and the file offsets move. The
fixture is the OVMF harness image, which is linked with its DOS stub."""
import os
import struct
import sys
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FIRMWARE = os.environ.get("TARNEL_FIRMWARE_DIR", os.path.join(ROOT, "build", "firmware"))
sys.path.insert(0, os.path.join(ROOT, "Tools", "PeImage"))
import drop_dos_stub  # noqa: E402


def headers(image):
    """(e_lfanew, optional header offset, SizeOfHeaders, FileAlignment, [(rva, virtual size, raw size, raw pointer)])."""
    nt = struct.unpack_from("<I", image, 0x3C)[0]
    count, optional_size = struct.unpack_from("<H12xH", image, nt + 6)
    optional = nt + 24
    table = optional + optional_size
    found = []
    for index in range(count):
        virtual_size, rva, raw, pointer = struct.unpack_from("<IIII", image, table + 40 * index + 8)
        found.append((rva, virtual_size, raw, pointer))
    return nt, optional, struct.unpack_from("<I", image, optional + 60)[0], struct.unpack_from("<I", image, optional + 36)[0], found


def loaded(image):
    """What a loader maps, headers left out: each section at its RVA, zero-filled to its virtual size."""
    _nt, _optional, _size, _alignment, found = headers(image)
    memory = bytearray(max(rva + size for rva, size, _raw, _pointer in found))
    for rva, size, raw, pointer in found:
        memory[rva:rva + min(size, raw)] = image[pointer:pointer + min(size, raw)]
    return bytes(memory)


def debug_entries(image):
    """(RVA of the entry's PointerToRawData field, the file offset in it, SizeOfData) of each debug
    directory entry."""
    _nt, optional, _size, _alignment, found = headers(image)
    rva, size = struct.unpack_from("<II", image, optional + 112 + 6 * 8)
    entries = []
    for section_rva, virtual_size, raw, pointer in found:
        if section_rva <= rva < section_rva + min(virtual_size, raw):
            start = pointer + rva - section_rva
            for entry in range(0, size, 28):
                length, _address, offset = struct.unpack_from("<III", image, start + entry + 16)
                entries.append((rva + entry + 24, offset, length))
    return entries


def codeview(image):
    """The bytes that the debug directory's entries point at through their file offsets."""
    return [image[offset:offset + length] for _field, offset, length in debug_entries(image)]


def read(name):
    with open(os.path.join(FIRMWARE, name), "rb") as handle:
        return handle.read()


class DropDosStub(unittest.TestCase):
    def setUp(self):
        self.original = read("TarnelHarness.efi")
        self.assertGreater(headers(self.original)[0], 64, "the fixture must carry lld's DOS stub")
        self.packed = drop_dos_stub.drop_dos_stub(self.original)

    def test_the_loaded_image_is_unchanged_but_for_the_debug_entries_file_offsets(self):
        shift = len(self.original) - len(self.packed)
        memory = bytearray(loaded(self.packed))
        entries = debug_entries(self.packed)
        self.assertTrue(entries)
        for (field, offset, _length), (old_field, old_offset, _old_length) in zip(entries, debug_entries(self.original)):
            self.assertEqual((field, offset), (old_field, old_offset - shift))
            struct.pack_into("<I", memory, field, old_offset)
        self.assertEqual(bytes(memory), loaded(self.original))
        self.assertEqual(self.packed[:2], b"MZ")

    def test_headers_follow_the_dos_header_and_the_file_shrinks_by_whole_steps(self):
        nt, _optional, size, alignment, found = headers(self.packed)
        old_nt, _o, old_size, _a, old_found = headers(self.original)
        self.assertEqual(nt, 64)
        self.assertEqual(self.packed[64:64 + 4], b"PE\0\0")
        self.assertEqual(size % alignment, 0)
        self.assertLess(size, old_size)
        self.assertEqual(len(self.original) - len(self.packed), old_size - size)
        size_field = 24 + 60
        self.assertEqual(self.packed[nt:nt + 24 + 240],
                         self.original[old_nt:old_nt + size_field] + struct.pack("<I", size) +
                         self.original[old_nt + size_field + 4:old_nt + 24 + 240],
                         "the PE headers are copied, SizeOfHeaders excepted")
        for (rva, vsize, raw, pointer), (old_rva, old_vsize, old_raw, old_pointer) in zip(found, old_found):
            self.assertEqual((rva, vsize, raw), (old_rva, old_vsize, old_raw))
            self.assertEqual(pointer, old_pointer - (old_size - size))

    def test_the_debug_entries_still_find_their_records(self):
        records = codeview(self.packed)
        self.assertTrue(records)
        self.assertEqual(records, codeview(self.original))
        self.assertTrue(all(record.startswith(b"RSDS") for record in records))

    def test_a_second_run_changes_nothing(self):
        self.assertEqual(drop_dos_stub.drop_dos_stub(self.packed), self.packed)

    def test_an_image_it_cannot_move_is_refused(self):
        # Each a field that holds a file offset (or a sum over the file) the move would leave stale.
        nt, optional, _size, _alignment, _found = headers(self.original)
        _count, optional_size = struct.unpack_from("<H12xH", self.original, nt + 6)
        first_section = optional + optional_size
        certificates = optional + 112 + 4 * 8  # a file offset (here: behind the sections) and a size
        cases = [
            ("a checksum", {optional + 64: 0x1234}),
            ("a COFF symbol table", {nt + 12: len(self.original)}),
            ("a certificate table", {certificates: len(self.original), certificates + 4: 8}),
            ("COFF relocations of a section", {first_section + 24: len(self.original)}),
            ("line numbers of a section", {first_section + 28: len(self.original)}),
        ]
        for why, fields in cases:
            with self.subTest(why):
                changed = bytearray(self.original)
                for field, value in fields.items():
                    struct.pack_into("<I", changed, field, value)
                with self.assertRaises(drop_dos_stub.ImageError):
                    drop_dos_stub.drop_dos_stub(bytes(changed))
        with self.assertRaises(drop_dos_stub.ImageError):
            drop_dos_stub.drop_dos_stub(b"XX" + self.original[2:])

    def test_the_driver_images_are_built_without_it(self):
        for name in ("TarnelDxe.efi", os.path.join("release", "TarnelDxe.efi")):
            image = read(name)
            self.assertEqual(headers(image)[0], 64, name)
            self.assertEqual(drop_dos_stub.drop_dos_stub(image), image, name)


if __name__ == "__main__":
    unittest.main()
