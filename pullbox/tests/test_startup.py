"""Start-up of the built pullbox: login name and home, the run-control file
name, configuration checks, the lock file, -q, and the end of a run."""

import os
import select
import signal
import subprocess
import time
import unittest

from core_helpers import SilentServer, closed_port, lock_mode, run_detached, start_detached
from daemon_tools import become_subreaper, wait_exit
from pbtest import HomeCase, copy_for_other_users, pullbox_path, wait_for
from testmain import separate_test

NOBODY_UID = 54321  # a user ID without a password database entry


def setUpModule():
    # A killed daemon is reparented to this process and can be collected
    # here: process 1 on these machines does not reap orphans, and a zombie
    # still answers kill(pid, 0).
    become_subreaper()


def sleeper(test):
    """A real process that stands for another instance."""
    proc = subprocess.Popen(["sleep", "60"], start_new_session=True)
    test.addCleanup(lambda: (proc.kill(), proc.wait()))
    return proc


def read_until(stream, text, timeout=20):
    """Reads a child's output stream until `text` has come."""
    got = b""
    end = time.monotonic() + timeout
    while text not in got:
        ready, _, _ = select.select([stream], [], [], max(0, end - time.monotonic()))
        if not ready:
            raise AssertionError("%r not seen in %r" % (text, got))
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            raise AssertionError("%r not seen before the end: %r" % (text, got))
        got += chunk
    return got


def finish(proc, timeout=20):
    """Waits for a started pullbox; returns its standard error."""
    proc.wait(timeout=timeout)
    err = proc.stderr.read()
    proc.stdout.close()
    proc.stderr.close()
    return err


class Identity(HomeCase):
    @separate_test("root")
    @unittest.skipUnless(os.geteuid() == 0, "needs to switch to a user without an entry")
    def test_no_name_and_no_home(self):
        env = {k: v for k, v in os.environ.items() if k not in ("USER", "LOGNAME", "HOME")}
        r = subprocess.run([copy_for_other_users(self, pullbox_path()), "-V", "h"], env=env,
                           capture_output=True,
                           cwd="/", timeout=30, preexec_fn=lambda: os.setuid(NOBODY_UID))
        self.assertEqual(r.returncode, 10)
        self.assertEqual(r.stderr, b"I can't find your name and home directory!\n")

    def test_logname_when_user_is_unset(self):
        env = self.home.env()
        del env["USER"]
        env["LOGNAME"] = "lognamed"
        r = subprocess.run([pullbox_path(), "-V", "h"], env=env, capture_output=True,
                           cwd=self.home.dir, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"  Username = 'lognamed'\n", r.stdout)

    def test_password_database_fills_both_when_home_is_unset(self):
        import pwd
        me = pwd.getpwuid(os.getuid())
        env = self.home.env()
        del env["HOME"]
        env["USER"] = "someone-else"
        r = subprocess.run([pullbox_path(), "-V"], env=env, capture_output=True,
                           cwd=self.home.dir, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, ("No mailservers set up -- perhaps %s/.pullboxrc is missing?\n"
                                    % me.pw_dir).encode())

    def test_haulbox_name_picks_its_own_file(self):
        for name in (".pullboxrc", ".haulboxrc"):
            path = os.path.join(self.home.dir, name)
            with open(path, "w"):
                pass
            os.chmod(path, 0o600)
        cases = [("haulbox", ".haulboxrc"), ("/usr/bin/haulbox", ".pullboxrc"),
                 ("pullbox", ".pullboxrc"), ("haulboxx", ".pullboxrc")]
        for argv0, rc in cases:
            with self.subTest(argv0=argv0):
                r = run_detached(["-V", "h"], self.home, argv0=argv0)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(("Taking options from command line and %s/%s\n"
                               % (self.home.dir, rc)).encode(), r.stdout)


class Checks(HomeCase):
    def test_no_mailservers(self):
        r = run_detached([], self.home)
        self.assertEqual((r.returncode, r.stderr),
                         (5, b"pullbox: no mailservers have been specified.\n"))
        r = run_detached(["-V"], self.home)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, b"This is pullbox release 1.6\nTaking options from command line\n")
        self.assertEqual(r.stderr, ("No mailservers set up -- perhaps %s is missing?\n"
                                    % self.home.rcfile).encode())

    def test_quit_with_no_mailservers_looks_at_no_lock_file(self):
        other = sleeper(self)
        with open(self.home.lockfile(), "w") as f:
            f.write(str(other.pid))
        r = run_detached(["-q"], self.home)
        self.assertEqual((r.returncode, r.stderr),
                         (5, b"pullbox: no mailservers have been specified.\n"))
        self.assertIsNone(other.poll())
        self.assertTrue(os.path.exists(self.home.lockfile()))

    def test_invalid_records_end_with_5(self):
        cases = [
            (["-P", "-1"], b"h configuration invalid, port number cannot be negative"),
            (["-P", "65536"], b"h configuration invalid, port number cannot be above 65535"),
            (["-P", "4294967407"], b"h configuration invalid, port number cannot be above 65535"),
            (["-p", "rpop", "-P", "2000"],
             b"h configuration invalid, can't do RPOP to an unprivileged port\n"),
            # No path search is made, so a relative program could never run.
            (["-m", "procmail -d %s"],
             b"h configuration invalid, the MDA program 'procmail' is not an absolute path\n"),
            (["-m", " ".join(["w"] * 31)],
             b"h configuration invalid, the MDA command has more than 30 words\n"),
            (["-u", "u" * 32, "-m", "x" * 230 + " %s"],
             b"h configuration invalid, the expanded MDA command is longer than 259 "
             b"characters\n"),
        ]
        for args, message in cases:
            for mode in ([], ["-V"]):
                with self.subTest(args=args, mode=mode):
                    r = run_detached(mode + args + ["h"], self.home)
                    self.assertEqual(r.returncode, 5)
                    self.assertEqual(r.stderr, message)
                    self.assertFalse(os.path.exists(self.home.lockfile()))
        # The limits themselves pass, and so does every template of "%s",
        # "%%" and other characters.
        for args in (["-p", "rpop"], ["-p", "rpop", "-P", "1023"], ["-P", "65535"],
                     ["-m", " ".join(["/w"] * 30)], ["-m", "/bin/sh -c cat>>/tmp/100%%"],
                     ["-m", "/bin/d -d %s --to=%s"], ["-m", "/bin/d 100% %x"]):
            with self.subTest(args=args):
                r = run_detached(["-V"] + args + ["h"], self.home)
                self.assertEqual(r.returncode, 0, r.stderr)

    def test_mda_program_that_cannot_run(self):
        # -V reports what is configured; a run refuses it before any query.
        for program in ("/nonexistent/deliver", "/etc/passwd", self.home.dir):
            with self.subTest(program=program):
                args = ["-v", "-p", "pop3", "-P", str(closed_port()), "-m", program + " %s", "h"]
                r = run_detached(["-V"] + args, self.home)
                self.assertEqual(r.returncode, 0, r.stderr)
                r = run_detached(args, self.home, input=b"pw\n")
                self.assertEqual(r.returncode, 5)
                self.assertEqual(r.stderr, ("h configuration invalid, the MDA program %s is not an "
                                            "executable file\n" % program).encode())
                self.assertFalse(os.path.exists(self.home.lockfile()))

    def test_server_name_longer_than_its_field(self):
        r = run_detached(["-V", "h" * 129], self.home)
        self.assertEqual(r.returncode, 5)
        self.assertIn(b"longer than 128 characters", r.stderr)
        r = run_detached(["-V", "h" * 128], self.home)
        self.assertEqual(r.returncode, 0)

    def test_lock_file_name_too_long(self):
        deep = self.home.tmpdir + "/" + "d" * 1010
        r = run_detached(["-p", "pop3", "h"], self.home, TMPDIR=deep)
        self.assertEqual(r.returncode, 8)
        self.assertIn(b"lock file name is longer than 1023", r.stderr)


