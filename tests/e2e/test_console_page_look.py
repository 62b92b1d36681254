"""How the console page's dialogs and controls are drawn, at the console
window's first and smallest sizes: tall dialogs (a full activity log, many
pinned keys) open at their top with their last button focused; the Known
hosts table keeps key types and fingerprints whole and lets the host give
way; every control shows its focus in the palette's focus colour; the
checkboxes and the port field's spinner are drawn dark like the fields.
Read from the page's layout and from screenshots' pixels, which go to
e2e-artifacts/screenshots/."""

import contextlib
import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import ESCAPE, SHIFT, TAB, E2ETestCase, main, program, wait_until  # noqa: E402
from console_page import Page, console_data_dir, near, shot  # noqa: E402
import png  # noqa: E402

SIZES = [(1240, 800), (900, 600)]
FIELD = (0x0b, 0x0b, 0x12)
GLOW = (0xa7, 0x8b, 0xfa)

LONG_HOST = "[edge-router-07.branch-office-north.datacenter-east.example.internal]:2222"
# Short hosts around a long one, in the store's key forms; each its own key.
PINS = {"10.0.0.%d" % n: "SHA256:%s%02d" % ("Fp" * 20 + "x", n) for n in range(1, 37)}
PINS[LONG_HOST] = "SHA256:" + "L" * 43
PINS["[10.0.0.5]:2222"] = "SHA256:" + "B" * 43
PINS["fe80::1"] = "SHA256:" + "C" * 43
# What a damaged store may hold: a fingerprint longer than any real one.
DAMAGED = "[10.9.9.9]:22"
PINS[DAMAGED] = "X" * 300
# A full activity log, oldest first in the file.
AUDIT = [{"at": str(1700000000 + 60 * n), "action": "connect", "kind": "ssh", "target": "10.0.0.%d:22" % (n % 250)}
         for n in range(300)]

# Where the open sheet stands: how far it is scrolled, whether its first
# row and the control with the focus are shown (inside the window and inside
# what the sheet and any scrolling box around them show), what has the focus.
SHEET = """
const sheet = document.querySelector('.sheet');
const boxes = e => {
  const out = [];
  for (let a = e.parentElement; a && a !== document.body; a = a.parentElement)
    if (a === sheet || getComputedStyle(a).overflowY !== 'visible') out.push(a);
  return out;
};
const shown = e => {
  const b = e.getBoundingClientRect();
  const within = (l, t, r, bt) => b.left >= l - 0.5 && b.top >= t - 0.5 && b.right <= r + 0.5 && b.bottom <= bt + 0.5;
  return within(0, 0, innerWidth, innerHeight) && boxes(e).every(a => {
    const r = a.getBoundingClientRect(), l = r.left + a.clientLeft, t = r.top + a.clientTop;
    return within(l, t, l + a.clientWidth, t + a.clientHeight);
  });
};
const scrollers = [sheet, ...sheet.querySelectorAll('*')].filter(a => a.scrollHeight > a.clientHeight + 1 &&
  getComputedStyle(a).overflowY !== 'visible' && getComputedStyle(a).overflowY !== 'hidden');
const first = document.querySelector('#modal-body tbody tr'), focused = document.activeElement;
return {scrollTop: Math.max(0, ...scrollers.map(a => a.scrollTop)), scrolls: scrollers.length > 0,
        firstRowShown: shown(first), firstRow: first.textContent,
        focused: focused.textContent, focusedShown: sheet.contains(focused) && shown(focused)};
"""

# Per row of the Known hosts table: on how many lines the host, the key
# type and the fingerprint stand, and the widths of the columns.
TABLE = """
const lines = (cell, text) => {
  // The lines a piece of the cell's text stands on (its boxes' tops).
  const walk = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT), tops = new Set();
  let at = cell.textContent.indexOf(text), seen = 0;
  for (let t = walk.nextNode(); t; t = walk.nextNode()) {
    const from = Math.max(at - seen, 0), to = Math.min(at + text.length - seen, t.data.length);
    if (from < to) {
      const range = document.createRange();
      range.setStart(t, from);
      range.setEnd(t, to);
      for (const b of range.getClientRects()) if (b.width > 0) tops.add(Math.round(b.top));
    }
    seen += t.data.length;
  }
  return tops.size;
};
return [...document.querySelectorAll('#modal-body tbody tr')].map(tr => {
  const [host, key] = tr.children, [type, fingerprint] = key.textContent.split(' ');
  return {host: host.textContent, hostLines: lines(host, host.textContent), typeLines: lines(key, type),
          pieceLines: fingerprint.split(/(?<=:)/).map(p => lines(key, p)), keyWidth: key.getBoundingClientRect().width};
});
"""


