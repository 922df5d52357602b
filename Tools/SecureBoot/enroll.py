#!/usr/bin/env python3
"""Enrolls Secure Boot keys offline into a copy of an OVMF variable store template.

    enroll.py --input /usr/share/OVMF/OVMF_VARS_4M.fd --output my_vars.fd \\
        --pk PK.crt --kek KEK.crt --db db.crt [--db more.crt ...]

Each certificate (PEM or DER, X.509) goes into an EFI_SIGNATURE_LIST of its own, and the lists
become the PK, KEK and db variables, written as the firmware's authenticated variable store keeps
them (attributes NV+BS+RT+time-based authenticated write, the time stamp of the enrolment),
together with SecureBootEnable = 1. The firmware reads them at its next boot: a PK makes it
leave setup mode, and with SecureBootEnable it enforces, so that only images signed by a db key
(or carried in the firmware's own volumes) are started.

The input must be an empty template of the store: a firmware volume of the NV-data file system
holding an authenticated variable store with no key variables in it. Anything else is refused
with one line, and the output is written only when it reads back with the new variables in place.
"""
import argparse
import base64
import datetime
import os
import re
import struct
import sys
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "FirmwareVolume"))
import ffs  # noqa: E402

NV_DATA_FV_GUID = uuid.UUID("FFF12B8D-7696-4C8B-A985-2747075B4F50")
AUTH_STORE_GUID = uuid.UUID("AAF32C78-947B-439A-A180-2E144EC37792")
GLOBAL_GUID = uuid.UUID("8BE4DF61-93CA-11D2-AA0D-00E098032B8C")
IMAGE_SECURITY_GUID = uuid.UUID("D719B2CB-3D3A-4596-A3BC-DAD00E67656F")
SECURE_BOOT_ENABLE_GUID = uuid.UUID("F0A30BC7-AF08-4556-99C4-001009C93A44")
CERT_X509_GUID = uuid.UUID("A5C059A1-94E4-4AA7-87B5-AB155C2BF072")
# Who the enrolled certificates belong to (the signature owner of each entry): this project.
DEFAULT_OWNER = uuid.UUID("6F7A3C1E-2B54-4D8E-9A61-3C5E7B0D2F48")

NV, BS, RT, TIME_AUTH = 0x01, 0x02, 0x04, 0x20
KEY_ATTRIBUTES = NV | BS | RT | TIME_AUTH

STORE_FORMATTED, STORE_HEALTHY = 0x5A, 0xFE
START_ID = 0x55AA
VAR_ADDED = 0x3F
STORE_HEADER = struct.Struct("<16sIBBHI")
# StartId, State, Reserved, Attributes, MonotonicCount, TimeStamp, PubKeyIndex, NameSize,
# DataSize, VendorGuid.
VARIABLE_HEADER = struct.Struct("<HBBIQ16sIII16s")
EFI_TIME = struct.Struct("<HBBBBBBIhBB")
ALIGNMENT = 4

# The variables this tool writes, and none of which the input may hold already.
KEY_VARIABLES = [("PK", GLOBAL_GUID), ("KEK", GLOBAL_GUID), ("db", IMAGE_SECURITY_GUID),
                 ("SecureBootEnable", SECURE_BOOT_ENABLE_GUID)]


class FormatError(Exception):
    pass


class Variable:
    def __init__(self, name, guid, attributes, data, state=VAR_ADDED, timestamp=bytes(16)):
        self.name, self.guid, self.attributes, self.data = name, guid, attributes, data
        self.state, self.timestamp = state, timestamp

    def encode(self):
        name = (self.name + "\0").encode("utf-16-le")
        header = VARIABLE_HEADER.pack(START_ID, self.state, 0, self.attributes, 0, self.timestamp, 0,
                                      len(name), len(self.data), self.guid.bytes_le)
        return header + name + self.data