class LockTest(HomeCase):
    """What a starting run finds at the lock file's path."""

    def setUp(self):
        super().setUp()
        self.lock = self.home.lockfile()
        # Reaching a query would print "Querying"; a busy lock stops before.
        self.args = ["-v", "-p", "pop3", "-P", str(closed_port()), "127.0.0.1"]

    def busy(self, content_note):
        r = run_detached(self.args, self.home, input=b"pw\n")
        self.assertEqual(r.returncode, 8, r.stderr)
        self.assertNotIn(b"Querying", r.stderr)
        self.assertNotIn(b"Enter password", r.stderr)
        return r.stderr

    def test_lock_with_a_process_id(self):
        other = sleeper(self)
        with open(self.lock, "w") as f:
            f.write(str(other.pid))
        err = self.busy("pid")
        self.assertEqual(err, ("Another session appears to be running at pid %d.\n"
                               "If you are sure that this is incorrect, remove %s file.\n"
                               % (other.pid, self.lock)).encode())
        self.assertIsNone(other.poll())
        with open(self.lock) as f:
            self.assertEqual(f.read(), str(other.pid))

    def test_lock_without_a_process_id(self):
        for content in ("", "garbage", "0", "-1", "12 34"):
            with self.subTest(content=content):
                with open(self.lock, "w") as f:
                    f.write(content)
                err = self.busy("none")
                self.assertEqual(err, ("Another session appears to be running (its lock file "
                                       "holds no process ID).\nIf you are sure that this is "
                                       "incorrect, remove %s file.\n" % self.lock).encode())

    def test_symbolic_links_are_not_followed(self):
        victim = os.path.join(self.home.dir, "victim")
        with open(victim, "w") as f:
            f.write("keep me")
        os.symlink(victim, self.lock)
        self.busy("link")
        os.unlink(self.lock)
        # A dangling link: nothing may be created where it points.
        target = os.path.join(self.home.dir, "created-through-link")
        os.symlink(target, self.lock)
        self.busy("dangling")
        self.assertFalse(os.path.exists(target))
        with open(victim) as f:
            self.assertEqual(f.read(), "keep me")

    def test_lock_taken_between_the_test_and_the_write(self):
        # Another instance that writes its lock while this one waits at the
        # password prompt wins: the exclusive create finds its file.
        other = sleeper(self)
        proc = start_detached(self.args, self.home)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), finish(proc)))
        # The prompt comes after the lock test; without a terminal the
        # password is read from standard input.
        seen = read_until(proc.stderr, b"Enter password for fred@127.0.0.1: ")
        with open(self.lock, "w") as f:
            f.write(str(other.pid))
        proc.stdin.write(b"pw\n")
        proc.stdin.close()
        err = seen + finish(proc)
        self.assertEqual(proc.returncode, 8, err)
        self.assertTrue(err.endswith(("Another session appears to be running at pid %d.\n"
                                      "If you are sure that this is incorrect, remove %s file.\n"
                                      % (other.pid, self.lock)).encode()), err)
        self.assertNotIn(b"Querying", err)
        with open(self.lock) as f:
            self.assertEqual(f.read(), str(other.pid))

    def test_fifo_at_the_lock_path_does_not_block(self):
        os.mkfifo(self.lock)
        self.busy("fifo")


