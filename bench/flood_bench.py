#!/usr/bin/env python3
"""The flood: a device that prints without pause, into the real program's
real console window, whose listener writes every chunk into an xterm.js
terminal and reports the chunk consumed from the terminal's write callback.

Two devices, one after the other, each flooding for ORV_FLOOD_SECONDS
(default 60): a Telnet peer on 127.0.0.1 that writes terminal text as fast
as it is taken, and a real sshd whose shell prints the same text in a loop.
Reported for each:
- resident memory of the program and of its web processes, sampled every
  second: the level at 5 s and the highest after it (target: within
  100 MiB);
- a command's reply time in the page (console_resize), once a second
  during the flood (target: under 100 ms), and a trivial script's round
  trip through WebDriver beside it;
- Disconnect during the flood: its reply, the time until the page has the
  "closed" event (target 0.5 s) and until the page goes quiet (the last
  event and the terminal's last write callback; target 1 s);
- bytes lost or reordered: the CRC-32 of what the page consumed against the
  device's stream of the same length, and (Telnet) the session log against
  the stream.
The reference beside the reply and round-trip times is the same figure in
the same window before the session starts (console_resize then answers
"Not connected." on the same path).

Environment: ORV_BINARY_DIR (a build with src/orvanel), ORV_FLOOD_SECONDS.
The SSH device needs root (a local test user for sshd); without it only
Telnet runs."""

import os
import subprocess
import sys
import tempfile
import time
import zlib

from pagebench import (MiB, ProgramProcesses, Sampler, StreamPeer, crc_of_repeats, fmt, open_console, program,
                       serve_maker_origin, terminal_lines, wait_until)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from test_console_ssh import PASSWORD, USER, Sshd, ensure_test_user  # noqa: E402

SECONDS = float(os.environ.get("ORV_FLOOD_SECONDS", "60"))

# The listener: every data chunk goes into xterm.js, and its promise settles
# from the write callback. With `marker` set, hashing starts after the first
# byte 2 (what the shell printed before the stream is not part of it).
LISTEN = """
const done = arguments[arguments.length - 1];
const marker = arguments[0];
const el = document.createElement('div');
el.style.cssText = 'position:fixed;left:0;top:0;width:900px;height:500px;z-index:99;background:#000';
document.body.appendChild(el);
const term = new Terminal({cols: 120, rows: 30, scrollback: 1000, convertEol: true});
term.open(el);
const T = new Int32Array(256);
for (let n = 0; n < 256; n++) { let c = n; for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1; T[n] = c; }
const st = window.__flood = {crc: -1, bytes: 0, hashing: !marker, events: 0, data: 0, lastEvent: 0, lastWrite: 0,
                             closed: null, closedAt: null};
window.__ORV_IPC__.listen('console://event', e => {
  const p = e.payload;
  st.events++;
  st.lastEvent = performance.now();
  if (p.type === 'closed') { st.closed = p; st.closedAt = st.lastEvent; return; }
  if (p.type !== 'data') return;
  st.data++;
  const s = atob(p.b64);
  const u = new Uint8Array(s.length);
  let crc = st.crc, hashing = st.hashing, n = 0;
  for (let i = 0; i < s.length; i++) {
    const b = s.charCodeAt(i);
    u[i] = b;
    if (hashing) { crc = T[(crc ^ b) & 255] ^ (crc >>> 8); n++; }
    else if (b === 2) hashing = true;
  }
  st.crc = crc; st.hashing = hashing; st.bytes += n;
  return new Promise(resolve => term.write(u, () => { st.lastWrite = performance.now(); resolve(); }));
}).then(() => done('ok'), e => done('error: ' + e));
"""

TIMED_INVOKE = """
const done = arguments[arguments.length - 1];
const t = performance.now();
window.__ORV_IPC__.invoke(arguments[0], arguments[1])
  .then(v => done({ms: performance.now() - t, at: t, ok: v === undefined ? null : v}),
        e => done({ms: performance.now() - t, at: t, error: String(e)}));
"""

