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
# delivery it came in (callbacks of one delivery run before its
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

# Page code that replaces what a bridge might call (JSON, String, Reflect-free
# prototype methods of Object, Array, Map, Function and Promise) and records
# every value they are handed, while it uses the bridge: a command, a
# listener, an event delivered and consumed, an unlisten. It then tries
# every 32-hex-digit text it saw as a key, posting through `postWin`'s own
# message handler. `bridgeWin` is the window whose bridge and globals are
# used; the script runs in `postWin`'s realm.
STEAL_KEY = """
const done = arguments[arguments.length - 1];
const bridgeWin = arguments[0] === "parent" ? window.parent : window, postWin = window;
const apply = Reflect.apply, origStringify = JSON.stringify;
const seen = [];
let busy = false;
const record = (x) => { seen[seen.length] = x; };
const restore = [];
function wrap(owner, name) {
  const f = owner[name];
  if (typeof f !== "function") return;
  const w = function (...args) {
    if (!busy) { busy = true; record(this); for (const a of args) record(a); busy = false; }
    return new.target ? Reflect.construct(f, args) : apply(f, this, args);
  };
  Object.defineProperty(owner, name, {value: w, writable: true, configurable: true});
  restore[restore.length] = () => Object.defineProperty(owner, name, {value: f, writable: true, configurable: true});
}
const W = bridgeWin;
for (const [owner, names] of [
    [W.JSON, ["stringify", "parse"]], [W, ["String"]],
    [W.Object, ["keys", "assign", "create", "freeze", "defineProperty", "entries"]],
    [W.Array.prototype, ["map", "forEach", "push", "join", "concat", "slice"]],
    [W.Map.prototype, ["set", "get", "delete", "forEach", "has"]],
    [W.Function.prototype, ["bind", "call", "apply"]],
    [W.Promise.prototype, ["then", "catch"]], [W.Promise, ["resolve", "reject", "all", "allSettled"]]])
  for (const n of names) wrap(owner, n);
W.Object.defineProperty(W.Object.prototype, "toJSON", {configurable: true, writable: true,
  value: function () { record(this); return this; }});
restore[restore.length] = () => { delete W.Object.prototype.toJSON; };

(async () => {
  const b = W.__ORV_IPC__, got = [];
  let echo = null;
  try {
    echo = await b.invoke("echo", {n: 1});
    const un = await b.listen("demo://tick", (e) => { got[got.length] = e.payload; });
    await b.invoke("emit_burst", {label: "main", event: "demo://tick", count: 2, inline: true});
    for (let i = 0; i < 100 && got.length < 2; i++) await new Promise(r => setTimeout(r, 20));
    await new Promise(r => setTimeout(r, 100));
    await un();
  } finally {
    for (const r of restore) r();
  }
  const texts = [];
  for (const x of seen) {
    if (typeof x === "string") { texts.push(x); continue; }
    if (x === null || (typeof x !== "object" && typeof x !== "function")) continue;
    try { texts.push(origStringify(x) || ""); } catch (e) {}
    try { for (const k of Object.keys(x)) if (typeof x[k] === "string") texts.push(x[k]); } catch (e) {}
  }
  const candidates = [...new Set(texts.join(" ").match(/[0-9a-f]{32}/g) || [])];
  const accepted = [];
  for (const k of candidates) {
    const reply = JSON.parse(await postWin.webkit.messageHandlers.orv_ipc.postMessage(
      JSON.stringify({k: k, c: "whoami"})));
    if (reply.ok) accepted.push(k);
  }
  return {echo: echo, events: got, accepted: accepted};
})().then(done, e => done({error: "script: " + e}));
"""

# Listens, then tries every way page code has of handing the page's
# listeners an event of its own: any function of the bridge but its three,
# and what the web process's extension gives the bridge, were it left on
# the page. Then a real event is emitted; what the listener got is returned.
FORGE = """
const done = arguments[arguments.length - 1];
const got = [], tried = [];
const b = window.__ORV_IPC__;
b.listen("demo://tick", e => { got.push(e.payload); }).then(async () => {
  for (const k of Object.getOwnPropertyNames(b)) {
    if (["invoke", "listen", "unlisten"].includes(k) || typeof b[k] !== "function") continue;
    tried.push(k);
    for (const batch of [[["demo://tick", {forged: k}]], ["demo://tick", {forged: k}]])
      try { b[k](99, batch); } catch (e) {}
  }
  const attach = window.__ORV_IPC_EVENTS__;
  if (typeof attach === "function") {
    tried.push("attach");
    try { attach((id, batch) => got.push({forged: "attach", batch: batch})); } catch (e) {}
  }
  await b.invoke("emit_burst", {label: "main", event: "demo://tick", count: 1, inline: true});
  for (let i = 0; i < 200 && !got.some(p => p.i === 0); i++) await new Promise(r => setTimeout(r, 20));
  done({got: got, tried: tried});
}, e => done({error: String(e)}));
"""

