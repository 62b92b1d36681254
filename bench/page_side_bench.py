#!/usr/bin/env python3
"""The console's page side against a bare web view, round by round.

Each round runs the real program and bench/bare_webview (bare WebKitGTK
windows, one page each, built by this folder's CMakeLists) one after the
other on the same display. The reference is the bare program in the
program's shape and with its settings: two windows of the program's sizes,
and the engine settings the program gives its web processes (read from the
environment of the program's own web process: its heap planned for
256 MiB). The bare program as the toolkit leaves it (one window, no
setting) is measured too and printed beside, for idle and the flood.
Measured:

- idle: both windows 10 s after start, without automation, the PSS
  (/proc/PID/smaps_rollup) of every process of the program's tree, against
  the bare program showing a small page in each of its two windows;
- start-up: exec to the first contentful paint of both windows, and to both
  pages' load event, against the bare program's two windows (both under
  WebKitWebDriver: nothing else reads a page's paint timing; the driver's
  own window of each program is left out);
- a Telnet flood of ORV_PAGE_BENCH_FLOOD_SECONDS (default 60) into the
  console page, whose own listener writes it into xterm.js: the console web
  process's PSS (highest, and ORV_PAGE_BENCH_AFTER_SECONDS, default 30,
  after the session closed) against its idle level, and the program's PSS;
  against xterm.js in a window of the bare program fed the same bytes as
  fast as it takes them by a page script, for the same time, and after the
  same wait;
- once a second during that flood, a console command's reply in the page
  (console_resize) beside a trivial page script's round trip (setTimeout 0)
  started at the same moment;
- terminal throughput: ORV_PAGE_BENCH_MIB (default 32) MiB through the
  page, from the first data event until the terminal has parsed the last
  byte, every byte counted and the terminal's last line checked, against
  xterm.js in the bare window (same options, same size) fed the same bytes
  by a page script in chunks of the size the session delivered.

Every figure is printed per round and as min / median / max with its
reference and the target. Environment: ORV_BINARY_DIR (a build with
src/orvanel and bench/bare_webview), ORV_PAGE_BENCH_ROUNDS (default 5),
ORV_PAGE_BENCH_FLOOD_SECONDS, ORV_PAGE_BENCH_AFTER_SECONDS,
ORV_PAGE_BENCH_MIB. Run it inside a D-Bus session of its own
(dbus-run-session), as scripts/bench does."""

import base64
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from pagebench import MiB, Display, Session, fmt, program, serve_maker_origin, spread, terminal_lines, wait_until
from console_page import CONSOLE_TITLE, Page
from console_terminal_bench import DRAINED, REFERENCE, RESET, WATCH, StreamServer
from flood_support import StreamPeer, children, program_pid
from system_handler import environ

ROUNDS = int(os.environ.get("ORV_PAGE_BENCH_ROUNDS", "5"))
FLOOD_SECONDS = float(os.environ.get("ORV_PAGE_BENCH_FLOOD_SECONDS", "60"))
AFTER_SECONDS = float(os.environ.get("ORV_PAGE_BENCH_AFTER_SECONDS", "30"))
THROUGHPUT_MIB = int(os.environ.get("ORV_PAGE_BENCH_MIB", "32"))
IDLE_SECONDS = 10.0
HERE = os.path.dirname(os.path.abspath(__file__))
XTERM = os.path.join(HERE, "..", "node_modules", "@xterm", "xterm")

