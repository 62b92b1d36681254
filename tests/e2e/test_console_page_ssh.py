"""SSH from the console page as a person uses it, against a real OpenSSH
sshd on 127.0.0.1: a password sign-in with the pinned-key line and the
algorithms line, a command typed into the terminal, Disconnect; then the
same address with a new host key: the alert, forgetting the old key, and
the next connection pinning the new one."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import ENTER, E2ETestCase, main, program, wait_until  # noqa: E402
from peers import PASSWORD, USER, Sshd, ensure_test_user  # noqa: E402
from console_page import Page, find_file  # noqa: E402

GREEN = "rgb(134, 239, 172)"
STATUS_COLOUR = "return getComputedStyle(document.getElementById('status')).color"
# Whether a box scrolls sideways or reaches past the window.
SIDEWAYS = """
const e = document.querySelector(arguments[0]);
return e.scrollWidth > e.clientWidth || e.getBoundingClientRect().right > innerWidth;
"""


class SshPage(E2ETestCase):
    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("needs root for its test user")
        ensure_test_user()

    def open(self, server):
        s = self.session(program("src/orvanel"), args=["--console"])
        p = Page(s)
        p.fill("host", "127.0.0.1")
        p.fill("port", str(server.port))
        p.fill("username", USER)
        p.fill("password", PASSWORD)
        return s, p

    def pinned_line(self, server):
        return "First connection to 127.0.0.1:%d. Host key pinned: ssh-ed25519 %s" % (server.port, server.fingerprint)

    def test_password_session_typed_command_and_disconnect(self):
        server = Sshd()
        self.addCleanup(server.stop)
        s, p = self.open(server)
        p.screenshot("empty-form")
        self.assertNotEqual(s.execute(STATUS_COLOUR), GREEN)

        p.connect()
        self.assertEqual(p.wait_connected(), "Connected: SSH %s@127.0.0.1:%d" % (USER, server.port))
        self.assertEqual(s.execute(STATUS_COLOUR), GREEN)
        sid = p.session_id()
        statuses = [e["message"] for e in p.events(sid) if e["type"] == "status"]
        self.assertEqual(statuses[0], "Connecting to 127.0.0.1:%d\u2026" % server.port)

        # The algorithms line, from the session's own report.
        algos = [e for e in p.events(sid) if e["type"] == "algorithms"][0]
        self.assertTrue(p.shown("algos"))
        self.assertEqual(p.text("algos"), "kex %s · host key ssh-ed25519 · cipher %s · mac %s" % (
            algos["kex"], algos["cipher"], algos["mac_client"]))
        # The pin, in amber on the terminal.
        p.wait_terminal(self.pinned_line(server))
        self.assertEqual(p.colour("First connection to 127.0.0.1:%d" % server.port), 3)

        # The typed password is gone from the form; the terminal has the focus.
        self.assertEqual(p.value("password"), "")
        self.assertEqual((p.enabled("btn-connect"), p.enabled("btn-disconnect")), (False, True))
        self.assertTrue(s.execute("return document.activeElement.classList.contains('xterm-helper-textarea')"))

        s.type_keys("echo page-$((40+2))-ok" + ENTER)
        p.wait_terminal("page-42-ok")
        p.screenshot("ssh-connected")

        p.click("#btn-disconnect")
        p.wait_closed()
        p.wait_terminal("[Disconnected: Disconnected]")
        self.assertEqual(p.colour("[Disconnected: Disconnected]"), 8)
        self.assertEqual(p.text("status"), "Not connected")
        self.assertNotEqual(s.execute(STATUS_COLOUR), GREEN)
        self.assertEqual((p.enabled("btn-connect"), p.enabled("btn-disconnect")), (True, False))

    def test_rekeyed_device_alert_forget_key_and_pin_again(self):
        first = Sshd()
        self.addCleanup(first.stop)
        s, p = self.open(first)
        p.connect()
        p.wait_connected()
        p.click("#btn-disconnect")
        p.wait_closed()
        first.stop()
        server = Sshd(port=first.port)
        self.addCleanup(server.stop)

        p.fill("password", PASSWORD)
        p.connect()
        p.wait_closed()
        sid = [e for e in p.events() if e["type"] == "host_key_changed"][-1]["id"]
        closed = [e for e in p.events(sid) if e["type"] == "closed"][0]
        self.assertTrue(p.shown("hostkey-alert"))
        self.assertEqual(s.execute("return document.getElementById('hostkey-alert').dataset.testid"),
                         "hostkey-changed")
        self.assertEqual(s.execute("return [...document.querySelectorAll('#hostkey-alert p')].map(e => e.textContent)"), [
            "WARNING: the host key for 127.0.0.1:%d has changed. Connection refused." % server.port,
            "This can mean someone is intercepting the connection (man-in-the-middle), or the device was replaced "
            "or re-keyed. Nothing was sent: no password or key was offered.",
            "Pinned: " + first.fingerprint,
            "Now:    ssh-ed25519 " + server.fingerprint])
        self.assertEqual(s.execute("return document.querySelector('#hostkey-alert strong').textContent"),
                         "WARNING: the host key for 127.0.0.1:%d has changed. Connection refused." % server.port)
        self.assertIn(closed["reason"], [e["message"] for e in p.events(sid) if e["type"] == "status"])
        p.wait_terminal("[Disconnected: %s]" % closed["reason"])
        # Refused before sign-in: sshd never saw a password.
        self.assertNotIn("Accepted password", server.log_text())
        p.screenshot("hostkey-alert")
        # At the window's smallest size its fingerprints wrap inside it.
        s.set_window_rect(width=900, height=600)
        wait_until(lambda: s.execute("return [innerWidth, innerHeight]") == [900, 600], message="not resized")
        self.assertEqual([s.execute(SIDEWAYS, css) for css in ("#hostkey-alert", ".main")], [False, False])
        p.screenshot("hostkey-alert-900x600")
        s.set_window_rect(width=1240, height=800)

        p.click("#hostkey-alert button")
        d = p.wait_dialog("Forget the saved host key?")
        self.assertEqual(d["paragraphs"], [
            "Only do this if you know the device was replaced or re-keyed. The next connection pins the new key.",
            "127.0.0.1:%d" % server.port])
        self.assertEqual([(b["text"], b["cls"]) for b in d["buttons"]], [("Cancel", ""), ("Forget key", "danger")])
        p.screenshot("dialog")
        p.press("Forget key")
        wait_until(lambda: not p.shown("hostkey-alert"), message="the alert stayed")
        with open(find_file(s.home, "known_hosts.json")) as f:
            self.assertNotIn("[127.0.0.1]:%d" % server.port, json.load(f))

        # The next connection pins the new key.
        p.fill("password", PASSWORD)
        p.connect()
        p.wait_connected()
        p.wait_terminal(self.pinned_line(server))
        self.assertEqual(p.text("err"), "")
        self.assertFalse(p.shown("hostkey-alert"))


if __name__ == "__main__":
    main()
