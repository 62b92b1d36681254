#!/usr/bin/env python3
"""The CPU the real program's own process spends per MB of SSH output that
it delivers into its console page, beside OpenSSH's and Dropbear's clients
on the same sshd and the same bytes, and a Telnet flood through the same
path.

The program runs as users run it: both windows, the main one showing the
maker's origin (served on 127.0.0.1), the console page connecting through
its own form with a key file and writing every chunk into its xterm.js
terminal, settling it from the terminal's write callback; the page sets
the pace and holds the session back when it falls behind, as it does for a
user. Its process is the one the user started (the web processes are
WebKit's and are left out); its CPU (user and system, every thread) is
counted from "connected" until the page has the session's "closed": the
sign-in is not the flood. The shell prints ORV_SSH_BENCH_MIB MiB (default
128) of one 76-column line of text over and over, then exits.

The references, in the same round and on the same sshd: `ssh -tt` and
`dbclient -t` running the same command, their output to /dev/null and an
idle terminal on their input (dbclient needs one), with their connection
set-up and sign-in left out as the program's is: their CPU for the same
command line running `true` is taken off. Each signs in with the same key
and the same cipher (ORV_SSH_BENCH_CIPHER, chacha20-poly1305 by default,
one that all three speak). The Telnet flood is the same text, with the CR
LF a pty sends, from a device on 127.0.0.1 that writes it as fast as it is
taken, through the same page.

Beside it, what the window's painting costs the program's process on
this machine: its CPU per second while its console page writes the same
text into the same terminal itself, as fast as the terminal takes it, with
no session (under Xvfb the toolkit draws every frame in software, which
neither client has to do), and what that comes to per MB at the SSH
flood's rate.

Printed per round, then as min / median / max of ORV_SSH_BENCH_ROUNDS
rounds (default 5): CPU ms per MB and MB/s of each, the ratios of the
program to each reference from the same round, and the load average.
Environment: ORV_BINARY_DIR (a build with src/orvanel, made by
scripts/bench). Needs root (a local test user for sshd) and Dropbear's
client (scripts/install-deps --bench)."""

import base64
import os
import shutil
import subprocess
import tempfile
import time

from pagebench import Display, Session, fmt, program, program_pid, serve_maker_origin, wait_until
from console_page import Page
from console_terminal_bench import RESET, WATCH
from page_side_bench import ENDLESS
from flood_support import StreamPeer
from peers import USER, Sshd, ensure_test_user

ROUNDS = int(os.environ.get("ORV_SSH_BENCH_ROUNDS", "5"))
FLOOD_BYTES = int(os.environ.get("ORV_SSH_BENCH_MIB", "128")) << 20
CIPHER = os.environ.get("ORV_SSH_BENCH_CIPHER", "chacha20-poly1305@openssh.com")
LINE = "q83vEjRWeJq8kz0FhB2xMt7Yw9LcA1nRfUoGs5KpZiHdXyVmTa4lC6eNbQ+/uOj8rW3gIEDvPS0l"
FLOOD = f"yes {LINE} | head -c {FLOOD_BYTES}"
# What a pty makes of the flood: CR LF for each LF.
FLOOD_ON_A_PTY = FLOOD_BYTES + FLOOD_BYTES // (len(LINE) + 1)
TICK = os.sysconf("SC_CLK_TCK")

# Resolves once the page has the session's "closed" (at most 20 s from
# now: WebDriver's script limit), so that the wait costs the program
# nothing while the flood runs.
CLOSED = """
const done = arguments[arguments.length - 1], st = window.__bench, end = performance.now() + 20000;
(function check() {
  if (st.closed) done({bytes: st.bytes, closed: st.closed});
  else if (performance.now() > end) done(null);
  else setTimeout(check, 100);
})();
"""


