"""The framework's local origin, page origins and permissions, window hooks
and settings, and the application's life cycle, end to end with the demo
program."""

import functools
import http.server
import shutil
import ssl
import os
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import E2ETestCase, WebDriverError, main, program, source_dir, wait_until  # noqa: E402
from test_framework_bridge import STEAL_KEY  # noqa: E402

DEMO = "tests/e2e/fixtures/framework_demo"
LOCAL = "app://localhost/index.html"

FETCH = """
const done = arguments[arguments.length - 1];
Promise.all(arguments[0].map(p => fetch(p).then(async r => {
  const bytes = new Uint8Array(await r.arrayBuffer());
  return {path: p, status: r.status, type: r.headers.get("content-type"), size: bytes.length,
          head: Array.from(bytes.slice(0, 8)), text: new TextDecoder().decode(bytes.slice(0, 40))};
}, e => ({path: p, error: String(e)})))).then(done);
"""

CLICK = """
const [id, init] = arguments;
window.clickLog = [];
document.getElementById(id).dispatchEvent(new MouseEvent("click", Object.assign(
  {bubbles: true, cancelable: true, composed: true, button: 0}, init)));
return window.clickLog[0].prevented;
"""


def read(path):
    with open(path) as f:
        return f.read()


def hooks(s, kind):
    return [h for h in s.invoke("hook_log")["ok"] if h["hook"] == kind]


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Pages(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        root = os.path.join(source_dir(), "tests", "e2e", "fixtures")
        cls.http = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=root))
        threading.Thread(target=cls.http.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.http.server_close)
        cls.addClassCleanup(cls.http.shutdown)
        cls.s = cls.class_session(program(DEMO))
        cls.s.wait_for_window(lambda s: s.url() == LOCAL and s.execute("return !!window.demoLoaded"))
        cls.main_handle = cls.s.current_handle()

    def setUp(self):
        super().setUp()
        self.s.switch(self.main_handle)
        if self.s.url() != LOCAL:
            self.s.navigate(LOCAL)
        wait_until(lambda: self.s.url() == LOCAL and self.s.execute("return !!window.demoLoaded"),
                   message="back on the local page")

    def test_assets_types_and_missing(self):
        png = os.path.getsize(os.path.join(source_dir(), "icons", "32x32.png"))
        cases = [
            ("/index.html", 200, "text/html; charset=utf-8", None),
            ("/index.html?query=1#frag", 200, "text/html; charset=utf-8", None),
            ("/app.js", 200, "text/javascript; charset=utf-8", None),
            ("/style.css", 200, "text/css; charset=utf-8", "body { font-family"),
            ("/data.json", 200, "application/json; charset=utf-8", '{"name": "demo data"'),
            ("/image.svg", 200, "image/svg+xml; charset=utf-8", "<svg"),
            ("/LICENSE-TEXT", 200, "text/plain; charset=utf-8", "Demo licence text."),
            ("/pixel.png", 200, "image/png", None),
            ("/missing.js", 404, None, None),
            ("/", 404, None, None),
            ("/INDEX.HTML", 404, None, None),
        ]
        got = {r["path"]: r for r in self.s.execute_async(FETCH, [c[0] for c in cases])}
        for path, status, ctype, text in cases:
            with self.subTest(path=path):
                r = got[path]
                self.assertEqual(r.get("status"), status, r)
                if ctype:
                    self.assertEqual(r["type"], ctype)
                if text:
                    self.assertTrue(r["text"].startswith(text), r["text"])
        self.assertEqual(got["/pixel.png"]["size"], png)
        self.assertEqual(got["/pixel.png"]["head"], [137, 80, 78, 71, 13, 10, 26, 10])
        # The page itself was read as UTF-8, and the origin counts as secure.
        self.assertEqual(self.s.execute("return [document.characterSet, document.getElementById('heading')"
                                        ".textContent, window.isSecureContext]"), ["UTF-8", "Grüße aus der Demo", True])

    def test_framework_commands_follow_the_page_origin(self):
        port = self.http.server_address[1]
        for host in ["127.0.0.1", "localhost"]:
            with self.subTest(host=host):
                origin = f"http://{host}:{port}"
                self.s.navigate(f"{origin}/page.html")
                wait_until(lambda: self.s.title() == "Outside Page", message="outside page")
                self.assertEqual(self.s.invoke("whoami")["ok"]["origin"], origin)
                self.assertEqual(self.s.invoke("plugin:app|version"),
                                 {"error": f'plugin:app|version not allowed on window "main" for origin {origin}'})
                self.assertEqual(self.s.execute_async(
                    "const done = arguments[0]; window.__ORV_IPC__.listen('x', () => {})"
                    ".then(() => done('listening'), e => done(e));"),
                    f'plugin:event|listen not allowed on window "main" for origin {origin}')
                # The app's own commands have no permission list.
                self.assertEqual(self.s.invoke("echo", {"k": 1}), {"ok": {"k": 1}})
                self.s.back()
                wait_until(lambda: self.s.url() == LOCAL, message="back on the local page")
                self.assertEqual(self.s.invoke("plugin:app|version"), {"ok": "1.2.3"})

    def open_frame_page(self):
        """The demo page with a same-origin sub-frame."""
        self.s.execute("location.href = 'frame.html';")
        wait_until(lambda: self.s.title() == "Frame Host", message="frame page")
        wait_until(lambda: self.s.execute(
            "const f = document.getElementById('child'); return f.contentDocument && "
            "f.contentDocument.readyState === 'complete' && f.contentDocument.title === 'Second Page';"),
            message="frame loaded")

    def test_sub_frames_get_no_bridge_and_cannot_forge_calls(self):
        self.open_frame_page()
        forged = self.s.execute_async("""
            const done = arguments[0];
            const child = document.getElementById('child').contentWindow;
            const post = (w, k) => w.webkit.messageHandlers.orv_ipc.postMessage(
                JSON.stringify({k: k, c: "echo", a: {forged: true}})).then(JSON.parse);
            Promise.all([post(child, "0".repeat(32)), post(window, "")]).then(
                r => done({bridge: typeof child.__ORV_IPC__, top: typeof window.__ORV_IPC__, replies: r}),
                e => done({error: String(e)}));""")
        self.assertEqual(forged, {"bridge": "undefined", "top": "object", "replies": [
            {"ok": False, "e": "IPC message without the page's key"},
            {"ok": False, "e": "IPC message without the page's key"}]})

    def test_a_sub_frame_cannot_post_with_the_key_of_its_top_frame(self):
        self.open_frame_page()
        # The same-origin child reaches its parent's globals and bridge, and
        # posts what it saw through its own message handler.
        self.s.frame(self.s.find("#child"))
        try:
            got = self.s.execute_async(STEAL_KEY, "parent")
        finally:
            self.s.frame(None)
        self.assertEqual(got["accepted"], [])
        self.assertEqual(got["echo"], {"n": 1})

    def test_navigation_hook_refuses(self):
        self.s.execute("location.href = 'app://localhost/blocked.html';")
        wait_until(lambda: any(h["url"] == "app://localhost/blocked.html" for h in hooks(self.s, "navigation")),
                   message="navigation hook asked")
        entry = [h for h in hooks(self.s, "navigation") if h["url"] == "app://localhost/blocked.html"][-1]
        self.assertEqual(entry, {"hook": "navigation", "window": "main", "allowed": False,
                                 "url": "app://localhost/blocked.html"})
        self.assertEqual(self.s.url(), LOCAL)
        self.assertTrue(self.s.execute("return !!window.demoLoaded"))

    def test_page_load_hook(self):
        loads = [(h["event"], h["url"]) for h in hooks(self.s, "page_load")]
        self.assertEqual(loads[:2], [("started", LOCAL), ("finished", LOCAL)])

    def test_opener_cancels_new_window_links(self):
        cases = [
            ("blank-link", {}, True),
            ("plain-link", {}, False),
            ("plain-link", {"ctrlKey": True}, True),
            ("plain-link", {"shiftKey": True}, True),
            ("blank-link", {"metaKey": True}, False),
            ("blank-link", {"altKey": True}, False),
            ("blank-link", {"button": 1}, False),
            ("local-blank-link", {}, False),
            ("local-blank-link", {"ctrlKey": True}, False),
            ("allowed-popup-link", {"shiftKey": True}, False),
        ]
        for link, init, prevented in cases:
            with self.subTest(link=link, init=init):
                self.assertEqual(self.s.execute(CLICK, link, init), prevented)

        # A real click on a target="_blank" http link: the page script takes
        # it, so the new-window hook is never asked and nothing opens.
        handles = set(self.s.handles())
        self.s.execute("window.clickLog = [];")
        self.s.click(self.s.find("#blank-link"))
        wait_until(lambda: self.s.execute("return window.clickLog.length") == 1, message="click seen")
        self.assertEqual(self.s.execute("return window.clickLog[0]"),
                         {"id": "blank-link", "prevented": True, "trusted": True})
        # A real click on a target="_blank" link of the local origin is no
        # business of the page script: it reaches the hook, which refuses it.
        self.s.click(self.s.find("#local-blank-link"))
        asked = lambda: [h for h in hooks(self.s, "new_window") if h["url"] != "app://localhost/popup-allowed.html"]
        wait_until(asked, message="new-window hook asked")
        self.assertEqual(asked(), [{"hook": "new_window", "window": "main", "url": "app://localhost/second.html"}])
        self.assertEqual(set(self.s.handles()), handles)
        self.assertEqual(self.s.url(), LOCAL)

    def test_new_window_the_hook_allows(self):
        handles = set(self.s.handles())
        self.s.click(self.s.find("#allowed-popup-link"))
        popup = wait_until(lambda: set(self.s.handles()) - handles, message="popup window").pop()
        try:
            self.s.switch(popup)
            wait_until(lambda: self.s.title() == "Second Page", message="popup page")
            self.assertEqual(self.s.url(), "app://localhost/popup-allowed.html")
            # The popup is a window of its own, with no permissions of main.
            self.assertEqual(self.s.invoke("whoami")["ok"]["window_label"], "main-popup-1")
            self.assertEqual(self.s.invoke("plugin:app|name"), {
                "error": 'plugin:app|name not allowed on window "main-popup-1" for origin app://localhost'})
        finally:
            self.s.switch(popup)
            self.s.close_window()
            self.s.switch(self.main_handle)
        wait_until(lambda: "main-popup-1" not in self.s.invoke("window_info", {"label": "main"})["ok"]["windows"],
                   message="popup gone from the window table")

    def test_focus_by_label(self):
        self.assertEqual(self.s.invoke("open_window", {"label": "second", "url": "second.html"}), {"ok": None})
        second = self.s.wait_for_window(lambda s: s.title() == "Second Page")
        handles = {"main": self.main_handle, "second": second}

        def focused():
            out = []
            for label, h in handles.items():
                self.s.switch(h)
                if self.s.execute("return document.hasFocus()"):
                    out.append(label)
            return out
        try:
            for label in ["second", "main", "second"]:
                with self.subTest(label=label):
                    self.s.switch(self.main_handle)
                    self.assertEqual(self.s.invoke("focus", {"label": label}), {"ok": None})
                    wait_until(lambda: focused() == [label], message=f"{label} focused")
        finally:
            self.s.switch(second)
            self.s.close_window()

    def test_window_settings(self):
        info = self.s.invoke("window_info", {"label": "main"})["ok"]
        self.assertEqual(info["title"], "Demo Main")
        self.assertEqual((info["width"], info["height"]), (900, 700))
        # Centred in the 1920x1080 work area of the display.
        self.assertEqual(self.s.window_rect(), {"x": 510, "y": 190, "width": 900, "height": 700})
        try:
            self.s.set_window_rect(width=200, height=150)
            wait_until(lambda: self.s.window_rect()["width"] != 900, message="resized")
            rect = self.s.window_rect()
            self.assertEqual((rect["width"], rect["height"]), (400, 300))
        finally:
            self.s.set_window_rect(width=900, height=700, x=510, y=190)

    def test_paths(self):
        paths = self.s.invoke("paths")["ok"]
        self.assertEqual(paths["app_data"], os.path.join(self.s.xdg["XDG_DATA_HOME"], "example.orvanel.framework-demo"))
        self.assertIsNone(paths["document"])
        self.assertFalse(os.path.exists(paths["app_data"]))

    def test_paths_with_a_documents_folder(self):
        with tempfile.TemporaryDirectory() as tmp:
            config = os.path.join(tmp, "config")
            os.makedirs(config)
            with open(os.path.join(config, "user-dirs.dirs"), "w") as f:
                f.write(f'XDG_DOCUMENTS_DIR="{tmp}/Docs"\n')
            s = self.session(program(DEMO), env={"XDG_CONFIG_HOME": config, "TMPDIR": tmp})
            s.wait_for_window(lambda s: s.url() == LOCAL and s.execute("return !!window.demoLoaded"))
            paths = s.invoke("paths")["ok"]
            self.assertEqual((paths["document"], paths["temp"]), (f"{tmp}/Docs", tmp))


