"""The record of delivered messages against a private Dovecot: keep on a
POP3 server without LAST, connections cut after a delivery, a new
UIDVALIDITY, record files that must not be used, and (scripted) a server
that refuses UIDL."""

import os
import shutil
import subprocess
import unittest

import pbtest
from fault_proxy import FaultProxy
from protocols_peers import ScriptedServer, subjects

RECORD = ".pullbox-delivered"


def message(n):
    return b"From: alice@example.org\nSubject: m%d\nMessage-ID: <m%d@example.org>\n\nbody %d\n" % (
        n, n, n)


def record_ids(home):
    """The identities in the record file, all accounts together."""
    with open(os.path.join(home.dir, RECORD), "rb") as f:
        return [l[3:] for l in f.read().splitlines() if l.startswith(b"id ")]


class RecordCase(pbtest.DovecotCase):
    def fill(self, n):
        for i in range(1, n + 1):
            self.dv.put("fred", message(i))

    def doveadm(self, *args):
        subprocess.run(["doveadm", "-c", self.dv.conf] + list(args), check=True,
                       capture_output=True)

    def run_entry(self, proto, options, port=None, sink=None, args=()):
        if sink:
            self.write_entry(proto, port=port, options=options + ' smtphost "%s"' % sink.addr)
        else:
            self.write_entry(proto, port=port, options=options,
                             mda=pbtest.procmail_template(self.maildir))
        return pbtest.run_pullbox(list(args), self.home)

    def got(self, sink=None):
        """Subjects delivered so far, sorted."""
        msgs = [m for _, m in sink.messages()] if sink else self.delivered()
        return sorted(subjects(msgs))

    def left(self):
        return sorted(subjects(self.dv.contents("fred")))


