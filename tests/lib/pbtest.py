"""Shared helpers for the pullbox integration tests.

    home = Home(rc="poll mail.example proto pop3 user fred password secret\n")
    sink = AiosmtpdSink(); sink.start()         # real SMTP server, port 25 of 127.x.y.z
    r = run_pullbox(["-v", "-S", sink.addr, "127.0.0.1"], home)
    sink.messages()  -> [(envelope dict, data bytes), ...]
    sink.stop(); home.cleanup()

Test classes build on HomeCase (a fresh Home and Maildir path per test) or
DovecotCase (that, and a private Dovecot for the class):

    class Fetch(DovecotCase):
        USERS = {"fred": "secret"}
        DOVECOT = {"enable_last": True}         # keyword arguments of Dovecot
        def test_it(self):
            self.dv.put("fred", b"Subject: hi\n\nbody\n")
            self.write_entry("pop3", mda=procmail_template(self.maildir))
            r = run_pullbox([], self.home)      # self.delivered() -> [message]
            sink = self.start_sink(ScriptedSink({"RCPT": "451 later"}))
            self.write_entry("imap", server="localhost")  # forwarded to sink.addr

Every helper keeps to its own temporary directory, so test files can run
side by side.
"""

import json
import os
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import dovecot

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"


def pullbox_path():
    path = os.environ.get("PULLBOX")
    if not path:
        raise RuntimeError("PULLBOX is not set: run the tests through ctest")
    return path


def tls_build():
    """Whether the pullbox under test was built with TLS: PULLBOX_TLS in the
    environment when set, otherwise the build directory's CMake cache."""
    value = os.environ.get("PULLBOX_TLS")
    if value is None:
        cache = os.path.join(os.environ.get("ORRERY_BUILD_DIR", ""), "CMakeCache.txt")
        try:
            with open(cache) as f:
                for line in f:
                    if line.startswith("PULLBOX_TLS:"):
                        value = line.strip().split("=", 1)[1]
        except OSError:
            value = ""
    return (value or "").upper() in ("ON", "1", "TRUE", "YES")


def random_loopback(port=25, tries=200):
    """A 127.x.y.z address (never 127.0.0.1) whose `port` is free to bind."""
    rng = random.SystemRandom()
    for _ in range(tries):
        addr = "127.%d.%d.%d" % (rng.randint(1, 254), rng.randint(0, 255), rng.randint(1, 254))
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            s.bind((addr, port))
            return addr
        except OSError:
            continue
        finally:
            s.close()
    raise RuntimeError("no free loopback address for port %d" % port)


