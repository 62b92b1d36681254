"""Two copies of the real program on one data folder, one of them stopped
(SIGSTOP, as Ctrl-Z in a terminal or a debugger stops a program) while it
holds the lock of a store: profiles.json, known_hosts.json,
credential-index.json or the activity log. The other copy's window goes
on answering its page at once while its commands on that store wait for
the lock; a wait that outlasts the limit fails with its error; once the
stopped copy goes on, the waiting commands go through and nothing is
lost. A first SSH connection that waits to pin its key keeps no list of
pins waiting, and no session that shares its thread. A wait on one store's
lock holds up no command of another store, and one on the activity log's
lock holds up no session. A connect that saves its secret waits for the
index's lock alone, and holds up no other connect."""

import fcntl
import json
import os
import shutil
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import E2ETestCase, free_port, main, program, wait_until  # noqa: E402
from console_page import CONSOLE_TITLE, DATA, EVENTS, LISTEN, console_data_dir  # noqa: E402
from flood_support import program_pid  # noqa: E402
from peers import PASSWORD, USER, Keyring, Sshd, Telnetd, ensure_test_user  # noqa: E402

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
# What "at once" means below: a margin a loaded machine keeps, half of the
# lock's wait of 10 s that the faults these tests guard against cost.
AT_ONCE = 5.0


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

    def test_a_wait_on_one_stores_lock_holds_up_no_other_stores_commands(self):
        self.stop_a_holding(os.path.join(self.data, "profiles.json.lock"), "console_profile_save",
                            {"profile": dict(PROFILE, name="from-a")})
        saves = ["from-b-%d" % i for i in range(3)]
        for name in saves:
            self.start(name, "console_profile_save", {"profile": dict(PROFILE, name=name)})
        others = [("log_start", "console_log_start", {"id": 7, "label": "switch1"}),
                  ("forget", "console_forget_all", None),
                  ("remove", "console_known_host_remove", {"host": "nobody", "port": 22})]
        for name, command, args in others:
            self.start(name, command, args)
        for name, _, _ in others:
            # Behind the three saves, each waiting up to 10 s, they would
            # come after 30 s.
            reply = self.reply(name, timeout=20)
            self.assertIn("ok", reply, reply)
            self.assertLess(reply["ms"], AT_ONCE * 1000, name)
        self.assertIsNone(self.b.execute(REPLY, saves[0]), "a save went through while copy A held the lock")
        self.let_a_go_on()
        for name in saves:
            reply = self.reply(name)
            self.assertIn("ok", reply, reply)
        # The saves went in the order they came, each to the front.
        names = [p["name"] for p in self.b.invoke("console_profiles")["ok"]]
        self.assertEqual(names, saves[::-1] + ["from-a"])

    def test_a_stopped_copy_holding_the_activity_log_stalls_no_session(self):
        server = Telnetd()
        self.addCleanup(server.stop)
        req = {"kind": "telnet", "host": "127.0.0.1", "port": server.port}
        label = "127.0.0.1:%d" % server.port
        # Two sessions on each of the program's session threads, opened one
        # after the other: busybox telnetd takes few connections at once.
        ids = []
        for _ in range(8):
            sid = self.b.invoke("console_connect", {"req": req})["ok"]
            wait_until(lambda: "#" in self.b.execute(DATA, sid), message="no shell prompt")
            ids.append(sid)
        self.stop_a_holding(os.path.join(self.data, "audit.jsonl"), "console_log_stop", {"id": 999})

        self.assertEqual(self.b.invoke("console_disconnect", {"id": ids[0]}), {"ok": None})
        wait_until(lambda: [p for p in self.b.execute(EVENTS, ids[0]) if p["type"] == "closed"], timeout=AT_ONCE,
                   message="the Disconnect's \"closed\" waited for the activity log")
        for sid in ids[1:]:
            self.assertEqual(self.b.invoke("console_send", {"id": sid, "data": "echo orv-$((6*7))-ok\r"}),
                             {"ok": None})
            wait_until(lambda: "orv-42-ok" in self.b.execute(DATA, sid), timeout=AT_ONCE,
                       message="session %d's echo waited for the activity log" % sid)
        self.start("connect", "console_connect", {"req": req})
        reply = self.reply("connect", timeout=20)
        self.assertIn("ok", reply, reply)
        self.assertLess(reply["ms"], AT_ONCE * 1000, "the connect's reply waited for the activity log")
        self.assertTrue(held_by_another(os.path.join(self.data, "audit.jsonl")))

        # Once the copy goes on, within the lock's wait, the entries of that
        # time are in the file.
        self.let_a_go_on()

        def written():
            with open(os.path.join(self.data, "audit.jsonl")) as f:
                entries = [json.loads(line) for line in f if line.strip()]
            return [e["action"] for e in entries if e["target"] == label][-2:] == ["disconnect", "connect"]
        wait_until(written, timeout=20, message="the activity entries of that time were lost")

    def open_telnet_sessions(self, server, count=8):
        """Sessions on every one of the program's session threads (they take
        them in turn), opened one after the other: busybox telnetd takes few
        connections at once."""
        req = {"kind": "telnet", "host": "127.0.0.1", "port": server.port}
        ids = []
        for _ in range(count):
            sid = self.b.invoke("console_connect", {"req": req})["ok"]
            wait_until(lambda: "#" in self.b.execute(DATA, sid), message="no shell prompt")
            ids.append(sid)
        return ids

    def assert_echoes_at_once(self, ids):
        for n, sid in enumerate(ids):
            word = "orv-%d-$((6*7))-ok" % n
            self.assertEqual(self.b.invoke("console_send", {"id": sid, "data": "echo %s\r" % word}), {"ok": None})
            wait_until(lambda: "orv-%d-42-ok" % n in self.b.execute(DATA, sid), timeout=AT_ONCE,
                       message="session %d's echo waited" % sid)

    def assert_closed_at_once(self, sid):
        self.assertEqual(self.b.invoke("console_disconnect", {"id": sid}), {"ok": None})
        closed = wait_until(lambda: [p for p in self.b.execute(EVENTS, sid) if p["type"] == "closed"],
                            timeout=AT_ONCE, message="session %d's Disconnect waited" % sid)
        self.assertEqual(closed[0]["reason"], "Disconnected")

    def test_connects_that_save_their_secret_wait_for_the_index_alone(self):
        telnetd = Telnetd()
        self.addCleanup(telnetd.stop)
        self.stop_a_holding(os.path.join(self.data, "credential-index.json.lock"), "console_forget_all", None)
        # More connects that save a secret than there are threads for
        # waiting work; nothing listens where they go.
        nowhere = free_port()
        saves = ["save-%d" % i for i in range(8)]
        for i, name in enumerate(saves):
            self.start(name, "console_connect", {"req": {
                "kind": "ssh", "host": "127.0.0.1", "port": nowhere, "username": "admin%d" % i, "auth": "password",
                "password": "pw-%d" % i, "saveSecret": True}})
        others = [
            {"kind": "telnet", "host": "127.0.0.1", "port": telnetd.port},
            {"kind": "ssh", "host": "127.0.0.1", "port": nowhere, "username": "admin", "auth": "password",
             "password": "typed", "saveSecret": False},
        ]
        end = time.monotonic() + 3.0
        n = 0
        while time.monotonic() < end:
            name = "other-%d" % n
            self.start(name, "console_connect", {"req": others[n % len(others)]})
            # Behind the saves' index writes, each waiting up to 10 s, it
            # would come after 10 s or more.
            reply = self.reply(name, timeout=30)
            self.assertIn("ok", reply, reply)
            self.assertLess(reply["ms"], AT_ONCE * 1000, "a connect that saves nothing waited for the index")
            n += 1
            time.sleep(0.2)
        self.assertIsNone(self.b.execute(REPLY, saves[-1]), "a save went through while copy A held the lock")
        self.assertTrue(held_by_another(os.path.join(self.data, "credential-index.json.lock")))
        self.let_a_go_on()
        for name in saves:
            reply = self.reply(name)
            self.assertIn("ok", reply, reply)

    def test_a_first_connection_waiting_to_pin_holds_up_no_session_of_its_thread(self):
        if os.geteuid() != 0:
            self.skipTest("needs root for its test user")
        ensure_test_user()
        sshd = Sshd()
        self.addCleanup(sshd.stop)
        telnetd = Telnetd()
        self.addCleanup(telnetd.stop)
        ids = self.open_telnet_sessions(telnetd)
        lock = os.path.join(self.data, "known_hosts.json.lock")
        self.stop_a_holding(lock, "console_known_host_remove", {"host": "nobody", "port": 22})

        # Two first connections to one device, each on a thread it shares
        # with Telnet sessions, both waiting to pin its key.
        req = {"kind": "ssh", "host": "127.0.0.1", "port": sshd.port, "username": USER, "auth": "password",
               "password": PASSWORD, "saveSecret": False}
        first, second = [self.b.invoke("console_connect", {"req": req})["ok"] for _ in range(2)]
        for sid in (first, second):
            wait_until(lambda: [p for p in self.b.execute(EVENTS, sid) if p["type"] == "algorithms"],
                       message="the key exchange did not begin")
        self.assert_echoes_at_once(ids)
        # A Disconnect ends a connection that waits to pin, and the
        # sessions that share its thread, at once.
        self.assert_closed_at_once(first)
        for sid in ids:
            self.assert_closed_at_once(sid)
        self.assertTrue(held_by_another(lock))
        self.assertEqual([p["type"] for p in self.b.execute(EVENTS, second)][-1], "algorithms")

        self.let_a_go_on()
        connected = wait_until(lambda: [p for p in self.b.execute(EVENTS, second) if p["type"] == "connected"],
                               timeout=20, message="the second connection did not go on")
        types = [p["type"] for p in self.b.execute(EVENTS, second)]
        self.assertLess(types.index("host_key_pinned"), types.index("connected"), types)
        self.assertTrue(connected)
        self.assertNotIn("host_key_pinned", [p["type"] for p in self.b.execute(EVENTS, first)])
        pins = self.b.invoke("console_known_hosts")["ok"]
        self.assertEqual([(p["host"], p["fingerprint"]) for p in pins],
                         [("[127.0.0.1]:%d" % sshd.port, sshd.fingerprint)])
        self.assert_closed_at_once(second)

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
