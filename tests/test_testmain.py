"""The runner of the test scripts tells ctest the truth: 77 only when no
case could run, a failure over any skip, and each part its own cases."""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib", "testmain.py")

SCRIPT = textwrap.dedent("""\
    import os, unittest
    from testmain import separate_test
    MODE = os.environ["MODE"]

    class Cases(unittest.TestCase):
        def test_runs(self):
            if MODE == "all_skip":
                self.skipTest("not here")
            self.assertNotEqual(MODE, "fail")

        def test_skips_one_subtest(self):
            if MODE == "all_skip":
                self.skipTest("not here")
            for n in (1, 2, 3):
                with self.subTest(n=n):
                    if n > 1 and MODE == "subtest_skip":
                        self.skipTest("half of it")

        @separate_test('apart')  # single quotes: CMake looks for double ones
        def test_apart(self):
            if MODE != "apart_runs":
                self.skipTest("no console")
            print("apart ran")
    """)


class Runner(unittest.TestCase):
    def test_statuses(self):
        with tempfile.TemporaryDirectory() as d:
            script = os.path.join(d, "test_sample.py")
            with open(script, "w") as f:
                f.write(SCRIPT)
            for mode, part, status, seen in (
                    ("pass", None, 0, b""),
                    ("all_skip", None, 77, b"SKIPPED test_sample.Cases.test_runs: not here"),
                    ("subtest_skip", None, 0, b"SKIPPED"),    # the case ran in part
                    ("fail", None, 1, b"FAILED"),
                    ("pass", "apart", 77, b"SKIPPED test_sample.Cases.test_apart: no console"),
                    ("apart_runs", "apart", 0, b"apart ran"),
                    ("pass", "nosuch", 1, b"has no cases in part nosuch")):
                with self.subTest(mode=mode, part=part):
                    args = [sys.executable, RUNNER, script] + (["--part", part] if part else [])
                    r = subprocess.run(args, capture_output=True, timeout=60,
                                       env=dict(os.environ, MODE=mode))
                    out = r.stdout + r.stderr
                    self.assertEqual(r.returncode, status, out)
                    self.assertIn(seen, out)
                    # The main run never runs the case set apart.
                    self.assertEqual(b"apart ran" in out, part == "apart" and mode == "apart_runs")


if __name__ == "__main__":
    unittest.main()
