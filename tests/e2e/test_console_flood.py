"""A device that floods the console: a Telnet peer on 127.0.0.1 writes a
known stream as fast as it is taken. While the page's listener stalls (its
promises never settle) the session stops reading, so the peer's sends block
and the program holds no more than its budget; once the listener goes on,
every byte arrives in order. Disconnect is answered at once during a stall,
and with the console window closed, or its page reloaded, nothing throttles
and the session log holds the whole stream."""

import os
import sys
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import E2ETestCase, main, program, wait_until  # noqa: E402
from console_page import CONSOLE_TITLE  # noqa: E402
from flood_support import StreamPeer, program_pid, rss_mib  # noqa: E402

MiB = 1 << 20
# Far more than the kernel's socket buffers and the page's budget together.
TOTAL = 96 * MiB


def stream_chunk():
    """One MiB of plain terminal lines; no Telnet byte 255, no escapes, LF
    line ends, so the session log holds it unchanged."""
    out = bytearray()
    n = 0
    while len(out) < MiB:
        out += b"Gi1/0/%02d  up  up  in %010d pkts  out 0087654321 pkts  errors 0\n" % (n % 48, n)
        n += 1
    return bytes(out[:MiB])


CHUNK = stream_chunk()
STREAM_CRC = zlib.crc32(CHUNK * (TOTAL // MiB))


# The listener hashes what it gets and, while window.__stall is set,
# returns promises that settle only when __resume() runs.
LISTEN = """
const done = arguments[arguments.length - 1];
const T = new Int32Array(256);
for (let n = 0; n < 256; n++) { let c = n; for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1; T[n] = c; }
const st = window.__st = {crc: -1, bytes: 0, closed: null};
window.__stall = true;
window.__pending = [];
window.__resume = () => { window.__stall = false; window.__pending.splice(0).forEach(r => r()); };
window.__ORV_IPC__.listen('console://event', e => {
  const p = e.payload;
  if (p.type === 'closed') st.closed = p;
  if (p.type !== 'data') return;
  const s = atob(p.b64);
  let crc = st.crc;
  for (let i = 0; i < s.length; i++) crc = T[(crc ^ s.charCodeAt(i)) & 255] ^ (crc >>> 8);
  st.crc = crc;
  st.bytes += s.length;
  if (window.__stall) return new Promise(r => window.__pending.push(r));
}).then(() => done('ok'), e => done('error: ' + e));
"""

STATE = "const s = window.__st; return {crc: (s.crc ^ -1) >>> 0, bytes: s.bytes, closed: s.closed};"


class ConsoleFlood(E2ETestCase):
    def start(self, stall=True):
        self.peer = StreamPeer(CHUNK, TOTAL // MiB, hold=True)
        self.addCleanup(self.peer.close)
        self.binary = program("src/orvanel")
        s = self.session(self.binary, args=["--console"])
        s.wait_for_window(lambda s: s.title() == CONSOLE_TITLE)
        self.console_handle = s.current_handle()
        self.assertEqual(s.execute_async(LISTEN), "ok")
        if not stall:
            s.execute("window.__stall = false;")
        reply = s.invoke("console_connect", {"req": {"kind": "telnet", "host": "127.0.0.1", "port": self.peer.port}})
        self.assertIn("ok", reply, reply)
        self.sid = reply["ok"]
        log = s.invoke("console_log_start", {"id": self.sid, "label": "flood"})
        self.assertIn("ok", log, log)
        self.log_path = log["ok"]
        return s

    def stall_the_flood(self, s):
        self.peer.go.set()
        wait_until(lambda: s.execute(STATE)["bytes"] > 0, message="no data in the page")
        wait_until(lambda: self.peer.stalled(), timeout=60, message="the peer's sends never blocked")
        self.assertLess(self.peer.sent, TOTAL // 2)

    def assert_log_holds_the_stream(self):
        with open(self.log_path, "rb") as f:
            log = f.read()
        self.assertEqual(len(log), TOTAL)
        self.assertEqual(zlib.crc32(log), STREAM_CRC)

    def test_a_stalled_page_pauses_the_session_and_loses_nothing(self):
        s = self.start()
        pid = program_pid(s, self.binary)
        self.assertIsNotNone(pid)
        before = rss_mib(pid)
        self.stall_the_flood(s)
        # The program holds the page's budget and a few reads, not the flood.
        self.assertLess(rss_mib(pid) - before, 64)
        held = s.execute(STATE)["bytes"]
        time.sleep(1.0)
        self.assertEqual(s.execute(STATE)["bytes"], held)

        s.execute("window.__resume();")
        st = wait_until(lambda: (x := s.execute(STATE))["closed"] and x, timeout=120,
                        message="the flood did not run to its end")
        self.assertEqual(st["closed"]["reason"], "Connection closed")
        self.assertEqual(st["closed"]["bytes_in"], TOTAL)
        self.assertEqual(st["bytes"], TOTAL)
        self.assertEqual(st["crc"], STREAM_CRC)
        self.assert_log_holds_the_stream()

    def test_disconnect_during_a_stall_closes_at_once(self):
        s = self.start()
        self.stall_the_flood(s)
        self.assertEqual(s.invoke("console_disconnect", {"id": self.sid}), {"ok": None})
        st = wait_until(lambda: (x := s.execute(STATE))["closed"] and x, timeout=5,
                        message="no closed event during the stall")
        self.assertEqual(st["closed"]["reason"], "Disconnected")
        self.assertTrue(self.peer.finished.wait(5), "the peer's connection stayed open")
        self.assertEqual(s.invoke("console_send", {"id": self.sid, "data": "x"}), {"error": "Not connected."})

    def test_with_the_page_gone_nothing_throttles(self):
        for gone in ["reloaded", "window closed"]:
            with self.subTest(gone=gone):
                s = self.start()
                self.stall_the_flood(s)
                if gone == "reloaded":
                    s.refresh()
                else:
                    s.close_window()
                self.assertTrue(self.peer.finished.wait(120), "the flood did not run to its end")
                wait_until(lambda: os.path.getsize(self.log_path) >= TOTAL, timeout=30,
                           message="the log does not hold the stream")
                self.assert_log_holds_the_stream()
                self.doCleanups()


if __name__ == "__main__":
    main()
