"""Forwarding over SMTP to a real SMTP server (aiosmtpd on port 25 of a
loopback address of its own), mail retrieved from a private Dovecot over
POP3 and IMAP: the message as it arrives, byte for byte, and its envelope."""

import os
import shutil
import unittest

import pbtest

LONG = b"x" * 900      # within the 1000 bytes a line may have on SMTP
MESSAGE = (b"From: Joe Bloggs <joe>\n"
           b"To: ann, bob@example.org,\n"
           b"\tcarl\n"
           b"Subject: one\n"
           b"\n"
           b"..two dots\n"
           b".single\n"
           b"long " + LONG + b"\n"
           b".\n"
           b"end\n")
# As the SMTP server must receive it: CR LF everywhere, server-local names
# qualified with the server's name, every dot line as it was in the mailbox.
FORWARDED = (b"From: Joe Bloggs <joe@localhost>\r\n"
             b"To: ann@localhost, bob@example.org,\r\n"
             b"\tcarl\r\n"
             b"Subject: one\r\n"
             b"\r\n"
             b"..two dots\r\n"
             b".single\r\n"
             b"long " + LONG + b"\r\n"
             b".\r\n"
             b"end\r\n")


class SmtpForwarding(pbtest.DovecotCase):
    USERS = {"fred": "secret"}
    PREFIX = "dv-smtp-"

    def setUp(self):
        super().setUp()
        self.sink = self.start_sink(pbtest.AiosmtpdSink())

    def fetch(self, proto, args=(), options=""):
        self.write_entry(proto, server="localhost", options=options)
        return pbtest.run_pullbox(["-S", self.sink.addr] + list(args), self.home)

    def test_message_arrives_exactly_over_pop3_and_imap(self):
        for proto in ("pop3", "imap"):
            with self.subTest(proto=proto):
                self.dv.clear("fred")
                shutil.rmtree(self.sink.outdir, ignore_errors=True)
                os.mkdir(self.sink.outdir)
                self.dv.put("fred", MESSAGE)
                r = self.fetch(proto)
                self.assertEqual(r.returncode, 0, r.stderr)
                got = self.sink.messages()
                self.assertEqual(len(got), 1, r.stderr)
                env, data = got[0]
                self.assertEqual(data, FORWARDED)
                self.assertEqual(env["mail_from"], "joe@localhost")
                self.assertEqual(env["rcpt_tos"], ["fred@localhost"])
                self.assertEqual(env["helo"], "localhost")
                self.assertEqual(self.dv.contents("fred"), [])

    def test_imap_literal_without_final_line_end(self):
        # The message text ends without a line end: the last line still gets
        # one, and nothing of the closing IMAP line leaks into the message.
        self.dv.put("fred", b"From: joe@x.org\nSubject: s\n\n.dot\nlast")
        self.dv.put("fred", b"From: ann@x.org\nSubject: t\n\nsecond\n")
        r = self.fetch("imap")
        self.assertEqual(r.returncode, 0, r.stderr)
        got = self.sink.messages()
        self.assertEqual([d for _, d in got],
                         [b"From: joe@x.org\r\nSubject: s\r\n\r\n.dot\r\nlast\r\n",
                          b"From: ann@x.org\r\nSubject: t\r\n\r\nsecond\r\n"])
        self.assertEqual([e["mail_from"] for e, _ in got], ["joe@x.org", "ann@x.org"])

    def test_envelope_sender_and_norewrite(self):
        cases = [  # From: header -> MAIL FROM (rewriting on, then -N)
            # A sender left without a domain gets the mail server's name.
            (b"From: joe (Joe Bloggs)\n", "joe@localhost", "joe@localhost"),
            (b"From: Joe <joe>\n", "joe@localhost", "joe@localhost"),
            (b"From: a@x.org\nFrom: b@y.org\n", "b@y.org", "b@y.org"),
            (b"From: Joe\n <joe@x.org>\n", "joe@x.org", "joe@x.org"),
            # No usable address: the null reverse-path, which the MTA takes.
            (b"Subject: no sender\n", "<>", "<>"),
            (b"From: \"Joe Bloggs\"\n", "<>", "<>"),
        ]
        for norewrite in (False, True):
            with self.subTest(norewrite=norewrite):
                self.dv.clear("fred")
                shutil.rmtree(self.sink.outdir, ignore_errors=True)
                os.mkdir(self.sink.outdir)
                for header, _, _ in cases:
                    self.dv.put("fred", header + b"\nbody\n")
                r = self.fetch("pop3", ["-N"] if norewrite else [])
                self.assertEqual(r.returncode, 0, r.stderr)
                got = self.sink.messages()
                self.assertEqual([e["mail_from"] for e, _ in got],
                                 [c[2] if norewrite else c[1] for c in cases], r.stderr)
                if norewrite:
                    self.assertTrue(got[1][1].startswith(b"From: Joe <joe>\r\n"), got[1][1])
                self.assertEqual(self.dv.contents("fred"), [])

    def test_verbose_trace(self):
        self.dv.put("fred", b"From: joe@x.org\nSubject: s\n\none\ntwo\n")
        r = self.fetch("pop3", ["-v"])
        self.assertEqual(r.returncode, 0, r.stderr)
        err = r.stderr
        for piece in (b"SMTP> HELO localhost\n", b"SMTP< 250",
                      b"SMTP> MAIL FROM:<joe@x.org>\n", b"SMTP> RCPT TO:<fred@localhost>\n",
                      b"SMTP> DATA\nSMTP< 354", b"SMTP> #***\n(5 lines of message content)\n",
                      b"SMTP> (EOM)\n", b"SMTP> QUIT\n"):
            self.assertIn(piece, err)
        # aiosmtpd's EHLO-style multi-line replies are read whole: the reply
        # to HELO is one line, and every later reply matches its command.
        self.assertEqual(err.count(b"SMTP< "), 7, err)

    def test_progress_at_normal_verbosity(self):
        self.dv.put("fred", b"Subject: s\n\n" + (b"y" * 500 + b"\n") * 6)
        r = self.fetch("pop3")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"reading message 1..\n", r.stderr)

    def test_line_over_the_smtp_limit_is_refused_and_kept(self):
        # A strict server refuses the 5000-byte line at the end of data; the
        # message is not lost: it stays on the mail server.
        self.dv.put("fred", b"Subject: long\n\n" + b"z" * 5000 + b"\n")
        r = self.fetch("pop3")
        self.assertEqual(r.returncode, 9, r.stderr)
        self.assertEqual(self.sink.messages(), [])
        self.assertEqual(len(self.dv.contents("fred")), 1)


class LongLinesOverSmtp(pbtest.DovecotCase):
    """A lenient SMTP server (no line limit) gets long lines whole."""

    USERS = {"fred": "secret"}
    PREFIX = "dv-smtplong-"

    def test_long_lines_arrive_whole(self):
        sink = self.start_sink(pbtest.ScriptedSink())
        lines = [b"a" * 5000, b"." + b"b" * 4100, b"c" * 2047, b"d" * 2048, b"e" * 4095]
        header = b"X-Long: " + b"h" * 3000 + b"\n"
        for proto in ("pop3", "imap"):
            self.dv.put("fred", header + b"\n" + b"\n".join(lines) + b"\n")
            self.write_entry(proto, server="localhost")
            r = pbtest.run_pullbox(["-S", sink.addr], self.home)
            self.assertEqual(r.returncode, 0, r.stderr)
        expected = header.replace(b"\n", b"\r\n") + b"\r\n" + b"\r\n".join(lines) + b"\r\n"
        self.assertEqual([d for _, d in sink.messages()], [expected, expected])
        self.assertEqual(self.dv.contents("fred"), [])


if __name__ == "__main__":
    unittest.main()
