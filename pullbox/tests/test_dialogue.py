"""The dialogue with the mail server and the SMTP server when a message
holds awkward bytes or a peer misbehaves, against scripted servers: a
message is read whole and to its end whatever becomes of its delivery, a
failure the server reports stops the delivery, and a greeting or a folder
name that needs care gets it."""

import unittest

import pbtest
from pop2_server import Pop2Server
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

    def test_fetch_reported_failed_is_not_delivered(self):
        # The server sends the text, then reports the fetch as failed: the
        # delivery is never finished (the MDA is stopped, the SMTP data is
        # dropped with its connection), and the message stays unseen.
        for word, status in ((b"NO [SERVERBUG] message is corrupted", 4), (b"BAD internal", 7)):
            for channel in ("mda", "smtp"):
                with self.subTest(word, channel=channel):
                    def script(s, word=word):
                        imap_login(s)
                        imap_flags(s, 1)
                        t = s.tag(s.expect(b"a0004 FETCH 1 BODY.PEEK[]"))
                        text = HEAD + b"body\r\n"
                        s.send(b"* 1 FETCH (BODY[] {%d}\r\n%s)\r\n%s %s\r\n"
                               % (len(text), text, t, word))
                        s.expect(b"a0005 LOGOUT")
                        s.send(b"* BYE\r\na0005 OK bye\r\n")
                    self.setUp()
                    sink = self.start_sink(pbtest.ScriptedSink()) if channel == "smtp" else None
                    r, cmds = self.run_against(script, "imap", mda=channel == "mda", smtp=sink)
                    self.assertEqual(r.returncode, status, r.stderr)
                    self.assertIn(b"reported the fetch of message 1 as failed: " + word, r.stderr)
                    self.assertFalse(any(b"STORE" in c for c in cmds), cmds)
                    self.assertEqual(self.delivered(), [])
                    if sink:
                        self.assertTrue(pbtest.wait_for(lambda: b"DATA" in sink.transcript()))
                        log = sink.transcript()
                        self.assertNotIn(b"bytes of data", log)   # the data never ended
                        self.assertNotIn(b"QUIT", log)
                        self.assertEqual(sink.messages(), [])

    def test_message_running_past_its_end_is_not_taken(self):
        # The server sends more than the message it announced: a size 12
        # bytes short (IMAP, POP2), a line "." it did not stuff (POP3).  The
        # text that seemed whole is cut short, so it is neither delivered
        # nor deleted, and the logout still goes out.
        text = HEAD + b"line one\r\nline two\r\nline three\r\n"

        def answer_all(s, reply):
            for line in iter(s.readline, None):
                s.send(reply(line))

        def imap(s):
            imap_login(s)
            imap_flags(s, 1)
            t = s.tag(s.expect(b"a0004 FETCH 1 BODY.PEEK[]"))
            s.send(b"* 1 FETCH (BODY[] {%d}\r\n%s)\r\n%s OK done\r\n" % (len(text) - 12, text, t))
            answer_all(s, lambda line: s.tag(line) + b" OK done\r\n")

        def pop2(s):
            s.send(b"+ POP2 ready\r\n")
            s.expect(b"HELO fred secret")
            s.send(b"#1\r\n")
            s.expect(b"READ 1")
            s.send(b"=%d\r\n" % (len(text) - 12))
            s.expect(b"RETR")
            s.send(text)
            answer_all(s, lambda line: b"+ ok\r\n")

        def pop3(s):
            pop3_login(s)
            s.expect(b"RETR 1")
            s.send(b"+OK\r\n" + HEAD + b"before\r\n.\r\nafter\r\n.\r\n")
            answer_all(s, lambda line: b"+OK\r\n")

        for proto, script, logout in (("imap", imap, b"a0005 LOGOUT"), ("pop2", pop2, b"QUIT"),
                                      ("pop3", pop3, b"QUIT")):
            with self.subTest(proto):
                self.setUp()
                r, cmds = self.run_against(script, proto)
                self.assertEqual(r.returncode, 4, r.stderr)       # ST_PROTOCOL
                self.assertEqual(self.delivered(), [])
                self.assertEqual(cmds[-1], logout)
                self.assertFalse([c for c in cmds
                                  if b"STORE" in c or c.startswith((b"DELE", b"ACK"))], cmds)
                self.assertIn(b"sent more than message 1" if proto != "imap" else
                              b"did not end where its size said", r.stderr)

    def test_folder_names_that_are_no_atoms_are_quoted(self):
        cases = [
            ("INBOX", b"INBOX"),
            ("archive/2024", b"archive/2024"),
            ("My Folder", b'"My Folder"'),
            ('say "hi"', b'"say \\"hi\\""'),
            ("back\\slash", b'"back\\\\slash"'),
            ("50%", b'"50%"'),
        ]
        for folder, sent in cases:
            with self.subTest(folder):
                def script(s):
                    s.send(b"* OK ready\r\n")
                    s.send(s.tag(s.expect(b"a0001 LOGIN")) + b" OK\r\n")
                    s.expect(b"a0002 SELECT " + sent)
                    s.send(b"* 0 EXISTS\r\na0002 OK done\r\n")
                    s.expect(b"a0003 LOGOUT")
                    s.send(b"a0003 OK bye\r\n")
                r, cmds = self.run_against(script, "imap", args=["-r", folder])
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(cmds[1], b"a0002 SELECT " + sent)

    def test_greetings_that_are_refusals_or_unreadable(self):
        # POP3 and POP2 log out after a bad greeting; an IMAP server whose
        # greeting is not one gets no LOGOUT, whose tag it would never send.
        def greeting(text, logout):
            def script(s):
                s.send(text)
                if logout:
                    s.expect(logout)
                    s.send(b"+OK bye\r\n")
                s.rest()
            return script
        cases = [
            ("pop3", b"-ERR too busy\r\n", b"QUIT", 7),
            ("pop3", b"hello there\r\n", b"QUIT", 4),
            ("pop2", b"- go away\r\n", b"QUIT", 7),
            ("pop2", b"* what\r\n", b"QUIT", 4),
            ("imap", b"+OK not imap\r\n", None, 4),
        ]
        for proto, text, logout, status in cases:
            with self.subTest(proto, greeting=text):
                r, cmds = self.run_against(greeting(text, logout), proto)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(cmds, [logout] if logout else [])

    def test_imap_refusals_are_named(self):
        # A refused login (NO keeps its status 4) and a folder that cannot
        # be selected say which server, user and folder, with the server's
        # words (control bytes shown as "?"); -s silences them.
        def login_refused(s):
            s.send(b"* OK ready\r\n")
            s.send(s.tag(s.expect(b"a0001 LOGIN")) + b" NO [AUTHENTICATIONFAILED] no\x1b[1m\r\n")
            s.expect(b"a0002 LOGOUT")
            s.send(b"a0002 OK bye\r\n")

        def select_refused(s):
            s.send(b"* OK ready\r\n")
            s.send(s.tag(s.expect(b"a0001 LOGIN")) + b" OK\r\n")
            s.expect(b"a0002 SELECT")
            s.send(b"a0002 NO Mailbox doesn't exist: nosuch\r\n")
            s.expect(b"a0003 LOGOUT")
            s.send(b"a0003 OK bye\r\n")

        cases = [
            (login_refused, [], b"pullbox: IMAP server 127.0.0.1 refused the login for fred: "
                                b"NO [AUTHENTICATIONFAILED] no?[1m\n"),
            (select_refused, ["-r", "nosuch"],
             b"pullbox: IMAP server 127.0.0.1 refused to select folder nosuch for fred: "
             b"NO Mailbox doesn't exist: nosuch\n"),
        ]
        for script, args, line in cases:
            for verbosity in ([], ["-v"], ["-s"]):
                with self.subTest(line[:60], verbosity=verbosity):
                    r, _ = self.run_against(script, "imap", args=args + verbosity)
                    self.assertEqual(r.returncode, 4, r.stderr)
                    if verbosity == ["-s"]:
                        self.assertNotIn(b"refused", r.stderr)
                    else:
                        self.assertIn(line, r.stderr)

    def test_pop2_refusal_for_good_leaves_the_message_and_goes_on(self):
        # NACK tells the POP2 server that the refused message was not taken;
        # the next one is read and acknowledged as usual.
        m1, m2 = HEAD + b"one\r\n", HEAD.replace(b": s", b": t") + b"two\r\n"
        srv = Pop2Server({"fred": "secret"}, {"INBOX": [m1, m2]}).start()
        self.addCleanup(srv.stop)
        sink = self.start_sink(pbtest.ScriptedSink({"RCPT#1": "550 5.1.1 no such user"}))
        self.home.write_rc(pbtest.rc_entry("127.0.0.1", "pop2", srv.port))
        r = pbtest.run_pullbox(["-S", sink.addr], self.home)
        self.assertEqual(r.returncode, 9, r.stderr)
        self.assertEqual([d for _, d in sink.messages()], [m2])
        self.assertEqual(srv.folders["INBOX"], [m1])
        self.assertEqual([c for c in srv.transcript if c.startswith(b"C: ")],
                         [b"C: HELO fred ********", b"C: READ 1", b"C: RETR", b"C: NACK",
                          b"C: READ 2", b"C: RETR", b"C: ACKD", b"C: QUIT"])


if __name__ == "__main__":
    unittest.main()
