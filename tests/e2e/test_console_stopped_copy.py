"""Two copies of the real program on one data folder, one of them stopped
(SIGSTOP, as Ctrl-Z in a terminal or a debugger stops a program) while it
holds the lock of a store: profiles.json, known_hosts.json,
credential-index.json or the activity log. The other copy's window goes
on answering its page at once while its commands on that store wait for
the lock; a wait that outlasts the limit fails with its error; once the
stopped copy goes on, the waiting commands go through and nothing is
lost. A first SSH connection that waits to pin its key keeps no list of
pins waiting. "Log session" changed while its start waits ends as the
user last chose it, in the page and in the program."""

import fcntl
import os
import re
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import ENTER, E2ETestCase, main, program, wait_until  # noqa: E402
from console_page import CONSOLE_TITLE, DATA, EVENTS, LISTEN, Page, console_data_dir  # noqa: E402
from flood_support import program_pid  # noqa: E402
from peers import Keyring, Sshd, Telnetd, ensure_test_user  # noqa: E402

# Calls one command over and over until window.__loop is false.
LOOP = """
const [command, args] = arguments;
window.__loop = true;
(async () => {
  while (window.__loop) {
    try { await window.__ORV_IPC__.invoke(command, args === null ? undefined : args); } catch (_) {}
  }
})();
return "ok";
"""

# Starts a command and returns at once; its outcome lands in
# window.__replies[name] with the milliseconds it took.
START = """
const [name, command, args] = arguments;
window.__replies = window.__replies || {};
const t0 = performance.now();
window.__ORV_IPC__.invoke(command, args === null ? undefined : args).then(
  v => { window.__replies[name] = {ok: v === undefined ? null : v, ms: performance.now() - t0}; },
  e => { window.__replies[name] = {error: String(e), ms: performance.now() - t0}; });
return "ok";
"""

REPLY = "return (window.__replies || {})[arguments[0]] || null;"

PROFILE = {"id": "", "kind": "telnet", "host": "10.0.0.1", "port": 23}
LOCK_FAILED = "Resource temporarily unavailable (os error 11)"


def all_stopped(pid):
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
            if f.read().rsplit(")", 1)[1].split()[0] not in ("T", "t"):
                return False
    return True


def held_by_another(path):
    """True when some process holds the advisory lock on `path`."""
    try:
        fd = os.open(path, os.O_RDWR)
    except FileNotFoundError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    finally:
        os.close(fd)  # drops the lock if it was taken here
    return False


