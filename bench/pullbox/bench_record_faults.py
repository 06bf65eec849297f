#!/usr/bin/env python3
"""The fault matrix of pullbox's record of delivered messages (uidl).

Runs every fault of tests/lib/record_faults.py against a private Dovecot,
over POP3 and IMAP: the connection cut before each command line of a clean
run, cut once the line reached the server, pullbox killed (SIGKILL) before
it, the connection cut after every STRIDE-th byte from the server, each SMTP
step of each message refused (temporarily, permanently) or closed, and the
MDA failing each message; then the two windows that the record cannot close
(an MDA that stores the message and exits non-zero, an MDA that stores it
and kills pullbox).  Each case: three messages, the fault in the first run,
clean runs until no mail is left.  Printed: faults per kind, messages lost,
messages delivered twice, and every case that broke the rule.

    sudo bench/pullbox/bench_record_faults.py [--build DIR] [--protos pop3,imap]
        [--stride N] [--quiet]

Exit status 1 when any case lost a message or delivered one twice outside
the windows.  Needs root (Dovecot) and the packages of the pullbox tests.
"""

import argparse
import collections
import os
import shutil
import sys
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "lib"))
import dovecot        # noqa: E402
import record_faults as rf  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--protos", default="pop3,imap")
    ap.add_argument("--stride", type=int, default=1, help="bytes between two byte cuts")
    ap.add_argument("--quiet", action="store_true", help="print the summary only")
    args = ap.parse_args()
    os.environ["PULLBOX"] = os.path.join(args.build, "pullbox", "pullbox")

    root = tempfile.mkdtemp(prefix="dv-faults-")
    dv = dovecot.Dovecot(root, {rf.USER: rf.PASSWORD})
    failures = 0
    try:
        dv.start()
        for proto in args.protos.split(","):
            cases = rf.fault_cases(dv, proto, args.stride)
            per_kind = collections.Counter()
            lost = twice = window_twice = unreached = 0
            start = time.monotonic()
            for case in cases:
                result = rf.run_case(dv, case)
                if not result.fired and case.kind == "bytes":
                    unreached += 1
                    continue
                per_kind[case.kind] += 1
                lost += len(result.lost)
                if case.window:
                    window_twice += len(result.twice)
                else:
                    twice += len(result.twice)
                problem = rf.verdict(result)
                if problem:
                    failures += 1
                    print("FAULT %s %s %r: %s (first run status %d)" % (
                        proto, case.kind, case.detail, problem, result.first_status))
                elif not args.quiet:
                    print("ok    %s %s %r" % (proto, case.kind, case.detail), flush=True)
            print("%s: %d faults (%s) in %.0f s: %d messages lost, %d delivered twice, "
                  "%d delivered twice in the %d window cases; %d byte cuts fell past the "
                  "end of the stream" % (
                      proto.upper(), len(cases) - unreached,
                      ", ".join("%s %d" % kv for kv in sorted(per_kind.items())),
                      time.monotonic() - start, lost, twice, window_twice,
                      sum(1 for c in cases if c.window), unreached), flush=True)
    finally:
        dv.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
