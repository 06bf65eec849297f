"""Reaching the servers: IPv6 addresses, names with several addresses tried
in turn, and the lines that say what could not be found or reached."""

import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import pbtest
from protocols_peers import ScriptedServer

MSG = b"From: a@b.test\nSubject: over IPv6\n\nfirst line\n.dot line\n"


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@unittest.skipUnless(ipv6_loopback(), "no IPv6 loopback here")
class Ipv6(pbtest.DovecotCase):
    PREFIX = "pbconnect-v6-"
    DOVECOT = {"addresses": ("::1",)}

    def test_ipv6_literal_as_server_name(self):
        for proto in ("pop3", "imap"):
            with self.subTest(proto):
                self.dv.clear("fred")
                shutil.rmtree(self.maildir, ignore_errors=True)
                self.dv.put("fred", MSG)
                self.home.write_rc(self.entry(proto, server="::1",
                                              mda=pbtest.procmail_template(self.maildir)))
                r = pbtest.run_pullbox([], self.home)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.delivered(), [MSG])
                self.assertIn(b"1 message from ::1.\n", r.stderr)
                self.assertEqual(self.dv.contents("fred"), [])


def in_mount_namespace(hosts_text, name="dual.test"):
    """A command prefix that runs a program with hosts_text as /etc/hosts,
    in a mount namespace of its own; None where this machine cannot."""
    if shutil.which("unshare") is None:
        return None
    d = tempfile.mkdtemp(prefix="pbhosts-")
    path = os.path.join(d, "hosts")
    with open(path, "w") as f:
        f.write(hosts_text)
    os.chmod(d, 0o755)
    os.chmod(path, 0o644)
    prefix = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', path]
    probe = subprocess.run(prefix + ["getent", "ahosts", name], capture_output=True)
    if probe.returncode != 0:
        shutil.rmtree(d, ignore_errors=True)
        return None
    order = [l.split()[0] for l in probe.stdout.decode().splitlines() if "STREAM" in l]
    return prefix, order, d


