#!/usr/bin/env python3
"""The console page's terminal under a flood, in the real program: a Telnet
device streams terminal text, the page decodes every "data" event and
writes it into its xterm.js terminal, acknowledging each chunk from the
terminal's write callback. Measured beside it, in the same web view and
the same terminal: a page script writing the same bytes straight into
xterm.js, fed as fast as the terminal takes them (the reference).

Printed per run and as min / median / max: MB/s into the terminal through
the page and for the reference, and their ratio; then, on an endless
stream, the resident memory of the program and its web process while the
flood goes on, and how long Disconnect takes to end the session.

Environment: ORV_BINARY_DIR (the build with src/orvanel), ORV_TERM_BENCH_MIB
(stream size per run, default 32), ORV_TERM_BENCH_RUNS (default 5)."""

import base64
import os
import socket
import sys
import threading
import time

from pagebench import (MiB as BLOCK, Display, ProgramProcesses, Session, fmt, program, serve_maker_origin,
                       terminal_lines, wait_until)
from console_page import Page  # noqa: E402


class StreamServer:
    """Accepts connections on 127.0.0.1; writes `mib` MiB to each (forever
    when mib is None), then closes it."""

    def __init__(self, mib):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.mib = mib
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        chunk = terminal_lines(1)
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                try:
                    n = 0
                    while self.mib is None or n < self.mib:
                        conn.sendall(chunk)
                        n += 1
                    conn.shutdown(socket.SHUT_WR)
                    conn.recv(1)
                except OSError:
                    pass

    def close(self):
        self.sock.close()


# Counts what the page received, beside the page's own listener.
WATCH = """
const done = arguments[arguments.length - 1];
const st = window.__bench = {bytes: 0, events: 0, first: null, closed: null};
window.__ORV_IPC__.listen('console://event', e => {
  const p = e.payload;
  if (p.type === 'data') {
    if (st.first === null) st.first = performance.now();
    st.bytes += (p.b64.length / 4) * 3 - (p.b64.endsWith('==') ? 2 : p.b64.endsWith('=') ? 1 : 0);
    st.events++;
  } else if (p.type === 'closed') {
    st.closed = p;
  }
}).then(() => done('ok'), e => done('error: ' + e));
"""

RESET = "term.reset(); const st = window.__bench; st.bytes = 0; st.events = 0; st.first = null; st.closed = null;"

# When the terminal has written everything it was given: ms since the first
# data event.
DRAINED = """
const done = arguments[arguments.length - 1], st = window.__bench;
if (!st.closed) { done(null); return; }
term.write('', () => done({ms: performance.now() - st.first, bytes: st.bytes, events: st.events,
                           closed: st.closed}));
"""

# The reference: the same bytes written by a page script in chunks of the
# size the session delivered, with the next chunk given whenever less than
# 1 MiB waits inside the terminal (xterm.js's own advice for flow control).
REFERENCE = """
const block = Uint8Array.fromBase64 ? Uint8Array.fromBase64(arguments[0])
  : Uint8Array.from(atob(arguments[0]), c => c.charCodeAt(0));
const total = arguments[1], chunk = arguments[2], done = arguments[arguments.length - 1];
term.reset();
let offset = 0, pending = 0, written = 0;
const t0 = performance.now();
function feed() {
  while (offset < total && pending < (1 << 20)) {
    const at = offset % block.length, n = Math.min(chunk, block.length - at, total - offset);
    const piece = block.subarray(at, at + n);
    offset += n;
    pending += n;
    term.write(piece, () => {
      pending -= n;
      written += n;
      if (written === total) done(performance.now() - t0);
      else feed();
    });
  }
}
feed();
"""


def connect(page, port):
    page.s.execute(RESET)
    page.fill("port", str(port))
    page.connect()


def main():
    serve_maker_origin()
    mib = int(os.environ.get("ORV_TERM_BENCH_MIB", "32"))
    runs = int(os.environ.get("ORV_TERM_BENCH_RUNS", "5"))
    total = mib * BLOCK
    display = Display()
    session = None
    server = StreamServer(mib)
    endless = StreamServer(None)
    try:
        session = Session(display.name, program("src/orvanel"), args=["--console"])
        page = Page(session, record=False)
        session.execute("localStorage.setItem('kelvo.console.native.authAck.v1', new Date().toISOString());"
                        "sessionStorage.setItem('kelvo.console.native.telnetAck.v1', '1');")
        if session.execute_async(WATCH) != "ok":
            raise SystemExit("could not listen to console://event")
        print(f"base64 decoding          {session.execute('return typeof Uint8Array.fromBase64')}")
        page.kind("telnet")
        page.fill("host", "127.0.0.1")
        block64 = base64.b64encode(terminal_lines(1)).decode()

        page_rates, ref_rates, ratios = [], [], []
        for run in range(runs):
            connect(page, server.port)
            r = wait_until(lambda: session.execute_async(DRAINED), timeout=900, interval=0.2,
                           message="the session did not end")
            if r["closed"]["bytes_in"] != total or r["bytes"] != total:
                raise SystemExit(f"lost bytes: device sent {total}, session read {r['closed']['bytes_in']}, "
                                 f"page received {r['bytes']}")
            chunk = max(1, r["bytes"] // r["events"])
            page_rate = total / (r["ms"] / 1000) / 1e6
            ref_ms = session.execute_async(REFERENCE, block64, total, chunk)
            ref_rate = total / (ref_ms / 1000) / 1e6
            page_rates.append(page_rate)
            ref_rates.append(ref_rate)
            ratios.append(page_rate / ref_rate)
            print(f"run {run + 1}: page {page_rate:7.1f} MB/s ({r['events']} events, {chunk} B each)   "
                  f"reference {ref_rate:7.1f} MB/s   ratio {page_rate / ref_rate:.2f}")
        print(f"{mib} MiB per run, {runs} runs")
        print(f"through the page  {fmt(page_rates, ' MB/s')}")
        print(f"reference         {fmt(ref_rates, ' MB/s')}")
        print(f"ratio             {fmt(ratios, digits=2)}")

        # An endless flood: memory while it goes on, then Disconnect.
        session.execute(RESET)
        page.fill("port", str(endless.port))
        page.connect()
        wait_until(lambda: session.execute("return window.__bench.bytes") > 0, message="no data")
        procs = ProgramProcesses(session, program("src/orvanel"))
        samples = []
        for _ in range(10):
            time.sleep(1)
            samples.append(procs.sample())
        received = session.execute("return window.__bench.bytes")
        print(f"endless flood: {received / 1e6:.0f} MB into the terminal in 10 s; resident MiB each second, "
              f"program: {' '.join(f'{a:.0f}' for a, _ in samples)}; web processes: "
              f"{' '.join(f'{b:.0f}' for _, b in samples)}")
        t0 = time.monotonic()
        page.click("#btn-disconnect")
        wait_until(lambda: session.execute("return window.__bench.closed"), timeout=60, interval=0.01,
                   message="Disconnect did not end the session")
        print(f"Disconnect to closed      {(time.monotonic() - t0) * 1000:.0f} ms (WebDriver round trips included)")
    finally:
        if session is not None:
            session.close()
        server.close()
        endless.close()
        display.close()


if __name__ == "__main__":
    main()
