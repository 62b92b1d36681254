"""A Telnet session from the real console window: the page's bridge invokes
console_connect, sends a command and disconnects, and the session's events
arrive in the page. The device is busybox telnetd on 127.0.0.1 with a shell
behind it."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import E2ETestCase, free_port, main, program, source_dir, wait_until  # noqa: E402
from console_page import CONSOLE_TITLE, DATA, EVENTS, LISTEN, type_then_disconnect  # noqa: E402


def listening(port):
    want = "0100007F:%04X" % port
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == want and fields[3] == "0A":
                return True
    return False


class Telnetd:
    def __init__(self):
        self.port = free_port()
        busybox = os.path.join(source_dir(), "third_party", "busybox-static", "bin", "busybox")
        if not os.access(busybox, os.X_OK):
            raise AssertionError(f"{busybox} is missing: run scripts/install-deps")
        self.proc = subprocess.Popen(
            [busybox, "telnetd", "-F", "-p", str(self.port), "-b", "127.0.0.1", "-l", "/bin/sh"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        wait_until(lambda: listening(self.port), timeout=20, message="telnetd is not listening")

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


class ConsoleTelnet(E2ETestCase):
    def test_session_events_reach_the_console_page(self):
        server = Telnetd()
        self.addCleanup(server.stop)
        s = self.session(program("src/orvanel"), args=["--console"])
        s.wait_for_window(lambda s: s.title() == CONSOLE_TITLE)
        self.assertEqual(s.execute_async(LISTEN), "ok")

        reply = s.invoke("console_connect", {"req": {"kind": "telnet", "host": "127.0.0.1", "port": server.port}})
        self.assertIn("ok", reply, reply)
        sid = reply["ok"]
        self.assertIsInstance(sid, int)

        wait_until(lambda: "#" in s.execute(DATA, sid), message="no shell prompt in the page")
        events = s.execute(EVENTS, sid)
        self.assertEqual(events[0], {
            "id": sid, "type": "status",
            "message": "Connecting to 127.0.0.1:%d (Telnet, not encrypted)\u2026" % server.port})
        self.assertEqual(events[1], {"id": sid, "type": "connected", "label": "Telnet 127.0.0.1:%d" % server.port})
        self.assertEqual(sorted(events[2].keys()), ["b64", "id", "type"])

        closed = type_then_disconnect(self, s, sid, "echo page''-ok\r", "page-ok")
        self.assertGreater(closed["bytes_in"], 0)
        self.assertEqual(s.invoke("console_send", {"id": sid, "data": "x"}), {"error": "Not connected."})


if __name__ == "__main__":
    main()
