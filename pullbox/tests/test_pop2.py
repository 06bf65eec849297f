"""POP2 retrieval against the test POP2 server: HELO, FOLD, READ/RETR sized
reads, ACKS/ACKD, statuses."""

import unittest

import pbtest
from pop2_server import Pop2Server
from protocols_peers import subjects

M1 = b"From: alice\r\nSubject: one\r\n\r\n.leading dot\r\nbody\r\n"
M2 = b"From: bob@example.org\r\nSubject: two\r\n\r\n" + b"x" * 3000 + b"\r\n"


class Pop2(pbtest.HomeCase):
    def serve(self, folders=None, replies=None):
        srv = Pop2Server({"fred": "secret"}, folders or {"INBOX": [M1, M2]}, replies).start()
        self.addCleanup(srv.stop)
        return srv

    def run_pop2(self, srv, args=(), options=""):
        self.home.write_rc(pbtest.rc_entry("127.0.0.1", "pop2", srv.port, options=options,
                                           mda=pbtest.procmail_template(self.maildir)))
        return pbtest.run_pullbox(list(args), self.home)

    def test_ackd_deletes_and_acks_keeps(self):
        srv = self.serve()
        r = self.run_pop2(srv, ["-v"])
        self.assertEqual(r.returncode, 0, r.stderr)
        as_delivered = [m.replace(b"\r\n", b"\n").replace(b"alice\n", b"alice@127.0.0.1\n")
                        for m in (M1, M2)]
        self.assertEqual(self.delivered(), as_delivered)   # sized: the leading dot stays
        self.assertEqual(srv.folders["INBOX"], [])
        self.assertIn(b"fetching message 1 (%d bytes)\n" % len(M1), r.stderr)
        self.assertIn(b"> HELO fred ********\n#2\n", r.stderr)
        self.assertNotIn(b"secret", r.stderr)
        cmds = [c for c in srv.transcript if c.startswith(b"C: ")]
        self.assertEqual(cmds, [b"C: HELO fred ********", b"C: READ 1", b"C: RETR", b"C: ACKD",
                                b"C: READ 2", b"C: RETR", b"C: ACKD", b"C: QUIT"])

        srv = self.serve()
        r = self.run_pop2(srv, ["-k"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(srv.folders["INBOX"], [M1, M2])
        self.assertEqual(sum(c == b"C: ACKS" for c in srv.transcript), 2)
        self.assertIn(b"2 messages from 127.0.0.1.\n", r.stderr)

    def test_folder_count_replaces_the_default(self):
        srv = self.serve({"INBOX": [M1, M2], "archive": [M2]})
        r = self.run_pop2(srv, options='remote "archive"')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(subjects(self.delivered()), ["two"])
        self.assertEqual(srv.folders, {"INBOX": [M1, M2], "archive": []})

    def test_statuses(self):
        cases = [  # replies, status, last commands sent
            ({"HELO": "+"}, 7, [b"C: QUIT"]),              # no count after HELO
            ({"HELO": "- go away"}, 3, [b"C: QUIT"]),
            ({"READ#1": "- no"}, 7, [b"C: READ 1", b"C: QUIT"]),   # no RETR after it
            ({"READ#1": "=-40"}, 4, [b"C: READ 1", b"C: QUIT"]),
            ({"READ#1": "?"}, 4, [b"C: READ 1", b"C: QUIT"]),
            ({"RETR": "CUT20"}, 2, [b"C: RETR"]),          # cut: nothing more sent
            ({"HELO": "#0"}, 1, [b"C: QUIT"]),
        ]
        for replies, status, tail in cases:
            with self.subTest(replies=replies):
                srv = self.serve(replies=replies)
                r = self.run_pop2(srv)
                self.assertEqual(r.returncode, status, r.stderr)
                cmds = [c for c in srv.transcript if c.startswith(b"C: ")]
                self.assertEqual(cmds[-len(tail):], tail)
                self.assertEqual(srv.folders["INBOX"], [M1, M2])
                self.assertEqual(self.delivered(), [])

    def test_options_refused_without_connecting(self):
        srv = self.serve()
        for flag, word in (("-F", "flush"), ("-a", "all")):
            r = self.run_pop2(srv, [flag])
            self.assertEqual(r.returncode, 5)
            self.assertIn(b"Option --%s is not supported with POP2\n" % word.encode(), r.stderr)
        self.assertEqual(srv.transcript, [])


if __name__ == "__main__":
    unittest.main()
