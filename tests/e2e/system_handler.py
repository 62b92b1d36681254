"""A stand-in for the system's handler of http, https, mailto and tel
addresses: a desktop entry, made the default for those schemes, whose
program only writes each address it is given to a file, and the
environment it was started with beside it. Pass `env` to the session;
`opened()` lists what the program handed to the system so far,
`environments()` the environment of each of those starts."""

import os
import shutil
import stat
import tempfile

SCHEMES = ("http", "https", "mailto", "tel")
# What GIO adds to every program it starts for a desktop entry, whoever asks.
GIO_LAUNCH_MARKS = ("GIO_LAUNCHED_DESKTOP_FILE", "GIO_LAUNCHED_DESKTOP_FILE_PID")


def read_environ(path):
    """An environment as /proc/PID/environ holds it, as a dict."""
    with open(path, "rb") as f:
        pairs = [e.decode("utf-8", "replace").partition("=") for e in f.read().split(b"\0") if e]
    return {k: v for k, _, v in pairs}


def environ(pid):
    """The environment a process was started with (what it set later
    itself is not in it)."""
    return read_environ("/proc/%d/environ" % pid)


def added(child, start, ignore=GIO_LAUNCH_MARKS):
    """The variables `child` has that are not in `start` as they were."""
    return {k: v for k, v in child.items() if k not in ignore and start.get(k) != v}


class RecordingHandler:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="orv-handler-")
        self.log = os.path.join(self.root, "opened.txt")
        self.env_dir = os.path.join(self.root, "environments")
        os.makedirs(self.env_dir)
        apps = os.path.join(self.root, "share", "applications")
        os.makedirs(apps)
        script = os.path.join(self.root, "record")
        with open(script, "w") as f:
            # The address first: a reader that has seen a start's
            # environment finds its address logged too.
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n'
                    'cat /proc/$$/environ > "%s/$$.tmp" && mv "%s/$$.tmp" "%s/$$"\n'
                    % (self.log, self.env_dir, self.env_dir, self.env_dir))
        os.chmod(script, stat.S_IRWXU)
        mime = ";".join("x-scheme-handler/" + s for s in SCHEMES) + ";"
        with open(os.path.join(apps, "orv-record.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Record\nExec=%s %%u\nMimeType=%s\n" % (script, mime))
        with open(os.path.join(apps, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n")
            for s in SCHEMES:
                f.write("x-scheme-handler/%s=orv-record.desktop\n" % s)
        system = os.environ.get("XDG_DATA_DIRS") or "/usr/local/share:/usr/share"
        self.env = {"XDG_DATA_DIRS": os.path.join(self.root, "share") + ":" + system}

    def opened(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def environments(self):
        return [read_environ(os.path.join(self.env_dir, n)) for n in sorted(os.listdir(self.env_dir))
                if not n.endswith(".tmp")]

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)
