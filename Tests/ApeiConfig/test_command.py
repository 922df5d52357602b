"""apeiconfig as a person runs it: what it prints, its exit status, and the files it leaves, on a
plain directory standing in for efivarfs and on copies of Debian's OVMF store."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

APEICONFIG = os.environ.get("APEICONFIG", "apeiconfig")
TEMPLATE = "/usr/share/OVMF/OVMF_VARS_4M.fd"
NAME = "ApeiConfig-5d8a3d77-98c5-4548-b168-e516f936c310"


def run(*args):
    done = subprocess.run([APEICONFIG, *args], capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


class EfiVarFsDirectory(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="apeiconfig-")
        self.file = os.path.join(self.root, NAME)

    def tearDown(self):
        shutil.rmtree(self.root)

    def put(self, data, attributes=b"\x07\x00\x00\x00"):
        with open(self.file, "wb") as f:
            f.write(attributes + bytes(data))

    def stored(self):
        with open(self.file, "rb") as f:
            return f.read()

    def apei(self, *args):
        return run("--efivarfs", self.root, *args)

    def test_show_names_every_setting_with_its_value_and_choices(self):
        self.put([0x00, 0x20, 0x00, 0x02, 0x01])
        status, out, err = self.apei("show")
        self.assertEqual((status, err), (0, ""))
        for line in ("  bytes:      00 20 00 02 01",
                     "  attributes: 0x7 (non-volatile, boot service access, runtime access)",
                     "  APEI Support = Disable",
                     "  APEI Error Injection = MEMORY_UE_FATAL  (grayed out on the page)",
                     "  Defrag Level = ROM Space under 1/2  (grayed out on the page)",
                     "  APEI UEFI Revision = UEFI 2.3.1  (grayed out on the page)",
                     "      values: Disable (0), Enable (1, default)"):
            self.assertIn(line + "\n", out)
        self.assertNotIn("refused", out)

    def test_json_carries_the_record_and_each_setting(self):
        self.put([0x02, 0x00, 0x01, 0x03, 0x00])
        status, out, _ = self.apei("show", "--json")
        self.assertEqual(status, 0)
        shown = json.loads(out)
        self.assertEqual((shown["attributes"], shown["size"], shown["bytes"], shown["source"]), (7, 5, "02 00 01 03 00", "efivarfs"))
        self.assertFalse(shown["accepted"])
        self.assertEqual(shown["problems"], ["APEI Support: 2 is not one of its values: Disable (0), Enable (1)"])
        settings = {s["name"]: s for s in shown["settings"]}
        self.assertEqual(list(settings), ["APEI Support", "APEI Error Injection", "Defrag Level", "APEI UEFI Revision"])
        self.assertEqual((settings["APEI Support"]["value"], settings["APEI Support"]["text"]), (2, None))
        self.assertEqual((settings["APEI Error Injection"]["value"], settings["APEI Error Injection"]["text"]), (256, "PCIE_UE_FATAL"))
        self.assertEqual(settings["Defrag Level"]["values"][3], {"text": "Every time When Error Occur", "value": 3})
        self.assertEqual([s["default"] for s in shown["settings"]], [1, 0, 0, 0])
        # A record of another size says what the next start does with it.
        self.put([0x01, 0x00, 0x00, 0x00, 0x00, 0x00])
        shown = json.loads(self.apei("show", "--json")[1])
        self.assertTrue(shown["accepted"])
        self.assertEqual(shown["note"], "the record has 6 bytes, not 5: the firmware replaces it with the defaults at its next start")
        self.assertEqual([s["value"] for s in shown["settings"]], [None] * 4)
        # A shorter one is read as the page serves it, zeros past its end.
        self.put([0x01, 0x07])
        shown = json.loads(self.apei("show", "--json")[1])
        self.assertFalse(shown["accepted"])
        self.assertEqual(shown["note"], "the record has 2 bytes, not 5: the page serves zeros past its end")
        self.assertEqual([s["value"] for s in shown["settings"]], [1, 7, 0, 0])

    def test_set_reset_and_delete_change_the_file(self):
        self.put([0x01, 0x00, 0x00, 0x00, 0x00])
        status, out, _ = self.apei("set", "Defrag Level=ROM Space under 1/2", "APEI Error Injection=32")
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("ApeiConfig: 01 00 00 00 00 -> 01 20 00 02 00\n"), out)
        self.assertIn("  Defrag Level = ROM Space under 1/2  (was ROM Space under 1/4)\n", out)
        self.assertEqual(self.stored(), bytes([7, 0, 0, 0, 0x01, 0x20, 0x00, 0x02, 0x00]))
        self.assertEqual(self.apei("reset")[0], 0)
        self.assertEqual(self.stored(), bytes([7, 0, 0, 0, 0x01, 0x00, 0x00, 0x00, 0x00]))
        self.assertEqual(self.apei("delete"), (0, "ApeiConfig deleted; the firmware writes the defaults at its next start\n", ""))
        self.assertFalse(os.path.exists(self.file))
        # With no variable, a change starts from the defaults; so does one over a record of another size.
        self.assertEqual(self.apei("set", "APEI Support=Disable")[0], 0)
        self.assertEqual(self.stored(), bytes([7, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0x00]))
        self.put([0x00, 0x08, 0x00, 0x01, 0x01, 0x00])
        self.assertEqual(self.apei("set", "Defrag Level=3")[0], 0)
        self.assertEqual(self.stored(), bytes([7, 0, 0, 0, 0x01, 0x00, 0x00, 0x03, 0x00]))

    def test_a_change_that_leaves_a_stored_setting_invalid_is_refused(self):
        self.put([0x01, 0x07, 0x00, 0x00, 0x00])
        before = self.stored()
        status, out, err = self.apei("set", "Defrag Level=1")
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err, "apeiconfig: refusing a record the firmware would refuse at its next start: APEI Error Injection: 7 is "
                              "not one of its values: Disable (0), MEMORY_CE (8), MEMORY_UE_NON_FATAL (16), MEMORY_UE_FATAL (32), "
                              "PCIE_CE (64), PCIE_UE_NON_FATAL (128), PCIE_UE_FATAL (256) (name it too, or apeiconfig reset)\n")
        self.assertEqual(self.stored(), before)
        self.assertEqual(self.apei("set", "Defrag Level=1", "APEI Error Injection=Disable")[0], 0)
        self.assertEqual(self.stored(), bytes([7, 0, 0, 0, 0x01, 0x00, 0x00, 0x01, 0x00]))

    def test_failures_are_one_line_and_change_nothing(self):
        self.put([0x01, 0x00, 0x00, 0x00, 0x00])
        before = self.stored()
        missing = os.path.join(self.root, "none")
        cases = [
            (("set", "Defrag=1"), 'no setting "Defrag"; the settings are: APEI Support, APEI Error Injection, Defrag Level, '
                                  'APEI UEFI Revision'),
            (("set", "APEI Support=On"), 'APEI Support has no value "On"; its values are: Disable (0), Enable (1)'),
            (("set", "APEI UEFI Revision=2"), 'APEI UEFI Revision has no value "2"; its values are: UEFI 2.2 (0), UEFI 2.3.1 (1)'),
            (("--efivarfs", missing, "show"), f"no efivarfs at {missing}: no such directory"),
        ]
        for args, message in cases:
            status, out, err = self.apei(*args)
            self.assertEqual((status, out, err), (1, "", f"apeiconfig: {message}\n"), args)
            self.assertEqual(self.stored(), before, args)
        os.remove(self.file)
        for args in (("show",), ("delete",)):
            self.assertEqual(self.apei(*args), (1, "", f"apeiconfig: no such variable: ApeiConfig in {self.file} "
                                                       "(the firmware creates it with the defaults at its next start)\n"), args)

    def test_a_command_line_it_does_not_understand_shows_the_usage(self):
        for args in ((), ("frobnicate",), ("set",), ("reset", "--json"), ("show", "extra"), ("--store",)):
            status, out, err = run(*args)
            self.assertEqual((status, out), (2, ""), args)
            self.assertTrue(err.startswith("usage: apeiconfig"), args)
        status, out, _ = run("--help")
        self.assertEqual(status, 0)
        self.assertIn("set NAME=VALUE", out)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to run as another user")
    def test_without_root_it_says_to_run_as_root(self):
        self.put([0x01, 0x00, 0x00, 0x00, 0x00])
        os.chmod(self.root, 0o755)
        done = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", APEICONFIG, "--efivarfs", self.root,
                               "reset"], capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stderr),
                         (1, f"apeiconfig: not permitted to change {self.file} (Permission denied): run as root\n"))


class StoreFile(unittest.TestCase):
    def setUp(self):
        self.assertTrue(os.path.exists(TEMPLATE), "Debian's ovmf package is needed")
        self.dir = tempfile.mkdtemp(prefix="apeiconfig-store-")
        self.store = os.path.join(self.dir, "vars.fd")
        shutil.copy(TEMPLATE, self.store)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def content(self):
        with open(self.store, "rb") as f:
            return f.read()

    def test_preset_then_show_through_the_store(self):
        self.assertEqual(run("--store", self.store, "show")[2],
                         f"apeiconfig: no such variable: ApeiConfig in {self.store} (the firmware creates it with the defaults at its next start)\n")
        status, out, _ = run("--store", self.store, "set", "Defrag Level=ROM Space under 1/3")
        self.assertEqual(status, 0)
        self.assertTrue(out.startswith("ApeiConfig: none -> 01 00 00 01 00\n"), out)
        shown = json.loads(run("--store", self.store, "show", "--json")[1])
        self.assertEqual((shown["source"], shown["attributes"], shown["bytes"]), ("store", 7, "01 00 00 01 00"))
        self.assertEqual(os.stat(self.store).st_mode & 0o777, os.stat(TEMPLATE).st_mode & 0o777)
        self.assertEqual(os.listdir(self.dir), ["vars.fd"])
        self.assertEqual(run("--store", self.store, "delete")[0], 0)
        self.assertEqual(run("--store", self.store, "show")[0], 1)

    def test_a_store_it_does_not_know_is_left_as_it_was(self):
        data = bytearray(self.content())
        data[0x5d] = 0xff   # the store's state: no longer healthy
        with open(self.store, "wb") as f:
            f.write(data)
        for args in (("reset",), ("set", "APEI Support=Disable"), ("delete",), ("show",)):
            status, out, err = run("--store", self.store, *args)
            self.assertEqual((status, out), (1, ""), args)
            self.assertEqual(err, f"apeiconfig: {self.store} is not a variable store apeiconfig knows "
                                  "(the store is not formatted and healthy); left untouched\n", args)
            self.assertEqual(self.content(), bytes(data), args)
        self.assertEqual(run("--store", os.path.join(self.dir, "none.fd"), "show")[2],
                         f"apeiconfig: cannot read {os.path.join(self.dir, 'none.fd')}: No such file or directory\n")


if __name__ == "__main__":
    unittest.main()
