"""Replies that come long after their command was called, many at once, as
when commands wait on a secret store that does not answer: every one
reaches the page whole and in order, those of a window closed meanwhile
go nowhere, and the program still answers its page a minute later. Meanwhile the page sends nothing, so the web engine
has time to drop and renew the JavaScript context it reads replies in."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import E2ETestCase, main, program, wait_until  # noqa: E402
from flood_support import program_pid  # noqa: E402

DEMO = "tests/e2e/fixtures/framework_demo"

# Starts every call at once; each outcome lands in window.__late, the
# calls' numbers in the order their replies came.
START = """
window.__late = {order: [], bad: []};
arguments[0].forEach(([ms, size], n) => {
  window.__ORV_IPC__.invoke("reply_later", {ms: ms, size: size}).then(
    v => {
      if (typeof v === "string" && v.length === size && /^r*$/.test(v)) window.__late.order.push(n);
      else window.__late.bad.push({n: n, got: typeof v === "string" ? v.length : String(v)});
    },
    e => { window.__late.bad.push({n: n, error: String(e)}); });
});
return "ok";
"""

STATE = "return window.__late;"


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class LateReplies(E2ETestCase):
    def test_many_late_replies_then_the_program_lives_on(self):
        s = self.session(program(DEMO))
        s.wait_for_window(lambda s: s.execute("return !!window.demoLoaded"))
        pid = program_pid(s, program(DEMO))
        self.assertIsNotNone(pid)
        # 2000 replies of 8 KiB, made from 12 s to 20 s after their calls:
        # the page sends nothing after the calls, so the engine has renewed
        # its context for values by the time they come.
        calls = [[12000 + i * 4, 8192 + i % 7] for i in range(2000)]

        def replies():
            self.assertTrue(alive(pid), "the program died")
            st = s.execute(STATE)
            return len(st["order"]) + len(st["bad"]) == len(calls) and st

        main_window = s.current_handle()
        # A second window makes calls of its own and is closed before their
        # replies come: they have nobody to go to.
        self.assertEqual(s.invoke("open_window", {"label": "second", "url": "second.html"}), {"ok": None})
        s.wait_for_window(lambda s: s.title() == "Second Page")
        self.assertEqual(s.execute(START, calls[:500]), "ok")
        s.close_window()
        s.switch(main_window)
        self.assertEqual(s.execute(START, calls), "ok")
        state = wait_until(replies, timeout=180, interval=1, message="the late replies did not all come")
        self.assertEqual(state, {"order": list(range(len(calls))), "bad": []})
        # What a late reply leaves behind may take the program down well
        # after it came: it must still answer a minute on.
        end = time.monotonic() + 60
        while time.monotonic() < end:
            self.assertTrue(alive(pid), "the program died")
            self.assertEqual(s.invoke("echo", {"n": 1}), {"ok": {"n": 1}})
            time.sleep(5)


if __name__ == "__main__":
    main()
