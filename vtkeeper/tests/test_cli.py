"""vtkeeper's command line and start-up refusals, run against the real
device files of this machine (nothing is drawn on any console)."""

import os
import unittest

from testmain import separate_test
from vtconsole import TTY, NOBODY, copy_binary, is_root, run, tempdir

USAGE = "Usage: vtkeeper <ttyname>\n"


class Usage(unittest.TestCase):
    def test_wrong_argument_count(self):
        for args in ([], ["/dev/tty9", "/dev/tty8"]):
            with self.subTest(args=args):
                self.assertEqual(run(*args, data=b"3"), (b"\0", USAGE, 3))


@separate_test("root")
@unittest.skipUnless(is_root(), "needs root to run the helper with the superuser's rights")
class Refusals(unittest.TestCase):
    def setUp(self):
        self.tmp = tempdir()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def link(self, name, target):
        path = os.path.join(self.dir, name)
        os.symlink(target, path)
        return path

    def test_names_that_are_not_consoles(self):
        regular = os.path.join(self.dir, "tty5")
        open(regular, "w").close()
        os.mkdir(os.path.join(self.dir, "a"))
        cases = [
            ("/dev/tty12", "Doesn't look like console"),
            ("/dev/ttyS1", "Doesn't look like console"),
            ("/dev/tty", "Doesn't look like console"),
            ("tty1", "Doesn't look like console"),
            ("/dev/tty1x", "Doesn't look like console"),
            (regular, "Not a character device"),
            (self.link("a/tty4", "/dev/null"), "Not a console"),
            (os.path.join(self.dir, "missing/tty5"), "TIOCGWINSZ failed\n"),
        ]
        if os.path.exists("/dev/tty19"):
            cases.append((self.link("tty9", "/dev/tty19"), "Minor device number too big"))
        for name, message in cases:
            with self.subTest(name=name):
                self.assertEqual(run(name, data=b"3"), (b"\0", message, 0))

    @separate_test("console")
    @unittest.skipUnless(os.path.exists(TTY), "no virtual console " + TTY)
    def test_digit_must_be_the_number_of_the_console_named(self):
        # A link called tty3 that leads to console 9 must not open console
        # 3's memory device.
        self.assertEqual(run(self.link("tty3", TTY), data=b"3"), (b"\0", "Not a console", 0))

    def test_names_behind_a_directory_the_caller_cannot_search(self):
        """The helper looks the name up with the caller's rights: a file, a
        console node and nothing at all, in a directory only root may
        search, or reached through links from one the caller can, all give
        the answer of a name that does not exist."""
        binary = copy_binary(self.dir, setuid=True)
        secret = os.path.join(self.dir, "secret")
        os.mkdir(secret, 0o700)
        open(os.path.join(secret, "tty5"), "w").close()
        os.symlink(TTY, os.path.join(secret, "tty9"))
        names = [os.path.join(secret, n) for n in ("tty5", "tty9", "tty3")]
        for i, name in enumerate(list(names)):
            os.mkdir(os.path.join(self.dir, "via%d" % i))
            names.append(self.link("via%d/%s" % (i, os.path.basename(name)), name))
        for name in names:
            with self.subTest(name=name):
                self.assertEqual(run(name, argv0=binary, user=NOBODY, data=b"3"),
                                 (b"\0", "TIOCGWINSZ failed\n", 0))
        # Reachable, the same file is told apart.
        self.assertEqual(run(self.link("tty5", os.path.join(secret, "tty5")), data=b"3"),
                         (b"\0", "Not a character device", 0))

    def test_without_privileges(self):
        binary = copy_binary(self.dir, setuid=False)
        self.assertEqual(run(TTY, argv0=binary, user=NOBODY, data=b"3"),
                         (b"\0", "No privileges", 0))


if __name__ == "__main__":
    unittest.main()
