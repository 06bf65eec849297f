"""Retrieval against scripted servers: what a real server will not do on
demand, and hostile or broken servers, which must end the query with a
status and a message, never a crash or a hang."""

import os
import shutil
import time
import unittest

import pbtest
from protocols_peers import ScriptedServer

MSG = b"From: a@b.test\r\nSubject: s\r\n\r\nbody\r\n"


def pop3_login(s, greeting=b"+OK ready\r\n"):
    s.send(greeting)
    s.expect(b"USER fred")
    s.send(b"+OK\r\n")
    s.expect(b"PASS secret")
    s.send(b"+OK logged in\r\n")


def imap_login(s, exists=1):
    s.send(b"* OK IMAP4rev1 ready\r\n")
    s.send(s.tag(s.expect(b"a0001 LOGIN fred secret")) + b" OK Logged in\r\n")
    s.expect(b"a0002 SELECT INBOX")
    s.send(b"* %d EXISTS\r\na0002 OK [READ-WRITE] done\r\n" % exists)


def imap_flags(s, n, flags=b""):
    t = s.tag(s.expect(b"a") )
    s.send(b"* %d FETCH (FLAGS (%s))\r\n%s OK done\r\n" % (n, flags, t))


def end_imap(s):
    while True:
        line = s.readline()
        if line is None:
            return
        t = s.tag(line)
        if b"LOGOUT" in line:
            s.send(b"* BYE\r\n%s OK bye\r\n" % t)
            return
        s.send(b"%s OK done\r\n" % t)


