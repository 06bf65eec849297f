"""partcast -d: each part handed to "/usr/lib/sendmail -t -oi" through the
shell, one submission at a time, and the failures of a submission.

Every run happens in a private mount namespace where an overlay on /usr/lib
puts a recording program at /usr/lib/sendmail; the machine's own /usr/lib
is never touched.  The failure of a part file on a full file system is
tested here too, on a small tmpfs in such a namespace."""

import json
import os
import re
import sys
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pctest import (Work, can_unshare, header_fields, header_value, join_rfc2046,  # noqa: E402
                    message, reassemble, split_part)

SPLIT = 20000
LIMIT = SPLIT - 1000

RECORDER = textwrap.dedent("""\
    #!/usr/bin/python3
    # Stands in for the mail submission program: keeps its arguments and
    # the message it was given, then exits as told by the environment.
    import json, os, sys, time
    rec = os.environ["RECORD_DIR"]
    start = time.time()
    n = 1
    while True:
        try:
            fd = os.open(os.path.join(rec, "%d.json" % n), os.O_WRONLY | os.O_CREAT | os.O_EXCL)
            break
        except FileExistsError:
            n += 1
    data = b"" if os.environ.get("SENDMAIL_NOREAD") else sys.stdin.buffer.read()
    time.sleep(float(os.environ.get("SENDMAIL_SLEEP", "0")))
    with open(os.path.join(rec, "%d.msg" % n), "wb") as f:
        f.write(data)
    os.write(fd, json.dumps({"argv": sys.argv[1:], "start": start, "end": time.time()}).encode())
    os.close(fd)
    sys.exit(3 if os.environ.get("SENDMAIL_FAIL_ON") == str(n) else 0)
""")

NAMESPACE = textwrap.dedent("""\
    set -e
    mount -t tmpfs -o mode=0700 tmpfs "$NS_DIR"
    mkdir "$NS_DIR/up" "$NS_DIR/work"
    cp "$NS_RECORDER" "$NS_DIR/up/sendmail"
    chmod 755 "$NS_DIR/up/sendmail"
    mount -t overlay overlay -o "lowerdir=/usr/lib,upperdir=$NS_DIR/up,workdir=$NS_DIR/work" /usr/lib
    if [ -n "$NS_SMALL_FS" ]; then
        mount -t tmpfs -o size=64k,mode=0700 tmpfs "$NS_SMALL_FS"
    fi
    exec "$@"
""")


