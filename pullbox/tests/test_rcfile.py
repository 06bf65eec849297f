"""The run-control file through the built pullbox: what a file sets up (seen
in the -V report), the error line and exit status of a bad file, the file
checks, the --yydebug trace, and hostile bytes."""

import os
import random
import re
import unittest

from pbtest import HomeCase, run_pullbox, tls_build

SAMPLE = """\
# Two servers; the first entry gives the defaults of all others.
defaults
    keep
server pop.example.org proto pop3 port 1110
    user fred is frederick pass "two words"
    user ann remote archive nokeep
server "imap" protocol IMAP user bob mda "/usr/bin/procmail -d %s"
server backup.example.org skip user carl smtp relay.example.org norewrite fetchall flush
"""


class Rcfile(HomeCase):
    def run_rc(self, text, *args, mode=0o600):
        self.home.write_rc(text, mode)
        return run_pullbox(list(args), self.home)

    def report_of(self, stdout, server, local):
        """The report block of one host, up to the next "Options for" line."""
        text = stdout.decode()
        start = text.index("Options for %s retrieving from %s:\n" % (local, server))
        end = text.find("Options for", start + 1)
        return text[start:end if end >= 0 else len(text)]

    def test_sample_file_sets_up_the_hosts(self):
        r = self.run_rc(SAMPLE, "-V")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"")
        out = r.stdout.decode()
        self.assertIn("Taking options from command line and %s\n" % self.home.rcfile, out)
        fred = self.report_of(r.stdout, "pop.example.org", "frederick")
        self.assertIn("  Username = 'fred'\n", fred)
        self.assertIn("  Protocol is POP3 (using port 1110)\n", fred)
        self.assertIn("(--keep on)", fred)          # from the defaults entry
        self.assertNotIn("two words", out)          # the password is never shown
        ann = self.report_of(r.stdout, "pop.example.org", "ann")
        self.assertIn("  Protocol is POP3 (using port 1110)\n", ann)
        self.assertIn("(--keep on)", ann)           # nokeep is 0: the defaults fill it
        bob = self.report_of(r.stdout, "imap", "bob")
        self.assertIn("  Protocol is IMAP", bob)
        self.assertIn("delivered with /usr/bin/procmail, args: procmail -d bob\n", bob)
        # A skipped host is reported only when named.
        self.assertNotIn("backup.example.org", out)
        r = self.run_rc(SAMPLE, "-V", "backup.example.org")
        carl = self.report_of(r.stdout, "backup.example.org", "carl")
        self.assertIn("SMTP-forwarded to 'relay.example.org'", carl)
        self.assertIn("(--norewrite on)", carl)
        self.assertIn("(--all on)", carl)
        self.assertIn("(--flush on)", carl)

    def test_file_setting_beats_command_line(self):
        r = self.run_rc("server alpha nokeep user fred\n", "-V", "-k", "-p", "imap")
        self.assertEqual(r.returncode, 0, r.stderr)
        block = self.report_of(r.stdout, "alpha", "fred")
        self.assertIn("(--keep off)", block)
        self.assertIn("Protocol is IMAP", block)

    def test_syntax_error_line_and_status(self):
        text = "server a user x\nserver b keep\nserver c proto pop4 keep\nserver d keep\n"
        r = self.run_rc(text, "-V")
        self.assertEqual(r.returncode, 5)
        self.assertEqual(r.stderr, ("%s line 3: parse error at pop4\n" % self.home.rcfile).encode())
        self.assertEqual(r.stdout, b"This is pullbox release 1.6\n")
        r = self.run_rc("server alpha proto pop3\n")
        self.assertEqual(r.returncode, 5)
        self.assertEqual(r.stderr, ("%s line 2: parse error at \n" % self.home.rcfile).encode())

    def test_value_longer_than_its_field(self):
        r = self.run_rc("server alpha\n  user %s\n" % ("u" * 33))
        self.assertEqual(r.returncode, 5)
        self.assertEqual(r.stderr, ("%s line 2: user name longer than 32 characters at %s\n"
                                    % (self.home.rcfile, "u" * 33)).encode())
        secret = "hunter2" * 10
        r = self.run_rc("server alpha user fred pass %s\n" % secret)
        self.assertEqual(r.returncode, 5)
        self.assertNotIn(b"hunter2", r.stderr)
        self.assertIn(b"password longer than 64 characters", r.stderr)

    def test_file_checks(self):
        rc = self.home.rcfile
        for mode in (0o644, 0o700, 0o4600):
            r = self.run_rc("server a keep\n", "-V", mode=mode)
            self.assertEqual(r.returncode, 5, oct(mode))
            self.assertEqual(r.stderr,
                             ("File %s must have no more than -rw------ permissions.\n" % rc).encode())
        r = self.run_rc("server a keep\n", "-V", mode=0o400)
        self.assertEqual(r.returncode, 0, r.stderr)

        # A file named with -f is checked the same way, and a link is refused.
        other = os.path.join(self.home.dir, "other.rc")
        os.symlink(rc, other)
        r = run_pullbox(["-V", "-f", other], self.home)
        self.assertEqual(r.returncode, 5)
        self.assertEqual(r.stderr, ("File %s must not be a symbolic link.\n" % other).encode())

        if os.getuid() == 0:
            os.chown(rc, 4321, 4321)
            r = run_pullbox(["-V"], self.home)
            self.assertEqual(r.returncode, 5)
            self.assertEqual(r.stderr, ("File %s must be owned by you.\n" % rc).encode())

    def test_yydebug_trace(self):
        r = self.run_rc("server alpha user fred\n", "--yydebug", "-V")
        self.assertEqual(r.returncode, 0, r.stderr)
        err = r.stderr.decode()
        self.assertTrue(err.startswith("Starting parse\nEntering state 0\n"
                                       "Reading a token: Next token is 258 (KW_SERVER)\n"
                                       "Shifting token 258 (KW_SERVER), Entering state "), err)
        self.assertRegex(err, r"Reducing via rule 6 \(line \d+\), KW_SERVER PARAM_STRING  -> define_server\n"
                              r"state stack now 0\n")
        self.assertRegex(err, r"Reducing via rule 17 \(line \d+\), KW_USERNAME PARAM_STRING user0opts  -> userdef\n")
        self.assertTrue(err.endswith("Now at end of input.\n"), err)
        # Rule 17 (the clause) is reduced before its registration, rule 15.
        rules = [int(n) for n in re.findall(r"Reducing via rule (\d+)", err)]
        self.assertLess(rules.index(17), rules.index(15))
        # Without the option there is no trace.
        r = self.run_rc("server alpha user fred\n", "-V")
        self.assertEqual(r.stderr, b"")

    def test_example_files_load(self):
        examples = os.path.join(os.environ["ORRERY_SOURCE_DIR"], "pullbox", "rcfile", "examples")
        names = sorted(os.listdir(examples))
        self.assertTrue(names)
        for name in names:
            with open(os.path.join(examples, name), "rb") as f:
                r = self.run_rc(f.read(), "-V")
            self.assertEqual(r.returncode, 0, (name, r.stderr))
            self.assertEqual(r.stderr, b"", name)
            self.assertIn(b"Options for ", r.stdout, name)

    def test_new_keywords(self):
        digest = "AB:" * 31 + "CD"
        rc = ("server tls.example proto imap timeout 2 tls fingerprint %s\n"
              "  user fred passcmd \"/usr/bin/printf Pw_Text_9\" uidl\n"
              "server plain.example proto pop3 timeout 0 user ann pass x\n" % digest)
        r = self.run_rc(rc, "-V", "-v")
        if not tls_build():
            self.assertEqual(r.returncode, 5)
            self.assertEqual(r.stderr, b"tls.example configuration invalid, this pullbox was "
                             b"built without TLS (tls, starttls, cafile, fingerprint)\n")
            r = self.run_rc(rc, "-V", "-v", "plain.example")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn(b"  Protocol is POP3 (using default port)\n"
                          b"  Server and SMTP connections never time out (timeout 0).\n",
                          r.stdout)
            self.assertNotIn(b"TLS", r.stdout)
            return
        self.assertEqual(r.returncode, 0, r.stderr)
        fred = self.report_of(r.stdout, "tls.example", "fred")
        self.assertIn("  Password will be read from a command (passcmd).\n"
                      "  Protocol is IMAP (using default port)\n"
                      "  Server and SMTP connections time out after 2 seconds (timeout 2).\n"
                      "  TLS from the first byte (tls), accepting only the certificate with "
                      "SHA-256 fingerprint %s.\n" % ("ab" * 31 + "cd"), fred)
        self.assertIn("(uidl)", fred)
        self.assertNotIn(b"Pw_Text_9", r.stdout + r.stderr)
        ann = self.report_of(r.stdout, "plain.example", "ann")
        self.assertNotIn("TLS", ann)
        self.assertNotIn("uidl", ann)

    def test_new_keywords_refused(self):
        rc = self.home.rcfile
        cases = [
            ("server a\n timeout 5s user x\n",
             "%s line 2: timeout is not a number of seconds up to 2147483 at 5s\n" % rc),
            ("server a tls fingerprint 12:34 user x\n",
             "%s line 1: fingerprint is not 64 hexadecimal digits at 12:34\n" % rc),
            ("server a user x tls\n", "%s line 1: parse error at tls\n" % rc),
        ]
        plain = "a configuration invalid, this pullbox was built without TLS (tls, starttls, " \
                "cafile, fingerprint)\n"
        for text, tls_message in [
                ("server a proto pop2 tls user x\n",
                 "a configuration invalid, POP2 has neither tls nor starttls\n"),
                ("server a tls starttls user x\n",
                 "a configuration invalid, tls and starttls cannot be used together\n"),
                ("server a cafile /ca.pem user x\n",
                 "a configuration invalid, cafile and fingerprint need tls or starttls\n")]:
            cases.append((text, tls_message if tls_build() else plain))
        cases += [
            ("server a proto pop2 user x uidl\n",
             "a configuration invalid, POP2 has no message IDs for uidl\n"),
            ("server a user x passcmd \"pass show\"\n",
             "a configuration invalid, the password command must begin with an absolute path\n"),
        ]
        for text, message in cases:
            for args in (["-V"], []):
                with self.subTest(text=text, args=args):
                    r = self.run_rc(text, *args)
                    self.assertEqual(r.returncode, 5)
                    self.assertEqual(r.stderr.decode(), message)

    def test_hostile_bytes(self):
        rng = random.Random(1)
        samples = [
            b"server a keep " + b"z" * (10 * 1024 * 1024) + b"\n",
            b"server a mda \"unterminated " + b"x" * 100000,
            b"\0" * 1000,
            bytes(rng.randrange(256) for _ in range(20000)),
            b"server \xff\xfe\0\x01 keep\n",
        ]
        for data in samples:
            r = self.run_rc(data, "-V")
            self.assertIn(r.returncode, (0, 5), data[:40])
            if r.returncode == 5:
                self.assertIn((" line ").encode(), r.stderr)


if __name__ == "__main__":
    unittest.main()
