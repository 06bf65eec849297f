"""The dialogue with the mail server and the SMTP server when a message
holds awkward bytes or a peer misbehaves, against scripted servers: a
message is read whole and to its end whatever becomes of its delivery, a
failure the server reports stops the delivery, and a greeting or a folder
name that needs care gets it."""

import unittest

import pbtest
from protocols_peers import ScriptedServer

HEAD = b"From: a@b.test\r\nSubject: s\r\n\r\n"


def pop3_login(s, messages=1, greeting=b"+OK ready\r\n"):
    s.send(greeting)
    s.expect(b"USER fred")
    s.send(b"+OK\r\n")
    s.expect(b"PASS secret")
    s.send(b"+OK logged in\r\n")
    s.expect(b"STAT")
    s.send(b"+OK %d 100\r\n" % messages)
    s.expect(b"LAST")
    s.send(b"+OK 0\r\n")


def imap_login(s, exists=1):
    s.send(b"* OK IMAP4rev1 ready\r\n")
    s.send(s.tag(s.expect(b"a0001 LOGIN fred secret")) + b" OK Logged in\r\n")
    s.expect(b"a0002 SELECT INBOX")
    s.send(b"* %d EXISTS\r\na0002 OK [READ-WRITE] done\r\n" % exists)


def imap_flags(s, n):
    t = s.tag(s.expect(b"a"))
    s.send(b"* %d FETCH (FLAGS ())\r\n%s OK done\r\n" % (n, t))


def imap_logout(s):
    s.send(s.tag(s.expect(b"a")) + b" OK bye\r\n")   # the script checks it is LOGOUT


