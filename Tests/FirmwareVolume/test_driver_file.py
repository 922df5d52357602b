"""The firmware files `make firmware` leaves (TarnelDxe.ffs, its release twin, OVMF's platform
menu), decoded by reader.py: a platform's DXE core must find a valid driver file with the
dependency expression, the image and the name."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import reader  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FFS = os.path.join(ROOT, "build", "firmware", "TarnelDxe.ffs")
EFI = os.path.join(ROOT, "build", "firmware", "TarnelDxe.efi")

MODULE_FILE_GUID = "DF6EA743-B5A9-42BC-8EB1-115628036E6D"
# Protocol GUIDs as the UEFI and PI definitions give them.
HII_DATABASE = "EF9FC172-A1B2-4693-B327-6D32FC416042"
HII_STRING = "0FD96974-23AA-4CDC-B9CB-98D17750322A"
HII_CONFIG_ROUTING = "587E72D7-CC50-4F79-8209-CA291FC1A10F"
VARIABLE_ARCH = "1E5668E2-8481-11D4-BCF1-0080C73C8881"
VARIABLE_WRITE_ARCH = "6441F818-6362-4E44-B570-7DBA31DD2453"


def read(path):
    if not os.path.exists(path):
        raise AssertionError(f"{path} is missing: run make firmware")
    with open(path, "rb") as f:
        return f.read()


def all_of(*protocols):
    """The opcodes of 'every one of protocols': PUSH the first, then PUSH and AND each other, END."""
    ops = [("PUSH", reader.guid(protocols[0]))]
    for protocol in protocols[1:]:
        ops += [("PUSH", reader.guid(protocol)), ("AND", None)]
    return ops + [("END", None)]


class DriverFile(unittest.TestCase):
    FFS, EFI = FFS, EFI
    NAME, UI = MODULE_FILE_GUID, "TarnelDxe"

    @classmethod
    def setUpClass(cls):
        cls.data = read(cls.FFS)
        cls.file = reader.File(cls.data)

    def test_header(self):
        f = self.file
        self.assertEqual(f.name, reader.guid(self.NAME))
        self.assertEqual(f.type, 0x07, "EFI_FV_FILETYPE_DRIVER")
        self.assertEqual(f.state, reader.ERASED_STATE_VALID)
        self.assertEqual(f.header_sum, 0, "header checksum")
        self.assertEqual(f.attributes & 0x40, 0, "no data checksum is kept")
        self.assertEqual(f.file_checksum, 0xAA)
        self.assertEqual(f.size, len(self.data))

    def test_sections_in_order(self):
        kinds = [kind for kind, _ in self.file.sections()]
        self.assertEqual(kinds, [0x13, 0x10, 0x15], "DXE_DEPEX, PE32, USER_INTERFACE")

    def test_image_is_the_built_one(self):
        pe32 = dict(self.file.sections())[0x10]
        self.assertEqual(pe32, read(self.EFI))

    def test_user_interface_name(self):
        ui = dict(self.file.sections())[0x15]
        self.assertEqual(ui, (self.UI + "\x00").encode("utf-16-le"))

    def test_dependency_expression(self):
        self.assertEqual(reader.depex(dict(self.file.sections())[0x13]), self.depex())

    def depex(self):
        # Written out once by hand, so that all_of() is checked against the bytes too.
        want = [("PUSH", reader.guid(HII_DATABASE)), ("PUSH", reader.guid(HII_STRING)), ("AND", None),
                ("PUSH", reader.guid(HII_CONFIG_ROUTING)), ("AND", None),
                ("PUSH", reader.guid(VARIABLE_ARCH)), ("AND", None),
                ("PUSH", reader.guid(VARIABLE_WRITE_ARCH)), ("AND", None), ("END", None)]
        self.assertEqual(all_of(HII_DATABASE, HII_STRING, HII_CONFIG_ROUTING, VARIABLE_ARCH, VARIABLE_WRITE_ARCH), want)
        return want


class ReleaseDriverFile(DriverFile):
    """The release image's file: the same layout around the other image."""
    FFS = os.path.join(ROOT, "build", "firmware", "release", "TarnelDxe.ffs")
    EFI = os.path.join(ROOT, "build", "firmware", "release", "TarnelDxe.efi")



class PlatformMenuFile(DriverFile):
    """OVMF's platform menu: its own name, and the HII protocols only."""
    FFS = os.path.join(ROOT, "build", "firmware", "TarnelPlatformMenu.ffs")
    EFI = os.path.join(ROOT, "build", "firmware", "TarnelPlatformMenu.efi")
    NAME, UI = "6B360DA6-8ED3-405A-B188-162D7BF4D13F", "TarnelPlatformMenu"

    def depex(self):
        return all_of(HII_DATABASE, HII_STRING, HII_CONFIG_ROUTING)


if __name__ == "__main__":
    unittest.main()
