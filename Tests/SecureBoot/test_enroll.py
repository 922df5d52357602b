"""Tools/SecureBoot/enroll.py on small stores shaped like OVMF's variable store (an NV-data volume
holding an authenticated variable store with a few variables in it). What it writes is read back
by the reader below, written apart from the tool; what it must refuse leaves the output as it was."""
import base64
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOL = os.path.join(ROOT, "Tools", "SecureBoot", "enroll.py")
NV_FV = uuid.UUID("FFF12B8D-7696-4C8B-A985-2747075B4F50").bytes_le
AUTH = uuid.UUID("AAF32C78-947B-439A-A180-2E144EC37792").bytes_le
GLOBAL = uuid.UUID("8BE4DF61-93CA-11D2-AA0D-00E098032B8C")
DB = uuid.UUID("D719B2CB-3D3A-4596-A3BC-DAD00E67656F")
ENABLE = uuid.UUID("F0A30BC7-AF08-4556-99C4-001009C93A44")
X509 = uuid.UUID("A5C059A1-94E4-4AA7-87B5-AB155C2BF072")
TAIL = b"the fault-tolerant write area" * 8


def variable(name, guid, attributes, data, state=0x3F):
    encoded = (name + "\0").encode("utf-16-le")
    header = struct.pack("<HBBIQ16sIII16s", 0x55AA, state, 0, attributes, 0, bytes(16), 0, len(encoded), len(data),
                         guid.bytes_le)
    body = header + encoded + data
    return body + b"\xff" * (-len(body) % 4)


def store(variables=(), size=0x1000, store_guid=AUTH, fs=NV_FV, volume_length=None):
    """A volume of one block map entry, its store of size bytes holding variables, then TAIL."""
    header = bytearray(16) + fs + struct.pack("<Q", volume_length or 72 + size) + b"_FVH"
    header += struct.pack("<IHHHBB", 0x4FEFF, 72, 0, 0, 0, 2) + struct.pack("<IIII", 1, 72 + size, 0, 0)
    struct.pack_into("<H", header, 50, (-sum(struct.unpack("<36H", header))) & 0xFFFF)
    body = store_guid + struct.pack("<IBBHI", size, 0x5A, 0xFE, 0, 0) + b"".join(variables)
    return bytes(header) + body + b"\xff" * (size - len(body)) + TAIL


def certificate(seed, length=300):
    """Bytes shaped like a DER certificate: one SEQUENCE whose length covers the rest."""
    body = bytes((seed * 7 + i) & 0xFF for i in range(length))
    return b"\x30\x82" + len(body).to_bytes(2, "big") + body


def read(image):
    """The variables of the store as {(name, guid): (state, attributes, timestamp, data, offset)}
    (live ones win over deleted ones), the offset after the last, and the store's end."""
    at = struct.unpack_from("<H", image, 48)[0]
    end = at + struct.unpack_from("<I", image, at + 16)[0]
    at += 28
    found = {}
    while image[at:at + 2] == b"\xaa\x55":
        _, state, _, attributes, _, stamp, _, name_size, data_size, guid = struct.unpack_from("<HBBIQ16sIII16s", image, at)
        name = image[at + 60:at + 60 + name_size].decode("utf-16-le").rstrip("\0")
        data = image[at + 60 + name_size:at + 60 + name_size + data_size]
        if state == 0x3F or (name, uuid.UUID(bytes_le=guid)) not in found:
            found[(name, uuid.UUID(bytes_le=guid))] = (state, attributes, stamp, data, at)
        at += 60 + name_size + data_size
        at += -at % 4
    return found, at, end


def signature_lists(data):
    """[(type, header size, [(owner, signature)])] of a signature database."""
    lists = []
    while data:
        kind, size, header_size, entry_size = struct.unpack_from("<16sIII", data)
        entries = data[28 + header_size:size]
        lists.append((uuid.UUID(bytes_le=kind), header_size,
                      [(uuid.UUID(bytes_le=entries[i:i + 16]), entries[i + 16:i + entry_size])
                       for i in range(0, len(entries), entry_size)]))
        data = data[size:]
    return lists