class Dialogue(pbtest.HomeCase):
    def run_against(self, script, proto="pop3", args=(), options="", mda=True, smtp=None):
        srv = ScriptedServer(script).start()
        self.addCleanup(srv.stop)
        self.home.write_rc(pbtest.rc_entry(
            "127.0.0.1", proto, srv.port, options=options,
            mda=pbtest.procmail_template(self.maildir) if mda is True else mda))
        if smtp is not None:
            args = ["-S", smtp.addr] + list(args)
        r = pbtest.run_pullbox(list(args), self.home)
        srv.wait()
        return r, srv.commands

    def test_carriage_returns_are_message_text(self):
        # A POP3 message whose text holds carriage returns around the dot:
        # only a line that is exactly "." ends it, so a "\r." line and the
        # forged message behind it arrive inside this one.  The CRs fall on
        # the client's 2048-byte reads too (the reply and the message come
        # in one piece).
        x = b"x" * (2048 - len(b"+OK\r\n") - len(HEAD) - 1)
        cases = [
            ("CR before the dot",
             b"line\r\n\r.\r\nFrom: forged@evil.test\r\nSubject: forged\r\n\r\nforged\r\n",
             b"line\n\r.\nFrom: forged@evil.test\nSubject: forged\n\nforged\n"),
            ("CR inside a line", b"word1\rword2\r\n", b"word1\rword2\n"),
            ("CR after a stuffed dot", b".\r\r\n..\r\n", b"\r\n.\n"),
            ("CR LF across the read boundary", x + b"\r\nend\r\n", x + b"\nend\n"),
            ("CR dot across the read boundary", x + b"\r.\r\nend\r\n", x + b"\r.\nend\n"),
        ]
        for name, wire, delivered in cases:
            for channel in ("mda", "smtp"):
                with self.subTest(name, channel=channel):
                    def script(s, wire=wire):
                        pop3_login(s)
                        s.expect(b"RETR 1")
                        s.send(b"+OK\r\n" + HEAD + wire + b".\r\n")
                        s.expect(b"DELE 1")
                        s.send(b"+OK\r\n")
                        s.expect(b"QUIT")
                        s.send(b"+OK\r\n")
                    self.setUp()
                    sink = self.start_sink(pbtest.ScriptedSink()) if channel == "smtp" else None
                    r, cmds = self.run_against(script, mda=channel == "mda", smtp=sink)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(cmds[-3:], [b"RETR 1", b"DELE 1", b"QUIT"])
                    if sink:
                        # Each line as delivered, with CR LF after it.
                        self.assertEqual([d for _, d in sink.messages()],
                                         [HEAD + delivered.replace(b"\n", b"\r\n")])
                    else:
                        self.assertEqual(self.delivered(),
                                         [HEAD.replace(b"\r\n", b"\n") + delivered])

    def test_failed_delivery_reads_the_rest_then_logs_out(self):
        # The delivery fails early in a big message (the SMTP server refuses
        # it, or the MDA has gone): the client reads the whole message
        # before it says anything more, and then logs out properly, so
        # that the server carries out the deletions made before.
        first = HEAD + b"y" * 1000 + b"\r\n"
        part1 = HEAD + (b"z" * 999 + b"\r\n") * 300       # past a pipe's buffer
        part2 = (b"w" * 999 + b"\r\n") * 20

        def pop3(s):
            pop3_login(s, 2)
            s.expect(b"RETR 1")
            s.send(b"+OK\r\n" + first + b".\r\n")
            s.expect(b"DELE 1")
            s.send(b"+OK\r\n")
            s.expect(b"RETR 2")
            s.send(b"+OK\r\n" + part1)
            s.quiet(0.4)
            s.send(part2 + b".\r\n")
            s.expect(b"QUIT")
            s.send(b"+OK\r\n")

        def imap(s):
            imap_login(s, 2)
            imap_flags(s, 1)
            t = s.tag(s.expect(b"a0004 FETCH 1 BODY.PEEK[]"))
            s.send(b"* 1 FETCH (BODY[] {%d}\r\n%s)\r\n%s OK done\r\n" % (len(first), first, t))
            s.send(s.tag(s.expect(b"a0005 STORE 1 +FLAGS (\\Seen \\Deleted)")) + b" OK\r\n")
            imap_flags(s, 2)
            t = s.tag(s.expect(b"a0007 FETCH 2 BODY.PEEK[]"))
            s.send(b"* 2 FETCH (BODY[] {%d}\r\n" % (len(part1) + len(part2)) + part1)
            s.quiet(0.4)
            s.send(part2 + b")\r\n" + t + b" OK done\r\n")
            s.expect(b"a0008 LOGOUT")
            s.send(b"* BYE\r\na0008 OK bye\r\n")

        def pop2(s):
            s.send(b"+ POP2 ready\r\n")
            s.expect(b"HELO fred secret")
            s.send(b"#2\r\n")
            s.expect(b"READ 1")
            s.send(b"=%d\r\n" % len(first))
            s.expect(b"RETR")
            s.send(first)
            s.expect(b"ACKD")
            s.send(b"=%d\r\n" % (len(part1) + len(part2)))
            s.expect(b"READ 2")
            s.send(b"=%d\r\n" % (len(part1) + len(part2)))
            s.expect(b"RETR")
            s.send(part1)
            s.quiet(0.4)
            s.send(part2)
            s.expect(b"NACK")     # the server waits for an answer to every message
            s.send(b"=%d\r\n" % (len(part1) + len(part2)))
            s.expect(b"QUIT")
            s.send(b"+ bye\r\n")

        for proto, script in (("pop3", pop3), ("imap", imap), ("pop2", pop2)):
            for failure in ("SMTP 451 at MAIL", "MDA gone"):
                with self.subTest(proto, failure=failure):
                    self.setUp()
                    if failure.startswith("SMTP"):
                        sink = self.start_sink(pbtest.ScriptedSink({"MAIL#2": "451 4.3.0 later"}))
                        r, cmds = self.run_against(script, proto, mda=False, smtp=sink)
                        self.assertEqual(r.returncode, 9, r.stderr)
                        self.assertEqual(len(sink.messages()), 1)
                    else:
                        # Takes the first message, then is gone at once.
                        counter = self.home.dir + "/taken"
                        mda = "/bin/sh %s/mda.sh" % self.home.dir
                        with open(self.home.dir + "/mda.sh", "w") as f:
                            f.write("test -e %s && exit 0\ntouch %s\nexec cat >/dev/null\n"
                                    % (counter, counter))
                        r, cmds = self.run_against(script, proto, mda=mda)
                        self.assertEqual(r.returncode, 6, r.stderr)
                        self.assertIn(b"gen_readmsg: writing", r.stderr)


if __name__ == "__main__":
    unittest.main()
