"""Time-outs: a server or SMTP peer that stops answering ends that query
after the entry's `timeout`, with one line naming the host, and nothing
that was not delivered is deleted; the next host and the next poll are
served as usual.

The stalling peers are scripted servers on loopback addresses of their
own; the host served after them is the private Dovecot."""

import os
import signal
import subprocess
import time

import pbtest
from daemon_tools import alive, become_subreaper, reap_orphans, wait_exit
from protocols_peers import ScriptedServer

ST_SOCKET, ST_SMTP = 2, 9
MSG = b"From: a@b.test\nSubject: after the stall\n\nbody\n"


def stall(s):
    """Takes every command and answers none."""
    s.rest()


def never_greets(s):
    stall(s)


def pop3_login(s):
    s.send(b"+OK ready\r\n")
    s.expect(b"USER fred")
    s.send(b"+OK\r\n")
    s.expect(b"PASS secret")
    s.send(b"+OK\r\n")


def stalls_inside_retr(s):
    pop3_login(s)
    s.expect(b"STAT")
    s.send(b"+OK 1 120\r\n")
    s.expect(b"LAST")
    s.send(b"-ERR no LAST\r\n")
    s.expect(b"RETR 1")
    s.send(b"+OK 120 octets\r\nFrom: a@b.test\r\nSubject: cut\r\n\r\nfirst line\r\n")
    stall(s)


def imap_untagged_for_ever(s):
    s.send(b"* OK IMAP4rev1 ready\r\n")
    s.expect(b"a0001 LOGIN")
    try:
        while True:            # each line well within the time-out, no tag ever
            s.send(b"* OK still thinking\r\n")
            time.sleep(0.1)
    except OSError:
        pass


def pop3_one_message(s):
    """A server whose message goes to the SMTP peer that then stalls."""
    pop3_login(s)
    s.expect(b"STAT")
    s.send(b"+OK 1 40\r\n")
    s.expect(b"LAST")
    s.send(b"+OK 0\r\n")
    s.expect(b"RETR 1")
    s.send(b"+OK\r\nFrom: a@b.test\r\nSubject: s\r\n\r\nbody\r\n.\r\n")
    s.expect(b"QUIT")
    s.send(b"+OK bye\r\n")
    s.rest()


def smtp_stalls_at_end_of_data(s):
    s.send(b"220 sink ready\r\n")
    while True:
        line = s.readline()
        if line is None:
            return
        if line == b"DATA":
            s.send(b"354 go on\r\n")
            while s.readline() not in (b".", None):
                pass
            stall(s)            # the end of data is never answered
            return
        s.send(b"250 ok\r\n")


def entry(server, proto, port, timeout, user_options="", mda=None):
    """An entry with a time-out (a server option, before the user's)."""
    text = 'server %s proto %s port %d timeout %d user "fred" password "secret"' % (
        server, proto, port, timeout)
    if mda:
        text += ' mda "%s"' % mda
    return text + (" " + user_options if user_options else "") + "\n"


