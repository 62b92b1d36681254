"""The real program's windows: the start page and its probe of the maker's
origin, the console window, and who may call which command."""

import base64
import functools
import shutil
import http.server
import os
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import E2ETestCase, free_port, main, program, wait_until  # noqa: E402
from shell_maker_server import MakerServer  # noqa: E402
from system_handler import RecordingHandler, added, environ  # noqa: E402
from flood_support import program_pid, web_processes  # noqa: E402
from console_page import CONSOLE_TITLE, app_identifier  # noqa: E402
from loopback_peers import SilentPeer  # noqa: E402

MAKER = "https://127.0.0.1:%d" % MakerServer.PORT
START_PAGE = "app://localhost/index.html"
CONSOLE_PAGE = "app://localhost/console/index.html"

VISIBLE = "const e = document.getElementById(arguments[0]); return !!e && !e.hidden;"


class StartPage(E2ETestCase):
    def test_offline_then_retry_moves_on_to_the_maker_app_for_good(self):
        s = self.session(program("src/orvanel"))
        s.wait_for_window(lambda s: s.title() == "Orvanel")
        self.assertEqual(s.url(), START_PAGE)

        # Nothing listens on the maker's port: the offline state, Retry enabled.
        wait_until(lambda: s.execute(VISIBLE, "offline"), message="offline state not shown")
        self.assertFalse(s.execute(VISIBLE, "loading"))
        self.assertEqual(s.execute("return document.querySelector('#offline h1').textContent"),
                         "Orvanel needs an internet connection")
        self.assertIn("We couldn't reach 127.0.0.1. Check your connection and try again.",
                      s.execute("return document.querySelector('#offline p').textContent"))
        self.assertFalse(s.execute("return document.getElementById('retry').disabled"))

        # The origin answers (with 404 for everything): Retry replaces the page.
        with MakerServer() as server:
            s.click(s.find("#retry"))
            wait_until(lambda: s.url() == MAKER + "/app", message="did not move on to the maker app")
            wait_until(lambda: s.execute("return !!document.getElementById('maker')"))
            probes = [p for p in server.paths if p.startswith("/app?_probe=")]
            self.assertEqual(len(probes), 1, server.paths)
            self.assertIn("/app", server.paths)

            # The start page was replaced, not left in the history.
            s.back()
            self.assertEqual(s.url(), MAKER + "/app")

            # The maker's pages get no framework command, but console
            # commands reach the program's handler and its window check.
            refused = s.invoke("plugin:app|version")
            self.assertIn("error", refused)
            self.assertEqual(s.invoke("console_send", {"id": 1, "data": "x"}),
                             {"error": "not allowed from this window"})

    def test_the_maker_origin_is_served_on_the_port_the_run_names(self):
        # Another run's origin may hold the usual port: this program is told
        # of another, and the start page and the links the console may open
        # follow it.
        port = free_port()
        maker = "https://127.0.0.1:%d" % port
        handler = RecordingHandler()
        self.addCleanup(handler.close)
        with MakerServer(port=port) as server:
            s = self.session(program("src/orvanel"), args=["--console"],
                             env={"ORV_TEST_MAKER_PORT": str(port), **handler.env})
            s.wait_for_window(lambda s: s.title() == CONSOLE_TITLE)
            self.assertEqual(s.invoke("console_open_url", {"url": maker + "/help"}), {"ok": None})
            self.assertEqual(s.invoke("console_open_url", {"url": MAKER + "/help"}),
                             {"error": "This link can't be opened."})
            s.wait_for_window(lambda s: s.url().startswith((START_PAGE, maker)))
            wait_until(lambda: s.url() == maker + "/app", message="did not move on to the maker app")
            self.assertEqual(len([p for p in server.paths if p.startswith("/app?_probe=")]), 1, server.paths)

    def test_context_menu_is_cancelled_and_framework_queries_answer(self):
        s = self.session(program("src/orvanel"))
        s.wait_for_window(lambda s: s.title() == "Orvanel")
        self.assertFalse(s.execute(
            "const ev = new MouseEvent('contextmenu', {bubbles: true, cancelable: true});"
            "return document.body.dispatchEvent(ev);"))
        self.assertEqual(s.invoke("plugin:app|version"), {"ok": "0.4.1"})
        self.assertEqual(s.invoke("plugin:app|name"), {"ok": "Orvanel"})
        # The link opener and the updater are granted to no window.
        for command, args in (("plugin:opener|open_url", {"url": "https://example.com/"}),
                              ("plugin:updater|check", None)):
            self.assertIn("error", s.invoke(command, args), command)