class StaleLock(HomeCase):
    """A lock file whose process is gone is removed with a note; any other
    lock stops the run as before."""

    def setUp(self):
        super().setUp()
        self.lock = self.home.lockfile()
        self.args = ["-v", "-p", "pop3", "-P", str(closed_port()), "127.0.0.1"]

    def write_lock(self, pid):
        with open(self.lock, "w") as f:
            f.write(str(pid))

    def gone_pid(self):
        proc = subprocess.Popen(["true"])
        proc.wait()
        return proc.pid

    def test_lock_states(self):
        zombie = subprocess.Popen(["true"])
        self.addCleanup(zombie.wait)
        self.assertTrue(wait_for(lambda: open("/proc/%d/stat" % zombie.pid).read()
                                 .rsplit(")", 1)[1].split()[0] == "Z"))
        alive = sleeper(self)
        for state, pid, stale in [("gone", self.gone_pid(), True),
                                  ("running", alive.pid, False),
                                  ("zombie", zombie.pid, False),
                                  ("another user's process", 1, False)]:
            with self.subTest(state=state):
                self.write_lock(pid)
                r = run_detached(self.args, self.home, input=b"pw\n")
                if stale:
                    self.assertEqual(r.returncode, 2, r.stderr)  # the query ran: refused
                    self.assertTrue(r.stderr.startswith(
                        ("pullbox: removed the stale lock file %s of process %d, which is gone\n"
                         % (self.lock, pid)).encode()), r.stderr)
                    self.assertIn(b"Querying 127.0.0.1", r.stderr)
                    self.assertFalse(os.path.exists(self.lock))
                else:
                    self.assertEqual(r.returncode, 8, r.stderr)
                    self.assertIn(("Another session appears to be running at pid %d.\n" % pid)
                                  .encode(), r.stderr)
                    with open(self.lock) as f:
                        self.assertEqual(f.read(), str(pid))
        # -s: the same, without the note.
        self.write_lock(self.gone_pid())
        r = run_detached(["-s"] + self.args[1:], self.home, input=b"pw\n")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertNotIn(b"stale", r.stderr)
        self.assertFalse(os.path.exists(self.lock))

    @unittest.skipUnless(os.geteuid() == 0, "needs to give a file to another user")
    def test_stale_lock_of_another_user_is_left_alone(self):
        self.write_lock(self.gone_pid())
        os.chown(self.lock, NOBODY_UID, NOBODY_UID)
        r = run_detached(self.args, self.home, input=b"pw\n")
        self.assertEqual(r.returncode, 8, r.stderr)
        self.assertTrue(os.path.exists(self.lock))

    def test_after_the_daemon_was_killed(self):
        server = SilentServer()
        self.addCleanup(server.close)
        args = ["-d", "60", "-p", "pop3", "-P", str(server.port), "127.0.0.1"]
        r = run_detached(args, self.home, input=b"pw\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_for(lambda: os.path.exists(self.lock) and open(self.lock).read()))
        pid = int(open(self.lock).read())
        os.kill(pid, signal.SIGKILL)
        self.assertEqual(wait_exit(pid), -signal.SIGKILL)
        self.assertTrue(os.path.exists(self.lock), "a killed daemon leaves its lock behind")
        r = run_detached(self.args, self.home, input=b"pw\n")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(b"removed the stale lock file", r.stderr)


class LockDuringRun(HomeCase):
    """The lock file of a running instance, its end, and -q from another."""

    def setUp(self):
        super().setUp()
        self.lock = self.home.lockfile()
        self.server = SilentServer()
        self.addCleanup(self.server.close)

    def start_waiting_run(self):
        proc = start_detached(["-v", "-p", "pop3", "-P", str(self.server.port), "127.0.0.1"],
                              self.home)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), finish(proc)))
        proc.stdin.write(b"pw\n")
        proc.stdin.close()
        self.assertTrue(self.server.accepted.wait(20), "the query never connected")
        self.assertTrue(wait_for(lambda: os.path.exists(self.lock)))
        return proc

    def test_lock_holds_the_pid_and_a_signal_ends_the_run(self):
        proc = self.start_waiting_run()
        with open(self.lock) as f:
            self.assertEqual(f.read(), str(proc.pid))
        self.assertEqual(lock_mode(self.lock), 0o600)
        # A second instance meanwhile is turned away and leaves the lock alone.
        r = run_detached(["-p", "pop3", "-P", str(self.server.port), "127.0.0.1"], self.home,
                         input=b"pw\n")
        self.assertEqual(r.returncode, 8)
        self.assertIn(("at pid %d." % proc.pid).encode(), r.stderr)
        proc.send_signal(signal.SIGHUP)
        err = finish(proc)
        # No query finished, so the status is the initial ST_OK.
        self.assertEqual(proc.returncode, 0)
        self.assertTrue(err.endswith(b"terminated with signal 1\n"), err)
        self.assertFalse(os.path.exists(self.lock))

    def test_quit_stops_the_running_instance(self):
        proc = self.start_waiting_run()
        r = run_detached(["-q", "127.0.0.1"], self.home)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, ("pullbox: killing pullbox at PID %d\n"
                                    "pullbox: pullbox at %d is dead.\n"
                                    % (proc.pid, proc.pid)).encode())
        err = finish(proc)
        self.assertTrue(err.endswith(b"terminated with signal 15\n"), err)
        self.assertFalse(os.path.exists(self.lock))

    def test_normal_end_removes_the_lock(self):
        port = closed_port()
        r = run_detached(["-v", "-p", "pop3", "-P", str(port), "127.0.0.1"], self.home,
                         input=b"pw\n")
        self.assertTrue(r.stderr.endswith(b"normal termination, status %d\n" % r.returncode),
                        r.stderr)
        self.assertEqual(r.returncode, 2)  # the connection was refused
        self.assertFalse(os.path.exists(self.lock))


