"""richstream as a program: real documents in, exact datastreams out, and
the exit status and message when standard input or output fails."""

import os
import pathlib
import subprocess
import tempfile
import threading
import time
import unittest

RICHSTREAM = os.environ.get("RICHSTREAM", "richstream")
FIXTURES = pathlib.Path(__file__).resolve().parent / "fixtures"

HEADER = b"\\begindata{text, 42}\n\\template{messages}\n"
TRAILER = b"\n \n\\enddata{text, 42}\n"


def run(data, *args, **kw):
    return subprocess.run([RICHSTREAM, *args], input=data, capture_output=True,
                          timeout=60, **kw)


class Documents(unittest.TestCase):
    def test_fixture_documents(self):
        """Mail-style documents: headings, nested emphasis, excerpts, fixed
        blocks, comments, ISO-2022 Japanese and Korean text."""
        sources = sorted(FIXTURES.glob("*.rt"))
        self.assertGreaterEqual(len(sources), 5)
        for src in sources:
            with self.subTest(document=src.name):
                r = run(src.read_bytes())
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, b"")
                self.assertEqual(r.stdout, src.with_suffix(".ds").read_bytes())

    def test_small_documents(self):
        cases = [
            (b"", b""),
            (b"<Bold>Hi</bold> there\nall<nl>", b"\\bold{Hi} there all\n\n"),
            (b"<excerpt><fixed>x</excerpt>y", b"\\quotation{\\typewriter{x}}y"),
            (b"a {b} \\c", b"a \\{b\\} \\\\c"),
        ]
        for data, body in cases:
            with self.subTest(input=data):
                r = run(data)
                self.assertEqual((r.returncode, r.stderr), (0, b""))
                self.assertEqual(r.stdout, HEADER + body + TRAILER)

    def test_arguments_are_ignored(self):
        r = run(b"<bold>x</bold>", "--help", "-x", "file")
        self.assertEqual((r.returncode, r.stderr), (0, b""))
        self.assertEqual(r.stdout, HEADER + b"\\bold{x}" + TRAILER)

    def test_large_input_streams_through_a_pipe(self):
        # Several megabytes through pipes in both directions, with nesting
        # that keeps opening and closing.
        unit = b"<bold>bold <italic>both</italic></bold> {plain}\n"
        data = unit * 100000
        r = run(data)
        self.assertEqual(r.returncode, 0, r.stderr)
        want_unit = b"\\bold{bold \\italic{both}} \\{plain\\} "
        self.assertEqual(r.stdout, HEADER + want_unit * 100000 + TRAILER)


class Descriptors(unittest.TestCase):
    def test_non_blocking_input_and_output(self):
        # Descriptors handed over in non-blocking mode, with input that comes
        # slowly and a reader that is slow: nothing is lost and nothing is
        # taken for an error.
        rd, wr = os.pipe()
        ord_, owr = os.pipe()
        os.set_blocking(rd, False)
        os.set_blocking(owr, False)
        p = subprocess.Popen([RICHSTREAM], stdin=rd, stdout=owr, stderr=subprocess.PIPE)
        os.close(rd)
        os.close(owr)
        doc = b"<bold>slow</bold> {text}\n" * 20000
        chunks = []

        def feed():
            for i in range(0, len(doc), 100000):
                time.sleep(0.05)
                os.write(wr, doc[i:i + 100000])
            os.close(wr)

        writer = threading.Thread(target=feed)
        writer.start()
        time.sleep(0.2)  # let the output pipe fill while nobody reads
        while True:
            b = os.read(ord_, 65536)
            if not b:
                break
            chunks.append(b)
        os.close(ord_)
        writer.join(timeout=60)
        err = p.stderr.read()
        self.assertEqual(p.wait(timeout=60), 0, err)
        self.assertEqual(err, b"")
        self.assertEqual(b"".join(chunks),
                         HEADER + b"\\bold{slow} \\{text\\} " * 20000 + TRAILER)


class Failures(unittest.TestCase):
    def test_full_disk(self):
        with open("/dev/full", "wb") as full:
            r = subprocess.run([RICHSTREAM], input=b"<bold>x</bold>" * 10,
                               stdout=full, stderr=subprocess.PIPE, timeout=60)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stderr,
                         b"richstream: cannot write standard output: No space left on device\n")

    def test_closed_pipe(self):
        # The reader has gone before anything is written.
        rd, wr = os.pipe()
        os.close(rd)
        try:
            r = subprocess.run([RICHSTREAM], input=b"text " * 100000, stdout=wr,
                               stderr=subprocess.PIPE, timeout=60)
        finally:
            os.close(wr)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"richstream: cannot write standard output: Broken pipe\n")

    def test_reader_leaves_midway(self):
        # A reader that takes the first block and goes away: the datastream
        # is cut short, so the status must say so.
        p = subprocess.Popen([RICHSTREAM], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def feed():
            try:
                p.stdin.write(b"<bold>word</bold> " * 500000)
                p.stdin.close()
            except BrokenPipeError:
                try:
                    p.stdin.close()
                except BrokenPipeError:
                    pass

        writer = threading.Thread(target=feed)
        writer.start()
        self.assertEqual(len(p.stdout.read(1000)), 1000)
        p.stdout.close()
        err = p.stderr.read()
        writer.join(timeout=60)
        self.assertNotEqual(p.wait(timeout=60), 0)
        self.assertEqual(err, b"richstream: cannot write standard output: Broken pipe\n")

    def test_unreadable_input(self):
        with tempfile.TemporaryDirectory() as d:
            fd = os.open(d, os.O_RDONLY)
            try:
                r = subprocess.run([RICHSTREAM], stdin=fd, capture_output=True, timeout=60)
            finally:
                os.close(fd)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"richstream: cannot read standard input: Is a directory\n")
        # What was read is still written as a balanced datastream.
        self.assertEqual(r.stdout, HEADER + TRAILER)


if __name__ == "__main__":
    unittest.main()