STATE = "const s = window.__flood; return {crc: (s.crc ^ -1) >>> 0, bytes: s.bytes, events: s.events, " \
        "data: s.data, lastEvent: s.lastEvent, lastWrite: s.lastWrite, closed: s.closed, closedAt: s.closedAt, " \
        "now: performance.now()};"


def timed(s, command, args, may_fail=False):
    r = s.execute_async(TIMED_INVOKE, command, args)
    if "error" in r and not may_fail:
        raise SystemExit(f"{command} failed: {r['error']}")
    return r


def script_round_trip(s):
    t = time.monotonic()
    s.execute("return 1")
    return (time.monotonic() - t) * 1000


def idle_reference(s):
    """Reply and round-trip times in the same window before any session:
    console_resize for no session answers "Not connected." on the same
    path."""
    replies, trips = [], []
    for _ in range(10):
        replies.append(timed(s, "console_resize", {"id": 0, "cols": 120, "rows": 30}, may_fail=True)["ms"])
        trips.append(script_round_trip(s))
        time.sleep(0.1)
    return replies, trips


def flood(s, procs, sid, peer_state):
    """Samples memory and times commands for SECONDS, then disconnects.
    Returns the figures."""
    sampler = Sampler(procs)
    replies, trips, blocked = [], [], 0
    end = time.monotonic() + SECONDS
    while time.monotonic() < end:
        replies.append(timed(s, "console_resize", {"id": sid, "cols": 120, "rows": 30})["ms"])
        trips.append(script_round_trip(s))
        if peer_state():
            blocked += 1
        time.sleep(max(0.0, 1.0 - (trips[-1] + replies[-1]) / 1000))
    disc = timed(s, "console_disconnect", {"id": sid})
    st = wait_until(lambda: (x := s.execute(STATE))["closedAt"] is not None and x, timeout=60,
                    message="no closed event after Disconnect")
    # Quiet: nothing new for two seconds.
    last = None
    while True:
        time.sleep(2.0)
        now = s.execute(STATE)
        if last and now["events"] == last["events"] and now["lastWrite"] == last["lastWrite"]:
            break
        last = now
    samples = sampler.finish()
    return {"replies": replies, "trips": trips, "blocked": blocked, "samples": samples, "disconnect": disc,
            "closed_ms": st["closedAt"] - disc["at"],
            "quiet_ms": max(now["lastEvent"], now["lastWrite"]) - disc["at"], "state": now}


def report(name, ref, fig, device_ok, log_ok):
    ref_replies, ref_trips = ref
    samples = fig["samples"]
    base = [x for x in samples if x[0] >= 5.0][:1] or samples[:1]
    after = [x for x in samples if x[0] >= 5.0]
    _, prog5, web5 = base[0]
    prog_max = max(x[1] for x in after) if after else prog5
    web_max = max(x[2] for x in after) if after else web5
    st = fig["state"]
    print(f"== {name} flood, {SECONDS:.0f} s")
    print(f"  device bytes consumed by the page   {st['bytes']} ({st['bytes'] / MiB:.0f} MiB, "
          f"{st['bytes'] / MiB / SECONDS:.1f} MiB/s), {st['data']} data events")
    print(f"  program RSS        at 5 s {prog5:7.1f} MiB, highest after {prog_max:7.1f} MiB "
          f"(+{prog_max - prog5:.1f}; target +100)")
    print(f"  web processes RSS  at 5 s {web5:7.1f} MiB, highest after {web_max:7.1f} MiB "
          f"(+{web_max - web5:.1f}; target +100)")
    print("  RSS samples (s: program/web MiB) " +
          " ".join(f"{t:.0f}:{p:.0f}/{w:.0f}" for t, p, w in samples[::5]))
    print(f"  console_resize reply during flood   {fmt(fig['replies'], ' ms')}")
    print(f"    reference, idle window            {fmt(ref_replies, ' ms')}")
    print(f"  trivial script round trip (flood)   {fmt(fig['trips'], ' ms')}")
    print(f"    reference, idle window            {fmt(ref_trips, ' ms')}")
    print(f"  samples with the peer's send blocked  {fig['blocked']} of {len(fig['replies'])}")
    print(f"  Disconnect reply                    {fig['disconnect']['ms']:.1f} ms")
    print(f"  Disconnect to \"closed\" in the page  {fig['closed_ms']:.1f} ms (target 500)")
    print(f"  Disconnect to the page quiet        {fig['quiet_ms']:.1f} ms (target 1000)")
    print(f"  bytes_in {st['closed']['bytes_in']}, closed with {st['closed']['reason']!r}")
    print(f"  page stream CRC matches the device's: {device_ok}")
    if log_ok is not None:
        print(f"  session log matches the device's stream: {log_ok}")


