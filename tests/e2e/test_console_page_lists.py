"""The console page's lists and header dialogs over the program's real
stores: saved profiles (list, Use, Save current, Delete), Known hosts with
Remove, Activity, Forget all with its count against a keyring of its own,
the secret hint, the Sign in sheet, and the linked-device hook. The stores
start from files the test writes, as a previous run would have left them."""

import json
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import ESCAPE, E2ETestCase, free_port, main, program, wait_until  # noqa: E402
from console_page import Page, console_data_dir, console_with_keyring  # noqa: E402

SERIAL_DEFAULT = {"baudRate": 9600, "dataBits": 8, "parity": "none", "stopBits": 1, "flowControl": "none"}


def profile(**fields):
    p = {"id": "", "name": "", "kind": "ssh", "host": "", "port": 0, "username": "", "auth": "password",
         "keyPath": "", "comPort": "", "serial": dict(SERIAL_DEFAULT), "deviceId": None, "deviceName": None,
         "updatedAt": "1"}
    p.update(fields)
    return p


PROFILES = [
    profile(id="p1", name="Lab serial", kind="serial", auth="", comPort="ttyUSB9",
            serial={"baudRate": 250000, "dataBits": 7, "parity": "even", "stopBits": 2, "flowControl": "hardware"}),
    profile(id="p2", name="Core switch in the basement rack next to the long aisle", host="10.0.0.5", port=2222,
            username="admin", auth="key", keyPath="/keys/id_ed25519", deviceId="d1", deviceName="Rack A"),
    profile(id="p3", name="Old telnet", kind="telnet", host="10.0.0.9", port=0, auth=""),
]

PINS = {
    "10.0.0.5": "SHA256:" + "A" * 43,
    "[10.0.0.5]:2222": "SHA256:" + "B" * 43,
    "fe80::1": "SHA256:" + "C" * 43,
}

AUDIT = [
    {"at": "", "action": "logging_on", "kind": "log", "target": "10.0.0.5"},
    {"at": "1700000000", "action": "disconnect", "kind": "ssh", "target": "10.0.0.5:22", "bytes_in": 120,
     "bytes_out": 45, "note": "Session ended"},
]

ROWS = "return [...document.querySelectorAll(arguments[0])].map(r => [...r.children].map(c => c.textContent))"
PROFILE_ROWS = """return [...document.querySelectorAll('#profiles .row-item')].map(r => {
  const n = r.querySelector('.name'), m = r.querySelector('.grow .muted');
  return n ? [n.textContent, m.textContent] : [r.textContent];
});"""


def seed(home):
    data = console_data_dir(home)
    os.makedirs(data)
    with open(os.path.join(data, "profiles.json"), "w") as f:
        json.dump(PROFILES, f, indent=2)
    with open(os.path.join(data, "known_hosts.json"), "w") as f:
        json.dump({k: {"algorithm": "ssh-ed25519", "fingerprint": v, "key": "ssh-ed25519 AAAA", "added": "1"}
                   for k, v in PINS.items()}, f, indent=2)
    with open(os.path.join(data, "audit.jsonl"), "w") as f:
        f.write("".join(json.dumps(a, separators=(",", ":")) + "\n" for a in AUDIT))
    return data