class Windows(E2ETestCase):
    def test_console_switch_opens_the_console_window(self):
        s = self.session(program("src/orvanel"), args=["--console"])
        s.wait_for_window(lambda s: s.title() == "Orvanel Console (Beta)")
        self.assertEqual(s.url(), CONSOLE_PAGE)
        self.assertEqual(s.execute("return document.getElementById('status').textContent"), "Not connected")
        s.wait_for_window(lambda s: s.title() == "Orvanel")
        self.assertEqual(s.url(), START_PAGE)

    def test_console_commands_only_from_the_console_window(self):
        s = self.session(program("src/orvanel"), args=["--console"])
        s.wait_for_window(lambda s: s.title() == "Orvanel")
        self.assertEqual(s.invoke("console_send", {"id": 1, "data": "x"}),
                         {"error": "not allowed from this window"})
        self.assertEqual(
            s.invoke("console_send", {}),
            {"error": "invalid args `id` for command `console_send`: "
                      "command console_send missing required key id"})
        self.assertIn("error", s.invoke("console_sen", {"id": 1, "data": "x"}))

        s.wait_for_window(lambda s: s.title() == "Orvanel Console (Beta)")
        self.assertEqual(s.invoke("console_send", {"id": 99, "data": "x"}), {"error": "Not connected."})
        # The console page may listen to the session events.
        listened = s.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__ORV_IPC__.listen('console://event', () => {})"
            ".then(() => done('ok'), e => done('error: ' + e));")
        self.assertEqual(listened, "ok")


# A maker page with an iframe of the maker's origin whose link opens a new
# window, and a plain link to an address the main window hands to the system.
FRAME_HOST = """<!doctype html><title>Frames</title>
<iframe id="inner" src="/inner"></iframe>
<a id="out" href="http://127.0.0.1:8123/out">out</a>"""
INNER = """<!doctype html><title>Inner</title>
<a id="blank" target="_blank" href="%s/elsewhere">elsewhere</a>
<script>window.clickLog = [];
window.addEventListener("click", e => window.clickLog.push(e.defaultPrevented));</script>""" % MAKER


class MakerPages(E2ETestCase):
    def test_addresses_as_the_engine_reads_them_and_links_in_frames(self):
        handler = RecordingHandler()
        self.addCleanup(handler.close)
        with MakerServer(pages={"/frames": FRAME_HOST, "/inner": INNER}) as server:
            s = self.session(program("src/orvanel"), env=handler.env)
            s.wait_for_window(lambda s: s.url().startswith((START_PAGE, MAKER)))
            wait_until(lambda: s.url() == MAKER + "/app", message="did not move on to the maker app")
            shown = "return location.href"

            # A stray "%" in the query is no reason to refuse a maker page.
            s.execute("location.href = arguments[0];", MAKER + "/app?x=100%")
            wait_until(lambda: s.execute(shown) == MAKER + "/app?x=100%", message="page with a stray % refused")
            self.assertIn("/app?x=100%", server.paths)

            # An escaped first letter is another path than the restart path:
            # the navigation proceeds as one to a page of the maker (which
            # the network layer may ask for with the escape decoded).
            s.execute("location.href = arguments[0];", MAKER + "/%5F_kelvo/update-restart")
            wait_until(lambda: s.execute(shown) == MAKER + "/%5F_kelvo/update-restart",
                       message="escaped path taken for the restart path")

            # The restart path itself, with a stray "%" in its query, is still
            # taken by the program and never requested.
            s.execute("location.href = arguments[0];", MAKER + "/__kelvo/update-restart?x=100%")
            s.execute("setTimeout(() => { location.href = arguments[0]; }, 1500);", MAKER + "/app?after")
            wait_until(lambda: s.execute(shown) == MAKER + "/app?after", message="no page after the restart address")
            self.assertNotIn("/__kelvo/update-restart?x=100%", server.paths)

            # A target="_blank" link inside an iframe: the click is cancelled
            # in the frame, so neither a window nor the system's handler opens.
            s.navigate(MAKER + "/frames")
            wait_until(lambda: s.title() == "Frames", message="frame page")
            handles = set(s.handles())
            s.frame(s.find("#inner"))
            wait_until(lambda: s.execute("return document.title") == "Inner", message="inner frame")
            s.click(s.find("#blank"))
            wait_until(lambda: s.execute("return window.clickLog.length") == 1, message="click seen in the frame")
            self.assertEqual(s.execute("return window.clickLog"), [True])
            s.frame(None)

            # A link the main window does hand to the system, to see that the
            # handler would have shown an open from the frame.
            s.click(s.find("#out"))
            wait_until(lambda: handler.opened(), message="the system's handler was never asked")
            time.sleep(1)
            self.assertEqual(handler.opened(), ["http://127.0.0.1:8123/out"])
            self.assertEqual(set(s.handles()), handles)
            self.assertEqual(s.url(), MAKER + "/frames")
            self.assertNotIn("/elsewhere", server.paths)


