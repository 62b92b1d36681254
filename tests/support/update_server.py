"""A stand-in for the maker's update service: an https server on 127.0.0.1
(a free port) with a certificate given by the test, answering each path from
a table of routes and recording every request.

A route is a dict:
  status        HTTP status (default 200)
  body          bytes (or str) of the body, or
  file          path of a file sent as the body
  content_type  default "application/octet-stream"
  stall_after   send this many bytes of the body, then nothing more
  endless       stream zero bytes for ever (no Content-Length)
  length        Content-Length to announce in place of the real one
  unannounced   with file: no Content-Length, the body ends when the
                connection closes
  delay         seconds to wait before answering
Unknown paths get 404.

From Python:   with UpdateServer(cert, key) as s: s.route("/latest.json", body=...)
From a program: python3 update_server.py CERT KEY CONTROL_DIR
  prints the port on a line of its own, then serves the routes of
  CONTROL_DIR/routes.json (re-read on every request; "body" is text there)
  and appends one JSON line per request to CONTROL_DIR/requests.jsonl.
"""

import http.server
import json
import os
import ssl
import sys
import threading
import time


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        srv = self.server
        srv.record({"path": self.path, "at": time.monotonic(),
                    "headers": {k.lower(): v for k, v in self.headers.items()}})
        route = srv.lookup(self.path)
        if route is None:
            self._send(404, b"not found", "text/plain")
            return
        if "delay" in route:
            time.sleep(route["delay"])
        status = route.get("status", 200)
        ctype = route.get("content_type", "application/octet-stream")
        try:
            if route.get("endless"):
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Connection", "close")
                self.end_headers()
                chunk = b"\0" * 65536
                while True:
                    self.wfile.write(chunk)
            if "file" in route:
                size = os.path.getsize(route["file"])
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                if route.get("unannounced"):
                    self.send_header("Connection", "close")
                    self.close_connection = True
                else:
                    self.send_header("Content-Length", str(route.get("length", size)))
                self.end_headers()
                with open(route["file"], "rb") as f:
                    while True:
                        block = f.read(1 << 20)
                        if not block:
                            break
                        self.wfile.write(block)
                return
            body = route.get("body", b"")
            if isinstance(body, str):
                body = body.encode()
            if status == 204:
                self.send_response(204)
                self.end_headers()
                return
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(route.get("length", len(body))))
            self.end_headers()
            if "stall_after" in route:
                self.wfile.write(body[: route["stall_after"]])
                self.wfile.flush()
                deadline = time.monotonic() + 600
                while time.monotonic() < deadline and not srv.stopping:
                    time.sleep(0.2)
                return
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    def _send(self, status, body, ctype):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, cert, key):
        super().__init__(("127.0.0.1", 0), _Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        self.socket = ctx.wrap_socket(self.socket, server_side=True)
        self.routes = {}
        self.requests = []
        self.lock = threading.Lock()
        self.stopping = False
        self.control = None

    def lookup(self, path):
        path = path.split("?", 1)[0]
        if self.control:
            try:
                with open(os.path.join(self.control, "routes.json")) as f:
                    return json.load(f).get(path)
            except (OSError, ValueError):
                return None
        with self.lock:
            return self.routes.get(path)

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
        if self.control:
            with open(os.path.join(self.control, "requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")


class UpdateServer:
    def __init__(self, cert, key):
        self.httpd = _Server(cert, key)
        self.port = self.httpd.server_address[1]
        self.origin = f"https://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def route(self, path, **route):
        with self.httpd.lock:
            self.httpd.routes[path] = route

    def requests(self, path=None):
        with self.httpd.lock:
            return [r for r in self.httpd.requests if path is None or r["path"].split("?", 1)[0] == path]

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.stopping = True
        self.httpd.shutdown()
        self.httpd.server_close()


if __name__ == "__main__":
    cert, key, control = sys.argv[1:4]
    server = UpdateServer(cert, key)
    server.httpd.control = control
    print(server.port, flush=True)
    try:
        server.httpd.serve_forever()
    except KeyboardInterrupt:
        pass
