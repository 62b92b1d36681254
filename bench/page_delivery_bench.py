#!/usr/bin/env python3
"""Page delivery: how many session events per second, and how many MB/s of
payload, reach a listener in the real console window's web view while a
Telnet session floods (no terminal widget: the listener only counts), and
the largest number of events handed to the page in one script evaluation.

The program runs under Xvfb and WebKitWebDriver through the end-to-end
harness; the device is a local server that streams terminal text and then
closes. Environment: ORV_BINARY_DIR (the build with src/orvanel),
ORV_PAGE_BENCH_MIB (stream size, default 64)."""

import os
import socket
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from harness import Display, Session, program, wait_until  # noqa: E402

CONSOLE_TITLE = "Orvanel Console (Beta)"

# Counts what arrives. Callbacks of one script evaluation run before its
# microtasks, so a microtask marks the end of one delivered batch.
LISTEN = """
const done = arguments[arguments.length - 1];
const st = window.__stats = {events: 0, data: 0, payload: 0, batches: 0, maxBatch: 0,
                             cur: 0, inBatch: false, first: null, last: null, closed: null};
window.__ORV_IPC__.listen('console://event', e => {
  const now = performance.now();
  if (!st.inBatch) {
    st.inBatch = true;
    st.batches++;
    st.cur = 0;
    queueMicrotask(() => { st.inBatch = false; });
  }
  st.cur++;
  if (st.cur > st.maxBatch) st.maxBatch = st.cur;
  st.events++;
  const p = e.payload;
  if (p.type === 'data') {
    st.data++;
    // {"b64":"…","id":N,"type":"data"}
    st.payload += p.b64.length + 30 + String(p.id).length;
    if (st.first === null) st.first = now;
    st.last = now;
  } else if (p.type === 'closed') {
    st.closed = p;
  }
}).then(() => done('ok'), e => done('error: ' + e));
"""

STATS = "const s = window.__stats; return s.closed ? s : null;"


def terminal_text():
    lines = []
    size = 0
    n = 0
    while size < (1 << 20):
        line = ("\x1b[32mGigabitEthernet0/%d\x1b[0m    up      up     10.0.%d.1   "
                "in 12345678 pkts  out 87654321 pkts  errors 0\r\n") % (n % 48, n % 250)
        lines.append(line)
        size += len(line)
        n += 1
    return "".join(lines).encode()[: 1 << 20]


class StreamServer:
    """Accepts one connection on 127.0.0.1, writes `mib` MiB, closes."""

    def __init__(self, mib):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.mib = mib
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.sock.accept()
        chunk = terminal_text()
        with conn:
            for _ in range(self.mib):
                conn.sendall(chunk)
            conn.shutdown(socket.SHUT_WR)

    def close(self):
        self.sock.close()


def main():
    mib = int(os.environ.get("ORV_PAGE_BENCH_MIB", "64"))
    display = Display()
    session = None
    server = StreamServer(mib)
    try:
        session = Session(display.name, program("src/orvanel"), args=["--console"])
        session.wait_for_window(lambda s: s.title() == CONSOLE_TITLE)
        if session.execute_async(LISTEN) != "ok":
            raise SystemExit("could not listen to console://event")
        reply = session.invoke("console_connect",
                               {"req": {"kind": "telnet", "host": "127.0.0.1", "port": server.port}})
        if "ok" not in reply:
            raise SystemExit(f"console_connect failed: {reply}")
        started = time.monotonic()
        stats = wait_until(lambda: session.execute(STATS), timeout=600, interval=0.2,
                           message="the session did not close")
        wall = time.monotonic() - started
        closed = stats["closed"]
        if closed["bytes_in"] != mib << 20:
            raise SystemExit(f"the session read {closed['bytes_in']} bytes of {mib << 20}")
        seconds = (stats["last"] - stats["first"]) / 1000.0
        print(f"stream                  {mib} MiB of terminal text, closed with {closed['reason']!r}")
        print(f"events delivered        {stats['events']} ({stats['data']} data)")
        print(f"script evaluations      {stats['batches']}")
        print(f"largest batch           {stats['maxBatch']} events in one evaluation")
        print(f"first to last data      {seconds:.3f} s (connect to closed seen: {wall:.3f} s)")
        print(f"events per second       {stats['data'] / seconds:.0f}")
        print(f"payload MB/s            {stats['payload'] / seconds / 1e6:.1f}")
        print(f"device MB/s             {(mib << 20) / seconds / 1e6:.1f}")
    finally:
        if session is not None:
            session.close()
        server.close()
        display.close()


if __name__ == "__main__":
    main()
