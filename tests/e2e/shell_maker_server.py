"""A stand-in for the maker's web origin: an https server on 127.0.0.1 with
the test build's certificate, answering the pages it was given (by path,
without the query, with the extra headers given for that path; a page is
HTML text, or bytes with the Content-Type among its headers) and every
other request with 404 and a small page, and recording the paths it was
asked for."""

import http.server
import os
import ssl
import threading

from harness import listen_port


class _Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.server.paths.append(self.path)
        page = self.server.pages.get(self.path.split("?")[0])
        body = page or "<!doctype html><title>Maker app</title><h1 id='maker'>maker app</h1>"
        if isinstance(body, str):
            body = body.encode()
        headers = self.server.headers.get(self.path.split("?")[0], {})
        self.send_response(200 if page else 404)
        if "Content-Type" not in headers:
            self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers.items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class MakerServer:
    # The port of the maker's origin for this test program: one of its own,
    # told to every program it starts (the test build reads the variable),
    # so that the programs of other tests running beside it, which probe
    # the run's port, never reach this one's server.
    PORT = listen_port()
    os.environ["ORV_TEST_MAKER_PORT"] = str(PORT)

    def __init__(self, pages=None, headers=None, port=None):
        tls = os.environ.get("ORV_TEST_TLS_DIR") or os.path.join(os.environ["ORV_BINARY_DIR"], "test-tls")
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", port or self.PORT), _Handler)
        self.httpd.paths = []
        self.httpd.pages = dict(pages or {})
        self.httpd.headers = dict(headers or {})
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(tls, "maker.pem"), os.path.join(tls, "maker.key"))
        self.httpd.socket = ctx.wrap_socket(self.httpd.socket, server_side=True)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    @property
    def paths(self):
        return list(self.httpd.paths)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
