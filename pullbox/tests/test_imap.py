"""IMAP retrieval against a private Dovecot: the deletion table with Seen,
messages marked Seen only once delivered, login quoting, statuses."""

import shutil
import unittest

import pbtest
from protocols_peers import CutProxy, subjects

OLD = b"From: alice\nSubject: old\n\nold body\n"
NEW = b"From: bob@example.org\nSubject: new\n\nnew body\n" + b"line of the body\n" * 20
ODD_PASSWORD = "pa ss\\(1)*"


class ImapDovecot(pbtest.DovecotCase):
    USERS = {"fred": "secret", "ann": ODD_PASSWORD}
    PREFIX = "dv-imap-"

    def run_imap(self, args=(), options="", mda=None, port=None, smtp=None, **kw):
        if smtp:
            options += ' is "fred" smtphost "%s"' % smtp
            mda = None
        else:
            mda = mda or pbtest.procmail_template(self.maildir)
        self.write_entry("imap", port=port, options=options, mda=mda, **kw)
        return pbtest.run_pullbox(list(args), self.home)

    def test_deletion_table_with_seen(self):
        rows = [  # options -> fetched, left on the server (with their flags)
            ("", ["new"], [("old", "\\Seen")]),
            ("keep", ["new"], [("old", "\\Seen"), ("new", "\\Seen")]),
            ("fetchall", ["old", "new"], [("old", "\\Seen")]),
            ("flush", ["new"], []),
            ("fetchall flush", ["old", "new"], []),
            ("keep fetchall", ["old", "new"], [("old", "\\Seen"), ("new", "\\Seen")]),
            ("keep flush", ["new"], [("old", "\\Seen"), ("new", "\\Seen")]),
        ]
        for options, fetched, left in rows:
            with self.subTest(options=options):
                self.dv.clear("fred")
                shutil.rmtree(self.maildir, ignore_errors=True)
                self.dv.put("fred", OLD, seen=True)
                self.dv.put("fred", NEW)
                r = self.run_imap(options=options)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(subjects(self.delivered()), fetched)
                self.assertEqual(list(zip(subjects(self.dv.contents("fred")),
                                          self.dv.flags("fred"))), left)

    def test_failed_delivery_leaves_the_message_unseen(self):
        cases = [("SMTP %s %s" % (verb, code), {verb: code + " refused"}, 9)
                 for verb in ("MAIL", "RCPT", "DATA", "EOM") for code in ("451", "554")]
        cases += [("SMTP closed in the data", {"EOM": "CLOSE"}, 9),
                  ("MDA exit 1", None, 255), ("connection cut", None, 2)]
        for name, replies, status in cases:
            with self.subTest(name):
                self.dv.clear("fred")
                shutil.rmtree(self.maildir, ignore_errors=True)
                self.dv.put("fred", NEW)
                sink = None
                try:
                    if replies:
                        sink = pbtest.ScriptedSink(replies).start()
                        r = self.run_imap(smtp=sink.addr)
                    elif name.startswith("MDA"):
                        # Reads the whole message, then fails: a failure
                        # the MDA reports, not a write into a closed pipe.
                        r = self.run_imap(mda="/bin/sh -c cat>/dev/null;false")
                    else:
                        proxy = CutProxy(self.dv.imap_port, b"BODY[] {", 200)
                        r = self.run_imap(port=proxy.port)
                        self.assertTrue(proxy.cut)
                    self.assertEqual(r.returncode, status, r.stderr)
                    if sink:
                        self.assertEqual(sink.messages(), [])
                        # A refusal leaves the dialogue clean: RSET, then
                        # QUIT at the end.  A connection that broke off
                        # gets nothing more.
                        log = sink.transcript()
                        if "CLOSE" in replies.values():
                            self.assertNotIn(b"QUIT", log)
                        else:
                            self.assertLess(log.index(b"C: b'RSET"), log.index(b"C: b'QUIT"))
                finally:
                    if sink:
                        sink.cleanup()
                self.assertEqual(self.dv.flags("fred"), [""])
                # The next ordinary run takes it as new.
                r = self.run_imap()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.delivered(), [NEW])
                self.assertEqual(self.dv.contents("fred"), [])

    def test_delivery_channel_failures_before_and_during_the_copy(self):
        big = b"Subject: big\n\n" + b"z" * 99 + b"\n" + (b"y" * 99 + b"\n") * 3000
        self.dv.put("fred", big)
        r = self.run_imap(mda="/bin/true")          # exits without reading: writes fail
        self.assertEqual(r.returncode, 6, r.stderr)
        self.assertIn(b"gen_readmsg: writing", r.stderr)
        self.assertEqual(self.dv.flags("fred"), [""])
        r = self.run_imap(smtp=pbtest.random_loopback())   # no SMTP server there
        self.assertEqual(r.returncode, 9, r.stderr)
        self.assertEqual(self.dv.flags("fred"), [""])

    def test_kept_message_is_seen_after_delivery_only(self):
        self.dv.put("fred", NEW)
        r = self.run_imap(["-v"], options="keep")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"> a0004 FETCH 1 BODY.PEEK[]\n", r.stderr)
        self.assertIn(b"> a0005 STORE 1 +FLAGS (\\Seen)\n", r.stderr)
        self.assertNotIn(b"EXPUNGE", r.stderr)
        self.assertEqual(self.dv.flags("fred"), ["\\Seen"])
        r = self.run_imap(options="keep")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.delivered(), [NEW])        # nothing fetched again

    def test_delivered_messages_gone_after_expunge(self):
        for _ in range(3):
            self.dv.put("fred", NEW)
        r = self.run_imap(["-v"])
        self.assertEqual(r.returncode, 0, r.stderr)
        # Seen and Deleted in one flag change each.
        self.assertEqual(r.stderr.count(b" STORE "), 3)
        self.assertEqual(r.stderr.count(b"+FLAGS (\\Seen \\Deleted)\n"), 3)
        self.assertIn(b"EXPUNGE\n", r.stderr)
        self.assertEqual(len(self.delivered()), 3)
        self.assertEqual(self.dv.contents("fred"), [])

    def test_login_quoting_and_masked_trace(self):
        self.dv.put("ann", NEW)
        r = self.run_imap(["-v"], user="ann", password=ODD_PASSWORD)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"> a0001 LOGIN ann ********\n", r.stderr)
        self.assertNotIn(b"pa ss", r.stderr)
        self.assertEqual(subjects(self.delivered()), ["new"])

    def test_statuses(self):
        self.dv.put("fred", NEW)
        r = self.run_imap(password="wrong")          # Dovecot answers NO
        self.assertEqual(r.returncode, 4, r.stderr)
        r = self.run_imap(options='remote "nosuch"')
        self.assertEqual(r.returncode, 4, r.stderr)
        r = self.run_imap(["-v"], options='remote "INBOX"')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"> a0002 SELECT INBOX\n", r.stderr)
        self.assertIn(b"fetching message 1 (%d bytes)\n" % (len(NEW) + NEW.count(b"\n")),
                      r.stderr)
        r = self.run_imap()
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr, b"No mail from 127.0.0.1\n")

    def test_sized_read_keeps_leading_dots(self):
        msg = b"Subject: dots\n\n.leading dot\n..two\n.\n"
        self.dv.put("fred", msg)
        r = self.run_imap()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.delivered(), [msg])


if __name__ == "__main__":
    unittest.main()
