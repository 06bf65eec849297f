"""Files and descriptors the built pullbox is handed: standard descriptors
closed at its start, and what a planted -L log path holds."""

import os
import signal
import stat
import subprocess
import unittest

from daemon_tools import alive, become_subreaper, reap_orphans, wait_exit
from pbtest import AiosmtpdSink, DovecotCase, procmail_template, pullbox_path, wait_for

NOBODY_UID = 54321
MESSAGE = b"From: a@example.org\nSubject: whole\n\nline one\nline two\n"


def setUpModule():
    become_subreaper()


class ClosedStandardDescriptors(DovecotCase):
    """Started with descriptor 2, or 1 and 2, closed, pullbox must not give
    them to the server or SMTP connection, where progress text would go."""

    PREFIX = "pbfds-dv-"

    def run_closed(self, closed, args):
        def close_them():
            for fd in closed:
                os.close(fd)
        return subprocess.run([pullbox_path()] + args, env=self.home.env(), cwd=self.home.dir,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, preexec_fn=close_them, timeout=60,
                              start_new_session=True)

    def test_delivery_is_whole_with_descriptors_closed(self):
        sink = self.start_sink(AiosmtpdSink())
        for closed in ((2,), (1, 2), (0, 1, 2)):
            for proto in ("pop3", "imap"):
                with self.subTest(closed=closed, proto=proto):
                    self.dv.clear("fred")
                    self.dv.put("fred", MESSAGE)
                    before = len(sink.messages())
                    self.write_entry(proto, options='smtp "%s"' % sink.addr)
                    r = self.run_closed(closed, [])
                    self.assertEqual(r.returncode, 0)
                    got = sink.messages()[before:]
                    self.assertEqual(len(got), 1)
                    data = got[0][1].replace(b"\r\n", b"\n")
                    self.assertTrue(data.endswith(b"\n\nline one\nline two\n"), data)
                    self.assertNotIn(b"message", data.split(b"\n\n", 1)[1])
                    self.assertEqual(self.dv.contents("fred"), [])


class LogPaths(DovecotCase):
    """-L: only a regular file of the user, or a new one made private; a
    link, another user's file or a FIFO is refused and left as it was."""

    PREFIX = "pblog-dv-"

    def start_daemon(self, log):
        """Starts pullbox -d 1 -L log; returns its process ID and what the
        starting process wrote to standard error."""
        self.write_entry("pop3", mda=procmail_template(self.maildir))
        starter = subprocess.run([pullbox_path(), "-d", "1", "-L", log, "-v"], env=self.home.env(),
                                 cwd=self.home.dir, stdin=subprocess.DEVNULL, capture_output=True,
                                 timeout=30, start_new_session=True)
        self.assertEqual(starter.returncode, 0, starter.stderr)
        self.assertTrue(wait_for(lambda: self.lock_pid() > 0, 15))
        pid = self.lock_pid()
        self.addCleanup(lambda: alive(pid) and (os.kill(pid, signal.SIGKILL), reap_orphans()))
        return pid, starter.stderr

    def lock_pid(self):
        try:
            with open(self.home.lockfile()) as f:
                text = f.read().strip()
        except FileNotFoundError:
            return 0
        return int(text) if text.isdigit() else 0

    def stop(self, pid):
        os.kill(pid, signal.SIGTERM)
        wait_exit(pid)

    def test_new_log_is_private_and_written(self):
        log = os.path.join(self.home.dir, "new.log")
        self.dv.put("fred", MESSAGE)
        pid, err = self.start_daemon(log)
        try:
            self.assertEqual(err, b"")
            self.assertTrue(wait_for(lambda: len(self.delivered()) == 1, 20))
        finally:
            self.stop(pid)
        self.assertEqual(stat.S_IMODE(os.lstat(log).st_mode), 0o600)
        with open(log, "rb") as f:
            self.assertIn(b"terminated with signal 15\n", f.read())

    def test_planted_paths_are_refused(self):
        victim = os.path.join(self.home.dir, "victim")
        keep = b"# the victim's own text\n"

        def link(log):
            os.symlink(victim, log)

        def dangling(log):
            os.symlink(os.path.join(self.home.dir, "made-through-link"), log)

        def other_owner(log):
            with open(log, "wb") as f:
                f.write(keep)
            os.chown(log, NOBODY_UID, NOBODY_UID)

        def hard_link(log):
            os.link(victim, log)

        refused = "pullbox: the log file %s is not a regular file owned by you; nothing is logged\n"
        cases = [("link", link, refused), ("dangling link", dangling, refused),
                 ("fifo", os.mkfifo, refused),
                 ("hard link", hard_link, "pullbox: the log file %s has other links; nothing is "
                                          "logged\n")]
        if os.geteuid() == 0:
            cases.append(("another user's file", other_owner, refused))
        for name, make, message in cases:
            with self.subTest(path=name):
                with open(victim, "wb") as f:
                    f.write(keep)
                log = os.path.join(self.home.dir, name.replace(" ", "-") + ".log")
                make(log)
                self.dv.clear("fred")
                self.dv.put("fred", MESSAGE)
                pid, err = self.start_daemon(log)
                try:
                    self.assertEqual(err, (message % log).encode())
                    # The daemon goes on, its output discarded.
                    self.assertTrue(wait_for(lambda: self.dv.contents("fred") == [], 20))
                finally:
                    self.stop(pid)
                with open(victim, "rb") as f:
                    self.assertEqual(f.read(), keep)
                self.assertFalse(os.path.lexists(os.path.join(self.home.dir, "made-through-link")))
                if name == "another user's file":
                    with open(log, "rb") as f:
                        self.assertEqual(f.read(), keep)


if __name__ == "__main__":
    unittest.main()
