"""Tests of make run as a person meets it: run.sh on pseudo-terminals of 80x24, 100x31 and 132x40
with real key sequences, the screen rendered by a terminal emulator (pyte), and headless.

Each check reads the rendered screen or the exit status: the page and its dialogs in sight,
borders whole, no stray characters and no harness lines, exit 0 on a good run and on Ctrl-],
non-zero with one line on a broken image or a missing piece, and the lock refusing a second run
on the same store. Boots of different stores run side by side, --jobs at a time. Run by make
test.
"""
import argparse
import concurrent.futures
import fcntl
import hashlib
import os
import pty
import random
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(__file__))
import ovmf  # noqa: E402

try:
    import pyte
except ImportError:   # Debian's python3-pyte, seen from another Python on the PATH
    sys.path.append("/usr/lib/python3/dist-packages")
    import pyte

WORK = os.path.join(ovmf.ROOT, "build", "ovmf", "run-tests")
RUN = os.path.join(ovmf.ROOT, "Platform", "Ovmf", "run.sh")
F10, UP, DOWN, ENTER, ESC, QUIT = b"\x1b[21~", b"\x1b[A", b"\x1b[B", b"\r", b"\x1b", b"\x1d"
# What the page may draw: printable ASCII, box drawing, arrows, triangles and blocks.
DRAWN = re.compile(r"^[\x20-\x7e\u2500-\u257f\u2190-\u2193\u25b2\u25bc\u2588-\u2593]*$")
# How long a boot may take to open the page: run.py's own limit (--timeout), which a loaded
# machine comes near; and how long the browser may take to answer a key there.
BOOT_LIMIT = 180
KEY_LIMIT = 60
# The setup browser holds a lone Esc for about 2 s unless the relay ends that wait: an answer
# that begins later than this is the hold, not a busy machine.
ESC_LIMIT = 1.5
# A cursor position the firmware's terminal spelled wrongly (column or row 100 and beyond).
BAD_POSITION = re.compile(rb"\x1b\[[0-9]*[:;][0-9]*[:][0-9]*H|\x1b\[[0-9]{3,};|\x1b\[[0-9]+;[0-9]{3,}H")


class Terminal:
    """run.sh (or program) on a pseudo-terminal of a given size, its output rendered as a screen;
    modes: the terminal's modes as the program left them."""

    def __init__(self, columns, rows, args, env=None, program=None):
        self.columns, self.rows = columns, rows
        self.screen = pyte.Screen(columns, rows)
        self.stream = pyte.ByteStream(self.screen)
        self.raw = bytearray()
        self.status = None
        self.modes = None
        self.arrivals = []   # (when, len(raw) after it): when each read of output came
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
            argv = (program or ["sh", RUN]) + args
            os.execvpe(argv[0], argv, env or os.environ)

    def pump(self, seconds):
        end = time.monotonic() + seconds
        while self.status is None and time.monotonic() < end:
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            data = b""
            if ready:
                try:
                    data = os.read(self.fd, 65536)
                except OSError:
                    data = b""
                if data:
                    self.raw.extend(data)
                    self.arrivals.append((time.monotonic(), len(self.raw)))
                    self.stream.feed(data)
            if ready and not data:
                _, status = os.waitpid(self.pid, 0)
                self.status = os.waitstatus_to_exitcode(status)
                self.modes = termios.tcgetattr(self.fd)
                os.close(self.fd)

    def text(self):
        return "\n".join(self.screen.display)

    def wait_for(self, what, seconds=KEY_LIMIT):
        """Pumps until the screen shows what (a string or a predicate on the screen's text)."""
        test = what if callable(what) else (lambda text: what in text)
        end = time.monotonic() + seconds
        while time.monotonic() < end and self.status is None:
            if test(self.text()):
                return True
            self.pump(0.1)
        return test(self.text())

    def settle(self, quiet=1.0, seconds=10):
        """Pumps until the output has been quiet for a moment."""
        end = time.monotonic() + seconds
        while time.monotonic() < end and self.status is None:
            before = len(self.raw)
            self.pump(quiet)
            if len(self.raw) == before:
                return

    def send(self, keys):
        os.write(self.fd, keys)

    def press(self, keys, until, seconds=KEY_LIMIT):
        """Sends keys once the output is quiet and waits for what they should bring: FALSE when
        it never came. Never twice: the browser queues keys (typed at full speed they all act),
        so on a loaded machine a second press of a key answered late acts twice."""
        self.settle()
        self.send(keys)
        return self.wait_for(until, seconds)

    def lone_esc(self, until, seconds=KEY_LIMIT):
        """Sends a lone Esc to a screen that is drawn whole and waits for what it should bring:
        whether it came, and the seconds until the browser's answer began (the first output
        after the key; how long the rest takes to draw is the machine's load)."""
        self.settle()
        sent = time.monotonic()
        self.send(ESC)
        came = self.wait_for(until, seconds)
        answered = [when for when, _ in self.arrivals if when >= sent]
        return came, (answered[0] if answered else time.monotonic()) - sent

    def hang_up(self, seconds=60):
        """Closes the terminal, as a window that is closed does, and waits for the program's end."""
        os.close(self.fd)
        end = time.monotonic() + seconds
        while self.status is None and time.monotonic() < end:
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)
            time.sleep(0.1)
        if self.status is None:
            os.kill(self.pid, 9)
        return self.status

    def restored(self):
        """The program gave the terminal back as it found it: echo and line editing on."""
        return self.modes is not None and self.modes[3] & (termios.ECHO | termios.ICANON) == termios.ECHO | termios.ICANON

    def finish(self, seconds=60):
        """Waits for the program's end: its status, or None when it had to be stopped. SIGTERM
        first, which run.py hands on to its QEMU; a QEMU left running would hold its store."""
        self.pump(seconds)
        if self.status is not None:
            return self.status
        for signum in (signal.SIGTERM, signal.SIGKILL):
            if self.status is None:
                os.kill(self.pid, signum)
                self.pump(10)
        return None


