"""End to end against the private Dovecot, into real receivers (aiosmtpd on
port 25 of a loopback address of its own, procmail): a message arrives
whole whatever it holds, a message the SMTP server refuses for good stays
on the server while the others are delivered, once, and addresses without
a domain are qualified for an MTA that insists on one."""

import os
import subprocess
import unittest

import pbtest
from protocols_peers import subjects

# "\r." is a line of its own on the wire ("\r.\r\n"): it does not end the
# message, and the text after it, written to look like a second message, is
# part of this one.
TRICKY = (b"From: joe@x.org\nSubject: real\n\nbefore\n\r.\n"
          b"From: forged@evil.test\nSubject: forged\n\nforged text\nword1\rword2\n")


def message(n, extra=b""):
    return b"From: joe@x.org\nSubject: m%d\n\nbody %d\n%s" % (n, n, extra)


class StrictSink(pbtest.ScriptedSink):
    """The stdlib sink refusing addresses without a domain with 501, as
    Debian's default exim4 does."""

    def start(self):
        cmd = [pbtest.SYSTEM_PYTHON, os.path.join(pbtest.HERE, "smtp_sink.py"), "--out",
               self.outdir, "--addr", self.addr, "--port", str(self.port), "--strict-addresses"]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self._wait_ready()
        return self


class Integrity(pbtest.DovecotCase):
    PREFIX = "dv-integrity-"

    def test_carriage_return_before_the_dot_arrives_whole(self):
        for proto in ("pop3", "imap"):
            for channel in ("procmail", "aiosmtpd"):
                with self.subTest(proto, channel=channel):
                    self.setUp()
                    self.dv.put("fred", TRICKY)
                    if channel == "procmail":
                        self.write_entry(proto, mda=pbtest.procmail_template(self.maildir))
                        r = pbtest.run_pullbox([], self.home)
                        got = self.delivered()
                        expected = TRICKY
                    else:
                        sink = self.start_sink(pbtest.AiosmtpdSink())
                        self.write_entry(proto)
                        r = pbtest.run_pullbox(["-S", sink.addr], self.home)
                        got = [d for _, d in sink.messages()]
                        expected = TRICKY.replace(b"\n", b"\r\n")
                        self.assertEqual([e["mail_from"] for e, _ in sink.messages()],
                                         ["joe@x.org"])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(got, [expected])       # whole, and nothing else
                    self.assertEqual(self.dv.contents("fred"), [])

    def test_refused_message_stays_and_the_others_arrive_once(self):
        # aiosmtpd refuses a line of 5000 bytes at the end of the data with
        # 500; RSET is accepted, so the conversation goes on.
        for proto in ("pop3", "imap"):
            with self.subTest(proto):
                self.setUp()
                for n in range(1, 6):
                    self.dv.put("fred", message(n, b"z" * 5000 + b"\n" if n == 3 else b""))
                sink = self.start_sink(pbtest.AiosmtpdSink())
                self.write_entry(proto)
                for run in (1, 2):
                    r = pbtest.run_pullbox(["-S", sink.addr], self.home)
                    self.assertEqual(r.returncode, 9, r.stderr)         # still ST_SMTP
                    self.assertIn(b"pullbox: SMTP host %s did not take message %d "
                                  b"(mail of fred at 127.0.0.1): 500 Line too long"
                                  % (sink.addr.encode(), 3 if run == 1 else 1), r.stderr)
                    self.assertEqual(subjects([d for _, d in sink.messages()]),
                                     ["m1", "m2", "m4", "m5"])
                    self.assertEqual(subjects(self.dv.contents("fred")), ["m3"])
                    if proto == "imap":
                        self.assertEqual(self.dv.flags("fred"), [""])   # not marked Seen

    def test_temporary_refusal_or_refused_reset_end_the_conversation(self):
        for replies in ({"EOM#3": "452 4.3.1 full"}, {"EOM#3": "550 no", "RSET": "500 no"}):
            with self.subTest(replies=replies):
                self.setUp()
                for n in range(1, 6):
                    self.dv.put("fred", message(n))
                sink = self.start_sink(pbtest.ScriptedSink(replies))
                self.write_entry("pop3")
                r = pbtest.run_pullbox(["-S", sink.addr], self.home)
                self.assertEqual(r.returncode, 9, r.stderr)
                self.assertEqual(subjects([d for _, d in sink.messages()]), ["m1", "m2"])
                self.assertEqual(subjects(self.dv.contents("fred")), ["m3", "m4", "m5"])

    def test_addresses_without_a_domain_for_a_strict_mta(self):
        # The recipient is a local user ("localhost"), a bare sender a user of
        # the mail server, with header rewriting and without it.
        for args in ([], ["-N"]):
            with self.subTest(args=args):
                self.setUp()
                self.dv.put("fred", b"From: joe (Joe Bloggs)\nSubject: s\n\nbody\n")
                sink = self.start_sink(StrictSink())
                self.write_entry("pop3")
                r = pbtest.run_pullbox(["-S", sink.addr] + args, self.home)
                self.assertEqual(r.returncode, 0, r.stderr)
                (env, _), = sink.messages()
                self.assertEqual(env["mail_from"], "joe@127.0.0.1")
                self.assertEqual(env["rcpt_tos"], ["fred@localhost"])


if __name__ == "__main__":
    unittest.main()