class Enroll(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.output = os.path.join(self.dir.name, "out.fd")
        self.certs = {name: self.path(f"{name}.der", certificate(seed)) for seed, name in enumerate(("pk", "kek", "db", "db2"))}

    def path(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_tool(self, image, pk=None, dbs=("db",)):
        cmd = [sys.executable, TOOL, "--input", self.path("in.fd", image), "--output", self.output,
               "--pk", pk or self.certs["pk"], "--kek", self.certs["kek"]]
        for db in dbs:
            cmd += ["--db", self.certs.get(db, db)]
        return subprocess.run(cmd, capture_output=True, text=True)

    def test_keys_land_in_the_store(self):
        # A store the firmware has used: a variable replaced (the old copy deleted) and a live one.
        original = store([variable("Boot0000", GLOBAL, 7, b"old", state=0x3C), variable("Boot0000", GLOBAL, 7, b"new!"),
                          variable("Lang", GLOBAL, 7, b"eng\0")])
        _, used, _ = read(original)
        pem = b"-----BEGIN CERTIFICATE-----\n" + base64.encodebytes(certificate(0)) + b"-----END CERTIFICATE-----\n"
        done = self.run_tool(original, pk=self.path("pk.pem", pem), dbs=("db", "db2"))
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.output, "rb") as f:
            image = f.read()
        self.assertEqual(len(image), len(original))
        # What was there stays byte for byte, and so does everything behind the store.
        self.assertEqual(image[:used], original[:used])
        self.assertEqual(image[-len(TAIL):], TAIL)
        found, free, end = read(image)
        self.assertEqual(found[("Boot0000", GLOBAL)][3], b"new!")
        for name, guid, certs in (("PK", GLOBAL, ["pk"]), ("KEK", GLOBAL, ["kek"]), ("db", DB, ["db", "db2"])):
            state, attributes, stamp, data, at = found[(name, guid)]
            self.assertEqual((state, attributes, at % 4), (0x3F, 0x27, 0), name)
            # A time-based authenticated variable carries the time of its last write.
            year, month, day = struct.unpack_from("<HBB", stamp)
            self.assertTrue(year >= 2024 and 1 <= month <= 12 and 1 <= day <= 31, f"{name}: time stamp {stamp.hex()}")
            lists = signature_lists(data)
            self.assertEqual([(kind, header) for kind, header, _ in lists], [(X509, 0)] * len(certs), name)
            for (_, _, entries), cert in zip(lists, certs):
                (owner, der), = entries
                self.assertEqual(der, certificate(("pk", "kek", "db", "db2").index(cert)), f"{name}: {cert}")
                self.assertNotEqual(owner, uuid.UUID(int=0))
        state, attributes, _, data, _ = found[("SecureBootEnable", ENABLE)]
        self.assertEqual((state, attributes, data), (0x3F, 0x03, b"\x01"))
        self.assertEqual(image[free:end], b"\xff" * (end - free))

    def test_refusals_leave_the_output_alone(self):
        good = store()
        broken = bytearray(good)
        broken[52] ^= 1
        dirty = bytearray(good)
        dirty[0x800] = 0
        cases = [
            ("no volume", b"\0" * 0x1100, {}, "no NV-data firmware volume"),
            ("another file system", store(fs=uuid.uuid4().bytes_le), {}, "no NV-data firmware volume"),
            ("a broken volume header", bytes(broken), {}, "volume header is broken"),
            ("a store without authenticated variables",
             store(store_guid=uuid.UUID("DDCF3616-3275-4164-98B6-FE85707FFE7D").bytes_le), {}, "not an authenticated"),
            ("a store longer than its volume", store(volume_length=0x200), {}, "overruns its volume"),
            ("keys already enrolled", store([variable("PK", GLOBAL, 0x27, b"x")]), {}, "already holds PK"),
            ("no room", store(size=0x200), {}, "no room in the store"),
            ("free space in use", bytes(dirty), {}, "not erased"),
            ("a key that is no certificate", good, {"pk": self.path("pk.txt", b"not a certificate")}, "not an X.509"),
        ]
        for what, image, options, message in cases:
            with self.subTest(what):
                self.path("out.fd", b"the previous store")
                done = self.run_tool(image, **options)
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertIn(message, done.stderr)
                with open(self.output, "rb") as f:
                    self.assertEqual(f.read(), b"the previous store")
                self.assertEqual([n for n in os.listdir(self.dir.name) if n.endswith(".tmp")], [])

    def test_a_deleted_key_is_no_key(self):
        # A PK the firmware deleted (state no longer "added") does not count as enrolled.
        image = store([variable("PK", GLOBAL, 0x27, b"gone", state=0x3C)])
        done = self.run_tool(image)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(self.output, "rb") as f:
            found, _, _ = read(f.read())
        self.assertEqual(found[("PK", GLOBAL)][0], 0x3F)


if __name__ == "__main__":
    unittest.main()
