"""SMTP failures at each step of a delivery, injected by the stdlib sink
(tests/lib/smtp_sink.py) on port 25 of a loopback address of its own, with
a private Dovecot as the mail server: the status, the RSET after a refusal,
the message left on the server, and a broken delivery never finished as a
whole message (no end of data, no QUIT)."""

import unittest

import pbtest
from protocols_peers import CutProxy

MESSAGE = b"From: joe@x.org\nSubject: one\n\nbody\n"
BIG = b"From: joe@x.org\nSubject: big\n\n" + (b"z" * 79 + b"\n") * 40000  # 3.2 MB


class SmtpFailures(pbtest.DovecotCase):
    USERS = {"fred": "secret", "ann": "secret2"}
    PREFIX = "dv-smtpfail-"

    def run_with(self, replies, rc, args=()):
        sink = self.start_sink(pbtest.ScriptedSink(replies))
        self.home.write_rc(rc)
        r = pbtest.run_pullbox(["-v", "-S", sink.addr] + list(args), self.home)
        return r, sink

    def test_refusal_or_close_at_each_step(self):
        rows = [  # injected replies -> what the client must have sent after it
            ({"MAIL": "451 4.3.0 later"}, b"RSET"),
            ({"RCPT": "550 5.1.1 no such user"}, b"RSET"),
            ({"DATA": "554 5.3.0 no"}, b"RSET"),
            ({"EOM": "452 4.3.1 full"}, b"RSET"),
            ({"RSET": "500 no", "RCPT": "450 later"}, b"RSET"),
            ({"MAIL": "CLOSE"}, None),
            ({"EOM": "CLOSE"}, None),
        ]
        for replies, after in rows:
            with self.subTest(replies=replies):
                self.dv.clear("fred")
                self.dv.put("fred", MESSAGE)
                r, sink = self.run_with(replies, self.entry("pop3"))
                self.assertEqual(r.returncode, 9, r.stderr)       # ST_SMTP
                self.assertEqual(sink.messages(), [])
                self.assertEqual(len(self.dv.contents("fred")), 1)  # not deleted
                log = sink.transcript()
                if after is not None:
                    self.assertIn(b"C: b'" + after, log)
                self.assertNotIn(b"DELE", r.stderr)

    def test_greeting_and_helo_refused_fetch_nothing(self):
        for replies in ({"GREETING": "554 go away"}, {"HELO": "501 who are you"}):
            with self.subTest(replies=replies):
                self.dv.clear("fred")
                self.dv.put("fred", MESSAGE)
                r, sink = self.run_with(replies, self.entry("pop3"))
                self.assertEqual(r.returncode, 9, r.stderr)
                self.assertNotIn(b"RETR", r.stderr)
                self.assertEqual(len(self.dv.contents("fred")), 1)

    def test_server_closing_inside_the_data_fails_that_delivery_only(self):
        # The SMTP server drops the connection once the message text has
        # begun: the writes fail (no broken-pipe signal ends the run), the
        # message stays on the server, and the next host is still served.
        self.dv.put("fred", BIG)
        self.dv.put("ann", MESSAGE)
        rc = self.entry("pop3") + self.entry("imap", user="ann", password="secret2")
        r, sink = self.run_with({"BODY#1": "CLOSE"}, rc)
        self.assertIn(b"gen_readmsg: writing message text: ", r.stderr)
        self.assertEqual(r.returncode, 0, r.stderr)  # the last query's status
        self.assertEqual(len(self.dv.contents("fred")), 1)
        self.assertEqual(self.dv.contents("ann"), [])
        self.assertEqual([d for _, d in sink.messages()],
                         [MESSAGE.replace(b"\n", b"\r\n")])
        self.assertNotIn(b"terminated with signal", r.stderr)

    def test_mail_server_cut_inside_a_message_is_never_finished(self):
        # The POP3 connection drops in the middle of the message text: the
        # SMTP server must get neither the end of data nor QUIT, so it never
        # takes the truncated text for a message.
        for proto in ("pop3", "imap"):
            with self.subTest(proto=proto):
                self.dv.clear("fred")
                self.dv.put("fred", BIG)
                proxy = CutProxy(self.port(proto), b"Subject: big", 200000)
                sink = self.start_sink(pbtest.ScriptedSink())
                self.write_entry(proto, port=proxy.port)
                r = pbtest.run_pullbox(["-S", sink.addr], self.home)
                self.assertEqual(r.returncode, 2, r.stderr)  # ST_SOCKET
                self.assertTrue(proxy.cut)
                self.assertTrue(pbtest.wait_for(lambda: b"DATA" in sink.transcript()))
                log = sink.transcript()
                self.assertIn(b"DATA", log)
                self.assertNotIn(b"bytes of data", log)  # the data never ended
                self.assertNotIn(b"QUIT", log)
                self.assertEqual(sink.messages(), [])
                self.assertEqual(len(self.dv.contents("fred")), 1)

    def test_each_wrong_reply_is_a_refusal(self):
        # Only 2xx (3xx for DATA) is an answer that lets a delivery on; one
        # reply too many is never taken for the answer to a later command;
        # an endless reply line is cut off.  The message stays in each case.
        rows = [
            {"GREETING": "199 hmm"}, {"HELO": "354 go on"},
            {"MAIL": "354 more please"}, {"RCPT": "199 hmm"}, {"DATA": "250 OK"},
            {"EOM": "354 more please"}, {"EOM": "199 hmm"}, {"EOM": "2"}, {"EOM": "hello"},
            {"MAIL": "250 OK\r\n250 one too many"},
            {"DATA": "354 go ahead\r\n250 queued already"},
            {"EOM": "250 OK\r\n550 changed my mind"},
            {"EOM": "ENDLESS"},
        ]
        for replies in rows:
            with self.subTest(replies=replies):
                self.dv.clear("fred")
                self.dv.put("fred", MESSAGE)
                r, sink = self.run_with(replies, self.entry("pop3"))
                self.assertEqual(r.returncode, 9, r.stderr[-500:])       # ST_SMTP
                if not replies.get("EOM", "").startswith("2"):  # the sink's own view
                    self.assertEqual(sink.messages(), [])
                self.assertEqual(len(self.dv.contents("fred")), 1)
        # Multi-line replies to every step are read whole.
        multi = {v: "%s-first\r\n%s last" % (c, c) for v, c in
                 (("GREETING", "220"), ("HELO", "250"), ("MAIL", "250"), ("RCPT", "250"),
                  ("DATA", "354"), ("EOM", "250"), ("QUIT", "221"))}
        self.dv.clear("fred")
        self.dv.put("fred", MESSAGE)
        r, sink = self.run_with(multi, self.entry("pop3"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(sink.messages()), 1)
        self.assertEqual(self.dv.contents("fred"), [])

    def test_smtp_failures_are_named(self):
        # One line naming the SMTP host, the user and the mail server, with
        # the SMTP server's words (control bytes as "?"), except under -s.
        unreachable = pbtest.random_loopback()
        rows = [
            (None, "cannot be reached (mail of fred at 127.0.0.1): "),
            ({"GREETING": "554 go away\x1b[1m"},
             "did not accept the connection (mail of fred at 127.0.0.1): 554 go away?[1m\n"),
            ({"HELO": "501 who are you"}, "refused HELO (mail of fred at 127.0.0.1): 501 who are you\n"),
            ({"RCPT": "550 5.1.1 no such user"},
             "did not take message 1 (mail of fred at 127.0.0.1): 550 5.1.1 no such user\n"),
            ({"EOM": "CLOSE"}, "did not take message 1 (mail of fred at 127.0.0.1): no reply"),
        ]
        for replies, text in rows:
            for verbosity in ([], ["-v"], ["-s"]):
                with self.subTest(text[:30], verbosity=verbosity):
                    self.dv.clear("fred")
                    self.dv.put("fred", MESSAGE)
                    self.write_entry("pop3")
                    if replies is None:
                        addr = unreachable
                    else:
                        addr = self.start_sink(pbtest.ScriptedSink(replies)).addr
                    r = pbtest.run_pullbox(["-S", addr] + verbosity, self.home)
                    self.assertEqual(r.returncode, 9, r.stderr)
                    line = ("pullbox: SMTP host %s %s" % (addr, text)).encode()
                    if verbosity == ["-s"]:
                        self.assertNotIn(b"SMTP host", r.stderr)
                    else:
                        self.assertIn(line, r.stderr)


if __name__ == "__main__":
    unittest.main()
