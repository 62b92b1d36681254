"""The console page's terminal and its bar, against busybox telnetd with a
shell on 127.0.0.1: the first line, Paste and Ctrl+Shift+V (line breaks sent
as CR, checked byte for byte by the device), Copy and Ctrl+Shift+C (the
desktop's clipboard read back with xclip), Clear, session logging with its
warning, badge and file, and "Logs folder"."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import CONTROL, ENTER, SHIFT, main, wait_until  # noqa: E402
from console_page import TelnetPageTestCase, opened  # noqa: E402

LOG_WARNING = ("Session logs can capture passwords and secrets you type at prompts. The log is saved only on this PC "
               "(Documents\\KELVO Console Logs); it's never uploaded, synced or sent to Kelvo IT's AI.")

# Where a text stands in the terminal's viewport, in pixels: for a double
# click on a word.
CELL_OF = """
const b = term.buffer.active, needle = arguments[0];
for (let i = b.length - 1; i >= 0; i--) {
  const x = b.getLine(i).translateToString(true).indexOf(needle);
  if (x < 0) continue;
  const r = document.querySelector('#term .xterm-screen').getBoundingClientRect();
  const w = r.width / term.cols, h = r.height / term.rows;
  return [r.left + (x + 1.5) * w, r.top + (i - b.viewportY + 0.5) * h];
}
return null;
"""


class TerminalAndBar(TelnetPageTestCase):
    def disconnect(self, sid):
        self.p.click("#btn-disconnect")
        self.p.wait_closed()
        return [e for e in self.p.events(sid) if e["type"] == "closed"][0]

    def test_first_line(self):
        first = "Tamsel Console (Beta)  SSH, Telnet and COM ports. Choose a connection on the left."
        self.assertEqual(self.p.terminal().split("\n")[0], first)
        self.assertEqual(self.p.colour("Tamsel Console (Beta)"), 141)
        self.assertEqual(self.p.colour("SSH, Telnet"), "default")

    def test_paste_copy_and_clear(self):
        p, s = self.p, self.s
        # Paste with no session does nothing.
        self.clipboard.put("ignored")
        p.click("#btn-paste")
        self.assertEqual(p.text("err"), "")

        sid = self.connect()
        sent = 0

        def typed(text):
            nonlocal sent
            s.type_keys(text)
            sent += len(text)

        # The device reads the pasted bytes raw and shows each one.
        p.click("#term")
        typed("stty raw -echo; head -c 5 | od -An -c; stty sane" + ENTER)
        self.clipboard.put("a\r\nb\nc")
        p.click("#btn-paste")
        sent += 5
        wait_until(lambda: re.search(r"a +\\r +b +\\r +c", p.terminal()), message="pasted bytes not echoed:\n" +
                   p.terminal())
        # The same by keys, and the page's own paste only (no second copy
        # from the browser's paste).
        p.click("#term")
        typed("stty raw -echo; head -c 3 | od -An -c; stty sane" + ENTER)
        self.clipboard.put("x\ny")
        s.chord(CONTROL, SHIFT, "v")
        sent += 3
        wait_until(lambda: re.search(r"x +\\r +y", p.terminal()), message="Ctrl+Shift+V did not paste")

        # Copy: a word picked by a double click goes to the desktop's clipboard.
        typed("echo copy-me-$((1+1)) second-$((1+2))" + ENTER)
        p.wait_terminal("copy-me-2 second-3")
        s.click_at(*s.execute(CELL_OF, "copy-me-2"), count=2)
        self.assertEqual(s.execute("return term.getSelection()"), "copy-me-2")
        p.click("#btn-copy")
        self.assertEqual(p.text("status"), "Copied")
        wait_until(lambda: self.clipboard.get() == "copy-me-2", message="Copy did not reach the clipboard")
        wait_until(lambda: p.text("status").startswith("Connected: "), message="the status did not come back")
        s.click_at(*s.execute(CELL_OF, "second-3"), count=2)
        s.chord(CONTROL, SHIFT, "c")
        wait_until(lambda: self.clipboard.get() == "second-3", message="Ctrl+Shift+C did not copy")

        # Clear: scrollback and screen emptied, the cursor's line kept at the top.
        p.click("#btn-clear")
        wait_until(lambda: "copy-me-2" not in p.terminal(), message="Clear left the output")
        self.assertEqual(s.execute("return [term.buffer.active.length, term.buffer.active.cursorY]"),
                         [s.execute("return term.rows"), 0])

        closed = self.disconnect(sid)
        self.assertEqual(closed["bytes_out"], sent)

    def test_session_log(self):
        p, s = self.p, self.s
        p.wait_closed()
        # The warning; Cancel leaves the box unticked.
        p.click("#logToggle")
        d = p.wait_dialog("Turn on session logging?")
        self.assertEqual(d["paragraphs"], [LOG_WARNING])
        self.assertEqual(s.execute("return document.querySelector('#modal-body p').id"), "log-warning")
        self.assertEqual(d["buttons"], [{"text": "Cancel", "cls": "", "testid": None},
                                        {"text": "Turn on logging", "cls": "primary", "testid": "log-ack"}])
        p.press("Cancel")
        self.assertFalse(s.execute("return document.getElementById('logToggle').checked"))

        # Ticked with no session: the wish waits for the next "connected".
        p.click("#logToggle")
        p.press("Turn on logging")
        self.assertTrue(s.execute("return document.getElementById('logToggle').checked"))
        self.assertFalse(p.shown("log-badge"))
        sid = self.connect()
        m = re.search(r"\[Logging to (.+?\.log)\]", p.wait_terminal("[Logging to ") and p.terminal())
        path = m.group(1)
        self.assertTrue(path.startswith(self.home), path)
        self.assertEqual(os.path.dirname(path).split(os.sep)[-1], "KELVO Console Logs")
        self.assertEqual(p.colour("[Logging to "), 3)
        self.assertTrue(p.shown("log-badge"))
        self.assertEqual(p.text("log-badge"), "Logging on")

        p.click("#term")
        s.type_keys("echo log-$((6*7))" + ENTER)
        p.wait_terminal("log-42")
        p.click("#logToggle")  # off
        p.wait_terminal("[Log saved: %s]" % path)
        self.assertEqual(p.colour("[Log saved: "), 8)
        self.assertFalse(p.shown("log-badge"))
        with open(path, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("log-42", text)
        self.assertNotIn("\x1b", text)

        # On again during the session, then the session ends: the box stays
        # ticked and the next session is logged without asking again.
        p.click("#logToggle")
        p.press("Turn on logging")
        wait_until(lambda: p.shown("log-badge"), message="no badge")
        self.disconnect(sid)
        self.assertFalse(p.shown("log-badge"))
        self.assertTrue(s.execute("return document.getElementById('logToggle').checked"))
        before = p.terminal().count("[Logging to ")
        sid = self.connect()
        self.assertIsNone(p.dialog())
        wait_until(lambda: p.terminal().count("[Logging to ") == before + 1, message="the next session is not logged")
        self.assertTrue(p.shown("log-badge"))
        self.disconnect(sid)
        p.click("#logToggle")

        # "Logs folder" hands the folder to the desktop.
        p.click("#btn-logs")
        wait_until(lambda: opened(self.record), message="nothing opened")
        self.assertEqual(opened(self.record), [os.path.dirname(path)])
        self.assertEqual(p.text("err"), "")


if __name__ == "__main__":
    main()
