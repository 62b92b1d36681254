"""Real devices on 127.0.0.1 for the end-to-end tests: an OpenSSH sshd with
a host key and port of its own, and busybox telnetd with a shell behind it."""

import os
import pwd
import signal
import subprocess
import tempfile
import threading

from harness import free_port, source_dir, wait_until

USER = "orvtest"
PASSWORD = "orv-Test-pass1"


def ensure_test_user():
    """The same local test user the C++ SSH tests use; created once, never removed."""
    try:
        pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["/usr/sbin/useradd", "-m", "-s", "/bin/sh", USER], check=True)
    subprocess.run(["/usr/sbin/chpasswd"], input=f"{USER}:{PASSWORD}\n", text=True, check=True)


def listening(port):
    want = "0100007F:%04X" % port
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1] == want and fields[3] == "0A":
                return True
    return False


class Sshd:
    """sshd on 127.0.0.1 with a fresh ed25519 host key. Given a port, it
    listens there (a re-keyed device at the same address); given public key
    lines, they may sign in as the test user too; `options` lines are added
    to its configuration."""

    def __init__(self, port=None, authorized_keys=(), options=()):
        self.dir = tempfile.TemporaryDirectory(prefix="orv-e2e-sshd-")
        os.chmod(self.dir.name, 0o755)
        self.port = port or free_port()
        key = os.path.join(self.dir.name, "ssh_host_ed25519_key")
        subprocess.run(["/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        self.log = os.path.join(self.dir.name, "sshd.log")
        config = os.path.join(self.dir.name, "sshd_config")
        keys = os.path.join(self.dir.name, "authorized_keys")
        with open(keys, "w") as f:
            f.writelines(line.strip() + "\n" for line in authorized_keys)
        os.chmod(keys, 0o644)
        with open(config, "w") as f:
            f.write("\n".join([
                f"Port {self.port}", "ListenAddress 127.0.0.1", f"HostKey {key}", "PidFile none",
                "UsePAM no", "PasswordAuthentication yes", "KbdInteractiveAuthentication no",
                f"AuthorizedKeysFile {keys}", "PermitRootLogin no", f"AllowUsers {USER}", "PrintMotd no",
                "UseDNS no", "LogLevel VERBOSE", *options, ""]))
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
        if self.proc is None:
            return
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
        self.proc = None
        self.dir.cleanup()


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


class Keyring:
    """A D-Bus session of its own with an unlocked gnome-keyring: the
    desktop's secret store for one program run, apart from every other
    test that saves secrets at the same time. `env` is what the program
    needs to reach it. The bus has no display, so an unlock prompt the
    daemon asks for is dismissed at once instead of waiting for a person.
    A test may stop the daemon (it then takes in calls and answers none)
    and resume it."""

    def __init__(self, home):
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_RUNTIME_DIR=os.path.join(home, "keyring-runtime"))
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                    start_new_session=True)
        address = self.bus.stdout.readline().decode().strip()
        if not address:
            raise AssertionError("dbus-daemon did not start")
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.address = address
        # The daemon leaves when its bus goes away.
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"orvanel-test",
                       env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True, timeout=30)
        self.env = {"DBUS_SESSION_BUS_ADDRESS": address}
        self.stopped = None

    def daemon_pid(self):
        out = subprocess.run(["dbus-send", "--bus=" + self.address, "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                              "string:org.freedesktop.secrets"], capture_output=True, text=True).stdout.split()
        return int(out[out.index("uint32") + 1]) if "uint32" in out else None

    def stop_daemon(self):
        pid = self.daemon_pid()
        if pid is None:
            raise AssertionError("no keyring daemon on the bus")
        os.kill(pid, signal.SIGSTOP)
        self.stopped = pid

        def state():
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0]
        wait_until(lambda: state() == "T", timeout=20, message="the keyring daemon did not stop")

    def resume_daemon(self):
        if self.stopped is not None:
            os.kill(self.stopped, signal.SIGCONT)
            self.stopped = None

    def calls(self):
        return SecretServiceCalls(self.address)

    def stop(self):
        # A stopped daemon would not see its bus leave.
        self.resume_daemon()
        self.bus.terminate()
        self.bus.wait(10)


class SecretServiceCalls:
    """The method calls that reach the secret service on a bus, as
    dbus-monitor sees them from the moment this is made: a call counts once
    the bus has passed it on, whether or not the service answers."""

    def __init__(self, address):
        self.members = []
        self.monitoring = False
        self.lock = threading.Lock()
        self.proc = subprocess.Popen(
            ["dbus-monitor", "--address", address, "type='method_call',path_namespace='/org/freedesktop/secrets'"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        # The bus tells a new monitor that it lost its name; calls after
        # that are seen.
        wait_until(lambda: self.monitoring, timeout=20, message="dbus-monitor did not begin monitoring")

    def _read(self):
        for line in self.proc.stdout:
            with self.lock:
                if line.startswith("signal") and "member=NameLost" in line:
                    self.monitoring = True
                if line.startswith("method call") and "member=" in line:
                    self.members.append(line.rsplit("member=", 1)[1].strip())

    def seen(self):
        with self.lock:
            return list(self.members)

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