class Reaching(pbtest.DovecotCase):
    PREFIX = "pbconnect-dv-"

    def test_name_with_an_unreachable_address_first(self):
        # dual.test has ::1 (where nothing listens on the Dovecot's port)
        # and 127.0.0.1 (the Dovecot).
        ns = in_mount_namespace("::1 dual.test\n127.0.0.1 dual.test\n")
        if ns is None:
            self.skipTest("no mount namespace for a private hosts file here")
        prefix, order, d = ns
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        if order != ["::1", "127.0.0.1"]:
            self.skipTest("this resolver orders the addresses %s" % order)
        with socket.socket(socket.AF_INET6) as s:
            if s.connect_ex(("::1", self.dv.pop3_port)) == 0:
                self.skipTest("something listens on [::1]:%d" % self.dv.pop3_port)
        for args in ([], ["-v"]):
            with self.subTest(args=args):
                self.dv.clear("fred")
                shutil.rmtree(self.maildir, ignore_errors=True)
                self.dv.put("fred", MSG)
                self.home.write_rc(self.entry("pop3", server="dual.test",
                                              mda=pbtest.procmail_template(self.maildir)))
                r = subprocess.run(prefix + [pbtest.pullbox_path()] + args, env=self.home.env(),
                                   cwd=self.home.dir, capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.delivered(), [MSG])
                refused = (b"pullbox, connecting to host dual.test [::1] port %d: "
                           b"Connection refused\n" % self.dv.pop3_port)
                # The failed attempt is only worth a line in the trace.
                if args:
                    self.assertIn(refused, r.stderr)
                else:
                    self.assertNotIn(b"connecting to host", r.stderr)

    def test_each_address_gets_the_time_out_of_its_own(self):
        # slow.test has first an address where connection requests go
        # unanswered (a listener with a full queue) and then a scripted
        # server's: after the entry's time-out the second one is tried.
        # The resolver puts the address nearer to 127.0.0.1 first.
        for n in range(2, 255):
            hole_addr = "127.0.0.%d" % n
            try:
                hole = pbtest.listening_socket(hole_addr, 110, backlog=0)
                break
            except OSError:
                continue
        else:
            self.skipTest("no free 127.0.0.N for port 110")
        self.addCleanup(hole.close)
        silent = False
        for _ in range(4):
            s = socket.socket()
            self.addCleanup(s.close)
            s.settimeout(0.3)
            try:
                s.connect((hole_addr, 110))
            except socket.timeout:
                silent = True
                break
        if not silent:
            self.skipTest("a full listen queue does not drop connection requests here")

        def pop3(s):
            s.send(b"+OK ready\r\n")
            for command, reply in ((b"USER fred", b"+OK"), (b"PASS secret", b"+OK"),
                                   (b"STAT", b"+OK 1 %d" % len(MSG)), (b"LAST", b"-ERR no")):
                s.expect(command)
                s.send(reply + b"\r\n")
            s.expect(b"RETR 1")
            s.send(b"+OK\r\n" + MSG.replace(b"\n.", b"\n..").replace(b"\n", b"\r\n") +
                   b".\r\n")
            s.expect(b"DELE 1")
            s.send(b"+OK\r\n")
            s.expect(b"QUIT")
            s.send(b"+OK\r\n")
        srv = ScriptedServer(pop3, addr=pbtest.random_loopback(110), port=110, connections=2)
        self.addCleanup(srv.stop)
        srv.start()
        ns = in_mount_namespace("%s slow.test\n%s slow.test\n" % (srv.addr, hole_addr),
                                "slow.test")
        if ns is None:
            self.skipTest("no mount namespace for a private hosts file here")
        prefix, order, d = ns
        self.addCleanup(shutil.rmtree, d, ignore_errors=True)
        if order != [hole_addr, srv.addr]:
            self.skipTest("this resolver orders the addresses %s" % order)
        self.home.write_rc('server slow.test proto pop3 timeout 2 user "fred" password "secret"'
                           ' mda "%s"\n' % pbtest.procmail_template(self.maildir))
        for args in ([], ["-v"]):
            with self.subTest(args=args):
                shutil.rmtree(self.maildir, ignore_errors=True)
                t0 = time.monotonic()
                r = subprocess.run(prefix + [pbtest.pullbox_path()] + args, env=self.home.env(),
                                   cwd=self.home.dir, capture_output=True, timeout=60)
                took = time.monotonic() - t0
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.delivered(), [MSG])
                self.assertGreaterEqual(took, 1.9)
                self.assertLess(took, 10, r.stderr)
                timed_out = (b"pullbox, connecting to host slow.test [%s] port 110: "
                             b"Connection timed out\n" % hole_addr.encode())
                if args:
                    self.assertIn(timed_out, r.stderr)
                else:
                    self.assertNotIn(b"connecting to host", r.stderr)
        srv.wait()

    def test_what_cannot_be_found_or_reached_is_named(self):
        closed = pbtest.free_port()
        sink_addr = pbtest.random_loopback(25)      # nothing listens there
        cases = [
            # (entry, status, line)
            (pbtest.rc_entry("no-such-host.invalid", "pop3", 110), 2,
             b"pullbox: cannot find host no-such-host.invalid: "),
            (pbtest.rc_entry("127.0.0.1", "imap", closed), 2,
             b"pullbox, connecting to host 127.0.0.1 port %d: Connection refused\n" % closed),
            (self.entry("pop3", options="smtphost no-such-host.invalid"), 9,
             b"pullbox: cannot find host no-such-host.invalid: "),
            (self.entry("pop3", options="smtphost " + sink_addr), 9,
             b"pullbox, connecting to host %s port 25: Connection refused\n" % sink_addr.encode()),
        ]
        for rc, status, line in cases:
            with self.subTest(rc=rc):
                self.dv.clear("fred")
                self.dv.put("fred", MSG)
                self.home.write_rc(rc)
                r = pbtest.run_pullbox([], self.home)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(line, r.stderr)
                errors = [l for l in r.stderr.splitlines() if l.startswith(b"pullbox")]
                self.assertEqual(len(errors), 1, r.stderr)
                # The resolver's reason, not an errno text.
                self.assertNotIn(b"Success", r.stderr)
                self.assertEqual(len(self.dv.contents("fred")), 1, "the message stays")


if __name__ == "__main__":
    unittest.main()
