"""FIFOs where the console keeps its stores: at known_hosts.json,
credential-index.json, profiles.json and audit.jsonl, made before the real
program starts and while it runs. The program starts and its console
window opens; every store command answers at once, each store reading as
an unreadable file (no pins and no host-key check, no profiles, no
activity) and nothing written over the FIFOs."""

import os
import shutil
import stat
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import E2ETestCase, main, program  # noqa: E402
from console_page import CONSOLE_TITLE, console_data_dir  # noqa: E402
from peers import Keyring  # noqa: E402

STORES = ["known_hosts.json", "credential-index.json", "profiles.json", "audit.jsonl"]
NOT_A_FILE = "Invalid argument (os error 22)"
PROFILE = {"id": "", "name": "core", "kind": "telnet", "host": "10.0.0.1", "port": 23}


class OddStoreFiles(E2ETestCase):
    def start(self, home):
        keyring = Keyring(home)
        self.addCleanup(keyring.stop)
        s = self.session(program("src/orvanel"), args=["--console"], home=home, env=keyring.env)
        s.wait_for_window(lambda s: s.title() == CONSOLE_TITLE)
        return s

    def check_every_store_is_unreadable(self, s, data):
        known_hosts = os.path.join(data, "known_hosts.json")
        self.assertEqual(s.invoke("console_profiles"), {"ok": []})
        self.assertEqual(s.invoke("console_known_hosts"), {"ok": []})
        self.assertEqual(s.invoke("console_audit"), {"ok": []})
        self.assertEqual(s.invoke("console_profile_save", {"profile": PROFILE}), {"error": NOT_A_FILE})
        self.assertEqual(s.invoke("console_known_host_remove", {"host": "switch1", "port": 22}), {
            "error": "The pinned host keys in %s can't be read, so no host key can be checked. Repair that "
                     "file, or remove it to pin host keys afresh." % known_hosts})
        self.assertEqual(s.invoke("console_forget_all"), {"error": NOT_A_FILE})
        self.assertEqual(s.invoke("console_log_stop", {"id": 1}), {"ok": None})
        self.assertEqual(s.invoke("console_audit"), {"ok": []})
        for name in STORES:
            self.assertTrue(stat.S_ISFIFO(os.lstat(os.path.join(data, name)).st_mode), name)
        self.assertEqual([n for n in os.listdir(data) if n.endswith(".bak")], [])

    def home(self):
        home = tempfile.mkdtemp(prefix="orv-e2e-fifo-")
        self.addCleanup(shutil.rmtree, home, True)
        return home, console_data_dir(home)

    def test_fifos_made_before_the_start(self):
        home, data = self.home()
        os.makedirs(data, mode=0o700)
        for name in STORES:
            os.mkfifo(os.path.join(data, name), 0o600)
        s = self.start(home)
        self.check_every_store_is_unreadable(s, data)

    def test_fifos_made_during_a_run(self):
        home, data = self.home()
        s = self.start(home)
        saved = s.invoke("console_profile_save", {"profile": PROFILE})
        self.assertIn("ok", saved, saved)
        self.assertEqual(len(s.invoke("console_profiles")["ok"]), 1)
        for name in STORES:
            path = os.path.join(data, name)
            if os.path.exists(path):
                os.rename(path, path + ".gone")
            os.mkfifo(path, 0o600)
        self.check_every_store_is_unreadable(s, data)


if __name__ == "__main__":
    main()