class Store:
    """The variable store inside an NV-data firmware volume, as far as this tool relies on it."""

    def __init__(self, image):
        self.image = bytearray(image)
        if len(image) < 72 or image[40:44] != b"_FVH" or uuid.UUID(bytes_le=bytes(image[16:32])) != NV_DATA_FV_GUID:
            raise FormatError("not a variable store template: no NV-data firmware volume at offset 0")
        volume_length, = struct.unpack_from("<Q", image, 32)
        header_length, = struct.unpack_from("<H", image, 48)
        if volume_length > len(image) or header_length < 72 or sum(struct.unpack_from(f"<{header_length // 2}H", image)) & 0xFFFF:
            raise FormatError("not a variable store template: the volume header is broken")
        self.start = header_length
        guid, size, formatted, healthy, _, _ = STORE_HEADER.unpack_from(image, self.start)
        if uuid.UUID(bytes_le=guid) != AUTH_STORE_GUID:
            raise FormatError("not an authenticated variable store (the firmware would not enforce Secure Boot with it)")
        if formatted != STORE_FORMATTED or healthy != STORE_HEALTHY or self.start + size > volume_length:
            raise FormatError("the variable store is not formatted and healthy, or overruns its volume")
        self.end = self.start + size
        self.variables, self.free = self.walk()

    def walk(self):
        """The stored variables as (offset, Variable) and where the free space begins."""
        found = []
        at = self.start + STORE_HEADER.size
        while at + VARIABLE_HEADER.size <= self.end:
            start_id, state, _, attributes, _, timestamp, _, name_size, data_size, guid = VARIABLE_HEADER.unpack_from(self.image, at)
            if start_id != START_ID:
                break
            name_at = at + VARIABLE_HEADER.size
            if name_at + name_size + data_size > self.end:
                raise FormatError(f"a variable at {at:#x} overruns the store")
            name = bytes(self.image[name_at:name_at + name_size]).decode("utf-16-le", "replace").rstrip("\0")
            data = bytes(self.image[name_at + name_size:name_at + name_size + data_size])
            found.append((at, Variable(name, uuid.UUID(bytes_le=guid), attributes, data, state, timestamp)))
            at = align(name_at + name_size + data_size)
        if any(b != 0xFF for b in self.image[at:self.end]):
            raise FormatError(f"the store's free space at {at:#x} is not erased")
        return found, at

    def live(self, name, guid):
        return [v for _, v in self.variables if v.name == name and v.guid == guid and v.state == VAR_ADDED]

    def append(self, variable):
        data = variable.encode()
        if self.free + len(data) > self.end:
            raise FormatError(f"no room in the store for {variable.name} ({len(data)} bytes, {self.end - self.free} free)")
        self.image[self.free:self.free + len(data)] = data
        self.variables.append((self.free, variable))
        self.free = align(self.free + len(data))


def align(offset):
    return (offset + ALIGNMENT - 1) // ALIGNMENT * ALIGNMENT


def certificate(path):
    """The DER bytes of the X.509 certificate in path (PEM or DER)."""
    with open(path, "rb") as f:
        data = f.read()
    pem = re.search(rb"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", data, re.S)
    if pem:
        data = base64.b64decode(b"".join(pem.group(1).split()))
    # A DER certificate is one SEQUENCE with a two-byte length that covers the rest exactly.
    if len(data) < 4 or data[0:2] != b"\x30\x82" or int.from_bytes(data[2:4], "big") + 4 != len(data):
        raise FormatError(f"{path}: not an X.509 certificate in PEM or DER")
    return data


def signature_list(der, owner):
    """One EFI_SIGNATURE_LIST of type X.509 holding one certificate."""
    entry = owner.bytes_le + der
    return CERT_X509_GUID.bytes_le + struct.pack("<III", 28 + len(entry), 0, len(entry)) + entry


def efi_time(when):
    return EFI_TIME.pack(when.year, when.month, when.day, when.hour, when.minute, when.second, 0, 0, 0, 0, 0)


def enroll(image, pk, kek, db, owner=DEFAULT_OWNER, when=None):
    """The store image with the keys enrolled; pk, kek and db are lists of DER certificates."""
    store = Store(image)
    held = [name for name, guid in KEY_VARIABLES if store.live(name, guid)]
    if held:
        raise FormatError(f"the store already holds {', '.join(held)}: start from an empty template")
    stamp = efi_time(when or datetime.datetime.now(datetime.timezone.utc))
    for name, guid, certs in (("db", IMAGE_SECURITY_GUID, db), ("KEK", GLOBAL_GUID, kek), ("PK", GLOBAL_GUID, pk)):
        store.append(Variable(name, guid, KEY_ATTRIBUTES, b"".join(signature_list(c, owner) for c in certs), timestamp=stamp))
    store.append(Variable("SecureBootEnable", SECURE_BOOT_ENABLE_GUID, NV | BS, b"\x01"))
    return bytes(store.image)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--input", required=True, help="an empty variable store template (OVMF_VARS_4M.fd)")
    parser.add_argument("--output", required=True, help="the store to write")
    parser.add_argument("--pk", required=True, help="the platform key's certificate")
    parser.add_argument("--kek", required=True, action="append", help="a key exchange key's certificate (repeatable)")
    parser.add_argument("--db", required=True, action="append", help="a certificate images may be signed with (repeatable)")
    parser.add_argument("--owner", type=uuid.UUID, default=DEFAULT_OWNER, help="the signature owner GUID of the entries")
    args = parser.parse_args()
    try:
        with open(args.input, "rb") as f:
            image = f.read()
        out = enroll(image, [certificate(args.pk)], [certificate(p) for p in args.kek],
                     [certificate(p) for p in args.db], args.owner)
        def keys_in_place(data):
            back = Store(data)
            if len(back.image) != len(image) or any(not back.live(name, guid) for name, guid in KEY_VARIABLES):
                raise FormatError(f"{args.output}.tmp did not read back with the keys in place")

        ffs.write_atomically(args.output, out, verify=keys_in_place)
    except (OSError, FormatError, ffs.FormatError) as error:
        print(f"enroll.py: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
