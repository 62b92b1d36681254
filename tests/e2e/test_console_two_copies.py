"""Two copies of the real program on one data folder, as a second start
makes them: both console windows save profiles at the same moment, and
every save of both replies success and is in profiles.json afterwards.
The files the program made are the user's alone."""

import json
import os
import shutil
import stat
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import E2ETestCase, main, program  # noqa: E402
from console_page import CONSOLE_TITLE, find_file  # noqa: E402

SAVES = 150

# Saves `count` profiles one after another, named `prefix`-0, -1, ...; the
# failures' texts come back.
SAVE_MANY = """
const [prefix, count, done] = arguments;
(async () => {
  const failures = [];
  for (let i = 0; i < count; i++) {
    try {
      await window.__ORV_IPC__.invoke("console_profile_save", {profile: {
        id: "", name: prefix + "-" + i, kind: "telnet", host: "10.0.0.1", port: 23}});
    } catch (e) {
      failures.push(String(e));
    }
  }
  return failures;
})().then(done, e => done([String(e)]));
"""


class TwoCopies(E2ETestCase):
    def test_saves_of_two_programs_on_one_data_folder_are_all_kept(self):
        home = tempfile.mkdtemp(prefix="orv-e2e-two-copies-")
        self.addCleanup(shutil.rmtree, home, True)
        copies = [self.session(program("src/orvanel"), args=["--console"], home=home) for _ in range(2)]
        for s in copies:
            s.wait_for_window(lambda s: s.title() == CONSOLE_TITLE)

        failures = {}

        def save(name, s):
            failures[name] = s.execute_async(SAVE_MANY, name, SAVES)

        threads = [threading.Thread(target=save, args=(name, s)) for name, s in zip("ab", copies)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(failures, {"a": [], "b": []})

        path = find_file(home, "profiles.json")
        with open(path) as f:
            names = {p["name"] for p in json.load(f)}
        self.assertEqual(names, {f"{c}-{i}" for c in "ab" for i in range(SAVES)})
        self.assertEqual(len(copies[0].invoke("console_profiles")["ok"]), 2 * SAVES)
        folder = os.path.dirname(path)
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        for name in os.listdir(folder):
            self.assertEqual(stat.S_IMODE(os.lstat(os.path.join(folder, name)).st_mode), 0o600, name)
        self.assertFalse([n for n in os.listdir(folder) if n.endswith(".tmp")])


if __name__ == "__main__":
    main()
