"""Delivery into real MDAs (procmail and maildrop) writing a Maildir, mail
retrieved from a private Dovecot over POP3 and IMAP: the message as the MDA
gets it, the exit-status judgement, an MDA that ends early, a message cut
off by the server (the MDA must be stopped before its input ends), and
memory that does not grow with the message, and no MDA left behind when
pullbox is killed between messages."""

import os
import shutil
import signal
import subprocess
import time
import unittest

import pbtest
from protocols_peers import CutProxy, ScriptedServer

MESSAGE = (b"From: Joe Bloggs <joe>\n"
           b"To: ann,\n"
           b"\tbob@example.org\n"
           b"Subject: one\n"
           b"\n"
           b"..two dots\n"
           b".\n"
           b"long " + b"x" * 5000 + b"\n"
           b"end\n")
# As the MDA must get it: line feeds only, local names qualified, folds kept.
DELIVERED = (b"From: Joe Bloggs <joe@localhost>\n"
             b"To: ann@localhost,\n"
             b"\tbob@example.org\n"
             b"Subject: one\n"
             b"\n"
             b"..two dots\n"
             b".\n"
             b"long " + b"x" * 5000 + b"\n"
             b"end\n")
BIG = b"From: joe@x.org\nSubject: big\n\n" + (b"z" * 79 + b"\n") * 40000  # 3.2 MB


