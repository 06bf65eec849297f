"""The configuration report of -V, whole, at every verbosity."""

import os
import unittest

from core_helpers import run_detached
from pbtest import HomeCase

RC = (
    "server mail.example user fred is frederick\n"
    "server pop.example proto apop port 1110 user ann pass Ap0pSecret keep fetchall\n"
    "server rpop.example proto rpop user bob pass Rp0pSecret flush norewrite skip\n"
    "server imap.example proto IMAP user cy pass Imap_Pw_9 mda \"/usr/bin/deliver -d %s\"\n"
)
SECRETS = (b"Ap0pSecret", b"Rp0pSecret", b"Imap_Pw_9")

OFF_FLAGS = (
    "  Fetched messages will not be kept on the server (--keep off).\n"
    "  Only new messages will be retrieved (--all off).\n"
    "  Old messages will not be flushed before message retrieval (--flush off).\n"
    "  Rewrite of server-local addresses is enabled (--norewrite off)\n"
)


def expected(verbose, with_skipped):
    v = verbose
    out = "This is pullbox release 1.6\nTaking options from command line and {rc}\n"
    if v:
        out += "Lockfile at {lock}\n"
    out += ("Options for frederick retrieving from mail.example:\n"
            + ("  This host will be queried when no host is specified.\n" if v else "")
            + "  Username = 'fred'\n"
            "  Password will be prompted for.\n"
            "  Protocol is auto" + (" (using default port)" if v else "") + "\n"
            + OFF_FLAGS
            + "  Messages will be SMTP-forwarded to 'localhost'\n")
    out += ("Options for ann retrieving from pop.example:\n"
            + ("  This host will be queried when no host is specified.\n" if v else "")
            + "  Username = 'ann'\n"
            + ("  APOP secret = '********'\n" if v else "")
            + "  Protocol is APOP (using port 1110)\n"
            "  Fetched messages will be kept on the server (--keep on).\n"
            "  All messages will be retrieved (--all on).\n"
            "  Old messages will not be flushed before message retrieval (--flush off).\n"
            "  Rewrite of server-local addresses is enabled (--norewrite off)\n"
            "  Messages will be SMTP-forwarded to 'localhost'\n")
    if with_skipped:
        out += ("Options for bob retrieving from rpop.example:\n"
                "  This host will not be queried when no host is specified.\n"
                "  Username = 'bob'\n"
                + ("  RPOP secret = '********'\n" if v else "")
                + "  Protocol is RPOP" + (" (using default port)" if v else "") + "\n"
                "  Fetched messages will not be kept on the server (--keep off).\n"
                "  Only new messages will be retrieved (--all off).\n"
                "  Old messages will be flushed before message retrieval (--flush on).\n"
                "  Rewrite of server-local addresses is disabled (--norewrite on)\n"
                "  Messages will be SMTP-forwarded to 'localhost'\n")
    out += ("Options for cy retrieving from imap.example:\n"
            + ("  This host will be queried when no host is specified.\n" if v else "")
            + "  Username = 'cy'\n"
            + ("  Password = '********'\n" if v else "")
            + "  Protocol is IMAP" + (" (using default port)" if v else "") + "\n"
            + OFF_FLAGS
            + "  Messages will be delivered with /usr/bin/deliver, args: deliver -d cy\n")
    return out


class Report(HomeCase):
    def setUp(self):
        super().setUp()
        self.home.write_rc(RC)

    def check(self, args, verbose, with_skipped):
        r = run_detached(["-V"] + args, self.home)
        self.assertEqual(r.returncode, 0, r.stderr)
        want = expected(verbose, with_skipped).format(rc=self.home.rcfile,
                                                      lock=self.home.lockfile())
        self.assertEqual(r.stdout.decode(), want)
        self.assertEqual(r.stderr, b"")
        return r

    def test_every_verbosity(self):
        self.check(["-s"], False, False)
        self.check([], False, False)
        self.check(["-v"], True, False)

    def test_named_hosts_include_the_skipped_one(self):
        self.check(["-v", "mail.example", "pop.example", "rpop.example", "imap.example"],
                   True, True)

    def test_no_secret_is_ever_shown(self):
        for args in ([], ["-v"], ["-v", "--yydebug"], ["-v", "rpop.example"]):
            with self.subTest(args=args):
                r = run_detached(["-V"] + args, self.home)
                self.assertEqual(r.returncode, 0, r.stderr)
                for secret in SECRETS:
                    self.assertNotIn(secret, r.stdout + r.stderr)

    def test_report_prompts_for_nothing_and_takes_no_lock(self):
        r = run_detached(["-V", "-v"], self.home)
        self.assertNotIn(b"Enter password", r.stderr)
        self.assertFalse(os.path.exists(self.home.lockfile()))


if __name__ == "__main__":
    unittest.main()