@unittest.skipUnless(can_unshare(), "needs a private mount namespace (unshare -m, as root)")
class DeliverTest(unittest.TestCase):
    def setUp(self):
        self.work = Work()
        self.records = os.path.join(self.work.dir, "records")
        os.mkdir(self.records)
        self.ns_dir = os.path.join(self.work.dir, "ns")
        os.mkdir(self.ns_dir)
        self.recorder = self.work.file("recorder", RECORDER.encode())

    def tearDown(self):
        self.work.cleanup()

    def run_ns(self, args, stdin=None, **env):
        full = self.work.env(RECORD_DIR=self.records, NS_DIR=self.ns_dir,
                             NS_RECORDER=self.recorder, **env)
        prefix = ["unshare", "-m", "--propagation", "private", "/bin/sh", "-c", NAMESPACE, "sh"]
        return self.work.run(args, stdin=stdin, env=full, prefix=prefix)

    def submissions(self):
        out = []
        n = 1
        while os.path.exists(os.path.join(self.records, "%d.json" % n)):
            with open(os.path.join(self.records, "%d.json" % n)) as f:
                info = json.load(f)
            with open(os.path.join(self.records, "%d.msg" % n), "rb") as f:
                info["data"] = f.read()
            out.append(info)
            n += 1
        return out

    def test_each_part_is_submitted_and_no_file_written(self):
        original = message(3 * LIMIT + 77)
        path = self.work.file("msg", original)
        unused = os.path.join(self.work.dir, "unused.")
        r = self.run_ns(["-d", "-s", str(SPLIT), "-p", unused, path])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        subs = self.submissions()
        self.assertEqual(len(subs), len(original) // LIMIT + 1)
        for s in subs:
            self.assertEqual(s["argv"], ["-t", "-oi"])
        self.assertEqual(reassemble([s["data"] for s in subs]), original)
        for s in subs:  # the recipients come from the part's own headers (-t)
            lines, _ = split_part(s["data"])
            self.assertEqual(header_value(lines, b"to"), [b" bob@example.org"])
        self.assertEqual(self.work.parts(), [])
        self.assertFalse([n for n in os.listdir(self.work.dir) if n.startswith("unused.")])

    def test_verbose_command_and_unsplit_message(self):
        original = message(500)
        r = self.run_ns(["-d", "-v"], stdin=original)
        self.assertEqual(r.returncode, 0, r.stderr)
        subs = self.submissions()
        self.assertEqual([s["argv"] for s in subs], [["-t", "-v", "-oi"]])
        self.assertEqual(subs[0]["data"], original)

    def test_waits_for_each_submission_and_dates_each_part(self):
        original = message(LIMIT + 100)
        r = self.run_ns(["-d", "-s", str(SPLIT)], stdin=original, SENDMAIL_SLEEP="1.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        subs = self.submissions()
        self.assertEqual(len(subs), 2)
        self.assertLessEqual(subs[0]["end"], subs[1]["start"])
        dates = [header_value(split_part(s["data"])[0], b"date") for s in subs]
        self.assertNotEqual(dates[0], dates[1])
        self.assertEqual(reassemble([s["data"] for s in subs]), original)

    def test_blind_copies_reach_their_recipients_but_are_not_shown(self):
        headers = ["From: Ann <ann@example.org>", "To: bob@example.org",
                   "Bcc: eve@example.org,", "\tfay@example.org", "Subject: a big one",
                   "resent-BCC: gus@example.org", "Message-ID: <big.1@example.org>",
                   "MIME-Version: 1.0", "Content-Type: text/plain"]
        original = message(2 * LIMIT, headers=headers)
        shown = original.replace(b"Bcc: eve@example.org,\n\tfay@example.org\n", b"", 1)
        shown = shown.replace(b"resent-BCC: gus@example.org\n", b"", 1)
        self.assertEqual(len(shown), len(original) - 67)
        for how, args, stdin in (("file", [self.work.file("msg", original)], None),
                                 ("stdin", [], original)):
            with self.subTest(how=how):
                for name in os.listdir(self.records):
                    os.unlink(os.path.join(self.records, name))
                r = self.run_ns(["-d", "-s", str(SPLIT)] + args, stdin=stdin)
                self.assertEqual(r.returncode, 0, r.stderr)
                subs = [s["data"] for s in self.submissions()]
                self.assertEqual(len(subs), 3)
                # Each part's own header names the blind copies, so that the
                # submission command (-t) reaches them; it takes the line out
                # of what it sends on, and then nothing shows them.
                received = []
                for data in subs:
                    head, body = split_part(data)
                    self.assertEqual(header_value(head, b"bcc"),
                                     [b" eve@example.org,\n\tfay@example.org"])
                    kept = [f for n, f in header_fields(head) if n != b"bcc"]
                    received.append(b"".join(f + b"\n" for f in kept) + b"\n" + body)
                self.assertEqual(reassemble(received), shown)
                joined = join_rfc2046(received)
                names = [n for n, _ in header_fields(split_part(joined)[0])]
                self.assertIn(b"subject", names)
                self.assertNotIn(b"bcc", names)
                self.assertNotIn(b"resent-bcc", names)
                for who in (b"eve@", b"fay@", b"gus@"):
                    self.assertNotIn(who, joined)
                self.assertEqual(split_part(joined)[1], split_part(original)[1])
        # A message that goes out whole is handed over untouched.
        for name in os.listdir(self.records):
            os.unlink(os.path.join(self.records, name))
        small = message(500, headers=headers)
        r = self.run_ns(["-d", "-s", str(SPLIT)], stdin=small)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([s["data"] for s in self.submissions()], [small])

    def test_failed_submission_stops_the_run(self):
        original = message(4 * LIMIT)
        path = self.work.file("msg", original)
        for fail_on, err in (
                ("2", b"partcast: Delivery of part 2 failed\n"
                      b"  (previous 1 parts may have succeeded)\n"),
                ("1", b"partcast: Delivery of part 1 failed\n")):
            with self.subTest(fail_on=fail_on):
                for name in os.listdir(self.records):
                    os.unlink(os.path.join(self.records, name))
                r = self.run_ns(["-d", "-s", str(SPLIT), path], SENDMAIL_FAIL_ON=fail_on)
                self.assertEqual((r.returncode, r.stderr), (255, err))
                self.assertEqual(len(self.submissions()), int(fail_on))

    def test_submission_that_reads_nothing_fails_the_part(self):
        # Exits 0 without reading a 250,000-byte part: the part was not
        # taken, so it must not count as handed over.
        original = message(300000)
        r = self.run_ns(["-d"], stdin=original, SENDMAIL_NOREAD="1")
        self.assertEqual((r.returncode, r.stderr), (255, b"partcast: Delivery of part 1 failed\n"))

    def test_full_file_system_fails_the_part(self):
        small = os.path.join(self.work.dir, "small")
        os.mkdir(small)
        original = message(10 * LIMIT)
        r = self.run_ns(["-s", str(SPLIT), "-p", small + "/split."], stdin=original,
                        NS_SMALL_FS=small)
        self.assertEqual(r.returncode, 255)
        m = re.fullmatch(rb"partcast: Writing of part (\d+) failed\n"
                         rb"  \(previous (\d+) parts may have succeeded\)\n", r.stderr)
        self.assertTrue(m, r.stderr)
        self.assertGreaterEqual(int(m.group(1)), 2)
        self.assertEqual(int(m.group(2)), int(m.group(1)) - 1)


if __name__ == "__main__":
    unittest.main()
