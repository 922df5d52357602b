#!/usr/bin/env python3
"""Adds FFS files to the DXE volume of an OVMF code image and writes a new image.

    fvtool.py --input /usr/share/OVMF/OVMF_CODE_4M.fd --output build/ovmf/OVMF_CODE_4M.tarnel.fd A.ffs B.ffs

The image must look like OVMF's: a volume at offset 0 holding one firmware-volume-image file with
one LZMA-compressed GUID-defined section, whose section stream holds the volumes, one of them with
the DXE core. The files go into that volume's free space; every volume keeps its length, so the
volume headers (and their checksums) stay as they are. Anything else is refused with a message,
and nothing is written unless the new image reads back whole: the same parse, the files in place,
the LZMA stream decompressing to exactly the new volume data.
"""
import argparse
import lzma
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ffs  # noqa: E402
from ffs import FormatError  # noqa: E402

FFS2_GUID = ffs.guid_bytes("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
FFS3_GUID = ffs.guid_bytes("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A")
LZMA_SECTION_GUID = ffs.guid_bytes("EE4E5898-3914-4259-9D6E-DC7BD79403CF")
FVB2_ERASE_POLARITY = 0x800
GUIDED_PROCESSING_REQUIRED = 0x01
FILETYPE_DXE_CORE = 0x05
LZMA_HEADER_SIZE = 13
LZMA_FILTERS = [{"id": lzma.FILTER_LZMA1, "preset": 9 | lzma.PRESET_EXTREME, "dict_size": 1 << 24,
                 "lc": 3, "lp": 0, "pb": 2}]


class Volume:
    """A firmware volume in data at offset, checked as far as this tool relies on it."""

    def __init__(self, data, offset, what):
        self.data = data
        self.offset = offset
        self.what = what
        if offset + 56 > len(data) or data[offset + 40:offset + 44] != b"_FVH":
            raise FormatError(f"{what}: no firmware volume (no _FVH signature at {offset:#x})")
        self.length, = struct.unpack_from("<Q", data, offset + 32)
        self.attributes, self.header_length, _, self.ext_offset = struct.unpack_from("<IHHH", data, offset + 44)
        if (self.header_length < 72 or self.header_length % 2 or self.header_length > self.length
                or offset + self.length > len(data)):
            raise FormatError(f"{what}: volume header length {self.header_length} or volume length "
                              f"{self.length:#x} does not fit the {len(data) - offset:#x} bytes there")
        if sum(struct.unpack_from(f"<{self.header_length // 2}H", data, offset)) & 0xFFFF:
            raise FormatError(f"{what}: volume header checksum is wrong")
        if data[offset + 16:offset + 32] not in (FFS2_GUID, FFS3_GUID):
            raise FormatError(f"{what}: unknown file system {ffs.guid_text(data[offset + 16:offset + 32])}")
        self.ffs3 = data[offset + 16:offset + 32] == FFS3_GUID
        if not self.attributes & FVB2_ERASE_POLARITY:
            raise FormatError(f"{what}: erase polarity 0 is not supported (free space must be 0xFF)")
        self.first = self.header_length
        if self.ext_offset:
            if self.ext_offset + 20 > self.length:
                raise FormatError(f"{what}: extended header outside the volume")
            self.first = self.ext_offset + struct.unpack_from("<I", data, offset + self.ext_offset + 16)[0]
            if self.first > self.length:
                raise FormatError(f"{what}: extended header outside the volume")
        self.files = []    # (offset in the volume, type, name, size)
        at = self.first
        while True:
            at = ffs.align(at, 8)
            if at + ffs.FILE_HEADER_SIZE > self.length or self.bytes(at, 24) == b"\xff" * 24:
                break
            name, kind, size = check_file(self.bytes(at, self.length - at), f"{what}: file at {at:#x}", self.ffs3,
                                          whole=False)
            self.files.append((at, kind, name, size))
            at += size
        self.free = ffs.align(at, 8) if at < self.length else self.length
        if self.bytes(at, self.length - at) != b"\xff" * (self.length - at):
            raise FormatError(f"{what}: free space at {at:#x} is not erased")

    def bytes(self, at, size):
        return bytes(self.data[self.offset + at:self.offset + at + size])


def check_file(data, what, ffs3, whole=True):
    """(name, type, size) of a valid file at the start of data, for a volume that is FFS3 or FFS2;
    whole: data is exactly the file."""
    if len(data) < ffs.FILE_HEADER_SIZE:
        raise FormatError(f"{what}: {len(data)} bytes, shorter than a file header")
    attributes = data[19]
    header_size = ffs.file_header_size(attributes)
    if attributes & ffs.FILE_ATTRIB_LARGE:
        if len(data) < header_size:
            raise FormatError(f"{what}: {len(data)} bytes, shorter than its header ({header_size} bytes "
                              f"with the large-file attribute)")
        # Only an FFS3 volume's reader knows the 8-byte size; an FFS2 one would take the zero.
        if not ffs3:
            raise FormatError(f"{what}: the large-file attribute in an FFS2 volume")
        size, = struct.unpack_from("<Q", data, 24)
    else:
        size = int.from_bytes(data[20:23], "little")
    header = bytearray(data[:header_size])
    header[17] = header[23] = 0
    if sum(header) & 0xFF:
        raise FormatError(f"{what}: file header checksum is wrong")
    if data[23] != ffs.FILE_STATE_VALID_ERASED_1:
        raise FormatError(f"{what}: file state {data[23]:#04x} is not a valid file")
    if size < header_size or size > len(data) or (whole and size != len(data)):
        raise FormatError(f"{what}: file size {size:#x} does not match the {len(data):#x} bytes there")
    if attributes & ffs.FILE_ATTRIB_CHECKSUM:
        if (sum(data[header_size:size]) + data[17]) & 0xFF:
            raise FormatError(f"{what}: file data checksum is wrong")
    elif data[17] != ffs.FILE_CHECKSUM_NONE:
        raise FormatError(f"{what}: file checksum {data[17]:#04x} without a data checksum")
    return bytes(data[:16]), data[18], size


def sections(data, what):
    """[(offset, header size, type, total size)] of a section stream that fills data."""
    out = []
    at = 0
    while at < len(data):
        if at + 4 > len(data):
            raise FormatError(f"{what}: section header at {at:#x} runs past the end")
        size = int.from_bytes(data[at:at + 3], "little")
        head = 4
        if size == ffs.MAX_SMALL_SIZE:
            if at + 8 > len(data):
                raise FormatError(f"{what}: section header at {at:#x} runs past the end")
            size, = struct.unpack_from("<I", data, at + 4)
            head = 8
        if size < head or at + size > len(data):
            raise FormatError(f"{what}: section at {at:#x} of size {size:#x} does not fit")
        out.append((at, head, data[at + 3], size))
        at = ffs.align(at + size, 4)
    return out


class Image:
    """The parts of an OVMF code image that adding files touches."""

    def __init__(self, data, what):
        self.data = data
        self.outer = Volume(data, 0, f"{what}: volume at 0")
        images = [f for f in self.outer.files if f[1] == ffs.FILETYPE_FV_IMAGE]
        if len(images) != 1 or self.outer.files[-1] != images[0]:
            raise FormatError(f"{what}: want one firmware-volume-image file, the last of the volume at 0; "
                              f"found {len(images)} among {len(self.outer.files)} files")
        self.file_at, _, self.file_name, file_size = images[0]
        header = self.outer.bytes(self.file_at, file_size)
        self.file_attributes = header[19]
        if self.file_attributes & (ffs.FILE_ATTRIB_LARGE | ffs.FILE_ATTRIB_CHECKSUM):
            raise FormatError(f"{what}: the volume-image file has attributes {self.file_attributes:#04x}")
        body = header[ffs.FILE_HEADER_SIZE:]
        found = sections(body, f"{what}: volume-image file")
        if len(found) != 1 or found[0][2] != ffs.SECTION_GUID_DEFINED or found[0][1] != 4:
            raise FormatError(f"{what}: the volume-image file does not hold exactly one GUID-defined section")
        _, _, _, section_size = found[0]
        if section_size < 24:
            raise FormatError(f"{what}: GUID-defined section of {section_size} bytes, shorter than its header")
        guid = body[4:20]
        self.data_offset, self.guided_attributes = struct.unpack_from("<HH", body, 20)
        if guid != LZMA_SECTION_GUID:
            raise FormatError(f"{what}: the volume image is not LZMA-compressed (section GUID {ffs.guid_text(guid)})")
        if self.data_offset != 24 or not self.guided_attributes & GUIDED_PROCESSING_REQUIRED:
            raise FormatError(f"{what}: unexpected GUID-defined section (data offset {self.data_offset}, "
                              f"attributes {self.guided_attributes:#x})")
        self.compressed = body[24:section_size]
        self.stream = decompress(self.compressed, what)
        self.volumes = []   # (offset of the volume in the stream, Volume)
        for at, head, kind, size in sections(self.stream, f"{what}: compressed stream"):
            if kind == ffs.SECTION_FV_IMAGE:
                volume = Volume(self.stream, at + head, f"{what}: volume in the stream at {at + head:#x}")
                if volume.length != size - head:
                    raise FormatError(f"{what}: volume at {at + head:#x} is not as long as its section")
                self.volumes.append(volume)
        dxe = [v for v in self.volumes if any(f[1] == FILETYPE_DXE_CORE for f in v.files)]
        if len(dxe) != 1:
            raise FormatError(f"{what}: want one volume with the DXE core in the compressed stream, found {len(dxe)}")
        self.dxe = dxe[0]

    @property
    def room(self):
        """Bytes left in the volume at 0 after the volume-image file."""
        end = self.file_at + ffs.FILE_HEADER_SIZE + 24 + len(self.compressed)
        return self.outer.length - end


def decompress(compressed, what):
    if len(compressed) < LZMA_HEADER_SIZE:
        raise FormatError(f"{what}: LZMA stream shorter than its header")
    size = int.from_bytes(compressed[5:13], "little")
    if size == (1 << 64) - 1:
        raise FormatError(f"{what}: LZMA header gives no uncompressed size")
    try:
        stream = lzma.decompress(compressed, format=lzma.FORMAT_ALONE)
    except lzma.LZMAError as error:
        raise FormatError(f"{what}: LZMA stream does not decompress ({error})") from error
    if len(stream) != size:
        raise FormatError(f"{what}: LZMA stream gives {len(stream)} bytes, its header says {size}")
    return stream


def compress(stream):
    """LZMA as the firmware's decompressor reads it: the real size in header bytes 5-12."""
    out = bytearray(lzma.compress(stream, format=lzma.FORMAT_ALONE, filters=LZMA_FILTERS))
    out[5:13] = len(stream).to_bytes(8, "little")
    if lzma.decompress(bytes(out), format=lzma.FORMAT_ALONE) != stream:
        raise FormatError("LZMA round trip differs")
    return bytes(out)


def add_files(data, files, what="input"):
    """The new image with files ([(path, bytes)]) in the DXE volume, and a report of sizes."""
    image = Image(data, what)
    stream = bytearray(image.stream)
    dxe = image.dxe
    names = {f[2] for f in dxe.files if f[1] != ffs.FILETYPE_PAD}   # pad files share one name
    at = dxe.free
    placed = []   # (path, name, offset, bytes) of each file put in, pad files with path None
    for path, content in files:
        name, kind, _ = check_file(content, path, dxe.ffs3)
        if kind != ffs.FILETYPE_PAD and name in names:
            raise FormatError(f"{path}: the DXE volume already holds a file {ffs.guid_text(name)}")
        names.add(name)
        start = data_place(at, ffs.file_header_size(content[19]), ffs.data_alignment(content[19]))
        if start + len(content) > dxe.length:
            raise FormatError(f"{path}: {len(content)} bytes do not fit: the DXE volume has "
                              f"{max(dxe.length - ffs.align(at, 8), 0)} bytes free"
                              + (f", {start - ffs.align(at, 8)} of them needed to reach the data's "
                                 f"{ffs.data_alignment(content[19])}-byte boundary" if start != ffs.align(at, 8) else ""))
        if start != ffs.align(at, 8):
            pad = ffs.pad_file(start - ffs.align(at, 8))
            placed.append((None, pad[:16], ffs.align(at, 8), pad))
        placed.append((path, name, start, content))
        at = start + len(content)
    for _, _, offset, content in placed:
        stream[dxe.offset + offset:dxe.offset + offset + len(content)] = content
    compressed = compress(bytes(stream))
    if 24 + len(compressed) >= ffs.MAX_SMALL_SIZE:
        raise FormatError(f"the compressed volumes take {len(compressed)} bytes, more than one section holds")
    body = ffs.section(ffs.SECTION_GUID_DEFINED,
                       LZMA_SECTION_GUID + struct.pack("<HH", 24, image.guided_attributes) + compressed)
    new_file = ffs.ffs_file(image.file_name, ffs.FILETYPE_FV_IMAGE, body, image.file_attributes)
    end = image.file_at + len(new_file)
    if end > image.outer.length:
        raise FormatError(f"the compressed volumes take {len(compressed)} bytes and do not fit: the volume at 0 "
                          f"has room for {image.outer.length - image.file_at - 48} (by {end - image.outer.length} bytes)")
    out = bytearray(data)
    out[image.file_at:image.outer.length] = new_file + b"\xff" * (image.outer.length - end)
    out = bytes(out)
    verify(data, out, placed)
    report = {"compressed_before": len(image.compressed), "compressed_after": len(compressed),
              "room_before": image.room, "room_after": image.outer.length - end,
              "dxe_free_after": dxe.length - ffs.align(at, 8), "placed": placed}
    return out, report


def data_place(at, header_size, alignment):
    """Where a file goes at or after offset at: on the volume's 8-byte file grid, with its data
    (behind header_size bytes) on a multiple of alignment, and any gap before it wide enough for
    the pad file that fills it."""
    at = ffs.align(at, 8)
    start = ffs.align(at + header_size, alignment) - header_size
    while start != at and start - at < ffs.FILE_HEADER_SIZE:
        start += alignment
    return start


def verify(original, out, placed):
    """The new image read from scratch: same layout, the files where they were put, the rest unchanged."""
    again = Image(out, "new image")
    before = Image(original, "input")
    if len(out) != len(original) or out[before.outer.length:] != original[before.outer.length:]:
        raise FormatError("new image: bytes after the volume at 0 changed")
    if [v.length for v in again.volumes] != [v.length for v in before.volumes]:
        raise FormatError("new image: a volume changed its length")
    held = {f[0]: f for f in again.dxe.files}
    for path, name, at, content in placed:
        what = path or f"the pad file at {at:#x}"
        if at not in held or held[at][2] != name or again.dxe.bytes(at, len(content)) != content:
            raise FormatError(f"new image: {what} is not where it was put")
        if (at + ffs.file_header_size(content[19])) % ffs.data_alignment(content[19]):
            raise FormatError(f"new image: {what} has its data off its boundary")
    if again.dxe.files != before.dxe.files + [(at, content[18], name, len(content)) for _, name, at, content in placed]:
        raise FormatError("new image: the volume's other files moved")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--input", required=True, help="the OVMF code image (e.g. OVMF_CODE_4M.fd)")
    parser.add_argument("--output", required=True, help="the image to write")
    parser.add_argument("files", nargs="+", help="FFS files to add to the DXE volume")
    args = parser.parse_args(argv)
    try:
        with open(args.input, "rb") as f:
            data = f.read()
        files = []
        for path in args.files:
            with open(path, "rb") as f:
                files.append((path, f.read()))
        out, report = add_files(data, files, args.input)
        ffs.write_atomically(args.output, out, verify=lambda back: verify(data, back, report["placed"]))
    except (OSError, FormatError) as error:
        print(f"fvtool: {error}", file=sys.stderr)
        return 1
    pad = None
    for path, _, at, content in report["placed"]:
        if path is None:
            pad = len(content)
            continue
        alignment = ffs.data_alignment(content[19])
        print(f"fvtool: added {os.path.basename(path)} ({len(content)} bytes) at {at:#x} of the DXE volume"
              + (f", its data on a {alignment}-byte boundary" if alignment > 8 else "")
              + (f" after a {pad}-byte pad file" if pad else ""))
        pad = None
    growth = report["compressed_after"] - report["compressed_before"]
    print(f"fvtool: compressed volumes {report['compressed_before']} -> {report['compressed_after']} bytes "
          f"({growth:+d}); room left {report['room_after']} bytes in the image, "
          f"{report['dxe_free_after']} in the DXE volume; wrote {args.output}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
