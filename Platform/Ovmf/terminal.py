"""make run's terminal: joins a person's terminal to the firmware's serial console while the page
is open, and to nothing else.

What the harness prints for the runner (its protocol lines) stays in the run's log: the person
sees the page from the harness's page marker up to the first harness line after it. The firmware
draws in code page 437, the terminal wants UTF-8; a mode taller than the terminal loses its rows
below the terminal's last instead of scrolling the page; F9/F10 go in the firmware's spelling.
"""
import os
import re
import select
import socket
import termios
import time
import tty

QUIT_KEY = b"\x1d"   # Ctrl-]
QUIT_NAME = "Ctrl-]"
STOP_HINT = f"{QUIT_NAME} stops QEMU and ends the run"

# What a person's terminal sends for F9 and F10, and what the firmware's PC-ANSI terminal reads.
KEYS_TO_FIRMWARE = [(b"\x1b[20~", b"\x1b[U"), (b"\x1b[21~", b"\x1b[V"),
                    (b"\x1bOw", b"\x1b[U"), (b"\x1bOx", b"\x1b[V")]

# The firmware's terminal holds a lone Esc for about 2 s in case an escape sequence follows. Any
# further byte ends that wait at once; Ctrl-A means nothing to the browser, so a lone Esc goes out
# followed by it and reaches the browser at once.
ESC = b"\x1b"
ESC_FLUSH = b"\x01"
# How long a read ending in Esc waits for the rest of an escape sequence the terminal may split.
ESC_GRACE = 0.03

PAGE_MARK = b"TARNEL-PAGE\r\n"
HARNESS_LINE = b"TARNEL-"
MODE = re.compile(rb"TARNEL-RESULT mode .*?cols=(\d+) rows=(\d+)")
TOKEN = re.compile(rb"\x1b\[[0-9;:=?]*[@-~]|\x1b[^\[]|[^\x1b]+", re.S)
PLAIN = b"\x1b[0m"
CLEAR = b"\x1b[0m\x1b[2J\x1b[H"
# The window title carries the stop key too; the old title is pushed and popped around the page.
TITLE_PUSH, TITLE_POP = b"\x1b[22;0t", b"\x1b[23;0t"


def title(text):
    return b"\x1b]2;" + text.encode() + b"\x07"


class PageView:
    """The serial stream as the person's screen shows it (see the module's text). feed() takes
    bytes from the console and answers the bytes for the terminal."""

    def __init__(self, columns, rows):
        self.columns, self.rows = columns, rows
        self.state = "boot"   # boot -> page -> done
        self.boot_text = b""
        self.pending = b""
        self.row = self.column = 1
        self.mode = None      # (columns, rows) of the firmware's text mode, from the harness

    @property
    def spare_row(self):
        """The terminal row under the page where the stop line goes, or None when there is none."""
        if self.mode is None or self.mode[1] >= self.rows:
            return None
        return self.mode[1] + 1

    def hint(self):
        if self.spare_row is None:
            return b""
        text = f" {STOP_HINT}; Esc leaves the page, F10 then Y saves"[:self.columns - 1]
        return b"\x1b7\x1b[" + str(self.spare_row).encode() + b";1H\x1b[0m\x1b[2K" + text.encode() + b"\x1b8"

    def feed(self, data):
        if self.state == "done":
            return b""
        if self.state == "boot":
            self.boot_text += data
            at = self.boot_text.find(PAGE_MARK)
            if at < 0:
                return b""
            modes = MODE.findall(self.boot_text[:at])
            if modes:
                self.mode = (int(modes[-1][0]), int(modes[-1][1]))
            self.state = "page"
            data, self.boot_text = self.boot_text[at + len(PAGE_MARK):], b""
            out = [TITLE_PUSH, title(f"make run: APEI Configuration ({STOP_HINT})")]
            redraw_hint = True
        else:
            out = []
            redraw_hint = False
        data, self.pending = self.pending + data, b""
        at = 0
        while at < len(data):
            m = TOKEN.match(data, at)
            if m is None:
                self.pending = data[at:]   # an escape sequence cut by the read: wait for the rest
                break
            token, at = m.group(0), m.end()
            if token.startswith(ESC):
                if token.endswith(b"H") and token.startswith(b"\x1b["):
                    parts = token[2:-1].split(b";") + [b""]
                    self.row = int(parts[0]) if parts[0].isdigit() else 1
                    self.column = int(parts[1]) if parts[1].isdigit() else 1
                elif token.endswith(b"J"):
                    redraw_hint = True
                # "ESC[=3h" sets a PC screen mode: nothing a person's terminal knows.
                if (self.row <= self.rows or not token.endswith(b"H")) and not token.startswith(b"\x1b[="):
                    out.append(token)
                continue
            end = token.find(HARNESS_LINE)
            if end >= 0:
                out.append(self.text(token[:end]))
                out.append(self.close_page())
                return b"".join(out)
            # A harness line cut by the read: keep what may be its start until the next read.
            keep = next((n for n in range(len(HARNESS_LINE) - 1, 0, -1) if token.endswith(HARNESS_LINE[:n])), 0)
            if keep and at == len(data):
                self.pending = token[-keep:]
                token = token[:-keep]
            out.append(self.text(token))
        if redraw_hint:
            out.append(self.hint())
        return b"".join(out)

    def text(self, chunk):
        """Plain text at the cursor: what falls outside the firmware's mode or the terminal is
        left out, so it neither wraps nor scrolls the page."""
        columns = min(self.columns, self.mode[0]) if self.mode else self.columns
        rows = min(self.rows, self.mode[1]) if self.mode else self.rows
        shown = bytearray()
        for byte in chunk:
            if byte == 0x0D:
                self.column = 1
            elif byte == 0x0A:
                self.row += 1
            elif byte == 0x08:
                self.column = max(1, self.column - 1)
            else:
                if self.row <= rows and self.column <= columns:
                    shown.append(byte)
                self.column += 1
                continue
            if self.row <= rows:
                shown.append(byte)
        return bytes(shown).decode("cp437").encode("utf-8")

    def close_page(self):
        """The page's end: the title given back, plain colours, a clear screen."""
        self.state = "done"
        return title("") + TITLE_POP + CLEAR

    def close(self):
        """What the terminal needs when the run ends while the page is open."""
        return self.close_page() if self.state == "page" else b""


