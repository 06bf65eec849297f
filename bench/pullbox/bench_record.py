#!/usr/bin/env python3
"""What the record of delivered messages costs a poll of a large mailbox.

A private Dovecot holds 10,000 messages of which 9,990 were delivered
before (kept on the server with `keep`) and 10 are new.  Timed, as rounds of
alternating rows:

  IMAP, uidl keep: one bulk UID fetch, the 9,990 recorded messages passed
      over, FETCH FLAGS and fetch for the 10 new ones;
  IMAP, keep (no record): FETCH FLAGS for all 10,000, fetch for the 10 new
      (unseen) ones;
  POP3, uidl keep: STAT, LAST (refused), UIDL, RETR of the 10 new ones;
  raw connections: POP3 STAT as the first command (Dovecot opens the
      mailbox there), UIDL after it, and the IMAP bulk UID fetch alone.

Before each timed poll the 10 new messages of the last one are expunged and
10 others put in.  Printed per row: the fastest and the median wall time
and pullbox's CPU time (user + system, with the MDA it waited for), and
the record file's size.

    sudo bench/pullbox/bench_record.py [--build DIR] [--rounds K]
        [--messages N] [--new M]

A benchmark, not a test: it never fails on a figure.  Needs root (Dovecot).
"""

import argparse
import os
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "lib"))
import dovecot  # noqa: E402
import pbtest   # noqa: E402

USER, PASSWORD = "fred", "secret"


def message(tag, i):
    return (b"From: a@example.org\nSubject: %s %d\nMessage-ID: <%s-%d@example.org>\n\n"
            b"body\n" % (tag, i, tag, i))


def timed(home):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    r = pbtest.run_pullbox([], home, timeout=900)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    if r.returncode != 0:
        raise RuntimeError("pullbox failed (%d): %r" % (r.returncode, r.stderr[-500:]))
    return wall, cpu


def raw_pop3(port):
    """Seconds of STAT (the first command, which opens the mailbox) and of
    UIDL after it, on one raw connection."""
    with socket.create_connection(("127.0.0.1", port)) as s, s.makefile("rb") as f:
        f.readline()
        s.sendall(b"USER %s\r\nPASS %s\r\n" % (USER.encode(), PASSWORD.encode()))
        f.readline()
        f.readline()
        start = time.monotonic()
        s.sendall(b"STAT\r\n")
        f.readline()
        stat = time.monotonic() - start
        start = time.monotonic()
        s.sendall(b"UIDL\r\n")
        line = f.readline()
        while line not in (b".\r\n", b""):
            line = f.readline()
        uidl = time.monotonic() - start
        s.sendall(b"QUIT\r\n")
        f.readline()
        return stat, uidl


def raw_imap(port, count):
    """Seconds of the bulk UID fetch after SELECT, on one raw connection."""
    with socket.create_connection(("127.0.0.1", port)) as s, s.makefile("rb") as f:
        f.readline()
        s.sendall(b"a1 LOGIN %s %s\r\na2 SELECT INBOX\r\n" % (USER.encode(), PASSWORD.encode()))
        while not f.readline().startswith(b"a2 "):
            pass
        start = time.monotonic()
        s.sendall(b"a3 FETCH 1:%d (UID)\r\n" % count)
        while not f.readline().startswith(b"a3 "):
            pass
        took = time.monotonic() - start
        s.sendall(b"a4 LOGOUT\r\n")
        return took


class Bench:
    def __init__(self, dv, proto, options, new):
        self.dv, self.new = dv, new
        self.home = pbtest.Home()
        self.home.write_rc(pbtest.rc_entry(
            "127.0.0.1", proto, dv.imap_port if proto == "imap" else dv.pop3_port, USER,
            PASSWORD, mda="/bin/cat", options=options))
        self.round = 0

    def refresh(self):
        """Replaces the new messages of the last poll with others."""
        subprocess.run(["doveadm", "-c", self.dv.conf, "expunge", "-u", USER, "mailbox",
                        "INBOX", "header", "Subject", "fresh"], check=True)
        self.round += 1
        for i in range(self.new):
            self.dv.put(USER, message(b"fresh", self.round * 1000 + i))

    def poll(self):
        self.refresh()
        return timed(self.home)


def report(name, samples):
    walls = [w for w, _ in samples]
    cpus = [c for _, c in samples]
    print("%-32s wall min %7.1f ms, median %7.1f ms; CPU min %6.1f ms, median %6.1f ms"
          % (name, min(walls) * 1e3, statistics.median(walls) * 1e3, min(cpus) * 1e3,
             statistics.median(cpus) * 1e3), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--messages", type=int, default=10000)
    ap.add_argument("--new", type=int, default=10)
    args = ap.parse_args()
    os.environ["PULLBOX"] = os.path.join(args.build, "pullbox", "pullbox")
    old = args.messages - args.new

    root = tempfile.mkdtemp(prefix="dv-recbench-")
    dv = dovecot.Dovecot(root, {USER: PASSWORD})
    benches = []
    try:
        dv.start()
        for i in range(old):
            dv.put(USER, message(b"old", i))
        rows = {
            "IMAP uidl keep": Bench(dv, "imap", "uidl keep", args.new),
            "IMAP keep, no record": Bench(dv, "imap", "keep", args.new),
            "POP3 uidl keep": Bench(dv, "pop3", "uidl keep", args.new),
        }
        benches = list(rows.values())
        # The first polls hand on the old messages once (and mark them Seen
        # over IMAP), which fills both records.
        for name in ("IMAP uidl keep", "POP3 uidl keep"):
            start = time.monotonic()
            timed(rows[name].home)
            print("%s: first poll, %d messages delivered, %.1f s; record %d bytes" % (
                name, old, time.monotonic() - start,
                os.path.getsize(os.path.join(rows[name].home.dir, ".pullbox-delivered"))),
                flush=True)
        rows["IMAP keep, no record"].poll()   # warm-up
        samples = {name: [] for name in rows}
        samples["POP3 STAT, first command (raw)"] = []
        samples["POP3 UIDL after STAT (raw)"] = []
        samples["IMAP FETCH 1:n (UID) (raw)"] = []
        for _ in range(args.rounds):
            for name, bench in rows.items():
                samples[name].append(bench.poll())
            stat, uidl = raw_pop3(dv.pop3_port)
            samples["POP3 STAT, first command (raw)"].append((stat, 0.0))
            samples["POP3 UIDL after STAT (raw)"].append((uidl, 0.0))
            samples["IMAP FETCH 1:n (UID) (raw)"].append((raw_imap(dv.imap_port, args.messages),
                                                          0.0))
        print("%d messages, %d new per poll, %d rounds:" % (args.messages, args.new, args.rounds))
        for name, s in samples.items():
            report(name, s)
        with_record = statistics.median(w for w, _ in samples["IMAP uidl keep"])
        without = statistics.median(w for w, _ in samples["IMAP keep, no record"])
        print("IMAP poll with the record: %+.0f%% of the poll without it" % (
            (with_record / without - 1) * 100))
    finally:
        for b in benches:
            b.home.cleanup()
        dv.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
