#!/usr/bin/env python3
"""Telnet relay through the real event path, and page delivery.

The real program's console window under Xvfb and WebKitWebDriver; a local
peer streams ORV_PAGE_BENCH_MIB MiB (default 256) of coloured terminal text
and closes. The Telnet session reads it, the real sink builds every "data"
payload, the framework delivers the batches to the page, and a listener in
the page counts them (returning nothing, so each batch counts as consumed
at once). Beside it, in the same run and from the same kind of peer,
`socat -b 65536` copies the stream to /dev/null: the relay's target is at
least 0.5 of socat's rate.

Reported per repetition (ORV_BENCH_REPS, default 5), as min/median/max:
the device rate (the Telnet bytes read, first to last data event in the
page), the payload rate (the JSON text that reached the page, Base64 and
all), events per delivery and the largest batch.

Environment: ORV_BINARY_DIR (the build with src/orvanel)."""

import os
import statistics
import subprocess
import time

from pagebench import MiB, StreamPeer, fmt, open_console, program, serve_maker_origin, terminal_lines, wait_until

# Counts what arrives. Callbacks of one delivery run before its microtasks,
# so a microtask marks the end of one delivered batch.
LISTEN = """
const done = arguments[arguments.length - 1];
window.__reset = () => { window.__stats = {events: 0, data: 0, payload: 0, device: 0, batches: 0, maxBatch: 0,
                                           cur: 0, inBatch: false, first: null, last: null, closed: null}; };
window.__reset();
window.__ORV_IPC__.listen('console://event', e => {
  const st = window.__stats;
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
    const pad = p.b64.endsWith('==') ? 2 : p.b64.endsWith('=') ? 1 : 0;
    st.device += p.b64.length / 4 * 3 - pad;
    if (st.first === null) st.first = now;
    st.last = now;
  } else if (p.type === 'closed') {
    st.closed = p;
  }
}).then(() => done('ok'), e => done('error: ' + e));
"""

STATS = "const s = window.__stats; return s.closed ? s : null;"


def socat_seconds(chunk, repeats):
    peer = StreamPeer(chunk, repeats)
    try:
        start = time.monotonic()
        r = subprocess.run(["socat", "-b", "65536", "-u", f"TCP:127.0.0.1:{peer.port}", "OPEN:/dev/null"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seconds = time.monotonic() - start
        if r.returncode != 0:
            raise SystemExit(f"socat failed: {r.stderr.decode(errors='replace')}")
        if peer.sent != len(chunk) * repeats:
            raise SystemExit(f"socat took {peer.sent} bytes of {len(chunk) * repeats}")
        return seconds
    finally:
        peer.close()


def relay_once(s, chunk, repeats):
    peer = StreamPeer(chunk, repeats)
    try:
        s.execute("window.__reset();")
        reply = s.invoke("console_connect", {"req": {"kind": "telnet", "host": "127.0.0.1", "port": peer.port}})
        if "ok" not in reply:
            raise SystemExit(f"console_connect failed: {reply}")
        stats = wait_until(lambda: s.execute(STATS), timeout=900, interval=0.2, message="the session did not close")
        total = len(chunk) * repeats
        if stats["closed"]["bytes_in"] != total or stats["device"] != total:
            raise SystemExit(f"the session read {stats['closed']['bytes_in']} and the page got {stats['device']} "
                             f"bytes of {total}")
        return stats
    finally:
        peer.close()


def main():
    serve_maker_origin()
    mib = int(os.environ.get("ORV_PAGE_BENCH_MIB", "256"))
    reps = int(os.environ.get("ORV_BENCH_REPS", "5"))
    chunk = terminal_lines(1)
    display, s = open_console(program("src/orvanel"))
    try:
        if s.execute_async(LISTEN) != "ok":
            raise SystemExit("could not listen to console://event")
        relay_once(s, chunk, 4)  # warm-up: the page's code paths compiled
        socat, device, payload, per_eval, largest = [], [], [], [], []
        for _ in range(reps):
            socat.append(mib * MiB / socat_seconds(chunk, mib) / MiB)
            st = relay_once(s, chunk, mib)
            seconds = (st["last"] - st["first"]) / 1000.0
            device.append(st["device"] / seconds / MiB)
            payload.append(st["payload"] / seconds / MiB)
            per_eval.append(st["events"] / st["batches"])
            largest.append(st["maxBatch"])
        print(f"== Telnet relay through the real event path ({mib} MiB of terminal text per run)")
        print(f"  relay, device bytes     {fmt(device, ' MiB/s')}")
        print(f"  socat -b 65536          {fmt(socat, ' MiB/s')}")
        print(f"  relay / socat (medians) {statistics.median(device) / statistics.median(socat):.2f} (target 0.5)")
        print("== Page delivery (same runs)")
        print(f"  device bytes            {fmt(device, ' MiB/s')}")
        print(f"  payload bytes           {fmt(payload, ' MiB/s')}")
        print(f"  events per delivery     {fmt(per_eval, '', 2)}")
        print(f"  largest batch (events)  {fmt(largest, '', 0)}")
    finally:
        s.close()
        display.close()


if __name__ == "__main__":
    main()
