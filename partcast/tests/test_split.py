"""partcast writing parts to files: the cutting rule, the part headers, the
totals from files and from standard input, and the errors of a run."""

import os
import stat
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pctest import (USAGE, Work, header_value, message, partial_params, reassemble,  # noqa: E402
                    split_part)

SPLIT = 20000
LIMIT = SPLIT - 1000


class SplitTest(unittest.TestCase):
    def setUp(self):
        self.work = Work()

    def tearDown(self):
        self.work.cleanup()

    def clear(self):
        for name in os.listdir(self.work.parts_dir):
            os.unlink(os.path.join(self.work.parts_dir, name))

    def split_ok(self, args, stdin=None, env=None):
        r = self.work.run(args, stdin=stdin, env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr, b"")
        return [data for _, data in self.work.parts()]

    def check_parts(self, parts, original, total_known, limit=LIMIT):
        """Every part's headers, the cutting rule, and the reassembly."""
        self.assertEqual(reassemble(parts), original)
        ids = set()
        filled = [n for n, data in enumerate(parts, 1) if split_part(data)[1]]
        for number, data in enumerate(parts, 1):
            lines, body = split_part(data)
            pid, n, total = partial_params(lines)
            ids.add(pid)
            self.assertEqual(n, number)
            last = number == len(parts)
            expect_total = len(parts) if (total_known or last) else None
            self.assertEqual(total, expect_total)
            subject = header_value(lines, b"subject")
            of = b"several" if expect_total is None else str(expect_total).encode()
            self.assertEqual(subject, [b"  a big one (part %d of %s)" % (number, of)])
            self.assertEqual(header_value(lines, b"MIME-Version"), [b" 1.0"])
            self.assertEqual(header_value(lines, b"References"), [b" <big.1@example.org>"])
            self.assertRegex(header_value(lines, b"Date")[0],
                             rb"^ (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d\d "
                             rb"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
                             rb"\d\d:\d\d:\d\d \+0000 \(GMT\)$")
            self.assertEqual(header_value(lines, b"Message-Id"), [])
            if number < filled[-1]:
                self.assertGreaterEqual(len(body), limit)
                self.assertTrue(body.endswith(b"\n"))
            self.assertLessEqual(len(body), limit + 1099)
        self.assertEqual(len(ids), 1)
        self.assertRegex(ids.pop(), rb"^%d\.\d+\.\d+\.[^.]" % os.getuid())

    def test_file_split_across_sizes(self):
        for size, how in ((20000, "-s"), (33333, "env"), (61000, "-s")):
            with self.subTest(size=size):
                original = message(5 * size + 1234, seed=size)
                path = self.work.file("msg", original)
                self.clear()
                if how == "-s":
                    parts = self.split_ok(["-s", str(size), path])
                else:
                    parts = self.split_ok([path], env=self.work.env(SPLITSIZE=str(size)))
                self.assertEqual(len(parts), len(original) // (size - 1000) + 1)
                self.check_parts(parts, original, total_known=True, limit=size - 1000)
                # The outer header block is repeated on top of every part.
                for data in parts:
                    self.assertTrue(data.startswith(
                        b"From: Ann <ann@example.org>\nTo: bob@example.org\nReferences: "))
                for name in os.listdir(self.work.parts_dir):
                    mode = os.stat(os.path.join(self.work.parts_dir, name)).st_mode
                    self.assertEqual(stat.S_IMODE(mode), 0o600)

    def test_stdin_split_says_several_until_the_end(self):
        original = message(4 * LIMIT + 500)
        parts = self.split_ok(["-s", str(SPLIT)], stdin=original)
        self.assertEqual(len(parts), 5)
        self.check_parts(parts, original, total_known=False)

    def test_small_message_goes_out_unchanged(self):
        original = message(3000)
        self.assertEqual(self.split_ok([self.work.file("m", original)]), [original])
        self.clear()
        self.assertEqual(self.split_ok([], stdin=original), [original])
        self.assertEqual(os.listdir(self.work.parts_dir), ["split.1"])

    def test_chunk_limit_sized_message(self):
        # A file of exactly the chunk limit announces 2 parts; the second
        # is empty.  On standard input it fits into one.
        original = message(0, body=b"")
        original += b"x" * (LIMIT - len(original) - 1) + b"\n"
        self.assertEqual(len(original), LIMIT)
        parts = self.split_ok(["-s", str(SPLIT), self.work.file("m", original)])
        self.assertEqual(len(parts), 2)
        self.assertEqual(split_part(parts[1])[1], b"")
        self.check_parts(parts, original, total_known=True)
        self.clear()
        self.assertEqual(self.split_ok(["-s", str(SPLIT)], stdin=original), [original])

    def test_stdin_ending_at_a_part_end_gives_an_empty_last_part(self):
        head = message(0, body=b"")
        body = b"y" * (LIMIT - len(head) - 1) + b"\n" + b"z" * 99 + b"\n"
        original = head + body
        parts = self.split_ok(["-s", str(SPLIT)], stdin=original)
        self.assertEqual(len(parts), 2)
        self.assertEqual(split_part(parts[1])[1], b"")
        self.check_parts(parts, original, total_known=False)

    def test_announced_total_larger_than_the_slices(self):
        # 3 parts announced from the size, but the rest of the line that ends
        # part 2 takes everything that is left: part 3 goes out empty.
        head = message(0, body=b"")
        line = b"x" * 99 + b"\n"
        body = line * ((LIMIT - len(head)) // 100 + 1)
        body += line * ((LIMIT - 300) // 100)
        original = head + body + b"b" * 600
        self.assertEqual(len(original) // LIMIT + 1, 3)
        parts = self.split_ok(["-s", str(SPLIT), self.work.file("m", original)])
        self.assertEqual(len(parts), 3)
        self.assertEqual(split_part(parts[2])[1], b"")
        self.check_parts(parts, original, total_known=True)

    def test_named_pipe_is_read_like_standard_input(self):
        original = message(3 * LIMIT)
        fifo = os.path.join(self.work.dir, "fifo")
        os.mkfifo(fifo)

        def feed():
            with open(fifo, "wb") as f:
                f.write(original)
        writer = threading.Thread(target=feed)
        writer.start()
        parts = self.split_ok(["-s", str(SPLIT), fifo])
        writer.join()
        self.assertGreater(len(parts), 1)
        self.check_parts(parts, original, total_known=False)

    def test_long_lines_and_nul_bytes_pass_whole(self):
        head = message(0, body=b"")
        body = (b"short\n" + b"L" * 5000 + b"\n" + b"\0nul\0 line\n" * 300 + b"M" * 70000 +
                b"\n" + b"tail without newline\0")
        original = head + body
        for args, stdin in ((["-s", str(SPLIT), self.work.file("m", original)], None),
                            (["-s", str(SPLIT)], original)):
            with self.subTest(stdin=stdin is not None):
                self.clear()
                parts = self.split_ok(args, stdin=stdin)
                self.assertEqual(reassemble(parts), original)
                for data in parts:
                    # Never more than the buffer: split size + 100 less the NUL.
                    self.assertLessEqual(len(split_part(data)[1]), SPLIT + 99)

    def test_headers_of_the_parts(self):
        subject = "é" * 200  # 400 bytes: cut to fit 250 at a character boundary
        headers = ["Received: from x by y", "FROM: ann@example.org", "reply-to: r@example.org",
                   "to: bob@example.org,", "\tcarl@example.org", "CC: dora@example.org",
                   "Bcc: eve@example.org", "Newsgroups: comp.mail.mime",
                   "Subject: " + subject, "Content-Type: text/plain; charset=\"utf-8\"",
                   "Message-Id:   <one@x>", "Message-ID: <two@x>"]
        original = message(3 * LIMIT, headers=headers)
        parts = self.split_ok(["-s", str(SPLIT), "-i", "sfx.example", self.work.file("m", original)])
        # The Bcc line is repeated on every part but left out of part 1's body.
        self.assertEqual(reassemble(parts), original.replace(b"Bcc: eve@example.org\n", b"", 1))
        ids = []
        for number, data in enumerate(parts, 1):
            lines, _ = split_part(data)
            self.assertEqual(lines[:7], [b"FROM: ann@example.org", b"to: bob@example.org,",
                                         b"\tcarl@example.org", b"CC: dora@example.org",
                                         b"Bcc: eve@example.org", b"Newsgroups: comp.mail.mime",
                                         b"References: <two@x>"])
            self.assertTrue(lines[7].startswith(b"Date: "))
            (mid,) = header_value(lines, b"Message-Id")
            self.assertTrue(mid.startswith(b" <%d." % number))
            ids.append(mid[len(b" <%d." % number):])
            cut = (" " + subject).encode()[:249]
            self.assertEqual(lines[9], b"Subject: " + cut + b" (part %d of %d)" % (number, len(parts)))
            self.assertEqual(header_value(lines, b"reply-to"), [])
            self.assertEqual(header_value(lines, b"received"), [])
        self.assertEqual(len(set(ids)), 1)
        self.assertTrue(ids[0].endswith(b".sfx.example>"))

    def test_defaults_for_subject_and_references(self):
        original = message(2 * LIMIT, headers=["To: a@b", "Subject : not recognised"])
        parts = self.split_ok(["-s", str(SPLIT), self.work.file("m", original)])
        lines, _ = split_part(parts[0])
        self.assertEqual(header_value(lines, b"subject"), [b" Partial Message (part 1 of 3)"])
        self.assertEqual(header_value(lines, b"references"), [])

    def test_illegal_content_type_cancels_before_anything_is_written(self):
        original = message(3 * LIMIT, headers=["To: a@b", "Content-Type: text/plain; name=a.txt"])
        r = self.work.run(["-s", str(SPLIT), self.work.file("m", original)])
        self.assertEqual(r.returncode, 255)
        self.assertEqual(r.stderr,
                         b"Illegal content-type specification:  text/plain; name=a.txt\n"
                         b"The character '.' (ASCII 46) is illegal in an unquoted MIME parameter"
                         b" value.\npartcast: message has illegal content-type header, delivery"
                         b" cancelled.\n")
        self.assertEqual(self.work.parts(), [])

    def test_usage_errors(self):
        for args in (["-x"], ["-"], ["-s"], ["-i"], ["-p"], ["a", "b"]):
            with self.subTest(args=args):
                r = self.work.run(args, stdin=b"")
                self.assertEqual((r.returncode, r.stdout, r.stderr), (255, b"", USAGE))

    def test_split_size_warnings(self):
        original = message(10)
        r = self.work.run(["-s", "-5"], stdin=original, env=self.work.env(SPLITSIZE="abc"))
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"Ignoring SPLITSIZE environment variable of 0 -- the minimum "
                                   b"value is 20000\npartcast: Using minimum splitsize of 20000\n")

    def test_run_errors(self):
        missing = os.path.join(self.work.dir, "missing")
        crlf = message(100).replace(b"\n", b"\r\n")
        big = message(3 * LIMIT)
        cases = [
            (["-s", str(SPLIT), missing], None, b"partcast: Cannot read file %s\n" % missing.encode()),
            ([], crlf, b"partcast: Could not find the end of the headers!\n"),
            ([], b"From: a\nTo: b\n", b"partcast: Could not find the end of the headers!\n"),
            # A read error is never taken for the end of the message.
            ([self.work.parts_dir], None, b"partcast: Error reading the message: Is a directory\n"),
            (["-s", str(SPLIT), "-p", missing + "/x."], big,
             b"partcast: Can't open %s/x.1 for writing\n" % missing.encode()),
        ]
        for args, stdin, err in cases:
            with self.subTest(args=args):
                r = self.work.run(args, stdin=stdin)
                self.assertEqual((r.returncode, r.stderr), (255, err))
                self.assertEqual(self.work.parts(), [])
        # A part that cannot be opened stops the run there.
        os.mkdir(os.path.join(self.work.parts_dir, "split.3"))
        r = self.work.run(["-s", str(SPLIT)], stdin=big)
        self.assertEqual(r.returncode, 255)
        self.assertEqual(r.stderr, b"partcast: Can't open %s/split.3 for writing\n"
                         % self.work.parts_dir.encode())
        self.assertEqual([n for n, _ in self.work.parts()], ["split.1", "split.2"])

    def test_prefix_option_and_empty_tmpdir(self):
        original = message(2 * LIMIT)
        prefix = os.path.join(self.work.dir, "out-")
        self.split_ok(["-s", str(SPLIT), "-p", prefix, "-v", self.work.file("m", original)])
        self.assertEqual(sorted(n for n in os.listdir(self.work.dir) if n.startswith("out-")),
                         ["out-1", "out-2", "out-3"])
        self.assertEqual(self.work.parts(), [])


if __name__ == "__main__":
    unittest.main()
