"""The test Dovecot's view of a mailbox stays right while the server moves
its files: a message renamed or deleted between the listing and the read."""

import os
import shutil
import tempfile
import unittest

import dovecot


class Contents(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dvfixture-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        self.dv = dovecot.Dovecot(self.root, {"fred": "secret"})
        for d in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(self.dv.maildir("fred"), d))

    def contents_racing(self, move):
        """contents(), where every message's first open finds it gone:
        `move` has just done to it what the server would."""
        seen = set()

        def racing_open(path, *args, **kw):
            if path not in seen:
                seen.add(path)
                move(path)
            return open(path, *args, **kw)

        dovecot.open = racing_open
        try:
            return self.dv.contents("fred")
        finally:
            del dovecot.open

    def test_moved_or_deleted_after_the_listing(self):
        md = self.dv.maildir("fred")

        def to_cur(path):                       # a new message, seen over IMAP
            name = os.path.basename(path).split(":")[0]
            os.rename(path, os.path.join(md, "cur", name + ":2,S"))

        def flagged(path):                      # cur/ to cur/ with other flags
            os.rename(path, path.split(":")[0] + ":2,ST")

        def deleted(path):                      # the second one, expunged
            with open(path, "rb") as f:
                second = b"two" in f.read()
            os.unlink(path) if second else to_cur(path)

        msgs = [b"Subject: one\n\n1\n", b"Subject: two\n\n2\n", b"Subject: three\n\n3\n"]
        for name, seen, move, want in (("renamed new to cur", False, to_cur, msgs),
                                       ("flags changed in cur", True, flagged, msgs),
                                       ("one deleted", False, deleted, [msgs[0], msgs[2]])):
            with self.subTest(name):
                self.dv.clear("fred")
                for m in msgs:
                    self.dv.put("fred", m, seen=seen)
                self.assertEqual(self.contents_racing(move), want)


if __name__ == "__main__":
    unittest.main()