class Checks:
    def __init__(self, name):
        self.name = name
        self.failures = []
        self.seen = []
        self.notes = []

    def note(self, what):
        """A figure the run measured, printed beside its verdict."""
        self.notes.append(what)

    def expect(self, condition, what):
        if not condition:
            self.failures.append(what)
        return condition

    def saw(self, term, when):
        """Keeps the screen for the report of a failure."""
        self.seen.append((when, term.text()))

    def clean_screen(self, term, when):
        rows = term.screen.display
        stray = [f"row {n + 1}: {row.rstrip()!r}" for n, row in enumerate(rows) if not DRAWN.match(row)]
        self.expect(not stray, f"{when}: characters the page does not draw: {stray[:3]}")
        self.expect("TARNEL-" not in term.text(), f"{when}: a harness line on the screen")

    def page(self, term, when):
        """The page whole on the screen: the title box and the footer with both their borders,
        no wider than the terminal and than column 99."""
        rows = term.screen.display
        top = rows[0].rstrip()
        right = len(top) - 1
        self.expect(top == "\u250c" + "\u2500" * (right - 1) + "\u2510" and right < 99,
                    f"{when}: the title box's top border is not whole: {top!r}")
        self.expect("APEI Configuration" in rows[1] and rows[1][0] == rows[1][right] == "\u2502",
                    f"{when}: the title row lacks its title or a border: {rows[1].rstrip()!r}")
        footer = [n for n, row in enumerate(rows) if "Esc=Exit" in row]
        self.expect(bool(footer), f"{when}: the footer's keys are not on the screen")
        for n in footer:
            self.expect(rows[n][0] == rows[n][right] == "\u2502", f"{when}: a footer row lacks a border: {rows[n].rstrip()!r}")
        if footer:
            bottom = rows[footer[-1] + 1].rstrip() if footer[-1] + 1 < len(rows) else ""
            self.expect(bottom == "\u2514" + "\u2500" * (right - 1) + "\u2518",
                        f"{when}: the footer's bottom border is not whole: {bottom!r}")
        self.clean_screen(term, when)

    def raw_stream(self, term):
        self.expect(not BAD_POSITION.search(term.raw), "a cursor position past column or row 99 reached the terminal")
        self.expect(b"TARNEL-" not in term.raw, "harness protocol lines reached the terminal")
        self.expect(b"Traceback" not in term.raw, "a Python traceback reached the terminal")


def store(name):
    path = os.path.join(WORK, name)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def setting_row(term, prompt):
    for row in term.screen.display:
        m = re.search(re.escape(prompt) + r"\s+<([^>]*)>", row)
        if m:
            return m.group(1)
    return None


PROMPTS = ("APEI Support", "APEI Error Injection", "Defrag Level", "APEI UEFI Revision")


def page_drawn(text):
    """The page drawn whole, not just begun: the footer's keys and each setting with its value
    (the browser draws the footer first; a loaded machine may pause for seconds in between)."""
    return "Esc=Exit" in text and all(re.search(re.escape(prompt) + r"\s+<[^>]*>", text) for prompt in PROMPTS)


def inner_box(text):
    """A box drawn inside the page's frame (an option list's, a dialog's): its bottom left corner."""
    return any(row.find("\u2514") > 0 for row in text.splitlines())


def list_open(text):
    """An option list drawn whole: its footer (drawn first) and its box's bottom border, drawn last."""
    return "=Complete Entry" in text and inner_box(text)


