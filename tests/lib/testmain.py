"""Runs one integration test script for ctest, so that a case that cannot
run here shows as skipped in ctest's summary rather than as passed.

    python3 tests/lib/testmain.py pullbox/tests/test_daemon.py [--part NAME]

Without --part it runs every case of the script except those set apart
with @separate_test("NAME"); with --part only those.  CMake finds the
decorator in the script's text and gives each NAME a ctest test of its own,
SCRIPT.NAME, beside SCRIPT itself.  Put the cases that need something a
machine may lack (root, a PID namespace, a console) apart that way:

    from testmain import separate_test

    @separate_test("pid_namespace")
    def test_started_by_process_one(self): ...

Exit status: 0 when every case selected ran and passed, 1 when one failed,
77 (ctest's SKIP_RETURN_CODE) when none of them could run.  Every skipped
case is named on a "SKIPPED" line with its reason.  A script can still be
run by itself with python3 (unittest.main), with tests/lib in PYTHONPATH.
Under ctest its `if __name__ == "__main__":` block does not run: a script
says what it needs in skip decorators, setUpModule or the cases themselves.
"""

import argparse
import importlib.util
import os
import sys
import unittest

SKIP_STATUS = 77


def separate_test(name):
    """Marks a test method or class as a ctest test of its own, NAME."""
    def mark(obj):
        obj.separate_test = name
        return obj
    return mark


def part_of(test):
    method = getattr(test, getattr(test, "_testMethodName", ""), None)
    return getattr(method, "separate_test", None) or getattr(type(test), "separate_test", None)


def cases(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from cases(item)
        else:
            yield item


def load_script(path):
    """Imports the script as a module of its own name (so that setUpModule
    and the module cleanups run), with its folder first in sys.path as
    when it is run directly."""
    path = os.path.abspath(path)
    name = os.path.splitext(os.path.basename(path))[0]
    sys.path.insert(0, os.path.dirname(path))
    found = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(found)
    sys.modules[name] = module
    found.loader.exec_module(module)
    return module


def main(argv=None):
    parser = argparse.ArgumentParser(description="Runs a test script for ctest.")
    parser.add_argument("script")
    parser.add_argument("--part", help="run only the cases set apart under this name")
    args = parser.parse_args(argv)

    module = load_script(args.script)
    selected = [t for t in cases(unittest.defaultTestLoader.loadTestsFromModule(module))
                if part_of(t) == args.part]
    if not selected:
        print("testmain: %s has no cases%s" % (args.script, " in part " + args.part
                                                if args.part else ""), file=sys.stderr)
        return 1
    result = unittest.TextTestRunner(verbosity=1).run(unittest.TestSuite(selected))
    for test, reason in result.skipped:
        print("SKIPPED %s: %s" % (test.id(), reason))
    if not result.wasSuccessful():
        return 1
    # A skip inside a subTest leaves the rest of its case run.
    whole = {t.id() for t, _ in result.skipped if getattr(t, "test_case", None) is None}
    if len(whole) >= result.testsRun:
        return SKIP_STATUS
    return 0


if __name__ == "__main__":
    sys.exit(main())
