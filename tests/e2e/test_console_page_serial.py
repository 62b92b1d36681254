"""Serial from the console page: the empty port list, then a fixture FTDI
adapter whose line is a pseudo-terminal the test holds the far end of and a
Prolific adapter without its driver (the port line, the driver hint and its
link reaching the test's URL handler), a saved serial profile picking its
port, and a session typed through with the form's line settings."""

import json
import os
import select
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import ENTER, E2ETestCase, main, program, wait_until  # noqa: E402
from console_page import Page, console_data_dir, opened, recording_home  # noqa: E402

PROLIFIC_HINT = ("USB-Serial Controller needs the Prolific driver. Download it from Prolific's official site. "
                 "KELVO doesn't bundle drivers.")


class SysfsTree:
    """USB serial adapters laid out as the kernel's sysfs lays them out,
    under a root the test build of the program reads instead of /sys."""

    def __init__(self, root):
        self.root = root
        for d in ("bus/usb/devices", "bus/usb/drivers/ftdi_sio", "bus/usb-serial", "class/tty"):
            os.makedirs(os.path.join(root, d), exist_ok=True)

    def add_usb(self, device, vid, pid, product, tty=None):
        """An adapter; with a tty its driver is bound and its line exists."""
        r = self.root
        path = os.path.join(r, "devices/pci0000:00/0000:00:14.0/usb1", device)
        os.makedirs(path)
        os.symlink(os.path.join(r, "bus/usb"), os.path.join(path, "subsystem"))
        for name, text in (("idVendor", vid), ("idProduct", pid), ("product", product)):
            with open(os.path.join(path, name), "w") as f:
                f.write(text + "\n")
        interface = os.path.join(path, device + ":1.0")
        os.makedirs(interface)
        os.symlink(os.path.join(r, "bus/usb"), os.path.join(interface, "subsystem"))
        os.symlink(interface, os.path.join(r, "bus/usb/devices", device + ":1.0"))
        if tty:
            os.symlink(os.path.join(r, "bus/usb/drivers/ftdi_sio"), os.path.join(interface, "driver"))
            line = os.path.join(interface, tty)
            os.makedirs(line)
            os.symlink(os.path.join(r, "bus/usb-serial"), os.path.join(line, "subsystem"))
            entry = os.path.join(line, "tty", tty)
            os.makedirs(entry)
            os.symlink(os.path.join(r, "class/tty"), os.path.join(entry, "subsystem"))
            os.symlink(line, os.path.join(entry, "device"))
            os.symlink(entry, os.path.join(r, "class/tty", tty))
        os.symlink(path, os.path.join(r, "bus/usb/devices", device))


def read_until(fd, needle, timeout=20.0):
    got = b""
    while needle not in got:
        r, _, _ = select.select([fd], [], [], timeout)
        if not r:
            break
        got += os.read(fd, 4096)
    return got


class SerialPage(E2ETestCase):
    def test_ports_hints_profile_and_a_session(self):
        home, record = recording_home()
        self.addCleanup(shutil.rmtree, home, True)
        tree = SysfsTree(os.path.join(home, "fixture-sys"))
        dev = os.path.join(home, "fixture-dev")
        os.makedirs(dev)
        far, line_side = os.openpty()
        self.addCleanup(os.close, far)
        os.symlink(os.ttyname(line_side), os.path.join(dev, "ttyUSB0"))
        os.close(line_side)
        data = console_data_dir(home)
        os.makedirs(data)
        with open(os.path.join(data, "profiles.json"), "w") as f:
            json.dump([{"id": "p1", "name": "Console cable", "kind": "serial", "host": "", "port": 0, "username": "",
                        "auth": "", "keyPath": "", "comPort": "ttyUSB0",
                        "serial": {"baudRate": 115200, "dataBits": 7, "parity": "even", "stopBits": 1,
                                   "flowControl": "none"},
                        "deviceId": None, "deviceName": None, "updatedAt": "1"}], f)

        s = self.session(program("src/orvanel"), args=["--console"], home=home,
                         env={"ORV_TEST_SYSFS_ROOT": tree.root, "ORV_TEST_DEV_ROOT": dev})
        p = Page(s)
        s.execute("localStorage.setItem('kelvo.console.native.authAck.v1', new Date().toISOString())")

        # Nothing plugged in.
        p.kind("serial")
        wait_until(lambda: p.text("port-meta") == "Plug in your USB console cable, then Refresh.",
                   message="no empty-state line")
        self.assertEqual(s.execute("return [...document.getElementById('comPort').options]"
                                   ".map(o => [o.value, o.textContent])"), [["", "No COM ports found"]])
        self.assertEqual(p.text("driver-hints"), "")

        # An FTDI cable and a Prolific adapter without its driver.
        tree.add_usb("1-1", "0403", "6001", "FT232R USB UART", tty="ttyUSB0")
        tree.add_usb("1-2", "067b", "2303", "USB-Serial Controller")
        p.click("#btn-refresh")
        wait_until(lambda: p.value("comPort") == "ttyUSB0", message="the cable is not listed")
        self.assertEqual(s.execute("return [...document.getElementById('comPort').options]"
                                   ".map(o => [o.value, o.textContent])"), [["ttyUSB0", "FT232R USB UART (ttyUSB0)"]])
        self.assertEqual(p.text("port-meta"), "USB 0403:6001 · FTDI FT232R (driver via Windows Update)")
        self.assertEqual(s.execute("return [...document.querySelectorAll('#driver-hints .warn')]"
                                   ".map(h => [h.firstChild.textContent, h.querySelector('button').textContent])"),
                         [[PROLIFIC_HINT, "Official Prolific driver page"]])
        p.screenshot("serial-driver-hint")
        p.click("#driver-hints button")
        wait_until(lambda: opened(record), message="the driver page was not opened")
        self.assertEqual(len(opened(record)), 1)
        self.assertTrue(opened(record)[0].startswith("https://www.prolific.com.tw/"), opened(record))
        self.assertEqual(p.text("err"), "")

        # The saved profile brings its line settings and, a moment later, its port.
        p.choose("baudRate", "9600")
        p.click("#profiles .row-item button")
        wait_until(lambda: p.value("baudRate") == "115200", message="profile not applied")
        self.assertEqual([p.value(i) for i in ("dataBits", "parity", "stopBits")], ["7", "even", "1"])
        wait_until(lambda: p.value("comPort") == "ttyUSB0" and p.text("port-meta").startswith("USB 0403:6001"),
                   message="the profile's port was not chosen")

        # A session typed through, on the port the form set up.
        p.connect()
        self.assertTrue(p.wait_connected().startswith("Connected: ttyUSB0 115200"))
        p.click("#term")
        s.type_keys("show version" + ENTER)
        self.assertEqual(read_until(far, b"\r"), b"show version\r")
        os.write(far, b"Switch uptime is 3 weeks\r\nSwitch#")
        p.wait_terminal("Switch uptime is 3 weeks\nSwitch#")
        p.click("#btn-disconnect")
        p.wait_closed()
        p.wait_terminal("[Disconnected: Disconnected]")


if __name__ == "__main__":
    main()
