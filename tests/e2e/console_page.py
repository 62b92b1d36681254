"""Scripts that end-to-end tests run in the console window's page to watch
the session events it receives, and a driver of the page itself."""

import os
import shlex
import shutil
import subprocess
import tempfile

from harness import E2ETestCase, program, wait_until
from peers import Keyring, Telnetd

CONSOLE_TITLE = "Orvanel Console (Beta)"

# Records every "console://event" payload in window.__events.
LISTEN = """
const done = arguments[arguments.length - 1];
window.__events = [];
window.__ORV_IPC__.listen('console://event', e => window.__events.push(e.payload))
  .then(() => done('ok'), e => done('error: ' + e));
"""

# The recorded payloads of one session.
EVENTS = "return window.__events.filter(p => p.id === arguments[0]);"

# The session's device output as the page received it: Base64 decoded.
DATA = """
return window.__events.filter(p => p.id === arguments[0] && p.type === 'data')
  .map(p => atob(p.b64)).join('');
"""


def type_then_disconnect(test, s, sid, typed, expected_output):
    """Types `typed` into session `sid`, waits for `expected_output` in the
    page, presses Disconnect and checks the single "closed" event that
    follows. Returns that event's payload."""
    test.assertEqual(s.invoke("console_send", {"id": sid, "data": typed}), {"ok": None})
    wait_until(lambda: expected_output in s.execute(DATA, sid), message="command output not in the page")

    test.assertEqual(s.invoke("console_disconnect", {"id": sid}), {"ok": None})
    closed = wait_until(lambda: [p for p in s.execute(EVENTS, sid) if p["type"] == "closed"],
                        message="no closed event")
    test.assertEqual(len(closed), 1)
    test.assertEqual(closed[0]["reason"], "Disconnected")
    test.assertEqual(closed[0]["bytes_out"], len(typed))
    return closed[0]


