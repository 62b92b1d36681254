"""The framework's command bridge and events, end to end: the demo program's
page calls commands and listens to events through the page-side bridge."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import E2ETestCase, main, program, wait_until  # noqa: E402

DEMO = "tests/e2e/fixtures/framework_demo"


def ok(text):
    return {"ok": text}


def err(text):
    return {"error": text}


def refused(command, label="main", origin="app://localhost"):
    return err(f'{command} not allowed on window "{label}" for origin {origin}')


# Runs each call in order; a reply is given as its JSON text, so member
# order is compared too; a rejection as its type and text.
RUN_CALLS = """
const done = arguments[arguments.length - 1];
(async () => {
  const out = [];
  for (const [cmd, args] of arguments[0]) {
    try {
      const v = await window.__ORV_IPC__.invoke(cmd, args === null ? undefined : args);
      out.push({ok: JSON.stringify(v)});
    } catch (e) {
      out.push(typeof e === "string" ? {error: e} : {error: "not a string: " + String(e)});
    }
  }
  return out;
})().then(done, e => done([{error: "script: " + e}]));
"""

# Subscribes to events and records every callback with the number of the
# script evaluation it came in (callbacks of one evaluation run before its
# microtasks).
SETUP_LISTENERS = """
const done = arguments[arguments.length - 1];
window.got = {};
window.batches = 0;
window.unlisteners = {};
let inBatch = false;
const record = (name) => (e) => {
  if (!inBatch) {
    inBatch = true;
    window.batches++;
    queueMicrotask(() => { inBatch = false; });
  }
  (window.got[name] = window.got[name] || []).push({event: e.event, payload: e.payload, id: e.id,
                                                   keys: Object.keys(e).sort(), batch: window.batches});
};
Promise.all(arguments[0].map(([name, event]) =>
  window.__ORV_IPC__.listen(event, record(name)).then(u => { window.unlisteners[name] = u; })))
  .then(() => done(true), e => done("listen failed: " + e));
