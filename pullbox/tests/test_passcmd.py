"""passcmd: the password printed by a command, through the built pullbox,
against the private Dovecot and a POP3 server that records the logins."""

import os
import signal
import subprocess
import unittest

from core_helpers import run_detached
from daemon_tools import RecordingPop3, alive, become_subreaper, reap_orphans, wait_exit
from pbtest import DovecotCase, HomeCase, procmail_template, pullbox_path, rc_entry, wait_for

SECRET = "Pc_Secret_7"


def setUpModule():
    become_subreaper()


def passcmd_entry(server, port, command, user="fred", options=""):
    return ('server %s proto pop3 port %d user "%s" passcmd "%s" %s\n'
            % (server, port, user, command, options))


class FromDovecot(DovecotCase):
    USERS = {"fred": SECRET}
    PREFIX = "pbpasscmd-dv-"

    def test_command_password_logs_in_and_is_never_shown(self):
        self.dv.put("fred", b"From: a@example.org\nSubject: by command\n\nbody\n")
        for proto in ("pop3", "imap"):
            with self.subTest(proto=proto):
                self.home.write_rc('server 127.0.0.1 proto %s port %d user fred '
                                   'passcmd "/usr/bin/printf %s\\n" mda "%s"\n'
                                   % (proto, self.port(proto), SECRET,
                                      procmail_template(self.maildir)))
                r = run_detached(["-v"], self.home)
                self.assertIn(r.returncode, (0, 1), r.stderr)
                self.assertNotIn(b"Enter password", r.stderr)
                self.assertNotIn(SECRET.encode(), r.stdout + r.stderr)
                r = run_detached(["-V", "-v"], self.home)
                self.assertIn(b"  Password will be read from a command (passcmd).\n", r.stdout)
                self.assertNotIn(SECRET.encode(), r.stdout + r.stderr)
        got = self.delivered()
        self.assertEqual(len(got), 1)
        self.assertIn(b"Subject: by command", got[0])


class Failures(HomeCase):
    """A failing command ends its own entry's queries with one line naming
    it, and no login is tried; the next entry is served."""

    def setUp(self):
        super().setUp()
        self.srv = RecordingPop3().start()
        self.addCleanup(self.srv.stop)

    def test_each_failure_ends_only_its_entry(self):
        who = "pullbox: the password command for ann@127.0.0.1 "
        cases = [
            ("/bin/false", who + "failed with status 1\n"),
            ("/bin/true", who + "printed no password\n"),
            ("/usr/bin/printf %070d", who + "printed a password longer than 64 characters\n"),
            ("/no/such/command", "pullbox: cannot run the password command for ann@127.0.0.1: "
                                 "/no/such/command: No such file or directory\n"),
        ]
        for command, message in cases:
            with self.subTest(command=command):
                self.srv.users.clear()
                self.srv.passwords.clear()
                self.home.write_rc(passcmd_entry("127.0.0.1", self.srv.port, command, user="ann")
                                   + passcmd_entry("localhost", self.srv.port,
                                                   "/usr/bin/printf good", user="bob"))
                r = run_detached([], self.home, input=b"typed\n")
                self.assertEqual(r.stderr.decode(), message + "No mail from localhost\n")
                self.assertEqual(r.returncode, 1)  # the last entry's: no mail
                self.assertEqual(self.srv.users, ["bob"])
                self.assertEqual(self.srv.passwords, ["good"])
                # Alone, the failed entry's status is the run's.
                self.home.write_rc(passcmd_entry("127.0.0.1", self.srv.port, command, user="ann"))
                r = run_detached([], self.home)
                self.assertEqual((r.returncode, r.stderr.decode()), (6, message))
                self.assertEqual(self.srv.users, ["bob"])

    def test_failure_seen_when_started_with_children_ignored(self):
        # A parent that ignores SIGCHLD hands that on: the system would
        # collect the command unseen, and its failure would pass for success.
        def ignore_children():
            signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        self.home.write_rc(passcmd_entry("127.0.0.1", self.srv.port,
                                         "/bin/sh -c echo${IFS}pw;exit${IFS}3"))
        r = subprocess.run([pullbox_path()], env=self.home.env(), cwd=self.home.dir,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=30,
                           preexec_fn=ignore_children, start_new_session=True)
        self.assertEqual((r.returncode, r.stderr.decode()),
                         (6, "pullbox: the password command for fred@127.0.0.1 failed with "
                             "status 3\n"))
        self.assertEqual(self.srv.passwords, [])

    def test_run_once_per_run_in_daemon_mode(self):
        count = os.path.join(self.home.dir, "count")
        command = "/bin/sh -c echo${IFS}run>>%s;echo${IFS}pw" % count
        self.home.write_rc(passcmd_entry("127.0.0.1", self.srv.port, command))
        starter = subprocess.run([pullbox_path(), "-d", "1"], env=self.home.env(),
                                 cwd=self.home.dir, capture_output=True, timeout=30,
                                 stdin=subprocess.DEVNULL, start_new_session=True)
        self.assertEqual(starter.returncode, 0, starter.stderr)
        lock = self.home.lockfile()
        self.assertTrue(wait_for(lambda: os.path.exists(lock) and open(lock).read().strip(), 15))
        pid = int(open(lock).read())
        self.addCleanup(lambda: alive(pid) and (os.kill(pid, signal.SIGKILL), reap_orphans()))
        self.assertTrue(wait_for(lambda: len(self.srv.passwords) >= 3, 20), self.srv.passwords)
        os.kill(pid, signal.SIGTERM)
        wait_exit(pid)
        self.assertEqual(set(self.srv.passwords), {"pw"})
        with open(count) as f:
            self.assertEqual(f.read(), "run\n")


if __name__ == "__main__":
    unittest.main()
