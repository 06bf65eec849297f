"""The command line of the built pullbox: options, usage text, banner."""

import os
import unittest

from core_helpers import closed_port, run_detached as run_pullbox
from pbtest import HomeCase

USAGE = (
    b"usage:  pullbox [options] [server ...]\n"
    b"  Options are as follows:\n"
    b"  -?, --help        display this option help\n"
    b"  -p, --protocol    specify pop2, pop3, imap, apop\n"
    b"  -V, --version     display version info\n"
    b"  -a, --all         retrieve old and new messages\n"
    b"  -F, --flush       delete old messages from server\n"
    b"  -K, --kill        delete new messages after retrieval\n"
    b"  -k, --keep        save new messages after retrieval\n"
    b"  -S, --smtphost    set SMTP forwarding host\n"
    b"  -q, --quit        kill daemon process\n"
    b"  -s, --silent      work silently\n"
    b"  -v, --verbose     work noisily (diagnostic output)\n"
    b"  -d, --daemon      run as a daemon once per n seconds\n"
    b"  -f, --pullboxrc specify alternate run control file\n"
    b"  -u, --username    specify users's login on server\n"
    b"  -r, --remote      specify remote folder name\n"
    b"  -L, --logfile     specify logfile name\n"
)
BANNER = b"This is pullbox release 1.6\n"


class Options(HomeCase):
    def report(self, *args):
        r = run_pullbox(["-V"] + list(args), self.home)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(BANNER), r.stdout)
        return r.stdout.decode()

    def test_usage_errors(self):
        cases = [
            (["--help"], b""),
            (["-?"], b""),
            (["-S", "a", "-S", "b", "host"], b""),
            (["-p", "pop4", "host"], b"Invalid protocol 'pop4'\n specified.\n"),
        ]
        for args, first in cases:
            with self.subTest(args=args):
                r = run_pullbox(args, self.home)
                self.assertEqual(r.returncode, 5)
                self.assertEqual(r.stderr, first + USAGE)
                self.assertEqual(r.stdout, b"")
        # getopt_long's own diagnostic comes first for these.
        for args in (["--bogus"], ["-x", "host"], ["-u"], ["--k"], ["host", "--port"]):
            with self.subTest(args=args):
                r = run_pullbox(args, self.home)
                self.assertEqual(r.returncode, 5)
                self.assertTrue(r.stderr.endswith(USAGE), r.stderr)
                self.assertGreater(len(r.stderr), len(USAGE))

    def test_error_wins_over_version(self):
        # The banner is printed only after a successful parse.
        r = run_pullbox(["-V", "--nonsense"], self.home)
        self.assertEqual(r.returncode, 5)
        self.assertEqual(r.stdout, b"")

    def test_banner_comes_before_the_rc_file_is_read(self):
        # A file that the loader refuses (readable by others) still gets
        # the banner out, then ends the run with 5.
        self.home.write_rc("server a user fred\n", mode=0o644)
        r = run_pullbox(["-V"], self.home)
        self.assertEqual(r.returncode, 5)
        self.assertEqual(r.stdout, BANNER)
        self.assertIn(b"-rw------", r.stderr)

    def test_long_forms_abbreviations_and_order(self):
        out = self.report("mail.example", "--proto=IMAP", "--us", "bob", "--po=1143",
                          "--kee", "--al", "--fl", "--nore", "--sm", "mx.example")
        self.assertIn("Options for bob retrieving from mail.example:\n"
                      "  Username = 'bob'\n"
                      "  Password will be prompted for.\n"
                      "  Protocol is IMAP (using port 1143)\n"
                      "  Fetched messages will be kept on the server (--keep on).\n"
                      "  All messages will be retrieved (--all on).\n"
                      "  Old messages will be flushed before message retrieval (--flush on).\n"
                      "  Rewrite of server-local addresses is disabled (--norewrite on)\n"
                      "  Messages will be SMTP-forwarded to 'mx.example'\n", out)
        # The same settings through the short forms give the same report.
        short = self.report("-p", "imap", "-u", "bob", "-P1143", "-k", "-a", "-F", "-N",
                            "-Smx.example", "mail.example")
        self.assertEqual(out, short)

    def test_options_after_server_names_and_later_wins(self):
        out = self.report("h1", "-k", "h2", "-p", "pop3", "--protocol", "apop")
        self.assertEqual(out.count("(--keep on)"), 2)
        self.assertEqual(out.count("Protocol is APOP\n"), 2)
        self.assertIn("(--keep off)", self.report("-k", "-K", "h"))

    def test_values_cut_at_their_capacity(self):
        out = self.report("-u", "u" * 40, "h")
        self.assertIn("  Username = '%s'\n" % ("u" * 32), out)
        self.assertIn("Options for %s retrieving" % ("u" * 32), out)

    def test_mda_option(self):
        out = self.report("--mda", "/usr/bin/deliver -d %s", "-u", "ann", "h")
        self.assertIn("  Messages will be delivered with /usr/bin/deliver, args: deliver -d ann\n",
                      out)

    def test_pullboxrc_option_names_the_file(self):
        rc = os.path.join(self.home.dir, "other-rc")
        with open(rc, "w") as f:
            f.write("")
        os.chmod(rc, 0o600)
        out = self.report("--pullboxrc", rc, "h")
        self.assertIn("Taking options from command line and %s\n" % rc, out)
        out = self.report("-f", rc + ".missing", "h")
        self.assertIn("Taking options from command line\n", out)

    def test_daemon_zero_is_one_pass(self):
        # A single pass ends by itself; a daemon would detach with status 0
        # and leave its lock file behind.
        r = run_pullbox(["-v", "-d", "0", "-p", "pop3", "-P", str(closed_port()), "127.0.0.1"],
                        self.home, timeout=30)
        self.assertIn(b"normal termination, status", r.stderr)
        self.assertFalse(os.path.exists(self.home.lockfile()))

    def test_numbers_that_are_not_numbers_are_refused(self):
        # Refused before anything runs: no query, no lock file.
        cases = [
            (["-d", "abc"], b"pullbox: the polling interval must be a number of seconds, not 'abc'.\n"),
            (["-d", "60s"], b"pullbox: the polling interval must be a number of seconds, not '60s'.\n"),
            (["--daemon=x"], b"pullbox: the polling interval must be a number of seconds, not 'x'.\n"),
            (["-P", "abc"], b"pullbox: the port must be a decimal number, not 'abc'.\n"),
            (["-P", "110x"], b"pullbox: the port must be a decimal number, not '110x'.\n"),
        ]
        for args, message in cases:
            for mode in ([], ["-V"]):
                with self.subTest(args=args, mode=mode):
                    r = run_pullbox(mode + ["-v"] + args + ["-p", "pop3", "127.0.0.1"], self.home)
                    self.assertEqual(r.returncode, 5)
                    self.assertEqual(r.stderr, message + USAGE)
                    self.assertEqual(r.stdout, b"")
                    self.assertFalse(os.path.exists(self.home.lockfile()))

    def test_negative_daemon_interval_is_refused(self):
        r = run_pullbox(["-d", "-5", "h"], self.home)
        self.assertEqual(r.returncode, 5)
        self.assertTrue(r.stderr.endswith(USAGE))


if __name__ == "__main__":
    unittest.main()