# Whether the open sheet or its table is wider than the sheet shows.
SIDEWAYS = """
const sheet = document.querySelector('.sheet'), table = document.querySelector('#modal-body table');
return sheet.scrollWidth > sheet.clientWidth ||
       table.getBoundingClientRect().right > sheet.getBoundingClientRect().left + sheet.clientWidth;
"""


def count_near(pixels, want, tolerance):
    return sum(1 for p in pixels if near(p, want, tolerance))


class TallSheets(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.home = tempfile.mkdtemp(prefix="orv-e2e-home-")
        cls.addClassCleanup(shutil.rmtree, cls.home, True)
        data = console_data_dir(cls.home)
        os.makedirs(data)
        with open(os.path.join(data, "known_hosts.json"), "w") as f:
            json.dump({k: {"algorithm": "ssh-ed25519", "fingerprint": v, "key": "ssh-ed25519 AAAA", "added": "1"}
                       for k, v in PINS.items()}, f, indent=2)
        with open(os.path.join(data, "audit.jsonl"), "w") as f:
            f.write("".join(json.dumps(a, separators=(",", ":")) + "\n" for a in AUDIT))
        cls.s = cls.class_session(program("src/orvanel"), args=["--console"], home=cls.home)
        cls.p = Page(cls.s)

    def size(self, width, height):
        self.s.set_window_rect(width=width, height=height, x=0, y=0)
        wait_until(lambda: self.s.execute("return [innerWidth, innerHeight]") == [width, height],
                   message="the window is not %dx%d" % (width, height))

    @contextlib.contextmanager
    def dialog(self, button, title):
        """Opens a header dialog; yields where its sheet stands; closes it
        with Escape afterwards, whatever happened."""
        self.p.click(button)
        self.p.wait_dialog(title)
        try:
            yield self.s.execute(SHEET)
        finally:
            self.s.type_keys(ESCAPE)
            wait_until(lambda: self.p.dialog() is None, message="the dialog stayed")

    def test_tall_dialogs_open_at_their_top_with_the_last_button_focused(self):
        newest = "connect · ssh10.0.0.49:22"  # the file's last entry, after its time
        for width, height in SIZES:
            for button, title, first in (("#btn-audit", "Console activity (this PC only)", newest),
                                         ("#btn-hosts", "Known hosts (pinned SSH keys)", "10.0.0.1")):
                self.size(width, height)
                with self.subTest(size=(width, height), dialog=title), self.dialog(button, title) as sheet:
                    shot(self.s, "%s-%dx%d" % (button[5:], width, height))
                    self.assertTrue(sheet["scrolls"], sheet)
                    self.assertEqual(sheet["scrollTop"], 0, sheet)
                    self.assertTrue(sheet["firstRowShown"], sheet)
                    self.assertTrue(sheet["firstRow"].startswith(first) or sheet["firstRow"].endswith(first), sheet)
                    self.assertEqual(sheet["focused"], "Close")
                    self.assertTrue(sheet["focusedShown"], sheet)
                    # The keys move the focus within the sheet, and it stays
                    # where it is seen.
                    for keys in ([TAB], [TAB], [SHIFT, TAB]):
                        self.s.chord(*keys)
                        moved = self.s.execute(SHEET)
                        self.assertTrue(moved["focusedShown"], (keys, moved))

        # A dialog opened after another was left scrolled opens at its top too.
        with self.dialog("#btn-audit", "Console activity (this PC only)"):
            self.s.execute("for (const e of document.querySelectorAll('.sheet, .sheet *')) e.scrollTop = 100000")
        with self.dialog("#btn-hosts", "Known hosts (pinned SSH keys)") as sheet:
            self.assertEqual(sheet["scrollTop"], 0, sheet)

    def test_known_hosts_keep_key_types_and_fingerprints_whole(self):
        for width, height in SIZES:
            self.size(width, height)
            with self.subTest(size=(width, height)), self.dialog("#btn-hosts", "Known hosts (pinned SSH keys)"):
                self.s.execute("document.querySelector('#modal-body tbody tr:last-child').scrollIntoView()")
                shot(self.s, "known-hosts-long-host-%dx%d" % (width, height))
                rows = self.s.execute(TABLE)
                self.assertEqual(len(rows), len(PINS))
                # The type and each piece of the fingerprint ("SHA256:", the
                # hash) stand on one line each; the damaged one wraps inside
                # the table, which stays inside its sheet.
                for r in rows:
                    if r["host"] != DAMAGED:
                        self.assertEqual((r["typeLines"], r["pieceLines"]), (1, [1, 1]), r)
                self.assertFalse(self.s.execute(SIDEWAYS), rows)
                # The long host gives way: it wraps, the key column keeps its
                # width, and an address of four numbers still reads on one line.
                long = next(r for r in rows if r["host"] == LONG_HOST)
                self.assertGreater(long["hostLines"], 1, long)
                self.assertEqual({round(r["keyWidth"]) for r in rows}, {round(long["keyWidth"])})
                self.assertEqual({r["hostLines"] for r in rows if r["host"].startswith("10.0.0.")}, {1})


class FocusAndControls(E2ETestCase):
    """The side panel's and the bar's controls reached with the keyboard."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s = cls.class_session(program("src/orvanel"), args=["--console"])
        cls.p = Page(cls.s)
        cls.s.set_window_rect(width=1240, height=800, x=0, y=0)
        wait_until(lambda: cls.s.execute("return [innerWidth, innerHeight]") == [1240, 800])

    def rect(self, element_id):
        return self.s.execute("const r = document.getElementById(arguments[0]).getBoundingClientRect();"
                              "return [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.right), Math.ceil(r.bottom)];",
                              element_id)

    def ringed(self, image, rect, reach=5):
        """The share of the points along a control's edges (its corners
        left out) that have the focus colour on their border or within
        `reach` pixels outside it."""
        left, top, right, bottom = rect
        mx, my = min(8, (right - left) // 4), min(6, (bottom - top) // 4)
        points = [((x, top), (0, -1)) for x in range(left + mx, right - mx)]
        points += [((x, bottom - 1), (0, 1)) for x in range(left + mx, right - mx)]
        points += [((left, y), (-1, 0)) for y in range(top + my, bottom - my)]
        points += [((right - 1, y), (1, 0)) for y in range(top + my, bottom - my)]
        hits = sum(1 for (x, y), (dx, dy) in points
                   if any(near(image.pixel(x + dx * i, y + dy * i), GLOW, 40) for i in range(0, reach + 1)))
        return hits / len(points)

    def test_focus_is_drawn_in_the_palettes_focus_colour(self):
        s = self.s
        s.hover(1230, 790)
        # Each kind of control, reached with the keyboard from the one
        # before it: a field, checkboxes, a segment, the primary and a plain
        # button, link buttons, the header's pill.
        rows = [("port", "host", [TAB]), ("saveSecret", "password", [TAB]), ("btn-connect", "saveSecret", [TAB]),
                ("logToggle", "btn-forget", [TAB]), ("btn-logs", "logToggle", [TAB]),
                ("btn-audit", "btn-hosts", [SHIFT, TAB]), ("header-signin", "btn-hosts", [TAB]),
                ("btn-save-profile", "btn-connect", [TAB])]
        for element_id, before, keys in rows:
            with self.subTest(control=element_id):
                s.execute("document.getElementById(arguments[0]).focus()", before)
                s.chord(*keys)
                self.assertEqual(s.execute("return document.activeElement.id"), element_id)
                path = shot(s, "focus-%s" % element_id)
                rect = self.rect(element_id)
                self.assertGreater(self.ringed(png.read(path, rect[3] + 8), rect), 0.9, element_id)
        s.execute("document.activeElement.blur()")

    def test_checkboxes_and_the_port_spinner_are_drawn_dark(self):
        s = self.s
        s.hover(1230, 790)
        s.execute("document.activeElement.blur()")
        for element_id in ("saveSecret", "logToggle"):
            with self.subTest(checkbox=element_id):
                self.assertFalse(s.execute("return document.getElementById(arguments[0]).checked", element_id))
                path = shot(s, "unchecked-%s" % element_id)
                left, top, right, bottom = self.rect(element_id)
                inside = png.read(path, bottom + 2).pixels(left + 3, top + 3, right - 3, bottom - 3)
                self.assertEqual(count_near(inside, (255, 255, 255), 60), 0, element_id)
                self.assertGreater(count_near(inside, FIELD, 8), len(inside) // 2, element_id)

        # The port field's spinner, shown where the pointer is over the field.
        left, top, right, bottom = self.rect("port")
        s.hover(right - 10, (top + bottom) / 2)
        path = shot(s, "port-spinner")
        spinner = png.read(path, bottom + 2).pixels(right - 24, top + 3, right - 3, bottom - 3)
        self.assertEqual(count_near(spinner, (255, 255, 255), 60), 0)
        self.assertGreater(max(max(c) for c in spinner), 120)  # its arrows are drawn
        s.hover(1230, 790)


if __name__ == "__main__":
    main()
