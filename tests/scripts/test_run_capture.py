"""scripts/run without a display, on a machine too busy to paint: the
program's web processes are held stopped from the moment they start, as a
loaded machine holds them, so that the windows are up long before their
pages are painted. The screenshots must show the pages all the same; held
past the time limit, the script says which window did not paint and
fails."""

import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("ORV_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))


def web_processes(root):
    """The WebKit web processes that descend from a process."""
    parents, names = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        pid = int(entry)
        names[pid] = stat[stat.index("(") + 1:stat.rindex(")")]
        parents[pid] = int(stat[stat.rindex(")") + 2:].split()[1])
    found = []
    for pid, name in names.items():
        if not name.startswith("WebKitWebProces"):
            continue
        up = parents.get(pid)
        while up and up != root:
            up = parents.get(up)
        if up == root:
            found.append(pid)
    return found


class Holder:
    """Stops every web process of the group as soon as it appears, until
    released."""

    def __init__(self, root):
        self.root = root
        self.held = set()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            for pid in web_processes(self.root):
                if pid not in self.held:
                    try:
                        os.kill(pid, signal.SIGSTOP)
                        self.held.add(pid)
                    except ProcessLookupError:
                        pass
            time.sleep(0.005)

    def release(self):
        self.done.set()
        self.thread.join()
        for pid in self.held:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass


def colours(path):
    """How many colours a picture holds (an empty window: one)."""
    return int(subprocess.run(["identify", "-format", "%k", path], capture_output=True, text=True,
                              check=True).stdout)


class RunCapture(unittest.TestCase):
    def setUp(self):
        binary = os.environ.get("ORV_BINARY_DIR")
        if not binary:
            self.skipTest("ORV_BINARY_DIR is not set (run through ctest)")
        self.program = os.path.join(binary, "src", "orvanel")
        self.work = tempfile.mkdtemp(prefix="orv-run-")
        self.addCleanup(shutil.rmtree, self.work, True)

    def run_script(self, hold, timeout):
        """Runs scripts/run, holding the web processes for `hold` seconds
        (None: until the script ends). Returns its exit status, its output,
        its error output and whether a web process was held."""
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        home = os.path.join(self.work, "home")
        os.makedirs(home, exist_ok=True)
        env.update({"ORV_RUN_PROGRAM": self.program, "OUT_DIR": os.path.join(self.work, "out"), "HOME": home,
                    "ORV_RUN_PAINT_TIMEOUT": str(timeout), "NO_AT_BRIDGE": "1",
                    # Nothing to find there: the update check fails at once.
                    "ORV_TEST_UPDATE_ENDPOINT": "https://127.0.0.1:9/latest.json"})
        # Files, not pipes: the held processes keep what they inherited open.
        out_path, err_path = os.path.join(self.work, "stdout"), os.path.join(self.work, "stderr")
        with open(out_path, "w") as out, open(err_path, "w") as err:
            proc = subprocess.Popen([os.path.join(SOURCE, "scripts", "run")], env=env, stdout=out, stderr=err,
                                    start_new_session=True)
        holder = Holder(proc.pid)
        try:
            if hold is not None:
                time.sleep(hold)
                holder.release()
            proc.wait(timeout=timeout * 2 + 60)
        finally:
            holder.release()
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            proc.wait()
        with open(out_path) as f:
            out = f.read()
        with open(err_path) as f:
            err = f.read()
        return proc.returncode, out, err, bool(holder.held)

    def test_screenshots_wait_for_the_pages_to_paint(self):
        status, out, err, held = self.run_script(hold=8, timeout=60)
        self.assertTrue(held, "no web process was seen")
        self.assertEqual(status, 0, err)
        for name in ("main-window", "console-window"):
            path = os.path.join(self.work, "out", name + ".png")
            self.assertIn(path, out)
            self.assertGreater(colours(path), 16, "%s is blank" % name)

    def test_a_window_that_does_not_paint_in_time_is_named(self):
        # On a busy machine the time may run out before a web process has
        # even started: the window has not painted then either.
        status, _, err, _ = self.run_script(hold=None, timeout=3)
        self.assertEqual(status, 1)
        self.assertIn('window "Orvanel" did not finish painting its page within 3 s', err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
