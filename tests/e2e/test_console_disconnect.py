"""Disconnect from the real console window at the worst moments: while the
session's queue is full behind a device that stopped reading, and while a
connect is still waiting for a device that does not answer. Each time the
session must close at once with "Disconnected"."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import E2ETestCase, main, program, wait_until  # noqa: E402
from console_page import CONSOLE_TITLE, EVENTS, LISTEN  # noqa: E402
from loopback_peers import SilentPeer  # noqa: E402

# Far more than the loopback socket buffers hold, so the write cannot end.
PASTE_BYTES = 16 << 20

# Sends one paste and then `count` one-key sends at once; resolves with the
# number of sends refused as "Connection closed.".
FLOOD_KEYS = """
const [id, count, paste, done] = arguments;
const ipc = window.__ORV_IPC__;
ipc.invoke('console_send', {id, data: 'x'.repeat(paste)}).then(() => {
  const sends = [];
  for (let i = 0; i < count; i++)
    sends.push(ipc.invoke('console_send', {id, data: 'k'}).then(() => '', e => String(e)));
  return Promise.all(sends);
}).then(r => done(r.filter(e => e.includes('Connection closed.')).length), e => done('error: ' + e));
"""


class UnansweredListener:
    """A listener whose accept queue is full: connect requests go unanswered."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(4):
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", self.port))
            self.fillers.append(c)

    def close(self):
        for c in self.fillers:
            c.close()
        self.listener.close()


class ConsoleDisconnect(E2ETestCase):
    def console(self):
        s = self.session(program("src/orvanel"), args=["--console"])
        s.wait_for_window(lambda s: s.title() == CONSOLE_TITLE)
        self.assertEqual(s.execute_async(LISTEN), "ok")
        return s

    def closed_events(self, s, sid):
        return [p for p in s.execute(EVENTS, sid) if p["type"] == "closed"]

    def test_disconnect_reaches_a_session_whose_queue_is_full(self):
        peer = SilentPeer()
        self.addCleanup(peer.close)
        s = self.console()
        reply = s.invoke("console_connect", {"req": {"kind": "telnet", "host": "127.0.0.1", "port": peer.port}})
        sid = reply["ok"]
        wait_until(lambda: any(p["type"] == "connected" for p in s.execute(EVENTS, sid)), message="not connected")

        refused = s.execute_async(FLOOD_KEYS, sid, 600, PASTE_BYTES)
        self.assertIsInstance(refused, int, refused)
        self.assertGreater(refused, 0, "the queue never filled up")

        self.assertEqual(s.invoke("console_disconnect", {"id": sid}), {"ok": None})
        closed = wait_until(lambda: self.closed_events(s, sid), timeout=10, message="Disconnect never arrived")
        self.assertEqual(len(closed), 1)
        self.assertEqual(closed[0]["reason"], "Disconnected")
        self.assertEqual(s.invoke("console_send", {"id": sid, "data": "x"}), {"error": "Not connected."})

    def test_disconnect_ends_a_connect_that_is_still_waiting(self):
        # SSH: the TCP connection is made but the device never says a word.
        # Telnet: the connection request itself goes unanswered.
        cases = [
            ("ssh", SilentPeer, {"username": "nobody", "password": "x"}),
            ("telnet", UnansweredListener, {}),
        ]
        for kind, make_peer, extra in cases:
            with self.subTest(kind=kind):
                peer = make_peer()
                self.addCleanup(peer.close)
                s = self.console()
                req = {"kind": kind, "host": "127.0.0.1", "port": peer.port, **extra}
                reply = s.invoke("console_connect", {"req": req})
                sid = reply["ok"]
                time.sleep(2)
                self.assertEqual(self.closed_events(s, sid), [])
                pressed = time.monotonic()
                self.assertEqual(s.invoke("console_disconnect", {"id": sid}), {"ok": None})
                closed = wait_until(lambda: self.closed_events(s, sid), timeout=20, message="no closed event")
                waited = time.monotonic() - pressed
                # The attempt's own limit is 15 s (Telnet) or 20 s (SSH) from
                # its start; a Disconnect must not wait for it.
                self.assertLess(waited, 8, f"closed {waited:.1f} s after Disconnect")
                self.assertEqual(closed[0]["reason"], "Disconnected")
                self.assertEqual((closed[0]["bytes_in"], closed[0]["bytes_out"]), (0, 0))
                self.assertNotIn("connected", [p["type"] for p in s.execute(EVENTS, sid)])


if __name__ == "__main__":
    main()
