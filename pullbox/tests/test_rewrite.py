"""Header rewriting as delivered: mail from a private Dovecot (POP3), one
message per case, into procmail; then the same with -N (no rewriting)."""

import re
import unittest

import pbtest

CASES = [  # header line(s) as stored -> as delivered with rewriting
    (b"To: joe, bob@example.org", b"To: joe@localhost, bob@example.org"),
    (b"From: Joe Bloggs <joe>", b"From: Joe Bloggs <joe@localhost>"),
    (b"From: joe (Joe Bloggs)", b"From: joe (Joe Bloggs)"),
    (b"Cc: \"Bloggs, Joe\" <joe>", b"Cc: \"Bloggs, Joe\" <joe@localhost>"),
    (b"Reply-To: joe", b"Reply-To: joe@localhost"),
    (b"Bcc: ann,bob", b"Bcc: ann@localhost,bob@localhost"),
    (b"To: ann,\n\tbob", b"To: ann@localhost,\n\tbob"),  # continuation lines untouched
    (b"Received: from joe by mx", b"Received: from joe by mx"),
    (b"to: joe", b"to: joe"),  # field names are matched with their case
    (b"X-To: joe", b"X-To: joe"),
    # Too long for the rewrite areas: delivered as it came.
    (b"To: joe, " + b"a" * 600, b"To: joe, " + b"a" * 600),
]


class HeaderRewriting(pbtest.DovecotCase):
    USERS = {"fred": "secret"}
    PREFIX = "dv-rewrite-"

    def deliver_cases(self, args):
        self.dv.clear("fred")
        for n, (header, _) in enumerate(CASES):
            self.dv.put("fred", b"Subject: case %d\n%s\n\nTo: body\n" % (n, header))
        self.write_entry("pop3", server="localhost", mda=pbtest.procmail_template(self.maildir))
        r = pbtest.run_pullbox(args, self.home)
        self.assertEqual(r.returncode, 0, r.stderr)
        by_case = {}
        for m in self.delivered():
            n = int(re.match(rb"Subject: case (\d+)\n", m).group(1))
            by_case[n] = m
        self.assertEqual(sorted(by_case), list(range(len(CASES))))
        return by_case

    def test_rewriting(self):
        got = self.deliver_cases([])
        for n, (_, delivered) in enumerate(CASES):
            self.assertEqual(got[n], b"Subject: case %d\n%s\n\nTo: body\n" % (n, delivered))

    def test_norewrite(self):
        got = self.deliver_cases(["-N"])
        for n, (header, _) in enumerate(CASES):
            self.assertEqual(got[n], b"Subject: case %d\n%s\n\nTo: body\n" % (n, header))


if __name__ == "__main__":
    unittest.main()
