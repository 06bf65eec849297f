"""pullbox -d: detaching, polling the private Dovecot, the termination
signals, -q, the log file, and the MDA pipe while the daemon runs.

This test process is a child subreaper, so a daemon it starts becomes its
child once the starting process has exited and its exit status can be
collected with waitpid."""

import json
import os
import random
import signal
import stat
import subprocess
import time
import unittest

from daemon_tools import (PtyProgram, alive, become_subreaper, fd_target, proc_stat,
                          reap_orphans, wait_exit)
from pbtest import DovecotCase, procmail_template, pullbox_path, wait_for
from testmain import separate_test

SYSTEM_PYTHON = "/usr/bin/python3"
ST_NOMAIL = 1


def message(subject, body_lines=1):
    body = b"".join(b"line %06d of the body of the message\n" % i for i in range(body_lines))
    return b"From: someone@example.org\nSubject: " + subject.encode() + b"\n\n" + body


def setUpModule():
    become_subreaper()


class DaemonTest(DovecotCase):
    USERS = {"fred": "secret"}
    PREFIX = "pbdaemon-dv-"

    def setUp(self):
        super().setUp()
        self.daemons = []
        self.addCleanup(self.stop_daemons)

    def stop_daemons(self):
        for pid in self.daemons:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
                wait_exit(pid, 10)
        reap_orphans()

    def args(self, interval=1, log=None, mda=None, verbose=True):
        a = []
        if interval:
            a += ["-d", str(interval)]
        if log:
            a += ["-L", log]
        if verbose:
            a += ["-v"]
        a += ["-p", "pop3", "-P", str(self.dv.pop3_port), "-u", "fred",
              "-m", mda or procmail_template(self.maildir), "127.0.0.1"]
        return a

    def start_daemon(self, args):
        """Starts pullbox -d without a terminal (the password comes from
        standard input); returns the daemon's process ID from the lock file."""
        starter = subprocess.Popen([pullbox_path()] + args, env=self.home.env(), cwd=self.home.dir,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, start_new_session=True)
        t0 = time.monotonic()
        out, err = starter.communicate(b"secret\n", timeout=20)
        self.assertEqual(starter.returncode, 0, err)
        self.assertLess(time.monotonic() - t0, 10, "the starting process returns at once")
        self.assertEqual(out, b"")
        pid = self.daemon_pid()
        self.assertNotEqual(pid, starter.pid)
        self.daemons.append(pid)
        return pid

    def daemon_pid(self):
        lock = self.home.lockfile()
        self.assertTrue(wait_for(lambda: self.read(lock).strip(), 15),
                        "no lock file")
        with open(lock) as f:
            text = f.read()
        self.assertTrue(text.isdigit(), repr(text))
        return int(text)

    def wait_polls(self, log, count, timeout=30):
        """Waits until the log shows `count` queries begun (-v)."""
        ok = wait_for(lambda: self.read(log).count(b"Querying ") >= count, timeout)
        self.assertTrue(ok, self.read(log)[-2000:])

    @staticmethod
    def read(path):
        try:
            with open(path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def test_detached_daemon_polls_until_terminated(self):
        log = os.path.join(self.home.dir, "pb.log")
        self.dv.put("fred", message("first"))
        pid = self.start_daemon(self.args(log=log))

        ppid, sid, tty = proc_stat(pid)
        self.assertEqual(ppid, os.getpid(), "the daemon is an orphan collected by this process")
        self.assertEqual(sid, pid, "the daemon leads a session of its own")
        self.assertEqual(tty, 0, "without a controlling terminal")
        self.assertEqual([fd_target(pid, fd) for fd in (0, 1, 2)], ["/dev/null", log, log])
        self.assertEqual(stat.S_IMODE(os.stat(self.home.lockfile()).st_mode), 0o644)
        self.assertEqual(stat.S_IMODE(os.stat(log).st_mode), 0o600)

        self.assertTrue(wait_for(lambda: len(self.delivered()) == 1, 20))
        # Mail that arrives between polls is delivered at the next poll.
        self.dv.put("fred", message("second"))
        self.assertTrue(wait_for(lambda: len(self.delivered()) == 2, 20),
                        self.read(log)[-2000:])
        self.assertTrue(wait_for(lambda: self.dv.flags("fred") == [], 10), "deleted on the server")
        got = self.delivered()
        self.assertIn(b"Subject: first", got[0] + got[1])
        self.assertIn(b"Subject: second", got[0] + got[1])

        # Two more queries begun: the last one finished found no mail.
        n = self.read(log).count(b"Querying ")
        self.wait_polls(log, n + 2)
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(wait_exit(pid), ST_NOMAIL)
        self.assertTrue(self.read(log).endswith(b"terminated with signal 15\n"), self.read(log)[-500:])
        self.assertFalse(os.path.exists(self.home.lockfile()))

    def test_termination_signals_and_broken_pipe(self):
        # An older log is kept: new lines are appended after it.
        old = b"an older run's log line, longer than anything written below it\n" * 3
        cases = [signal.SIGHUP, signal.SIGINT, signal.SIGABRT, signal.SIGALRM, signal.SIGQUIT]
        for sig in cases:
            with self.subTest(signal=sig.name):
                log = os.path.join(self.home.dir, "pb-%s.log" % sig.name)
                with open(log, "wb") as f:
                    f.write(old)
                pid = self.start_daemon(self.args(log=log))
                self.wait_polls(log, 2)
                os.kill(pid, signal.SIGPIPE)  # ignored, not a termination signal
                self.wait_polls(log, 3)
                self.assertTrue(alive(pid), "SIGPIPE ended the daemon")
                os.kill(pid, sig)
                self.assertEqual(wait_exit(pid), ST_NOMAIL, sig.name)
                text = self.read(log)
                self.assertTrue(text.startswith(old), text[:300])
                self.assertIn(b"Querying ", text[len(old):])
                self.assertTrue(text.endswith(b"terminated with signal %d\n" % sig), text[-300:])
                self.assertFalse(os.path.exists(self.home.lockfile()))

    def test_quit_from_another_process_without_log(self):
        pid = self.start_daemon(self.args())
        self.assertEqual([fd_target(pid, fd) for fd in (0, 1, 2)], ["/dev/null"] * 3)
        time.sleep(1.5)
        r = subprocess.run([pullbox_path(), "-q", "127.0.0.1"], env=self.home.env(),
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, b"pullbox: killing pullbox at PID %d\n"
                                   b"pullbox: pullbox at %d is dead.\n" % (pid, pid))
        self.assertIn(wait_exit(pid), (0, ST_NOMAIL))
        self.assertFalse(os.path.exists(self.home.lockfile()))

    def test_failing_mda_while_the_reaper_runs(self):
        # The MDA reads the whole message, then fails: the pipe close must see
        # that failure although the SIGCHLD handler collects children too.
        log = os.path.join(self.home.dir, "pb.log")
        for i in range(3):
            self.dv.put("fred", message("kept %d" % i))
        pid = self.start_daemon(self.args(log=log, mda="/bin/sh -c cat>/dev/null;false"))
        self.wait_polls(log, 4)
        self.assertEqual(len(self.dv.flags("fred")), 3, "a message was deleted after a failure")
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(wait_exit(pid), 255, self.read(log)[-2000:])

    def test_signal_while_the_mda_reads_stops_the_mda(self):
        # The MDA reads a little, pauses, then reads to the end and notes
        # that it saw the end of its input.  A signal to pullbox in the pause
        # must stop it rather than let it take the cut message as whole; an
        # MDA that is a pipeline of programs is stopped as a whole.
        marks = os.path.join(self.home.dir, "mda")
        reader = ("head -c 2000 >/dev/null; : > {m}.reading; sleep 3; cat >/dev/null; "
                  ": > {m}.eof".format(m=marks))
        scripts = {"single": reader + "\n", "pipeline": "{ %s; } | cat\n" % reader}
        for mode, kind in (("daemon", "pipeline"), ("single pass", "single")):
            with self.subTest(mode=mode, mda=kind):
                mda = os.path.join(self.home.dir, "mda-%s.sh" % kind)
                with open(mda, "w") as f:
                    f.write("#!/bin/sh\necho $$ > %s.pid\n%s" % (marks, scripts[kind]))
                os.chmod(mda, 0o755)
                for suffix in (".pid", ".reading", ".eof"):
                    if os.path.exists(marks + suffix):
                        os.unlink(marks + suffix)
                self.dv.clear("fred")
                self.dv.put("fred", message("big", body_lines=8000))  # far beyond a pipe's buffer
                log = os.path.join(self.home.dir, "pb-%s.log" % mode.replace(" ", "-"))
                if mode == "daemon":
                    pid = self.start_daemon(self.args(log=log, mda=mda))
                    proc = None
                else:
                    errf = open(log, "wb")
                    self.addCleanup(errf.close)
                    proc = subprocess.Popen([pullbox_path()] + self.args(interval=0, mda=mda),
                                            env=self.home.env(), stdin=subprocess.PIPE,
                                            stdout=subprocess.DEVNULL, stderr=errf,
                                            start_new_session=True)
                    proc.stdin.write(b"secret\n")
                    proc.stdin.close()
                    pid = proc.pid
                self.assertTrue(wait_for(lambda: os.path.exists(marks + ".reading"), 30),
                                self.read(log)[-2000:])
                with open(marks + ".pid") as f:
                    mda_pid = int(f.read())
                os.kill(pid, signal.SIGTERM)
                status = proc.wait(20) if proc else wait_exit(pid)
                self.assertEqual(status, 0, "the interrupted query's status is not taken")
                self.assertTrue(self.read(log).endswith(b"terminated with signal 15\n"))
                self.assertFalse(alive(mda_pid), "the MDA outlived pullbox")
                time.sleep(4)  # past the MDA's pause
                self.assertFalse(os.path.exists(marks + ".eof"), "the MDA saw a clean end")
                self.assertEqual(len(self.dv.flags("fred")), 1, "the message stays on the server")
                reap_orphans()

    def test_signals_at_any_moment_end_the_daemon_cleanly(self):
        rng = random.Random()
        for i in range(6):
            with self.subTest(round=i):
                for k in range(3):
                    self.dv.put("fred", message("round %d %d" % (i, k), body_lines=200))
                log = os.path.join(self.home.dir, "pb-%d.log" % i)
                pid = self.start_daemon(self.args(log=log))
                time.sleep(rng.uniform(0, 1.5))
                os.kill(pid, signal.SIGTERM)
                status = wait_exit(pid, 15)
                self.assertIsNotNone(status, "the daemon hangs after SIGTERM")
                self.assertIn(status, (0, ST_NOMAIL))
                self.assertTrue(self.read(log).endswith(b"terminated with signal 15\n"))
                self.assertFalse(os.path.exists(self.home.lockfile()))
        reap_orphans()

    def test_session_leader_on_a_terminal(self):
        # pullbox -d leads the terminal's session: its exit hangs the
        # terminal up, which must not reach the child that goes on.
        for i in range(3):
            with self.subTest(round=i):
                log = os.path.join(self.home.dir, "pb-%d.log" % i)
                t = PtyProgram([pullbox_path()] + self.args(log=log), self.home.env(),
                               cwd=self.home.dir)
                self.addCleanup(t.close)
                t.expect(b"Enter password for fred@127.0.0.1: ")
                t.send(b"secret\n")
                self.assertEqual(t.wait(), 0, t.output)
                pid = self.daemon_pid()
                self.daemons.append(pid)
                self.wait_polls(log, 2)
                self.assertTrue(alive(pid))
                self.assertNotIn(b"terminated with signal", self.read(log))
                os.kill(pid, signal.SIGTERM)
                self.assertEqual(wait_exit(pid), ST_NOMAIL)

    @separate_test("pid_namespace")
    def test_started_by_process_one(self):
        # In a private PID namespace the program's parent is process 1: it
        # neither forks nor starts a session, but its streams are reopened.
        log = os.path.join(self.home.dir, "pb.log")
        script = r'''
import json, os, signal, subprocess, sys, time
argv, env, lock, log = json.loads(sys.argv[1])
p = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE)
p.stdin.write(b"secret\n"); p.stdin.close()
end = time.time() + 20
while not (os.path.exists(lock) and open(lock).read()) and time.time() < end:
    time.sleep(0.05)
out = {"me": os.getpid(), "child": p.pid, "lock": open(lock).read(),
       "running": p.poll() is None, "same_session": os.getsid(p.pid) == os.getsid(0),
       "fds": [os.readlink("/proc/%d/fd/%d" % (p.pid, fd)) for fd in (0, 1, 2)]}
while open(log, "rb").read().count(b"Querying ") < 2 and time.time() < end + 20:
    time.sleep(0.05)
p.send_signal(signal.SIGTERM)
out["status"] = p.wait(20)
print(json.dumps(out))
'''
        argv = [pullbox_path()] + self.args(log=log)
        r = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", SYSTEM_PYTHON, "-c",
                            script, json.dumps([argv, self.home.env(), self.home.lockfile(), log])],
                           capture_output=True, timeout=90)
        if r.returncode != 0 and b"unshare" in r.stderr and not r.stdout:
            self.skipTest("no PID namespace here: %r" % r.stderr)
        self.assertEqual(r.returncode, 0, r.stderr)
        out = json.loads(r.stdout)
        self.assertEqual(out["me"], 1)
        self.assertEqual(out["lock"], str(out["child"]), "no fork: the lock holds its own ID")
        self.assertTrue(out["running"])
        self.assertTrue(out["same_session"], "no new session")
        self.assertEqual(out["fds"], ["/dev/null", log, log])
        self.assertEqual(out["status"], ST_NOMAIL)
        self.assertTrue(self.read(log).endswith(b"terminated with signal 15\n"))
        self.assertFalse(os.path.exists(self.home.lockfile()))


if __name__ == "__main__":
    unittest.main()
