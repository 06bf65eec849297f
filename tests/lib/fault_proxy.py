"""A proxy between pullbox and a real mail server that breaks the first
connection at a chosen point (Python 3 standard library only).

    proxy = FaultProxy(dv.pop3_port, command=b"QUIT")          # cut before QUIT
    proxy = FaultProxy(dv.imap_port, command=b"STORE", nth=2, forward=True)
    proxy = FaultProxy(dv.pop3_port, server_bytes=300)        # cut after 300 bytes
    proxy = FaultProxy(dv.pop3_port, command=b"DELE", action=kill_pullbox)
    ... pullbox against 127.0.0.1:proxy.port ...
    proxy.fired, proxy.commands (client lines of the first connection),
    proxy.server_total (bytes the server sent on it), proxy.stop()

command matches the start of a client line after an IMAP tag ("a0003 STORE"
matches b"STORE"); the nth such line is the fault.  forward=True lets that
line reach the server before the cut.  action, when given, is called at the
fault before the cut (to kill the client, say).  Later connections are
forwarded untouched, so that a clean run can follow through the same port.
"""

import select
import socket
import threading


def command_word(line):
    """The command of a client line, past an IMAP tag."""
    parts = line.split(b" ", 2)
    if len(parts) >= 2 and parts[0][:1] == b"a" and parts[0][1:].isdigit():
        return b" ".join(parts[1:])
    return line


class FaultProxy:
    def __init__(self, target_port, command=None, nth=1, forward=False, server_bytes=None,
                 action=None, target="127.0.0.1"):
        self.target = (target, target_port)
        self.command, self.nth, self.forward = command, nth, forward
        self.server_bytes, self.action = server_bytes, action
        self.fired = False
        self.commands = []
        self.server_total = 0
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.first = True
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            first, self.first = self.first, False
            threading.Thread(target=self._serve, args=(client, first), daemon=True).start()

    def _fire(self):
        self.fired = True
        if self.action:
            self.action()

    def _serve(self, client, faulty):
        try:
            server = socket.create_connection(self.target)
        except OSError:
            client.close()
            return
        poller = select.poll()
        for s in (client, server):
            poller.register(s, select.POLLIN)
        matches = 0
        passed = 0
        pending = b""
        try:
            while True:
                ready = [fd for fd, _ in poller.poll()]
                if server.fileno() in ready:
                    data = server.recv(65536)
                    if not data:
                        break
                    if faulty:
                        self.server_total += len(data)
                    if faulty and self.server_bytes is not None:
                        room = self.server_bytes - passed
                        if len(data) >= room:
                            client.sendall(data[:room])
                            self._fire()
                            break
                        passed += len(data)
                    client.sendall(data)
                if client.fileno() in ready:
                    data = client.recv(65536)
                    if not data:
                        break
                    if not faulty:
                        server.sendall(data)
                        continue
                    pending += data
                    cut = False
                    while b"\n" in pending:
                        line, pending = pending.split(b"\n", 1)
                        self.commands.append(line.rstrip(b"\r"))
                        if self.command is not None and \
                                command_word(line).upper().startswith(self.command.upper()):
                            matches += 1
                            if matches == self.nth:
                                if self.forward:
                                    server.sendall(line + b"\n")
                                self._fire()
                                cut = True
                                break
                        server.sendall(line + b"\n")
                    if cut:
                        break
        except OSError:
            pass
        finally:
            for s in (client, server):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()

    def stop(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)   # wakes the accepting thread
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass
