"""The real program's windows: the start page and its probe of the maker's
origin, the console window, and who may call which command."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import E2ETestCase, main, program, wait_until  # noqa: E402
from shell_maker_server import MakerServer  # noqa: E402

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


if __name__ == "__main__":
    main()
