"""An SSH session from the real console window: the page's bridge invokes
console_connect against a real OpenSSH sshd on 127.0.0.1, and the session's
reports reach the page in order: the status, the negotiated algorithms, the
first-use pin, "connected", then the output of a typed command."""

import json
import os
import pwd
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import E2ETestCase, free_port, main, program, wait_until  # noqa: E402
from console_page import CONSOLE_TITLE, EVENTS, LISTEN, type_then_disconnect  # noqa: E402

USER = "orvtest"
PASSWORD = "orv-Test-pass1"


def ensure_test_user():
    """The same local test user the C++ SSH tests use; created once, never removed."""
    try:
        pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["/usr/sbin/useradd", "-m", "-s", "/bin/sh", USER], check=True)
    subprocess.run(["/usr/sbin/chpasswd"], input=f"{USER}:{PASSWORD}\n", text=True, check=True)


class Sshd:
    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="orv-e2e-sshd-")
        os.chmod(self.dir.name, 0o755)
        self.port = free_port()
        key = os.path.join(self.dir.name, "ssh_host_ed25519_key")
        subprocess.run(["/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        self.log = os.path.join(self.dir.name, "sshd.log")
        config = os.path.join(self.dir.name, "sshd_config")
        with open(config, "w") as f:
            f.write("\n".join([
                f"Port {self.port}", "ListenAddress 127.0.0.1", f"HostKey {key}", "PidFile none",
                "UsePAM no", "PasswordAuthentication yes", "KbdInteractiveAuthentication no",
                "PermitRootLogin no", f"AllowUsers {USER}", "PrintMotd no", "UseDNS no", "LogLevel VERBOSE", ""]))
        os.makedirs("/run/sshd", exist_ok=True)
        self.proc = subprocess.Popen(["/usr/sbin/sshd", "-D", "-f", config, "-E", self.log],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        wait_until(lambda: f"Server listening on 127.0.0.1 port {self.port}" in self.log_text(), timeout=20,
                   message="sshd did not start")
        out = subprocess.run(["/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", key + ".pub"],
                             capture_output=True, text=True, check=True).stdout
        self.fingerprint = out.split()[1]

    def log_text(self):
        try:
            with open(self.log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self):
        # Each connection's sshd runs in a session of its own, so the
        # listener's children are ended one by one.
        children = subprocess.run(["/usr/bin/pgrep", "-P", str(self.proc.pid)], capture_output=True,
                                  text=True).stdout.split()
        self.proc.terminate()
        for pid in children:
            try:
                os.kill(int(pid), 15)
            except ProcessLookupError:
                pass
        self.proc.wait(timeout=10)
        self.dir.cleanup()


def find_file(root, name):
    for base, _dirs, files in os.walk(root):
        if name in files:
            return os.path.join(base, name)
    return None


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


if __name__ == "__main__":
    main()
