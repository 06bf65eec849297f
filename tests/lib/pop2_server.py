#!/usr/bin/env python3
"""A POP2 server (RFC 937) for tests, Python 3 standard library only.

It serves one mailbox of messages held in memory and answers as RFC 937
says: "+" success, "-" failure, "#n" a message count, "=n" a message length.

    HELO user password  -> "#n" (messages in the default folder) or "- ..."
    FOLD name           -> "#n" for that folder, "- ..." when it is unknown
    READ n              -> "=c" the length of message n ("=0" when there is none)
    RETR                -> the c bytes of the message last READ
    ACKS / ACKD         -> keep / delete it, then "=c" for the next message
    NACK                -> "=c" for the same message, kept
    QUIT                -> "+" and the deletions are carried out

    srv = Pop2Server({"fred": "secret"}, {"INBOX": [b"...", ...]}).start()
    ... client against 127.0.0.1:srv.port ...
    srv.folders["INBOX"]  -> what is left after the last QUIT
    srv.transcript        -> [b"C: HELO fred ********", b"S: #2", ...]
    srv.stop()

Overrides for tests of broken servers: replies={"HELO": "+", "READ#2": "- gone"}
replaces the reply to a verb (or its n-th use); "CLOSE" drops the connection.
"""

import threading

from pbtest import listening_socket


class Pop2Server:
    def __init__(self, users, folders, replies=None, addr="127.0.0.1", port=0):
        self.users = dict(users)
        self.folders = {k: list(v) for k, v in folders.items()}
        self.replies = dict(replies or {})
        self.transcript = []
        self.counts = {}
        self.sock = listening_socket(addr, port, backlog=4)
        self.addr, self.port = self.sock.getsockname()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.lock = threading.Lock()

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                try:
                    self._session(conn)
                except (OSError, ConnectionError):
                    pass

    def _override(self, verb):
        with self.lock:
            n = self.counts[verb] = self.counts.get(verb, 0) + 1
        return self.replies.get("%s#%d" % (verb, n), self.replies.get(verb))

    def _session(self, conn):
        f = conn.makefile("rb")

        def say(text):
            self.transcript.append(b"S: " + text.encode())
            conn.sendall(text.encode() + b"\r\n")

        say("+ POP2 test server ready")
        folder = None
        current = 0            # message number last READ (1-based)
        deleted = set()
        while True:
            line = f.readline()
            if not line:
                return
            line = line.rstrip(b"\r\n").decode("latin-1")
            words = line.split(" ")
            verb = words[0].upper()
            shown = line if verb != "HELO" or len(words) < 3 else "HELO %s ********" % words[1]
            self.transcript.append(b"C: " + shown.encode("latin-1"))
            override = self._override(verb)
            if override == "CLOSE":
                return
            if override is not None and verb != "RETR":
                say(override)
                if verb == "HELO" and override.startswith("#"):
                    folder = "INBOX"
                continue
            msgs = self.folders.get(folder, []) if folder else []

            def size_of(n):
                return len(msgs[n - 1]) if 1 <= n <= len(msgs) and n not in deleted else 0

            if verb == "HELO":
                if len(words) == 3 and self.users.get(words[1]) == words[2]:
                    folder = "INBOX"
                    say("#%d" % len(self.folders.get(folder, [])))
                else:
                    say("- invalid user or password")
            elif folder is None:
                say("- say HELO first")
            elif verb == "FOLD":
                name = " ".join(words[1:])
                if name in self.folders:
                    folder, current, deleted = name, 0, set()
                    say("#%d" % len(self.folders[name]))
                else:
                    say("- no such folder")
            elif verb == "READ":
                try:
                    current = int(words[1]) if len(words) > 1 else current
                except ValueError:
                    say("- bad message number")
                    continue
                say("=%d" % size_of(current))
            elif verb == "RETR":
                data = msgs[current - 1] if size_of(current) else b""
                if override and override.startswith("CUT"):
                    data = data[:int(override[3:])]
                    self.transcript.append(b"S: <%d bytes, cut>" % len(data))
                    conn.sendall(data)
                    return
                self.transcript.append(b"S: <%d bytes>" % len(data))
                conn.sendall(data)
            elif verb in ("ACKS", "ACKD", "NACK"):
                if verb == "ACKD" and size_of(current):
                    deleted.add(current)
                if verb != "NACK":
                    current += 1
                say("=%d" % size_of(current))
            elif verb == "QUIT":
                if folder in self.folders:
                    self.folders[folder] = [m for i, m in enumerate(self.folders[folder], 1)
                                            if i not in deleted]
                say("+ bye")
                return
            else:
                say("- unknown command")