class SavedLists(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.home = tempfile.mkdtemp(prefix="orv-e2e-home-")
        cls.addClassCleanup(shutil.rmtree, cls.home, True)
        cls.data = seed(cls.home)
        cls.s = cls.class_session(program("src/orvanel"), args=["--console"], home=cls.home)
        cls.p = Page(cls.s)

    def setUp(self):
        super().setUp()
        self.s.execute("document.getElementById('err').textContent = ''")

    def file(self, name):
        with open(os.path.join(self.data, name)) as f:
            return f.read()

    def profile_rows(self):
        return self.s.execute(PROFILE_ROWS)

    def use(self, name):
        names = [r[0] for r in self.profile_rows()]
        self.p.click("#profiles .row-item:nth-child(%d) button:nth-of-type(1)" % (names.index(name) + 1))

    def delete(self, name):
        names = [r[0] for r in self.profile_rows()]
        self.p.click("#profiles .row-item:nth-child(%d) button:nth-of-type(2)" % (names.index(name) + 1))

    def test_profiles_listed_and_used(self):
        p, s = self.p, self.s
        rows = self.profile_rows()
        self.assertEqual(rows[:3], [
            ["Lab serial", "ttyUSB9 250000"],
            ["Core switch in the basement rack next to the long aisle", "SSH 10.0.0.5:2222 · Rack A"],
            ["Old telnet", "TELNET 10.0.0.9:0"]])
        # A long name is cut to the row's width.
        self.assertTrue(s.execute("const n = document.querySelectorAll('#profiles .name')[1];"
                                  "return n.scrollWidth > n.clientWidth && getComputedStyle(n).textOverflow"))

        # A serial profile: its baud rate joins the list; its port is picked a
        # moment later when the list has it (here it has not).
        self.use("Lab serial")
        self.assertTrue(p.shown("f-serial"))
        self.assertEqual(s.execute("return [...document.getElementById('baudRate').options].map(o => o.value)"),
                         ["1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200", "230400", "460800",
                          "921600", "250000"])
        self.assertEqual([p.value(i) for i in ("baudRate", "dataBits", "parity", "stopBits", "flowControl")],
                         ["250000", "7", "even", "2", "hardware"])
        wait_until(lambda: p.text("port-meta") == "Plug in your USB console cable, then Refresh.")
        self.assertEqual(p.value("comPort"), "")

        # An SSH profile with key sign-in; the port no longer follows the kind.
        self.use("Core switch in the basement rack next to the long aisle")
        self.assertEqual([p.value(i) for i in ("host", "port", "username", "keyPath")],
                         ["10.0.0.5", "2222", "admin", "/keys/id_ed25519"])
        self.assertEqual((p.shown("keyPath"), p.shown("password")), (True, False))
        p.kind("telnet")
        self.assertEqual(p.value("port"), "2222")

        # Port 0 is the kind's default.
        self.use("Old telnet")
        self.assertEqual([p.value("host"), p.value("port")], ["10.0.0.9", "23"])
        self.assertTrue(p.shown("f-net") and not p.shown("username"))

    def test_save_current_and_delete(self):
        p, s = self.p, self.s
        p.kind("ssh")
        p.fill("host", "  10.1.1.1 ")
        p.fill("port", "22")
        p.fill("username", "ops")
        p.click("[data-auth='password']")
        p.click("#btn-save-profile")
        d = p.wait_dialog("Save profile")
        self.assertEqual(d["paragraphs"], ["Saves connection settings only, on this PC. Passwords, keys and "
                                           "passphrases are never saved in profiles."])
        self.assertEqual([(b["text"], b["cls"]) for b in d["buttons"]], [("Cancel", ""), ("Save", "primary")])
        field = s.find("#modal-body input")
        self.assertEqual(s.execute("return document.querySelector('#modal-body input').value"), "10.1.1.1")
        self.assertEqual(s.execute("return document.querySelector('#modal-body input').maxLength"), 60)
        s.clear(field)
        s.send_keys(field, "  Edge 1 ")
        p.press("Save")
        wait_until(lambda: self.profile_rows()[0] == ["Edge 1", "SSH 10.1.1.1:22"], message="not listed first")
        saved = json.loads(self.file("profiles.json"))[0]
        self.assertEqual({k: saved[k] for k in ("name", "kind", "host", "port", "username", "auth", "deviceId",
                                                "deviceName")},
                         {"name": "Edge 1", "kind": "ssh", "host": "10.1.1.1", "port": 22, "username": "ops",
                          "auth": "password", "deviceId": None, "deviceName": None})
        self.assertTrue(saved["id"].startswith("p"))

        # An empty name: the native side's own words in the error line.
        p.click("#btn-save-profile")
        p.wait_dialog("Save profile")
        s.clear(s.find("#modal-body input"))
        p.press("Save")
        wait_until(lambda: p.text("err") == "Give the profile a name (up to 60 characters).",
                   message="error line: %r" % p.text("err"))

        # Cancel saves nothing.
        before = self.file("profiles.json")
        p.click("#btn-save-profile")
        p.press("Cancel")
        self.assertEqual(self.file("profiles.json"), before)

        self.delete("Edge 1")
        wait_until(lambda: "Edge 1" not in [r[0] for r in self.profile_rows()], message="still listed")
        self.assertNotIn('"Edge 1"', self.file("profiles.json"))

    def open_list(self, button, title, headings):
        """Opens a header dialog that shows a table; returns its rows."""
        self.p.click(button)
        d = self.p.wait_dialog(title)
        self.assertEqual([(b["text"], b["cls"]) for b in d["buttons"]], [("Close", "primary")])
        self.assertEqual(self.s.execute(ROWS, "#modal-body thead tr"), [headings])
        return self.s.execute(ROWS, "#modal-body tbody tr")

    def test_known_hosts_and_remove(self):
        p, s = self.p, self.s
        self.assertEqual(self.open_list("#btn-hosts", "Known hosts (pinned SSH keys)", ["Host", "Key", ""]),
                         [[k, "ssh-ed25519 " + v, "Remove"] for k, v in sorted(PINS.items())])
        self.assertEqual(s.execute("return getComputedStyle(document.querySelector('#modal-body td .mono'))"
                                   ".fontFamily").split(",")[0].strip('"'), "ui-monospace")

        # Each row's key names the host and port that Remove asks for.
        for key, target in (("10.0.0.5", "10.0.0.5:22"), ("[10.0.0.5]:2222", "10.0.0.5:2222"),
                            ("fe80::1", "fe80::1:22")):
            with self.subTest(key=key):
                keys = [r[0] for r in s.execute(ROWS, "#modal-body tbody tr")]
                p.click("#modal-body tbody tr:nth-child(%d) button" % (keys.index(key) + 1))
                wait_until(lambda: key not in [r[0] for r in s.execute(ROWS, "#modal-body tbody tr")],
                           message="row stayed")
                self.assertNotIn(key, json.loads(self.file("known_hosts.json")))
                last = json.loads(self.file("audit.jsonl").splitlines()[-1])
                self.assertEqual((last["action"], last["target"]), ("host_key_removed", target))
        self.assertEqual(p.text("err"), "")
        p.press("Close")
        self.assertIsNone(p.dialog())

        p.click("#btn-hosts")
        d = p.wait_dialog("Known hosts (pinned SSH keys)")
        self.assertEqual(d["body"], "No hosts pinned yet. The first SSH connection to a host pins its key.")
        p.press("Close")

    def test_activity(self):
        p, s = self.p, self.s
        rows = self.open_list("#btn-audit", "Console activity (this PC only)", ["When", "What", "Target"])
        local = s.execute("return new Date(1700000000 * 1000).toLocaleString()")
        self.assertIn([local, "disconnect · ssh", "10.0.0.5:22 (Session ended)"], rows)
        self.assertIn(["", "logging on · log", "10.0.0.5"], rows)
        # Newest first.
        self.assertLess(rows.index([local, "disconnect · ssh", "10.0.0.5:22 (Session ended)"]),
                        rows.index(["", "logging on · log", "10.0.0.5"]))
        p.press("Close")

    def test_sign_in_sheet_and_escape(self):
        p, s = self.p, self.s
        p.click("#header-signin")
        d = p.wait_dialog("Sign in coming with sync")
        self.assertEqual(s.execute("return document.querySelector('#modal-body #signin-sheet p').textContent"),
                         "Soon you'll sign in with your email to keep your work in sync across devices. Your racks "
                         "and settings stay on this PC for now.")
        self.assertEqual(d["buttons"], [{"text": "Close", "cls": "primary", "testid": "signin-sheet-close"}])
        self.assertEqual(d["focused"], "Close")
        self.assertEqual(s.execute("return document.getElementById('header-signin').dataset.testid"),
                         "header-signin")
        s.type_keys(ESCAPE)
        self.assertIsNone(p.dialog())
        # Only one sheet at a time: the page behind cannot be reached.
        p.click("#header-signin")
        self.assertTrue(s.execute("return document.querySelector('header').inert"))
        p.press("Close")
        self.assertFalse(s.execute("return document.querySelector('header').inert"))

    def test_zz_linked_device_hook(self):
        p, s = self.p, self.s
        self.assertFalse(p.shown("device"))
        s.execute("window.__KELVO_DEVICE = {id: 'd1', name: 'Rack A'}; window.dispatchEvent(new Event('kelvo-device'))")
        wait_until(lambda: p.shown("device"), message="no device label")
        self.assertEqual(p.text("device"), "Device: Rack A")
        wait_until(lambda: self.profile_rows()[0][0].startswith("Core switch"), message="device's profiles not first")
        p.click("#btn-save-profile")
        d = p.wait_dialog("Save profile")
        self.assertEqual(s.execute("return document.querySelector('#modal-body input').value"), "Rack A")
        self.assertTrue(d["paragraphs"][0].endswith(" Linked to Tamsel device Rack A."))
        p.press("Cancel")
        s.execute("window.__KELVO_DEVICE = {id: ''}; window.dispatchEvent(new Event('kelvo-device'))")
        wait_until(lambda: not p.shown("device"), message="device still shown")


class ForgetAll(E2ETestCase):
    def test_forget_all_counts_and_the_secret_hint(self):
        p, _keyring = console_with_keyring(self)
        s = p.s
        s.execute("localStorage.setItem('kelvo.console.native.authAck.v1', new Date().toISOString())")

        def forget(expected):
            p.click("#btn-forget")
            d = p.wait_dialog("Forget all console credentials?")
            self.assertEqual(d["paragraphs"], [
                "Removes every console password and key passphrase Orvanel saved in Windows Credential Manager. "
                "Profiles and pinned host keys stay."])
            self.assertEqual(d["buttons"][1], {"text": "Forget all", "cls": "danger", "testid": "forget-confirm"})
            p.press("Forget all")
            d = p.wait_dialog("Done")
            self.assertEqual(d["paragraphs"], [expected])
            self.assertEqual([(b["text"], b["cls"]) for b in d["buttons"]], [("Close", "primary")])
            p.press("Close")

        forget("0 saved credentials removed from Windows Credential Manager.")

        # Secrets saved by connects that then fail (nobody listens): the hint
        # tells of each, 300 ms after the form last changed.
        port = str(free_port())
        p.fill("host", "127.0.0.1")
        p.fill("port", port)
        p.fill("username", "admin")
        p.fill("password", "pw-1")
        p.click("#saveSecret")
        p.connect()
        p.wait_closed()
        p.fill("host", "127.0.0.1")
        wait_until(lambda: p.text("secret-hint") == "A saved password for this host is in Windows Credential "
                   "Manager. Leave the field empty to use it.", message="no password hint")
        p.fill("username", "other")
        wait_until(lambda: p.text("secret-hint") == "", message="hint for another user")

        p.click("[data-auth='key']")
        p.fill("keyPath", "/keys/id_test")
        p.fill("passphrase", "pp-1")
        p.connect()
        p.wait_closed()
        p.fill("keyPath", "/keys/id_test")
        wait_until(lambda: p.text("secret-hint") == "A saved passphrase for this key is in Windows Credential Manager.",
                   message="no passphrase hint")

        forget("2 saved credentials removed from Windows Credential Manager.")
        wait_until(lambda: p.text("secret-hint") == "", message="the hint outlived the secret")

        p.fill("passphrase", "pp-2")
        p.connect()
        p.wait_closed()
        forget("1 saved credential removed from Windows Credential Manager.")


if __name__ == "__main__":
    main()
