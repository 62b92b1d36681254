"""The update flow of the real program: a local https update service with
minisign-signed test installers, the notice in the main window, Restart and
the install at exit. The test installer records how it was started and
starts the program again."""

import base64
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "support"))

from harness import E2ETestCase, WebDriverError, free_port, main, program, wait_until  # noqa: E402
from flood_support import program_pid  # noqa: E402
from system_handler import added, environ, read_environ  # noqa: E402
from shell_maker_server import MakerServer  # noqa: E402
from update_server import UpdateServer  # noqa: E402

MAKER = "https://127.0.0.1:%d" % MakerServer.PORT
RESTART = MAKER + "/__kelvo/update-restart"
START_PAGE = "app://localhost/index.html"
TOAST = "kelvo-update-toast"
TOAST_STYLE = ("position:fixed;right:16px;bottom:16px;z-index:2147483647;display:flex;align-items:center;gap:10px;"
               "padding:10px 12px;border-radius:12px;background:#101018;border:1px solid #3b2f63;color:#fff;"
               "font:13px 'Segoe UI',system-ui,sans-serif;box-shadow:0 8px 28px rgba(0,0,0,.45)")
RESTART_STYLE = "background:#8b5cf6;color:#fff;border:0;border-radius:8px;padding:6px 12px;font-weight:600;cursor:pointer"
LATER_STYLE = "background:transparent;color:#a1a1aa;border:0;padding:6px 4px;cursor:pointer"
NOTICE_TEXT = "const t = document.getElementById('%s'); return t ? t.querySelector('span').textContent : null;" % TOAST
# The notice and its buttons: role, parent, label, and whether each one's
# style is the given text (as the engine reads it back from that text).
NOTICE = """
const t = document.getElementById(arguments[0]), styles = arguments[1];
const same = (e, text) => { const probe = document.createElement('div'); probe.style.cssText = text;
                            return e.style.cssText === probe.style.cssText; };
return {role: t.getAttribute('role'), parent: t.parentNode.tagName, style: same(t, styles[0]),
        buttons: [...t.querySelectorAll('button')].map((x, i) => [x.textContent, x.getAttribute('aria-label'),
                                                                  same(x, styles[i + 1])])};
"""
# Where the notice sits and how it is drawn.
NOTICE_LOOK = """
const t = document.getElementById(arguments[0]), r = t.getBoundingClientRect();
const b = t.querySelector('button');
return {position: getComputedStyle(t).position, right: innerWidth - r.right, bottom: innerHeight - r.bottom,
        background: getComputedStyle(t).backgroundColor, restart: getComputedStyle(b).backgroundColor};
"""


def tls_dir():
    return os.environ.get("ORV_TEST_TLS_DIR") or os.path.join(os.environ["ORV_BINARY_DIR"], "test-tls")