def list_closed(text):
    """The page back whole over a closed option list."""
    return "=Select Entry" in text and page_drawn(text) and not inner_box(text)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def qemus(where):
    """The QEMUs that run on a store: those whose command line names a file in it."""
    found = []
    for name in os.listdir("/proc"):
        try:
            with open(f"/proc/{name}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except (OSError, ValueError):
            continue
        if os.path.basename(argv[0]) == b"qemu-system-x86_64" and any((where + os.sep).encode() in a for a in argv) \
                and alive(int(name)):
            found.append(int(name))
    return found


def lock_free(where):
    """No run holds the store's lock (a run that holds it stays untouched: the try does not wait)."""
    with open(os.path.join(where, "lock"), "a") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
        fcntl.flock(f, fcntl.LOCK_UN)
        return True


# ---- the runs ------------------------------------------------------------------------------------

def disable_apei_support(c, term, label):
    """Opens APEI Support's options on a page that shows Enable and picks Disable."""
    c.expect(term.press(ENTER, list_open), f"{label}: Enter opened no option list")
    term.settle()
    term.send(UP)
    term.settle()
    term.send(ENTER)
    c.expect(term.wait_for(lambda text: setting_row(term, "APEI Support") == "Disable"),
             f"{label}: APEI Support did not change to Disable")


def small_terminal_save(c, where):
    """80x24, below the smallest mode: the page and F10's dialog in sight, a save, a lone Esc."""
    term = Terminal(80, 24, ["--store", where, "--fresh"])
    c.expect(term.wait_for(page_drawn, BOOT_LIMIT), "80x24: the page never showed")
    term.settle()
    c.saw(term, "80x24 page")
    c.page(term, "80x24 page")
    c.expect("the page needs 80x25" in term.raw.decode("utf-8", "replace"),
             "80x24: the banner does not say the page needs 25 rows")
    disable_apei_support(c, term, "80x24")
    term.settle()
    c.expect(term.press(F10, "Save configuration changes?"), "80x24: F10's dialog is not on the screen")
    term.settle()
    c.saw(term, "80x24 F10 dialog")
    c.clean_screen(term, "80x24 F10 dialog")
    c.expect("Press 'Y' to confirm" in term.text(), "80x24: the dialog's keys are not on the screen")
    c.expect(term.press(b"y", lambda text: "Save configuration" not in text), "80x24: the dialog stayed after Y")
    term.settle()
    left, took = term.lone_esc("The page was left")
    c.expect(left, "80x24: Esc did not leave the page")
    c.expect(took < ESC_LIMIT, f"80x24: a lone Esc took {took:.1f} s to leave the page")
    status = term.finish()
    c.saw(term, "80x24 after the page")
    c.expect(status == 0, f"80x24: exit status {status} after a good run")
    text = term.text()
    c.expect("APEI Support = Disable" in text, "80x24: the summary does not name the saved setting")
    c.expect("before this boot: none" in text, "80x24: the summary's before is not the empty store")
    c.expect("APEI Configuration" not in text, "80x24: the page's remains are left on the screen")
    c.expect(os.getcwd() not in text and ovmf.ROOT not in text, "80x24: the summary shows absolute paths")
    c.raw_stream(term)


def kept_store_stop(c, where):
    """100x31 on the store the save left: the kept setting, an option list closed by a lone Esc,
    then Ctrl-]: the screen cleared, the summary, status 0."""
    term = Terminal(100, 31, ["--store", where])
    c.expect(term.wait_for(page_drawn, BOOT_LIMIT), "100x31: the page never showed")
    term.settle()
    c.saw(term, "100x31 page")
    c.page(term, "100x31 page")
    c.expect(setting_row(term, "APEI Support") == "Disable", "100x31: the kept store's setting is not on the page")
    c.expect(f"stops QEMU" in term.screen.display[25], "100x31: no stop line under the page")
    c.expect(term.press(ENTER, list_open), "100x31: Enter opened no option list")
    term.settle()
    closed, took = term.lone_esc(list_closed)
    c.expect(closed, "100x31: Esc did not close the option list")
    c.expect(took < ESC_LIMIT, f"100x31: a lone Esc took {took:.1f} s to close the option list")
    term.settle()
    c.page(term, "100x31 after the option list")
    term.send(QUIT)
    status = term.finish()
    c.saw(term, "100x31 after Ctrl-]")
    c.expect(status == 0, f"100x31: exit status {status} after Ctrl-]")
    text = term.text()
    c.expect("Stopped with Ctrl-]" in text, "100x31: no closing line after Ctrl-]")
    c.expect("before this boot: 00 00 00 00 00" in text, "100x31: the summary's before is not the kept store")
    c.expect("APEI Configuration" not in text and "Esc=Exit" not in text, "100x31: the page's remains after Ctrl-]")
    c.raw_stream(term)


def large_terminal_lock(c, where):
    """132x40: a mode the serial terminal draws correctly (not 100x31), the stop line; a second
    run on the same store is refused while this one holds it."""
    term = Terminal(132, 40, ["--store", where, "--fresh"])
    c.expect(term.wait_for(page_drawn, BOOT_LIMIT), "132x40: the page never showed")
    term.settle()
    c.saw(term, "132x40 page")
    c.page(term, "132x40 page")
    c.expect(term.screen.title.find("Ctrl-]") >= 0, f"132x40: the window title does not say how to stop: {term.screen.title!r}")
    hint = [row for row in term.screen.display if "Ctrl-] stops QEMU" in row]
    c.expect(bool(hint), "132x40: no stop line on the screen")
    second = subprocess.run(["sh", RUN, "--store", where, "--headless"], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=60)
    said = (second.stdout + second.stderr).strip().splitlines()
    c.expect(second.returncode != 0, "a second run on a held store exited 0")
    c.expect(len(said) == 1 and "in use by another run" in said[0] and "Traceback" not in said[0],
             f"the second run did not say plainly that the store is held: {said}")
    c.expect(term.status is None and "Esc=Exit" in term.text(), "the second run disturbed the first")
    term.send(ESC)
    status = term.finish()
    c.saw(term, "132x40 after the page")
    c.expect(status == 0, f"132x40: exit status {status} after leaving the page")
    c.expect("The page was left" in term.text(), "132x40: no summary after the page")
    c.expect(term.screen.title.find("Ctrl-]") < 0, "132x40: the window title was not given back")
    c.raw_stream(term)


def broken_image(c, where):
    """A truncated driver image: non-zero with one line, headless and on a terminal."""
    image = os.path.join(where, "TarnelDxe-truncated.efi")
    with open(ovmf.DRIVER, "rb") as f:
        data = f.read()
    with open(image, "wb") as f:
        f.write(data[:len(data) // 3])
    env = dict(os.environ, TARNEL_DRIVER_IMAGE=image)
    headless = subprocess.run(["sh", RUN, "--store", os.path.join(where, "headless"), "--headless"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=240, env=env)
    c.expect(headless.returncode != 0, "headless: a truncated image exited 0")
    errors = headless.stderr.strip().splitlines()
    c.expect(len(errors) == 1 and "did not load" in errors[0], f"headless: not one line saying the driver did not load: {errors}")
    term = Terminal(80, 24, ["--store", os.path.join(where, "terminal")], env=env)
    status = term.finish(120)
    c.saw(term, "80x24 broken image")
    c.expect(status not in (0, None), f"80x24: a truncated image exited {status}")
    c.expect(term.text().count("did not load") == 1, "80x24: no line saying the driver did not load")
    c.raw_stream(term)


def corrupt_store(c, where, on_terminal):
    """A kept store of the right size holding random bytes: the firmware faults early in boot,
    and the run ends at once, with one line naming the exception, the store and --fresh, instead
    of waiting out its time limit."""
    kept = os.path.join(where, "vars.fd")
    with open(kept, "wb") as f:
        f.write(random.Random(7).randbytes(os.path.getsize(ovmf.DISPATCH_VARS)))
    named = os.path.relpath(kept, ovmf.ROOT)
    how = "80x24" if on_terminal else "headless"
    started = time.monotonic()
    if on_terminal:
        term = Terminal(80, 24, ["--store", where])
        status = term.finish(240)
        said = re.findall(r"make run failed: [^\r\n]*", term.raw.decode("utf-8", "replace"))
        c.saw(term, "80x24 corrupt store")
        c.raw_stream(term)
    else:
        done = subprocess.run(["sh", RUN, "--store", where, "--headless"], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=300)
        status, said = done.returncode, done.stderr.strip().splitlines()
    took = time.monotonic() - started
    c.note(f"{how} run on a corrupt store: {took:.1f} s")
    c.expect(status == 1, f"{how}: exit {status} on a corrupt store")
    c.expect(len(said) == 1 and "CPU exception" in said[0] and named in said[0] and "--fresh" in said[0],
             f"{how}: not one line naming the exception, the store and --fresh: {said}")
    c.expect(took < 60, f"{how}: the run on a corrupt store took {took:.1f} s")


def foreign_directories(c, _):
    """--store DIR where DIR/headless and DIR/boot are a person's own: the run deletes neither,
    says so in one line and exits 1 before booting; once they are moved away it runs. DIR lies
    outside the build tree, whose directories are all ours."""
    import tempfile
    where = tempfile.mkdtemp(prefix="tarnel-store-")
    for name, on_terminal in (("headless", False), ("boot", True)):
        mine = os.path.join(where, name, "mine.txt")
        os.makedirs(os.path.dirname(mine))
        with open(mine, "w") as f:
            f.write("a person's file")
        if on_terminal:
            term = Terminal(80, 24, ["--store", where, "--fresh"])
            status = term.finish(60)
            said = re.findall(r"make run: [^\r\n]*", term.raw.decode("utf-8", "replace"))
            c.saw(term, f"80x24 with {name}/ a person's")
        else:
            done = subprocess.run(["sh", RUN, "--store", where, "--headless"], stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=60)
            status, said = done.returncode, (done.stdout + done.stderr).strip().splitlines()
        c.expect(status == 1, f"{name}: exit {status} with a person's directory in the way")
        c.expect(len(said) == 1 and "not deleting it" in said[0] and name in said[0],
                 f"{name}: not one line saying it is left alone: {said}")
        c.expect(os.path.exists(mine), f"{name}: the person's file was deleted")
    shutil.rmtree(os.path.join(where, "headless"))
    again = subprocess.run(["sh", RUN, "--store", where, "--headless"], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=300)
    c.expect(again.returncode == 0, f"headless: exit {again.returncode} once the way was clear: {again.stderr.strip()}")
    shutil.rmtree(where)


def stopped_on_terminal(c, term, where, signum, when):
    """What a run stopped by a signal on a terminal leaves: QEMU ended, the store free, the
    terminal given back, the page cleared and the summary saying why."""
    name = signal.Signals(signum).name
    c.saw(term, when)
    c.expect(not qemus(where), f"{when}: QEMU still runs on the store")
    c.expect(lock_free(where), f"{when}: the store is still locked")
    c.expect(term.restored(), f"{when}: the terminal was left in raw mode")
    text = term.text()
    c.expect(f"Stopped by {name}" in text and "ApeiConfig before this boot" in text, f"{when}: no summary of the stop")
    c.expect("Esc=Exit" not in text, f"{when}: the page's remains on the screen")
    c.raw_stream(term)


# (what, the signal, where the run is, the exit status): each stops a run of its own store.
SIGNALS = [
    ("SIGTERM to run.py with the page open", signal.SIGTERM, "terminal", 143),
    ("SIGHUP to run.py with the page open", signal.SIGHUP, "terminal", 129),
    ("SIGINT to run.py while it boots headless", signal.SIGINT, "headless", 130),
]


def signal_stop(c, where, signum, place, want):
    """A run stopped by a signal ends QEMU with it and exits with 128 + the signal's number."""
    name = signal.Signals(signum).name
    if place == "terminal":
        term = Terminal(80, 25, ["--store", where, "--fresh"])
        c.expect(term.wait_for("Esc=Exit", BOOT_LIMIT), f"{name}: the page never showed")
        c.expect(bool(qemus(where)), f"{name}: no QEMU seen on the store while the page is open")
        os.kill(term.pid, signum)
        status = term.finish(30)
        c.expect(status == want, f"{name}: exit {status}, want {want}")
        stopped_on_terminal(c, term, where, signum, f"80x25 after {name}")
        return
    run = subprocess.Popen(["sh", RUN, "--store", where, "--headless", "--fresh"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    end = time.monotonic() + 60
    while not qemus(where) and time.monotonic() < end and run.poll() is None:
        time.sleep(0.1)
    c.expect(bool(qemus(where)), f"{name}: no QEMU seen on the store")
    time.sleep(1)
    run.send_signal(signum)
    try:
        out, err = run.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        run.kill()
        out, err = run.communicate()
    c.expect(run.returncode == want, f"{name}: exit {run.returncode}, want {want}")
    c.expect(err.strip().splitlines() == [f"make run: stopped by {name}"], f"{name}: not one line saying so: {err!r}")
    c.expect("Traceback" not in out + err, f"{name}: a Python traceback")
    c.expect(not qemus(where), f"{name}: QEMU still runs on the store")
    c.expect(lock_free(where), f"{name}: the store is still locked")


def make_stops(c, where):
    """make run on a terminal: SIGTERM to make (which hands it on), then the terminal closed
    under it (make gets the hang-up, the run sees its terminal go)."""
    make = ["make", "-s", "-C", ovmf.ROOT, "run"]
    term = Terminal(80, 25, [f"ARGS=--store {where} --fresh"], program=make)
    c.expect(term.wait_for("Esc=Exit", BOOT_LIMIT), "make, SIGTERM: the page never showed")
    os.kill(term.pid, signal.SIGTERM)
    status = term.finish(30)
    c.expect(status in (-signal.SIGTERM, 128 + signal.SIGTERM), f"make, SIGTERM: exit {status}")
    stopped_on_terminal(c, term, where, signal.SIGTERM, "80x25 after SIGTERM to make")
    term = Terminal(80, 25, [f"ARGS=--store {where}"], program=make)
    c.expect(term.wait_for("Esc=Exit", BOOT_LIMIT), "make, closed terminal: the page never showed")
    status = term.hang_up(30)
    c.expect(status not in (0, None), f"make, closed terminal: exit {status}")
    c.expect(not qemus(where), "make, closed terminal: QEMU still runs on the store")
    c.expect(lock_free(where), "make, closed terminal: the store is still locked")


def slow_qemu(c, where):
    """A QEMU that takes long to start (a loaded machine): the relay waits for its console and
    the page opens; Ctrl-] still ends the run with status 0."""
    fake = os.path.join(where, "bin")
    os.makedirs(fake)
    with open(os.path.join(fake, "qemu-system-x86_64"), "w") as f:
        f.write(f"#!/bin/sh\nsleep 12\nexec {shutil.which('qemu-system-x86_64')} \"$@\"\n")
    os.chmod(os.path.join(fake, "qemu-system-x86_64"), 0o755)
    env = dict(os.environ, PATH=fake + os.pathsep + os.environ["PATH"])
    term = Terminal(80, 25, ["--store", where, "--fresh"], env=env)
    c.expect(term.wait_for(page_drawn, BOOT_LIMIT), "a QEMU slow to start: the page never showed")
    if term.status is None:
        term.send(QUIT)
    status = term.finish()
    c.expect(status == 0, f"a QEMU slow to start: exit status {status} after Ctrl-]")


def lock_outlives_the_run(c, where):
    """A run killed outright (SIGKILL: nothing of it runs again) leaves its QEMU running: the
    store stays locked for as long as that QEMU lives, and the refusal names it."""
    fake = os.path.join(where, "bin")
    os.makedirs(fake)
    pid_file = os.path.join(where, "qemu.pid")
    with open(os.path.join(fake, "qemu-system-x86_64"), "w") as f:
        f.write(f"#!/bin/sh\necho $$ > {pid_file}\nexec sleep 120\n")
    os.chmod(os.path.join(fake, "qemu-system-x86_64"), 0o755)
    env = dict(os.environ, PATH=fake + os.pathsep + os.environ["PATH"])
    first = subprocess.Popen(["sh", RUN, "--store", where, "--headless", "--timeout", "100"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    end = time.monotonic() + 30
    while not os.path.exists(pid_file) and time.monotonic() < end:
        time.sleep(0.1)
    time.sleep(0.5)
    with open(pid_file) as f:
        qemu = int(f.read())
    first.kill()
    first.wait()
    try:
        c.expect(alive(qemu), "the stand-in QEMU ended with its run: nothing to check")
        second = subprocess.run(["sh", RUN, "--store", where, "--headless", "--timeout", "5"], stdin=subprocess.DEVNULL,
                                capture_output=True, text=True, timeout=60, env=env)
        said = (second.stdout + second.stderr).strip().splitlines()
        c.expect(second.returncode == 1, f"a second run while the first one's QEMU runs: exit {second.returncode}")
        c.expect(len(said) == 1 and "in use" in said[0] and f"QEMU (pid {qemu})" in said[0],
                 f"the second run does not name the QEMU that holds the store: {said}")
    finally:
        os.kill(qemu, signal.SIGKILL)
    end = time.monotonic() + 10
    while alive(qemu) and time.monotonic() < end:
        time.sleep(0.1)
    c.expect(lock_free(where), "the store is still locked after its QEMU ended")


def headless_through_make(c, where, saved):
    """make run ARGS=... without a terminal: options passed on, names beside the bytes as the page
    shows them, and the kept store left as it was."""
    shutil.copy(os.path.join(saved, "vars.fd"), os.path.join(where, "vars.fd"))
    with open(os.path.join(where, "vars.fd"), "rb") as f:
        before = hashlib.sha256(f.read()).hexdigest()
    # What make may still build prints its own lines: build first, then look at the run's output.
    subprocess.run(["make", "-s", "ovmf-image"], cwd=ovmf.ROOT, stdin=subprocess.DEVNULL, capture_output=True, timeout=600)
    done = subprocess.run(["make", "-s", "run", f"ARGS=--store {where}"], cwd=ovmf.ROOT, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=300)
    out = done.stdout
    c.expect(done.returncode == 0, f"make run headless: exit {done.returncode}: {done.stderr.strip()[-300:]}")
    with open(os.path.join(where, "vars.fd"), "rb") as f:
        c.expect(hashlib.sha256(f.read()).hexdigest() == before, "a headless run changed the kept store")
    c.expect("before this boot: 00 00 00 00 00" in out, "headless: the kept store's record is not the one it booted")
    for prompt in PROMPTS:
        shown = re.search(re.escape(prompt) + r"\s+<([^>]*)>", out)
        named = re.search(r"^  " + re.escape(prompt) + r" = (.*?)(  \(was .*\))?$", out, re.M)
        c.expect(shown and named and shown.group(1).strip() == named.group(1).strip(),
                 f"headless: {prompt} on the page {shown and shown.group(1)!r}, in the summary {named and named.group(1)!r}")
    c.expect("TARNEL-" not in out and "exit 33" not in out, "headless: harness lines or the debug-exit code in the output")
    absolute = [line for line in out.splitlines() if ovmf.ROOT in line]
    c.expect(not absolute, f"headless: absolute paths in the output: {absolute[:2]}")
    fresh = subprocess.run(["make", "-s", "run", f"ARGS=--store {where} --fresh"], cwd=ovmf.ROOT,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    c.expect("before this boot: none" in fresh.stdout, "make run ARGS=--fresh did not start from an empty store")


def missing_pieces(c, where):
    """No QEMU, no image: one line naming it and the command that brings it; a QEMU that dies or
    hangs: one line saying so; --help says how to stop and the size needed."""
    bin_dir = os.path.join(where, "bin")
    os.makedirs(bin_dir)
    for program, path in (("python3", os.path.realpath(sys.executable)), ("dirname", shutil.which("dirname"))):
        os.symlink(path, os.path.join(bin_dir, program))
    # A QEMU that dies at once, and one that hangs.
    fake = {}
    for name, body in (("dies", "exit 1"), ("hangs", "exec sleep 30")):
        fake[name] = os.path.join(where, name)
        os.makedirs(fake[name])
        with open(os.path.join(fake[name], "qemu-system-x86_64"), "w") as f:
            f.write(f"#!/bin/sh\n{body}\n")
        os.chmod(os.path.join(fake[name], "qemu-system-x86_64"), 0o755)
    path = os.environ["PATH"]
    # Missing pieces stop the run before it boots: all it says is one line. A QEMU that fails gets
    # as far as the summary, and the failure is the one line on stderr.
    cases = [
        ("no QEMU", dict(os.environ, PATH=bin_dir), [], "all", ["qemu-system-x86_64", "apt-get install"]),
        ("no image", dict(os.environ, TARNEL_DRIVER_IMAGE=os.path.join(where, "none.efi")), [], "all",
         ["image", "make firmware"]),
        ("QEMU dies", dict(os.environ, PATH=fake["dies"] + ":" + path), [], "stderr",
         ["QEMU ended", "before the harness finished"]),
        ("QEMU hangs", dict(os.environ, PATH=fake["hangs"] + ":" + path), ["--timeout", "2"], "stderr",
         ["did not finish within 2 s"]),
    ]
    for name, env, extra, where_said, words in cases:
        done = subprocess.run(["/bin/sh", RUN, "--store", where, "--headless"] + extra, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60, env=env)
        said = (done.stderr if where_said == "stderr" else done.stdout + done.stderr).strip().splitlines()
        c.expect(done.returncode != 0, f"{name}: exit 0")
        c.expect(len(said) == 1 and all(word in said[0] for word in words), f"{name}: not one line saying so: {said}")
        c.expect("Traceback" not in done.stdout + done.stderr, f"{name}: a Python traceback")
    helped = subprocess.run(["sh", RUN, "--help"], capture_output=True, text=True, timeout=30)
    c.expect(helped.returncode == 0 and "Ctrl-]" in helped.stdout and "80x25" in helped.stdout,
             "--help does not say how to stop and the size needed")


def front_page(c, where):
    """--setup on 80x24: the firmware's front page fitted like the page (its footer in sight),
    Device Manager and back with a lone Esc, Continue ends the run with status 0."""
    term = Terminal(80, 24, ["--store", where, "--fresh", "--setup"])
    c.expect(term.wait_for(lambda text: "Continue" in text and "=Select Entry" in text, BOOT_LIMIT), "front page: not on the screen with its footer")
    term.settle()
    c.saw(term, "80x24 front page")
    c.clean_screen(term, "80x24 front page")
    c.expect(term.press(DOWN + ENTER, "Press ESC to exit"), "front page: Device Manager did not open")
    c.saw(term, "80x24 Device Manager")
    c.clean_screen(term, "80x24 Device Manager")
    term.settle()
    back, took = term.lone_esc(lambda text: "Continue" in text and "Press ESC to exit" not in text)
    c.expect(back, "front page: a lone Esc did not leave Device Manager")
    c.expect(took < ESC_LIMIT, f"front page: a lone Esc took {took:.1f} s to leave Device Manager")
    c.expect(term.press(DOWN * 3 + ENTER, "The page was left"), "front page: Continue did not end the run")
    status = term.finish()
    c.saw(term, "80x24 after the front page")
    c.expect(status == 0, f"front page: exit status {status} after Continue")
    c.expect("Continue" not in term.text() and "Device Manager" not in term.text(), "front page: its remains on the screen")
    c.raw_stream(term)


def secure_boot(c, where):
    """--secure-boot on 100x31: the banner and the summary say Secure Boot enforces, a fresh store
    with keys is not called empty, a save is kept in the run's own store; a plain run refuses that
    store and a Secure Boot run refuses a plain one, each with one line and before any boot."""
    term = Terminal(100, 31, ["--store", where, "--secure-boot"])
    c.expect(term.wait_for(page_drawn, BOOT_LIMIT), "--secure-boot: the page never showed")
    term.settle()
    c.saw(term, "--secure-boot page")
    c.page(term, "--secure-boot page")
    c.expect("under enforcing Secure Boot" in term.raw.decode("utf-8", "replace"),
             "--secure-boot: the banner does not say Secure Boot enforces")
    disable_apei_support(c, term, "--secure-boot")
    c.expect(term.press(F10, "Save configuration changes?"), "--secure-boot: F10's dialog is not on the screen")
    c.expect(term.press(b"y", lambda text: "Save configuration" not in text), "--secure-boot: the dialog stayed after Y")
    term.settle()
    term.send(ESC)
    status = term.finish()
    c.saw(term, "--secure-boot after the page")
    text = term.text()
    c.expect(status == 0, f"--secure-boot: exit status {status} after a good run")
    c.expect("Secure Boot: enforcing (SecureBoot 1, SetupMode 0)" in text, "--secure-boot: the summary does not say it enforced")
    c.expect("before this boot: none (a store with the test keys" in text and "empty store" not in text,
             "--secure-boot: a fresh store with keys is not told as such")
    c.expect("APEI Support = Disable" in text, "--secure-boot: the summary does not name the saved setting")
    c.raw_stream(term)
    plain = os.path.join(where, "plain")
    os.makedirs(plain)
    shutil.copy("/usr/share/OVMF/OVMF_VARS_4M.fd", os.path.join(plain, "vars.fd"))
    for name, args, words in (("a plain run on its store", ["--store", where], "holds Secure Boot keys"),
                              ("--secure-boot on a plain store", ["--store", plain, "--secure-boot"], "holds no Secure Boot keys")):
        # A run that went ahead would wait at the boot manager: its own limit ends it.
        done = subprocess.run(["sh", RUN, "--headless", "--timeout", "20"] + args, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60)
        said = (done.stdout + done.stderr).strip().splitlines()
        c.expect(done.returncode == 1 and len(said) == 1 and words in said[0], f"{name}: not refused in one line: {said}")
    kept = subprocess.run(["sh", RUN, "--headless", "--store", where, "--secure-boot"], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=240)
    c.expect(kept.returncode == 0 and "before this boot: 00 00 00 00 00" in kept.stdout
             and "Secure Boot: enforcing" in kept.stdout and "under enforcing Secure Boot" in kept.stdout,
             f"--secure-boot headless on the kept store: exit {kept.returncode}: {kept.stdout[-400:]}{kept.stderr[-200:]}")


def record_names(c, where):
    """The summary's names for a record's bytes: each field at its offset, the two-byte field
    little-endian, a value no option has and a short record said as such."""
    import run
    cases = [
        ("01 00 00 00 00", ["Enable", "Disable", "ROM Space under 1/4", "UEFI 2.2"]),
        ("00 20 00 02 01", ["Disable", "MEMORY_UE_FATAL", "ROM Space under 1/2", "UEFI 2.3.1"]),
        ("01 00 01 03 00", ["Enable", "PCIE_UE_FATAL", "Every time When Error Occur", "UEFI 2.2"]),
        ("07 01 00 09 01", ["0x7 (no such option)", "0x1 (no such option)", "0x9 (no such option)", "UEFI 2.3.1"]),
        ("01 08", ["Enable", "(missing from the record)", "(missing from the record)", "(missing from the record)"]),
    ]
    for data, values in cases:
        want = [f"{prompt} = {value}" for prompt, value in zip(PROMPTS, values)]
        got = run.named(data)
        c.expect(got == want, f"names of {data}: {got}, want {want}")
    lines = run.store_lines([{"status": "Success", "data": "01 00 00 00 00"}, {"status": "Success", "data": "00 00 00 00 00"}], 1)
    c.expect("  APEI Support = Disable  (was Enable)" in lines and "  Defrag Level = ROM Space under 1/4" in lines,
             f"a changed setting is not shown with what it was: {lines}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    # Words pick the runs whose names hold one of them (the two runs on the saved store need the
    # 80x24 save before them).
    parser.add_argument("words", nargs="*", help="run only the tests whose names hold one of these")
    parser.add_argument("--verbose", action="store_true", help="every screen the checks looked at, pass or fail")
    # Each run boots QEMU, one busy core under TCG: half the cores leave room for the rest.
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2),
                        help="runs at a time within a phase (default: half the cores)")
    args = parser.parse_args()
    verbose, words = args.verbose, args.words
    os.makedirs(WORK, exist_ok=True)
    saved = store("saved")
    # Boots of different stores run side by side; make (which may rebuild what the boots copy)
    # runs alone.
    phases = [
        [("80x24: save through F10's dialog", small_terminal_save, saved),
         ("132x40 and the lock", large_terminal_lock, store("large")),
         ("a broken image", broken_image, store("broken")),
         ("missing pieces, a failing QEMU and --help", missing_pieces, store("missing")),
         ("the summary's names of record bytes", record_names, None),
         ("a corrupt kept store, headless", lambda c, where: corrupt_store(c, where, False), store("corrupt")),
         ("a corrupt kept store, on a terminal", lambda c, where: corrupt_store(c, where, True),
          store("corrupt-terminal")),
         ("a person's directories in --store", foreign_directories, None),
         ("the lock outlives a killed run while its QEMU lives", lock_outlives_the_run, store("killed")),
         ("--setup: the front page on 80x24", front_page, store("setup")),
         ("a QEMU slow to start", slow_qemu, store("slow")),
         ("--secure-boot: its own store, enforcing", secure_boot, store("secure-boot"))],
        [("headless through make ARGS", lambda c, where: headless_through_make(c, where, saved), store("headless"))],
        [("100x31: the kept store, then Ctrl-]", kept_store_stop, saved),
         ("make run stopped: SIGTERM to make, the terminal closed", make_stops, store("make-stops"))],
    ]
    phases[0] += [(what, lambda c, where, signum=signum, place=place, want=want: signal_stop(c, where, signum, place, want),
                   store(f"signal-{signal.Signals(signum).name}")) for what, signum, place, want in SIGNALS]
    results = []

    def one(run):
        name, test, where = run
        c = Checks(name)
        started = time.monotonic()
        try:
            test(c, where)
        except Exception as error:   # a broken test is a failure, never a pass
            c.failures.append(f"{type(error).__name__}: {error}")
        return c, time.monotonic() - started

    # The runs of a phase side by side, at most --jobs at a time; the verdicts in the table's order.
    for phase in phases:
        picked = [run for run in phase if not words or any(word in run[0] for word in words)]
        with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
            results += pool.map(one, picked)
    failed = 0
    for c, seconds in results:
        print(f"{'ok  ' if not c.failures else 'FAIL'} {c.name} ({seconds:.1f} s)")
        for note in c.notes:
            print(f"     {note}")
        for failure in c.failures:
            print(f"     {failure}")
        failed += 1 if c.failures else 0
        if c.failures or verbose:
            for when, text in c.seen:
                print(f"     -- {when}:")
                for row in text.splitlines():
                    print("     |" + row.rstrip())
    print(f"make run tests: {len(results) - failed} of {len(results)} passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
