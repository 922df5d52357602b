#!/usr/bin/env python3
"""Drops the DOS stub program from a PE32+ image, in place.

lld-link puts a 56-byte real-mode program ("This program cannot be run in DOS mode") between the
DOS header and the PE headers. A UEFI loader reads only the DOS header's signature and e_lfanew,
so the PE headers can follow the DOS header directly: the headers then take one file-alignment
step less whenever the saving crosses a step, and the sections, the debug directory's file
offsets and SizeOfHeaders move down by that much. Every RVA, the relocations and the section
contents stay as linked, but for the debug entries' file offsets.

    drop_dos_stub.py TarnelDxe.efi

An image whose PE headers already follow the DOS header is left as it is.
"""
import struct
import sys

DOS_HEADER_SIZE = 64
E_LFANEW = 0x3C
PE_SIGNATURE = b"PE\0\0"
PE32_PLUS_MAGIC = 0x20B
SECTION_HEADER_SIZE = 40
CERTIFICATE_DIRECTORY_INDEX = 4
DEBUG_DIRECTORY_INDEX = 6
DEBUG_ENTRY_SIZE = 28


class ImageError(Exception):
    pass


def align_up(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def drop_dos_stub(image):
    """The image with its DOS stub program removed (the same bytes when there is none)."""
    image = bytearray(image)
    if image[:2] != b"MZ" or len(image) < DOS_HEADER_SIZE:
        raise ImageError("no DOS header")
    nt = struct.unpack_from("<I", image, E_LFANEW)[0]
    if image[nt:nt + 4] != PE_SIGNATURE:
        raise ImageError("no PE signature at e_lfanew")
    sections, optional_size = struct.unpack_from("<H12xH", image, nt + 6)
    optional = nt + 24
    if struct.unpack_from("<H", image, optional)[0] != PE32_PLUS_MAGIC:
        raise ImageError("not PE32+")
    file_alignment = struct.unpack_from("<I", image, optional + 36)[0]
    headers_size = struct.unpack_from("<I", image, optional + 60)[0]
    directories = struct.unpack_from("<I", image, optional + 108)[0]
    table = optional + optional_size
    headers_end = table + sections * SECTION_HEADER_SIZE

    shift = nt - DOS_HEADER_SIZE
    new_headers_size = align_up(headers_end - shift, file_alignment)
    delta = headers_size - new_headers_size
    if shift <= 0 or delta <= 0:
        return bytes(image)

    # File offsets of raw data to move down: the sections' and the debug entries'. Any other file
    # offset (a COFF symbol table, section relocations or line numbers, the certificate table)
    # would be left pointing at the wrong bytes, and a checksum would no longer hold, so such an
    # image is refused before anything is changed.
    if struct.unpack_from("<I", image, optional + 64)[0] != 0:
        raise ImageError("the image has a checksum, which this tool does not recompute")
    if struct.unpack_from("<I", image, nt + 12)[0] != 0:
        raise ImageError("the image has a COFF symbol table, which this tool does not move")
    if directories > CERTIFICATE_DIRECTORY_INDEX and \
            struct.unpack_from("<I", image, optional + 112 + CERTIFICATE_DIRECTORY_INDEX * 8 + 4)[0] != 0:
        raise ImageError("the image has a certificate table, which this tool does not move")
    section_list = []
    for index in range(sections):
        at = table + index * SECTION_HEADER_SIZE
        virtual_size, rva, raw_size, raw_pointer, relocations, line_numbers = struct.unpack_from("<IIIIII", image, at + 8)
        if raw_size and raw_pointer < headers_size:
            raise ImageError("a section lies in the headers")
        if relocations or line_numbers:
            raise ImageError("a section has COFF relocations or line numbers, which this tool does not move")
        section_list.append((at, rva, max(virtual_size, raw_size), raw_size, raw_pointer))
    for index in range(directories):
        rva, size = struct.unpack_from("<II", image, optional + 112 + index * 8)
        if size and rva < headers_size:
            raise ImageError("a data directory lies in the headers")

    for at, _rva, _extent, raw_size, raw_pointer in section_list:
        if raw_size:
            struct.pack_into("<I", image, at + 20, raw_pointer - delta)
    if directories > DEBUG_DIRECTORY_INDEX:
        rva, size = struct.unpack_from("<II", image, optional + 112 + DEBUG_DIRECTORY_INDEX * 8)
        if size:
            start = None
            for _at, section_rva, extent, raw_size, raw_pointer in section_list:
                if section_rva <= rva and rva + size <= section_rva + min(extent, raw_size):
                    start = raw_pointer + rva - section_rva
            if start is None:
                raise ImageError("the debug directory is not in a section's raw data")
            for entry in range(start, start + size, DEBUG_ENTRY_SIZE):
                pointer = struct.unpack_from("<I", image, entry + 24)[0]
                if pointer:
                    struct.pack_into("<I", image, entry + 24, pointer - delta)
    struct.pack_into("<I", image, optional + 60, new_headers_size)

    # The DOS header (its e_lfanew and its one-block length), the PE headers, the rest as it was.
    dos = bytearray(image[:DOS_HEADER_SIZE])
    struct.pack_into("<H", dos, 2, DOS_HEADER_SIZE)
    struct.pack_into("<I", dos, E_LFANEW, DOS_HEADER_SIZE)
    headers = dos + image[nt:headers_end]
    headers += bytes(new_headers_size - len(headers))
    return bytes(headers + image[headers_size:])


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        print("usage: drop_dos_stub.py IMAGE", file=sys.stderr)
        return 2
    with open(argv[1], "rb") as handle:
        image = handle.read()
    try:
        packed = drop_dos_stub(image)
    except ImageError as error:
        print(f"drop_dos_stub: {argv[1]}: {error}", file=sys.stderr)
        return 1
    if packed != image:
        with open(argv[1], "wb") as handle:
            handle.write(packed)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