class Pop3Record(RecordCase):
    DOVECOT = {"enable_last": False}     # Dovecot's default: LAST refused
    PREFIX = "dv-rec-pop3-"

    def test_keep_without_last_delivers_each_message_once(self):
        # No uidl keyword: keep on a server without LAST needs the record.
        self.fill(3)
        for run in range(3):
            r = self.run_entry("pop3", "keep", args=["-v"])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(self.got(), ["m1", "m2", "m3"], "run %d" % (run + 1))
            self.assertIn(b"> LAST\n-ERR", r.stderr)
            self.assertIn(b"> UIDL\n+OK", r.stderr)
        self.assertEqual(self.left(), ["m1", "m2", "m3"])
        st = os.stat(os.path.join(self.home.dir, RECORD))
        self.assertEqual(st.st_mode & 0o777, 0o600)

        # One message more, one gone: only the new one is delivered, and the
        # record forgets the one the server no longer lists.
        self.dv.put("fred", message(4))
        self.doveadm("expunge", "-u", "fred", "mailbox", "INBOX", "subject", "m1")
        self.assertEqual(self.left(), ["m2", "m3", "m4"])
        r = self.run_entry("pop3", "keep", args=["-v"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"message 1 was delivered before\n", r.stderr)
        self.assertIn(b"message 2 was delivered before\n", r.stderr)
        self.assertEqual(self.got(), ["m1", "m2", "m3", "m4"])
        self.assertEqual(len(record_ids(self.home)), 3)

    def test_cut_after_delivery_then_clean_run(self):
        # Each cut comes after a message was handed on and recorded, before
        # the server committed its deletion; the clean run that follows
        # deletes what is left and delivers nothing twice.
        sink = self.start_sink(pbtest.AiosmtpdSink())
        rows = [  # command cut before, its occurrence, forwarded first, over SMTP
            (b"QUIT", 1, False, True),
            (b"QUIT", 1, True, False),
            (b"DELE", 2, False, False),
            (b"RETR", 3, False, True),
        ]
        for command, nth, forward, smtp in rows:
            with self.subTest(command=command, nth=nth, forward=forward):
                self.dv.clear("fred")
                shutil.rmtree(self.maildir, ignore_errors=True)
                before = len(sink.messages())
                self.fill(3)
                proxy = FaultProxy(self.dv.pop3_port, command=command, nth=nth, forward=forward)
                self.addCleanup(proxy.stop)
                r = self.run_entry("pop3", "uidl", port=proxy.port, sink=sink if smtp else None)
                self.assertTrue(proxy.fired)
                self.assertNotIn(r.returncode, (0, 1), r.stderr)
                # The server may have carried out the last command before the
                # cut: then nothing is left (status 1).  The clean runs go
                # through the same port (the proxy forwards them untouched).
                r = self.run_entry("pop3", "uidl", port=proxy.port, sink=sink if smtp else None)
                self.assertIn(r.returncode, (0, 1), r.stderr)
                got = sorted(subjects([m for _, m in sink.messages()[before:]])) if smtp \
                    else self.got()
                self.assertEqual(got, ["m1", "m2", "m3"])
                self.assertEqual(self.left(), [])
                r = self.run_entry("pop3", "uidl", port=proxy.port, sink=sink if smtp else None)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(record_ids(self.home), [])

    def test_record_that_cannot_be_used_ends_the_query_before_any_deletion(self):
        path = os.path.join(self.home.dir, RECORD)
        other = os.path.join(self.home.dir, "elsewhere")
        header = b"pullbox delivery record 1\n"

        def link():
            with open(other, "wb") as f:
                f.write(header)
            os.chmod(other, 0o600)
            os.symlink(other, path)

        def foreign():
            plain(header)
            os.chown(path, 65534, 65534)

        def plain(data, mode=0o600):
            with open(path, "wb") as f:
                f.write(data)
            os.chmod(path, mode)

        def hard_link():
            plain(header)
            os.link(path, other)

        rows = [
            ("link", link, " must not be a symbolic link"),
            ("hard link", hard_link, " must have no other links"),
            ("another user's", foreign, " must be owned by you"),
            ("unreadable", lambda: os.mkdir(path), ""),
            ("open to others", lambda: plain(header, 0o644), " must have no more than"),
            ("damaged", lambda: plain(header + b"garbage\n"), " is damaged at line 2"),
            ("cannot be written", lambda: os.mkdir(path + ".new"), ".new: Is a directory"),
        ]
        for name, plant, text in rows:
            with self.subTest(name):
                self.dv.clear("fred")
                self.fill(2)
                plant()
                r = self.run_entry("pop3", "uidl")
                self.assertEqual(r.returncode, 6, r.stderr)
                self.assertIn(b"pullbox: ", r.stderr)
                self.assertIn(path.encode(), r.stderr)
                self.assertIn(text.encode(), r.stderr)
                self.assertEqual(self.delivered(), [])
                self.assertEqual(self.left(), ["m1", "m2"])
                for p in (path, path + ".new", other):
                    if os.path.isdir(p) and not os.path.islink(p):
                        os.rmdir(p)
                    elif os.path.lexists(p):
                        os.unlink(p)


class ImapRecord(RecordCase):
    PREFIX = "dv-rec-imap-"

    def test_keep_with_record_ignores_lost_seen_flags(self):
        self.fill(2)
        for run in range(3):
            r = self.run_entry("imap", "uidl keep")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(self.got(), ["m1", "m2"])
            # Another client marks them unread: the record still knows.
            self.doveadm("flags", "remove", "-u", "fred", "\\Seen", "mailbox", "INBOX", "ALL")
        self.assertEqual(self.left(), ["m1", "m2"])

    def test_new_uidvalidity_forgets_the_folder_record(self):
        self.fill(2)
        r = self.run_entry("imap", "uidl keep")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.doveadm("flags", "remove", "-u", "fred", "\\Seen", "mailbox", "INBOX", "ALL")
        # The same UIDs in a new UIDVALIDITY are other messages.
        self.doveadm("mailbox", "update", "-u", "fred", "--uid-validity", "4242", "INBOX")
        r = self.run_entry("imap", "uidl keep", args=["-v"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"messages delivered before\n", r.stderr)
        self.assertEqual(self.got(), ["m1", "m1", "m2", "m2"])
        with open(os.path.join(self.home.dir, RECORD), "rb") as f:
            self.assertIn(b"\nscope 4242\n", f.read())

    def test_cut_after_delivery_then_clean_run(self):
        sink = self.start_sink(pbtest.AiosmtpdSink())
        rows = [  # command cut before, occurrence, forwarded first, over SMTP
            (b"STORE", 1, False, False),
            (b"STORE", 2, True, True),
            (b"EXPUNGE", 1, False, True),
            (b"LOGOUT", 1, False, False),
        ]
        for command, nth, forward, smtp in rows:
            with self.subTest(command=command, nth=nth, forward=forward):
                self.dv.clear("fred")
                shutil.rmtree(self.maildir, ignore_errors=True)
                before = len(sink.messages())
                self.fill(3)
                proxy = FaultProxy(self.dv.imap_port, command=command, nth=nth, forward=forward)
                self.addCleanup(proxy.stop)
                r = self.run_entry("imap", "uidl", port=proxy.port, sink=sink if smtp else None)
                self.assertTrue(proxy.fired)
                r = self.run_entry("imap", "uidl", port=proxy.port, sink=sink if smtp else None)
                self.assertIn(r.returncode, (0, 1), r.stderr)
                got = sorted(subjects([m for _, m in sink.messages()[before:]])) if smtp \
                    else self.got()
                self.assertEqual(got, ["m1", "m2", "m3"])
                self.assertEqual(self.left(), [])


def pop3_script(uidl_reply, last_reply, first=1):
    """A POP3 server with two messages (m<first> and the next); LAST and
    UIDL answered as given."""
    def script(s):
        s.send(b"+OK ready\r\n")
        while True:
            line = s.readline()
            if line is None:
                return
            verb = line.split(b" ")[0]
            if verb in (b"USER", b"PASS"):
                s.send(b"+OK\r\n")
            elif verb == b"STAT":
                s.send(b"+OK 2 100\r\n")
            elif verb == b"LAST":
                s.send(last_reply)
            elif verb == b"UIDL":
                s.send(uidl_reply)
            elif verb == b"RETR":
                n = int(line.split()[1]) + first - 1
                s.send(b"+OK\r\n" + message(n).replace(b"\n", b"\r\n") + b".\r\n")
            elif verb == b"DELE":
                s.send(b"+OK\r\n")
            elif verb == b"QUIT":
                s.send(b"+OK bye\r\n")
                return
            else:
                s.send(b"-ERR what\r\n")
    return script


class Scripted(pbtest.HomeCase):
    def converse(self, options, uidl_reply=b"-ERR Unknown command\r\n",
                 last_reply=b"-ERR Unknown command: LAST\r\n"):
        srv = ScriptedServer(pop3_script(uidl_reply, last_reply)).start()
        self.home.write_rc(pbtest.rc_entry("127.0.0.1", "pop3", srv.port, options=options,
                                           mda=pbtest.procmail_template(self.maildir)))
        r = pbtest.run_pullbox([], self.home)
        srv.wait()
        return r, [c.split(b" ")[0] for c in srv.commands]

    def test_uidl_refused_falls_back_with_one_line(self):
        r, commands = self.converse("uidl")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"pullbox: 127.0.0.1 refuses UIDL; no record of delivered messages is kept\n",
                      r.stderr)
        self.assertEqual(commands, [b"USER", b"PASS", b"STAT", b"LAST", b"UIDL", b"RETR", b"DELE",
                                    b"RETR", b"DELE", b"QUIT"])
        self.assertEqual(subjects(self.delivered()), ["m1", "m2"])
        self.assertFalse(os.path.exists(os.path.join(self.home.dir, RECORD)))

    def test_dialogue_without_the_record_is_unchanged(self):
        # keep on a server without LAST asks for UIDL, silently, and does
        # without the record when it is refused; without keep, or with a
        # LAST that answers, nothing asks.
        refused = b"-ERR Unknown command: LAST\r\n"
        for options, last, expected in (
                ("keep", refused,
                 [b"USER", b"PASS", b"STAT", b"LAST", b"UIDL", b"RETR", b"RETR", b"QUIT"]),
                ("keep", b"+OK 0\r\n",
                 [b"USER", b"PASS", b"STAT", b"LAST", b"RETR", b"RETR", b"QUIT"]),
                ("", refused,
                 [b"USER", b"PASS", b"STAT", b"LAST", b"RETR", b"DELE", b"RETR", b"DELE",
                  b"QUIT"])):
            with self.subTest(options=options, last=last):
                r, commands = self.converse(options, last_reply=last)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(commands, expected)
                self.assertNotIn(b"UIDL", r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.home.dir, RECORD)))

    def test_identities_the_server_repeats_are_not_trusted(self):
        # Both messages claim one identity: neither can count as delivered,
        # so both are delivered on every poll, as without the record.
        for _ in range(2):
            r, commands = self.converse("keep uidl", b"+OK\r\n1 same\r\n2 same\r\n.\r\n")
            self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(subjects(self.delivered())), ["m1", "m1", "m2", "m2"])

    def test_servers_on_one_host_keep_records_of_their_own(self):
        # Two servers on one address, other ports, giving the same UIDs to
        # other messages: those of the second are not taken as delivered
        # (and deleted unseen).
        uidl = b"+OK\r\n1 u1\r\n2 u2\r\n.\r\n"
        servers = [ScriptedServer(pop3_script(uidl, b"+OK 0\r\n", first)).start()
                   for first in (1, 3)]
        self.home.write_rc("".join(
            pbtest.rc_entry("127.0.0.1", "pop3", srv.port, options="uidl",
                            mda=pbtest.procmail_template(self.maildir)) for srv in servers))
        r = pbtest.run_pullbox([], self.home)
        for srv in servers:
            srv.wait()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sorted(subjects(self.delivered())), ["m1", "m2", "m3", "m4"])

    def test_identity_given_again_after_a_deletion_is_a_new_message(self):
        # A server may make its identities from the text: a message sent
        # again gets the identity of one delivered and deleted before.
        uidl = b"+OK\r\n1 h1\r\n2 h2\r\n.\r\n"
        srv = ScriptedServer(pop3_script(uidl, b"-ERR no LAST\r\n"), connections=2).start()
        self.home.write_rc(pbtest.rc_entry("127.0.0.1", "pop3", srv.port, options="uidl",
                                           mda=pbtest.procmail_template(self.maildir)))
        for run in (1, 2):
            r = pbtest.run_pullbox([], self.home)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(sorted(subjects(self.delivered())), sorted(["m1", "m2"] * run))
        srv.wait()
        self.assertEqual(record_ids(self.home), [])


if __name__ == "__main__":
    unittest.main()