def cpu_seconds(pid):
    """User and system CPU of a process, every thread, so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def client_run(argv, env):
    """Runs a client with an idle terminal on its input and its output to
    /dev/null; its seconds, CPU seconds and whether it succeeded."""
    master, slave = os.openpty()
    try:
        with open(os.devnull, "wb") as null:
            t0 = time.monotonic()
            proc = subprocess.Popen(argv, stdin=slave, stdout=null, stderr=null, env=env, start_new_session=True)
            _, status, usage = os.wait4(proc.pid, 0)
            seconds = time.monotonic() - t0
    finally:
        os.close(slave)
        os.close(master)
    return seconds, usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status) == 0


def client_flood(argv_for, env):
    """The flood through a client less what its set-up costs: the same
    command line running `true`."""
    _, setup_cpu, ok1 = client_run(argv_for("true"), env)
    seconds, cpu, ok2 = client_run(argv_for(FLOOD), env)
    if not (ok1 and ok2):
        raise SystemExit(f"{argv_for('true')[0]} failed")
    return {"seconds": seconds, "cpu": max(0.0, cpu - setup_cpu), "bytes": FLOOD_ON_A_PTY, "setup": setup_cpu}


class Keys:
    """A user key in OpenSSH's format and in Dropbear's."""

    def __init__(self, root):
        self.openssh = os.path.join(root, "id_ed25519")
        self.dropbear = os.path.join(root, "id_dropbear")
        subprocess.run(["/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", self.openssh], check=True)
        subprocess.run(["dropbearconvert", "openssh", "dropbear", self.openssh, self.dropbear], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(self.openssh + ".pub") as f:
            self.public = f.read()


class Program:
    """The real program with its console page, and the page's form."""

    def __init__(self, display, binary, keys, port):
        self.s = Session(display.name, binary, args=["--console"])
        self.pid = wait_until(lambda: program_pid(self.s, binary), message="the program's process")
        self.page = Page(self.s, record=False)
        self.s.execute("localStorage.setItem('kelvo.console.native.authAck.v1', new Date().toISOString());"
                       "sessionStorage.setItem('kelvo.console.native.telnetAck.v1', '1');")
        if self.s.execute_async(WATCH) != "ok":
            raise SystemExit("could not listen to console://event")
        self.keys, self.port = keys, port

    def wait_closed(self):
        return wait_until(lambda: self.s.execute_async(CLOSED), timeout=900, interval=0,
                          message="the session did not end")

    def ssh_flood(self):
        p = self.page
        self.s.execute(RESET)
        p.kind("ssh")
        p.fill("host", "127.0.0.1")
        p.fill("port", str(self.port))
        p.fill("username", USER)
        p.click("[data-auth='key']")
        p.fill("keyPath", self.keys.openssh)
        p.connect()
        p.wait_connected()
        sid = p.session_id()
        cpu0, t0 = cpu_seconds(self.pid), time.monotonic()
        sent = self.s.invoke("console_send", {"id": sid, "data": f"stty -echo; {FLOOD}; exit\r"})
        if "ok" not in sent:
            raise SystemExit(f"console_send failed: {sent}")
        r = self.wait_closed()
        seconds, cpu = time.monotonic() - t0, cpu_seconds(self.pid) - cpu0
        if r["closed"]["reason"] != "Session ended" or r["bytes"] < FLOOD_ON_A_PTY:
            raise SystemExit(f"the SSH flood ended with {r['closed']} after {r['bytes']} bytes in the page")
        return {"seconds": seconds, "cpu": cpu, "bytes": r["bytes"]}

    def telnet_flood(self, chunk):
        peer = StreamPeer(chunk, repeats=FLOOD_ON_A_PTY // len(chunk))
        try:
            p = self.page
            self.s.execute(RESET)
            p.kind("telnet")
            p.fill("host", "127.0.0.1")
            p.fill("port", str(peer.port))
            cpu0, t0 = cpu_seconds(self.pid), time.monotonic()
            p.connect()
            r = self.wait_closed()
            seconds, cpu = time.monotonic() - t0, cpu_seconds(self.pid) - cpu0
            total = len(chunk) * (FLOOD_ON_A_PTY // len(chunk))
            if r["bytes"] != total:
                raise SystemExit(f"the Telnet flood lost bytes: {r['bytes']} of {total} in the page")
            return {"seconds": seconds, "cpu": cpu, "bytes": r["bytes"]}
        finally:
            peer.close()

    def painting(self, chunk, seconds=10.0):
        """The page writing `chunk` over and over into its own terminal,
        with no session: the program's CPU per second and the MB/s."""
        self.s.execute(ENDLESS, base64.b64encode(chunk).decode(), 65536)
        try:
            time.sleep(1.0)
            b0, cpu0, t0 = self.s.execute("return window.__feed.bytes"), cpu_seconds(self.pid), time.monotonic()
            time.sleep(seconds)
            b1, cpu1, t1 = self.s.execute("return window.__feed.bytes"), cpu_seconds(self.pid), time.monotonic()
        finally:
            self.s.execute("window.__feed.stop = true")
        return {"cpu_per_s": (cpu1 - cpu0) / (t1 - t0), "rate": (b1 - b0) / 1e6 / (t1 - t0)}

    def close(self):
        self.s.close()


def per_mb(run):
    return 1e3 * run["cpu"] / (run["bytes"] / 1e6)


def rate(run):
    return run["bytes"] / 1e6 / run["seconds"]


def painted(f):
    """The window's painting per MB of the SSH flood, at its rate."""
    return 1e3 * f["paint"]["cpu_per_s"] / rate(f["ssh"])


def main():
    if os.geteuid() != 0:
        raise SystemExit("needs root: sshd signs in a local test user")
    if not shutil.which("dbclient"):
        raise SystemExit("needs Dropbear's client: scripts/install-deps --bench")
    serve_maker_origin()
    binary = program("src/orvanel")
    ensure_test_user()
    root = tempfile.mkdtemp(prefix="orv-ssh-bench-")
    os.chmod(root, 0o755)
    keys = Keys(root)
    # The key file sits under /tmp, which sshd's strict modes refuse (anyone may write there).
    server = Sshd(authorized_keys=[keys.public], options=[f"Ciphers {CIPHER}", "StrictModes no"])
    home = os.path.join(root, "home")
    os.makedirs(home)
    env = {**os.environ, "HOME": home}
    target = f"{USER}@127.0.0.1"

    def ssh_tt(command):
        return ["/usr/bin/ssh", "-tt", "-q", "-i", keys.openssh, "-o", "BatchMode=yes", "-o",
                "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", f"Ciphers={CIPHER}",
                "-p", str(server.port), target, command]

    def dbclient_t(command):
        return ["dbclient", "-t", "-y", "-y", "-i", keys.dropbear, "-c", CIPHER, "-p", str(server.port), target,
                command]

    lines = (LINE + "\r\n").encode()
    chunk = lines * ((1 << 20) // len(lines))
    display = Display()
    rounds = []
    print(f"load average at start: {load()}; {os.cpu_count()} CPUs; {ROUNDS} rounds of "
          f"{FLOOD_BYTES >> 20} MiB; cipher {CIPHER}", flush=True)
    try:
        for n in range(ROUNDS):
            prog = Program(display, binary, keys, server.port)
            try:
                f = {"load": load(), "ssh": prog.ssh_flood(), "telnet": prog.telnet_flood(chunk),
                     "paint": prog.painting(chunk)}
            finally:
                prog.close()
            f["tt"] = client_flood(ssh_tt, env)
            f["db"] = client_flood(dbclient_t, env)
            rounds.append(f)
            print(f"round {n + 1} (load {f['load']}): CPU ms per MB, program SSH {per_mb(f['ssh']):.2f} "
                  f"({rate(f['ssh']):.1f} MB/s), Telnet {per_mb(f['telnet']):.2f} ({rate(f['telnet']):.1f} MB/s); "
                  f"ssh -tt {per_mb(f['tt']):.2f} ({rate(f['tt']):.1f} MB/s, set-up {f['tt']['setup'] * 1e3:.0f} ms "
                  f"left out); dbclient -t {per_mb(f['db']):.2f} ({rate(f['db']):.1f} MB/s, set-up "
                  f"{f['db']['setup'] * 1e3:.0f} ms left out); painting {f['paint']['cpu_per_s'] * 1e3:.0f} ms "
                  f"per s at {f['paint']['rate']:.1f} MB/s, {painted(f):.2f} ms per MB at the SSH rate", flush=True)
    finally:
        display.close()
        server.stop()
        shutil.rmtree(root, ignore_errors=True)

    def of(key, fn):
        return [fn(f[key]) for f in rounds]

    print(f"load average at end: {load()}")
    print(f"\n== summary, min / median / max of {ROUNDS} rounds")
    print(f"  program's process, CPU per MB of SSH output into the page  {fmt(of('ssh', per_mb), ' ms')}")
    print(f"    reference: ssh -tt to /dev/null, set-up left out        {fmt(of('tt', per_mb), ' ms')}")
    print(f"    reference: dbclient -t to /dev/null, set-up left out    {fmt(of('db', per_mb), ' ms')}")
    print(f"    ratio to ssh -tt (same round)                           "
          f"{fmt([per_mb(f['ssh']) / per_mb(f['tt']) for f in rounds], '', 2)}")
    print(f"    ratio to dbclient -t (same round)                       "
          f"{fmt([per_mb(f['ssh']) / per_mb(f['db']) for f in rounds], '', 2)}")
    print("    target                                                  <= 1.0 to each")
    print(f"    of it, the window's painting at the flood's rate        {fmt([painted(f) for f in rounds], ' ms')}")
    print(f"      (painting alone: {fmt([f['paint']['cpu_per_s'] * 1e3 for f in rounds], ' ms per s')} with the "
          f"terminal at {fmt(of('paint', lambda p: p['rate']), ' MB/s')})")
    print(f"  program's process, CPU per MB of Telnet output, same path {fmt(of('telnet', per_mb), ' ms')}")
    print(f"  MB/s: program SSH {fmt(of('ssh', rate))}; Telnet {fmt(of('telnet', rate))}")
    print(f"        ssh -tt {fmt(of('tt', rate))}; dbclient -t {fmt(of('db', rate))}")


if __name__ == "__main__":
    main()
