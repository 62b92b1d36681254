"""Pieces the end-to-end benchmarks share: the real program's console
window under Xvfb and WebKitWebDriver (through the tests' harness), local
peers that stream a known text, the processes' resident memory, and
min/median/max summaries."""

import os
import socket
import statistics
import sys
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness import Display, Session, program, wait_until  # noqa: E402,F401
from console_page import CONSOLE_TITLE  # noqa: E402,F401

MiB = 1 << 20


def terminal_lines(mib=1, colour=True, crlf=True):
    """`mib` MiB of what a busy device prints: interface tables, with colour
    escapes and CR LF line ends unless told otherwise. No byte 255, so
    nothing of it is Telnet protocol, and no byte 2."""
    out = bytearray()
    n = 0
    end = "\r\n" if crlf else "\n"
    while len(out) < mib * MiB:
        name = ("\x1b[32mGigabitEthernet0/%d\x1b[0m" if colour else "GigabitEthernet0/%d") % (n % 48)
        out += ("%s    up      up     10.0.%d.1   in %08d pkts  out 87654321 pkts  errors 0%s"
                % (name, n % 250, n, end)).encode()
        n += 1
    return bytes(out[: mib * MiB])


def crc_of_repeats(chunk, length):
    """CRC-32 of the first `length` bytes of `chunk` repeated."""
    crc = 0
    whole, rest = divmod(length, len(chunk))
    for _ in range(whole):
        crc = zlib.crc32(chunk, crc)
    return zlib.crc32(chunk[:rest], crc)


class StreamPeer:
    """Accepts one connection on 127.0.0.1 and writes `chunk` again and
    again: `repeats` times and then closes, or (repeats None) until the
    connection goes; with `hold`, only once go is set. `sent` counts what the kernel took."""

    def __init__(self, chunk, repeats=None, hold=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.chunk = chunk
        self.repeats = repeats
        self.sent = 0
        self.blocked_since = None  # monotonic time a send has been waiting since
        self.finished = threading.Event()
        self.go = threading.Event()  # with hold, nothing is sent before go.set()
        if not hold:
            self.go.set()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.sock.accept()
        self.go.wait()
        view = memoryview(self.chunk)
        try:
            with conn:
                n = 0
                while self.repeats is None or n < self.repeats:
                    off = 0
                    while off < len(view):
                        self.blocked_since = time.monotonic()
                        w = conn.send(view[off:])
                        self.blocked_since = None
                        off += w
                        self.sent += w
                    n += 1
                conn.shutdown(socket.SHUT_WR)
                # Wait for the client to close, so that all is read.
                while conn.recv(65536):
                    pass
        except OSError:
            pass
        finally:
            self.blocked_since = None
            self.finished.set()

    def close(self):
        self.sock.close()


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[1]) == pid:
                out.append(int(entry))
        except (OSError, IndexError, ValueError):
            continue
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


class ProgramProcesses:
    """The program that the driver started and its web processes."""

    def __init__(self, session, binary):
        real = os.path.realpath(binary)

        def find():
            for pid in children(session.driver.pid):
                try:
                    if os.path.realpath(f"/proc/{pid}/exe") == real:
                        return pid
                except OSError:
                    continue
            return None
        self.pid = wait_until(find, timeout=30, message="the program's process")

    def web(self):
        return [p for p in children(self.pid) if comm(p).startswith("WebKit")]

    def sample(self):
        return rss_mib(self.pid), sum(rss_mib(p) for p in self.web())


class Sampler:
    """Samples the resident memory of the program and its web processes
    every second in a thread of its own."""

    def __init__(self, procs):
        self.procs = procs
        self.samples = []  # (seconds since start, program MiB, web MiB)
        self.stop = threading.Event()
        self.start = time.monotonic()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            prog, web = self.procs.sample()
            self.samples.append((time.monotonic() - self.start, prog, web))
            self.stop.wait(1.0)

    def finish(self):
        self.stop.set()
        self.thread.join()
        return self.samples


def spread(values):
    """min / median / max of a list of numbers."""
    return min(values), statistics.median(values), max(values)


def fmt(values, unit="", digits=1):
    lo, mid, hi = spread(values)
    return f"{lo:.{digits}f} / {mid:.{digits}f} / {hi:.{digits}f}{unit} (min/median/max of {len(values)})"


def open_console(binary, args=("--console",), env=None):
    display = Display()
    session = Session(display.name, binary, args=list(args), env=env)
    session.wait_for_window(lambda s: s.title() == CONSOLE_TITLE)
    return display, session
