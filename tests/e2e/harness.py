"""End-to-end harness: a real program in a real web view, driven over W3C
WebDriver by WebKitWebDriver under Xvfb. Python standard library only.

Typical use in a tests/e2e/test_*.py program:

    import unittest
    from harness import E2ETestCase, program, wait_until, main

    class StartPage(E2ETestCase):
        def test_title(self):
            s = self.session(program("src/orvanel"), args=["--console"])
            h = s.wait_for_window(lambda s: s.title() == "Orvanel")
            self.assertEqual(s.url(), "app://localhost/index.html")
            self.assertEqual(s.invoke("plugin:app|version"), {"ok": "0.4.1"})

    if __name__ == "__main__":
        main()

API
  program(rel)              path of a built program under ORV_BINARY_DIR
                            (e.g. "src/orvanel"); fails the test if missing.
  free_port()               a free TCP port on 127.0.0.1.
  listen_port()             one below the system's range for outgoing
                            connections, for a server that listens later.
  wait_until(fn, timeout=30, message=...)
                            calls fn until it returns a truthy value and returns
                            that value; raises AssertionError at the deadline.
  E2ETestCase               unittest.TestCase with one Xvfb display per class
                            (unless ORV_E2E_DISPLAY names a display to use) and:
      self.session(binary, args=(), env=None, automation=True, start_timeout=60, home=None)
                            -> Session: starts a WebKitWebDriver of its own and a session
                            that launches `binary` with "--automation" (unless
                            automation=False) followed by `args`. The program
                            runs with a fresh HOME and XDG folders under
                            Session.home (see Session.xdg), or under `home`
                            when given (kept after the session); `env` adds or
                            overrides variables. Closed after the test; on a
                            failure, a screenshot, the page source and the
                            driver/program log are written under
                            ORV_BINARY_DIR/e2e-artifacts/<test id>/.
      self.class_session(...) the same, shared by the tests of the class.
      self.display          the DISPLAY value (":N").
  Session
      handles(), switch(handle), current_handle(), title(), url(), source()
      navigate(url), back(), refresh(), close_window() -> remaining handles
      window_rect() -> {"x","y","width","height"}; set_window_rect(width=, height=, x=, y=)
      execute(script, *args)         synchronous script; returns its value
      execute_async(script, *args)   the last argument is the callback
      invoke(command, args=None) -> {"ok": value} or {"error": text}
                            calls the page bridge's invoke in the current window
      find(css) -> element id; click(element); element_text(element)
      send_keys(element, text)  types into a field as a person would
      clear(element)            empties a field
      type_keys(text)           key presses into whatever has the focus
      chord(*keys)              holds keys down in order, then lets go
                                (chord(CONTROL, SHIFT, "v"))
      click_at(x, y, count=1)   mouse clicks (count=2: a double click) at a
                                point of the viewport
      hover(x, y)               moves the mouse to a point of the viewport
      frame(element=None)   switches into the frame of an iframe element (None: the top frame)
      screenshot(path)          once the page has painted
      wait_for_window(predicate, timeout=30) -> handle
                            switches through the windows until
                            predicate(session) is true for one; stays on it
      home, xdg             the program's HOME and its XDG_* folders (dict)
      log_text()            what the driver and the program wrote so far
      delete()              ends the session (the driver stops the program)
  WebDriverError            raised for a WebDriver error answer (.error, .message)
"""

import base64
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

DRIVER = "/usr/bin/WebKitWebDriver"
XVFB = "/usr/bin/Xvfb"
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"
# WebDriver's codes for keys that have no character.
CONTROL = "\ue009"
SHIFT = "\ue008"
ESCAPE = "\ue00c"
ENTER = "\ue007"
TAB = "\ue004"
PAGE_UP = "\ue00e"


def binary_dir():
    d = os.environ.get("ORV_BINARY_DIR")
    if not d:
        raise unittest.SkipTest("ORV_BINARY_DIR is not set (run through ctest)")
    return d