# The bare window's terminal page: xterm.js with the console page's options,
# filling the window; `term` is global, as on the console page.
BARE_TERMINAL_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>bare terminal</title>
<link rel="stylesheet" href="file://{xterm}/css/xterm.css">
<style>html,body{{margin:0;height:100%;background:#000}}#term{{position:absolute;inset:0}}</style>
</head><body><div id="term"></div>
<script src="file://{xterm}/lib/xterm.js"></script>
<script>
var term = new Terminal({{cursorBlink: true, fontFamily: "Cascadia Mono, Consolas, ui-monospace, monospace",
                         fontSize: 14, scrollback: 5000, theme: {{background: "#000000"}}}});
term.open(document.getElementById("term"));
</script></body></html>
"""
BARE_IDLE_PAGE = "<!doctype html><html><head><meta charset='utf-8'><title>bare</title></head>" \
                 "<body><h1>Bare</h1><p>One small page.</p></body></html>"

# Paint and load times of the page in the current window, as epoch ms.
PAINT = """
const p = performance.getEntriesByType('paint').find(e => e.name === 'first-contentful-paint');
const n = performance.getEntriesByType('navigation')[0];
return {url: location.href, fcp: p ? performance.timeOrigin + p.startTime : null,
        load: n && n.loadEventEnd > 0 ? performance.timeOrigin + n.loadEventEnd : null};
"""

# A console command and a trivial page script started at the same moment:
# the command's reply time and the timer's delay, both in ms.
PROBE = """
const done = arguments[arguments.length - 1], args = arguments[0];
const t0 = performance.now();
let timer = null, reply = null;
const finish = () => { if (timer !== null && reply !== null) done({timer, reply}); };
setTimeout(() => { timer = performance.now() - t0; finish(); }, 0);
window.__ORV_IPC__.invoke('console_resize', args).then(
  () => { reply = performance.now() - t0; finish(); },
  () => { reply = performance.now() - t0; finish(); });
"""

# An endless feed of the same bytes into the bare window's terminal, as
# fast as it takes them (less than 1 MiB waiting inside it), until stopped.
ENDLESS = """
const block = Uint8Array.fromBase64 ? Uint8Array.fromBase64(arguments[0])
  : Uint8Array.from(atob(arguments[0]), c => c.charCodeAt(0));
const chunk = arguments[1];
const st = window.__feed = {stop: false, bytes: 0};
let offset = 0, pending = 0;
function feed() {
  while (!st.stop && pending < (1 << 20)) {
    const at = offset % block.length, n = Math.min(chunk, block.length - at);
    offset += n;
    pending += n;
    term.write(block.subarray(at, at + n), () => { pending -= n; st.bytes += n; feed(); });
  }
}
feed();
return true;
"""

LAST_LINE = """
const b = term.buffer.active;
for (let i = b.length - 1; i >= 0; i--) {
  const t = b.getLine(i).translateToString(true);
  if (t) return t;
}
return '';
"""


# ---- processes ----

def pss_mib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def tree(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children(p))
    return out


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, IndexError, ValueError):
        return 0


def start_epoch(pid):
    """When the process started, as epoch seconds (to the clock tick)."""
    with open(f"/proc/{pid}/stat") as f:
        ticks = int(f.read().rsplit(")", 1)[1].split()[19])
    boot = time.time() - time.clock_gettime(time.CLOCK_BOOTTIME)
    return boot + ticks / os.sysconf("SC_CLK_TCK")


def web_pids(pid):
    return sorted((p for p in tree(pid) if comm(p).startswith("WebKitWebProces")), key=start_epoch)


def busiest(pids, seconds=2.0):
    """The process of `pids` that uses the most CPU in the next seconds."""
    before = {p: cpu_ticks(p) for p in pids}
    time.sleep(seconds)
    return max(pids, key=lambda p: cpu_ticks(p) - before[p])


def split(pid):
    """PSS of every process of the tree: [(name, MiB)], web processes in
    the order they started."""
    rows = [("program", pss_mib(pid))]
    webs = web_pids(pid)
    for p in tree(pid)[1:]:
        name = comm(p)
        if name.startswith("WebKitWebProces"):
            rows.append((f"web {webs.index(p) + 1}", pss_mib(p)))
        elif name.startswith("WebKitNetworkPr"):
            rows.append(("network", pss_mib(p)))
        else:
            rows.append((name, pss_mib(p)))
    return rows


class PssSampler:
    """PSS of some processes every second, in a thread of its own."""

    def __init__(self, pids):
        self.pids = pids
        self.samples = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            self.samples.append([pss_mib(p) for p in self.pids])
            self.stop.wait(1.0)

    def finish(self):
        self.stop.set()
        self.thread.join()
        return self.samples


def fresh_env(display, root):
    home = os.path.join(root, "home")
    env = dict(os.environ)
    env.update({"DISPLAY": display, "HOME": home,
                "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
                "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                "XDG_CACHE_HOME": os.path.join(home, ".cache"),
                "XDG_STATE_HOME": os.path.join(home, ".local", "state"),
                "XDG_RUNTIME_DIR": os.path.join(root, "runtime")})
    env.pop("WAYLAND_DISPLAY", None)
    for k in ("HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"):
        os.makedirs(env[k], mode=0o700, exist_ok=True)
    return env


def engine_settings(pid):
    """The script engine's settings (JSC_*) that the web processes of `pid`
    were started with and this process was not."""
    out = {}
    for web in web_pids(pid):
        try:
            out.update({k: v for k, v in environ(web).items() if k.startswith("JSC_") and os.environ.get(k) != v})
        except OSError:
            continue
    return out


def idle(display, argv, env=None):
    """Starts argv without automation (`env` added to its environment),
    waits IDLE_SECONDS, returns the PSS split of its processes and the
    engine settings its web processes got."""
    root = tempfile.mkdtemp(prefix="orv-bench-idle-")
    proc = subprocess.Popen(argv, env={**fresh_env(display, root), **(env or {})}, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        time.sleep(IDLE_SECONDS)
        if proc.poll() is not None:
            raise SystemExit(f"{argv[0]} ended early with {proc.returncode}")
        return split(proc.pid), engine_settings(proc.pid)
    finally:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
        shutil.rmtree(root, ignore_errors=True)


def paint_times(session, pid, skip_blank=True):
    """Exec to first contentful paint and to load end, ms, for every window
    the program opened itself (the driver's about:blank is left out)."""
    started = start_epoch(pid) * 1000

    def probe():
        out = []
        for h in session.handles():
            session.switch(h)
            r = session.execute(PAINT)
            if skip_blank and r["url"] == "about:blank":
                continue
            if r["fcp"] is None or r["load"] is None:
                return None
            out.append((r["url"], r["fcp"] - started, r["load"] - started))
        return out or None

    return wait_until(probe, timeout=60, interval=0.2, message="no first paint")


# ---- one round ----

class Round:
    def __init__(self, display, binary, bare, tmp):
        self.display, self.binary, self.bare, self.tmp = display, binary, bare, tmp
        self.f = {}

    def run(self):
        f = self.f
        with open("/proc/loadavg") as fh:
            f["load"] = fh.read().split()[0]
        block = terminal_lines(1)
        block64 = base64.b64encode(block).decode()
        f["idle_real"], settings = idle(self.display.name, [self.binary, "--console"])
        f["settings"] = settings
        idle_page = "file://" + os.path.join(self.tmp, "idle.html")
        # The program's shape: two windows of its sizes (main, console).
        two_windows = ["--size=1280x800", idle_page, "--size=1240x800", idle_page]
        f["idle_bare"], _ = idle(self.display.name, [self.bare, *two_windows], settings)
        f["idle_bare_default"], _ = idle(self.display.name, [self.bare, idle_page])

        # The real program: start-up, idle console process, flood, after.
        s = Session(self.display.name, self.binary, args=["--console"])
        try:
            pid = wait_until(lambda: program_pid(s, self.binary), message="the program's process")
            times = paint_times(s, pid)
            f["fcp_real"] = max(t[1] for t in times)
            f["load_real"] = max(t[2] for t in times)
            page = Page(s, record=False)
            s.execute("localStorage.setItem('kelvo.console.native.authAck.v1', new Date().toISOString());"
                      "sessionStorage.setItem('kelvo.console.native.telnetAck.v1', '1');")
            if s.execute_async(WATCH) != "ok":
                raise SystemExit("could not listen to console://event")
            page.kind("telnet")
            page.fill("host", "127.0.0.1")
            size = s.execute("return {cols: term.cols, rows: term.rows}")
            webs = web_pids(pid)
            idle_level = {p: pss_mib(p) for p in webs}

            peer = StreamPeer(block)
            try:
                page.s.execute(RESET)
                page.fill("port", str(peer.port))
                page.connect()
                wait_until(lambda: s.execute("return window.__bench.bytes") > 0, message="no data")
                console_pid = busiest(webs)
                f["idle_console"] = idle_level[console_pid]
                sampler = PssSampler([console_pid, pid])
                sid = page.session_id()
                replies, timers = [], []
                end = time.monotonic() + FLOOD_SECONDS
                while time.monotonic() < end:
                    r = s.execute_async(PROBE, {"id": sid, "cols": size["cols"], "rows": size["rows"]})
                    replies.append(r["reply"])
                    timers.append(r["timer"])
                    time.sleep(max(0.0, 1.0 - max(r["reply"], r["timer"]) / 1000))
                flood_samples = sampler.finish()
                f["flood_console"] = max(x[0] for x in flood_samples)
                f["flood_program"] = max(x[1] for x in flood_samples)
                f["reply"], f["timer"] = replies, timers
                page.click("#btn-disconnect")
                wait_until(lambda: s.execute("return window.__bench.closed"), timeout=60,
                           message="Disconnect did not end the session")
            finally:
                peer.close()
            time.sleep(AFTER_SECONDS)
            f["after_console"] = pss_mib(console_pid)
            f["after_program"] = pss_mib(pid)

            # Throughput through the page.
            server = StreamServer(THROUGHPUT_MIB)
            try:
                total = THROUGHPUT_MIB * MiB
                s.execute(RESET)
                page.fill("port", str(server.port))
                page.connect()
                r = wait_until(lambda: s.execute_async(DRAINED), timeout=900, interval=0.2,
                               message="the session did not end")
                if r["closed"]["bytes_in"] != total or r["bytes"] != total:
                    raise SystemExit(f"lost bytes: device sent {total}, session read {r['closed']['bytes_in']}, "
                                     f"page received {r['bytes']}")
                expected_last = block.decode().split("\r\n")[-2] if total % len(block) == 0 else None
                last = s.execute(LAST_LINE)
                f["last_ok"] = expected_last is None or "[Disconnected" in last or last.endswith(
                    expected_last.split("\x1b[0m")[-1])
                f["chunk"] = max(1, r["bytes"] // r["events"])
                f["tp_real"] = total / (r["ms"] / 1000) / 1e6
            finally:
                server.close()
        finally:
            s.close()

        # The bare program in the program's shape and with its settings:
        # start-up, flood, after, throughput; then as the toolkit leaves it
        # (one window, no setting): flood and after.
        ref = self.bare_flood(two_windows, settings, size, block64, f["chunk"], throughput=True)
        f.update({k + "_bare": v for k, v in ref.items()})
        plain = self.bare_flood([idle_page], {}, size, block64, f["chunk"], throughput=False)
        f.update({k + "_bare_default": v for k, v in plain.items()})
        return f

    def bare_flood(self, args, env, size, block64, chunk, throughput):
        """The bare program started with `args` and `env`: start-up, then
        xterm.js in one of its windows (the console's size) fed the flood,
        its web process's PSS idle, highest and after the wait, and with
        `throughput` the terminal's rate."""
        r = {}
        s = Session(self.display.name, self.bare, args=args, env=env)
        try:
            pid = wait_until(lambda: program_pid(s, self.bare), message="the bare program's process")
            times = paint_times(s, pid)
            r["fcp"] = max(t[1] for t in times)
            r["load"] = max(t[2] for t in times)
            s.navigate("file://" + os.path.join(self.tmp, "terminal.html"))
            wait_until(lambda: s.execute("return typeof term === 'object'"), message="no bare terminal")
            s.execute("term.resize(arguments[0], arguments[1])", size["cols"], size["rows"])
            webs = web_pids(pid)
            idle_level = {p: pss_mib(p) for p in webs}
            s.execute(ENDLESS, block64, chunk)
            bare_pid = busiest(webs)
            r["idle_terminal"] = idle_level[bare_pid]
            sampler = PssSampler([bare_pid])
            time.sleep(max(0.0, FLOOD_SECONDS - 2.0))
            r["flood"] = max(x[0] for x in sampler.finish())
            s.execute("window.__feed.stop = true")
            time.sleep(AFTER_SECONDS)
            r["after"] = pss_mib(bare_pid)
            if throughput:
                total = THROUGHPUT_MIB * MiB
                ms = s.execute_async(REFERENCE, block64, total, chunk)
                r["tp"] = total / (ms / 1000) / 1e6
        finally:
            s.close()
        return r


def row(name, values, unit, ref=None, ref_values=None, target="", also=None, also_values=None):
    digits = 2 if name.strip() == "ratio" else 1
    line = f"  {name:<68} {fmt(values, unit, digits)}"
    if ref_values is not None:
        line += f"\n  {'  reference: ' + ref:<68} {fmt(ref_values, unit, digits)}"
    if also_values is not None:
        line += f"\n  {'  beside it: ' + also:<68} {fmt(also_values, unit, digits)}"
    if target:
        line += f"\n  {'  target':<68} {target}"
    print(line)


def total(split_rows):
    return sum(v for _, v in split_rows)


def listed(split_rows):
    return ", ".join(f"{k} {v:.0f}" for k, v in split_rows) + f" = {total(split_rows):.0f} MiB"


def print_round(n, f):
    print(f"round {n} (load average {f['load']}): idle PSS program tree {listed(f['idle_real'])}; bare, two windows, program's settings "
          f"{listed(f['idle_bare'])}; bare, one window, toolkit's defaults {listed(f['idle_bare_default'])}")
    print(f"  the program's web processes got {f['settings'] or 'no engine setting'}")
    print(f"  first paint {f['fcp_real']:.0f} ms (bare {f['fcp_bare']:.0f}), load {f['load_real']:.0f} ms "
          f"(bare {f['load_bare']:.0f})")
    print(f"  console web process: idle {f['idle_console']:.0f}, flood max {f['flood_console']:.0f}, "
          f"+{AFTER_SECONDS:.0f} s after close {f['after_console']:.0f} MiB; program flood max "
          f"{f['flood_program']:.0f}, after {f['after_program']:.0f}; bare terminal, program's settings: idle "
          f"{f['idle_terminal_bare']:.0f}, flood max {f['flood_bare']:.0f}, after {f['after_bare']:.0f}; "
          f"toolkit's defaults: idle {f['idle_terminal_bare_default']:.0f}, flood max {f['flood_bare_default']:.0f}, "
          f"after {f['after_bare_default']:.0f}")
    lo, mid, hi = spread(f["reply"])
    tlo, tmid, thi = spread(f["timer"])
    print(f"  command reply during flood {lo:.0f}/{mid:.0f}/{hi:.0f} ms, setTimeout(0) {tlo:.0f}/{tmid:.0f}/{thi:.0f}")
    print(f"  throughput page {f['tp_real']:.1f} MB/s ({f['chunk']} B per event, last line ok: {f['last_ok']}), "
          f"bare {f['tp_bare']:.1f} MB/s, ratio {f['tp_real'] / f['tp_bare']:.2f}", flush=True)


def main():
    serve_maker_origin()
    binary = program("src/orvanel")
    bare = program("bench/bare_webview")
    tmp = tempfile.mkdtemp(prefix="orv-page-bench-")
    with open(os.path.join(tmp, "idle.html"), "w") as fh:
        fh.write(BARE_IDLE_PAGE)
    with open(os.path.join(tmp, "terminal.html"), "w") as fh:
        fh.write(BARE_TERMINAL_PAGE.format(xterm=os.path.realpath(XTERM)))
    with open("/proc/loadavg") as fh:
        print(f"load average at start: {fh.read().strip()}; {os.cpu_count()} CPUs")
    print(f"{ROUNDS} rounds; flood {FLOOD_SECONDS:.0f} s, after close {AFTER_SECONDS:.0f} s, "
          f"throughput {THROUGHPUT_MIB} MiB", flush=True)
    display = Display()
    rounds = []
    try:
        for n in range(ROUNDS):
            f = Round(display, binary, bare, tmp).run()
            rounds.append(f)
            print_round(n + 1, f)
    finally:
        display.close()
        shutil.rmtree(tmp, ignore_errors=True)
    with open("/proc/loadavg") as fh:
        print(f"load average at end: {fh.read().strip()}")

    R = lambda key: [f[key] for f in rounds]  # noqa: E731
    idle_real = [total(f["idle_real"]) for f in rounds]
    idle_bare = [total(f["idle_bare"]) for f in rounds]
    idle_plain = [total(f["idle_bare_default"]) for f in rounds]
    shape = "bare program, two windows, program's settings"
    plain = "bare program, one window, toolkit's defaults"
    print(f"\n== summary, min / median / max of {ROUNDS} rounds")
    row("idle PSS, all processes, both windows", idle_real, " MiB", shape, idle_bare, "", plain, idle_plain)
    row("  ratio", [a / b for a, b in zip(idle_real, idle_bare)], "", target="<= 1.25",
        also="against the one window", also_values=[a / b for a, b in zip(idle_real, idle_plain)])
    for name in sorted({k for f in rounds for k, _ in f["idle_real"]}):
        row(f"  idle PSS, program's {name}", [dict(f["idle_real"]).get(name, 0.0) for f in rounds], " MiB")
    for name in sorted({k for f in rounds for k, _ in f["idle_bare"]}):
        row(f"  idle PSS, bare program's {name}", [dict(f["idle_bare"]).get(name, 0.0) for f in rounds], " MiB")
    row("first contentful paint, both windows", R("fcp_real"), " ms", "the bare program's two windows", R("fcp_bare"))
    row("  ratio", [a / b for a, b in zip(R("fcp_real"), R("fcp_bare"))], "", target="<= 1.15")
    row("load finished, both pages", R("load_real"), " ms", "the bare program's two windows", R("load_bare"))
    row("  ratio", [a / b for a, b in zip(R("load_real"), R("load_bare"))], "")
    row("console web process PSS, idle", R("idle_console"), " MiB", "bare terminal window, program's settings",
        R("idle_terminal_bare"), also="bare terminal window, toolkit's defaults",
        also_values=R("idle_terminal_bare_default"))
    row(f"console web process PSS, highest in a {FLOOD_SECONDS:.0f} s flood", R("flood_console"), " MiB",
        "bare window fed the same bytes, program's settings", R("flood_bare"), "", "the same, toolkit's defaults",
        R("flood_bare_default"))
    row("  ratio", [a / b for a, b in zip(R("flood_console"), R("flood_bare"))], "", target="<= 1.2")
    row("  above its idle level", [a - b for a, b in zip(R("flood_console"), R("idle_console"))], " MiB")
    row("  above the bare window", [a - b for a, b in zip(R("flood_console"), R("flood_bare"))], " MiB",
        also="above the bare window with the toolkit's defaults",
        also_values=[a - b for a, b in zip(R("flood_console"), R("flood_bare_default"))])
    row(f"console web process PSS, {AFTER_SECONDS:.0f} s after the close", R("after_console"), " MiB",
        "bare window as long after its flood, program's settings", R("after_bare"), "",
        "the same, toolkit's defaults", R("after_bare_default"))
    row("  ratio", [a / b for a, b in zip(R("after_console"), R("after_bare"))], "", target="<= 1.2")
    row("  above its idle level", [a - b for a, b in zip(R("after_console"), R("idle_console"))], " MiB")
    row("program PSS, highest in the flood", R("flood_program"), " MiB")
    row("program PSS, after the close", R("after_program"), " MiB")
    row("throughput through the page", R("tp_real"), " MB/s", "xterm.js fed directly, bare window", R("tp_bare"))
    row("  ratio", [a / b for a, b in zip(R("tp_real"), R("tp_bare"))], "", target=">= 1.0")
    row("command reply during the flood, median", [spread(f["reply"])[1] for f in rounds], " ms",
        "setTimeout(0) started with it", [spread(f["timer"])[1] for f in rounds], "< 100 ms")
    row("command reply during the flood, max", [max(f["reply"]) for f in rounds], " ms",
        "setTimeout(0) started with it", [max(f["timer"]) for f in rounds], "< 250 ms")
    print(f"  every byte counted and the last line shown: {all(R('last_ok'))}")


if __name__ == "__main__":
    main()
