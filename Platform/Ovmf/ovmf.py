"""The QEMU runner of every firmware we boot, and OVMF's own part of a boot: the harness as the
boot program and TarnelDxe.efi beside it.

Shared by test.sh (the scenarios), run.sh (make run) and Platform/UBoot. Every boot gets its own
directory with the boot disk, the serial log and the firmware's own logs, and a hard timeout: a
firmware that hangs fails the boot, it never stalls the caller. What differs between firmware
(machine, firmware image, variable store, how the disk is given) is the boot's `machine` part;
OVMF's is ovmf_machine (pflash code and a writable copy of the variable store, a fat:rw:
directory as disk, the debug port 0x402 in a log).
"""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import time
import zlib

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.path.join(ROOT, "build", "firmware")
HARNESS = os.path.join(BUILD, "TarnelHarness.efi")
DRIVER = os.environ.get("TARNEL_DRIVER_IMAGE", os.path.join(BUILD, "TarnelDxe.efi"))
# The same module with assertions and debug messages compiled out.
RELEASE_DRIVER = os.path.join(BUILD, "release", "TarnelDxe.efi")

# Debian's OVMF with TarnelDxe (and the platform menu) in its DXE volume: Tools/FirmwareVolume
# writes it (make ovmf-image); the DXE core dispatches the driver before any boot option runs.
DISPATCH_CODE = os.path.join(ROOT, "build", "ovmf", "OVMF_CODE_4M.tarnel.fd")
DISPATCH_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"

FIRMWARE_PAIRS = [
    ("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"),
    ("/usr/share/OVMF/OVMF_CODE.fd", "/usr/share/OVMF/OVMF_VARS.fd"),
]

# isa-debug-exit: the harness writes 0x10 when it has run its whole scenario.
EXIT_DONE = (0x10 << 1) | 1

ANSI = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]|\x1b[()][A-Za-z0-9]|\x1b[=>78cDEHMZ]")

# What a firmware prints on its console when it has stopped for good: after these it only waits
# (for a key, or for ever), so the boot ends at once instead of at its time limit. Each is what
# OVMF printed here: its CPU exception handler's dump, and its boot manager with nothing to boot.
DEAD_ENDS = [
    (re.compile(r"!!!! (?:X64|IA32) Exception Type - \w+\(([^)\r\n]*)\)"), "the firmware took a CPU exception ({0})"),
    (re.compile(r"BdsDxe: No bootable option or device was found\."),
     "the firmware's boot manager found no bootable option or device"),
]
# The longest stretch of console a dead end's line can take: what is kept between two reads.
DEAD_END_REACH = 256
# What the firmware prints after a dead end's first line (the rest of a dump) gets this long to
# reach the log before QEMU is stopped.
DEAD_END_GRACE = 0.5


# Every QEMU of ours that has not been reaped yet, whichever thread runs it, and the signal that
# stopped the runs (stop_on_signals), if one did.
RUNNING = set()
STOPPED = []


