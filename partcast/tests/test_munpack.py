"""Parts of a split from standard input, reassembled by a real receiver:
munpack joins them and decodes the attachment of the original message."""

import base64
import os
import random
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pctest import Work, reassemble  # noqa: E402


def attachment_message(blob):
    b64 = base64.encodebytes(blob)  # 76-character lines
    return (b"From: ann@example.org\nTo: bob@example.org\nSubject: blob\n"
            b"Message-ID: <blob.1@example.org>\nMIME-Version: 1.0\n"
            b"Content-Type: application/octet-stream; name=\"blob.bin\"\n"
            b"Content-Transfer-Encoding: base64\n\n" + b64)


@unittest.skipUnless(subprocess.run(["sh", "-c", "command -v munpack"],
                                    stdout=subprocess.DEVNULL).returncode == 0,
                     "munpack (Debian package mpack) is not installed")
class MunpackTest(unittest.TestCase):
    def setUp(self):
        self.work = Work()

    def tearDown(self):
        self.work.cleanup()

    def munpack(self, paths, outdir):
        tmp = os.path.join(self.work.dir, "munpack-tmp")
        os.makedirs(tmp, exist_ok=True)
        os.makedirs(outdir)
        env = dict(os.environ, TMPDIR=tmp)
        subprocess.run(["munpack", "-q", "-C", outdir] + paths, env=env, check=True,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)

    def test_parts_from_standard_input_reassemble(self):
        blob = random.Random(7).randbytes(300000)
        original = attachment_message(blob)
        for size in (20000, 47000, 150000):
            with self.subTest(size=size):
                parts_dir = os.path.join(self.work.dir, "p%d" % size)
                os.mkdir(parts_dir)
                r = self.work.run(["-s", str(size)], stdin=original,
                                  env=self.work.env(ORRERY_TMPDIR=parts_dir))
                self.assertEqual(r.returncode, 0, r.stderr)
                parts = self.work.parts(parts_dir)
                self.assertEqual(len(parts), len(original) // (size - 1000) + 1)
                self.assertEqual(reassemble([d for _, d in parts]), original)
                # Given out of order, as mail may arrive.
                paths = [os.path.join(parts_dir, n) for n, _ in reversed(parts)]
                outdir = os.path.join(self.work.dir, "out%d" % size)
                self.munpack(paths, outdir)
                with open(os.path.join(outdir, "blob.bin"), "rb") as f:
                    self.assertEqual(f.read(), blob)


if __name__ == "__main__":
    unittest.main()