def recording_home():
    """A home folder whose desktop hands every https address and every
    folder to a script that writes it down: what the program asked the
    system to open. Returns the folder and the record's path."""
    home = tempfile.mkdtemp(prefix="orv-e2e-home-")
    record = os.path.join(home, "opened.txt")
    script = os.path.join(home, "record-open")
    with open(script, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> %s\n' % shlex.quote(record))
    os.chmod(script, 0o755)
    apps = os.path.join(home, ".local", "share", "applications")
    os.makedirs(apps)
    with open(os.path.join(apps, "orv-record.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=Recorder\nExec=%s %%u\nNoDisplay=true\n"
                "MimeType=x-scheme-handler/https;inode/directory;\n" % script)
    os.makedirs(os.path.join(home, ".config"))
    with open(os.path.join(home, ".config", "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=orv-record.desktop\n"
                "inode/directory=orv-record.desktop\n")
    return home, record


def opened(record):
    try:
        with open(record) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def app_identifier():
    """The build's application identifier."""
    from harness import binary_dir
    with open(os.path.join(binary_dir(), "CMakeCache.txt")) as f:
        return next(line.split("=", 1)[1].strip() for line in f if line.startswith("ORV_APP_IDENTIFIER:"))


def console_data_dir(home):
    """The console data folder of a program run with this home: the user's
    data folder, the build's application identifier, "console"."""
    return os.path.join(home, ".local", "share", app_identifier(), "console")


def find_file(root, name):
    for base, _dirs, files in os.walk(root):
        if name in files:
            return os.path.join(base, name)
    return None


# The terminal's whole buffer (scrollback included) as text; a row the
# terminal wrapped is joined to the row it continues.
TERMINAL = """
const b = term.buffer.active, rows = [];
for (let i = 0; i < b.length; i++) {
  const line = b.getLine(i);
  if (!line) continue;
  const text = line.translateToString(true);
  if (line.isWrapped && rows.length) rows[rows.length - 1] += text; else rows.push(text);
}
return rows.join('\\n');
"""

# The palette colour (0 to 255) of the last place on the terminal where a
# text begins, "default" for the default colour, null when it is not there.
COLOUR = """
const b = term.buffer.active, needle = arguments[0];
for (let i = b.length - 1; i >= 0; i--) {
  const line = b.getLine(i), x = line ? line.translateToString(true).indexOf(needle) : -1;
  if (x < 0) continue;
  const cell = line.getCell(x);
  return cell.isFgDefault() ? 'default' : cell.getFgColor();
}
return null;
"""

# What a person sees of the dialog overlay: null when it is hidden.
DIALOG = """
const m = document.getElementById('modal');
if (m.hidden) return null;
return {title: document.getElementById('modal-title').textContent,
        body: document.getElementById('modal-body').innerText.trim(),
        paragraphs: [...document.querySelectorAll('#modal-body p')].map(p => p.textContent),
        buttons: [...document.querySelectorAll('#modal-actions button')].map(b => ({
          text: b.textContent, cls: b.className, testid: b.dataset.testid || null})),
        focused: document.activeElement ? document.activeElement.textContent : null};
"""


def shot(session, name):
    """Saves a screenshot of the page under e2e-artifacts/screenshots;
    returns its path."""
    from harness import binary_dir
    directory = os.path.join(binary_dir(), "e2e-artifacts", "screenshots")
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, name + ".png")
    session.screenshot(path)
    return path


def near(colour, want, tolerance):
    """Whether an (r, g, b) is within `tolerance` of another in each part."""
    return all(abs(a - b) <= tolerance for a, b in zip(colour, want))


class Page:
    """The console window's page in a running program, used as a person
    would: clicks, typing, reading what is shown."""

    def __init__(self, session, record=True):
        self.s = session
        session.wait_for_window(lambda s: s.title() == CONSOLE_TITLE)
        wait_until(lambda: session.execute(
            "return document.readyState === 'complete' && typeof term === 'object' && "
            "document.getElementById('baudRate').options.length > 0"), message="console page did not start")
        # A listener of the test's own beside the page's, to see every event
        # (it keeps them all: a flood measured for its memory goes without).
        if record and session.execute_async(LISTEN) != "ok":
            raise AssertionError("could not listen to the console's events")

    def text(self, element_id):
        return self.s.execute("return document.getElementById(arguments[0]).textContent", element_id)

    def value(self, element_id):
        return self.s.execute("return document.getElementById(arguments[0]).value", element_id)

    def shown(self, element_id):
        """Whether the element and every ancestor are displayed."""
        return self.s.execute("const e = document.getElementById(arguments[0]);"
                              "return !!e && e.getClientRects().length > 0;", element_id)

    def enabled(self, element_id):
        return not self.s.execute("return document.getElementById(arguments[0]).disabled", element_id)

    def click(self, css):
        self.s.click(self.s.find(css))

    def fill(self, element_id, text):
        e = self.s.find("#" + element_id)
        self.s.clear(e)
        if text:
            self.s.send_keys(e, text)

    def choose(self, select_id, value):
        self.click("#%s option[value='%s']" % (select_id, value))

    def kind(self, kind):
        self.click("[data-kind='%s']" % kind)

    def dialog(self):
        return self.s.execute(DIALOG)

    def wait_dialog(self, title):
        return wait_until(lambda: (d := self.dialog()) and d["title"] == title and d,
                          message="no dialog %r (now %r)" % (title, self.dialog()))

    def press(self, button_text):
        buttons = self.s.execute("return [...document.querySelectorAll('#modal-actions button')]"
                                 ".map(b => b.textContent)")
        if button_text not in buttons:
            raise AssertionError("no button %r in the dialog (%r)" % (button_text, buttons))
        self.click("#modal-actions button:nth-child(%d)" % (buttons.index(button_text) + 1))

    def terminal(self):
        return self.s.execute(TERMINAL)

    def wait_terminal(self, needle, timeout=30):
        return wait_until(lambda: needle in self.terminal(), timeout,
                          message="%r not on the terminal:\n%s" % (needle, self.terminal()))

    def colour(self, needle):
        return self.s.execute(COLOUR, needle)

    def events(self, sid=None):
        if sid is None:
            return self.s.execute("return window.__events")
        return self.s.execute(EVENTS, sid)

    def session_id(self):
        return self.s.execute("return state.id")

    def connect(self):
        """Connect, accepting the first-use notice and the Telnet warning
        when they come. Returns when the connect call has been answered.
        (A click's own promise reactions run before the click returns, so
        what it led to is on the page by then.)"""
        self.click("#btn-connect")
        while (d := self.dialog()) is not None:
            if d["title"] == "Before you connect":
                self.press("I'm authorized")
            elif d["title"] == "Telnet is plain text":
                self.press("Connect anyway")
            else:
                raise AssertionError("unexpected dialog %r" % d)
        wait_until(lambda: not self.s.execute("return state.connecting"), message="connect call not answered")

    def wait_connected(self, timeout=30):
        return wait_until(lambda: self.text("status").startswith("Connected: ") and self.text("status"), timeout,
                          message="not connected (status %r, error %r)" % (self.text("status"), self.text("err")))

    def wait_closed(self, timeout=30):
        wait_until(lambda: self.s.execute("return state.id === null && !state.connecting"), timeout,
                   message="the session did not end")

    def type_in_terminal(self, text):
        self.click("#term")
        self.s.type_keys(text)

    def screenshot(self, name):
        shot(self.s, name)


def console_with_keyring(test):
    """The console page of a program run with a home folder and a secret
    store of its own (peers.Keyring), both gone after the test. Returns
    the page and the keyring."""
    home = tempfile.mkdtemp(prefix="orv-e2e-home-")
    test.addCleanup(shutil.rmtree, home, True)
    keyring = Keyring(home)
    test.addCleanup(keyring.stop)
    s = test.session(program("src/orvanel"), args=["--console"], home=home, env=keyring.env)
    return Page(s), keyring


class Clipboard:
    """The X display's clipboard, owned by xclip for what the test puts
    there. Plain text is asked for by its MIME type, as web engines do."""

    def __init__(self, display):
        self.env = dict(os.environ, DISPLAY=display)
        self.proc = None

    def put(self, text):
        self.close()
        self.proc = subprocess.Popen(["xclip", "-quiet", "-selection", "clipboard", "-t", "text/plain"], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.env)
        self.proc.stdin.write(text.encode())
        self.proc.stdin.close()
        wait_until(lambda: self.get() == text, timeout=10, message="xclip does not hold the text")

    def get(self):
        r = subprocess.run(["xclip", "-o", "-selection", "clipboard", "-t", "text/plain"], capture_output=True, env=self.env, timeout=10)
        return r.stdout.decode() if r.returncode == 0 else None

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)
        self.proc = None


class TelnetPageTestCase(E2ETestCase):
    """One console window for the tests of a class, beside busybox telnetd
    with a shell on 127.0.0.1: the first-use notice and the Telnet warning
    already accepted, "Logs folder" handed to a recorder (`record`), the
    display's clipboard at hand."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.server = Telnetd()
        cls.addClassCleanup(cls.server.stop)
        cls.home, cls.record = recording_home()
        cls.addClassCleanup(shutil.rmtree, cls.home, True)
        cls.s = cls.class_session(program("src/orvanel"), args=["--console"], home=cls.home)
        cls.p = Page(cls.s)
        cls.s.execute("localStorage.setItem('kelvo.console.native.authAck.v1', new Date().toISOString());"
                      "sessionStorage.setItem('kelvo.console.native.telnetAck.v1', '1');")
        cls.clipboard = Clipboard(cls._display.name)
        cls.addClassCleanup(cls.clipboard.close)

    def connect(self):
        """Connects to the telnetd once no session is shown; returns the
        session's id once the shell's prompt has come."""
        p = self.p
        p.wait_closed()
        p.kind("telnet")
        p.fill("host", "127.0.0.1")
        p.fill("port", str(self.server.port))
        p.connect()
        p.wait_connected()
        sid = p.session_id()
        wait_until(lambda: "#" in self.s.execute(DATA, sid), message="no shell prompt")
        return sid
