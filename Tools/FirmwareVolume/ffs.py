#!/usr/bin/env python3
"""Firmware file system pieces: sections, FFS files and dependency expressions.

Used by the firmware build (an FFS file from a built image) and by fvtool.py (volumes).

    ffs.py --image TarnelDxe.efi --guid DF6EA743-... --name TarnelDxe --depex TarnelDxe.depex --out X.ffs
"""
import argparse
import os
import re
import struct
import sys
import uuid

# File types.
FILETYPE_DRIVER = 0x07
FILETYPE_FV_IMAGE = 0x0B
FILETYPE_PAD = 0xF0

# Section types.
SECTION_GUID_DEFINED = 0x02
SECTION_PE32 = 0x10
SECTION_USER_INTERFACE = 0x15
SECTION_FV_IMAGE = 0x17
SECTION_DXE_DEPEX = 0x13

# Dependency expression opcodes.
DEPEX_PUSH = 0x02
DEPEX_AND = 0x03
DEPEX_END = 0x08

FILE_HEADER_SIZE = 24
FILE_ATTRIB_LARGE = 0x01
FILE_ATTRIB_DATA_ALIGNMENT_2 = 0x02   # FFS3: bits 3-5 then count from 128 KiB
FILE_ATTRIB_DATA_ALIGNMENT = 0x38
FILE_ATTRIB_CHECKSUM = 0x40
FILE_CHECKSUM_NONE = 0xAA
# Header construction, header valid, data valid; stored inverted on a flash whose erased bytes are 0xFF.
FILE_STATE_VALID_ERASED_1 = 0xF8
MAX_SMALL_SIZE = 0xFFFFFF


class FormatError(Exception):
    """An input that is not what it claims to be."""


def guid_bytes(text):
    """'DF6EA743-B5A9-42BC-8EB1-115628036E6D' -> the 16 bytes of the EFI_GUID in memory."""
    try:
        return uuid.UUID(text).bytes_le
    except ValueError as error:
        raise FormatError(f"not a GUID: {text!r}") from error


def guid_text(data):
    return str(uuid.UUID(bytes_le=bytes(data))).upper()