# A maker page whose script and image may be kept for an hour, and a second
# page to go on to from it.
HOUR = {"Cache-Control": "max-age=3600"}
CACHED = """<!doctype html><title>Cached</title>
<script src="/cached.js"></script>
<img id="logo" src="/cached.png" alt="">
<a id="next" href="/next">next</a>"""
NEXT = """<!doctype html><title>Next</title><a id="back" href="/cached">back</a>"""
# One transparent pixel.
PIXEL = base64.b64decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==")
CACHED_SHOWN = """return document.title === 'Cached' && document.readyState === 'complete' &&
  window.cachedScript > 0 && document.getElementById('logo').naturalWidth === 1;"""


# A maker page that may be kept for an hour and stores what it shows in the
# page's storage.
PRIVATE = """<!doctype html><title>Private</title><p id="secret">%s</p>
<script>localStorage.setItem("secret", document.getElementById("secret").textContent);</script>"""


def found_in(root, text, as_user=None):
    """The files under `root` that hold `text`, read as this user or, with
    `as_user`, as that uid (with its own group and no other)."""
    command = ["grep", "-r", "-a", "-l", "-F", text, root]
    if as_user is not None:
        command = ["setpriv", "--reuid=%d" % as_user, "--regid=%d" % as_user, "--clear-groups"] + command
    return subprocess.run(command, capture_output=True, text=True).stdout.split()


class MakerCache(E2ETestCase):
    def test_no_other_account_can_read_the_cache_or_the_pages_storage(self):
        # A home that others may enter, a umask that lets them read what is
        # created, no cache folder yet and a state folder as an earlier
        # version left it, open to all.
        old_umask = os.umask(0o022)
        self.addCleanup(os.umask, old_umask)
        home = tempfile.mkdtemp(prefix="orv-e2e-private-")
        self.addCleanup(shutil.rmtree, home, True)
        os.chmod(home, 0o755)
        identifier = app_identifier()
        bases = {"cache": os.path.join(home, "fresh-cache"), "state": os.path.join(home, "state", "deeper")}
        os.makedirs(os.path.join(bases["state"], identifier, "webview"), mode=0o755)
        secret = "orv-private-%d" % os.getpid()
        with MakerServer({"/private": PRIVATE % secret}, {"/private": HOUR}):
            s = self.session(program("src/orvanel"), home=home,
                             env={"XDG_CACHE_HOME": bases["cache"], "XDG_STATE_HOME": bases["state"]})
            s.wait_for_window(lambda s: s.url().startswith((START_PAGE, MAKER)))
            wait_until(lambda: s.url() == MAKER + "/app", message="did not move on to the maker app")
            s.navigate(MAKER + "/private")
            wait_until(lambda: s.execute("return localStorage.getItem('secret')") == secret, message="the page")
            wait_until(lambda: found_in(bases["cache"], secret), message="the page never reached the disk cache")
        folders = [bases["cache"]] + [os.path.join(base, identifier, *below)
                                      for base in bases.values() for below in ((), ("webview",))]
        for folder in folders:
            with self.subTest(folder=folder):
                self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertEqual(found_in(home, secret, as_user=65534), [])

    def test_the_maker_apps_script_and_image_come_from_the_cache(self):
        pages = {"/cached": CACHED, "/next": NEXT, "/cached.png": PIXEL,
                 "/cached.js": "window.cachedScript = (window.cachedScript || 0) + 1;"}
        headers = {"/cached.js": {"Content-Type": "text/javascript", **HOUR},
                   "/cached.png": {"Content-Type": "image/png", **HOUR}}
        with MakerServer(pages, headers) as server:
            fetched = lambda: (server.paths.count("/cached.js"), server.paths.count("/cached.png"))  # noqa: E731
            s = self.session(program("src/orvanel"))
            s.wait_for_window(lambda s: s.url().startswith((START_PAGE, MAKER)))
            wait_until(lambda: s.url() == MAKER + "/app", message="did not move on to the maker app")
            s.navigate(MAKER + "/cached")
            wait_until(lambda: s.execute(CACHED_SHOWN), message="the page with its script and image")
            self.assertEqual(fetched(), (1, 1))

            def away_and_back():
                s.click(s.find("#next"))
                wait_until(lambda: s.title() == "Next", message="the second page")
                s.back()

            def by_link():
                s.click(s.find("#next"))
                wait_until(lambda: s.title() == "Next", message="the second page")
                s.click(s.find("#back"))

            for name, step in (("back", away_and_back), ("reload", s.refresh), ("link", by_link)):
                with self.subTest(name):
                    step()
                    wait_until(lambda: s.execute(CACHED_SHOWN), message="the page again")
                    self.assertEqual(fetched(), (1, 1), server.paths)


