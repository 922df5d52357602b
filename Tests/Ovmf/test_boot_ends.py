"""How the runner ends a boot, with a stand-in QEMU that prints what real firmware prints and then
hangs: a firmware that has stopped for good (a CPU exception, the boot manager with nothing to
boot) ends the boot at once, with one line saying why; anything else runs to the time limit. A
fault here makes every broken boot wait out its whole limit, or stops a good one early."""
import json
import os
import stat
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "Platform", "Ovmf"))
import ovmf  # noqa: E402

# What OVMF 2022.11 printed on its serial console when a damaged variable store made it fault.
EXCEPTION = ("!!!! X64 Exception Type - 0D(#GP - General Protection)  CPU Apic ID - 00000000 !!!!\r\n"
             "ExceptionData - 0000000000000000\r\n"
             "RIP  - 000000000F66AB1B, CS  - 0000000000000038, RFLAGS - 0000000000000002\r\n"
             "!!!! Find image based on IP(0xF66AB1B) (No PDB)  (ImageBase=000000000F665000, EntryPoint=000000000F6A49AF) !!!!")
# What its boot manager printed when no boot option could run (then it waits for a key for ever).
NO_BOOT = ("BdsDxe: failed to start Boot0002 \"EFI Internal Shell\" from Fv(7CB8BDC9)/FvFile(7C04A583): "
           "Security Violation\r\nBdsDxe: No bootable option or device was found.\r\n"
           "BdsDxe: Press any key to enter the Boot Manager Menu.\r\n")
BOOTING = "\x1b[2J\x1b[01;01HBdsDxe: loading Boot0001 \"UEFI QEMU HARDDISK\"\r\nTARNEL-RESULT getvar status=Not Found\r\n"

# Plays QEMU: writes the console pieces where the command line sends the serial port (a file, or
# the runner's socket and the log beside it), each after its delay, then hangs.
FAKE_QEMU = r'''
import json, os, socket, sys, time
with open(os.environ["FAKE_PID"], "w") as f:
    f.write(str(os.getpid()))
args = sys.argv[1:]
serial = args[args.index("-serial") + 1]
if serial.startswith("file:"):
    out = open(serial[5:], "wb", buffering=0)
    write = out.write
else:
    chardev = dict(p.split("=", 1) for p in args[args.index("-chardev") + 1].split(",")[1:])
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    sock.connect(chardev["path"])
    write = sock.sendall
for delay, text in json.loads(os.environ["FAKE_CONSOLE"]):
    time.sleep(delay)
    write(text.encode("latin-1"))
time.sleep(120)
'''


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class DeadEnds(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        bin_dir = os.path.join(self.dir.name, "bin")
        os.makedirs(bin_dir)
        qemu = os.path.join(bin_dir, "qemu-system-x86_64")
        with open(qemu, "w") as f:
            f.write(f"#!{sys.executable}\n{FAKE_QEMU}")
        os.chmod(qemu, os.stat(qemu).st_mode | stat.S_IXUSR)
        self.pid_file = os.path.join(self.dir.name, "qemu.pid")
        saved = dict(os.environ)
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(saved)))
        os.environ["PATH"] = bin_dir + os.pathsep + os.environ["PATH"]
        os.environ["FAKE_PID"] = self.pid_file

    def boot(self, pieces, timeout, keyed=False):
        os.environ["FAKE_CONSOLE"] = json.dumps(pieces)
        workdir = tempfile.mkdtemp(dir=self.dir.name)
        boot = ovmf.Boot(workdir, machine=lambda boot: [])
        # Keys for a text that never comes: the typing waits as it would for a prompt.
        keys = [("never shown", b"x", None)] if keyed else None
        ovmf.run(boot, timeout=timeout, keys=keys)
        with open(self.pid_file) as f:
            self.assertFalse(alive(int(f.read())), "the stand-in QEMU still runs after the boot ended")
        return boot

    def test_a_firmware_that_stopped_ends_the_boot_at_once(self):
        cases = [
            ("a CPU exception", [[0.2, BOOTING], [0.2, EXCEPTION]], False, "took a CPU exception (#GP - General Protection)"),
            ("a CPU exception cut between two writes", [[0.2, BOOTING + EXCEPTION[:9]], [0.4, EXCEPTION[9:]]], False,
             "took a CPU exception (#GP - General Protection)"),
            ("no bootable option", [[0.2, NO_BOOT]], False, "no bootable option or device"),
            ("a CPU exception while keys wait for the console", [[0.2, BOOTING], [0.2, EXCEPTION]], True,
             "took a CPU exception (#GP - General Protection)"),
        ]
        for what, pieces, keyed, reason in cases:
            with self.subTest(what):
                boot = self.boot(pieces, timeout=60, keyed=keyed)
                self.assertLess(boot.seconds, 10, "the boot waited for its time limit")
                self.assertFalse(boot.timed_out)
                self.assertFalse(boot.completed)
                self.assertIsNotNone(boot.halted, "no reason given")
                self.assertIn(reason, boot.halted)
                self.assertEqual(len(boot.halted.splitlines()), 1)
                # The whole dump reaches the log before QEMU is stopped.
                if "Exception" in reason:
                    self.assertIn("Find image based on IP", boot.text())

    def test_a_boot_that_only_goes_quiet_runs_to_its_limit(self):
        for keyed in (False, True):
            with self.subTest(keyed=keyed):
                started = time.monotonic()
                boot = self.boot([[0.1, BOOTING + "BdsDxe: No bootable option or"]], timeout=2, keyed=keyed)
                self.assertGreaterEqual(time.monotonic() - started, 2)
                self.assertTrue(boot.timed_out)
                self.assertIsNone(boot.halted)
                self.assertIn("TARNEL-RESULT getvar status=Not Found", boot.lines)