class TrustedCertificate(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.mkdtemp(prefix="orv-tls-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, True)
        cls.cert, key = os.path.join(cls.tmp, "cert.pem"), os.path.join(cls.tmp, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cls.cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)
        root = os.path.join(source_dir(), "tests", "e2e", "fixtures")
        cls.https = http.server.ThreadingHTTPServer(("127.0.0.1", 0),
                                                    functools.partial(QuietHandler, directory=root))
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cls.cert, key)
        cls.https.socket = context.wrap_socket(cls.https.socket, server_side=True)
        threading.Thread(target=cls.https.serve_forever, daemon=True).start()
        cls.addClassCleanup(cls.https.server_close)
        cls.addClassCleanup(cls.https.shutdown)

    def test_only_the_named_host_accepts_the_test_certificate(self):
        url = f"https://127.0.0.1:{self.https.server_address[1]}/page.html"
        cases = [
            ({}, False),
            ({"ORV_DEMO_TRUST_CERT": self.cert, "ORV_DEMO_TRUST_HOST": "127.0.0.1"}, True),
            ({"ORV_DEMO_TRUST_CERT": self.cert, "ORV_DEMO_TRUST_HOST": "localhost"}, False),
        ]
        for env, loads in cases:
            with self.subTest(env=env):
                s = self.session(program(DEMO), env=env)
                s.wait_for_window(lambda s: s.url() == LOCAL and s.execute("return !!window.demoLoaded"))
                s.execute("location.href = arguments[0];", url)

                def load_done():
                    log = s.invoke("hook_log")["ok"]
                    asked = [i for i, h in enumerate(log) if h["hook"] == "navigation" and h["url"] == url]
                    return asked and any(h["hook"] == "page_load" and h["event"] == "finished"
                                         for h in log[asked[0]:])
                wait_until(load_done, message="load of the https page ended")
                self.assertEqual(s.title() == "Outside Page", loads)
                if loads:
                    # A local page may fetch from the trusted https server
                    # without CORS (an opaque answer).
                    s.back()
                    wait_until(lambda: s.url() == LOCAL, message="back on the local page")
                    fetched = s.execute_async(
                        "const done = arguments[1];"
                        "fetch(arguments[0], {mode: 'no-cors'}).then(r => done(r.type), e => done('failed: ' + e));",
                        url)
                    self.assertEqual(fetched, "opaque")
                s.close()


def run_events(log):
    return [line for line in read(log).split("\n") if line and not line.startswith("args=")]


class Lifecycle(E2ETestCase):
    def test_last_window_closed_ends_the_program(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "events.log")
            s = self.session(program(DEMO), env={"ORV_DEMO_LOG": log})
            s.wait_for_window(lambda s: s.url() == LOCAL)
            self.assertEqual(run_events(log), ["Ready"])
            handles = s.handles()
            self.assertEqual(len(handles), 2)  # the session's own window and "main"
            s.switch(handles[0])
            s.close_window()
            self.assertEqual(run_events(log), ["Ready"])  # one window is still open
            s.switch(handles[1])
            try:
                s.close_window()
            except WebDriverError:
                pass  # the program may be gone before it answers
            wait_until(lambda: run_events(log)[-1:] == ["Exit"], message="Exit delivered")
            self.assertEqual(run_events(log), ["Ready", "ExitRequested", "Exit"])

    def test_runs_that_end_by_themselves(self):
        cases = [
            ({"ORV_DEMO_EXIT": "3"}, 3, "", ["Ready", "ExitRequested", "Exit"]),
            ({"ORV_DEMO_SETUP_FAIL": "1"}, 1, "Failed to setup app: demo setup refused\n", None),
            ({"ORV_DEMO_NO_GREETING": "1"}, 2, "demo build failed: plug-in demo: missing greeting\n", None),
            ({"DISPLAY": None}, 2, "demo build failed: cannot open the display\n", None),
            ({"ORV_DEMO_TRUST_CERT": "/nonexistent.pem", "ORV_DEMO_TRUST_HOST": "127.0.0.1"}, 2,
             "demo build failed: test certificate /nonexistent.pem: ", None),
        ]
        for extra, code, text, events in cases:
            with self.subTest(env=extra), tempfile.TemporaryDirectory() as tmp:
                log = os.path.join(tmp, "events.log")
                env = dict(os.environ, DISPLAY=self.display, HOME=tmp, ORV_DEMO_LOG=log,
                           XDG_DATA_HOME=os.path.join(tmp, "data"), XDG_CACHE_HOME=os.path.join(tmp, "cache"),
                           XDG_STATE_HOME=os.path.join(tmp, "state"))
                env.pop("WAYLAND_DISPLAY", None)
                for k, v in extra.items():
                    if v is None:
                        env.pop(k, None)
                    else:
                        env[k] = v
                r = subprocess.run([program(DEMO)], env=env, capture_output=True, text=True, timeout=120)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(text, r.stderr)
                if events is None:
                    self.assertFalse(os.path.exists(log))
                else:
                    self.assertEqual(run_events(log), events)

    def test_restart_starts_the_program_again_with_its_arguments(self):
        with tempfile.TemporaryDirectory() as tmp:
            log = os.path.join(tmp, "events.log")
            s = self.session(program(DEMO), args=["--extra", "two words"], env={"ORV_DEMO_LOG": log})
            s.wait_for_window(lambda s: s.url() == LOCAL)
            try:
                s.execute("window.__ORV_IPC__.invoke('restart'); return true;")
            except WebDriverError:
                pass
            wait_until(lambda: read(log).count("Ready\n") == 2, message="second start")
            lines = read(log).split("\n")
            args = [line for line in lines if line.startswith("args=")]
            self.assertEqual(len(args), 2)
            self.assertEqual(args[0], args[1])
            self.assertTrue(args[0].endswith('"--automation","--extra","two words"]'), args[0])
            # The first start's process was replaced, not ended.
            self.assertNotIn("Exit", run_events(log))

    def test_without_the_automation_switch_webdriver_cannot_attach(self):
        # The driver waits for a browser that never lets it in.
        with self.assertRaises((TimeoutError, urllib.error.URLError)):
            self.session(program(DEMO), automation=False, start_timeout=10)


if __name__ == "__main__":
    main()