def run_telnet(binary):
    chunk = terminal_lines(1, colour=False, crlf=False)
    peer = StreamPeer(chunk, hold=True)
    display, s = open_console(binary)
    try:
        procs = ProgramProcesses(s, binary)
        if s.execute_async(LISTEN, False) != "ok":
            raise SystemExit("could not listen")
        ref = idle_reference(s)
        sid = s.invoke("console_connect", {"req": {"kind": "telnet", "host": "127.0.0.1", "port": peer.port}})["ok"]
        log_path = timed(s, "console_log_start", {"id": sid, "label": "flood"})["ok"]
        peer.go.set()
        wait_until(lambda: s.execute(STATE)["bytes"] > 0, message="no data")
        fig = flood(s, procs, sid, lambda: peer.blocked_since is not None and
                    time.monotonic() - peer.blocked_since > 0.5)
        st = fig["state"]
        device_ok = st["crc"] == crc_of_repeats(chunk, st["bytes"]) and st["bytes"] == st["closed"]["bytes_in"]
        with open(log_path, "rb") as f:
            log = f.read()
        log_ok = len(log) == st["closed"]["bytes_in"] and crc_of_repeats(chunk, len(log)) == zlib.crc32(log)
        report("Telnet", ref, fig, device_ok, log_ok)
    finally:
        s.close()
        display.close()
        peer.close()


def run_ssh(binary):
    ensure_test_user()
    server = Sshd()
    tmp = tempfile.mkdtemp(prefix="orv-flood-")
    os.chmod(tmp, 0o755)
    chunk = terminal_lines(1, colour=False, crlf=False)
    path = os.path.join(tmp, "chunk.txt")
    with open(path, "wb") as f:
        f.write(chunk)
    os.chmod(path, 0o644)
    display, s = open_console(binary)
    try:
        procs = ProgramProcesses(s, binary)
        if s.execute_async(LISTEN, True) != "ok":
            raise SystemExit("could not listen")
        ref = idle_reference(s)
        sid = s.invoke("console_connect", {"req": {
            "kind": "ssh", "host": "127.0.0.1", "port": server.port, "username": USER, "auth": "password",
            "password": PASSWORD, "saveSecret": False}})["ok"]
        wait_until(lambda: s.execute("return window.__flood.data") > 0, timeout=30, message="no shell output")
        time.sleep(1.0)
        s.invoke("console_send", {"id": sid, "data": f"stty -echo -opost; printf '\\002'; "
                                                      f"while :; do cat {path}; done\r"})
        wait_until(lambda: s.execute(STATE)["bytes"] > 0, message="no flood")
        fig = flood(s, procs, sid, lambda: False)
        st = fig["state"]
        device_ok = st["crc"] == crc_of_repeats(chunk, st["bytes"])
        report("SSH", ref, fig, device_ok, None)
    finally:
        s.close()
        display.close()
        server.stop()
        subprocess.run(["rm", "-rf", tmp])


def main():
    serve_maker_origin()
    binary = program("src/orvanel")
    run_telnet(binary)
    if os.geteuid() == 0 and not os.environ.get("ORV_FLOOD_NO_SSH"):
        run_ssh(binary)
    else:
        print("== SSH flood skipped: needs root for its test user")


if __name__ == "__main__":
    main()
