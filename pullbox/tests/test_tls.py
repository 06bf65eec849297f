"""TLS: POP3S, IMAPS, STLS and STARTTLS against the private Dovecot, the
certificate checks against scripted TLS servers, and the upgrade refused or
not offered.  Certificates are made at test time.  Needs the TLS build
(cmake -DPULLBOX_TLS=ON); in the plain build the script reports itself
skipped."""

import os
import re
import shutil
import ssl
import sys
import tempfile
import time
import unittest
import warnings

import certs
import pbtest
from protocols_peers import ScriptedServer

ST_SOCKET, ST_ERROR = 2, 7

# Lines of every kind a copy could get wrong: a dot line, 8-bit text, a
# line longer than the line buffers, and enough text for many TLS records.
BIG = b"".join(b"line %06d: %s\n" % (i, b"x" * 60) for i in range(4000))
MSG = (b"From: a@b.test\nSubject: through TLS\n\n.leading dot\n..two dots\n"
       b"8-bit \xe4\xf6\xfc\n" + b"y" * 5000 + b"\n" + BIG)
SHORT = b"From: a@b.test\r\nSubject: s\r\n\r\nbody\r\n"


def setUpModule():
    if not pbtest.tls_build():
        raise unittest.SkipTest("pullbox was built without TLS")
    global CERTS, CERT_DIR
    CERT_DIR = tempfile.mkdtemp(prefix="pbcerts-")
    unittest.addModuleCleanup(shutil.rmtree, CERT_DIR, ignore_errors=True)
    CERTS = certs.TestCerts(CERT_DIR)


def server_context(name):
    """A server context for a certificate of CERTS; "NAME/tls1.1" offers
    nothing newer than TLS 1.1."""
    name, _, old = name.partition("/")
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(*CERTS.pair(name))
    if old:
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    return ctx


def start_tls(s, ctx):
    """Makes the scripted session go on inside TLS (the server's side)."""
    s.conn = ctx.wrap_socket(s.conn, server_side=True)
    s.file = s.conn.makefile("rb")


def pop3_dialogue(s, size=len(SHORT)):
    s.expect(b"USER fred")
    s.send(b"+OK\r\n")
    s.expect(b"PASS secret")
    s.send(b"+OK\r\n")
    s.expect(b"STAT")
    s.send(b"+OK 1 %d\r\n" % size)
    s.expect(b"LAST")
    s.send(b"+OK 0\r\n")
    s.expect(b"RETR 1")
    s.send(b"+OK\r\n" + SHORT + b".\r\n")
    s.expect(b"DELE 1")
    s.send(b"+OK\r\n")
    s.expect(b"QUIT")
    s.send(b"+OK\r\n")


def tls_entry(server, proto, port=None, tls="tls", extra=""):
    """An entry with TLS settings (server options, before the user's)."""
    text = "server %s proto %s" % (server, proto)
    if port:
        text += " port %d" % port
    return text + " %s %s user fred password secret\n" % (tls, extra)