def end_qemu(proc):
    """Ends a QEMU of ours at once: it runs in a process group of its own, so the group goes."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def stop_on_signals():
    """From now on SIGTERM, SIGHUP and SIGINT end every QEMU of ours at once and let no other one
    start: each run() then returns as after its QEMU ended, and stopped_by() names the signal
    for the caller, which ends with 128 + its number. Called from the main thread."""
    def stop(signum, frame):
        STOPPED[:] = STOPPED or [signum]
        for proc in list(RUNNING):
            end_qemu(proc)
    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(signum, stop)


def stopped_by():
    """The signal that stopped the runs, or None."""
    return STOPPED[0] if STOPPED else None


# What a boot needs on the machine, and the command that brings it.
PROGRAMS = [("qemu-system-x86_64", "QEMU", "sudo apt-get install -y qemu-system-x86")]


def missing():
    """One line for each piece of the machine a boot needs and does not find."""
    lines = [f"{name} ({what}) is not installed: {how}" for name, what, how in PROGRAMS if shutil.which(name) is None]
    if not any(os.path.exists(code) and os.path.exists(variables) for code, variables in FIRMWARE_PAIRS):
        lines.append(f"OVMF is not installed (no {FIRMWARE_PAIRS[0][0]}): sudo apt-get install -y ovmf")
    return lines


def rel(path):
    """A path inside the project as one types it there; any other path as it is."""
    inside = os.path.relpath(os.path.abspath(path), ROOT)
    return path if inside.startswith("..") else inside


def firmware():
    for code, variables in FIRMWARE_PAIRS:
        if os.path.exists(code) and os.path.exists(variables):
            return code, variables
    raise SystemExit("OVMF is not installed: sudo apt-get install -y ovmf")


class Boot:
    """One boot: its files, its outcome and the harness's result lines."""

    def __init__(self, workdir, machine=None):
        self.workdir = workdir
        # The firmware's part of the QEMU command line: machine(boot) -> arguments.
        self.machine = machine or ovmf_machine
        self.disk = os.path.join(workdir, "disk")
        self.serial = os.path.join(workdir, "serial.log")
        self.debugcon = os.path.join(workdir, "debugcon.log")
        self.monitor = os.path.join(workdir, "monitor.sock")
        self.console = os.path.join(workdir, "console.sock")
        self.returncode = None
        self.timed_out = False
        self.seconds = 0.0
        self.lines = []
        self.code = None
        # Why the firmware was stopped before its end (one line), when its console showed a dead end.
        self.halted = None
        self.halted_at = None
        self.console_seen = 0
        self.console_tail = ""
        self.stopped_by = None   # the signal that ended the boot (stop_on_signals)

    def text(self):
        with open(self.serial, "rb") as f:
            return f.read().decode("latin-1")

    def dead_end(self):
        """True once the console shows that the firmware stopped for good (DEAD_ENDS) and the rest
        of what it printed had its moment to arrive; halted then says which. Reads only what the
        console added since the last call."""
        if self.halted is None:
            try:
                with open(self.serial, "rb") as f:
                    f.seek(self.console_seen)
                    new = f.read()
            except FileNotFoundError:
                return False
            self.console_seen += len(new)
            text = self.console_tail + new.decode("latin-1")
            for pattern, say in DEAD_ENDS:
                found = pattern.search(text)
                if found:
                    self.halted = say.format(*found.groups())
                    self.halted_at = time.monotonic()
                    break
            self.console_tail = text[-DEAD_END_REACH:]
        return self.halted is not None and time.monotonic() - self.halted_at >= DEAD_END_GRACE

    def parse(self):
        self.lines = []
        for raw in re.split(r"[\r\n]+", ANSI.sub("", self.text())):
            at = raw.find("TARNEL-")
            if at >= 0:
                self.lines.append(raw[at:].rstrip())
        return self.lines

    @property
    def completed(self):
        """The harness ran its whole scenario: it powered off through the exit device, or it ended
        boot services and reset (QEMU's -no-reboot turns the reset into a plain exit)."""
        if self.timed_out or self.halted:
            return False
        if self.returncode == EXIT_DONE:
            return any(line.startswith("TARNEL-DONE") for line in self.lines)
        return self.returncode == 0 and "TARNEL-DONE after=exitboot" in self.lines


# Every boot directory holds this file from its start: the next boot in the same place deletes
# the directory only when it finds it there (a person may point make run's --store anywhere).
BOOT_MARK = ".tarnel-boot"