# Posts one message as raw JSON text through this window's own handler.
POST_RAW = """
const done = arguments[arguments.length - 1];
window.webkit.messageHandlers.orv_ipc.postMessage(arguments[0]).then(r => done(JSON.parse(r)),
                                                                     e => done({error: String(e)}));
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
        # Queued on the main thread before any delivery: one delivery.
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

        # From another thread: all arrive, in order, in fewer deliveries
        # than events.
        self.s.execute("window.got = {}; window.batches = 0;")
        count = 2000
        self.assertEqual(self.s.invoke("emit_burst", {"label": "main", "event": "demo://tick", "count": count}),
                         ok(count))
        got = wait_until(lambda: (g := self.s.execute("return window.got"))
                         and len(g.get("a", [])) == count and g, message="threaded burst delivered")
        self.assertEqual([e["payload"]["i"] for e in got["a"]], list(range(count)))
        self.assertLess(self.s.execute("return window.batches"), count)

    def test_page_code_cannot_hand_listeners_events_of_its_own(self):
        got = self.s.execute_async(FORGE)
        self.assertEqual(got["got"], [{"i": 0}], got)

    def test_a_payload_that_is_not_json_is_left_out_of_its_batch_alone(self):
        self.assertTrue(self.s.execute_async(SETUP_LISTENERS, [["a", "demo://texts"]]))
        texts = ['{"n":1}', '{broken', '"two"', "", "[3]"]
        self.assertEqual(self.s.invoke("emit_texts", {"label": "main", "event": "demo://texts", "texts": texts}),
                         ok(len(texts)))
        got = wait_until(lambda: (g := self.s.execute("return window.got")) and len(g.get("a", [])) >= 3 and g,
                         message="the batch's good payloads delivered")
        self.assertEqual([e["payload"] for e in got["a"]], [{"n": 1}, "two", [3]])
        self.assertEqual(self.s.execute("return window.batches"), 1)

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

    def test_page_code_that_replaces_what_the_bridge_uses_never_sees_the_key(self):
        got = self.s.execute_async(STEAL_KEY, "self")
        self.assertEqual(got, {"echo": {"n": 1}, "events": [{"i": 0}, {"i": 1, "raw": True}], "accepted": []})

    def test_each_web_view_has_a_key_of_its_own(self):
        self.assertEqual(self.s.invoke("open_window", {"label": "second", "url": "second.html"}), ok(None))
        second = self.s.wait_for_window(lambda s: s.title() == "Second Page")
        try:
            self.s.switch(self.main_handle)
            keys = {label: self.s.invoke("bridge_key", {"label": label})["ok"] for label in ("main", "second")}
            self.assertNotEqual(keys["main"], keys["second"])
            whoami = lambda k: json.dumps({"k": k, "c": "whoami"})
            own = self.s.execute_async(POST_RAW, whoami(keys["main"]))
            self.assertEqual(own["ok"], True)
            self.assertEqual(own["v"]["window_label"], "main")
            refused = {"ok": False, "e": "IPC message without the page's key"}
            self.assertEqual(self.s.execute_async(POST_RAW, whoami(keys["second"])), refused)
            self.s.switch(second)
            self.assertEqual(self.s.execute_async(POST_RAW, whoami(keys["main"])), refused)
            self.assertEqual(self.s.execute_async(POST_RAW, whoami(keys["second"]))["v"]["window_label"], "second")
        finally:
            self.s.switch(second)
            self.s.close_window()
            self.s.switch(self.main_handle)

    def test_deeply_nested_emit_payloads_are_refused(self):
        self.assertTrue(self.s.execute_async(SETUP_LISTENERS, [["deep", "demo://deep"]]))
        key = self.s.invoke("bridge_key", {"label": "main"})["ok"]
        refusal = {"ok": False, "e": "invalid args `payload` for command `plugin:event|%s`: "
                                     "nested more than 128 levels deep"}
        for command in ("emit_to", "emit"):
            for depth, want in [(128, {"ok": True, "v": None}), (129, refusal), (100000, refusal)]:
                with self.subTest(command=command, depth=depth):
                    target = '"target":"main",' if command == "emit_to" else ""
                    text = ('{"k":%s,"c":"plugin:event|%s","a":{%s"event":"demo://deep","payload":%s}}'
                            % (json.dumps(key), command, target, "[" * depth + "]" * depth))
                    have = self.s.execute_async(POST_RAW, text)
                    if want is refusal:
                        want = {"ok": False, "e": refusal["e"] % command}
                    self.assertEqual(have, want)
        # Built by page code and sent through the bridge: an error, not a crash.
        deep = self.s.execute_async(
            "const done = arguments[0]; let p = []; for (let i = 1; i < 100000; i++) p = [p];"
            "window.__ORV_IPC__.invoke('plugin:event|emit_to', {target: 'main', event: 'demo://deep', payload: p})"
            ".then(v => done({ok: v}), e => done({error: String(e)}));")
        self.assertEqual(deep, {"error": "RangeError: Maximum call stack size exceeded."})
        # The two payloads within the bound arrived; the program still answers.
        got = wait_until(lambda: (g := self.s.execute("return window.got")) and len(g.get("deep", [])) == 2 and g,
                         message="nested payloads delivered")
        nested = got["deep"][0]["payload"]
        depth = 0
        while isinstance(nested, list) and nested:
            nested, depth = nested[0], depth + 1
        self.assertEqual(depth, 127)
        self.assertEqual(self.s.invoke("echo", {"a": 1}), ok({"a": 1}))


if __name__ == "__main__":
    main()
