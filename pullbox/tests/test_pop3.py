"""POP3 retrieval against a private Dovecot: USER/PASS and APOP logins, the
deletion table with LAST, statuses, trace and progress output."""

import shutil
import unittest

import pbtest
from protocols_peers import subjects

OLD = b"From: alice\nSubject: old\n\nold body\n"
NEW = b"From: bob@example.org\nSubject: new\n\nnew body\n"


class Pop3Dovecot(pbtest.DovecotCase):
    USERS = {"fred": "secret"}
    DOVECOT = {"enable_last": True}
    PREFIX = "dv-pop3-"

    def run_pop3(self, args=(), proto="pop3", password="secret", options="", port=None):
        self.write_entry(proto, port=port, password=password, options=options,
                         mda=pbtest.procmail_template(self.maildir))
        return pbtest.run_pullbox(list(args), self.home)

    def test_deletion_table_with_last(self):
        # Message 1 was seen before (LAST answers 1), message 2 is new.  With
        # fetchall LAST is not asked, so every message counts as new.
        rows = [  # keep, fetchall, flush -> fetched, left on the server
            ("", ["new"], ["old"]),
            ("keep", ["new"], ["old", "new"]),
            ("fetchall", ["old", "new"], []),
            ("flush", ["new"], []),
            ("fetchall flush", ["old", "new"], []),
            ("keep fetchall", ["old", "new"], ["old", "new"]),
            ("keep flush", ["new"], ["old", "new"]),
        ]
        for options, fetched, left in rows:
            with self.subTest(options=options):
                self.dv.clear("fred")
                shutil.rmtree(self.maildir, ignore_errors=True)
                self.dv.put("fred", OLD, seen=True)
                self.dv.put("fred", NEW)
                r = self.run_pop3(options=options)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(subjects(self.delivered()), fetched)
                self.assertEqual(subjects(self.dv.contents("fred")), left)

    def test_last_refused_makes_every_message_new(self):
        dv = pbtest.start_dovecot(self.addCleanup, {"fred": "secret"}, "dv-nolast-",
                                  enable_last=False)
        for options, left in (("", []), ("keep", ["old", "new"])):
            with self.subTest(options=options):
                dv.clear("fred")
                shutil.rmtree(self.maildir, ignore_errors=True)
                dv.put("fred", OLD, seen=True)
                dv.put("fred", NEW)
                r = self.run_pop3(["-v"], port=dv.pop3_port, options=options)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(b"> LAST\n-ERR", r.stderr)
                self.assertEqual(subjects(self.delivered()), ["old", "new"])
                self.assertEqual(subjects(dv.contents("fred")), left)

    def test_apop_login_and_masked_trace(self):
        self.dv.put("fred", NEW)
        r = self.run_pop3(["-v", "-k"], proto="apop")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stderr, rb"\n> APOP fred [0-9a-f]{32}\n\+OK")
        self.assertIn(b"\nfetching message 1 (delimited)\n", r.stderr)
        self.assertEqual(subjects(self.delivered()), ["new"])
        self.assertNotIn(b"secret", r.stderr)

        r = self.run_pop3(["-v"], password="wrong")
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn(b"> PASS ********\n", r.stderr)
        self.assertNotIn(b"wrong", r.stderr)
        self.assertIn(b"> QUIT\n", r.stderr)      # the logout still goes out

    def test_refused_logins(self):
        self.dv.put("fred", NEW)
        for proto, password in (("pop3", "wrong"), ("apop", "wrong")):
            with self.subTest(proto=proto):
                r = self.run_pop3(proto=proto, password=password)
                self.assertEqual(r.returncode, 3, r.stderr)
                if proto == "pop3":   # the server's reply text, at normal verbosity
                    self.assertIn(b"[AUTH] Authentication failed.\n", r.stderr)
        self.assertEqual(subjects(self.dv.contents("fred")), ["new"])
        self.assertEqual(self.delivered(), [])

    def test_apop_against_a_greeting_without_timestamp(self):
        dv = pbtest.start_dovecot(self.addCleanup, {"fred": "secret"}, "dv-noapop-", apop=False)
        r = self.run_pop3(proto="apop", port=dv.pop3_port)
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn(b"Required APOP timestamp not found in greeting\n", r.stderr)

    def test_progress_output_and_no_mail(self):
        self.dv.put("fred", NEW)
        self.dv.put("fred", b"Subject: big\n\n" + (b"x" * 99 + b"\n") * 30)
        r = self.run_pop3()
        self.assertEqual(r.returncode, 0, r.stderr)
        err = r.stderr.decode()
        self.assertIn("2 messages from 127.0.0.1.\n", err)
        self.assertRegex(err, r"reading message \d+\n")
        self.assertRegex(err, r"reading message \d+\.\.\n")   # 3000 bytes: two dots
        self.assertIn("flushing message 1\n", err)
        self.assertIn("flushing message 2\n", err)

        r = self.run_pop3()
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr, b"No mail from 127.0.0.1\n")
        r = self.run_pop3(["-v"])
        self.assertEqual(r.returncode, 1)
        self.assertNotIn(b"No mail from", r.stderr)
        self.assertIn(b"> QUIT\n", r.stderr)
        r = self.run_pop3(["-s"])
        self.assertEqual((r.returncode, r.stderr), (1, b""))

        self.dv.put("fred", NEW)
        r = self.run_pop3(["-k"])
        self.assertIn(b"1 message from 127.0.0.1.\n", r.stderr)

    def test_dot_unstuffing(self):
        self.dv.put("fred", b"Subject: dots\n\n.leading dot\n..two dots\n.\nx.\n")
        r = self.run_pop3()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.delivered(),
                         [b"Subject: dots\n\n.leading dot\n..two dots\n.\nx.\n"])

    def test_server_gone(self):
        port = pbtest.free_port()
        r = self.run_pop3(port=port)
        self.assertEqual(r.returncode, 2)
        self.assertIn(b"pullbox, connecting to host: ", r.stderr)

    def test_remote_folder_refused(self):
        r = self.run_pop3(["-r", "archive"])
        self.assertEqual(r.returncode, 5)
        self.assertIn(b"Option --remote is not supported with POP3\n", r.stderr)

    def test_forwarding_over_smtp(self):
        self.dv.put("fred", b"From: alice\nTo: fred\nSubject: smtp\n\n.dot\nbody\n")
        sink = self.start_sink(pbtest.AiosmtpdSink())
        self.write_entry("pop3", options='is "fred" smtphost "%s"' % sink.addr)
        r = pbtest.run_pullbox([], self.home)
        self.assertEqual(r.returncode, 0, r.stderr)
        (env, data), = sink.messages()
        self.assertEqual(env["mail_from"], "alice@127.0.0.1")
        self.assertEqual(env["rcpt_tos"], ["fred@localhost"])
        self.assertIn(b"Subject: smtp", data)
        self.assertIn(b"\r\n.dot\r\nbody\r\n", data)
        self.assertEqual(self.dv.contents("fred"), [])


if __name__ == "__main__":
    unittest.main()
