"""The password prompt, on a real pseudo-terminal that is pullbox's
controlling terminal, and from standard input without a terminal."""

import os
import signal
import subprocess
import unittest

from daemon_tools import PtyProgram, RecordingPop3
from pbtest import HomeCase, pullbox_path

PROMPT_A = b"Enter password for fred@127.0.0.1: "
PROMPT_B = b"Enter password for fred@localhost: "


class PromptTest(HomeCase):
    def setUp(self):
        super().setUp()
        self.srv = RecordingPop3().start()
        self.addCleanup(self.srv.stop)

    def argv(self, *hosts):
        return [pullbox_path(), "-p", "pop3", "-P", str(self.srv.port)] + list(hosts)

    def start_on_pty(self, *hosts, type_ahead=b"", stdin_path=None):
        t = PtyProgram(self.argv(*hosts), self.home.env(), cwd=self.home.dir,
                       type_ahead=type_ahead, stdin_path=stdin_path)
        self.addCleanup(t.close)
        return t

    def test_prompts_in_list_order_with_echo_off(self):
        t = self.start_on_pty("127.0.0.1", "localhost", type_ahead=b"typedahead\n")
        self.assertTrue(t.echo_on(), "the terminal starts with echo on")
        t.expect(PROMPT_A)
        self.assertFalse(t.echo_on(), "echo is off while the prompt waits")
        # 70 characters: 63 are kept, the rest of the line is dropped.
        t.send(b"p" * 70 + b"\n")
        # Nothing of what was typed shows: only the program's line end.
        self.assertEqual(t.expect(PROMPT_B), b"\r\n" + PROMPT_B)
        self.assertFalse(t.echo_on())
        t.send(b"second\n")
        status = t.wait()
        self.assertNotIn(b"second", t.output)
        self.assertTrue(t.echo_on(), "echo is back on after the prompts")
        self.assertEqual(status, 1, t.output)  # both servers have no mail
        # The line typed before the first prompt was thrown away.
        self.assertEqual(self.srv.passwords, ["p" * 63, "second"])
        self.assertEqual(self.srv.users, ["fred", "fred"])

    def test_empty_line_is_an_empty_password(self):
        t = self.start_on_pty("127.0.0.1")
        t.expect(PROMPT_A)
        t.send(b"\n")
        t.wait()
        self.assertNotIn(b"Enter password", t.output, "no second prompt")
        self.assertEqual(self.srv.passwords, [""])

    def test_signals_at_the_prompt_give_the_echo_back(self):
        # Ctrl-C is the interrupt of the prompt; a hang-up or termination
        # keeps its usual outcome but does not leave the echo off either.
        cases = [
            ("ctrl-c", lambda t: t.send(b"\x03"), 1, b"\r\nCaught signal... bailing out.\r\n"),
            ("SIGTERM", lambda t: os.kill(t.pid, signal.SIGTERM), -signal.SIGTERM, b""),
            ("SIGHUP", lambda t: os.kill(t.pid, signal.SIGHUP), -signal.SIGHUP, b""),
        ]
        for name, interrupt, expected, message in cases:
            with self.subTest(name):
                t = self.start_on_pty("127.0.0.1")
                t.expect(PROMPT_A)
                self.assertFalse(t.echo_on())
                t.send(b"half")
                interrupt(t)
                self.assertEqual(t.wait(), expected, t.output)
                self.assertTrue(t.echo_on(), "echo restored after " + name)
                if message:
                    self.assertEqual(t.output, message)
                else:
                    self.assertNotIn(b"Caught signal", t.output)
                self.assertEqual(self.srv.users, [], "no server was asked")

    def test_terminal_is_read_although_standard_input_is_redirected(self):
        # With a controlling terminal the password comes from it, echo off,
        # even when standard input is a file.
        path = os.path.join(self.home.dir, "input")
        with open(path, "wb") as f:
            f.write(b"fromfile\n")
        t = self.start_on_pty("127.0.0.1", stdin_path=path)
        t.expect(PROMPT_A)
        self.assertFalse(t.echo_on(), "echo is off on the terminal")
        t.send(b"typed\n")
        self.assertEqual(t.wait(), 1, t.output)
        self.assertNotIn(b"typed", t.output)
        self.assertTrue(t.echo_on())
        self.assertEqual(self.srv.passwords, ["typed"])

    def test_without_a_terminal_standard_input_is_read(self):
        # A new session has no controlling terminal: /dev/tty cannot be opened.
        r = subprocess.run(self.argv("127.0.0.1", "localhost"), env=self.home.env(),
                           cwd=self.home.dir, input=b"first\nsecond\nthird\n",
                           capture_output=True, timeout=60, start_new_session=True)
        self.assertEqual(self.srv.passwords, ["first", "second"], r.stderr)
        self.assertTrue(r.stderr.startswith(PROMPT_A + b"\n" + PROMPT_B + b"\n"), r.stderr)
        self.assertEqual(r.returncode, 1, r.stderr)


if __name__ == "__main__":
    unittest.main()
