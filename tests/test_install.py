"""cmake --install puts the four programs and their manual pages under the
prefix, inside DESTDIR, with vtkeeper set-user-ID."""

import os
import stat
import subprocess
import tempfile
import unittest

PROGRAMS = ("pullbox", "partcast", "richstream", "vtkeeper")


class Install(unittest.TestCase):
    def test_prefix_and_destdir(self):
        build = os.environ["ORRERY_BUILD_DIR"]
        with tempfile.TemporaryDirectory() as stage:
            env = dict(os.environ, DESTDIR=stage)
            r = subprocess.run(["cmake", "--install", build, "--prefix", "/opt/orrery"],
                               env=env, capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            root = os.path.join(stage, "opt", "orrery")
            for name in PROGRAMS:
                exe = os.path.join(root, "bin", name)
                mode = os.stat(exe).st_mode
                self.assertTrue(mode & stat.S_IXUSR, name)
                self.assertEqual(bool(mode & stat.S_ISUID), name == "vtkeeper", name)
                page = os.path.join(root, "share", "man", "man1", name + ".1")
                with open(page, "rb") as f:
                    self.assertTrue(f.read().lstrip().startswith((b".TH", b".\\\"", b"'\\\"")), page)
            # Nothing was written outside the staging directory's prefix.
            self.assertEqual(sorted(os.listdir(stage)), ["opt"])


if __name__ == "__main__":
    unittest.main()
