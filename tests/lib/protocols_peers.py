"""Scripted mail servers and a cutting proxy for the pullbox retrieval tests
(Python 3 standard library only).

A scripted server answers what a real one will not do on demand.  Its script
is a function that gets a Session and talks to one client:

    def script(s):
        s.send(b"+OK ready <1.2@x>\\r\\n")
        s.expect(b"USER fred")          # reads one command line, checks it
        s.send(b"+OK\\r\\n")
        ...
    srv = ScriptedServer(script).start()
    ... pullbox against 127.0.0.1:srv.port ...
    srv.wait()        # the script's own failure, if any, is raised here
    srv.commands      # every command line the client sent, in order

s.quiet(seconds) checks that the client sends nothing for that long (it is
still reading what the server sent, say).

CutProxy(port, marker, after) forwards a real server's connection and drops
it once `after` bytes have passed after the first `marker` from the server.
"""

import select
import socket
import threading

from pbtest import listening_socket


class Session:
    def __init__(self, conn, server):
        self.conn, self.server = conn, server
        self.buffer = b""

    def send(self, data):
        self.conn.sendall(data)

    def readline(self):
        """One command line without its line end, or None at the end."""
        while b"\n" not in self.buffer:
            data = self.conn.recv(65536)
            if not data:
                return None
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\n", 1)
        line = line.rstrip(b"\r")
        self.server.commands.append(line)
        return line

    def quiet(self, seconds):
        """Fails when the client sends anything within `seconds`."""
        readable, _, _ = select.select([self.conn], [], [], seconds)
        if self.buffer or readable:
            raise AssertionError("the client spoke while the server was still sending")

    def expect(self, prefix):
        line = self.readline()
        if line is None or not line.startswith(prefix):
            raise AssertionError("expected %r, got %r" % (prefix, line))
        return line

    def rest(self):
        """Reads and records command lines until the client closes."""
        while self.readline() is not None:
            pass

    def tag(self, line):
        return line.split(b" ", 1)[0]


class ScriptedServer:
    def __init__(self, script, addr="127.0.0.1", port=0, connections=1):
        self.script, self.connections = script, connections
        self.commands = []
        self.error = None
        self.sock = listening_socket(addr, port, backlog=4)
        self.addr, self.port = self.sock.getsockname()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def _run(self):
        try:
            for _ in range(self.connections):
                conn, _ = self.sock.accept()
                with conn:
                    try:
                        self.script(Session(conn, self))
                    except (BrokenPipeError, ConnectionResetError):
                        pass
        except Exception as e:           # reported by wait()
            self.error = e
        finally:
            self.sock.close()

    def wait(self, timeout=30):
        self.thread.join(timeout)
        if self.thread.is_alive():
            self.sock.close()
            raise AssertionError("scripted server still waiting")
        if self.error:
            raise self.error

    def stop(self):
        try:
            self.sock.close()
        except OSError:
            pass


class CutProxy:
    """Forwards 127.0.0.1:port; after the server has sent `marker` and then
    `after` more bytes, both connections are dropped."""

    def __init__(self, port, marker, after):
        self.target, self.marker, self.after = port, marker, after
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.cut = False
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        try:
            client, _ = self.sock.accept()
        except OSError:
            return
        server = socket.create_connection(("127.0.0.1", self.target))

        def upstream():
            try:
                while True:
                    data = client.recv(65536)
                    if not data:
                        break
                    server.sendall(data)
            except OSError:
                pass

        threading.Thread(target=upstream, daemon=True).start()
        seen = b""
        passed = None
        try:
            while True:
                data = server.recv(65536)
                if not data:
                    break
                if passed is None:
                    seen += data
                    at = seen.find(self.marker)
                    if at >= 0:
                        passed = len(seen) - at - len(self.marker)
                        if passed >= self.after:
                            client.sendall(data[:len(data) - (passed - self.after)])
                            self.cut = True
                            break
                    client.sendall(data)
                    continue
                if passed + len(data) >= self.after:
                    client.sendall(data[:self.after - passed])
                    self.cut = True
                    break
                passed += len(data)
                client.sendall(data)
        except OSError:
            pass
        for s in (client, server, self.sock):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()


def subjects(messages):
    """The Subject values of a list of messages (bytes), in order."""
    out = []
    for m in messages:
        for line in m.split(b"\n"):
            if line.lower().startswith(b"subject: "):
                out.append(line[9:].strip().decode())
                break
    return out
