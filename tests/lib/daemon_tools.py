"""Helpers for the pullbox prompt and daemon tests: a pseudo-terminal that
is the controlling terminal of the program, a POP3 server that records the
passwords it is given, and process facts from /proc.

    srv = RecordingPop3(); srv.start()
    t = PtyProgram([pullbox, "-p", "pop3", "-P", str(srv.port), "127.0.0.1"], env)
    t.expect(b"Enter password for fred@127.0.0.1: ")
    t.echo_on()   -> False while the prompt waits
    t.send(b"secret\\n"); t.wait() -> exit status
    srv.passwords -> ["secret"]
"""

import ctypes
import fcntl
import os
import select
import signal
import termios
import threading
import time

from pbtest import listening_socket


class RecordingPop3:
    """A POP3 server on 127.0.0.1 that takes every login, records USER and
    PASS, and has no mail (STAT 0 0).  `passwords` lists what PASS carried."""

    def __init__(self):
        self.sock = listening_socket("127.0.0.1", 0, backlog=16)
        self.port = self.sock.getsockname()[1]
        self.users, self.passwords = [], []
        self._lock = threading.Lock()
        self._thread = None
        self._stop = False

    def start(self):
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def _serve(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._session, args=(conn,), daemon=True).start()

    def _session(self, conn):
        with conn:
            conn.settimeout(30)
            f = conn.makefile("rb")
            try:
                conn.sendall(b"+OK ready\r\n")
                for line in f:
                    word, _, arg = line.rstrip(b"\r\n").partition(b" ")
                    word = word.upper()
                    with self._lock:
                        if word == b"USER":
                            self.users.append(arg.decode("latin-1"))
                        elif word == b"PASS":
                            self.passwords.append(arg.decode("latin-1"))
                    if word == b"STAT":
                        conn.sendall(b"+OK 0 0\r\n")
                    elif word == b"QUIT":
                        conn.sendall(b"+OK bye\r\n")
                        return
                    elif word in (b"USER", b"PASS", b"LAST", b"NOOP"):
                        conn.sendall(b"+OK\r\n")
                    else:
                        conn.sendall(b"-ERR unknown\r\n")
            except OSError:
                return

    def stop(self):
        self._stop = True
        self.sock.close()


class PtyProgram:
    """Runs a program as leader of a new session whose controlling terminal
    is a fresh pseudo-terminal: its /dev/tty and its standard streams are
    the terminal.  The test keeps both ends, so the terminal modes can be
    read at any time, also after the program has ended."""

    def __init__(self, argv, env, cwd=None, type_ahead=b"", stdin_path=None):
        """`stdin_path`: standard input comes from this file instead of the
        terminal, which stays the controlling terminal and the output."""
        self.master, self.slave = os.openpty()
        self.output = b""
        pid = os.fork()
        if pid == 0:  # pragma: no cover - the child
            try:
                os.close(self.master)
                os.setsid()
                fcntl.ioctl(self.slave, termios.TIOCSCTTY, 0)
                for fd in (0, 1, 2):
                    os.dup2(self.slave, fd)
                if self.slave > 2:
                    os.close(self.slave)
                if stdin_path:
                    fd = os.open(stdin_path, os.O_RDONLY)
                    os.dup2(fd, 0)
                    os.close(fd)
                if cwd:
                    os.chdir(cwd)
                os.execve(argv[0], argv, env)
            finally:
                os._exit(127)
        self.pid = pid
        self.status = None
        if type_ahead:
            # Lands in the terminal's input queue before the prompt exists.
            os.write(self.master, type_ahead)

    def send(self, data):
        os.write(self.master, data)

    def read_some(self, timeout):
        r, _, _ = select.select([self.master], [], [], timeout)
        if not r:
            return b""
        try:
            data = os.read(self.master, 4096)
        except OSError:
            return b""
        self.output += data
        return data

    def expect(self, text, timeout=20):
        """Reads until `text` has appeared in the output; returns the output
        up to and including it (and keeps the rest)."""
        end = time.monotonic() + timeout
        while text not in self.output:
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("%r not seen; output so far %r" % (text, self.output))
            self.read_some(min(left, 0.2))
        i = self.output.index(text) + len(text)
        seen, self.output = self.output[:i], self.output[i:]
        return seen

    def lflag(self):
        return termios.tcgetattr(self.slave)[3]

    def echo_on(self):
        return bool(self.lflag() & termios.ECHO)

    def wait_echo(self, on, timeout=10):
        end = time.monotonic() + timeout
        while self.echo_on() != on and time.monotonic() < end:
            time.sleep(0.01)
        return self.echo_on() == on

    def wait(self, timeout=30):
        """Exit status (or minus the signal number) of the program."""
        end = time.monotonic() + timeout
        while self.status is None:
            pid, st = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(st)
                break
            if time.monotonic() > end:
                self.kill()
                raise AssertionError("program did not end; output %r" % self.output)
            self.read_some(0.05)
        while self.read_some(0.05):
            pass
        return self.status

    def kill(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                self.status = os.waitstatus_to_exitcode(os.waitpid(self.pid, 0)[1])
            except (ProcessLookupError, ChildProcessError):
                pass

    def close(self):
        self.kill()
        for fd in (self.master, self.slave):
            try:
                os.close(fd)
            except OSError:
                pass


PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Makes this process the reaper of its orphaned descendants, so that a
    daemon started from here can be waited for like a child."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def wait_exit(pid, timeout=20):
    """Exit status (or minus the signal number) of child `pid`, or None when
    it has not ended within `timeout` seconds."""
    end = time.monotonic() + timeout
    while True:
        got, st = os.waitpid(pid, os.WNOHANG)
        if got:
            return os.waitstatus_to_exitcode(st)
        if time.monotonic() > end:
            return None
        time.sleep(0.02)


def reap_orphans():
    """Collects whatever descendants have ended (as a subreaper)."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def proc_stat(pid):
    """(parent pid, session id, controlling terminal number) from /proc."""
    with open("/proc/%d/stat" % pid) as f:
        text = f.read()
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[1]), int(fields[3]), int(fields[4])


def fd_target(pid, fd):
    try:
        return os.readlink("/proc/%d/fd/%d" % (pid, fd))
    except OSError:
        return None


def alive(pid):
    """True while `pid` exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return False
    return text[text.rindex(")") + 2] != "Z"