class StoppedCopy(E2ETestCase):
    def setUp(self):
        super().setUp()
        self.home = tempfile.mkdtemp(prefix="orv-e2e-stopped-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.data = console_data_dir(self.home)
        keyring = Keyring(self.home)
        self.addCleanup(keyring.stop)
        self.a, self.b = [self.session(program("src/orvanel"), args=["--console"], home=self.home,
                                       env=keyring.env) for _ in range(2)]
        for s in (self.a, self.b):
            s.wait_for_window(lambda s: s.title() == CONSOLE_TITLE)
        self.a_pid = program_pid(self.a, program("src/orvanel"))
        self.assertIsNotNone(self.a_pid)
        self.addCleanup(self.go_on)
        self.assertEqual(self.b.execute_async(LISTEN), "ok")
        self.stopped = False

    def go_on(self):
        if self.stopped:
            os.kill(self.a_pid, signal.SIGCONT)
            self.stopped = False

    def stop_a_holding(self, lock, command, args):
        """Copy A calls `command` over and over and is stopped at a moment
        when it holds `lock`."""
        self.assertEqual(self.a.execute(LOOP, command, args), "ok")
        for _ in range(2000):
            os.kill(self.a_pid, signal.SIGSTOP)
            self.stopped = True
            wait_until(lambda: all_stopped(self.a_pid), timeout=10, interval=0.001, message="copy A did not stop")
            if held_by_another(lock):
                return
            self.go_on()
            time.sleep(0.003)
        self.fail("copy A was never stopped holding " + lock)

    def let_a_go_on(self):
        self.go_on()
        self.assertEqual(self.a.execute("window.__loop = false; return 1;"), 1)

    def assert_b_answers_at_once(self, seconds=3.0):
        """B's page, and a list that takes no lock, answer within 1 s each
        for `seconds`."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            t0 = time.monotonic()
            self.assertEqual(self.b.execute("return 1 + 1;"), 2)
            self.assertIn("ok", self.b.invoke("console_known_hosts"))
            self.assertLess(time.monotonic() - t0, 1.0, "copy B's window waited")
            time.sleep(0.2)

    def start(self, name, command, args):
        """Starts `command` in B's page; the page answers within 1 s."""
        t0 = time.monotonic()
        self.assertEqual(self.b.execute(START, name, command, args), "ok")
        self.assertLess(time.monotonic() - t0, 1.0, "copy B's window waited")

    def reply(self, name, timeout=30):
        return wait_until(lambda: self.b.execute(REPLY, name), timeout=timeout, message="no reply to " + name)

    def test_a_profile_save_waits_off_the_window_and_fails_after_the_limit(self):
        self.stop_a_holding(os.path.join(self.data, "profiles.json.lock"), "console_profile_save",
                            {"profile": dict(PROFILE, name="from-a")})
        self.start("save", "console_profile_save", {"profile": dict(PROFILE, name="from-b")})
        self.assert_b_answers_at_once()
        failed = self.reply("save")
        self.assertEqual(failed.get("error"), LOCK_FAILED, failed)
        self.assertGreater(failed["ms"], 9000)
        self.let_a_go_on()
        saved = self.b.invoke("console_profile_save", {"profile": dict(PROFILE, name="from-b")})
        self.assertIn("ok", saved, saved)
        self.assertEqual(sorted(p["name"] for p in self.b.invoke("console_profiles")["ok"]), ["from-a", "from-b"])

    def test_the_other_stores_commands_wait_off_the_window_and_then_go_through(self):
        def logged(replies):
            self.assertEqual(replies["log_stop"], replies["log_start"])
            actions = [e["action"] for e in self.b.invoke("console_audit")["ok"] if e["target"] == "switch1"]
            self.assertEqual(actions, ["logging_on"])

        rows = [
            ("known_hosts.json.lock", "console_known_host_remove", {"host": "nobody", "port": 22},
             [("remove", "console_known_host_remove", {"host": "switch1", "port": 22})],
             lambda replies: self.assertEqual(replies, {"remove": False})),
            ("audit.jsonl", "console_log_stop", {"id": 999},
             [("log_start", "console_log_start", {"id": 7, "label": "switch1"}),
              ("log_stop", "console_log_stop", {"id": 7})], logged),
            ("credential-index.json.lock", "console_forget_all", None,
             [("forget", "console_forget_all", None)],
             lambda replies: self.assertEqual(replies, {"forget": 0})),
        ]
        for lock, a_command, a_args, b_calls, check in rows:
            with self.subTest(lock=lock):
                self.b.execute("window.__replies = {}; return 1;")
                self.stop_a_holding(os.path.join(self.data, lock), a_command, a_args)
                for name, command, args in b_calls:
                    self.start(name, command, args)
                self.assert_b_answers_at_once()
                self.let_a_go_on()
                replies = {}
                for name, _, _ in b_calls:
                    reply = self.reply(name)
                    self.assertIn("ok", reply, reply)
                    replies[name] = reply["ok"]
                check(replies)

    def test_log_session_changed_while_its_start_waits_ends_as_last_chosen(self):
        server = Telnetd()
        self.addCleanup(server.stop)
        p = Page(self.b)
        self.b.execute("localStorage.setItem('kelvo.console.native.authAck.v1', new Date().toISOString());"
                       "sessionStorage.setItem('kelvo.console.native.telnetAck.v1', '1');")
        p.kind("telnet")
        p.fill("host", "127.0.0.1")
        p.fill("port", str(server.port))
        p.connect()
        p.wait_connected()
        sid = p.session_id()
        wait_until(lambda: "#" in self.b.execute(DATA, sid), message="no shell prompt")

        def tick():
            p.click("#logToggle")
            p.press("Turn on logging")

        def untick():
            p.click("#logToggle")

        # The start waits for the activity log, which copy A holds, while
        # the box changes; the last change decides.
        rows = [("unticked", [tick, untick], False), ("ticked again", [tick, untick, tick], True)]
        marks = lambda: re.findall(r"\[(Logging to|Log saved:) (.+?\.log)\]", p.terminal())  # noqa: E731
        for name, clicks, on in rows:
            with self.subTest(name):
                before = len(marks())
                self.stop_a_holding(os.path.join(self.data, "audit.jsonl"), "console_log_stop", {"id": 999})
                for click in clicks:
                    click()
                self.let_a_go_on()
                wait_until(lambda: len(marks()) > before, message="the start was not answered")
                new = marks()[before:]
                self.assertEqual([mark for mark, _ in new], ["Logging to" if on else "Log saved:"], new)
                path = new[0][1]
                self.assertEqual(self.b.execute("return [document.getElementById('logToggle').checked, state.logging]"),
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
                    untick()
                    p.wait_terminal("[Log saved: %s]" % path)
                self.assertEqual(self.b.invoke("console_log_stop", {"id": sid}), {"ok": None})
                self.assertFalse(p.shown("log-badge"))

    def test_a_first_connection_waiting_to_pin_keeps_no_list_waiting(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for its test user")
        ensure_test_user()
        server = Sshd()
        self.addCleanup(server.stop)
        self.stop_a_holding(os.path.join(self.data, "known_hosts.json.lock"), "console_known_host_remove",
                            {"host": "nobody", "port": 22})
        self.start("connect", "console_connect", {"req": {
            "kind": "ssh", "host": "127.0.0.1", "port": server.port, "username": "nobody", "auth": "password",
            "password": "wrong", "saveSecret": False}})
        sid = self.reply("connect")["ok"]
        wait_until(lambda: [p for p in self.b.execute(EVENTS, sid) if p["type"] == "algorithms"],
                   message="the key exchange did not begin")
        self.assert_b_answers_at_once()
        self.let_a_go_on()
        pinned = wait_until(lambda: [p for p in self.b.execute(EVENTS, sid) if p["type"] == "host_key_pinned"],
                            timeout=20, message="the key was not pinned")
        self.assertEqual(pinned[0]["fingerprint"], server.fingerprint)
        hosts = [row["host"] for row in self.b.invoke("console_known_hosts")["ok"]]
        self.assertEqual(hosts, ["[127.0.0.1]:%d" % server.port])


if __name__ == "__main__":
    main()
