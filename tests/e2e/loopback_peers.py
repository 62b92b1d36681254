"""Devices on 127.0.0.1 for end-to-end tests of the console window."""

import socket
import threading


class SilentPeer:
    """Accepts connections on 127.0.0.1 and then neither reads nor writes;
    `held` lists the connections it accepted."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.held = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self._serve(conn)

    def _serve(self, conn):
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.held.append(conn)

    def close(self):
        self.listener.close()
        for c in self.held:
            c.close()


class GreetingPeer(SilentPeer):
    """Sends `greeting` on each connection it accepts, then reads whatever
    comes until the other side goes."""

    def __init__(self, greeting):
        self.greeting = greeting
        super().__init__()

    def _serve(self, conn):
        self.held.append(conn)
        threading.Thread(target=self._talk, args=(conn,), daemon=True).start()

    def _talk(self, conn):
        try:
            conn.sendall(self.greeting)
            while conn.recv(4096):
                pass
        except OSError:
            pass