def align(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def file_header_size(attributes):
    """A file's header: 24 bytes, 32 with the large-file attribute (its 8-byte size follows)."""
    return FILE_HEADER_SIZE + 8 if attributes & FILE_ATTRIB_LARGE else FILE_HEADER_SIZE


def data_alignment(attributes):
    """The boundary a file's data must start on, in bytes from the volume's start."""
    index = (attributes & FILE_ATTRIB_DATA_ALIGNMENT) >> 3
    if attributes & FILE_ATTRIB_DATA_ALIGNMENT_2:
        return (128 * 1024) << index
    return (1, 16, 128, 512, 1024, 4096, 32 * 1024, 64 * 1024)[index]


def pad_file(size):
    """A pad file of size bytes (24 at least), erased inside, named as OVMF's own pad files are."""
    return ffs_file(b"\xff" * 16, FILETYPE_PAD, b"\xff" * (size - FILE_HEADER_SIZE))


def checksum8(data):
    """The byte that makes data sum to zero."""
    return (-sum(data)) & 0xFF


def section(kind, body):
    """A section: 24-bit size (or 0xFFFFFF and a 32-bit size after it) and the type, then body."""
    if 4 + len(body) < MAX_SMALL_SIZE:
        size = 4 + len(body)
        return struct.pack("<I", size | (kind << 24)) + body
    return struct.pack("<II", MAX_SMALL_SIZE | (kind << 24), 8 + len(body)) + body


def section_stream(sections):
    """Sections one after the other, each starting 4-byte aligned (padding counts to no section)."""
    out = bytearray()
    for one in sections:
        out += b"\x00" * (align(len(out), 4) - len(out))
        out += one
    return bytes(out)


def ffs_file(name_guid, kind, body, attributes=0):
    """A file with a valid header on a flash whose erased state is 0xFF; body is the section stream."""
    if FILE_HEADER_SIZE + len(body) <= MAX_SMALL_SIZE:
        size_field = (FILE_HEADER_SIZE + len(body)).to_bytes(3, "little")
        extended = b""
    else:
        attributes |= FILE_ATTRIB_LARGE
        size_field = b"\x00\x00\x00"
        extended = struct.pack("<Q", FILE_HEADER_SIZE + 8 + len(body))
    header = bytearray(name_guid + b"\x00\x00" + bytes([kind, attributes]) + size_field + b"\x00" + extended)
    # The header checksum counts State and the file checksum as zero; no data checksum is kept.
    header[16] = checksum8(header)
    header[17] = FILE_CHECKSUM_NONE
    header[23] = FILE_STATE_VALID_ERASED_1
    return bytes(header) + body


def read_depex_source(path):
    """'Name GUID' lines (comments after '#'): the protocols that must all be installed."""
    protocols = []
    with open(path, encoding="ascii") as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            words = line.split()
            if len(words) != 2 or not re.fullmatch(r"g\w+Guid", words[0]):
                raise FormatError(f"{path}:{number}: want 'gNameGuid XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX'")
            protocols.append((words[0], guid_bytes(words[1])))
    if not protocols:
        raise FormatError(f"{path}: no protocol listed")
    return protocols


def depex(guids):
    """PUSH each GUID, AND them all together, END."""
    out = bytearray()
    for index, guid in enumerate(guids):
        out += bytes([DEPEX_PUSH]) + guid
        if index > 0:
            out.append(DEPEX_AND)
    out.append(DEPEX_END)
    return bytes(out)


def check_pe32_driver(image):
    """The image must be a PE32+ x86-64 boot-service driver: that is what the DXE core starts."""
    if len(image) < 0x40 or image[:2] != b"MZ":
        raise FormatError("not a PE image (no MZ header)")
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    if pe + 24 + 70 > len(image) or image[pe:pe + 4] != b"PE\x00\x00":
        raise FormatError("not a PE image (no PE signature)")
    machine = struct.unpack_from("<H", image, pe + 4)[0]
    magic, = struct.unpack_from("<H", image, pe + 24)
    subsystem, = struct.unpack_from("<H", image, pe + 24 + 68)
    if machine != 0x8664 or magic != 0x20B:
        raise FormatError(f"not a PE32+ x86-64 image (machine {machine:#x}, magic {magic:#x})")
    if subsystem != 11:
        raise FormatError(f"not a boot-service driver (subsystem {subsystem})")


def driver_file(name_guid, image, ui_name, depex_bytes):
    """A DXE driver file: dependency expression, the image, its user-interface name."""
    check_pe32_driver(image)
    ui = (ui_name + "\x00").encode("utf-16-le")
    body = section_stream([section(SECTION_DXE_DEPEX, depex_bytes),
                           section(SECTION_PE32, image),
                           section(SECTION_USER_INTERFACE, ui)])
    return ffs_file(name_guid, FILETYPE_DRIVER, body)


def write_atomically(path, data, verify=None):
    """Writes a temporary file beside path, reads it back, checks it and only then renames it."""
    directory = os.path.dirname(os.path.abspath(path))
    os.makedirs(directory, exist_ok=True)
    temporary = path + ".tmp"
    try:
        with open(temporary, "wb") as f:
            f.write(data)
        with open(temporary, "rb") as f:
            back = f.read()
        if back != data:
            raise FormatError(f"{temporary}: read back differs from what was written")
        if verify is not None:
            verify(back)
        os.replace(temporary, path)
    finally:
        if os.path.exists(temporary):
            os.remove(temporary)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--image", required=True, help="the PE32+ driver image")
    parser.add_argument("--guid", required=True, help="the file's name GUID (the module's file GUID)")
    parser.add_argument("--name", required=True, help="the user-interface name")
    parser.add_argument("--depex", required=True, help="the dependency expression source")
    parser.add_argument("--out", required=True)
    args = parser.parse_args(argv)
    try:
        with open(args.image, "rb") as f:
            image = f.read()
        guids = [guid for _, guid in read_depex_source(args.depex)]
        data = driver_file(guid_bytes(args.guid), image, args.name, depex(guids))
        write_atomically(args.out, data)
    except (OSError, FormatError) as error:
        print(f"ffs.py: {args.image}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