"""


class Bridge(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s = cls.class_session(program(DEMO))
        cls.s.wait_for_window(lambda s: s.url() == "app://localhost/index.html" and
                              s.execute("return !!window.demoLoaded"))
        cls.main_handle = cls.s.current_handle()

    def setUp(self):
        super().setUp()
        self.s.switch(self.main_handle)
        self.s.refresh()
        wait_until(lambda: self.s.execute("return !!window.demoLoaded"), message="page reloaded")

    def calls(self, cases):
        return self.s.execute_async(RUN_CALLS, [[c, a] for c, a, _ in cases])

    def test_command_replies_and_errors(self):
        cases = [
            # Arguments arrive as maps ordered by key.
            ("echo", {"b": 1, "a": {"d": 1, "c": 2}, "z": [3, {"y": 1, "x": 2}]},
             ok('{"a":{"c":2,"d":1},"b":1,"z":[3,{"x":2,"y":1}]}')),
            ("echo", None, ok("{}")),
            ("echo", {"text": "ü → \u2028 \"q\""}, ok('{"text":"ü → \u2028 \\"q\\""}')),
            ("whoami", None, ok('{"command":"whoami","origin":"app://localhost",'
                                '"url":"app://localhost/index.html","webview_label":"main","window_label":"main"}')),
            ("fail", {"message": "nope ü"}, err("nope ü")),
            ("fail", {"message": ""}, err("")),
            ("no_such_command", {}, err("command no_such_command not found")),
            ("Echo", {}, err("command Echo not found")),
            ("echo ", {}, err("command echo  not found")),
            ("drop", None, err("command drop was dropped without a reply")),
            ("later", None, ok('{"from":"worker"}')),
            ("twice", None, ok('"first"')),
            ("bad_utf8", None, ok('"a\ufffdb"')),
            ("state", None, ok('"managed value"')),
            ("plugin:app|name", None, ok('"Framework Demo"')),
            ("plugin:app|version", None, ok('"1.2.3"')),
            ("plugin:demo|greet", None, ok('"hello from the settings"')),
            # Permitted by the default core set, but without a body here.
            ("plugin:window|title", None, err("command plugin:window|title is not implemented")),
            ("plugin:path|join", None, err("command plugin:path|join is not implemented")),
            # Granted to no window.
            ("plugin:opener|open_url", {"url": "http://127.0.0.1:9/"}, refused("plugin:opener|open_url")),
            ("plugin:opener|reveal_item_in_dir", {"path": "/tmp"}, refused("plugin:opener|reveal_item_in_dir")),
            ("plugin:updater|check", None, refused("plugin:updater|check")),
            ("plugin:app|nope", None, refused("plugin:app|nope")),
            ("plugin:event|listen", {"event": 5, "handler": 1},
             err("invalid args `event` for command `plugin:event|listen`: expected a string")),
            ("plugin:event|listen", {"event": "x"},
             err("invalid args `handler` for command `plugin:event|listen`: "
                 "command plugin:event|listen missing required key handler")),
        ]
        got = self.calls(cases)
        for (cmd, args, want), have in zip(cases, got):
            with self.subTest(command=cmd, args=args):
                self.assertEqual(have, want)
        self.assertEqual(len(got), len(cases))

    def test_page_script_of_plugins_and_bridge_shape(self):
        info = self.s.execute("""
            const b = window.__ORV_IPC__;
            const before = b.invoke;
            try { window.__ORV_IPC__ = null; } catch (e) {}
            try { b.invoke = null; } catch (e) {}
            return {plugin: window.demoPluginScript === true, kept: window.__ORV_IPC__ === b && b.invoke === before,
                    kinds: [typeof b.invoke, typeof b.listen, typeof b.unlisten]};""")
        self.assertEqual(info, {"plugin": True, "kept": True, "kinds": ["function", "function", "function"]})

    def test_events_in_order_and_batched(self):
        self.assertTrue(self.s.execute_async(SETUP_LISTENERS, [["a", "demo://tick"], ["b", "demo://tick"]]))
        # Queued on the main thread before any delivery: one evaluation.
        count = 120
        self.assertEqual(self.s.invoke("emit_burst", {"label": "main", "event": "demo://tick", "count": count,
                                                      "inline": True}), ok(count))
        got = wait_until(lambda: (g := self.s.execute("return window.got"))
                         and all(len(g.get(n, [])) == count for n in "ab") and g,
                         message="inline burst delivered")
        expected = [{"i": i, "raw": True} if i % 2 else {"i": i} for i in range(count)]
        for name in "ab":
            self.assertEqual([e["payload"] for e in got[name]], expected)
            self.assertEqual({e["event"] for e in got[name]}, {"demo://tick"})
            self.assertEqual(got[name][0]["keys"], ["event", "id", "payload"])
            self.assertEqual(len({e["id"] for e in got[name]}), 1)
        self.assertNotEqual(got["a"][0]["id"], got["b"][0]["id"])
        self.assertEqual(self.s.execute("return window.batches"), 1)

        # From another thread: all arrive, in order, in fewer evaluations
        # than events.
        self.s.execute("window.got = {}; window.batches = 0;")
        count = 2000
        self.assertEqual(self.s.invoke("emit_burst", {"label": "main", "event": "demo://tick", "count": count}),
                         ok(count))
        got = wait_until(lambda: (g := self.s.execute("return window.got"))
                         and len(g.get("a", [])) == count and g, message="threaded burst delivered")
        self.assertEqual([e["payload"]["i"] for e in got["a"]], list(range(count)))
        self.assertLess(self.s.execute("return window.batches"), count)

    def test_unlisten_stops_one_listener_only(self):
        self.assertTrue(self.s.execute_async(SETUP_LISTENERS, [["a", "demo://tick"], ["b", "demo://tick"],
                                                               ["sentinel", "demo://sentinel"]]))
        self.assertEqual(self.s.execute_async(
            "const done = arguments[0]; window.unlisteners.a().then(() => done('ok'), e => done('' + e));"), "ok")
        self.assertEqual(self.s.invoke("emit_burst", {"label": "main", "event": "demo://tick", "count": 3,
                                                      "inline": True}), ok(3))
        self.assertEqual(self.s.invoke("emit_burst", {"label": "main", "event": "demo://sentinel", "count": 1,
                                                      "inline": True}), ok(1))
        got = wait_until(lambda: (g := self.s.execute("return window.got")) and g.get("sentinel") and g,
                         message="sentinel delivered")
        self.assertNotIn("a", got)
        self.assertEqual([e["payload"]["i"] for e in got["b"]], [0, 1, 2])

        # Removing the last listener of an event, then emitting it.
        self.assertEqual(self.s.execute_async(
            "const done = arguments[0]; window.unlisteners.b().then(() => done('ok'), e => done('' + e));"), "ok")
        self.s.execute("window.got = {};")
        self.s.invoke("emit_burst", {"label": "main", "event": "demo://tick", "count": 2, "inline": True})
        self.s.invoke("emit_burst", {"label": "main", "event": "demo://sentinel", "count": 1, "inline": True})
        got = wait_until(lambda: (g := self.s.execute("return window.got")) and g.get("sentinel") and g,
                         message="second sentinel delivered")
        self.assertEqual(sorted(got), ["sentinel"])

    def test_page_emits_and_targets(self):
        self.assertEqual(self.s.invoke("open_window", {"label": "second", "url": "second.html"}), ok(None))
        second = self.s.wait_for_window(lambda s: s.title() == "Second Page")
        try:
            self.assertTrue(self.s.execute_async(SETUP_LISTENERS, [["t", "demo://to-second"]]))
            self.s.switch(self.main_handle)
            self.assertTrue(self.s.execute_async(SETUP_LISTENERS, [["t", "demo://to-second"],
                                                                   ["all", "demo://all"]]))
            self.assertEqual(self.s.invoke("plugin:event|emit_to", {"target": "second", "event": "demo://to-second",
                                                                    "payload": {"n": [1, "two"]}}), ok(None))
            self.assertEqual(self.s.invoke("plugin:event|emit", {"event": "demo://all", "payload": "everyone"}),
                             ok(None))
            mine = wait_until(lambda: (g := self.s.execute("return window.got")) and g.get("all") and g,
                              message="page emit delivered to its own page")
            self.assertEqual([e["payload"] for e in mine["all"]], ["everyone"])
            self.s.switch(second)
            theirs = wait_until(lambda: (g := self.s.execute("return window.got")) and g.get("t") and g,
                                message="emit_to delivered to the other window")
            self.assertEqual([e["payload"] for e in theirs["t"]], [{"n": [1, "two"]}])
            # The native emit to a label reaches only that label's page.
            self.assertEqual(self.s.invoke("emit_burst", {"label": "second", "event": "demo://to-second",
                                                          "count": 2, "inline": True}), ok(2))
            wait_until(lambda: len(self.s.execute("return window.got.t")) == 3, message="native emit_to")
            self.s.switch(self.main_handle)
            self.assertNotIn("t", self.s.execute("return window.got"))
            # The second window's page may listen (its label is granted) but
            # a payload that is not JSON is refused before it is queued.
            self.assertEqual(self.s.invoke("emit_raw_invalid", {"label": "second"}),
                             ok({"ok": False, "error": "the event payload is not JSON"}))
        finally:
            self.s.switch(second)
            self.s.close_window()
            self.s.switch(self.main_handle)
        # A closed window leaves the window table.
        wait_until(lambda: self.s.invoke("window_info", {"label": "second"}) == err("no such window"),
                   message="second window gone")
        self.assertNotIn("second", self.s.invoke("window_info", {"label": "main"})["ok"]["windows"])


if __name__ == "__main__":
    main()
