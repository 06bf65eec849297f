"""Which hosts a run selects and queries, with run-control files: names and
skip, the "defaults" entry, the run's exit status, and the "Querying" lines
of the automatic protocol."""

import os
import re
import threading
import unittest

from core_helpers import closed_port, run_detached
from pbtest import Home, HomeCase, listening_socket, random_loopback, start_dovecot, wait_for

DV = None


def setUpModule():
    global DV
    DV = start_dovecot(unittest.addModuleCleanup, {"fred": "secret"}, "pbdovecot-")


QUERYING = re.compile(rb"Querying (\S+) \(protocol (\S+)\) at "
                      rb"[A-Z][a-z]{2} [A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d \d{4}\n")


def reported_hosts(stdout):
    return re.findall(r"^Options for \S+ retrieving from (\S+):$", stdout.decode(), re.M)


class Selection(HomeCase):
    def setUp(self):
        super().setUp()
        self.home.write_rc("server a user fred pass x\n"
                           "server b user fred pass y skip\n"
                           "server c user fred pass z\n")

    def report(self, *args):
        r = run_detached(["-V"] + list(args), self.home)
        self.assertEqual(r.returncode, 0, r.stderr)
        return reported_hosts(r.stdout)

    def test_names_and_skip(self):
        self.assertEqual(self.report(), ["a", "c"])
        self.assertEqual(self.report("b"), ["b"])  # named, so skip does not count
        # Unknown names become records after the file's entries, in list
        # order; a name given twice is one host; names are case-sensitive.
        self.assertEqual(self.report("new", "c", "A", "new"), ["c", "new", "A"])

    def test_command_line_host_takes_only_command_line_settings(self):
        r = run_detached(["-V", "-u", "cmd", "-k", "new"], self.home)
        out = r.stdout.decode()
        self.assertIn("Options for cmd retrieving from new:\n  Username = 'cmd'\n"
                      "  Password will be prompted for.\n", out)
        self.assertIn("(--keep on)", out)

    def test_file_setting_wins_over_the_command_line(self):
        self.home.write_rc("server a user fred pass x nokeep\nserver b user fred pass y\n")
        r = run_detached(["-V", "-k"], self.home)
        out = r.stdout.decode()
        a, b = out.split("Options for fred retrieving from b:")
        self.assertIn("(--keep off)", a)
        self.assertIn("(--keep on)", b)

    def test_all_hosts_skipped_queries_nothing(self):
        self.home.write_rc("server a user fred pass x skip\n")
        r = run_detached(["-v"], self.home)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"normal termination, status 0\n")
        self.assertFalse(os.path.exists(self.home.lockfile()))


class DefaultsEntry(HomeCase):
    def test_first_entry_gives_its_settings_and_is_not_a_host(self):
        self.home.write_rc("defaults proto pop3 user dflt keep smtp mx.example\n"
                           "server a user fred pass x\n"
                           "server b proto imap user bob pass y nokeep smtp own.example\n")
        r = run_detached(["-V"], self.home)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        self.assertEqual(reported_hosts(r.stdout), ["a", "b"])
        a, b = out.split("Options for bob retrieving from b:")
        self.assertIn("  Protocol is POP3\n", a)
        self.assertIn("(--keep on)", a)
        self.assertIn("SMTP-forwarded to 'mx.example'", a)
        # A flag switched off in the entry cannot stay off against the
        # defaults (0 is both "off" and "not set"); a text or protocol of
        # its own stays.
        self.assertIn("  Protocol is IMAP\n", b)
        self.assertIn("(--keep on)", b)
        self.assertIn("SMTP-forwarded to 'own.example'", b)

    def test_defaults_entry_elsewhere_ends_with_5_naming_it(self):
        rc = self.home.rcfile
        cases = [
            ("server a user fred\ndefaults keep\n",
             '%s line 2: an entry named "defaults" must be the first\n' % rc),
            ('defaults keep\nserver a user fred\n\nserver "defaults" user x\n',
             '%s line 4: an entry named "defaults" must be the first\n' % rc),
            ("\ndefaults user x user y\nserver a user fred\n",
             '%s line 2: a "defaults" entry gives one record: it takes one user clause at most\n'
             % rc),
        ]
        for text, message in cases:
            with self.subTest(rc=text):
                self.home.write_rc(text)
                for args in ([], ["-V"], ["-s"]):
                    r = run_detached(args, self.home)
                    self.assertEqual(r.returncode, 5)
                    self.assertEqual(r.stderr.decode(), "" if args == ["-s"] else message)
        # A server named "defaults" on the command line, after a file's entry.
        self.home.write_rc("server a user fred\n")
        r = run_detached(["-V", "a", "defaults"], self.home)
        self.assertEqual((r.returncode, r.stderr),
                         (5, b'pullbox: "defaults" names the defaults entry, not a server\n'))

    def test_missing_file_named_with_f(self):
        missing = os.path.join(self.home.dir, "no-such-rc")
        note = ("pullbox: run-control file %s does not exist\n" % missing).encode()
        r = run_detached(["-V", "-f", missing, "h"], self.home)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, note)
        self.assertIn(b"Options for", r.stdout)
        r = run_detached(["-f", missing], self.home)
        self.assertEqual((r.returncode, r.stderr),
                         (5, note + b"pullbox: no mailservers have been specified.\n"))
        r = run_detached(["-s", "-f", missing], self.home)
        self.assertEqual((r.returncode, r.stderr), (5, b"pullbox: no mailservers have been specified.\n"))
        # The default file missing is no news.
        r = run_detached(["-V", "h"], self.home)
        self.assertEqual((r.returncode, r.stderr), (0, b""))