def source_dir():
    return os.environ.get("ORV_SOURCE_DIR") or os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def program(rel):
    path = os.path.join(binary_dir(), rel)
    if not os.access(path, os.X_OK):
        raise AssertionError(f"{path} is not built")
    return path


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listen_port():
    """A free port on 127.0.0.1 for a server that starts listening some
    time later: below the range the system hands out to outgoing
    connections, so that none of those takes it meanwhile."""
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
        low = int(f.read().split()[0])
    for _ in range(200):
        port = random.randrange(10000, max(low, 10001))
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port
    raise RuntimeError("no free port below %d" % low)


def wait_until(fn, timeout=30.0, interval=0.05, message="condition not met"):
    deadline = time.monotonic() + timeout
    last_exc = None
    while True:
        try:
            value = fn()
            if value:
                return value
        except WebDriverError as e:
            last_exc = e
        if time.monotonic() > deadline:
            extra = f" (last error: {last_exc})" if last_exc else ""
            raise AssertionError(f"timed out after {timeout}s: {message}{extra}")
        time.sleep(interval)


def _listens_on(pid, port):
    """Whether process `pid` holds the socket listening on 127.0.0.1:`port`."""
    inodes = set()
    try:
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                local, state, inode = fields[1], fields[3], fields[9]
                if state == "0A" and local == "0100007F:%04X" % port:
                    inodes.add(inode)
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:[") and link[8:-1] in inodes:
            return True
    return False


def _stop(proc, grace=5.0):
    """Ends a process we started (and its process group, which holds what it
    started in turn)."""
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
    except (ProcessLookupError, PermissionError):
        proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            proc.kill()
        proc.wait(grace)


class Display:
    """An Xvfb server on a display number it picks itself (-displayfd)."""

    def __init__(self):
        self.proc = None
        self.name = None
        existing = os.environ.get("ORV_E2E_DISPLAY")
        if existing:
            self.name = existing
            return
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            [XVFB, "-displayfd", str(w), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(w)
        digits = b""
        deadline = time.monotonic() + 30
        try:
            while not digits.endswith(b"\n"):
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("Xvfb did not start")
                chunk = os.read(r, 16)
                if not chunk:
                    raise RuntimeError("Xvfb did not report its display")
                digits += chunk
        finally:
            os.close(r)
        number = int(digits.strip())
        self.name = f":{number}"
        wait_until(lambda: os.path.exists(f"/tmp/.X11-unix/X{number}"), 30, message="Xvfb socket")

    def close(self):
        _stop(self.proc)
        self.proc = None


class WebDriverError(Exception):
    def __init__(self, error, message):
        super().__init__(f"{error}: {message}")
        self.error = error
        self.message = message


class Session:
    def __init__(self, display, binary, args=(), env=None, automation=True, start_timeout=60, home=None):
        self.root = tempfile.mkdtemp(prefix="orv-e2e-")
        # A home given by the caller outlives the session (a program run
        # again on the same files); its owner removes it.
        self.home = home or os.path.join(self.root, "home")
        self.xdg = {
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "XDG_STATE_HOME": os.path.join(self.home, ".local", "state"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
        }
        for d in [self.home, *self.xdg.values()]:
            os.makedirs(d, mode=0o700, exist_ok=True)
        self.log_path = os.path.join(self.root, "driver.log")
        self.driver = None
        self.id = None
        full_env = dict(os.environ)
        full_env.update({"DISPLAY": display, "HOME": self.home, **self.xdg})
        full_env.pop("WAYLAND_DISPLAY", None)
        full_env.update(env or {})
        browser_args = (["--automation"] if automation else []) + list(args)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": browser_args}}}}
        try:
            for _ in range(3):  # a port taken between free_port() and bind
                self.port = free_port()
                log = open(self.log_path, "ab")
                self.driver = subprocess.Popen(
                    [DRIVER, f"--port={self.port}", "--host=127.0.0.1"], env=full_env,
                    stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
                log.close()
                self.base = f"http://127.0.0.1:{self.port}"
                if self._driver_ready():
                    break
                _stop(self.driver)
                self.driver = None
            if self.driver is None:
                raise RuntimeError("WebKitWebDriver did not start")
            value = self._request("POST", "/session", caps, timeout=start_timeout)
            self.id = value["sessionId"]
            self.capabilities = value.get("capabilities", {})
        except BaseException:
            # The driver's log goes with the root: what it said is the only
            # account of a start that failed.
            try:
                with open(self.log_path, "rb") as f:
                    tail = f.read()[-4000:].decode(errors="replace")
                sys.stderr.write(f"driver log of the session that did not start:\n{tail}\n")
            except OSError:
                pass
            self.close()
            raise

    def _driver_ready(self):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.driver.poll() is not None:
                return False
            try:
                with urllib.request.urlopen(self.base + "/status", timeout=2) as r:
                    if json.load(r).get("value", {}).get("ready") is not None:
                        # Another test's driver may have had the port first
                        # (ours then fails to bind and exits): only our own
                        # listening socket counts.
                        return _listens_on(self.driver.pid, self.port)
            except (urllib.error.URLError, ConnectionError, OSError, ValueError):
                time.sleep(0.05)
        return False

    # --- transport ---
    def _request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                payload = json.load(r)
        except urllib.error.HTTPError as e:
            try:
                payload = json.load(e)
            except ValueError:
                raise WebDriverError("http", f"{e.code} {e.reason}") from None
            v = payload.get("value", {})
            raise WebDriverError(v.get("error", "unknown error"), v.get("message", "")) from None
        return payload.get("value")

    def _s(self, method, path, body=None, timeout=60):
        if method == "POST" and body is None:
            body = {}
        return self._request(method, f"/session/{self.id}{path}", body, timeout)

    # --- windows ---
    def handles(self):
        return self._s("GET", "/window/handles")

    def current_handle(self):
        return self._s("GET", "/window")

    def switch(self, handle):
        self._s("POST", "/window", {"handle": handle})

    def close_window(self):
        return self._s("DELETE", "/window")

    def window_rect(self):
        return self._s("GET", "/window/rect")

    def set_window_rect(self, **rect):
        return self._s("POST", "/window/rect", rect)

    def wait_for_window(self, predicate, timeout=30.0):
        def probe():
            for h in self.handles():
                try:
                    self.switch(h)
                    if predicate(self):
                        return h
                except WebDriverError:
                    continue
            return None
        return wait_until(probe, timeout, message="no window matched")

    # --- navigation and content ---
    def title(self):
        return self._s("GET", "/title")

    def url(self):
        return self._s("GET", "/url")

    def source(self):
        return self._s("GET", "/source")

    def navigate(self, url):
        self._s("POST", "/url", {"url": url})

    def back(self):
        self._s("POST", "/back")

    def refresh(self):
        self._s("POST", "/refresh")

    def execute(self, script, *args):
        return self._s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self._s("POST", "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, command, args=None):
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__ORV_IPC__.invoke(arguments[0], arguments[1] === null ? undefined : arguments[1])"
            ".then(v => done({ok: v === undefined ? null : v}), e => done({error: String(e)}));",
            command, args)

    def find(self, css):
        return self._s("POST", "/element", {"using": "css selector", "value": css})[ELEMENT_KEY]

    def frame(self, element=None):
        self._s("POST", "/frame", {"id": None if element is None else {ELEMENT_KEY: element}})

    def click(self, element):
        self._s("POST", f"/element/{element}/click")

    def element_text(self, element):
        return self._s("GET", f"/element/{element}/text")

    def send_keys(self, element, text):
        self._s("POST", f"/element/{element}/value", {"text": text})

    def clear(self, element):
        self._s("POST", f"/element/{element}/clear")

    def _keys(self, actions):
        self._s("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self._s("DELETE", "/actions")

    def type_keys(self, text):
        actions = []
        for ch in text:
            actions += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
        self._keys(actions)

    def click_at(self, x, y, count=1):
        actions = [{"type": "pointerMove", "x": int(x), "y": int(y), "origin": "viewport"}]
        actions += [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}] * count
        self._s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {
            "pointerType": "mouse"}, "actions": actions}]})
        self._s("DELETE", "/actions")

    def hover(self, x, y):
        self._s("POST", "/actions", {"actions": [{"type": "pointer", "id": "mouse", "parameters": {
            "pointerType": "mouse"}, "actions": [{"type": "pointerMove", "x": int(x), "y": int(y), "origin": "viewport"}]}]})

    def chord(self, *keys):
        self._keys([{"type": "keyDown", "value": k} for k in keys] +
                   [{"type": "keyUp", "value": k} for k in reversed(keys)])

    def screenshot(self, path):
        # Right after a resize or a navigation the view may still hold an
        # earlier frame: the picture is taken once the page has painted.
        try:
            self.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));")
        except WebDriverError:
            pass
        data = self._s("GET", "/screenshot")
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    # --- end ---
    def log_text(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def save_diagnostics(self, directory):
        os.makedirs(directory, exist_ok=True)
        # Best effort: whatever can still be had from the windows.
        if self.id and self.driver and self.driver.poll() is None:
            try:
                handles = self.handles()
            except Exception as e:  # noqa: BLE001
                handles = []
                sys.stderr.write(f"no window list for diagnostics: {e}\n")
            try:
                current = self.current_handle()
            except Exception:  # noqa: BLE001
                current = None
            for i, h in enumerate(handles):
                try:
                    self.switch(h)
                    with open(os.path.join(directory, f"window-{i}.html"), "w") as f:
                        f.write(f"<!-- {self.url()} -->\n{self.source()}")
                    self.screenshot(os.path.join(directory, f"window-{i}.png"))
                except Exception as e:  # noqa: BLE001
                    sys.stderr.write(f"diagnostics of window {i}: {e}\n")
            # A session shared by later tests stays on the window it was on.
            if current:
                try:
                    self.switch(current)
                except Exception:  # noqa: BLE001
                    pass
        with open(os.path.join(directory, "driver.log"), "w") as f:
            f.write(self.log_text())

    def delete(self):
        if self.id and self.driver and self.driver.poll() is None:
            try:
                self._request("DELETE", f"/session/{self.id}", timeout=30)
            except (WebDriverError, urllib.error.URLError, OSError):
                pass
        self.id = None

    def close(self):
        self.delete()
        _stop(self.driver)
        self.driver = None
        shutil.rmtree(self.root, ignore_errors=True)


class E2ETestCase(unittest.TestCase):
    _display = None
    _class_sessions = []

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls._display = Display()
        cls._class_sessions = []
        cls.addClassCleanup(cls._close_class)

    @classmethod
    def _close_class(cls):
        for s in cls._class_sessions:
            s.close()
        cls._class_sessions = []
        if cls._display:
            cls._display.close()
            cls._display = None

    @property
    def display(self):
        return self._display.name

    @classmethod
    def class_session(cls, binary, args=(), env=None, automation=True, start_timeout=60, home=None):
        s = Session(cls._display.name, binary, args, env, automation, start_timeout, home)
        cls._class_sessions.append(s)
        return s

    def session(self, binary, args=(), env=None, automation=True, start_timeout=60, home=None):
        s = Session(self._display.name, binary, args, env, automation, start_timeout, home)
        self._test_sessions.append(s)
        self.addCleanup(s.close)
        return s

    def _problems(self):
        result = getattr(getattr(self, "_outcome", None), "result", None)
        return len(getattr(result, "errors", [])) + len(getattr(result, "failures", []))

    def setUp(self):
        super().setUp()
        self._test_sessions = []
        self._problems_before = self._problems()

    def tearDown(self):
        if self._problems() > self._problems_before:
            base = os.path.join(binary_dir(), "e2e-artifacts", self.id())
            for i, s in enumerate(self._test_sessions + type(self)._class_sessions):
                s.save_diagnostics(os.path.join(base, f"session-{i}"))
            sys.stderr.write(f"diagnostics written to {base}\n")
        super().tearDown()


def main():
    unittest.main(verbosity=2)
