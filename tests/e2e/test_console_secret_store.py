"""The console window while the desktop's secret store does not answer.
The page asks whether a password is saved for the host and user being
typed, for its hint under the password field; that lookup waits for the
store, the window must not. The program has a keyring daemon of its own
(a private session bus), which the test stops and resumes.

A page script must answer within 1 s while a hint's lookup waits. A
stalled store used to hold the window for its whole time limit (25 s, 50 s
on first use); on a busy machine the same script takes a few hundred
milliseconds with nothing waiting at all, so the limit is 1 s on top of
the slowest of three runs of that script made before the store stopped."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import E2ETestCase, free_port, main, wait_until  # noqa: E402
from console_page import console_with_keyring  # noqa: E402

SAVED_HINT = "A saved password for this host is in Windows Credential Manager. Leave the field empty to use it."
TRIVIAL = "return document.title"


def answer_time(s):
    start = time.monotonic()
    s.execute(TRIVIAL)
    return time.monotonic() - start


class HintWhileTheStoreStalls(E2ETestCase):
    def test_window_answers_while_the_hints_lookup_waits(self):
        p, keyring = console_with_keyring(self)
        s = p.s
        port = free_port()  # nothing listens: a session that starts ends at once
        limit = 1.0 + max(answer_time(s) for _ in range(3))

        def hint_waits_and_window_answers(user):
            calls = keyring.calls()
            self.addCleanup(calls.close)
            keyring.stop_daemon()
            p.fill("username", user)
            # The hint's lookup has reached the bus, and the store answers
            # nothing until it is resumed.
            wait_until(calls.seen, timeout=30, message="the hint asked nothing of the secret store")
            took = answer_time(s)
            self.assertLess(took, limit, "a page script waited %.1f s for the hint's lookup (%s)" % (
                took, calls.seen()))
            keyring.resume_daemon()

        # The store not used before: the lookup must open it first.
        p.fill("host", "127.0.0.1")
        p.fill("port", str(port))
        hint_waits_and_window_answers("admin")

        # A password saved as the page saves one, then the hint for it.
        saved = s.invoke("console_connect", {"req": {
            "kind": "ssh", "host": "127.0.0.1", "port": port, "username": "admin", "password": "pw",
            "saveSecret": True}})
        self.assertIn("ok", saved, saved)
        p.fill("username", "")
        wait_until(lambda: p.text("secret-hint") == "", message="the hint stayed")
        hint_waits_and_window_answers("admin")
        # Once the store answers, the lookup's answer reaches the page.
        wait_until(lambda: p.text("secret-hint") == SAVED_HINT, timeout=30,
                   message="no saved-password hint (%r)" % p.text("secret-hint"))


if __name__ == "__main__":
    main()