def claim(workdir):
    """Makes workdir an empty boot directory, deleting the one an earlier boot left there.
    Anything else in its place (a directory without BOOT_MARK outside the build tree, a file,
    a link) is left as it is, and the boot refused with one line."""
    build = os.path.join(ROOT, "build") + os.sep
    if os.path.lexists(workdir):
        ours = (os.path.isdir(workdir) and not os.path.islink(workdir)
                and (os.path.exists(os.path.join(workdir, BOOT_MARK)) or os.path.abspath(workdir).startswith(build)))
        if not ours:
            raise SystemExit(f"{rel(workdir)} is in the way of the boot, and no boot of ours made it (it holds no "
                             f"{BOOT_MARK}): not deleting it; move it away or boot elsewhere")
        shutil.rmtree(workdir)
    os.makedirs(workdir)
    with open(os.path.join(workdir, BOOT_MARK), "w") as f:
        f.write("A boot's own directory: the next boot here deletes it.\n")


def lay_out(workdir, steps, driver=DRIVER, machine=None, dispatch=False):
    """A fresh boot directory whose disk directory holds the harness as the removable-media boot
    program, the driver (not with dispatch) and the scenario's steps; returns the Boot."""
    needed = [(HARNESS, "harness", "make firmware")]
    needed += [(DISPATCH_CODE, "firmware", "make ovmf-image")] if dispatch else [(driver, "driver", "make firmware")]
    for path, what, how in needed:
        if not os.path.exists(path):
            raise SystemExit(f"the {what} image {os.path.relpath(path, ROOT)} is not built: run {how}")
    claim(workdir)
    boot = Boot(workdir, machine)
    os.makedirs(os.path.join(boot.disk, "EFI", "BOOT"))
    os.makedirs(os.path.join(boot.disk, "tarnel"))
    shutil.copy(HARNESS, os.path.join(boot.disk, "EFI", "BOOT", "BOOTX64.EFI"))
    if not dispatch:
        shutil.copy(driver, os.path.join(boot.disk, "tarnel", "TarnelDxe.efi"))
    with open(os.path.join(boot.disk, "tarnel", "scenario.txt"), "w") as f:
        f.write("\n".join(steps) + "\n")
    return boot


def prepare(workdir, steps, variables=None, fresh=True, driver=DRIVER, dispatch=False):
    """An OVMF boot: the boot disk and the variable store; returns the Boot. dispatch: boot the
    image with the driver in its volume, and leave the driver off the disk so nothing else can
    load it."""
    boot = lay_out(workdir, steps, driver, dispatch=dispatch)
    boot.code, template = (DISPATCH_CODE, DISPATCH_VARS) if dispatch else firmware()
    boot.variables = variables or os.path.join(workdir, "vars.fd")
    if fresh or not os.path.exists(boot.variables):
        shutil.copy(template, boot.variables)
    return boot


def ovmf_machine(boot):
    return [
        "-machine", "q35",
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={boot.code}",
        "-drive", f"if=pflash,format=raw,unit=1,file={boot.variables}",
        "-drive", f"file=fat:rw:{boot.disk},format=raw,media=disk",
        "-debugcon", f"file:{boot.debugcon}", "-global", "isa-debugcon.iobase=0x402",
    ]


def command(boot, interactive=False, display=False, keyed=False):
    cmd = ["qemu-system-x86_64", "-nodefaults", "-m", "256", "-smp", "1", "-no-reboot"]
    cmd += boot.machine(boot)
    cmd += [
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        "-monitor", f"unix:{boot.monitor},server,nowait",
    ]
    cmd += ["-device", "VGA"] if display else []
    cmd += ["-display", "none"]
    if interactive:
        # The serial console goes through the attached relay to the person's terminal, and the
        # relay writes the log: QEMU's own copy (logfile=) of a socket console that is read
        # late under load now and then holds a byte twice, which garbles the harness's lines.
        cmd += ["-chardev", f"socket,id=console,path={boot.console},server=on,wait=off",
                "-serial", "chardev:console"]
    elif keyed:
        # type_keys() plays the keys of a scenario into the serial console. QEMU connects to the
        # runner's socket as it starts, so nothing the firmware prints before that is lost (U-Boot
        # shows its autoboot line a moment after power-on). QEMU's own copy repeats a byte each
        # time the socket was not ready for it, so the log is what the runner received.
        cmd += ["-chardev", f"socket,id=console,path={boot.console},server=off,logfile={boot.serial}.qemu",
                "-serial", "chardev:console"]
    else:
        cmd += ["-serial", f"file:{boot.serial}"]
    return cmd


