"""Certificates for TLS tests, made with the openssl command line.

    c = TestCerts(directory)
    c.ca                      the test CA's certificate (PEM)
    c.pair("good")            (cert, key) of a server certificate from the test CA
                              for 127.0.0.1, ::1 and localhost
    c.pair("expired")         the same names, expired
    c.pair("wrong-name")      from the test CA, for other.test only
    c.pair("other-ca")        the right names, from a CA nobody trusts
    c.pair("self-signed")     self-signed, for 127.0.0.1 and localhost
    c.fingerprint("self-signed")  its SHA-256 digest, "AB:CD:..."
"""

import os
import subprocess

NAMES = "IP:127.0.0.1,IP:::1,DNS:localhost"


def _openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True)


class TestCerts:
    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)
        os.chmod(directory, 0o755)
        self._serial = 1
        self.ca = self._ca("ca", "pullbox test CA")
        self._ca("other-ca-root", "untrusted test CA")
        self._signed("good", "ca", NAMES, days=30)
        self._signed("expired", "ca", NAMES, days=-1)
        self._signed("wrong-name", "ca", "DNS:other.test", days=30)
        self._signed("other-ca", "other-ca-root", NAMES, days=30)
        self._self_signed("self-signed", "IP:127.0.0.1,DNS:localhost")

    def _key_args(self, name):
        return ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", name + ".key"]

    def _ca(self, name, cn):
        _openssl("req", "-x509", *self._key_args(name), "-out", name + ".pem", "-days", "30",
                 "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=self.dir)
        return os.path.join(self.dir, name + ".pem")

    def _signed(self, name, ca, names, days):
        ext = os.path.join(self.dir, name + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n" % names)
        _openssl("req", *self._key_args(name), "-out", name + ".csr", "-subj", "/CN=" + name,
                 cwd=self.dir)
        _openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                 "-set_serial", str(self._next_serial()), "-days", str(days),
                 "-extfile", ext, "-out", name + ".pem", cwd=self.dir)

    def _next_serial(self):
        self._serial += 1
        return self._serial

    def _self_signed(self, name, names):
        _openssl("req", "-x509", *self._key_args(name), "-out", name + ".pem", "-days", "30",
                 "-subj", "/CN=" + name, "-addext", "subjectAltName=" + names, cwd=self.dir)

    def pair(self, name):
        base = os.path.join(self.dir, name)
        for path in (base + ".pem", base + ".key"):
            os.chmod(path, 0o644)
        return base + ".pem", base + ".key"

    def fingerprint(self, name):
        out = subprocess.run(["openssl", "x509", "-in", self.pair(name)[0], "-noout",
                              "-fingerprint", "-sha256"], check=True, capture_output=True,
                             text=True).stdout
        return out.strip().split("=", 1)[1]