class Delivery(pbtest.DovecotCase):
    PREFIX = "pbtls-dv-"

    @classmethod
    def setUpClass(cls):
        cls.DOVECOT = {"tls": CERTS.pair("good")}
        super().setUpClass()

    def fetch(self, rc, args=()):
        self.home.write_rc(rc)
        return pbtest.run_pullbox(list(args), self.home)

    def test_every_protocol_through_tls_delivers_byte_for_byte(self):
        mda = ' mda "%s"' % pbtest.procmail_template(self.maildir)
        cafile = 'cafile "%s"' % CERTS.ca
        cases = [
            ("pop3", "tls", self.dv.pop3s_port, "127.0.0.1"),
            ("apop", "tls", self.dv.pop3s_port, "localhost"),
            ("imap", "tls", self.dv.imaps_port, "127.0.0.1"),
            ("pop3", "starttls", self.dv.pop3_port, "localhost"),
            ("imap", "starttls", self.dv.imap_port, "127.0.0.1"),
        ]
        for proto, mode, port, server in cases:
            with self.subTest(proto=proto, mode=mode, server=server):
                self.dv.clear("fred")
                shutil.rmtree(self.maildir, ignore_errors=True)
                self.dv.put("fred", MSG)
                self.dv.put("fred", SHORT.replace(b"\r\n", b"\n"))
                rc = tls_entry(server, proto, port, mode, cafile).rstrip("\n") + mda + "\n"
                r = self.fetch(rc, ["-v"])
                self.assertEqual(r.returncode, 0, r.stderr[-3000:])
                self.assertEqual(self.delivered(), [MSG, SHORT.replace(b"\r\n", b"\n")])
                self.assertEqual(self.dv.contents("fred"), [])
                # The trace names the protocol and the certificate, and goes
                # on inside TLS as outside; the password stays masked.
                err = r.stderr.decode("latin-1")
                m = re.search(r"pullbox: TLSv1\.[23] with %s \(" % re.escape(server), err)
                self.assertTrue(m, err[-3000:])
                self.assertIn("certificate /CN=good issued by /CN=pullbox test CA, SHA-256 ", err)
                self.assertIn(", verified\n", err)
                after = err[m.end():]
                self.assertRegex(after, r"\n> (a\d{4} LOGIN fred|USER fred|APOP fred)")
                self.assertNotIn("secret", err)
                if mode == "starttls":
                    self.assertIn("STLS" if proto == "pop3" else "STARTTLS", err[:m.start()])

    def test_fingerprint_pins_the_server_certificate(self):
        # The Dovecot's own certificate, without its CA.
        digest = CERTS.fingerprint("good")
        rc = tls_entry("127.0.0.1", "pop3", self.dv.pop3s_port,
                       extra='fingerprint "%s"' % digest)
        self.dv.put("fred", SHORT)
        r = self.fetch(rc.rstrip("\n") + ' mda "%s"\n' % pbtest.procmail_template(self.maildir),
                       ["-v"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"accepted by its fingerprint", r.stderr)
        self.assertEqual(self.delivered(), [SHORT.replace(b"\r\n", b"\n")])


class Certificates(pbtest.HomeCase):
    """The checks of the server's certificate, each against a scripted TLS
    server that then speaks POP3: a refusal never gets to the login."""

    def serve(self, cert, script=None, addr="127.0.0.1", port=0):
        ctx = server_context(cert)
        state = {"handshake": False, "sni": None}

        def record_name(sock, name, context):
            state["sni"] = name
        ctx.sni_callback = record_name

        def run(s):
            try:
                start_tls(s, ctx)
            except (ssl.SSLError, OSError):
                return
            state["handshake"] = True
            try:
                s.send(b"+OK ready\r\n")
            except (ssl.SSLError, OSError):
                return      # the client refused the certificate after the handshake
            (script or pop3_dialogue)(s)
        srv = ScriptedServer(run, addr=addr, port=port)
        self.addCleanup(srv.stop)
        srv.start()
        return srv, state

    def test_refusals_end_the_query_before_any_login(self):
        cafile = 'cafile "%s"' % CERTS.ca
        wrong_pin = 'fingerprint "%s"' % CERTS.fingerprint("good")
        # The self-signed one's own digest but for its last digit: every
        # byte of the digest counts.
        pin = CERTS.fingerprint("self-signed")
        near_pin = 'fingerprint "%s%s"' % (pin[:-1], "0" if pin[-1] != "0" else "1")
        mismatch = ("fingerprint %s is not the one given" %
                    pin.replace(":", "").lower())
        cases = [
            # (name, certificate, server name, settings, reason)
            ("unknown CA", "other-ca", "127.0.0.1", cafile, "unable to get local issuer"),
            ("wrong address", "wrong-name", "127.0.0.1", cafile, "IP address mismatch"),
            ("wrong name", "wrong-name", "localhost", cafile, "hostname mismatch"),
            ("expired", "expired", "127.0.0.1", cafile, "certificate has expired"),
            ("self-signed, system store", "self-signed", "127.0.0.1", "", "self-signed"),
            ("self-signed, test CA", "self-signed", "localhost", cafile, "self-signed"),
            ("wrong fingerprint", "self-signed", "127.0.0.1", wrong_pin, mismatch),
            ("fingerprint off by its last digit", "self-signed", "127.0.0.1", near_pin, mismatch),
            ("nothing newer than TLS 1.1", "good/tls1.1", "127.0.0.1", cafile, "protocol version"),
        ]
        # An OpenSSL configuration that would allow anything: the checks
        # must be pullbox's own.
        lax = os.path.join(self.home.dir, "openssl.cnf")
        with open(lax, "w") as f:
            f.write("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                    "system_default = lax\n[lax]\nCipherString = DEFAULT:@SECLEVEL=0\n"
                    "MinProtocol = TLSv1\n")
        for name, cert, server, settings, reason in cases:
            with self.subTest(name):
                srv, _ = self.serve(cert, script=lambda s: s.rest())
                self.home.write_rc(tls_entry(server, "pop3", srv.port, extra=settings))
                r = pbtest.run_pullbox([], self.home, OPENSSL_CONF=lax)
                srv.wait()
                self.assertEqual(r.returncode, ST_SOCKET, r.stderr)
                line = "pullbox: TLS with %s failed: " % server
                lines = r.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertTrue(lines[0].startswith(line), r.stderr)
                # Older OpenSSL writes "self signed".
                self.assertIn(reason, lines[0].replace("self signed", "self-signed"))
                self.assertEqual(srv.commands, [], "nothing was sent")

    def test_server_name_is_sent_and_checked_for_names_only(self):
        # An address is checked against the certificate's addresses and is
        # never sent as a server name.
        for server, sni in (("localhost", "localhost"), ("127.0.0.1", None)):
            with self.subTest(server):
                shutil.rmtree(self.maildir, ignore_errors=True)
                srv, state = self.serve("good")
                rc = tls_entry(server, "pop3", srv.port, extra='cafile "%s"' % CERTS.ca)
                self.home.write_rc(rc.rstrip("\n") +
                                   ' mda "%s"\n' % pbtest.procmail_template(self.maildir))
                r = pbtest.run_pullbox([], self.home)
                srv.wait()
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(state["sni"], sni)
                self.assertEqual(self.delivered(), [SHORT.replace(b"\r\n", b"\n")])

    def test_server_that_drops_the_handshake(self):
        def drop(s):
            s.conn.recv(100)     # the client's hello, unanswered
        srv = ScriptedServer(drop)
        self.addCleanup(srv.stop)
        srv.start()
        self.home.write_rc(tls_entry("127.0.0.1", "imap", srv.port, extra='cafile "%s"' % CERTS.ca))
        r = pbtest.run_pullbox([], self.home)
        srv.wait()
        self.assertEqual(r.returncode, ST_SOCKET, r.stderr)
        self.assertRegex(r.stderr, rb"^pullbox: TLS with 127\.0\.0\.1 failed: [^\n]+\n$")

    def test_self_signed_server_on_the_default_ports_with_its_fingerprint(self):
        pin = 'fingerprint "%s"' % CERTS.fingerprint("self-signed").lower().replace(":", "")

        def imap(s):
            t = s.tag(s.expect(b"a0001 LOGIN fred secret"))
            s.send(t + b" OK logged in\r\n")
            t = s.tag(s.expect(b"a0002 SELECT INBOX"))
            s.send(b"* 0 EXISTS\r\n" + t + b" OK done\r\n")
            t = s.tag(s.expect(b"a0003 LOGOUT"))
            s.send(b"* BYE\r\n" + t + b" OK bye\r\n")
        for proto, port, status in (("pop3", 995, 0), ("imap", 993, 1)):
            with self.subTest(proto):
                addr = pbtest.random_loopback(port)
                if proto == "imap":
                    srv, state = self.serve_imap(addr, port, imap)
                else:
                    srv, state = self.serve("self-signed", addr=addr, port=port)
                rc = tls_entry(addr, proto, None, extra=pin).rstrip("\n")
                self.home.write_rc(rc + ' mda "%s"\n' % pbtest.procmail_template(self.maildir))
                r = pbtest.run_pullbox([], self.home)
                srv.wait()
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertTrue(state["handshake"])
        self.assertEqual(self.delivered(), [SHORT.replace(b"\r\n", b"\n")])

    def serve_imap(self, addr, port, script):
        ctx = server_context("self-signed")
        state = {"handshake": False}

        def run(s):
            start_tls(s, ctx)
            state["handshake"] = True
            s.send(b"* OK IMAP4rev1 ready\r\n")
            script(s)
        srv = ScriptedServer(run, addr=addr, port=port)
        self.addCleanup(srv.stop)
        srv.start()
        return srv, state


class CutInsideTls(pbtest.HomeCase):
    """A POP3 server inside TLS that sends more after a message's end than
    was asked for (the message did not end where it seemed to): the bytes
    wait in the TLS layer, and they count as they do without TLS."""

    def test_text_after_the_end_line_is_seen(self):
        ctx = server_context("self-signed")
        # The reply, the message and its end line fill exactly one read of
        # the transport (2048 bytes); what follows stays in the TLS layer.
        head = b"From: a@b.test\r\nSubject: s\r\n\r\n"
        room = 2048 - len(b"+OK\r\n") - len(b".\r\n") - len(head)
        message = head + b"x" * (room - 2) + b"\r\n"

        def script(s):
            s.send(b"+OK ready\r\n")
            s.expect(b"CAPA")
            s.send(b"+OK\r\nSTLS\r\n.\r\n")
            s.expect(b"STLS")
            s.send(b"+OK begin TLS\r\n")
            start_tls(s, ctx)
            s.expect(b"USER fred")
            s.send(b"+OK\r\n")
            s.expect(b"PASS secret")
            s.send(b"+OK\r\n")
            s.expect(b"STAT")
            s.send(b"+OK 1 %d\r\n" % len(message))
            s.expect(b"LAST")
            s.send(b"+OK 0\r\n")
            s.expect(b"RETR 1")
            # One record: the message, its end line, and text that belongs
            # to it (an unstuffed dot line ended it early).
            s.send(b"+OK\r\n" + message + b".\r\nmore of message 1\r\n.\r\n")
            while (line := s.readline()) is not None:
                if line == b"QUIT":
                    s.send(b"+OK bye\r\n")
                    return
                s.send(b"-ERR no\r\n")
        srv = ScriptedServer(script)
        self.addCleanup(srv.stop)
        srv.start()
        rc = tls_entry("127.0.0.1", "pop3", srv.port, "starttls",
                       'fingerprint "%s"' % CERTS.fingerprint("self-signed"))
        self.home.write_rc(rc.rstrip("\n") + ' mda "%s"\n' % pbtest.procmail_template(self.maildir))
        r = pbtest.run_pullbox([], self.home)
        srv.wait()
        self.assertEqual(r.returncode, 4, r.stderr)
        self.assertNotIn(b"DELE 1", srv.commands)
        self.assertEqual(self.delivered(), [])


class TimeOuts(pbtest.HomeCase):
    """A TLS server that stalls, before or after the handshake, or sends
    lines for ever: the entry's time-out ends the query as without TLS."""

    def test_stalled_or_endless_server_times_out(self):
        ctx = server_context("self-signed")

        def drain(conn):
            try:
                while conn.recv(4096):
                    pass
            except (ssl.SSLError, OSError):
                pass

        def handshake_unanswered(s):
            drain(s.conn)

        def silent_after_handshake(s):
            start_tls(s, ctx)
            drain(s.conn)

        def untagged_lines_without_pause(s):
            start_tls(s, ctx)
            s.send(b"* OK IMAP4rev1 ready\r\n")
            s.expect(b"a0001 LOGIN")
            lines = b"* OK still thinking\r\n" * 2000
            try:
                while True:
                    s.send(lines)
            except (ssl.SSLError, OSError):
                pass
        pin = 'fingerprint "%s" timeout 2' % CERTS.fingerprint("self-signed")
        cases = [
            # (name, script, what the line says)
            ("handshake unanswered", handshake_unanswered, b"no answer from 127.0.0.1 for 2"),
            ("silent after the handshake", silent_after_handshake,
             b"no answer from 127.0.0.1 for 2"),
            ("untagged lines without pause", untagged_lines_without_pause,
             b"the answer of 127.0.0.1 did not end within 2"),
        ]
        for name, script, said in cases:
            with self.subTest(name):
                srv = ScriptedServer(script)
                self.addCleanup(srv.stop)
                srv.start()
                self.home.write_rc(tls_entry("127.0.0.1", "imap", srv.port, extra=pin))
                t0 = time.monotonic()
                r = pbtest.run_pullbox([], self.home)
                took = time.monotonic() - t0
                srv.wait()
                self.assertEqual(r.returncode, ST_SOCKET, r.stderr)
                self.assertGreaterEqual(took, 1.9)
                self.assertLess(took, 10, r.stderr)
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertIn(said, lines[0])


class Upgrade(pbtest.HomeCase):
    """STLS and STARTTLS that the server does not offer or refuses: the
    login is never sent, in the clear or otherwise."""

    def run_against(self, script, proto):
        srv = ScriptedServer(script)
        self.addCleanup(srv.stop)
        srv.start()
        rc = tls_entry("127.0.0.1", proto, srv.port, "starttls",
                       'fingerprint "%s"' % CERTS.fingerprint("self-signed"))
        self.home.write_rc(rc.rstrip("\n") + ' mda "%s"\n' % pbtest.procmail_template(self.maildir))
        r = pbtest.run_pullbox([], self.home)
        srv.wait()
        return r, srv.commands

    def test_not_offered_or_refused(self):
        def pop3(capa, stls_reply=None):
            def script(s):
                s.send(b"+OK ready\r\n")
                s.expect(b"CAPA")
                s.send(capa)
                if stls_reply is not None:
                    s.expect(b"STLS")
                    s.send(stls_reply)
                while (line := s.readline()) is not None:
                    if line == b"QUIT":
                        s.send(b"+OK bye\r\n")
                        return
            return script

        def imap(caps, reply=None):
            def script(s):
                s.send(b"* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n")
                t = s.tag(s.expect(b"a0001 CAPABILITY"))
                s.send(b"* CAPABILITY " + caps + b"\r\n" + t + b" OK done\r\n")
                if reply is not None:
                    t = s.tag(s.expect(b"a0002 STARTTLS"))
                    s.send(t + b" " + reply + b"\r\n")
                while (line := s.readline()) is not None:
                    if b"LOGOUT" in line:
                        s.send(b"* BYE\r\n" + s.tag(line) + b" OK bye\r\n")
                        return
            return script
        # (name, protocol, script, message)
        cases = [
            ("POP3 without STLS", "pop3", pop3(b"+OK\r\nUSER\r\nSASL PLAIN\r\n.\r\n"),
             "does not offer STLS"),
            ("POP3 without CAPA", "pop3", pop3(b"-ERR unknown command\r\n"), "does not offer STLS"),
            ("POP3 STLS refused", "pop3", pop3(b"+OK\r\nSTLS\r\n.\r\n", b"-ERR not now\r\n"),
             "refused STLS"),
            ("IMAP without STARTTLS", "imap", imap(b"IMAP4rev1 LOGINDISABLED-NOT STARTTLSX"),
             "does not offer STARTTLS"),
            ("IMAP STARTTLS refused", "imap", imap(b"IMAP4rev1 STARTTLS", b"NO not now"),
             "refused STARTTLS"),
            ("IMAP STARTTLS answered BAD", "imap", imap(b"IMAP4rev1 STARTTLS", b"BAD what"),
             "refused STARTTLS"),
        ]
        for name, proto, script, message in cases:
            with self.subTest(name):
                r, commands = self.run_against(script, proto)
                self.assertEqual(r.returncode, ST_ERROR, r.stderr)
                self.assertIn(("pullbox: 127.0.0.1 %s; not logging in without TLS\n" % message)
                              .encode(), r.stderr)
                sent = b" ".join(commands)
                for login in (b"USER", b"PASS", b"LOGIN", b"APOP", b"secret"):
                    self.assertNotIn(login, sent)

    def test_upgrade_to_a_refused_certificate_ends_the_query(self):
        # The server takes the upgrade, but its certificate is not the
        # pinned one: nothing follows the handshake, not even the logout.
        ctx = server_context("good")

        def after_upgrade(s):
            try:
                start_tls(s, ctx)
                s.rest()
            except (ssl.SSLError, OSError):
                pass

        def pop3(s):
            s.send(b"+OK ready\r\n")
            s.expect(b"CAPA")
            s.send(b"+OK\r\nSTLS\r\n.\r\n")
            s.expect(b"STLS")
            s.send(b"+OK begin TLS\r\n")
            after_upgrade(s)

        def imap(s):
            s.send(b"* OK ready\r\n")
            t = s.tag(s.expect(b"a0001 CAPABILITY"))
            s.send(b"* CAPABILITY IMAP4rev1 STARTTLS\r\n" + t + b" OK done\r\n")
            t = s.tag(s.expect(b"a0002 STARTTLS"))
            s.send(t + b" OK begin TLS\r\n")
            after_upgrade(s)
        for proto, script, commands in (("pop3", pop3, [b"CAPA", b"STLS"]),
                                        ("imap", imap, [b"a0001 CAPABILITY", b"a0002 STARTTLS"])):
            with self.subTest(proto):
                r, sent = self.run_against(script, proto)
                self.assertEqual(r.returncode, ST_SOCKET, r.stderr)
                self.assertRegex(r.stderr, rb"^pullbox: TLS with 127\.0\.0\.1 failed: [^\n]*"
                                           rb"fingerprint [^\n]+\n$")
                self.assertEqual(sent, commands)

    def test_bytes_sent_before_the_handshake_are_dropped(self):
        ctx = server_context("self-signed")

        def script(s):
            s.send(b"+OK ready\r\n")
            s.expect(b"CAPA")
            s.send(b"+OK\r\nSTLS\r\n.\r\n")
            s.expect(b"STLS")
            # A reply planted before the handshake, in the same segment: read
            # inside TLS it would answer USER and end the login.
            s.send(b"+OK begin TLS\r\n-ERR planted\r\n")
            start_tls(s, ctx)
            pop3_dialogue(s)
        r, commands = self.run_against(script, "pop3")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"PASS secret", commands)
        self.assertEqual(self.delivered(), [SHORT.replace(b"\r\n", b"\n")])


if __name__ == "__main__":
    unittest.main()
