"""The console page as it is seen and used at the window's sizes (the
smallest, the first and a full screen), against busybox telnetd with a
shell on 127.0.0.1: the terminal fits its element and the device is told
the same size, the bar stays one line, the serial lists are drawn dark
(read from a screenshot's pixels), the keyboard goes back to the terminal
after the bar's controls and dialogs, and a new session starts at the
bottom of the terminal. Then long texts from stores a damaged disk left
behind wrap inside the side panel and the dialogs. Screenshots go to
e2e-artifacts/screenshots/."""

import json
import os
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import ENTER, ESCAPE, PAGE_UP, SHIFT, TAB, E2ETestCase, main, program, wait_until  # noqa: E402
from console_page import Page, TelnetPageTestCase, console_data_dir, near, shot  # noqa: E402
import png  # noqa: E402

SIZES = [(900, 600), (1240, 800), (1920, 1080)]
FIELD = (0x0b, 0x0b, 0x12)
GLOW = (0xa7, 0x8b, 0xfa)
FOCUSED_TERMINAL = "return document.activeElement && document.activeElement.classList.contains('xterm-helper-textarea')"

# The terminal against its element: the rows and columns that fit in the
# element's content box (the scrollbar's width off the columns), measured
# with the cell size the terminal draws with, and where the drawn screen
# ends against what the window shows.
FIT = """
const x = term.element, cs = getComputedStyle(x), r = x.getBoundingClientRect();
const box = {left: r.left + parseFloat(cs.paddingLeft) + parseFloat(cs.borderLeftWidth),
             top: r.top + parseFloat(cs.paddingTop) + parseFloat(cs.borderTopWidth),
             right: r.right - parseFloat(cs.paddingRight) - parseFloat(cs.borderRightWidth),
             bottom: r.bottom - parseFloat(cs.paddingBottom) - parseFloat(cs.borderBottomWidth)};
const screen = x.querySelector('.xterm-screen').getBoundingClientRect();
const bar = x.querySelector('.xterm-scrollable-element > .scrollbar.vertical');
const barLeft = bar ? bar.getBoundingClientRect().left : r.right;
const barWidth = bar ? bar.getBoundingClientRect().width : 0;
const cellW = screen.width / term.cols, cellH = screen.height / term.rows;
const shown = document.getElementById('term').getBoundingClientRect();
const doc = document.scrollingElement;
return {size: [term.cols, term.rows],
        fits: [Math.floor((box.right - box.left - barWidth) / cellW), Math.floor((box.bottom - box.top) / cellH)],
        window: [innerWidth, innerHeight],
        lastRowShown: screen.bottom <= Math.min(shown.bottom, innerHeight) + 0.5,
        lastColumnShown: screen.right <= Math.min(barLeft, shown.right, innerWidth) + 0.5,
        pageScrolls: doc.scrollHeight > doc.clientHeight || doc.scrollWidth > doc.clientWidth || scrollY !== 0};
"""

# Whether each of the bar's items keeps its text on one line, and the
# line every item's middle stands on.
BAR = """
const bar = document.querySelector('.main .bar');
const items = [...bar.children].filter(e => e.getClientRects().length > 0 && !e.classList.contains('gap'));
// The lines an item's text stands on: the tops of its text's boxes.
const lines = e => {
  const tops = new Set(), walk = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
  for (let t = walk.nextNode(); t; t = walk.nextNode()) {
    if (!t.data.trim()) continue;
    const range = document.createRange();
    range.selectNodeContents(t);
    for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top));
  }
  return tops.size;
};
const status = document.getElementById('status');
return {items: items.map(e => [e.id || e.textContent.trim(), lines(e),
                               Math.round(e.getBoundingClientRect().top + e.getBoundingClientRect().height / 2)]),
        statusCut: status.scrollWidth > status.clientWidth && getComputedStyle(status).textOverflow === 'ellipsis',
        statusTitle: status.title, statusText: status.textContent,
        overflows: bar.scrollWidth > bar.clientWidth};
"""

RECT = """
const r = document.getElementById(arguments[0]).getBoundingClientRect();
return [Math.round(r.left), Math.round(r.top), Math.round(r.right), Math.round(r.bottom)];
"""

# Whether a box scrolls sideways or is wider than the window.
SIDEWAYS = """
const e = document.querySelector(arguments[0]);
return e.scrollWidth > e.clientWidth || e.getBoundingClientRect().right > innerWidth;
"""


