"""The console page's connect flow, used as a person would: the first-use
notice and the Telnet warning, the dialog routine, the connection form's
rules, a refused connection, events that overtake the connect call's
answer, and "Log session" changed before its start is answered. The
devices are busybox telnetd and silent listeners on 127.0.0.1."""

import os
import re
import shutil
import socket
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import ENTER, ESCAPE, E2ETestCase, free_port, main, program, wait_until  # noqa: E402
from peers import Telnetd  # noqa: E402
from console_page import Page  # noqa: E402

AUTH_CLAUSE = ("Only connect to devices and networks you own or are authorized to access. "
               "You're responsible for every command you send.")
TELNET_WARNING = ("Telnet is not encrypted. Anyone on the network path can read everything you type, including "
                  "usernames and passwords. Use SSH when the device supports it.")

STORAGE = """return [localStorage.getItem('kelvo.console.native.authAck.v1'),
                     sessionStorage.getItem('kelvo.console.native.telnetAck.v1')];"""


class SilentListener:
    """Accepts connections on 127.0.0.1 and never says anything: an SSH
    session to it stays in its handshake."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()


# Runs `inject(id)` from a listener of the test's own, right after the page
# has handled the first event of a session whose connect call has not been
# answered yet: what the page does when more events overtake the answer.
# window.__overtaken tells whether that moment came (the answer may come
# before every event).
OVERTAKE = """
const inject = new Function('id', arguments[0]), done = arguments[arguments.length - 1];
let fired = false;
window.__ORV_IPC__.listen('console://event', e => {
  if (fired) return;
  fired = true;
  if (state.connecting && state.id === e.payload.id) {
    inject(e.payload.id);
    window.__overtaken = true;
  }
}).then(unlisten => {
  window.__overtake = unlisten;
  document.getElementById('btn-connect').click();
  done('clicked');
});
"""


# Clicks "Log session" as the steps in arguments[0] say ("tick": the box and
# then the warning's "Turn on logging"; "untick": the box), all before any
# reply can reach the page: between the steps only promises settle, so a
# start the page asks for is still unanswered when the next step comes.
LOG_CLICKS = """
const steps = arguments[0], done = arguments[arguments.length - 1];
const box = document.getElementById('logToggle');
const settle = async () => { for (let i = 0; i < 100; i++) await Promise.resolve(); };
(async () => {
  for (const step of steps) {
    box.click();
    await settle();
    if (step === 'tick') {
      const ack = document.querySelector('#modal-actions [data-testid=log-ack]');
      if (!ack) throw new Error('no logging warning');
      ack.click();
      await settle();
    }
  }
})().then(() => done(null), e => done(String(e)));
"""


def open_telnet_form(test, server, home):
    s = test.session(program("src/orvanel"), args=["--console"], home=home)
    p = Page(s)
    p.kind("telnet")
    p.fill("host", "127.0.0.1")
    p.fill("port", str(server.port))
    return s, p


class ConnectNotices(E2ETestCase):
    def test_first_use_notice_once_across_runs_and_telnet_warning_once_per_window(self):
        server = Telnetd()
        self.addCleanup(server.stop)
        home = tempfile.mkdtemp(prefix="orv-e2e-home-")
        self.addCleanup(shutil.rmtree, home, True)

        s, p = open_telnet_form(self, server, home)

        # The notice: its texts, the focus on its last button; a click beside
        # the sheet leaves it open; Escape dismisses it and nothing is sent.
        p.click("#btn-connect")
        d = p.dialog()
        self.assertEqual(d["title"], "Before you connect")
        self.assertEqual(d["paragraphs"], [AUTH_CLAUSE, "Console tools follow the Orvanel Terms."])
        self.assertEqual(d["buttons"], [
            {"text": "Cancel", "cls": "", "testid": None},
            {"text": "I'm authorized", "cls": "primary", "testid": "auth-ack"}])
        self.assertEqual(d["focused"], "I'm authorized")
        s.click_at(5, 5)
        self.assertEqual(p.dialog()["title"], "Before you connect")
        s.type_keys(ESCAPE)
        self.assertIsNone(p.dialog())
        # Cancel stops the connect as well.
        p.click("#btn-connect")
        p.press("Cancel")
        self.assertIsNone(p.dialog())
        self.assertEqual(p.events(), [])
        self.assertTrue(p.enabled("btn-connect"))
        self.assertEqual(s.execute(STORAGE), [None, None])

        # Accepted: the time is kept; the Telnet warning follows, and its
        # Cancel sends nothing either.
        p.click("#btn-connect")
        p.press("I'm authorized")
        ack, telnet_ack = s.execute(STORAGE)
        self.assertRegex(ack, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertIsNone(telnet_ack)
        d = p.dialog()
        self.assertEqual(d["title"], "Telnet is plain text")
        self.assertEqual(d["paragraphs"], [TELNET_WARNING, "Connecting to 127.0.0.1 over Telnet."])
        self.assertEqual(d["buttons"][1], {"text": "Connect anyway", "cls": "primary", "testid": "telnet-ack"})
        p.press("Cancel")
        self.assertEqual(p.events(), [])
        self.assertTrue(p.enabled("btn-connect"))

        # Accepted once, the warning is not asked again in this window.
        p.connect()
        self.assertEqual(p.wait_connected(), "Connected: Telnet 127.0.0.1:%d" % server.port)
        self.assertEqual(s.execute(STORAGE)[1], "1")
        p.click("#btn-disconnect")
        p.wait_closed()
        p.click("#btn-connect")
        self.assertIsNone(p.dialog())
        p.wait_connected()
        p.click("#btn-disconnect")
        p.wait_closed()
        s.delete()

        # The program again, on the same files: a new console window asks
        # about Telnet once more, but not for the first-use notice.
        s, p = open_telnet_form(self, server, home)
        p.click("#btn-connect")
        self.assertEqual(p.dialog()["title"], "Telnet is plain text")
        p.press("Connect anyway")
        self.assertIsNone(p.dialog())
        p.wait_connected()


class FormRules(E2ETestCase):
    def test_kind_and_sign_in_choose_the_fields_and_the_port_follows_until_typed(self):
        s = self.session(program("src/orvanel"), args=["--console"])
        p = Page(s)
        self.assertEqual(p.value("port"), "22")
        self.assertEqual((p.shown("username"), p.shown("password"), p.shown("keyPath")), (True, True, False))
        self.assertFalse(p.shown("f-serial"))
        telnet_note = "document.querySelector('.telnet-only')"
        self.assertFalse(s.execute("return %s.getClientRects().length > 0" % telnet_note))

        p.kind("telnet")
        self.assertEqual(p.value("port"), "23")
        self.assertEqual((p.shown("username"), p.shown("password"), p.shown("saveSecret")), (False, False, False))
        self.assertTrue(s.execute("return %s.getClientRects().length > 0" % telnet_note))
        self.assertEqual(s.execute("return %s.textContent" % telnet_note),
                         "Telnet is not encrypted. Anyone on the network path can read what you type, including "
                         "passwords. Prefer SSH.")
        p.kind("serial")
        self.assertEqual((p.shown("f-net"), p.shown("f-serial")), (False, True))
        p.kind("ssh")
        self.assertEqual(p.value("port"), "22")
        self.assertEqual(s.execute("return [...document.querySelectorAll('[data-kind]')]"
                                        ".filter(b => b.classList.contains('on')).map(b => b.textContent)"), ["SSH"])

        p.click("[data-auth='key']")
        self.assertEqual((p.shown("password"), p.shown("keyPath"), p.shown("passphrase")), (False, True, True))
        p.click("[data-auth='password']")
        self.assertEqual((p.shown("password"), p.shown("keyPath")), (True, False))

        # Typed into, the port no longer follows the kind.
        p.fill("port", "2323")
        p.kind("telnet")
        self.assertEqual(p.value("port"), "2323")
        p.kind("ssh")
        self.assertEqual(p.value("port"), "2323")


class ConnectForm(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s = cls.class_session(program("src/orvanel"), args=["--console"])
        cls.p = Page(cls.s)
        cls.s.execute("localStorage.setItem('kelvo.console.native.authAck.v1', new Date().toISOString());"
                      "sessionStorage.setItem('kelvo.console.native.telnetAck.v1', '1');")

    def setUp(self):
        super().setUp()
        self.p.wait_closed()
        self.p.kind("ssh")
        self.s.execute("window.__events.length = 0")

    def statuses(self):
        return [e["message"] for e in self.p.events() if e["type"] == "status"]

    def test_an_empty_port_connects_to_the_kind_default(self):
        p = self.p
        p.fill("host", "127.0.0.1")
        p.fill("username", "nobody")
        p.fill("password", "x")
        p.fill("port", "9")  # typed into: the port no longer follows the kind
        p.fill("port", "")
        for kind, status in (("ssh", "Connecting to 127.0.0.1:22\u2026"),
                             ("telnet", "Connecting to 127.0.0.1:23 (Telnet, not encrypted)\u2026")):
            with self.subTest(kind=kind):
                p.kind(kind)
                self.assertEqual(p.value("port"), "")
                self.s.execute("window.__events.length = 0")
                p.connect()
                p.wait_closed()
                self.assertIn(status, self.statuses())

    def test_a_refused_request_and_a_refused_connection(self):
        p = self.p
        # The native side's own refusal goes to the error line; Connect is
        # usable again and nothing is shown as a session.
        p.fill("host", "")
        p.fill("username", "")
        p.connect()
        self.assertEqual(p.text("err"), "Enter the host and username.")
        self.assertTrue(p.enabled("btn-connect"))
        self.assertFalse(p.enabled("btn-disconnect"))
        self.assertEqual(p.text("status"), "Not connected")

        # A port nobody listens on: the session ends with its reason on the
        # terminal, in grey; the error line is emptied by the new connect.
        p.kind("telnet")
        p.fill("host", "127.0.0.1")
        p.fill("port", str(free_port()))
        p.connect()
        p.wait_closed()
        closed = [e for e in p.events() if e["type"] == "closed"]
        self.assertEqual(len(closed), 1)
        line = "[Disconnected: %s]" % closed[0]["reason"]
        p.wait_terminal(line)
        self.assertEqual(p.colour(line), 8)  # grey: bright black
        self.assertEqual(p.text("err"), "")
        self.assertEqual(p.text("status"), "Not connected")
        self.assertTrue(p.enabled("btn-connect"))
        self.assertFalse(p.enabled("btn-disconnect"))

    def test_events_that_overtake_the_connect_answer(self):
        p, s = self.p, self.s
        listener = SilentListener()
        self.addCleanup(listener.close)
        p.fill("host", "127.0.0.1")
        p.fill("port", str(listener.port))
        p.fill("username", "nobody")
        p.fill("password", "typed-secret")

        def disconnect(sid):
            self.assertEqual(s.invoke("console_disconnect", {"id": sid}), {"ok": None})
            wait_until(lambda: any(e["type"] == "closed" and e["reason"] != "Refused early" for e in p.events(sid)),
                       message="session %d did not end" % sid)

        def overtaken(inject):
            # The answer can come before every event; then there is nothing
            # to see, and the connect is tried again.
            for _ in range(10):
                s.execute("window.__overtaken = false")
                s.execute_async(OVERTAKE, inject)
                wait_until(lambda: not s.execute("return state.connecting"), message="no answer")
                s.execute_async("const d = arguments[0]; window.__overtake().then(() => d(), () => d())")
                if s.execute("return window.__overtaken"):
                    return s.execute("return [...window.__events].reverse().find(e => e.type === 'status').id")
                # A session the page shows is ended before the next try.
                sid = s.execute("return state.id")
                if sid is not None:
                    disconnect(sid)
            # This build's back ends report only after the answer: the
            # case cannot be made to happen here.
            self.skipTest("the connect answer came before every event in 10 tries")

        # "closed" before the answer: the page stays without a session, the
        # typed password is kept, and a new connect works at once.
        sid = overtaken("window.__ORV_IPC__.__deliver([['console://event', {type: 'closed', id, "
                        "reason: 'Refused early', bytes_in: 0, bytes_out: 0}]]);")
        self.assertIsNone(p.session_id())
        p.wait_terminal("[Disconnected: Refused early]")
        self.assertTrue(p.enabled("btn-connect"))
        self.assertFalse(p.enabled("btn-disconnect"))
        self.assertEqual(p.value("password"), "typed-secret")
        self.assertEqual(p.text("status"), "Not connected")
        disconnect(sid)

        # "connected" before the answer with "Log session" ticked: the log
        # starts all the same.
        p.click("#logToggle")
        p.press("Turn on logging")
        self.assertTrue(s.execute("return document.getElementById('logToggle').checked"))
        sid = overtaken("window.__ORV_IPC__.__deliver([['console://event', {type: 'connected', id, "
                        "label: 'early'}]]);")
        self.assertEqual(p.session_id(), sid)
        self.assertEqual(p.text("status"), "Connected: early")
        wait_until(lambda: p.shown("log-badge"), message="no logging badge")
        p.wait_terminal("[Logging to ")
        self.assertEqual(p.value("password"), "")
        self.assertTrue(p.enabled("btn-disconnect"))
        p.click("#btn-disconnect")
        p.wait_closed()
        self.assertFalse(p.shown("log-badge"))
        self.assertTrue(s.execute("return document.getElementById('logToggle').checked"))
        p.click("#logToggle")
        self.assertFalse(s.execute("return document.getElementById('logToggle').checked"))


class LogSession(E2ETestCase):
    def test_a_change_made_before_the_start_is_answered_ends_as_last_chosen(self):
        server = Telnetd()
        self.addCleanup(server.stop)
        home = tempfile.mkdtemp(prefix="orv-e2e-home-")
        self.addCleanup(shutil.rmtree, home, True)
        s, p = open_telnet_form(self, server, home)
        s.execute("localStorage.setItem('kelvo.console.native.authAck.v1', new Date().toISOString());"
                  "sessionStorage.setItem('kelvo.console.native.telnetAck.v1', '1');")
        p.connect()
        p.wait_connected()
        sid = p.session_id()
        p.wait_terminal("#")

        marks = lambda: re.findall(r"\[(Logging to|Log saved:) (.+?\.log)\]", p.terminal())  # noqa: E731
        rows = [("unticked", ["tick", "untick"], False), ("ticked again", ["tick", "untick", "tick"], True)]
        for name, steps, on in rows:
            with self.subTest(name):
                before = len(marks())
                self.assertIsNone(s.execute_async(LOG_CLICKS, steps))
                # A start was asked for either way: its log is saved again
                # at once when the box ended unticked.
                wait_until(lambda: len(marks()) > before, message="the start was not answered")
                new = marks()[before:]
                self.assertEqual([mark for mark, _ in new], ["Logging to" if on else "Log saved:"], new)
                path = new[0][1]
                self.assertEqual(s.execute("return [document.getElementById('logToggle').checked, state.logging]"),
                                 [on, on])
                self.assertEqual(p.shown("log-badge"), on)
                # The program agrees: the session's output reaches the file
                # only with logging on, and a stop finds a log only then.
                word = name.replace(" ", "-")
                p.type_in_terminal("echo %s-$((6*7))" % word + ENTER)
                p.wait_terminal("%s-42" % word)
                with open(path, encoding="utf-8") as f:
                    self.assertEqual("%s-42" % word in f.read(), on)
                if on:
                    p.click("#logToggle")
                    p.wait_terminal("[Log saved: %s]" % path)
                self.assertEqual(s.invoke("console_log_stop", {"id": sid}), {"ok": None})
                self.assertFalse(p.shown("log-badge"))


if __name__ == "__main__":
    main()
