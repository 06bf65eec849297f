"""Helpers of the start-up tests of pullbox (options, lock file, report).

    r = run_detached(["-V", "host"], home, input=b"pw\\n")

runs pullbox in a session of its own, so that it has no controlling
terminal and a password prompt reads its standard input (never the
terminal of whoever runs the tests).
"""

import os
import socket
import subprocess
import threading

from pbtest import free_port, listening_socket, pullbox_path


def run_detached(args, home, input=b"", timeout=60, argv0=None, **env):
    exe = pullbox_path()
    return subprocess.run([argv0 or exe] + list(args), executable=exe, env=home.env(**env),
                          input=input, capture_output=True, timeout=timeout, cwd=home.dir,
                          start_new_session=True)


def start_detached(args, home, **env):
    exe = pullbox_path()
    return subprocess.Popen([exe] + list(args), env=home.env(**env), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=home.dir,
                            start_new_session=True)


class SilentServer:
    """Accepts connections on a loopback port and says nothing, so that a
    query waits for its greeting until the test lets it go."""

    def __init__(self, addr="127.0.0.1"):
        self.sock = listening_socket(addr, 0, backlog=8)
        self.port = self.sock.getsockname()[1]
        self.accepted = threading.Event()
        self.conns = []
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            self.accepted.set()

    def close(self):
        for c in self.conns:
            try:
                c.close()
            except OSError:
                pass
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


def closed_port():
    """A loopback port on which nothing listens (connections are refused)."""
    return free_port()


def lock_mode(path):
    return os.stat(path).st_mode & 0o777