def most_common(pixels):
    counts = {}
    for p in pixels:
        counts[p] = counts.get(p, 0) + 1
    return max(counts, key=counts.get)


class Layout(TelnetPageTestCase):
    def tearDown(self):
        super().tearDown()
        if self.s.execute("return document.getElementById('logToggle').checked"):
            self.s.execute("const b = document.getElementById('logToggle'); b.checked = false;"
                           "b.dispatchEvent(new Event('change'));")
        if self.p.session_id() is not None:
            self.p.click("#btn-disconnect")
            self.p.wait_closed()

    def size(self, width, height):
        self.s.set_window_rect(width=width, height=height, x=0, y=0)
        wait_until(lambda: self.s.execute("return [innerWidth, innerHeight]") == [width, height],
                   message="the window is not %dx%d" % (width, height))

    def at_prompt(self):
        lines = [line for line in self.p.terminal().split("\n") if line.strip()]
        return bool(lines) and lines[-1].strip() == "#"

    def shell(self, command, output_pattern):
        """Types a command into the terminal and returns the last match of
        the output pattern once the device has answered."""
        before = len(re.findall(output_pattern, self.p.terminal()))
        self.s.type_keys(command + ENTER)
        wait_until(lambda: len(re.findall(output_pattern, self.p.terminal())) > before,
                   message="%r gave no %r:\n%s" % (command, output_pattern, self.p.terminal()))
        # Back at the prompt, so that the next command is not typed ahead
        # into this one's answer.
        wait_until(lambda: self.p.terminal().rstrip().endswith("#"),
                   message="no prompt after %r:\n%s" % (command, self.p.terminal()))
        return re.findall(output_pattern, self.p.terminal())[-1]

    def test_terminal_fits_its_element_and_the_device_is_told_its_size(self):
        s, p = self.s, self.p
        self.connect()
        for width, height in SIZES:
            with self.subTest(size=(width, height)):
                self.size(width, height)
                fit = wait_until(lambda: (f := s.execute(FIT)) and f["size"] == f["fits"] and f,
                                 message="the terminal does not fit its element: %r" % s.execute(FIT))
                self.assertTrue(fit["lastRowShown"], fit)
                self.assertTrue(fit["lastColumnShown"], fit)
                self.assertFalse(fit["pageScrolls"], fit)
                cols, rows = fit["size"]
                p.click("#term")
                told = wait_until(lambda: self.shell("echo size-$(stty size | tr ' ' x)", r"size-(\d+x\d+)") ==
                                  "%dx%d" % (rows, cols), timeout=15,
                                  message="stty size on the device is not %dx%d" % (rows, cols))
                self.assertTrue(told)
                shot(s, "terminal-%dx%d" % (width, height))

    def test_bar_stays_one_line_at_the_smallest_size(self):
        s, p = self.s, self.p
        self.size(900, 600)
        sid = self.connect()
        p.click("#logToggle")
        p.wait_dialog("Turn on session logging?")
        p.press("Turn on logging")
        wait_until(lambda: p.shown("log-badge"), message="no badge")
        bar = s.execute(BAR)
        shot(s, "bar-900x600")
        self.assertEqual({name: n for name, n, _ in bar["items"]},
                         {"status": 1, "log-badge": 1, "Log session": 1, "btn-logs": 1, "btn-copy": 1,
                          "btn-paste": 1, "btn-clear": 1})
        middles = [m for _, _, m in bar["items"]]
        self.assertLessEqual(max(middles) - min(middles), 1, bar["items"])
        self.assertFalse(bar["overflows"])
        label = "Connected: Telnet 127.0.0.1:%d" % self.server.port
        self.assertEqual((bar["statusText"], bar["statusTitle"], bar["statusCut"]), (label, label, True))
        self.assertEqual(p.session_id(), sid)

    def test_serial_lists_are_drawn_as_dark_fields(self):
        s, p = self.s, self.p
        self.size(1240, 800)
        p.kind("serial")
        wait_until(lambda: s.execute("return document.getElementById('comPort').options.length > 0"))
        s.hover(5, 790)
        lists = ["comPort", "baudRate", "dataBits", "parity", "stopBits", "flowControl"]

        def look(image, rect):
            left, top, right, bottom = rect
            inside = image.pixels(left + 3, top + 3, right - 3, bottom - 3)
            arrow = image.pixels(right - 26, top + 3, right - 3, bottom - 3)
            text = image.pixels(left + 3, top + 3, right - 30, bottom - 3)
            border = image.pixels(left + 8, top, right - 8, top + 1)
            return {"field": most_common(inside), "arrow": max(max(c) for c in arrow),
                    "text": max(min(c) for c in text), "border": most_common(border)}

        path = shot(s, "serial-lists-1240x800")
        rects = {name: s.execute(RECT, name) for name in lists}
        image = png.read(path, max(r[3] for r in rects.values()) + 4)
        for name in lists:
            with self.subTest(list=name):
                seen = look(image, rects[name])
                self.assertTrue(near(seen["field"], FIELD, 3), seen)
                self.assertGreater(seen["text"], 200, seen)  # white text
                self.assertGreater(seen["arrow"], 120, seen)  # a drawn arrow
                self.assertFalse(near(seen["border"], GLOW, 40), seen)

        # Hovered, then reached by Tab from "Refresh": a glowing border, the
        # same dark field and white text.
        r = rects["comPort"]
        s.hover((r[0] + r[2]) / 2, (r[1] + r[3]) / 2)
        path = shot(s, "serial-list-hover")
        seen = look(png.read(path, r[3] + 4), r)
        self.assertTrue(near(seen["border"], GLOW, 40), seen)
        self.assertTrue(near(seen["field"], FIELD, 3), seen)
        s.hover(5, 790)

        p.click("#btn-refresh")
        s.type_keys(TAB)
        focused = s.execute("return document.activeElement.id")
        path = shot(s, "serial-list-focus")
        r = rects[focused]
        image = png.read(path, r[3] + 4)
        seen = look(image, r)
        self.assertTrue(near(seen["border"], GLOW, 40), seen)
        self.assertTrue(near(seen["field"], FIELD, 3), seen)
        self.assertGreater(seen["text"], 200, seen)
        # The ring reaches outside the field, over the panel.
        ring = most_common(image.pixels(r[0] + 8, r[1] - 2, r[2] - 8, r[1] - 1))
        self.assertFalse(near(ring, (0x10, 0x10, 0x18), 6), ring)
        p.kind("ssh")

    def test_keyboard_goes_back_to_the_terminal(self):
        s, p = self.s, self.p
        self.size(1240, 800)
        self.connect()
        for control in ["#btn-copy", "#btn-clear", "#btn-logs", "#btn-paste"]:
            with self.subTest(control=control):
                p.click("#term")
                p.click(control)
                self.assertTrue(s.execute(FOCUSED_TERMINAL), s.execute("return document.activeElement.outerHTML"))

        # Paste, then Enter: the line is sent once and run.
        self.clipboard.put("echo pasted-$((40+2))")
        p.click("#btn-paste")
        s.type_keys(ENTER)
        # The next line goes once the shell is back at its prompt: typed
        # ahead, the tty would echo it into the answer's line.
        wait_until(lambda: re.search(r"(?m)^pasted-42\n#", p.terminal()),
                   message="no answer and prompt:\n%s" % p.terminal())
        self.shell("echo next-$((1+1))", r"(?m)^next-2$")
        self.assertEqual(len(re.findall(r"(?m)^pasted-42$", p.terminal())), 1, p.terminal())
        self.assertEqual(p.terminal().count("echo pasted-$((40+2))"), 1, p.terminal())

        # "Log session", its dialog (the last button focused, as before),
        # then typing: the keys reach the device and the log stays on.
        p.click("#logToggle")
        d = p.wait_dialog("Turn on session logging?")
        self.assertEqual(d["focused"], "Turn on logging")
        p.press("Turn on logging")
        wait_until(lambda: p.shown("log-badge"), message="no badge")
        self.assertTrue(s.execute(FOCUSED_TERMINAL))
        self.shell("ls -l", r"(?m)^total \d+")
        self.assertTrue(s.execute("return document.getElementById('logToggle').checked"))
        self.assertTrue(p.shown("log-badge"))
        self.assertEqual(p.terminal().count("ls -l"), 1, p.terminal())

        # A dialog closed with Escape gives the keyboard back too.
        p.click("#btn-hosts")
        p.wait_dialog("Known hosts (pinned SSH keys)")
        s.type_keys(ESCAPE)
        wait_until(lambda: p.dialog() is None, message="the dialog stayed")
        self.assertTrue(s.execute(FOCUSED_TERMINAL))

    def test_a_new_session_starts_at_the_bottom(self):
        s, p = self.s, self.p
        self.size(1240, 800)
        self.connect()
        p.click("#term")
        self.shell("seq 1 400", r"(?m)^400$")
        for _ in range(3):
            s.chord(SHIFT, PAGE_UP)
        wait_until(lambda: s.execute("const b = term.buffer.active; return b.viewportY < b.baseY - 2 * term.rows"),
                   message="the terminal did not scroll back")
        p.click("#btn-disconnect")
        p.wait_closed()
        sid = self.connect()
        wait_until(self.at_prompt, message="no prompt on the terminal")
        self.assertEqual(s.execute("const b = term.buffer.active; return b.baseY - b.viewportY"), 0)
        # The new session's prompt is on screen.
        rows = s.execute("const b = term.buffer.active, out = [];"
                         "for (let i = b.viewportY; i < b.viewportY + term.rows; i++) out.push(b.getLine(i).translateToString(true));"
                         "return out;")
        self.assertTrue(any(r.startswith("#") for r in rows), rows)
        shot(s, "reconnect-after-scrollback")
        self.assertEqual(p.session_id(), sid)