class Scripted(pbtest.HomeCase):
    def run_against(self, script, proto="pop3", args=(), options="", timeout=30):
        srv = ScriptedServer(script).start()
        self.home.write_rc(pbtest.rc_entry("127.0.0.1", proto, srv.port, options=options,
                                           mda=pbtest.procmail_template(self.maildir)))
        r = pbtest.run_pullbox(list(args), self.home, timeout=timeout)
        srv.wait()
        self.assertFalse(os.path.exists(self.home.lockfile()), "lock file left behind")
        return r, srv.commands

    # POP3

    def test_apop_timestamp_broken(self):
        def script(s):
            s.send(b"+OK ready <1896.697170952@dbc\r\n")
            s.expect(b"QUIT")
            s.send(b"+OK bye\r\n")
        r, cmds = self.run_against(script, "apop")
        self.assertEqual(r.returncode, 3, r.stderr)
        self.assertIn(b"Timestamp syntax error in greeting\n", r.stderr)
        self.assertEqual(cmds, [b"QUIT"])

    def test_last_answered_with_text(self):
        def script(s):
            pop3_login(s)
            s.expect(b"STAT")
            s.send(b"+OK 2 200\r\n")
            s.expect(b"LAST")
            s.send(b"+OK many\r\n")
            s.expect(b"QUIT")
            s.send(b"+OK\r\n")
        r, cmds = self.run_against(script)
        self.assertEqual(r.returncode, 7, r.stderr)

    def test_last_number_makes_earlier_messages_old(self):
        def script(s):
            pop3_login(s)
            s.expect(b"STAT")
            s.send(b"+OK 3 1200\r\n")
            s.expect(b"LAST")
            s.send(b"+OK 2\r\n")
            s.expect(b"RETR 3")
            s.send(b"+OK\r\n" + MSG + b".\r\n")
            s.expect(b"DELE 3")
            s.send(b"+OK\r\n")
            s.expect(b"QUIT")
            s.send(b"+OK\r\n")
        r, cmds = self.run_against(script)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(self.delivered()), 1)

    def test_retr_refused(self):
        def script(s):
            pop3_login(s)
            s.expect(b"STAT")
            s.send(b"+OK 2 200\r\n")
            s.expect(b"LAST")
            s.send(b"+OK 0\r\n")
            s.expect(b"RETR 1")
            s.send(b"-ERR no such message\r\n")
            s.expect(b"QUIT")
            s.send(b"+OK\r\n")
        r, cmds = self.run_against(script)
        self.assertEqual(r.returncode, 7, r.stderr)
        self.assertEqual(cmds[-2:], [b"RETR 1", b"QUIT"])     # no DELE
        self.assertEqual(self.delivered(), [])

    def test_connection_closed_in_the_middle_of_a_message(self):
        def script(s):
            pop3_login(s)
            s.expect(b"STAT")
            s.send(b"+OK 1 200\r\n")
            s.expect(b"LAST")
            s.send(b"-ERR Unknown command\r\n")
            s.expect(b"RETR 1")
            s.send(b"+OK\r\nFrom: a@b.test\r\nSubject: s\r\n\r\nfirst half of")
            s.conn.close()
        r, cmds = self.run_against(script)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(cmds[-1], b"RETR 1")       # no DELE, no QUIT
        self.assertEqual(self.delivered(), [])       # the MDA never took it whole

    def test_hostile_pop3_greetings(self):
        def no_line_end(s):
            s.send(b"+OK ready")
            s.conn.shutdown(1)
            s.rest()

        def endless(s):
            s.send(b"+OK ")
            try:
                while True:
                    s.send(b"A" * 65536)
            except OSError:
                pass

        def huge_then_normal(greeting):
            def script(s):
                pop3_login(s, greeting)
                s.expect(b"STAT")
                s.send(b"+OK 0 0\r\n")
                s.expect(b"QUIT")
                s.send(b"+OK\r\n")
            return script

        cases = [
            ("reply without line end", no_line_end, 2, b""),
            ("endless line", endless, 4, b"longer than"),
            ("100 KB greeting", huge_then_normal(b"+OK " + b"g" * 100000 + b"\r\n"), 1, b""),
            ("binary bytes", huge_then_normal(b"+OK \x00\x01\x1b[31m\xff\xfe\r\n"), 1, b""),
        ]
        for name, script, status, message in cases:
            with self.subTest(name):
                r, _ = self.run_against(script, args=["-v"])
                self.assertEqual(r.returncode, status, r.stderr[-300:])
                self.assertIn(message, r.stderr)
                self.assertNotIn(b"\x1b", r.stderr)   # control bytes never reach the terminal

    def test_no_empty_message_when_the_next_message_never_comes(self):
        # When the next message never comes (an error, or it is old), no MDA
        # may see a clean end of an empty input: no empty message is filed,
        # also not once pullbox has gone.  The server takes its time over the
        # answer that ends the hope, so that an MDA started ahead of its
        # message would be seen to start.
        box = os.path.join(self.home.dir, "box")
        mda = os.path.join(self.home.dir, "mda.sh")
        with open(mda, "w") as f:
            f.write("echo $$ >> %s/starts\ncat > %s/tmp.$$ && mv %s/tmp.$$ %s/msg.$$\n"
                    % (box, box, box, box))

        def pop3(refuse):
            def script(s):
                pop3_login(s)
                s.expect(b"STAT")
                s.send(b"+OK 2 200\r\n")
                s.expect(b"LAST")
                s.send(b"+OK 0\r\n")
                for n in (1, 2):
                    s.expect(b"RETR %d" % n)
                    if refuse == b"RETR %d" % n:
                        time.sleep(0.3)
                        s.send(b"-ERR gone\r\n")
                        break
                    s.send(b"+OK\r\n" + MSG.replace(b"body", b"body %d" % n) + b".\r\n")
                    s.expect(b"DELE %d" % n)
                    if refuse == b"DELE %d" % n:
                        time.sleep(0.3)
                        s.send(b"-ERR locked\r\n")
                        break
                    s.send(b"+OK\r\n")
                s.expect(b"QUIT")
                s.send(b"+OK\r\n")
            return script

        def imap_second_old(s):
            imap_login(s, exists=2)
            imap_flags(s, 1)
            t = s.tag(s.expect(b"a0004 FETCH 1 BODY.PEEK[]"))
            body = MSG.replace(b"body", b"body 1")
            s.send(b"* 1 FETCH (BODY[] {%d}\r\n%s)\r\n%s OK\r\n" % (len(body), body, t))
            s.send(s.tag(s.expect(b"a0005 STORE 1 +FLAGS (\\Seen \\Deleted)")) + b" OK\r\n")
            t = s.tag(s.expect(b"a0006 FETCH 2 FLAGS"))
            time.sleep(0.3)
            s.send(b"* 2 FETCH (FLAGS (\\Seen))\r\n%s OK\r\n" % t)
            end_imap(s)

        cases = [("all delivered", pop3(None), "pop3", 0, 2, 2),
                 ("next fetch refused", pop3(b"RETR 2"), "pop3", 7, 1, 1),
                 ("deletion refused", pop3(b"DELE 1"), "pop3", 7, 1, 1),
                 ("next message old", imap_second_old, "imap", 0, 1, 1)]
        for name, script, proto, status, delivered, starts in cases:
            with self.subTest(name):
                shutil.rmtree(box, ignore_errors=True)
                os.mkdir(box)
                srv = ScriptedServer(script).start()
                self.home.write_rc(pbtest.rc_entry("127.0.0.1", proto, srv.port,
                                                   mda="/bin/sh " + mda))
                r = pbtest.run_pullbox([], self.home)
                srv.wait()
                self.assertEqual(r.returncode, status, r.stderr)
                time.sleep(0.3)  # an MDA left running would file its message by now
                msgs = []
                for name in sorted(os.listdir(box)):
                    if name.startswith("msg."):
                        with open(os.path.join(box, name), "rb") as f:
                            msgs.append(f.read())
                self.assertEqual(sorted(msgs), [b"From: a@b.test\nSubject: s\n\nbody %d\n" % n
                                        for n in range(1, delivered + 1)])
                with open(os.path.join(box, "starts")) as f:
                    self.assertEqual(len(f.read().split()), starts)

    # IMAP

    def test_imap_login_refused(self):
        for word, status in ((b"NO", 4), (b"BAD", 3)):
            with self.subTest(word=word):
                def script(s):
                    s.send(b"* OK ready\r\n")
                    t = s.tag(s.expect(b"a0001 LOGIN fred secret"))
                    s.send(t + b" " + word + b" refused\r\n")
                    end_imap(s)
                r, cmds = self.run_against(script, "imap")
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(cmds[-1], b"a0002 LOGOUT")

    def test_imap_answers_that_end_the_query(self):
        def fetch_reply(answer, close=False):
            def script(s):
                imap_login(s)
                imap_flags(s, 1)
                s.expect(b"a0004 FETCH 1 BODY.PEEK[]")
                s.send(answer)
                if close:
                    s.conn.close()
                    return
                end_imap(s)
            return script

        def flags_bad(s):
            imap_login(s)
            s.send(s.tag(s.expect(b"a0003 FETCH 1 FLAGS")) + b" BAD Invalid messageset\r\n")
            end_imap(s)

        cases = [
            ("answer for another message",
             fetch_reply(b"* 2 FETCH (BODY[] {%d}\r\n%s)\r\na0004 OK\r\n" % (len(MSG), MSG)), 7),
            ("flag query not OK", flags_bad, 7),
            ("negative literal size", fetch_reply(b"* 1 FETCH (BODY[] {-5}\r\n"), 4),
            ("literal larger than what follows",
             fetch_reply(b"* 1 FETCH (BODY[] {5000}\r\n" + MSG, close=True), 2),
            ("fetch refused", fetch_reply(b"a0004 NO gone\r\n"), 4),
        ]
        for name, script, status in cases:
            with self.subTest(name):
                r, cmds = self.run_against(script, "imap", options="keep")
                self.assertEqual(r.returncode, status, r.stderr)
                if name != "fetch refused":  # a broken server is named, never silent
                    self.assertIn(b"pullbox: ", r.stderr)
                self.assertFalse(any(b"STORE" in c for c in cmds), cmds)
                if status != 2:
                    self.assertIn(b"LOGOUT", cmds[-1])
                self.assertEqual(self.delivered(), [])

    def test_imap_rfc822_answer_after_other_items(self):
        def script(s):
            imap_login(s)
            imap_flags(s, 1, b"\\Recent")
            s.expect(b"a0004 FETCH 1 BODY.PEEK[]")
            s.send(b"* 1 FETCH (FLAGS (\\Seen \\Recent) RFC822 {%d}\r\n%s)\r\n"
                   b"a0004 OK Fetch completed.\r\n" % (len(MSG), MSG))
            s.send(s.tag(s.expect(b"a0005 STORE 1 +FLAGS (\\Seen)")) + b" OK\r\n")
            end_imap(s)
        r, cmds = self.run_against(script, "imap", options="keep")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.delivered(), [MSG.replace(b"\r\n", b"\n")])
        self.assertEqual(cmds[-1], b"a0006 LOGOUT")


if __name__ == "__main__":
    unittest.main()
