"""A serial session from the real console window: console_ports lists a
fixture FTDI adapter whose /dev entry is a pseudo-terminal the test holds
the far end of, console_connect opens it, typed text arrives at the far
end, the far end's text arrives in the page, and Disconnect closes it.
While another program has the port open, console_connect's session closes
with the busy text at once."""

import json
import os
import select
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import E2ETestCase, main, program, wait_until  # noqa: E402
from console_page import CONSOLE_TITLE, DATA, EVENTS, LISTEN  # noqa: E402

# The reply exactly as the page receives it, member order included.
PORTS = """
const done = arguments[arguments.length - 1];
window.__ORV_IPC__.invoke('console_ports').then(v => done(JSON.stringify(v)), e => done('error: ' + e));
"""


def fixture_sysfs(root):
    """One FT232R adapter with its driver bound and its line ttyUSB0, laid
    out as the kernel's sysfs lays it out."""
    def mkdir(*parts):
        p = os.path.join(root, *parts)
        os.makedirs(p, exist_ok=True)
        return p

    def write(path, text):
        with open(path, "w") as f:
            f.write(text + "\n")

    for d in ("bus/usb/devices", "bus/usb/drivers/ftdi_sio", "bus/usb-serial", "class/tty"):
        mkdir(d)
    device = mkdir("devices/pci0000:00/0000:00:14.0/usb1/1-1")
    os.symlink(os.path.join(root, "bus/usb"), os.path.join(device, "subsystem"))
    write(os.path.join(device, "idVendor"), "0403")
    write(os.path.join(device, "idProduct"), "6001")
    write(os.path.join(device, "product"), "FT232R USB UART")
    interface = mkdir(device, "1-1:1.0")
    os.symlink(os.path.join(root, "bus/usb"), os.path.join(interface, "subsystem"))
    os.symlink(os.path.join(root, "bus/usb/drivers/ftdi_sio"), os.path.join(interface, "driver"))
    line = mkdir(interface, "ttyUSB0")
    os.symlink(os.path.join(root, "bus/usb-serial"), os.path.join(line, "subsystem"))
    tty = mkdir(line, "tty", "ttyUSB0")
    os.symlink(line, os.path.join(tty, "device"))
    os.symlink(tty, os.path.join(root, "class/tty/ttyUSB0"))
    os.symlink(device, os.path.join(root, "bus/usb/devices/1-1"))


def read_until(fd, needle, timeout=20.0):
    got = b""
    while needle not in got:
        r, _, _ = select.select([fd], [], [], timeout)
        if not r:
            break
        try:
            got += os.read(fd, 4096)
        except BlockingIOError:
            pass
    return got


class ConsoleSerial(E2ETestCase):
    def test_serial_session_through_the_console_window(self):
        root = tempfile.mkdtemp(prefix="orv-serial-")
        self.addCleanup(shutil.rmtree, root, True)
        sysfs = os.path.join(root, "sys")
        dev = os.path.join(root, "dev")
        os.makedirs(dev)
        fixture_sysfs(sysfs)
        far, port_side = os.openpty()
        self.addCleanup(os.close, far)
        os.symlink(os.ttyname(port_side), os.path.join(dev, "ttyUSB0"))
        os.close(port_side)

        locks = os.path.join(root, "lock")
        os.makedirs(locks)
        s = self.session(program("src/orvanel"), args=["--console"],
                         env={"ORV_TEST_SYSFS_ROOT": sysfs, "ORV_TEST_DEV_ROOT": dev, "ORV_TEST_LOCK_DIR": locks})
        s.wait_for_window(lambda s: s.title() == CONSOLE_TITLE)
        self.assertEqual(s.execute_async(LISTEN), "ok")

        self.assertEqual(s.execute_async(PORTS), json.dumps({
            "ports": [{"name": "ttyUSB0", "friendly": "FT232R USB UART (ttyUSB0)", "vid_pid": "0403:6001",
                       "chip": {"vendor": "FTDI", "family": "FT232R",
                                "driver_url": "https://ftdichip.com/drivers/vcp-drivers/", "windows_update": True}}],
            "hints": []}, separators=(",", ":")))

        reply = s.invoke("console_connect", {"req": {"kind": "serial", "comPort": "ttyUSB0"}})
        self.assertIn("ok", reply, reply)
        sid = reply["ok"]
        wait_until(lambda: any(p["type"] == "connected" for p in s.execute(EVENTS, sid)), message="not connected")
        self.assertEqual(s.execute(EVENTS, sid)[0], {"id": sid, "type": "connected", "label": "ttyUSB0 9600 8N1"})

        self.assertEqual(s.invoke("console_send", {"id": sid, "data": "show version\r"}), {"ok": None})
        self.assertEqual(read_until(far, b"\r"), b"show version\r")
        device = b"Switch uptime is 3 weeks\r\nSwitch#"
        os.write(far, device)
        wait_until(lambda: "Switch#" in s.execute(DATA, sid), message="device output not in the page")
        self.assertEqual(s.execute(DATA, sid), device.decode())

        self.assertEqual(s.invoke("console_disconnect", {"id": sid}), {"ok": None})
        closed = wait_until(lambda: [p for p in s.execute(EVENTS, sid) if p["type"] == "closed"],
                            message="no closed event")
        self.assertEqual(closed, [{"id": sid, "type": "closed", "reason": "Disconnected",
                                   "bytes_in": len(device), "bytes_out": len("show version\r")}])
        self.assertEqual(s.invoke("console_send", {"id": sid, "data": "x"}), {"error": "Not connected."})
        self.assertEqual(os.listdir(locks), [])

        # A program that has the port open and takes no lock holds it (its
        # standard input; a reader such as cat would see the raw line's
        # empty reads as the end and leave).
        port = os.path.realpath(os.path.join(dev, "ttyUSB0"))
        line = os.open(port, os.O_RDWR | os.O_NOCTTY)
        holder = subprocess.Popen(["sleep", "60"], stdin=line)
        os.close(line)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        reply = s.invoke("console_connect", {"req": {"kind": "serial", "comPort": "ttyUSB0"}})
        self.assertIn("ok", reply, reply)
        busy = reply["ok"]
        wait_until(lambda: [p for p in s.execute(EVENTS, busy) if p["type"] == "closed"],
                   message="no closed event for a port another program holds")
        self.assertEqual(s.execute(EVENTS, busy), [{
            "id": busy, "type": "closed", "bytes_in": 0, "bytes_out": 0,
            "reason": "Couldn't open ttyUSB0: Device or resource busy. It may be in use by another app, "
                      "or the driver may be missing."}])

if __name__ == "__main__":
    main()