class Quit(HomeCase):
    """-q against what the lock file's path holds."""

    def setUp(self):
        super().setUp()
        self.lock = self.home.lockfile()
        self.other = sleeper(self)

    def quit(self):
        return run_detached(["-q", "h"], self.home)

    def write_lock(self, content):
        with open(self.lock, "w") as f:
            f.write(content)

    def test_no_lock_file(self):
        r = self.quit()
        self.assertEqual((r.returncode, r.stderr), (8, b"pullbox: no other pullbox is running\n"))

    def test_signals_the_process_and_removes_the_lock(self):
        self.write_lock(str(self.other.pid))
        r = self.quit()
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, ("pullbox: killing pullbox at PID %d\n"
                                    "pullbox: pullbox at %d is dead.\n"
                                    % (self.other.pid, self.other.pid)).encode())
        self.assertEqual(self.other.wait(timeout=10), -signal.SIGTERM)
        self.assertFalse(os.path.exists(self.lock))

    def test_process_gone(self):
        self.other.kill()
        self.other.wait()
        self.write_lock(str(self.other.pid))
        r = self.quit()
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, ("pullbox: killing pullbox at PID %d\n"
                                    "pullbox: error killing the process %d.\n"
                                    % (self.other.pid, self.other.pid)).encode())
        self.assertFalse(os.path.exists(self.lock))

    def test_no_process_id_sends_no_signal(self):
        # "0" would signal pullbox's own process group (its own session
        # here, so a fault shows as pullbox dying of the signal).
        for content in ("", "0", "abc", "12abc"):
            with self.subTest(content=content):
                self.write_lock(content)
                r = self.quit()
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stderr, ("pullbox: %s holds no process ID; no signal sent.\n"
                                            % self.lock).encode())
                self.assertFalse(os.path.exists(self.lock))
        self.assertIsNone(self.other.poll())

    def refused(self):
        r = self.quit()
        self.assertEqual(r.returncode, 8)
        self.assertEqual(r.stderr, ("pullbox: %s is not a regular file owned by you; "
                                    "no signal sent.\n" % self.lock).encode())
        time.sleep(0.2)
        self.assertIsNone(self.other.poll())

    def test_symbolic_link_is_not_followed(self):
        target = os.path.join(self.home.dir, "pidfile")
        with open(target, "w") as f:
            f.write(str(self.other.pid))
        os.symlink(target, self.lock)
        self.refused()
        self.assertTrue(os.path.islink(self.lock))

    @separate_test("root")
    @unittest.skipUnless(os.geteuid() == 0, "needs to give a file to another user")
    def test_file_of_another_user(self):
        self.write_lock(str(self.other.pid))
        os.chown(self.lock, NOBODY_UID, NOBODY_UID)
        self.refused()
        self.assertTrue(os.path.exists(self.lock))

    def test_not_a_regular_file(self):
        os.mkfifo(self.lock)
        self.refused()


if __name__ == "__main__":
    unittest.main()
