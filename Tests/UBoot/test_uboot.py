"""U-Boot's part of the runner. A fault here shows as a U-Boot that finds no system partition,
keeps no variables, or a prompt script that types into the void; each piece is checked on its own."""
import os
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "Platform", "UBoot"))
import uboot  # noqa: E402
from uboot import ovmf  # noqa: E402


def partitions(mbr):
    """(boot flag, type, first sector, sectors) of the four entries."""
    return [struct.unpack_from("<B3sB3sII", mbr, 446 + 16 * index) for index in range(4)]


def fake_boot(files):
    """A Boot whose disk directory holds files {path: bytes}."""
    boot = ovmf.Boot(tempfile.mkdtemp(), machine=uboot.uboot_machine)
    for path, data in files.items():
        full = os.path.join(boot.disk, *path.split("/"))
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
    return boot


class BootDisk(unittest.TestCase):
    def test_master_boot_record_has_one_system_partition(self):
        mbr = uboot.master_boot_record()
        self.assertEqual(len(mbr), 512)
        self.assertEqual(mbr[510:], b"\x55\xaa")
        entries = partitions(mbr)
        flag, _, kind, _, first, count = entries[0]
        self.assertEqual((flag, kind, first, count), (0x80, 0xEF, 2048, uboot.DISK_SECTORS - 2048))
        for entry in entries[1:]:
            self.assertEqual(entry[2], 0, f"a second partition {entry}")
        self.assertEqual(partitions(uboot.master_boot_record(kind=0x0C))[0][2], 0x0C)

    @unittest.skipIf(shutil.which("mformat") is None, "mtools is not installed")
    def test_disk_carries_the_files_and_a_kept_disk_keeps_what_the_firmware_wrote(self):
        harness = bytes(range(256)) * 8 + b"\r\n\x1a"   # bytes a text conversion would change
        boot = fake_boot({"EFI/BOOT/BOOTX64.EFI": harness, "tarnel/scenario.txt": b"start\n"})
        image = uboot.make_disk(boot)
        with open(image, "rb") as f:
            head = f.read(512)
        self.assertEqual(head, uboot.master_boot_record())
        self.assertEqual(os.path.getsize(image), uboot.DISK_SECTORS * uboot.SECTOR)
        self.assertEqual(uboot.read_file(image, "EFI/BOOT/BOOTX64.EFI"), harness)
        self.assertIsNone(uboot.read_file(image, uboot.VARIABLE_FILE))
        # What U-Boot leaves on the partition stays when the next boot's files are put over it.
        uboot.mtools("mcopy", "-i", uboot.partition(image), os.path.join(boot.disk, "tarnel", "scenario.txt"),
                     "::/" + uboot.VARIABLE_FILE)
        later = fake_boot({"EFI/BOOT/BOOTX64.EFI": harness, "tarnel/scenario.txt": b"getvar\n"})
        kept = uboot.make_disk(later, kept=image)
        self.assertEqual(uboot.read_file(kept, uboot.VARIABLE_FILE), b"start\n")
        self.assertEqual(uboot.read_file(kept, "tarnel/scenario.txt"), b"getvar\n")
        self.assertEqual(uboot.read_file(image, "tarnel/scenario.txt"), b"start\n", "the earlier disk was changed")


class CommandLine(unittest.TestCase):
    def test_each_firmware_brings_its_own_machine_and_disk(self):
        boot = fake_boot({})
        boot.image = os.path.join(boot.workdir, "disk.img")
        cmd = " ".join(ovmf.command(boot))
        for part in ("-machine pc", f"-bios {uboot.ROM}", "-nic none", f"file={boot.image},format=raw,if=virtio",
                     "isa-debug-exit,iobase=0xf4", f"-serial file:{boot.serial}"):
            self.assertIn(part, cmd)
        for part in ("pflash", "fat:rw:", "q35"):
            self.assertNotIn(part, cmd)
        keyed = " ".join(ovmf.command(boot, keyed=True))
        self.assertIn(f"socket,id=console,path={boot.console},server=off,logfile={boot.serial}", keyed)
        if os.path.exists(ovmf.FIRMWARE_PAIRS[0][0]) or os.path.exists(ovmf.FIRMWARE_PAIRS[1][0]):
            other = ovmf.Boot(tempfile.mkdtemp())
            other.code, other.variables = ovmf.FIRMWARE_PAIRS[0][0], os.path.join(other.workdir, "vars.fd")
            cmd = " ".join(ovmf.command(other))
            self.assertIn("pflash", cmd)
            self.assertIn(f"fat:rw:{other.disk}", cmd)
            self.assertNotIn("-bios", cmd)


class FakeUBoot(threading.Thread):
    """Plays U-Boot's console as QEMU's serial port would: connects to the runner's socket, shows
    the autoboot line, then a prompt after each command; 'boot' prints and ends the console."""

    def __init__(self, path, banner=True):
        super().__init__(daemon=True)
        self.path, self.banner, self.received = path, banner, []

    def poll(self):
        """As a QEMU process: running until the console ends."""
        return None if self.is_alive() else 0

    def run(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
            sock.connect(self.path)
            if not self.banner:
                sock.sendall(b"U-Boot 2023.01\r\n")
                time.sleep(1.5)
                return
            sock.sendall(b"U-Boot 2023.01\r\nHit any key to stop autoboot:  2 ")
            sock.recv(1)
            sock.sendall(b"\r\n=> ")
            line = b""
            while True:
                data = sock.recv(1)
                if not data:
                    return
                if data != b"\r":
                    line += data
                    continue
                self.received.append(line.decode())
                if line == b"boot":
                    sock.sendall(b"boot\r\nScanning virtio 0:1...\r\n")
                    return
                sock.sendall(line + b"\r\n" + b"output of " + line + b"\r\n=> ")
                line = b""


class PromptScript(unittest.TestCase):
    def drive(self, commands, banner=True, limit=10.0):
        boot = fake_boot({})
        listener = ovmf.listen_console(boot)
        firmware = FakeUBoot(boot.console, banner)
        firmware.start()
        prompt = uboot.Prompt(commands)
        ovmf.type_keys(boot, firmware, prompt.keys(), None, time.monotonic() + limit, listener)
        firmware.join(2)
        return prompt, firmware

    def test_commands_run_in_order_after_virtio_scan_and_the_last_is_only_typed(self):
        prompt, firmware = self.drive(["printenv -e", "bootefi ${kernel_addr_r}", "boot"])
        self.assertEqual(firmware.received, ["virtio scan", "printenv -e", "bootefi ${kernel_addr_r}", "boot"])
        self.assertEqual([line for line, _ in prompt.outputs], ["virtio scan", "printenv -e", "bootefi ${kernel_addr_r}"])
        self.assertEqual(prompt.output("printenv -e"), "output of printenv -e\n")
        self.assertIsNone(prompt.output("boot"))
        self.assertIsNotNone(prompt.seconds)

    def test_no_autoboot_line_means_nothing_is_typed(self):
        prompt, firmware = self.drive(["printenv -e"], banner=False)
        self.assertEqual(firmware.received, [])
        self.assertEqual(prompt.outputs, [])
        self.assertIsNone(prompt.seconds)


if __name__ == "__main__":
    unittest.main()
