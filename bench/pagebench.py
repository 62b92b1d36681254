"""Pieces the end-to-end benchmarks share: the real program's console
window under Xvfb and WebKitWebDriver (through the tests' harness), the
maker's origin on 127.0.0.1, local peers that stream a known text, the
processes' resident memory, and min/median/max summaries."""

import os
import statistics
import sys
import threading
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness import Display, Session, program, wait_until  # noqa: E402,F401
from console_page import CONSOLE_TITLE  # noqa: E402,F401
from flood_support import StreamPeer, program_pid, rss_mib, web_processes  # noqa: E402,F401

MiB = 1 << 20


def serve_maker_origin():
    """Serves the maker's origin on 127.0.0.1 for the rest of the run, as
    the tests do: the program's main window shows it (online), as it would
    on a user's desktop, and the programs started afterwards are told its
    port. Needs a build with the test settings (scripts/bench makes one)."""
    from harness import binary_dir
    with open(os.path.join(binary_dir(), "CMakeCache.txt")) as f:
        cert = next((line.split("=", 1)[1].strip() for line in f if line.startswith("ORV_TEST_TRUSTED_CERT:")), "")
    if not cert:
        raise SystemExit("the build has the shipped maker's origin, which is not on this machine: "
                         "build it with scripts/bench (the test settings)")
    os.environ.setdefault("ORV_TEST_TLS_DIR", os.path.dirname(cert))
    from shell_maker_server import MakerServer
    return MakerServer().__enter__()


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


class ProgramProcesses:
    """The program that the driver started and its web processes."""

    def __init__(self, session, binary):
        self.pid = wait_until(lambda: program_pid(session, binary), timeout=30, message="the program's process")

    def sample(self):
        return rss_mib(self.pid), sum(rss_mib(p) for p in web_processes(self.pid))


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
