"""An SSH session from the real console window: the page's bridge invokes
console_connect against a real OpenSSH sshd on 127.0.0.1, and the session's
reports reach the page in order: the status, the negotiated algorithms, the
first-use pin, "connected", then the output of a typed command. A device
whose identification line carries escape sequences reaches the page's
terminal, its status and the activity log only with them made visible."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import E2ETestCase, main, program, wait_until  # noqa: E402
from peers import PASSWORD, USER, Sshd, ensure_test_user  # noqa: E402
from console_page import CONSOLE_TITLE, EVENTS, LISTEN, Page, find_file, type_then_disconnect  # noqa: E402
from loopback_peers import GreetingPeer  # noqa: E402


def controls(text):
    """The control characters (C0, DEL, C1) in a text."""
    return [c for c in text if ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F]


class ConsoleSsh(E2ETestCase):
    def test_session_reports_reach_the_console_page_in_order(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for its test user")
        ensure_test_user()
        server = Sshd()
        self.addCleanup(server.stop)
        s = self.session(program("src/orvanel"), args=["--console"])
        s.wait_for_window(lambda s: s.title() == CONSOLE_TITLE)
        self.assertEqual(s.execute_async(LISTEN), "ok")

        reply = s.invoke("console_connect", {"req": {
            "kind": "ssh", "host": "127.0.0.1", "port": server.port, "username": USER, "auth": "password",
            "password": PASSWORD, "saveSecret": False}})
        self.assertIn("ok", reply, reply)
        sid = reply["ok"]

        wait_until(lambda: any(p["type"] == "connected" for p in s.execute(EVENTS, sid)),
                   message="the session did not reach its shell")
        events = s.execute(EVENTS, sid)
        self.assertEqual([p["type"] for p in events[:4]], ["status", "algorithms", "host_key_pinned", "connected"])
        self.assertEqual(events[0]["message"], "Connecting to 127.0.0.1:%d\u2026" % server.port)
        self.assertEqual(sorted(events[1].keys()), ["cipher", "host_key", "id", "kex", "mac_client", "mac_server",
                                                    "type"])
        self.assertEqual(events[1]["host_key"], "ssh-ed25519")
        self.assertEqual(events[2], {"algorithm": "ssh-ed25519", "fingerprint": server.fingerprint,
                                     "host": "127.0.0.1", "id": sid, "port": server.port,
                                     "type": "host_key_pinned"})
        self.assertEqual(events[3], {"id": sid, "label": "SSH %s@127.0.0.1:%d" % (USER, server.port),
                                     "type": "connected"})

        type_then_disconnect(self, s, sid, "echo page-$((40+2))-ok\r", "page-42-ok")
        wait_until(lambda: ":11: Bye Bye" in server.log_text(), timeout=10, message="no disconnect in sshd's log")

        # The pin is in the program's known_hosts.json under the host's key.
        path = find_file(s.home, "known_hosts.json")
        self.assertIsNotNone(path)
        with open(path) as f:
            pins = json.load(f)
        self.assertEqual(pins["[127.0.0.1]:%d" % server.port]["fingerprint"], server.fingerprint)

    def test_identification_line_reaches_the_page_with_its_controls_visible(self):
        # Clears the screen, plants a link, moves the cursor, then a C1
        # control sequence introducer and DEL.
        device = GreetingPeer(b"SSH-1.5-\x1b[2J\x1b]8;;https://example.invalid/\x07click\x1b]8;;\x07\x1b[1;1H"
                               b"\xc2\x9b31m\x7f\r\n")
        self.addCleanup(device.close)
        s = self.session(program("src/orvanel"), args=["--console"])
        p = Page(s)
        first = p.terminal().split("\n")[0]
        p.fill("host", "127.0.0.1")
        p.fill("port", str(device.port))
        p.fill("username", "admin")
        p.fill("password", "not-asked-for")
        p.connect()
        p.wait_closed()

        shown = "SSH-1.5-\\x1b[2J\\x1b]8;;https://example.invalid/\\x07click\\x1b]8;;\\x07\\x1b[1;1H\\x9b31m\\x7f"
        events = p.events()
        closed = [e for e in events if e["type"] == "closed"]
        self.assertEqual(len(closed), 1, events)
        reason = closed[0]["reason"]
        self.assertTrue(reason.startswith("Couldn't connect: "), reason)
        self.assertIn(shown, reason)
        for text in [e["message"] for e in events if e["type"] == "status"] + [reason]:
            self.assertEqual(controls(text), [], text)
        # The terminal kept its first line (no clear) and shows the text
        # as it came, escapes and all.
        terminal = p.terminal()
        self.assertEqual(terminal.split("\n")[0], first)
        self.assertIn("[Disconnected: " + reason + "]", terminal)
        # The activity log's entry for the session's end carries the same
        # (cut to its 120 characters).
        entry = s.invoke("console_audit")["ok"][0]
        self.assertEqual((entry["action"], entry["note"]), ("disconnect", reason[:120]))


if __name__ == "__main__":
    main()
