"""Scripts that end-to-end tests run in the console window's page to watch
the session events it receives."""

CONSOLE_TITLE = "Orvanel Console (Beta)"

# Records every "console://event" payload in window.__events.
LISTEN = """
const done = arguments[arguments.length - 1];
window.__events = [];
window.__ORV_IPC__.listen('console://event', e => window.__events.push(e.payload))
  .then(() => done('ok'), e => done('error: ' + e));
"""

# The recorded payloads of one session.
EVENTS = "return window.__events.filter(p => p.id === arguments[0]);"

# The session's device output as the page received it: Base64 decoded.
DATA = """
return window.__events.filter(p => p.id === arguments[0] && p.type === 'data')
  .map(p => atob(p.b64)).join('');
"""


def type_then_disconnect(test, s, sid, typed, expected_output):
    """Types `typed` into session `sid`, waits for `expected_output` in the
    page, presses Disconnect and checks the single "closed" event that
    follows. Returns that event's payload."""
    from harness import wait_until

    test.assertEqual(s.invoke("console_send", {"id": sid, "data": typed}), {"ok": None})
    wait_until(lambda: expected_output in s.execute(DATA, sid), message="command output not in the page")

    test.assertEqual(s.invoke("console_disconnect", {"id": sid}), {"ok": None})
    closed = wait_until(lambda: [p for p in s.execute(EVENTS, sid) if p["type"] == "closed"],
                        message="no closed event")
    test.assertEqual(len(closed), 1)
    test.assertEqual(closed[0]["reason"], "Disconnected")
    test.assertEqual(closed[0]["bytes_out"], len(typed))
    return closed[0]
