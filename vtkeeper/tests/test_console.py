"""vtkeeper on a real virtual console: save, change the screen, restore
and read the console memory back; the lines exchange; the ioctl mode as
the running kernel answers it; a set-user-ID start by an ordinary user."""

import os
import struct
import unittest

from testmain import separate_test
from vtconsole import (NOBODY, TTY, VCSA, VT, Console, Helper, copy_binary,
                       no_console_reason, run, tempdir)

REASON = no_console_reason()


@unittest.skipIf(REASON is not None, REASON or "")
class OnConsole(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.con = Console()

    @classmethod
    def tearDownClass(cls):
        cls.con.close()

    def setUp(self):
        self.con.ensure_node()

    def start(self, *args, **kw):
        h = Helper(TTY, *args, **kw)
        self.addCleanup(lambda: h.proc.poll() is None and h.proc.kill())
        return h

    def quit(self, h):
        h.send(b"2")
        rest, err, status = h.finish()
        self.assertEqual((rest, err, status), (b"", "", 0), "'2' has no answer")

    def lines(self, h, first, end):
        h.send(b"5")
        self.assertEqual(h.read(1), b"5")
        h.send(bytes([first, end]))
        (count,) = struct.unpack("=h", h.read(2))
        text = h.read(count) if count > 0 else b""
        return count, text, h.read(1)

    def round_trip(self, h):
        """Saves a coloured screen with the cursor inside it, draws over it,
        restores, and compares the console memory byte for byte."""
        self.con.draw(b"\x1b[1;31mred\x1b[0m plain\n\x1b[44;33mon blue\x1b[0m\n\n"
                      b"   row four\x1b[2;5H")
        before = self.con.read_screen()
        self.assertEqual(h.command(b"3"), b"\3")
        self.con.draw(b"\x1b[7msomething else entirely\x1b[10;10H")
        self.assertNotEqual(self.con.read_screen(), before)
        self.assertEqual(h.command(b"4"), b"\3")
        self.assertEqual(self.con.read_screen(), before)

    def test_memory_device_save_and_restore(self):
        h = self.start()
        self.assertEqual(h.read(1), b"\3")
        self.assertIn(VCSA, h.open_files())
        # Only the path-only descriptor of the node, which reaches no driver.
        tty_flags = h.open_flags(TTY)
        self.assertEqual(len(tty_flags), 1)
        self.assertTrue(tty_flags[0] & os.O_PATH, "the terminal stays open in mode 3")
        self.round_trip(h)
        self.quit(h)

    def test_lines(self):
        self.con.draw(b"first row\n\nthird row\n  fourth")
        rows = self.con.chars()
        cols = self.con.cols
        self.assertEqual(rows[3][:8], b"  fourth")
        h = self.start()
        self.assertEqual(h.read(1), b"\3")
        self.assertEqual(h.command(b"3"), b"\3")
        self.con.draw(b"")  # what is handed over is the saved screen
        used = 4
        for first, end in [(0, 1), (0, 4), (1, 3), (2, 25), (3, 200), (30, 40), (0, 0), (3, 1)]:
            with self.subTest(first=first, end=end):
                f, e = min(first, used), min(end, used)
                count, text, mode = self.lines(h, first, end)
                self.assertEqual(count, (e - f) * cols)
                self.assertEqual(text, b"".join(rows[f:e]))
                self.assertEqual(mode, b"\3")
        # A blank screen has no used rows at all.
        self.assertEqual(h.command(b"3"), b"\3")
        for first, end in [(0, 25), (5, 10), (0, 255)]:
            with self.subTest(blank=(first, end)):
                self.assertEqual(self.lines(h, first, end), (0, b"", b"\3"))
        self.assertEqual(h.command(b"x"), b"\3", "other bytes are answered with the mode")
        rest, err, status = h.finish()  # end of input
        self.assertEqual((rest, err, status), (b"", "", 0))

    @separate_test("kernel_refusing_screen_requests")
    def test_ioctl_mode_as_this_kernel_answers_it(self):
        self.con.hide_node()
        try:
            answers = self.con.kernel_answers_screen_read()
            h = self.start()
            self.assertEqual(h.read(1), b"\2")
            if answers:
                self.skipTest("this kernel answers the screen requests; "
                              "the unit tests cover that path")
            # Screen read, plain dump and the dump of the current console are
            # all refused: the first save ends the helper with mode 0.
            self.assertEqual(h.command(b"3"), b"\0")
            rest, err, status = h.finish()
            self.assertEqual((rest, err, status), (b"", "", 0))
        finally:
            self.con.ensure_node()

    def test_set_user_id_start_by_an_ordinary_user(self):
        with tempdir() as d:
            binary = copy_binary(d, setuid=True)
            # Console 9 belongs to root, not to the caller.
            self.assertEqual(run(TTY, argv0=binary, user=NOBODY, data=b"3"),
                             (b"\0", "Not a owner", 0))
            os.chown(TTY, NOBODY, self.con.tty_stat.st_gid)
            h = self.start(argv0=binary, user=NOBODY)
            self.assertEqual(h.read(1), b"\3")
            self.assertEqual(h.uids(), [NOBODY] * 4, "privileges kept after start-up")
            self.round_trip(h)
            self.quit(h)
            # Without the memory device the screen requests need the
            # superuser: the rights are only set aside between them.
            self.con.hide_node()
            try:
                h = self.start(argv0=binary, user=NOBODY)
                self.assertEqual(h.read(1), b"\2")
                self.assertEqual(h.uids(), [NOBODY, NOBODY, 0, NOBODY])
                if not self.con.kernel_answers_screen_read():
                    self.assertEqual(h.command(b"3"), b"\0")
                    self.assertEqual(h.finish(), (b"", "", 0))
                else:
                    self.quit(h)
            finally:
                self.con.ensure_node()

    def test_console_handed_to_another_user_while_the_helper_runs(self):
        """The caller's session ends and root's is drawn on the console:
        whichever request comes next is refused, the helper ends, and
        nothing of the new screen comes back or is painted over."""
        with tempdir() as d:
            binary = copy_binary(d, setuid=True)
            for cmd in (b"3", b"4", b"5"):
                with self.subTest(cmd=cmd):
                    os.chown(TTY, NOBODY, self.con.tty_stat.st_gid)
                    self.con.draw(b"the caller's own screen")
                    h = self.start(argv0=binary, user=NOBODY)
                    self.assertEqual(h.read(1), b"\3")
                    self.assertEqual(h.command(b"3"), b"\3")
                    os.chown(TTY, 0, self.con.tty_stat.st_gid)
                    self.con.draw(b"root# secret")
                    root_screen = self.con.read_screen()
                    # The request, then a lines request for the whole screen.
                    h.send(cmd + b"5\0\377")
                    self.assertEqual(h.read(1), b"\0")
                    rest, err, status = h.finish()
                    self.assertEqual((rest, err, status), (b"", "Not a owner", 0))
                    self.assertEqual(self.con.read_screen(), root_screen)


if __name__ == "__main__":
    unittest.main()
