"""The store commands from the real console window: a profile saved, listed
and deleted; an SSH connect to a real sshd that saves its password, found
again by console_has_secret and removed by console_forget_all; and links
opened through the desktop's own handler for https, which this test
replaces by a recording one.

The program talks to a secret service of this test's own (a private
session bus with gnome-keyring), so forget_all's sweep meets no other
test's items."""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import E2ETestCase, main, program, wait_until  # noqa: E402
from shell_maker_server import MakerServer  # noqa: E402
from console_page import CONSOLE_TITLE, EVENTS, LISTEN, type_then_disconnect  # noqa: E402
from system_handler import RecordingHandler  # noqa: E402
from test_console_ssh import PASSWORD, USER, Sshd, ensure_test_user, find_file  # noqa: E402

DRIVER_PAGE = "https://ftdichip.com/drivers/vcp-drivers/"


class PrivateKeyring:
    """A private session bus with an unlocked gnome-keyring whose keyrings
    live in a folder of this test's own."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="orv-e2e-keyring-")
        data = os.path.join(self.dir.name, "data")
        runtime = os.path.join(self.dir.name, "runtime")
        for d in (data, runtime):
            os.makedirs(d, mode=0o700)
        out = subprocess.run(["dbus-daemon", "--session", "--fork", "--nopidfile", "--print-address=1",
                              "--print-pid=1"], capture_output=True, text=True, check=True).stdout.split("\n")
        self.bus, self.bus_pid = out[0], int(out[1])
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"orvanel-test",
                       env={**os.environ, "DBUS_SESSION_BUS_ADDRESS": self.bus, "XDG_DATA_HOME": data,
                            "XDG_RUNTIME_DIR": runtime},
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)

    def stop(self):
        os.kill(self.bus_pid, signal.SIGTERM)  # the keyring daemon leaves with its bus
        self.dir.cleanup()


class ConsoleStores(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.keyring = PrivateKeyring()
        self.addCleanup(self.keyring.stop)
        self.handler = RecordingHandler()
        self.addCleanup(self.handler.close)
        env = {**self.handler.env, "DBUS_SESSION_BUS_ADDRESS": self.keyring.bus}
        self.s = self.session(program("src/orvanel"), args=["--console"], env=env)
        self.s.wait_for_window(lambda s: s.title() == CONSOLE_TITLE)

    def test_profile_saved_listed_and_deleted(self):
        s = self.s
        saved = s.invoke("console_profile_save", {"profile": {
            "id": "", "name": "Core switch", "kind": "ssh", "host": "10.0.0.1", "port": 22,
            "username": "admin", "auth": "password"}})
        self.assertIn("ok", saved, saved)
        profile = saved["ok"]
        self.assertTrue(profile["id"].startswith("p"))
        self.assertEqual(profile["deviceId"], None)
        listed = s.invoke("console_profiles")
        self.assertEqual(listed, {"ok": [profile]})
        self.assertEqual(s.invoke("console_profile_delete", {"id": profile["id"]}), {"ok": None})
        self.assertEqual(s.invoke("console_profiles"), {"ok": []})
        path = find_file(self.s.home, "profiles.json")
        with open(path) as f:
            self.assertEqual(f.read(), "[]")
        refused = s.invoke("console_profile_save", {"profile": {"id": "", "name": " ", "kind": "ssh"}})
        self.assertEqual(refused, {"error": "Give the profile a name (up to 60 characters)."})

    def test_saved_password_is_found_and_forgotten(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for its test user")
        ensure_test_user()
        server = Sshd()
        self.addCleanup(server.stop)
        s = self.s
        self.assertEqual(s.execute_async(LISTEN), "ok")
        reply = s.invoke("console_connect", {"req": {
            "kind": "ssh", "host": "127.0.0.1", "port": server.port, "username": USER, "auth": "password",
            "password": PASSWORD, "saveSecret": True}})
        self.assertIn("ok", reply, reply)
        sid = reply["ok"]
        wait_until(lambda: any(p["type"] == "connected" for p in s.execute(EVENTS, sid)),
                   message="the session did not reach its shell")
        type_then_disconnect(self, s, sid, "echo saved-$((1+1))\r", "saved-2")

        ask = {"kind": "password", "username": USER, "host": "127.0.0.1", "port": server.port, "keyPath": ""}
        self.assertEqual(s.invoke("console_has_secret", ask), {"ok": True})
        index = find_file(self.s.home, "credential-index.json")
        with open(index) as f:
            self.assertEqual(json.load(f), ["ssh-password:%s@127.0.0.1:%d" % (USER, server.port)])

        self.assertEqual(s.invoke("console_forget_all"), {"ok": 1})
        self.assertEqual(s.invoke("console_has_secret", ask), {"ok": False})
        with open(index) as f:
            self.assertEqual(f.read(), "[]")
        audit = s.invoke("console_audit")["ok"]
        self.assertEqual(audit[0]["action"], "forget_all")
        self.assertEqual(audit[0]["note"], "1 saved credentials removed from Windows Credential Manager")
        self.assertEqual(audit[1]["action"], "disconnect")

    def test_links_reach_the_desktops_handler_only_when_allowed(self):
        s = self.s
        maker = "https://127.0.0.1:%d" % MakerServer.PORT
        allowed = [DRIVER_PAGE, maker + "/help?q=1#top"]
        for url in allowed:
            self.assertEqual(s.invoke("console_open_url", {"url": url}), {"ok": None})
        wait_until(lambda: sorted(self.handler.opened()) == sorted(allowed), timeout=20,
                   message="the recording handler got %r" % self.handler.opened())
        for url in (DRIVER_PAGE + "/", DRIVER_PAGE.upper(), maker, maker + ":1/", maker + "./",
                    "http" + maker[5:] + "/", "https://example.com/"):
            self.assertEqual(s.invoke("console_open_url", {"url": url}), {"error": "This link can't be opened."})
        time.sleep(2)  # a launch would have landed by now
        self.assertEqual(sorted(self.handler.opened()), sorted(allowed))

if __name__ == "__main__":
    main()
