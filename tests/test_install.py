"""cmake --install puts the four programs and their manual pages under the
prefix, inside DESTDIR, with vtkeeper set-user-ID."""

import os
import re
import stat
import subprocess
import tempfile
import unittest

PROGRAMS = ("pullbox", "partcast", "richstream", "vtkeeper")


def project_version(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(.*)$", f.read(), re.M).group(1)


class Install(unittest.TestCase):
    def test_prefix_and_destdir(self):
        build = os.environ["ORRERY_BUILD_DIR"]
        with tempfile.TemporaryDirectory() as stage:
            env = dict(os.environ, DESTDIR=stage)
            r = subprocess.run(["cmake", "--install", build, "--prefix", "/opt/orrery"],
                               env=env, capture_output=True, text=True)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            root = os.path.join(stage, "opt", "orrery")
            footers = set()
            for name in PROGRAMS:
                exe = os.path.join(root, "bin", name)
                mode = os.stat(exe).st_mode
                self.assertTrue(mode & stat.S_IXUSR, name)
                self.assertEqual(bool(mode & stat.S_ISUID), name == "vtkeeper", name)
                page = os.path.join(root, "share", "man", "man1", name + ".1")
                with open(page, "rb") as f:
                    text = f.read()
                self.assertTrue(text.lstrip().startswith((b".TH", b".\\\"", b"'\\\"")), page)
                footers.add(re.search(rb"^\.TH \S+ 1 (\".*)$", text, re.M).group(1))
            # One date and the project's version in every footer.
            self.assertEqual(len(footers), 1, footers)
            self.assertIn(b'"orrery %s"' % project_version(build).encode(), footers.pop())
            # Nothing was written outside the staging directory's prefix.
            self.assertEqual(sorted(os.listdir(stage)), ["opt"])


if __name__ == "__main__":
    unittest.main()