class BootDirectories(unittest.TestCase):
    """A boot starts from an empty directory of its own: the runner deletes the one a boot made
    before, and nothing else (make run's --store names any directory a person likes)."""

    def test_only_a_boot_directory_of_ours_is_deleted(self):
        with tempfile.TemporaryDirectory() as top:
            cases = [
                # (what is there, deleted)
                ("nothing", None, True),
                ("a boot directory of an earlier boot", "ours", True),
                ("a person's directory", "theirs", False),
                ("a person's file", "file", False),
                ("a link to a boot directory of ours", "link", False),
            ]
            for what, there, deleted in cases:
                with self.subTest(what):
                    place = tempfile.mkdtemp(dir=top)
                    workdir = os.path.join(place, "boot")
                    if there == "ours":
                        ovmf.claim(workdir)
                        with open(os.path.join(workdir, "serial.log"), "w") as f:
                            f.write("the last boot")
                    elif there == "theirs":
                        os.makedirs(os.path.join(workdir, "notes"))
                        with open(os.path.join(workdir, "notes", "plan.txt"), "w") as f:
                            f.write("mine")
                    elif there == "file":
                        with open(workdir, "w") as f:
                            f.write("mine")
                    elif there == "link":
                        ovmf.claim(os.path.join(place, "elsewhere"))
                        os.symlink(os.path.join(place, "elsewhere"), workdir)
                    before = sorted(os.listdir(place))
                    if deleted:
                        ovmf.claim(workdir)
                        self.assertEqual(os.listdir(workdir), [ovmf.BOOT_MARK])
                        self.assertFalse(os.path.islink(workdir))
                    else:
                        with self.assertRaises(SystemExit) as refused:
                            ovmf.claim(workdir)
                        said = str(refused.exception.code)
                        self.assertEqual(len(said.splitlines()), 1)
                        self.assertIn(workdir, said)
                        self.assertIn("not deleting it", said)
                        self.assertEqual(sorted(os.listdir(place)), before)
                        if there == "theirs":
                            with open(os.path.join(workdir, "notes", "plan.txt")) as f:
                                self.assertEqual(f.read(), "mine")

    def test_the_build_tree_is_ours_without_a_mark(self):
        """Boot directories of runs before the mark existed lie under build/, which is ours."""
        build = os.path.join(ovmf.ROOT, "build")
        os.makedirs(build, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=build) as place:
            workdir = os.path.join(place, "boot")
            os.makedirs(os.path.join(workdir, "disk"))
            ovmf.claim(workdir)
            self.assertEqual(os.listdir(workdir), [ovmf.BOOT_MARK])


SECURE_CODE = "/usr/share/OVMF/OVMF_CODE_4M.secboot.fd"
SNAKEOIL_VARS = "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"


@unittest.skipUnless(os.path.exists(SECURE_CODE) and os.path.exists(SNAKEOIL_VARS), "no Secure Boot OVMF")
class RealFirmware(unittest.TestCase):
    def test_nothing_to_boot_ends_at_once(self):
        """OVMF enforcing Secure Boot refuses its own shell, and an empty disk has no boot
        program: its boot manager says so and waits for a key, which the runner does not."""
        with tempfile.TemporaryDirectory() as workdir:
            variables = os.path.join(workdir, "vars.fd")
            with open(SNAKEOIL_VARS, "rb") as f, open(variables, "wb") as out:
                out.write(f.read())
            boot = ovmf.Boot(workdir, machine=lambda boot: [
                "-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on",
                "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={SECURE_CODE}",
                "-drive", f"if=pflash,format=raw,unit=1,file={variables}",
                "-drive", f"file=fat:rw:{boot.disk},format=raw,media=disk"])
            os.makedirs(boot.disk)
            ovmf.run(boot, timeout=120)
            self.assertEqual(boot.halted, "the firmware's boot manager found no bootable option or device")
            self.assertFalse(boot.timed_out)
            self.assertLess(boot.seconds, 60)


if __name__ == "__main__":
    unittest.main()