class MdaDelivery(pbtest.DovecotCase):
    USERS = {"fred": "secret", "ann": "secret2"}
    PREFIX = "dv-mda-"

    def fetch(self, proto, mda, args=(), port=None):
        self.write_entry(proto, server="localhost", port=port, mda=mda)
        return pbtest.run_pullbox(list(args), self.home)

    def test_procmail_and_maildrop_get_the_message_exactly(self):
        filt = os.path.join(self.home.dir, "filter")
        with open(filt, "w") as f:
            f.write('to "%s/"\n' % self.maildir)
        os.chmod(filt, 0o600)
        mdas = [("procmail", pbtest.procmail_template(self.maildir)),
                ("maildrop", "/usr/bin/maildrop " + filt)]
        for name, mda in mdas:
            for proto in ("pop3", "imap"):
                with self.subTest(mda=name, proto=proto):
                    shutil.rmtree(self.maildir, ignore_errors=True)
                    if name == "maildrop":
                        subprocess.run(["maildirmake", self.maildir], check=True)
                    self.dv.put("fred", MESSAGE)
                    self.dv.put("fred", b"Subject: two\n\nsecond\n")
                    r = self.fetch(proto, mda)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    got = self.delivered()
                    self.assertEqual(sorted(got, key=len, reverse=True),
                                     [DELIVERED, b"Subject: two\n\nsecond\n"])
                    self.assertEqual(self.dv.contents("fred"), [])

    def test_argument_vector_and_one_mda_per_message(self):
        out = os.path.join(self.home.dir, "box")
        self.dv.put("fred", b"Subject: a\n\n1\n")
        self.dv.put("fred", b"Subject: b\n\n2\n")
        # %s gives the local name, here the shell's $0.
        r = self.fetch("pop3", "/bin/sh -c cat>>%s.$0 %%s" % out, ["-v"])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out + ".fred", "rb") as f:
            self.assertEqual(f.read(), b"Subject: a\n\n1\nSubject: b\n\n2\n")
        # The two pipe lines of each message name the same descriptor.
        lines = [l for l in r.stderr.split(b"\n") if b"pipe" in l]
        self.assertEqual(len(lines), 4, r.stderr)
        self.assertEqual(lines[0].split()[-1], lines[1].split()[-1])

    def test_mda_failure_keeps_the_message(self):
        # maildrop without its filter file ends with status 75.
        self.dv.put("fred", MESSAGE)
        r = self.fetch("imap", "/usr/bin/maildrop " + os.path.join(self.home.dir, "no-filter"))
        self.assertEqual(r.returncode, 255, r.stderr)
        self.assertIn(b"pullbox: MDA exited abnormally or returned nonzero status: exit status 75\n",
                      r.stderr)
        self.assertEqual(len(self.dv.contents("fred")), 1)
        self.assertEqual(self.dv.flags("fred"), [""])  # not marked Seen either

    def test_mda_ending_early_fails_that_delivery_and_the_run_goes_on(self):
        # /bin/true reads nothing: the write into its pipe fails (the run is
        # not ended by a broken-pipe signal); the next host is still served.
        self.dv.put("fred", BIG)
        self.dv.put("ann", b"Subject: ann\n\nhers\n")
        rc = (self.entry("pop3", server="localhost", mda="/bin/true") +
              self.entry("imap", server="localhost", user="ann", password="secret2",
                         mda=pbtest.procmail_template(self.maildir)))
        self.home.write_rc(rc)
        r = pbtest.run_pullbox([], self.home)
        # Whether the header or the body meets the closed pipe depends on
        # how soon /bin/true has gone.
        self.assertRegex(r.stderr, rb"gen_readmsg: writing (message text|RFC822 headers): Broken pipe")
        self.assertNotIn(b"terminated with signal", r.stderr)
        self.assertEqual(r.returncode, 0, r.stderr)  # the last query's status
        self.assertEqual(len(self.dv.contents("fred")), 1)
        self.assertEqual(self.delivered(), [b"Subject: ann\n\nhers\n"])
        self.assertEqual(self.dv.contents("ann"), [])

    def test_cut_message_is_not_delivered(self):
        # The server connection drops in the middle of the text: the MDA is
        # stopped with a signal before its input ends, so procmail never
        # files the truncated message, and the message stays on the server.
        for proto in ("pop3", "imap"):
            with self.subTest(proto=proto):
                self.dv.clear("fred")
                shutil.rmtree(self.maildir, ignore_errors=True)
                self.dv.put("fred", BIG)
                proxy = CutProxy(self.port(proto), b"Subject: big", 300000)
                r = self.fetch(proto, pbtest.procmail_template(self.maildir), port=proxy.port)
                self.assertEqual(r.returncode, 2, r.stderr)  # ST_SOCKET
                self.assertTrue(proxy.cut)
                self.assertEqual(self.delivered(), [])
                self.assertEqual(len(self.dv.contents("fred")), 1)

    def test_memory_does_not_grow_with_the_message(self):
        # Peak memory for a 4 MiB message stays within 1 MiB of that for a
        # 4 KiB one, over both protocols and both channels.
        sink = self.start_sink(pbtest.ScriptedSink())

        def peak(proto, size, smtp):
            self.dv.clear("fred")
            self.dv.put("fred", b"Subject: m\n\n" + (b"m" * 1023 + b"\n") * (size // 1024))
            # GNU time reports the peak of pullbox alone (a process forked
            # from this test would carry the test's own size into its peak).
            report = os.path.join(self.home.dir, "peak")
            args = ["/usr/bin/time", "-f", "%M", "-o", report, pbtest.pullbox_path(), "-s"]
            if smtp:
                args += ["-S", sink.addr]
                self.write_entry(proto, server="localhost")
            else:
                self.write_entry(proto, server="localhost", mda="/bin/sh -c cat>/dev/null")
            r = subprocess.run(args, env=self.home.env(), cwd=self.home.dir,
                               capture_output=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(self.dv.contents("fred"), [])
            with open(report) as f:
                return int(f.read().split()[-1])  # KiB

        for proto, smtp in (("pop3", False), ("imap", False), ("pop3", True), ("imap", True)):
            with self.subTest(proto=proto, smtp=smtp):
                small = peak(proto, 4096, smtp)
                large = peak(proto, 4 << 20, smtp)
                self.assertLess(large - small, 1024, (small, large))


class MdaBetweenMessages(pbtest.HomeCase):
    def test_pullbox_killed_between_messages_leaves_no_mda_behind(self):
        # Killed outright after message 1 was delivered: no MDA may be left
        # to see the end of an input that holds no message (procmail files
        # an empty input as an empty message).
        proc = []

        def script(s):
            s.send(b"+OK ready\r\n")
            while True:
                line = s.readline()
                if line is None:
                    return
                if line == b"DELE 1":
                    proc[0].send_signal(signal.SIGKILL)
                elif line.startswith(b"STAT"):
                    s.send(b"+OK 2 100\r\n")
                elif line.startswith(b"RETR"):
                    s.send(b"+OK\r\nSubject: m1\r\n\r\nbody\r\n.\r\n")
                else:
                    s.send(b"+OK\r\n")

        srv = ScriptedServer(script).start()
        self.home.write_rc(pbtest.rc_entry("127.0.0.1", "pop3", srv.port,
                                           mda=pbtest.procmail_template(self.maildir)))
        proc.append(subprocess.Popen([pbtest.pullbox_path()], env=self.home.env(),
                                     cwd=self.home.dir, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE))
        _, err = proc[0].communicate(timeout=30)
        srv.wait()
        self.assertEqual(proc[0].returncode, -signal.SIGKILL, err)
        time.sleep(1)  # what an MDA that outlived pullbox files, it files now
        self.assertEqual(self.delivered(), [b"Subject: m1\n\nbody\n"], err)


if __name__ == "__main__":
    unittest.main()
