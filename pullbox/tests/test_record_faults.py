"""Faults with the record of delivered messages (uidl) against a private
Dovecot: a choice from the matrix that bench/pullbox/bench_record_faults.py
runs whole.  After each fault and the clean runs that follow, every message
has arrived exactly once and the mailbox is empty; only the two windows the
manual names may deliver one message twice."""

import unittest

import pbtest
import record_faults as rf
from record_faults import Case


class RecordFaults(pbtest.DovecotCase):
    PREFIX = "dv-recfault-"

    def check(self, cases):
        for case in cases:
            with self.subTest(kind=case.kind, detail=case.detail, proto=case.proto):
                result = rf.run_case(self.dv, case)
                self.assertIsNone(rf.verdict(result), result)
                if case.kind in rf.PROXY_KINDS:
                    self.assertTrue(result.fired, result)
                if case.window:
                    self.assertEqual(len(result.twice), 1, result)

    def test_pop3(self):
        self.check([
            Case("pop3", "cut", (b"QUIT", 1), "mda", False),
            Case("pop3", "cut-after", (b"DELE 2", 1), "mda", False),
            Case("pop3", "kill", (b"DELE 3", 1), "mda", False),
            Case("pop3", "kill", (b"RETR 2", 1), "mda", False),
            Case("pop3", "bytes", 260, "mda", False),
            Case("pop3", "smtp", ("RCPT#2", "451 4.3.0 try again later"), "smtp", False),
            Case("pop3", "smtp", ("EOM#3", "CLOSE"), "smtp", False),
            Case("pop3", "mda", ("fail", 2), "mda", False),
            Case("pop3", "mda", ("storefail", 2), "mda", True),
        ])

    def test_imap(self):
        self.check([
            Case("imap", "cut", (b"STORE 2", 1), "mda", False),
            Case("imap", "cut-after", (b"EXPUNGE", 1), "mda", False),
            Case("imap", "kill", (b"STORE 1", 1), "mda", False),
            Case("imap", "bytes", 1500, "mda", False),
            Case("imap", "smtp", ("DATA#1", "554 5.7.1 refused"), "smtp", False),
            Case("imap", "smtp", ("BODY#2", "CLOSE"), "smtp", False),
            Case("imap", "mda", ("storekill", 3), "mda", True),
        ])


if __name__ == "__main__":
    unittest.main()