def free_port(addr="127.0.0.1"):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((addr, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def listening_socket(addr="127.0.0.1", port=0, backlog=8):
    """A TCP socket listening on addr:port (port 0: a free one), with
    SO_REUSEADDR so that a test server can be restarted on its port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((addr, port))
        s.listen(backlog)
    except OSError:
        s.close()
        raise
    return s


def rc_entry(server, proto, port, user="fred", password="secret", mda=None, options=""):
    """One run-control entry (quoted values, so any text goes)."""
    text = 'server %s proto %s' % (server, proto)
    if port:
        text += ' port %d' % port
    text += ' user "%s" password "%s"' % (user, password)
    if mda:
        text += ' mda "%s"' % mda
    return text + (" " + options if options else "") + "\n"


class Home:
    """A temporary home directory with an optional run-control file, and a
    private TMPDIR (where the lock file goes)."""

    def __init__(self, rc=None, mode=0o600, name=".pullboxrc", user="fred"):
        self.dir = tempfile.mkdtemp(prefix="pbhome-")
        os.chmod(self.dir, 0o755)
        self.tmpdir = os.path.join(self.dir, "tmp")
        os.mkdir(self.tmpdir)
        self.user = user
        self.rcfile = os.path.join(self.dir, name)
        if rc is not None:
            self.write_rc(rc, mode)

    def write_rc(self, text, mode=0o600):
        with open(self.rcfile, "wb") as f:
            f.write(text.encode() if isinstance(text, str) else text)
        os.chmod(self.rcfile, mode)

    def env(self, **extra):
        env = dict(os.environ)
        env.update(HOME=self.dir, USER=self.user, LOGNAME=self.user, TMPDIR=self.tmpdir)
        env.update({k: str(v) for k, v in extra.items()})
        return env

    def lockfile(self):
        return os.path.join(self.tmpdir, "pullbox-%s-%s" % (socket.gethostname(), self.user))

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def run_pullbox(args, home, timeout=60, input=None, argv0=None, **env):
    """Runs pullbox once (as argv0, when given, in argument 0); returns a
    subprocess.CompletedProcess with bytes stdout and stderr."""
    exe = pullbox_path()
    cmd = [argv0 or exe] + list(args)
    return subprocess.run(cmd, executable=exe, env=home.env(**env), input=input,
                          capture_output=True, timeout=timeout, cwd=home.dir)


AIOSMTPD_SINK = r'''
import asyncio, json, os, signal, sys, itertools
from aiosmtpd.controller import Controller
class Store:
    def __init__(self, outdir):
        self.outdir, self.n = outdir, itertools.count(1)
    async def handle_DATA(self, server, sess, envelope):
        base = os.path.join(self.outdir, "%04d" % next(self.n))
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".json", "w") as f:
            json.dump({"helo": sess.host_name, "mail_from": envelope.mail_from,
                       "rcpt_tos": envelope.rcpt_tos}, f)
        return "250 OK"
addr, port, outdir = sys.argv[1], int(sys.argv[2]), sys.argv[3]
c = Controller(Store(outdir), hostname=addr, port=port)
c.start()
print("ready", flush=True)
signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
try:
    signal.pause()
finally:
    c.stop()
'''


class _Sink:
    def __init__(self, addr=None, port=25):
        self.addr = addr or random_loopback(port)
        self.port = port
        self.outdir = tempfile.mkdtemp(prefix="smtpsink-")
        self.proc = None

    def _wait_ready(self):
        line = self.proc.stdout.readline()
        if not line.startswith(b"ready"):
            self.stop()
            raise RuntimeError("SMTP sink did not start: %r" % line)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()
        self.proc = None

    def messages(self):
        """[(envelope, data)] in arrival order; envelope has helo, mail_from, rcpt_tos."""
        out = []
        for name in sorted(os.listdir(self.outdir)):
            if name.endswith(".eml"):
                base = os.path.join(self.outdir, name[:-4])
                with open(base + ".json") as f:
                    env = json.load(f)
                env.setdefault("rcpt_tos", env.get("rcpt_to", []))
                with open(base + ".eml", "rb") as f:
                    out.append((env, f.read()))
        return out

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.outdir, ignore_errors=True)


class AiosmtpdSink(_Sink):
    """A real SMTP server (aiosmtpd) on port 25 of its own loopback address."""

    def start(self):
        script = os.path.join(self.outdir, "sink.py")
        with open(script, "w") as f:
            f.write(AIOSMTPD_SINK)
        self.proc = subprocess.Popen([SYSTEM_PYTHON, script, self.addr, str(self.port), self.outdir],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._wait_ready()
        return self


class ScriptedSink(_Sink):
    """The stdlib sink with failure injection: replies={"RCPT": "451 later",
    "DATA#2": "CLOSE"}; see smtp_sink.py.  transcript() gives its log."""

    def __init__(self, replies=None, **kw):
        super().__init__(**kw)
        self.replies = replies or {}

    def start(self):
        cmd = [SYSTEM_PYTHON, os.path.join(HERE, "smtp_sink.py"), "--out", self.outdir,
               "--addr", self.addr, "--port", str(self.port)]
        for verb, text in self.replies.items():
            cmd += ["--reply", "%s=%s" % (verb, text)]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._wait_ready()
        return self

    def transcript(self):
        try:
            with open(os.path.join(self.outdir, "transcript.log"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""


def maildir_messages(path):
    """Contents of every message in a Maildir (new/ and cur/), sorted by name."""
    out = []
    for sub in ("new", "cur"):
        d = os.path.join(path, sub)
        if os.path.isdir(d):
            for name in sorted(os.listdir(d)):
                with open(os.path.join(d, name), "rb") as f:
                    out.append(f.read())
    return out


def procmail_template(maildir):
    """An MDA template delivering into `maildir` (created when missing)."""
    return "/usr/bin/procmail -m DEFAULT=%s/ /dev/null" % maildir.rstrip("/")


def wait_for(predicate, timeout=10.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def start_dovecot(add_cleanup, users, prefix="dv-", **options):
    """A started private Dovecot in a temporary directory of its own.  Its
    stop and the removal of the directory are handed to add_cleanup (a
    test's addCleanup, a class's addClassCleanup, unittest.addModuleCleanup),
    so they happen even when the start fails.  options go to Dovecot."""
    root = tempfile.mkdtemp(prefix=prefix)
    add_cleanup(shutil.rmtree, root, ignore_errors=True)
    dv = dovecot.Dovecot(root, users, **options)
    add_cleanup(dv.stop)
    dv.start()
    return dv


class HomeCase(unittest.TestCase):
    """Each test gets a fresh Home (self.home, removed after the test) and
    the path of a Maildir in it (self.maildir, not created)."""

    def setUp(self):
        super().setUp()
        self.home = Home()
        self.addCleanup(self.home.cleanup)
        self.maildir = os.path.join(self.home.dir, "Maildir")

    def delivered(self):
        """The messages delivered into self.maildir."""
        return maildir_messages(self.maildir)

    def start_sink(self, sink):
        """Starts an SMTP sink that is cleaned up after the test."""
        self.addCleanup(sink.cleanup)
        return sink.start()


class DovecotCase(HomeCase):
    """HomeCase with one private Dovecot (self.dv) for the whole class,
    serving USERS ({name: password}); DOVECOT holds further keyword
    arguments of Dovecot.  Every user's mailbox is emptied before each test."""

    USERS = {"fred": "secret"}
    DOVECOT = {}
    PREFIX = "dv-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dv = start_dovecot(cls.addClassCleanup, cls.USERS, cls.PREFIX, **cls.DOVECOT)

    def setUp(self):
        super().setUp()
        for user in self.USERS:
            self.dv.clear(user)

    def port(self, proto):
        """The Dovecot port of a protocol (POP3 serves "pop3" and "apop")."""
        return self.dv.imap_port if proto == "imap" else self.dv.pop3_port

    def entry(self, proto, server="127.0.0.1", port=None, **fields):
        """A run-control entry for the Dovecot (or for `port`, a proxy in
        front of it); fields as rc_entry takes them."""
        return rc_entry(server, proto, port or self.port(proto), **fields)

    def write_entry(self, proto, **kw):
        """Makes entry(proto, **kw) the whole run-control file."""
        self.home.write_rc(self.entry(proto, **kw))
