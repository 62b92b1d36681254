"""Back pressure from a page to the native side: the demo program's main
window holds a budget of unconsumed event payload. A listener that returns
a promise keeps its events counted until the promise settles; a page that
goes away takes its outstanding events with it."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import E2ETestCase, main, program, wait_until  # noqa: E402

DEMO = "tests/e2e/fixtures/framework_demo"
EVENT = "demo://bulk"
# 6 MiB in events of 256 KiB: more than the window's budget of 4 MiB.
COUNT, SIZE = 24, 256 << 10

# Listeners whose return values are given by name: "stall" returns a
# promise that settles only when the test says so; "plain" returns a
# number, "throw" throws, "reject" returns a promise that rejects.
LISTEN = """
const done = arguments[arguments.length - 1];
window.seen = 0;
window.pending = [];
const kinds = {
  stall: () => new Promise(resolve => window.pending.push(resolve)),
  plain: () => 5,
  throw: () => { throw new Error("listener fails"); },
  reject: () => Promise.reject(new Error("no")),
  thenable: () => ({then: (ok) => setTimeout(ok, 10)}),
};
Promise.all(arguments[0].map((k, i) => window.__ORV_IPC__.listen(arguments[1], () => {
  if (i === 0) window.seen++;
  return kinds[k]();
}))).then(() => done(true), e => done("listen failed: " + e));
"""

RESUME = "window.pending.splice(0).forEach(r => r()); return true;"


class EventBudget(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.s = cls.class_session(program(DEMO))
        cls.s.wait_for_window(lambda s: s.url() == "app://localhost/index.html" and
                              s.execute("return !!window.demoLoaded"))

    def setUp(self):
        super().setUp()
        self.s.refresh()
        wait_until(lambda: self.s.execute("return !!window.demoLoaded"), message="page reloaded")
        wait_until(lambda: self.over() is False, message="a fresh page is within its budget")

    def over(self):
        heard = self.s.invoke("backlog_heard")["ok"]
        return heard[-1] if heard else None

    def flood(self, listeners):
        self.assertTrue(self.s.execute_async(LISTEN, listeners, EVENT))
        self.assertEqual(self.s.invoke("emit_bulk", {"label": "main", "event": EVENT, "count": COUNT,
                                                     "size": SIZE}), {"ok": COUNT})
        wait_until(lambda: self.s.execute("return window.seen") == COUNT, message="every event delivered")

    def test_a_stalled_listener_holds_the_budget_until_it_settles(self):
        self.flood(["stall", "plain"])
        # Consumed means every listener's promise settled, not delivery.
        wait_until(lambda: self.over() is True, message="over budget while the listener stalls")
        self.assertTrue(self.s.execute("return window.pending.length") == COUNT)
        self.assertTrue(self.s.execute(RESUME))
        wait_until(lambda: self.over() is False, message="back within budget once the promises settle")

    def test_a_page_that_goes_away_releases_the_budget(self):
        self.flood(["stall"])
        wait_until(lambda: self.over() is True, message="over budget while the listener stalls")
        self.s.refresh()  # the old document's promises can never settle now
        wait_until(lambda: self.over() is False, message="within budget after a reload")

    def test_plain_values_throws_and_rejections_count_as_consumed(self):
        self.flood(["plain", "throw", "reject", "thenable"])
        wait_until(lambda: self.over() is False, message="within budget once every listener is done")


if __name__ == "__main__":
    main()