class Keys:
    """A minisign key pair made with the real minisign program."""

    def __init__(self, folder):
        self.folder = folder
        self.pub = os.path.join(folder, "key.pub")
        self.sec = os.path.join(folder, "key.sec")
        subprocess.run(["minisign", "-G", "-W", "-p", self.pub, "-s", self.sec], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def pubkey_b64(self):
        with open(self.pub, "rb") as f:
            return base64.b64encode(f.read()).decode()

    def sign_b64(self, path, version):
        sig = path + ".minisig"
        subprocess.run(["minisign", "-S", "-s", self.sec, "-m", path, "-x", sig,
                        "-t", "timestamp:%d\tversion:%s" % (int(time.time()), version)],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(sig, "rb") as f:
            return base64.b64encode(f.read()).decode()


def good_path(folder, version):
    return os.path.join(folder, "installer-%s.run" % version)


class UpdateFlow(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = tempfile.mkdtemp(prefix="orv-update-e2e-")
        cls.addClassCleanup(shutil.rmtree, cls.work, True)
        cls.keys = Keys(cls.work)

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp(prefix="case-", dir=self.work)
        self.record = os.path.join(self.dir, "installed")
        self.server = UpdateServer(os.path.join(tls_dir(), "maker.pem"), os.path.join(tls_dir(), "maker.key"))
        self.server.__enter__()
        self.addCleanup(self.server.__exit__)
        self.relaunched = []
        self.addCleanup(self._stop_relaunched)

    def _stop_relaunched(self):
        for pid in self.relaunched:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def installer(self, version, executable=True, padding=0):
        """A test installer for `version`, signed by the test's key, served at /v<version>.run;
        `padding` bytes of comment after its last command make it as large as a real one."""
        path = good_path(self.dir, version)
        if executable:
            text = ("#!/bin/sh\n"
                    "rec='%s'\n"
                    "{ echo \"version=%s\"; echo \"mode=$(stat -c %%a \"$0\")\";"
                    " echo \"size=$(stat -c %%s \"$0\")\";"
                    " echo \"folder=$(stat -c %%a \"$(dirname \"$0\")\")\";"
                    " for a in \"$@\"; do echo \"arg=$a\"; done; } > \"$rec.tmp\"\n"
                    "cat /proc/$$/environ > \"$rec.env\"\n"
                    "while [ $# -gt 0 ] && [ \"$1\" != --relaunch ]; do shift; done\n"
                    "shift; prog=$1; shift\n"
                    "ORV_TEST_UPDATE_ENDPOINT= \"$prog\" \"$@\" >/dev/null 2>&1 &\n"
                    "echo \"relaunched=$!\" >> \"$rec.tmp\"\n"
                    "mv \"$rec.tmp\" \"$rec\"\n"
                    "exit 0\n") % (self.record, version)
        else:
            text = "this is no program\n"
        with open(path, "w") as f:
            f.write(text)
            if padding:
                f.write("#" * padding + "\n")
        url = "/v%s.run" % version
        self.server.route(url, file=path)
        return {"url": self.server.origin + url, "signature": self.keys.sign_b64(path, version)}

    def announce(self, version, executable=True, padding=0):
        entry = self.installer(version, executable, padding)
        self.server.route("/latest.json", content_type="application/json",
                          body='{"version": "%s", "platforms": {"linux-x86_64-run": {"url": "%s", "signature": "%s"}}}'
                          % (version, entry["url"], entry["signature"]))

    def start(self, interval=3600, args=(), record_exit=False):
        # The program's temporary folder, where its installers are written.
        self.temp = os.path.join(self.dir, "tmp")
        os.makedirs(self.temp, exist_ok=True)
        env = {"ORV_TEST_UPDATE_ENDPOINT": self.server.origin + "/latest.json",
               "ORV_TEST_UPDATE_INTERVAL": str(interval),
               "ORV_TEST_UPDATE_PUBKEY": self.keys.pubkey_b64(),
               "TMPDIR": self.temp}
        binary = program("src/orvanel")
        if record_exit:
            # The driver starts this script, which waits for the program and
            # keeps its exit status.
            self.exit_file = os.path.join(self.dir, "exit-status")
            wrapper = os.path.join(self.dir, "orvanel-wrapper")
            with open(wrapper, "w") as f:
                f.write("#!/bin/sh\n'%s' \"$@\"\necho $? > '%s'\n" % (binary, self.exit_file))
            os.chmod(wrapper, 0o755)
            binary = wrapper
        s = self.session(binary, args=args, env=env)
        s.wait_for_window(lambda s: s.url() == START_PAGE)
        return s

    def close_driver_window(self, s):
        """Closes the blank window the driver's session opened, so that the
        program's own windows are its last ones."""
        for h in s.handles():
            s.switch(h)
            if s.url() == "about:blank":
                s.close_window()
                break
        s.wait_for_window(lambda s: s.url() == START_PAGE)

    def installed(self, timeout=60):
        wait_until(lambda: os.path.exists(self.record), timeout, message="the installer did not run")
        with open(self.record) as f:
            lines = [l.rstrip("\n") for l in f]
        info = {"args": [l[4:] for l in lines if l.startswith("arg=")]}
        for l in lines:
            k, _, v = l.partition("=")
            if k != "arg":
                info[k] = v
        if "relaunched" in info:
            self.relaunched.append(int(info["relaunched"]))
        return info

    def exit_status(self):
        def status():
            try:
                with open(self.exit_file) as f:
                    return f.read().strip()
            except OSError:
                return None
        return int(wait_until(status, 60, message="the program did not end"))

    def close_last_window(self, s):
        """Closing the last window ends the program, perhaps before the driver
        has answered."""
        try:
            s.close_window()
        except WebDriverError:
            pass

    def press_restart_and_go(self, s):
        """Restart on a working installer ends the program, perhaps before
        the driver has answered the click."""
        try:
            s.click(s.find("#%s button" % TOAST))
        except WebDriverError:
            pass

    def notice(self, s):
        return s.execute(NOTICE_TEXT)

    def stderr_lines(self, s, prefix):
        return [l for l in s.log_text().splitlines() if l.startswith(prefix)]

    # --- the cases ---

    def test_notice_later_reload_and_a_newer_version(self):
        self.announce("0.5.0-rc.1+build.7")
        s = self.start(interval=3)
        wait_until(lambda: self.notice(s), message="no notice")
        self.assertEqual(self.notice(s), "Update ready (v0.5.0-rc.1build.7). Restart to finish.")
        toast = s.execute(NOTICE, TOAST, [TOAST_STYLE, RESTART_STYLE, LATER_STYLE])
        self.assertEqual(toast["role"], "status")
        self.assertEqual(toast["parent"], "BODY")
        self.assertTrue(toast["style"])
        self.assertEqual(toast["buttons"], [["Restart", None, True],
                                            ["Later", "Install the update when Orvanel closes", True]])
        # Offers of later cycles add no second notice.
        time.sleep(4)
        self.assertEqual(s.execute("return document.querySelectorAll('#%s').length" % TOAST), 1)
        self.assertEqual(len(self.server.requests("/v0.5.0-rc.1+build.7.run")), 1)

        s.click(s.find("#%s button[aria-label]" % TOAST))
        self.assertIsNone(self.notice(s))
        self.assertEqual(s.execute("return sessionStorage.getItem('kelvo-update-later')"), "0.5.0-rc.1build.7")
        s.refresh()
        wait_until(lambda: s.execute("return document.readyState") == "complete")
        checks = len(self.server.requests("/latest.json"))
        wait_until(lambda: len(self.server.requests("/latest.json")) > checks + 1, message="no further cycle")
        self.assertIsNone(self.notice(s))

        # A newer version shows again, with its own text.
        self.announce("0.6.0")
        wait_until(lambda: self.notice(s), message="the newer version was not offered")
        self.assertEqual(self.notice(s), "Update ready (v0.6.0). Restart to finish.")
        self.assertEqual(self.stderr_lines(s, "update "), [])

    def test_notice_keeps_its_look_on_a_maker_page_with_a_strict_style_policy(self):
        # A long page whose policy refuses inline style attributes: a notice
        # without its style would fall to the end of the page, out of view.
        page = ("<!doctype html><title>Maker app</title><h1 id='maker'>maker app</h1>" +
                "".join("<p>row %d</p>" % i for i in range(200)))
        policy = {"Content-Security-Policy": "default-src 'self'; style-src 'self'"}
        with MakerServer({"/app": page}, headers={"/app": policy}):
            self.announce("0.5.0")
            env = {"ORV_TEST_UPDATE_ENDPOINT": self.server.origin + "/latest.json",
                   "ORV_TEST_UPDATE_INTERVAL": "3600", "ORV_TEST_UPDATE_PUBKEY": self.keys.pubkey_b64()}
            s = self.session(program("src/orvanel"), env=env)
            s.wait_for_window(lambda s: s.url() == MAKER + "/app")
            wait_until(lambda: s.execute("return !!document.getElementById('maker')"), message="no maker page")
            # The policy holds on this page: a style attribute is refused.
            self.assertEqual(s.execute("const e = document.createElement('p'); e.setAttribute('style', 'color: red');"
                                       "document.body.append(e); const c = e.style.color; e.remove(); return c;"), "")
            wait_until(lambda: self.notice(s), message="no notice")
            self.assertEqual(self.notice(s), "Update ready (v0.5.0). Restart to finish.")
            toast = s.execute(NOTICE, TOAST, [TOAST_STYLE, RESTART_STYLE, LATER_STYLE])
            self.assertEqual((toast["style"], [b[2] for b in toast["buttons"]]), (True, [True, True]))
            self.assertEqual(s.execute(NOTICE_LOOK, TOAST), {
                "position": "fixed", "right": 16, "bottom": 16, "background": "rgb(16, 16, 24)",
                "restart": "rgb(139, 92, 246)"})
            directory = os.path.join(os.environ["ORV_BINARY_DIR"], "e2e-artifacts", "screenshots")
            os.makedirs(directory, exist_ok=True)
            s.screenshot(os.path.join(directory, "update-notice-strict-style.png"))

    def test_newer_version_replaces_the_shown_one_and_restart_installs_it(self):
        self.announce("0.5.0")
        s = self.start(interval=3, args=["--console"], record_exit=True)
        wait_until(lambda: self.notice(s), message="no notice")
        self.announce("0.6.0")
        wait_until(lambda: self.server.requests("/v0.6.0.run"), message="0.6.0 was not downloaded")
        # Cycles follow each other: the next check means 0.6.0 is pending.
        checks = len(self.server.requests("/latest.json"))
        wait_until(lambda: len(self.server.requests("/latest.json")) > checks, message="no check after the download")
        # The page keeps reading the version it was offered first.
        self.assertEqual(self.notice(s), "Update ready (v0.5.0). Restart to finish.")
        self.press_restart_and_go(s)
        info = self.installed()
        self.assertEqual(info["version"], "0.6.0")
        self.assertEqual(info["mode"], "700")
        self.assertEqual(info["folder"], "700")
        self.assertEqual(info["args"][:2], ["--passive", "--relaunch"])
        self.assertEqual(os.path.realpath(info["args"][2]), os.path.realpath(program("src/orvanel")))
        self.assertEqual(info["args"][3:], ["--automation", "--console"])
        self.assertEqual(self.exit_status(), 0)
        # The installer started the program again.
        pid = int(info["relaunched"])
        wait_until(lambda: os.path.exists("/proc/%d" % pid), message="the program was not started again")
        self.assertEqual(os.path.realpath("/proc/%d/exe" % pid), os.path.realpath(program("src/orvanel")))

    def test_the_start_removes_what_installs_cut_off_with_an_earlier_run_left(self):
        # An install cut off with its process leaves its folder, empty or,
        # on a file system without unnamed files, with the part it wrote; a
        # whole installer may be running and stays.
        temp = os.path.join(self.dir, "tmp")
        left = {"orvanel-update-cut001": [], "orvanel-update-cut002": ["installer.run.part"],
                "orvanel-update-whole1": ["installer.run"]}
        for name, files in left.items():
            os.makedirs(os.path.join(temp, name), mode=0o700)
            for f in files:
                with open(os.path.join(temp, name, f), "wb") as out:
                    out.write(b"#" * (1 << 20))
        self.start()
        wait_until(lambda: os.listdir(temp) == ["orvanel-update-whole1"], message="the leftovers were not removed")
        self.assertEqual(os.listdir(os.path.join(temp, "orvanel-update-whole1")), ["installer.run"])

    def test_the_installer_gets_the_environment_the_program_was_started_with(self):
        self.announce("0.5.0")
        s = self.start()
        start = environ(wait_until(lambda: program_pid(s, program("src/orvanel")), message="the program's process"))
        wait_until(lambda: self.notice(s), message="no notice")
        self.press_restart_and_go(s)
        self.assertEqual(self.installed()["version"], "0.5.0")
        self.assertEqual(added(read_environ(self.record + ".env"), start), {})

    def test_closing_the_program_installs_the_pending_update(self):
        self.announce("0.5.0")
        s = self.start(record_exit=True)
        wait_until(lambda: self.notice(s), message="no notice")
        self.close_driver_window(s)
        self.assertFalse(os.path.exists(self.record))
        self.close_last_window(s)
        info = self.installed()
        self.assertEqual(info["version"], "0.5.0")
        self.assertEqual(info["args"][:2], ["--passive", "--relaunch"])
        self.assertEqual(self.exit_status(), 0)

    def test_restart_then_closing_the_window_at_once_still_installs(self):
        # As large as real installers are: writing it takes a moment.
        self.announce("0.5.0", padding=200 << 20)
        s = self.start(record_exit=True)
        wait_until(lambda: self.notice(s), 60, message="no notice")
        self.close_driver_window(s)
        # Restart, and the window closed in the same turn of the page.
        try:
            s.execute("document.querySelector('#%s button').click(); window.close();" % TOAST)
        except WebDriverError:
            pass
        info = self.installed()
        self.assertEqual(info["version"], "0.5.0")
        self.assertEqual(int(info["size"]), os.path.getsize(good_path(self.dir, "0.5.0")))
        self.assertEqual(info["args"][:2], ["--passive", "--relaunch"])
        self.assertEqual(self.exit_status(), 0)

    def test_main_window_closed_first_installs_when_the_console_closes(self):
        self.announce("0.5.0")
        s = self.start(args=["--console"])
        wait_until(lambda: self.notice(s), message="no notice")
        self.close_driver_window(s)
        main_handle = s.current_handle()
        s.close_window()
        s.wait_for_window(lambda s: s.title() == "Orvanel Console (Beta)")
        self.assertEqual(s.execute("return document.getElementById('%s')" % TOAST), None)
        self.assertFalse(os.path.exists(self.record))
        self.assertNotIn(main_handle, s.handles())
        self.close_last_window(s)
        self.assertEqual(self.installed()["version"], "0.5.0")

    def test_failures_leave_the_pending_update_which_restart_then_installs(self):
        self.announce("0.5.0")
        s = self.start(interval=1)
        wait_until(lambda: self.notice(s), message="no notice")
        other = Keys(tempfile.mkdtemp(dir=self.dir))
        good = self.installer("0.6.0")
        decoy = os.path.join(self.dir, "decoy")
        with open(decoy, "w") as f:
            f.write("something else\n")
        refused = "https://127.0.0.1:%d/x.run" % free_port()

        def manifest(version="0.6.0", url=good["url"], signature=good["signature"]):
            return ('{"version": "%s", "platforms": {"linux-x86_64-run": {"url": "%s", "signature": "%s"}}}'
                    % (version, url, signature))

        rows = [
            ("status 500", dict(status=500, body="down"),
             "update check failed: the update service answered with status 500"),
            ("not JSON", dict(body="<html>"), "update check failed: the release manifest is not valid JSON"),
            ("no target keys", dict(body=manifest().replace("linux-x86_64-run", "windows-x86_64-nsis")),
             "update check failed: the release manifest has no entry for linux-x86_64-run or linux-x86_64"),
            ("204", dict(status=204), None),
            ("the program's version", dict(body=manifest(version="0.4.1")), None),
            ("older", dict(body=manifest(version="0.4.0")), None),
            ("download 404", dict(body=manifest(url=self.server.origin + "/missing.run")),
             "update download failed: Download request failed with status: 404"),
            ("bad signature", dict(body=manifest(signature=self.keys.sign_b64(decoy, "0.6.0"))),
             "update download failed: the signature does not match the installer"),
            ("another key", dict(body=manifest(signature=other.sign_b64(good_path(self.dir, "0.6.0"), "0.6.0"))),
             "update download failed: the signature was made with key "),
            ("another signed version", dict(body=manifest(signature=self.keys.sign_b64(good_path(self.dir, "0.6.0"), "0.6.1"))),
             "update download failed: the signature was made for another version"),
            ("download refused", dict(body=manifest(url=refused)), "update download failed: Failed to connect to "),
            ("http download", dict(body=manifest(url=refused.replace("https:", "http:"))),
             "update download failed: the download address is not https"),
        ]
        for name, route, line in rows:
            with self.subTest(name):
                n = len(self.server.requests("/latest.json"))
                self.server.route("/latest.json", content_type="application/json", **route)
                wait_until(lambda: len(self.server.requests("/latest.json")) > n, message="no check")
                time.sleep(0.5)
                before = len(self.stderr_lines(s, "update"))
                wait_until(lambda: len(self.server.requests("/latest.json")) > n + 1, message="no second check")
                time.sleep(0.5)
                added = self.stderr_lines(s, "update")[before:]
                if line is None:
                    self.assertEqual(added, [])
                else:
                    self.assertTrue(added and all(l.startswith(line) for l in added), added)
                self.assertEqual(self.notice(s), "Update ready (v0.5.0). Restart to finish.")
        self.assertFalse(os.path.exists(self.record))
        self.press_restart_and_go(s)
        self.assertEqual(self.installed()["version"], "0.5.0")

    def test_cycle_timing_failures_and_restart_without_an_update(self):
        # The first cycle takes 4 s; the next starts one interval after it ended.
        self.server.route("/latest.json", status=500, body="down", delay=4)
        started = time.monotonic()
        s = self.start(interval=3)
        wait_until(lambda: len(self.server.requests("/latest.json")) >= 2, 60, message="no second check")
        first, second = self.server.requests("/latest.json")[:2]
        self.assertLess(first["at"] - started, 30)
        self.assertGreaterEqual(second["at"] - first["at"], 4 + 3 - 0.2)
        self.assertEqual(first["headers"]["accept"], "application/json")
        wait_until(lambda: self.stderr_lines(s, "update check failed: "), message="no check failure line")
        self.assertEqual(self.stderr_lines(s, "update check failed: ")[0],
                         "update check failed: the update service answered with status 500")

        # Restart with nothing pending: the page stays and nothing happens.
        self.server.route("/latest.json", status=204)
        url = s.url()
        s.execute("window.location.href = arguments[0];", RESTART)
        time.sleep(2)
        self.assertEqual(s.url(), url)
        self.assertEqual(s.title(), "Orvanel")

        # An installer that cannot be started: one line, nothing pending
        # afterwards, and a second Restart does nothing.
        self.announce("0.5.0", executable=False)
        wait_until(lambda: self.notice(s), message="no notice")
        s.click(s.find("#%s button" % TOAST))
        wait_until(lambda: self.stderr_lines(s, "update install failed: "), message="no install failure line")
        self.assertEqual(self.stderr_lines(s, "update install failed: "),
                         ["update install failed: Exec format error (os error 8)"])
        # Neither the installer nor its folder is left behind.
        self.assertEqual(os.listdir(self.temp), [])
        s.click(s.find("#%s button" % TOAST))
        time.sleep(2)
        self.assertEqual(len(self.stderr_lines(s, "update install failed: ")), 1)
        self.assertEqual(s.title(), "Orvanel")


class UpdaterUnavailable(E2ETestCase):
    def test_http_endpoint_is_refused_by_the_updater(self):
        s = self.session(program("src/orvanel"), env={"ORV_TEST_UPDATE_ENDPOINT": "http://127.0.0.1:9/latest.json"})
        s.wait_for_window(lambda s: s.title() == "Orvanel")
        wait_until(lambda: [l for l in s.log_text().splitlines() if l.startswith("updater unavailable: ")],
                   message="no updater line")
        lines = [l for l in s.log_text().splitlines() if l.startswith("update")]
        self.assertEqual(lines, ["updater unavailable: the update endpoint is not https: http://127.0.0.1:9/latest.json"])


if __name__ == "__main__":
    main()