def monitor_command(boot, line, wait=1.0):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(boot.monitor)
        s.sendall((line + "\n").encode())
        time.sleep(wait)


def ppm_to_png(ppm_path, png_path):
    """QEMU's screendump writes PPM (P6); PNG needs only zlib."""
    with open(ppm_path, "rb") as f:
        data = f.read()
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    at += 1
    if fields[0] != b"P6" or int(fields[3]) != 255:
        raise ValueError("not an 8-bit P6 image")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[at:at + width * height * 3]
    rows = b"".join(b"\x00" + pixels[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")
    with open(png_path, "wb") as f:
        f.write(png)


def screen_text(data):
    """What a stretch of the serial console says, with the terminal's control sequences left out."""
    return ANSI.sub("", data.decode("latin-1"))


def listen_console(boot):
    """The socket QEMU's serial console connects to as QEMU starts (command(keyed=True))."""
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(boot.console)
    listener.listen(1)
    listener.settimeout(10)
    return listener


def accept_console(listener):
    """QEMU's connection to listener, or None when it never came."""
    with listener:
        try:
            return listener.accept()[0]
        except OSError:
            return None


def screendump(boot, name, shots):
    ppm = os.path.join(boot.workdir, name + ".ppm")
    monitor_command(boot, f"screendump {ppm}")
    if os.path.exists(ppm):
        os.makedirs(shots, exist_ok=True)
        ppm_to_png(ppm, os.path.join(shots, name + ".png"))


def type_keys(boot, proc, keys, shots, deadline, listener):
    """Plays keys into the serial console: each (text, keys, shot) waits until text is on the
    console after the previous keys, then takes the picture shot (if named and shots is set) and
    sends keys (bytes, or a function of the console text since the previous keys that answers
    them). boot.typed counts the entries that were reached. A thread reads the console all the
    while: a console that is not read makes the firmware drop characters. listener: see
    listen_console."""
    import threading
    sock = accept_console(listener)
    boot.typed = 0
    if sock is None:
        return
    received = bytearray()
    lock = threading.Lock()
    # The log grows as the console does, so that dead_end() sees the firmware stop while the keys wait.
    log = open(boot.serial, "wb")

    def read():
        while True:
            try:
                data = sock.recv(65536)
            except OSError:
                return
            if not data:
                return
            with lock:
                received.extend(data)
                log.write(data)
                log.flush()

    reader = threading.Thread(target=read, daemon=True)
    reader.start()
    mark = 0
    try:
        for text, send, shot in keys:
            while True:
                with lock:
                    found = text in screen_text(bytes(received[mark:]))
                if found:
                    break
                if proc.poll() is not None or time.monotonic() > deadline or boot.dead_end():
                    return
                time.sleep(0.1)
            # Let the screen settle: the browser draws the rest of the page after the text.
            time.sleep(0.5)
            if shot and shots is not None:
                screendump(boot, shot, shots)
            with lock:
                since = screen_text(bytes(received[mark:]))
                mark = len(received)
            sock.sendall(send(since) if callable(send) else send)
            boot.typed += 1
        while proc.poll() is None and time.monotonic() < deadline and not boot.dead_end():
            time.sleep(0.1)
    finally:
        sock.shutdown(socket.SHUT_RDWR)
        reader.join(1)
        sock.close()
        with lock:
            log.close()


def run(boot, timeout=90, attach=None, shots=None, keys=None, keep_open=(), started=None):
    """Runs the boot to its end or to the timeout. shots: directory for TARNEL-SHOT pictures.
    attach(boot, proc): joins the serial console to a person's terminal until it returns.
    keys: what to type on the serial console (see type_keys). keep_open: file descriptors QEMU
    holds too, for as long as it lives (a lock that must outlive a killed caller). started(pid):
    told QEMU's process id as it starts.

    QEMU runs in a process group of its own: a signal meant for the caller (a terminal's Ctrl-C
    or hang-up) reaches it only through the caller, which ends it on every way out of here."""
    start = time.monotonic()
    if stopped_by() is not None:
        boot.stopped_by = stopped_by()
        return boot
    cmd = command(boot, interactive=attach is not None, display=shots is not None, keyed=keys is not None)
    listener = listen_console(boot) if keys is not None else None
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, process_group=0, pass_fds=keep_open)
    RUNNING.add(proc)
    taken = set()
    try:
        if stopped_by() is not None:   # a signal between the check above and the registration
            end_qemu(proc)
        if started is not None:
            started(proc.pid)
        if attach is not None:
            attach(boot, proc)
        if keys is not None:
            type_keys(boot, proc, keys, shots, start + timeout, listener)
        while proc.poll() is None:
            if time.monotonic() - start > timeout:
                boot.timed_out = True
                end_qemu(proc)
                break
            if boot.dead_end():
                end_qemu(proc)
                break
            if shots is not None and os.path.exists(boot.serial):
                for name in re.findall(r"TARNEL-SHOT (\S+)", boot.text()):
                    if name not in taken:
                        taken.add(name)
                        screendump(boot, name, shots)
            time.sleep(0.1)
    finally:
        if proc.poll() is None:
            end_qemu(proc)
        proc.wait()
        RUNNING.discard(proc)
        if listener is not None:
            listener.close()
    boot.stopped_by = stopped_by()
    boot.seconds = time.monotonic() - start
    boot.returncode = proc.returncode
    if os.path.exists(boot.serial):
        boot.parse()
    return boot


def results(boot, step):
    """The key=value fields of each 'TARNEL-RESULT step ...' line, in order."""
    found = []
    for line in boot.lines:
        words = line.split(" ", 2)
        if len(words) >= 2 and words[0] == "TARNEL-RESULT" and words[1] == step:
            rest = words[2] if len(words) > 2 else ""
            found.append(fields(rest))
    return found


def fields(rest):
    """'a=1 b=x y c=3' -> {'a': '1', 'b': 'x y', 'c': '3'}; a bare leading word goes to ''."""
    out = {}
    key = ""
    for word in rest.split():
        m = re.match(r"^([a-z][a-z0-9-]*)=(.*)$", word)
        if m:
            key = m.group(1)
            out[key] = m.group(2)
        elif key in out:
            out[key] += " " + word
        else:
            out[""] = (out.get("", "") + " " + word).strip()
    return out


def log_lines(boot):
    return [line for line in boot.lines if line.startswith(("TARNEL-LOG", "TARNEL-ASSERT"))]


def screen(boot, name):
    """The rows of a TARNEL-SCREEN dump and their attribute runs."""
    rows, attrs = {}, {}
    for line in boot.lines:
        m = re.match(rf"^TARNEL-SCREEN {re.escape(name)} (\d+) \|(.*)\|$", line)
        if m:
            rows[int(m.group(1))] = m.group(2)
        m = re.match(rf"^TARNEL-ATTR {re.escape(name)} (\d+)(.*)$", line)
        if m:
            attrs[int(m.group(1))] = [tuple(int(x, 16) if i == 2 else int(x) for i, x in enumerate(re.split("[+=]", run_)))
                                      for run_ in m.group(2).split()]
    return [rows.get(r, "") for r in range(max(rows) + 1 if rows else 0)], attrs


def attribute_at(attrs, row, column):
    for start, length, attribute in attrs.get(row, []):
        if start <= column < start + length:
            return attribute
    return None
