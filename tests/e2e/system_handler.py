"""A stand-in for the system's handler of http, https, mailto and tel
addresses: a desktop entry, made the default for those schemes, whose
program only writes each address it is given to a file. Pass `env` to the
session; `opened()` lists what the program handed to the system so far."""

import os
import shutil
import stat
import tempfile

SCHEMES = ("http", "https", "mailto", "tel")


class RecordingHandler:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="orv-handler-")
        self.log = os.path.join(self.root, "opened.txt")
        apps = os.path.join(self.root, "share", "applications")
        os.makedirs(apps)
        script = os.path.join(self.root, "record")
        with open(script, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % self.log)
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

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)
