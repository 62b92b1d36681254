"""A Telnet session from the real console window: the page's bridge invokes
console_connect, sends a command and disconnects, and the session's events
arrive in the page. The device is busybox telnetd on 127.0.0.1 with a shell
behind it."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import E2ETestCase, main, program, wait_until  # noqa: E402
from peers import Telnetd  # noqa: E402
from console_page import CONSOLE_TITLE, DATA, EVENTS, LISTEN, type_then_disconnect  # noqa: E402


class ConsoleTelnet(E2ETestCase):
    def test_session_events_reach_the_console_page(self):
        server = Telnetd()
        self.addCleanup(server.stop)
        s = self.session(program("src/orvanel"), args=["--console"])
        s.wait_for_window(lambda s: s.title() == CONSOLE_TITLE)
        self.assertEqual(s.execute_async(LISTEN), "ok")

        reply = s.invoke("console_connect", {"req": {"kind": "telnet", "host": "127.0.0.1", "port": server.port}})
        self.assertIn("ok", reply, reply)
        sid = reply["ok"]
        self.assertIsInstance(sid, int)

        wait_until(lambda: "#" in s.execute(DATA, sid), message="no shell prompt in the page")
        events = s.execute(EVENTS, sid)
        self.assertEqual(events[0], {
            "id": sid, "type": "status",
            "message": "Connecting to 127.0.0.1:%d (Telnet, not encrypted)\u2026" % server.port})
        self.assertEqual(events[1], {"id": sid, "type": "connected", "label": "Telnet 127.0.0.1:%d" % server.port})
        self.assertEqual(sorted(events[2].keys()), ["b64", "id", "type"])

        closed = type_then_disconnect(self, s, sid, "echo page''-ok\r", "page-ok")
        self.assertGreater(closed["bytes_in"], 0)
        self.assertEqual(s.invoke("console_send", {"id": sid, "data": "x"}), {"error": "Not connected."})


if __name__ == "__main__":
    main()
