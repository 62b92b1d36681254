"""Pieces for floods: a peer on 127.0.0.1 that writes a known stream as
fast as it is taken, and the resident memory of the program under test and
its web processes."""

import os
import socket
import threading
import time


class StreamPeer:
    """Accepts one connection on 127.0.0.1 and writes `chunk` again and
    again: `repeats` times, then it closes its side and waits for the client
    to close, or (repeats None) until the connection goes. With `hold`,
    nothing is sent before go.set(). `sent` counts what the kernel took;
    `finished` is set once the connection is over."""

    def __init__(self, chunk, repeats=None, hold=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.chunk = chunk
        self.repeats = repeats
        self.sent = 0
        self.blocked_since = None  # monotonic time a send has been waiting since
        self.go = threading.Event()
        if not hold:
            self.go.set()
        self.finished = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.sock.accept()
            self.go.wait()
            view = memoryview(self.chunk)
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
                while conn.recv(65536):
                    pass
        except OSError:
            pass
        finally:
            self.blocked_since = None
            self.finished.set()

    def stalled(self, quiet=1.5):
        """True when the peer has sent nothing more for `quiet` seconds and
        is not done."""
        before = self.sent
        time.sleep(quiet)
        return self.sent == before and not self.finished.is_set()

    def close(self):
        self.sock.close()


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def children(pid):
    out = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if parent_of(entry) == pid:
                    out.append(int(entry))
            except (OSError, IndexError, ValueError):
                continue
    return out


def program_pid(session, binary):
    """The process of `binary` that the session's driver started, or None."""
    real = os.path.realpath(binary)
    for pid in children(session.driver.pid):
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == real:
                return pid
        except OSError:
            continue
    return None


def web_processes(pid):
    out = []
    for child in children(pid):
        try:
            with open(f"/proc/{child}/comm") as f:
                if f.read().startswith("WebKit"):
                    out.append(child)
        except OSError:
            continue
    return out


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0