def to_firmware(keys):
    for theirs, ours in KEYS_TO_FIRMWARE:
        keys = keys.replace(theirs, ours)
    if keys.endswith(ESC):
        keys += ESC_FLUSH
    return keys


class Relay:
    """Joins the terminal (stdin/stdout, put in raw mode for the whole boot) to the console
    socket of a running QEMU. Outcome: stopped (the quit key), hung_up (the terminal went away),
    page_seen, page_done."""

    def __init__(self, columns, rows):
        self.view = PageView(columns, rows)
        self.stopped = False
        self.hung_up = False
        self.stdin = 0
        self.stdout = 1

    @property
    def page_seen(self):
        return self.view.state != "boot"

    @property
    def page_done(self):
        return self.view.state == "done" and not self.stopped

    def __enter__(self):
        self.saved = termios.tcgetattr(self.stdin)
        tty.setraw(self.stdin)
        return self

    def __exit__(self, *exc):
        # A terminal that was hung up takes neither: the run ends all the same.
        try:
            os.write(self.stdout, self.view.close() + PLAIN)
            termios.tcsetattr(self.stdin, termios.TCSADRAIN, self.saved)
        except (OSError, termios.error):
            pass
        return False

    def connect(self, path, proc, deadline):
        """The console socket, once QEMU has opened it; None when QEMU ended or the run is
        overdue first. No count of tries: a loaded machine may take QEMU long to start, and a
        relay that gave up would leave the run waiting on a page nobody sees."""
        while proc.poll() is None and not deadline(self):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                sock.connect(path)
                return sock
            except OSError:
                sock.close()
                time.sleep(0.05)
        return None

    def hang_up(self, proc):
        """The terminal is gone: nobody is left to see the page or to stop it, so the run ends
        as it would on the hang-up signal."""
        self.hung_up = True
        proc.kill()

    def run(self, boot, proc, deadline):
        """Relays until QEMU ends, the quit key is pressed or deadline() says the run is overdue."""
        sock = self.connect(boot.console, proc, deadline)
        if sock is None:
            if proc.poll() is None:
                proc.kill()
            return
        with sock, open(boot.serial, "ab") as log:
            while proc.poll() is None:
                if deadline(self):
                    proc.kill()
                    return
                ready, _, _ = select.select([sock, self.stdin], [], [], 0.2)
                if sock in ready:
                    data = sock.recv(65536)
                    if not data:
                        break
                    log.write(data)
                    log.flush()   # the runner reads the log as it grows, for the firmware's dead ends
                    try:
                        os.write(self.stdout, self.view.feed(data))
                    except OSError:   # EIO: the terminal was hung up
                        self.hang_up(proc)
                        return
                if self.stdin in ready:
                    try:
                        keys = os.read(self.stdin, 1024)
                    except OSError:
                        keys = b""
                    if not keys:
                        self.hang_up(proc)
                        return
                    if QUIT_KEY in keys or (not self.page_seen and b"\x03" in keys):   # Ctrl-C too, while booting
                        self.stopped = True
                        proc.kill()
                        return
                    if keys.endswith(ESC) and select.select([self.stdin], [], [], ESC_GRACE)[0]:
                        keys += os.read(self.stdin, 1024)
                    if self.page_seen and not self.view.state == "done":
                        sock.sendall(to_firmware(keys))