# A disconnect entry as the program writes it after a refused host key.
CHANGED_NOTE = ("WARNING: the host key changed (pinned SHA256:" + "Q" * 43 + ", now SHA256:" + "R" * 43 +
                "). Connection refused. If the device was replaced or re-keyed, confirm the new fingerprint with its "
                "owner, then remove the old key and reconnect.")


class LongTexts(E2ETestCase):
    """Stores a previous run and a damaged disk left behind: a
    known_hosts.json that does not read, an activity entry with a long note."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.home = tempfile.mkdtemp(prefix="orv-e2e-home-")
        cls.addClassCleanup(shutil.rmtree, cls.home, True)
        data = console_data_dir(cls.home)
        os.makedirs(data)
        cls.known_hosts = os.path.join(data, "known_hosts.json")
        with open(cls.known_hosts, "w") as f:
            f.write('{"10.0.0.5": {"algorithm": ')
        with open(os.path.join(data, "audit.jsonl"), "w") as f:
            f.write(json.dumps({"at": "1700000000", "action": "disconnect", "kind": "ssh", "target": "10.0.0.5:22",
                                "bytes_in": 0, "bytes_out": 0, "note": CHANGED_NOTE}, separators=(",", ":")) + "\n")
        cls.s = cls.class_session(program("src/orvanel"), args=["--console"], home=cls.home)
        cls.p = Page(cls.s)
        cls.s.set_window_rect(width=900, height=600, x=0, y=0)
        wait_until(lambda: cls.s.execute("return [innerWidth, innerHeight]") == [900, 600])

    def test_a_long_error_wraps_in_the_side_panel(self):
        s, p = self.s, self.p
        # The page's own call of a pin removal, answered by the damaged store.
        s.execute_async("const done = arguments[0];"
                        "invoke('console_known_host_remove', {host: '10.0.0.5', port: 22}).catch(setErr).then(() => done());")
        error = p.text("err")
        self.assertIn(self.known_hosts, error)
        shot(s, "long-error-900x600")
        self.assertFalse(s.execute(SIDEWAYS, ".side"))
        self.assertFalse(s.execute(SIDEWAYS, "#err"))
        self.assertLessEqual(s.execute(RECT, "err")[2], s.execute("return document.querySelector('.side').clientWidth"))

    def test_a_long_activity_note_wraps_in_its_dialog(self):
        s, p = self.s, self.p
        p.click("#btn-audit")
        p.wait_dialog("Console activity (this PC only)")
        self.assertIn(CHANGED_NOTE, p.dialog()["body"])
        shot(s, "activity-900x600")
        self.assertFalse(s.execute(SIDEWAYS, ".sheet"))
        self.assertFalse(s.execute(SIDEWAYS, "#modal-body table"))
        self.assertLessEqual(s.execute("return document.querySelector('#modal-body table').getBoundingClientRect().right"),
                             s.execute("const e = document.querySelector('.sheet'); return e.getBoundingClientRect().left + e.clientWidth"))
        p.press("Close")


if __name__ == "__main__":
    main()
