"""A reader of firmware files and volumes written apart from Tools/FirmwareVolume, so that the
tests do not check the tools with their own code. It decodes; it never builds."""
import struct

ERASED_STATE_VALID = 0xF8   # construction, header valid, data valid, inverted (erased bytes are 0xFF)


def guid(text):
    """The 16 bytes of an EFI_GUID in memory: three little-endian fields, then 8 bytes as written."""
    a, b, c, d, e = text.split("-")
    return (int(a, 16).to_bytes(4, "little") + int(b, 16).to_bytes(2, "little")
            + int(c, 16).to_bytes(2, "little") + bytes.fromhex(d + e))


def data_alignment(attributes):
    """Bytes on whose boundary a file's data must start: attribute bits 3-5 pick 1, 16, 128, 512,
    1K, 4K, 32K or 64K; with bit 1 (FFS3) they pick 128K to 16M instead."""
    index = (attributes >> 3) & 7
    if attributes & 0x02:
        return 128 * 1024 << index
    return [1, 16, 128, 512, 1024, 4096, 32 * 1024, 64 * 1024][index]


class File:
    def __init__(self, data, offset=0):
        header = data[offset:offset + 24]
        if len(header) < 24:
            raise ValueError("short file header")
        self.name = header[0:16]
        self.header_checksum, self.file_checksum, self.type, self.attributes = header[16], header[17], header[18], header[19]
        self.size = header[20] | header[21] << 8 | header[22] << 16
        self.state = header[23]
        self.header_size = 24
        if self.attributes & 0x01:
            self.size = struct.unpack_from("<Q", data, offset + 24)[0]
            self.header_size = 32
        whole = bytearray(data[offset:offset + self.header_size])
        whole[17] = whole[23] = 0
        self.header_sum = sum(whole) & 0xFF
        self.body = data[offset + self.header_size:offset + self.size]
        if len(self.body) != self.size - self.header_size:
            raise ValueError("file runs past its buffer")

    def sections(self):
        return sections(self.body)


def sections(data):
    """[(type, body)] of a section stream; sections start 4-byte aligned."""
    out = []
    at = 0
    while at < len(data):
        size = data[at] | data[at + 1] << 8 | data[at + 2] << 16
        kind = data[at + 3]
        head = 4
        if size == 0xFFFFFF:
            size = struct.unpack_from("<I", data, at + 4)[0]
            head = 8
        if size < head or at + size > len(data):
            raise ValueError(f"section at {at:#x} of size {size:#x} does not fit")
        out.append((kind, data[at + head:at + size]))
        at = (at + size + 3) & ~3
    return out


def depex(data):
    """[(opcode name, guid bytes or None)] of a dependency expression."""
    names = {0x00: "BEFORE", 0x01: "AFTER", 0x02: "PUSH", 0x03: "AND", 0x04: "OR", 0x05: "NOT",
             0x06: "TRUE", 0x07: "FALSE", 0x08: "END", 0x09: "SOR"}
    out = []
    at = 0
    while at < len(data):
        op = data[at]
        if op in (0x00, 0x01, 0x02):
            out.append((names[op], data[at + 1:at + 17]))
            at += 17
        else:
            out.append((names.get(op, f"?{op:#x}"), None))
            at += 1
    return out


class Volume:
    def __init__(self, data, offset=0):
        self.data = data
        self.offset = offset
        if data[offset + 40:offset + 44] != b"_FVH":
            raise ValueError("no volume signature")
        self.length = struct.unpack_from("<Q", data, offset + 32)[0]
        self.attributes, self.header_length, self.checksum = struct.unpack_from("<IHH", data, offset + 44)
        self.ext_offset = struct.unpack_from("<H", data, offset + 52)[0]
        self.header_sum = sum(struct.unpack_from(f"<{self.header_length // 2}H", data, offset)) & 0xFFFF

    def files(self):
        """[(offset in the volume, File)] up to the free space."""
        at = self.header_length
        if self.ext_offset:
            ext_size = struct.unpack_from("<I", self.data, self.offset + self.ext_offset + 16)[0]
            at = self.ext_offset + ext_size
        out = []
        while True:
            at = (at + 7) & ~7
            if at + 24 > self.length:
                break
            if self.data[self.offset + at:self.offset + at + 24] == b"\xff" * 24:
                break
            one = File(self.data, self.offset + at)
            out.append((at, one))
            at += one.size
        return out

    def free_tail(self):
        """Bytes after the last file: all must be erased."""
        files = self.files()
        end = files[-1][0] + files[-1][1].size if files else self.header_length
        return self.data[self.offset + end:self.offset + self.length]