class Querying(HomeCase):
    def test_auto_prints_one_line_per_protocol_tried(self):
        self.home.write_rc("server 127.0.0.1 port %d user fred pass x\n" % closed_port())
        r = run_detached(["-v"], self.home)
        self.assertEqual(r.returncode, 2, r.stderr)  # every connection refused
        self.assertEqual([(h, p) for h, p in QUERYING.findall(r.stderr)],
                         [(b"127.0.0.1", b"auto"), (b"127.0.0.1", b"IMAP"),
                          (b"127.0.0.1", b"POP3"), (b"127.0.0.1", b"POP2")])
        quiet = run_detached([], self.home)
        self.assertEqual(quiet.returncode, 2)
        self.assertNotIn(b"Querying", quiet.stderr)

    def protocols_tried(self, rc):
        self.home.write_rc(rc)
        r = run_detached(["-v"], self.home)
        return r.returncode, [p for _, p in QUERYING.findall(r.stderr)]

    def test_auto_stops_at_an_answer(self):
        # IMAP answers with no mail: one attempt.  (Every attempt uses the
        # one port given, so later protocols are not reached here.)
        self.assertEqual(
            self.protocols_tried("server 127.0.0.1 port %d user fred pass secret\n"
                                 % DV.imap_port),
            (1, [b"auto", b"IMAP"]))


class RefusingPop3:
    """A POP3 server on port 110 of a loopback address of its own, with
    nothing on the IMAP port there: it greets, takes USER and refuses PASS."""

    def __init__(self):
        self.addr = random_loopback(110)
        self.sock = listening_socket(self.addr, 110, backlog=8)
        self.logins = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn, conn.makefile("rwb") as f:
                f.write(b"+OK ready\r\n")
                f.flush()
                for line in f:
                    verb = line.split(b" ", 1)[0].strip().upper()
                    if verb == b"PASS":
                        self.logins += 1
                        f.write(b"-ERR no\r\n")
                    elif verb == b"QUIT":
                        f.write(b"+OK bye\r\n")
                        f.flush()
                        break
                    else:
                        f.write(b"+OK\r\n")
                    f.flush()

    def close(self):
        self.sock.close()


class AutoFallback(HomeCase):
    def test_refused_imap_then_refused_login_stops_and_stays_auto(self):
        server = RefusingPop3()
        self.addCleanup(server.close)
        home = self.home
        home.write_rc("server %s user fred pass wrong\n" % server.addr)
        log = os.path.join(home.dir, "pb.log")
        r = run_detached(["-v", "-d", "1", "-L", log], home)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.addCleanup(lambda: run_detached(["-q", server.addr], home))
        # Two passes: each tries IMAP (refused) and POP3 (login refused),
        # and the second starts from "auto" again.
        def logged():
            with open(log, "rb") as f:
                return f.read()

        def passes():
            return [p for _, p in QUERYING.findall(logged())]
        self.assertTrue(wait_for(lambda: len(passes()) >= 6, 20), passes())
        self.assertEqual(passes()[:6], [b"auto", b"IMAP", b"POP3"] * 2)
        q = run_detached(["-q", server.addr], home)
        self.assertEqual(q.returncode, 0, q.stderr)
        self.assertTrue(wait_for(lambda: logged().endswith(b"terminated with signal 15\n"), 10))
        self.assertGreaterEqual(server.logins, 2)


class ExitStatus(unittest.TestCase):
    """The run's status is that of the last query; a failed query does not
    stop the run."""

    def run_hosts(self, first, second):
        home = Home(rc="server %s\nserver %s\n" % (first, second))
        self.addCleanup(home.cleanup)
        return run_detached(["-v"], home)

    def test_last_query_decides(self):
        empty = '127.0.0.1 proto pop3 port %d user fred pass secret' % DV.pop3_port
        refused = '"localhost" proto pop3 port %d user fred pass secret' % closed_port()
        r = self.run_hosts(refused, empty)
        self.assertEqual(r.returncode, 1, r.stderr)  # ST_NOMAIL
        self.assertEqual(len(QUERYING.findall(r.stderr)), 2)
        r = self.run_hosts(empty, refused)
        self.assertEqual(r.returncode, 2, r.stderr)  # ST_SOCKET


if __name__ == "__main__":
    unittest.main()