class LaunchedPrograms(E2ETestCase):
    def test_what_the_program_opens_gets_the_environment_it_was_started_with(self):
        # The heap setting as the program gives it to its web processes, and
        # one the user set, which the program keeps and passes on.
        for name, env, heap in (("the program's", {}, "268435456"),
                                ("the user's", {"JSC_forceRAMSize": "123456789"}, "123456789")):
            with self.subTest(name):
                handler = RecordingHandler()
                self.addCleanup(handler.close)
                s = self.session(program("src/orvanel"), args=["--console"], env={**handler.env, **env})
                s.wait_for_window(lambda s: s.title() == CONSOLE_TITLE)
                pid = wait_until(lambda: program_pid(s, program("src/orvanel")), message="the program's process")
                start = environ(pid)
                webs = wait_until(lambda: web_processes(pid), message="no web process")
                self.assertEqual({environ(web).get("JSC_forceRAMSize") for web in webs}, {heap})

                # A driver page from the console window, and an address the
                # main window hands to the system.
                self.assertEqual(s.invoke("console_open_url", {"url": "https://ftdichip.com/drivers/vcp-drivers/"}),
                                 {"ok": None})
                wait_until(lambda: len(handler.environments()) == 1, message="the handler was not started")
                s.wait_for_window(lambda s: s.title() == "Orvanel")
                s.execute("location.href = arguments[0];", "https://example.invalid/from-the-main-window")
                wait_until(lambda: len(handler.environments()) == 2, message="the handler was not started again")
                self.assertEqual(sorted(handler.opened()), ["https://example.invalid/from-the-main-window",
                                                            "https://ftdichip.com/drivers/vcp-drivers/"])
                for launched in handler.environments():
                    self.assertEqual(added(launched, start), {})
                    self.assertEqual(launched.get("JSC_forceRAMSize"), env.get("JSC_forceRAMSize"))
                s.close()


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class ConsoleOrigin(E2ETestCase):
    def test_a_page_of_another_local_server_in_the_console_window_runs_nothing(self):
        root = tempfile.mkdtemp(prefix="orv-local-")
        self.addCleanup(shutil.rmtree, root, True)
        with open(os.path.join(root, "page.html"), "w") as f:
            f.write("<!doctype html><title>Local server</title><p>another program's page</p>")
        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(QuietHandler, directory=root))
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        self.addCleanup(httpd.server_close)
        self.addCleanup(httpd.shutdown)
        device = SilentPeer()
        self.addCleanup(device.close)
        req = {"req": {"kind": "telnet", "host": "127.0.0.1", "port": device.port}}

        s = self.session(program("src/orvanel"), args=["--console"])
        s.wait_for_window(lambda s: s.title() == CONSOLE_TITLE)
        audit = lambda: [os.path.join(d, "audit.jsonl") for d, _, files in os.walk(s.home) if "audit.jsonl" in files]

        # The console window's rules let it show a page of the local host
        # name; that page gets the bridge but none of the console commands.
        page = "http://localhost:%d/page.html" % httpd.server_address[1]
        s.navigate(page)
        wait_until(lambda: s.title() == "Local server", message="local server page")
        self.assertEqual(s.url(), page)
        self.assertEqual(s.invoke("console_connect", req), {"error": "not allowed from this window"})
        self.assertEqual(s.invoke("console_send", {"id": 1, "data": "x"}), {"error": "not allowed from this window"})
        self.assertIn("error", s.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__ORV_IPC__.listen('console://event', () => {})"
            ".then(() => done({ok: null}), e => done({error: String(e)}));"))
        time.sleep(2)
        self.assertEqual(device.held, [])
        self.assertEqual(audit(), [])

        # Back on the console page the same call connects, so the device
        # and the activity log would have shown a call that ran.
        s.navigate(CONSOLE_PAGE)
        wait_until(lambda: s.url() == CONSOLE_PAGE, message="console page")
        reply = s.invoke("console_connect", req)
        self.assertIn("ok", reply, reply)
        wait_until(lambda: len(device.held) == 1, message="no connect from the console page")
        wait_until(audit, message="no activity entry")
        with open(audit()[0]) as f:
            self.assertIn('"action":"connect"', f.read())


if __name__ == "__main__":
    main()
