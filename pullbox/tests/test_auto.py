"""Automatic protocol choice: IMAP, then POP3, then POP2, on the protocols'
own ports of a loopback address of the test's own."""

import re
import unittest

import pbtest
from protocols_peers import ScriptedServer


class Auto(pbtest.HomeCase):
    def run_auto(self, addr):
        self.home.write_rc('server %s user fred password secret mda "/bin/false"\n' % addr)
        r = pbtest.run_pullbox(["-v"], self.home)
        tried = re.findall(rb"Querying \S+ \(protocol (\w+)\) at ", r.stderr)
        return r, tried

    def test_pop3_answers_after_imap_is_refused(self):
        for reply, status in ((b"-ERR [AUTH] Authentication failed.", 3), (b"+OK", 1)):
            with self.subTest(reply=reply):
                addr = pbtest.random_loopback(110)

                def script(s):
                    s.send(b"+OK ready\r\n")
                    s.expect(b"USER fred")
                    s.send(b"+OK\r\n")
                    s.expect(b"PASS secret")
                    s.send(reply + b"\r\n")
                    if status == 1:
                        s.expect(b"STAT")
                        s.send(b"+OK 0 0\r\n")
                    s.expect(b"QUIT")
                    s.send(b"+OK bye\r\n")
                srv = ScriptedServer(script, addr=addr, port=110).start()
                r, tried = self.run_auto(addr)
                srv.wait()
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertEqual(tried, [b"auto", b"IMAP", b"POP3"])

    def test_nothing_answers(self):
        addr = pbtest.random_loopback(143)
        r, tried = self.run_auto(addr)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertEqual(tried, [b"auto", b"IMAP", b"POP3", b"POP2"])

    def test_pop3_greeting_on_the_imap_port_does_not_hang(self):
        addr = pbtest.random_loopback(143)

        def script(s):
            s.send(b"+OK POP3 ready\r\n")
            s.rest()
        srv = ScriptedServer(script, addr=addr, port=143).start()
        r, tried = self.run_auto(addr)
        srv.wait()
        self.assertEqual(r.returncode, 2, r.stderr)   # the last try, POP2, finds nothing
        self.assertEqual(tried, [b"auto", b"IMAP", b"POP3", b"POP2"])


if __name__ == "__main__":
    unittest.main()