class TimeOut(pbtest.DovecotCase):
    PREFIX = "pbtimeout-dv-"

    def stalled_server(self, script, port, connections=2):
        srv = ScriptedServer(script, addr=pbtest.random_loopback(port), port=port,
                             connections=connections)
        self.addCleanup(srv.stop)
        return srv.start()

    def good_entry(self):
        return self.entry("pop3", mda=pbtest.procmail_template(self.maildir))

    def test_stalled_peer_ends_its_query_and_the_next_host_is_served(self):
        # (peer, protocol, listening port, status, what the line says, SMTP)
        cases = [
            ("never greets", never_greets, "pop3", 110, ST_SOCKET, b"no answer from", False),
            ("stall inside RETR", stalls_inside_retr, "pop3", 110, ST_SOCKET,
             b"no answer from", False),
            ("IMAP untagged lines for ever", imap_untagged_for_ever, "imap", 143, ST_SOCKET,
             b"did not end within 2 seconds", False),
            ("SMTP stalls at the end of data", smtp_stalls_at_end_of_data, "pop3", 25, ST_SMTP,
             b"no answer from", True),
        ]
        for name, script, proto, port, status, said, smtp in cases:
            with self.subTest(name):
                self.dv.clear("fred")
                for sub in ("new", "cur"):
                    d = os.path.join(self.maildir, sub)
                    for f in os.listdir(d) if os.path.isdir(d) else []:
                        os.unlink(os.path.join(d, f))
                self.dv.put("fred", MSG)
                peer = self.stalled_server(script, port)
                if smtp:
                    server = self.stalled_server(pop3_one_message, 110)
                    stalled = entry(server.addr, "pop3", 110, 2, "smtphost " + peer.addr)
                else:
                    server = peer
                    stalled = entry(peer.addr, proto, port, 2,
                                    mda=pbtest.procmail_template(self.maildir))
                # The stalled host, the good one, the stalled one again: the
                # run's status is the last query's.
                self.home.write_rc(stalled + self.good_entry() + stalled)
                t0 = time.monotonic()
                r = pbtest.run_pullbox([], self.home, timeout=60)
                took = time.monotonic() - t0
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertGreaterEqual(took, 3.9, "two queries that waited 2 s each")
                self.assertLess(took, 15, r.stderr)
                lines = [l for l in r.stderr.splitlines() if b"giving up" in l]
                self.assertEqual(len(lines), 2, r.stderr)
                for l in lines:
                    self.assertIn(said, l)
                    self.assertIn(peer.addr.encode(), l)
                self.assertNotIn(b"ended the connection", r.stderr)
                # The next host was served; nothing was deleted where the
                # delivery did not finish.
                self.assertEqual(len(self.delivered()), 1, r.stderr)
                self.assertIn(b"Subject: after the stall", self.delivered()[0])
                server.wait()
                self.assertFalse([c for c in server.commands if c.startswith(b"DELE")],
                                 server.commands)

    def test_slow_but_steady_message_is_not_cut(self):
        # The message takes longer than the time-out, but no wait inside it
        # does: it arrives whole, and the replies after it get their own
        # time.
        lines = [b"line %d of a slow message" % i for i in range(14)]
        text = b"From: a@b.test\r\nSubject: slow\r\n\r\n" + b"".join(l + b"\r\n" for l in lines)

        def slow(s):
            pop3_login(s)
            s.expect(b"STAT")
            s.send(b"+OK 1 %d\r\n" % len(text))
            s.expect(b"LAST")
            s.send(b"+OK 0\r\n")
            s.expect(b"RETR 1")
            s.send(b"+OK\r\n")
            for line in text.split(b"\r\n")[:-1]:
                s.send(line + b"\r\n")
                time.sleep(0.25)
            s.send(b".\r\n")
            s.expect(b"DELE 1")
            s.send(b"+OK\r\n")
            s.expect(b"QUIT")
            s.send(b"+OK\r\n")
        srv = self.stalled_server(slow, 110, connections=1)
        self.home.write_rc(entry(srv.addr, "pop3", 110, 2,
                                 mda=pbtest.procmail_template(self.maildir)))
        t0 = time.monotonic()
        r = pbtest.run_pullbox([], self.home)
        self.assertGreater(time.monotonic() - t0, 3, "the message took longer than the time-out")
        self.assertEqual(r.returncode, 0, r.stderr)
        srv.wait()
        self.assertEqual(self.delivered(), [text.replace(b"\r\n", b"\n")])

    def test_timeout_zero_waits_for_a_slow_server(self):
        def slow(s):
            time.sleep(2.5)
            pop3_login(s)
            s.expect(b"STAT")
            s.send(b"+OK 0 0\r\n")
            s.expect(b"QUIT")
            s.send(b"+OK\r\n")
        srv = self.stalled_server(slow, 110, connections=1)
        self.home.write_rc(entry(srv.addr, "pop3", 110, 0))
        r = pbtest.run_pullbox([], self.home)
        self.assertEqual(r.returncode, 1, r.stderr)      # no mail, after the wait
        srv.wait()


class DaemonTimeOut(pbtest.DovecotCase):
    PREFIX = "pbtimeout-dd-"

    @classmethod
    def setUpClass(cls):
        become_subreaper()
        super().setUpClass()

    def test_daemon_goes_on_with_the_next_host_and_the_next_poll(self):
        srv = ScriptedServer(never_greets, addr=pbtest.random_loopback(110), port=110,
                             connections=1000)
        self.addCleanup(srv.stop)
        srv.start()
        log = os.path.join(self.home.dir, "pb.log")
        self.home.write_rc(entry(srv.addr, "pop3", 110, 2) +
                           self.entry("pop3", mda=pbtest.procmail_template(self.maildir)))
        self.dv.put("fred", MSG)
        starter = subprocess.run([pbtest.pullbox_path(), "-d", "1", "-L", log],
                                 env=self.home.env(), cwd=self.home.dir, capture_output=True,
                                 timeout=20, start_new_session=True)
        self.assertEqual(starter.returncode, 0, starter.stderr)
        self.assertTrue(pbtest.wait_for(lambda: os.path.exists(self.home.lockfile()), 10))
        with open(self.home.lockfile()) as f:
            pid = int(f.read().strip())

        def cleanup():
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
                wait_exit(pid, 10)
            reap_orphans()
        self.addCleanup(cleanup)

        def log_text():
            with open(log, "rb") as f:
                return f.read()
        self.assertTrue(pbtest.wait_for(lambda: len(self.delivered()) == 1, 20), log_text())
        # A later poll: the stalled host times out again, and new mail on
        # the next host still arrives.
        self.dv.put("fred", MSG.replace(b"after", b"second poll, after"))
        self.assertTrue(pbtest.wait_for(lambda: len(self.delivered()) == 2, 20), log_text())
        self.assertGreaterEqual(log_text().count(b"pullbox: no answer from %s for 2 seconds"
                                                 % srv.addr.encode()), 2, log_text())
        os.kill(pid, signal.SIGTERM)
        wait_exit(pid, 20)


if __name__ == "__main__":
    import unittest
    unittest.main()
