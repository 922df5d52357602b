"""U-Boot's own part of a boot: Debian's u-boot-qemu for x86-64 under QEMU's runner (ovmf.py),
with the harness as the removable-media boot program on a disk image of its own.

What this U-Boot needs: the disk is a virtio disk with an MBR partition of type 0xEF (on a FAT
partition of another type it finds no EFI system partition, and then keeps UEFI variables in
memory only); with one it keeps them in the file ubootefi.var on that partition, so a reboot
with the same disk keeps the variable store. Its machine is QEMU's i440FX one. There is no
network (-nic none): a failed boot would fall through to network boot and take far longer.
"""
import os
import shutil
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "Ovmf"))
import ovmf  # noqa: E402

ROM = "/usr/lib/u-boot/qemu-x86_64/u-boot.rom"
SECTOR = 512
DISK_SECTORS = 32768        # 16 MiB
PARTITION_START = 2048      # 1 MiB in, as partitioning tools place it
ESP_TYPE = 0xEF
VARIABLE_FILE = "ubootefi.var"

AUTOBOOT = "Hit any key to stop autoboot"
PROMPT = "=> "


def rom():
    if not os.path.exists(ROM):
        raise SystemExit(f"U-Boot is not installed (no {ROM}): Tools/install-deps.sh qemu")
    return ROM


def master_boot_record(sectors=DISK_SECTORS, start=PARTITION_START, kind=ESP_TYPE):
    """An MBR with one active partition of the given type from sector start to the disk's end.
    CHS fields say 'use the LBA ones'."""
    entry = struct.pack("<B3sB3sII", 0x80, b"\xfe\xff\xff", kind, b"\xfe\xff\xff", start, sectors - start)
    return bytes(446) + entry + bytes(48) + b"\x55\xaa"


def partition(image):
    """The mtools spelling of the FAT partition inside image."""
    return f"{image}@@{PARTITION_START * SECTOR}"


def mtools(*args):
    subprocess.run(args, check=True, capture_output=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))


def make_disk(boot, kept=None):
    """The boot disk image from boot.disk: a fresh FAT partition, or a copy of kept (the disk of an
    earlier boot, with the variable file U-Boot left on it) with this boot's files put over it."""
    boot.image = os.path.join(boot.workdir, "disk.img")
    if kept:
        shutil.copy(kept, boot.image)
    else:
        with open(boot.image, "wb") as f:
            f.write(master_boot_record())
            f.truncate(DISK_SECTORS * SECTOR)
        mtools("mformat", "-i", partition(boot.image), "-v", "TARNEL", "::")
    for name in os.listdir(boot.disk):
        mtools("mcopy", "-s", "-o", "-i", partition(boot.image), os.path.join(boot.disk, name), "::/")
    return boot.image


def read_file(image, name):
    """The bytes of a file in the image's FAT partition, or None when it is not there."""
    copy = image + "." + name.replace("/", "_")
    if os.path.exists(copy):
        os.remove(copy)
    try:
        mtools("mcopy", "-n", "-i", partition(image), "::/" + name, copy)
    except subprocess.CalledProcessError:
        return None
    with open(copy, "rb") as f:
        return f.read()


def uboot_machine(boot):
    return ["-machine", "pc", "-bios", rom(), "-nic", "none",
            "-drive", f"file={boot.image},format=raw,if=virtio"]


def prepare(workdir, steps, kept=None, driver=ovmf.DRIVER):
    """A U-Boot boot with the harness running steps; kept: the disk image of an earlier boot."""
    boot = ovmf.lay_out(workdir, steps, driver, machine=uboot_machine)
    make_disk(boot, kept)
    return boot


class Prompt:
    """What to type at U-Boot's command prompt, for the runner's type_keys: stop the autoboot,
    then each command once the prompt is back; the last one is typed without waiting for more (a
    command that boots never comes back). What each command printed is kept in outputs, in order.

    The disk is found only after 'virtio scan', which must come before the first EFI command:
    U-Boot's UEFI layer takes the block devices it knows at that moment."""

    def __init__(self, commands):
        self.commands = ["virtio scan"] + list(commands)
        self.outputs = []
        self.seconds = None    # from the start of the script to the first prompt
        self.started = time.monotonic()

    def keys(self):
        entries = [(AUTOBOOT, b" ", None)]
        for index, line in enumerate(self.commands):
            entries.append((PROMPT, self.typer(self.commands[index - 1] if index else None, line), None))
        return entries

    def typer(self, previous, line):
        """The keys of line; on the way, what the console showed since previous was typed is
        kept as the output of previous."""
        def send(since):
            if previous is None:
                self.seconds = time.monotonic() - self.started
            else:
                self.outputs.append((previous, since.replace("\r", "").rsplit(PROMPT, 1)[0]))
            return line.encode() + b"\r"
        return send

    def output(self, line):
        """What the command line printed (its echo removed), or None when it did not run."""
        for command, text in self.outputs:
            if command == line:
                return text.split("\n", 1)[1] if "\n" in text else ""
        return None
