#!/usr/bin/env python3
"""Speed and memory of pullbox beside other retrieval clients.

Starts a private Dovecot (tests/lib/dovecot.py), fills the mailbox with N
messages of S bytes, and lets each client retrieve and delete them over POP3
and IMAP into the same MDA (one `/bin/sh -c 'cat >>FILE'` per message);
pullbox also forwards them over SMTP to a local sink.  The row "mda alone"
starts the same MDA once per message from a shell loop, with no server and
no client: the floor for any client that waits for each MDA to end before
it goes on (as it must, to delete only what was delivered).  Between runs the
mailbox is filled again.  Every run is checked: each message arrived exactly
once and the mailbox is empty afterwards.  Printed per run: messages per
second, MB per second, CPU seconds (user + system of the client and the
children it waited for; the server not counted) per 1000 messages, and peak
resident memory of the client process itself (its VmHWM, sampled).

    sudo bench/pullbox/bench_retrieval.py [--build DIR] [--before DIR]
        [--only CLIENT,...] [--sizes small,large,huge] [--protos pop3,imap]
        [--repeat K] [--wrap CMD]

--repeat runs all rows K times over and keeps each row's fastest run (the
one least disturbed by other work on the machine); --wrap puts a command
(a profiler, say "strace -c -f -o /tmp/st") in front of pullbox.  Before
the first row, one untimed retrieval over each protocol warms Dovecot up.
--before names a second build of pullbox (an older commit, say): its rows,
"pullbox before", are measured in the same rounds, so that a change is
judged against the same machine at the same time.  After the table, each
pullbox row is set against the fastest peer of its size and protocol and
against the MDA alone; with --repeat, the median of the round-by-round
ratios is given too.

A benchmark, not a test: it never fails on a figure.  Needs root (Dovecot)
and the Debian packages dovecot-imapd dovecot-pop3d mpop getmail6 fdm
python3-aiosmtpd.
"""

import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "lib"))
import dovecot  # noqa: E402
import pbtest   # noqa: E402

USER, PASSWORD = "fred", "secret"
SIZES = {"small": (2000, 4 * 1024), "large": (20, 2 * 1024 * 1024),
         "huge": (5, 4 * 1024 * 1024)}
PEERS = ("mpop", "getmail", "fdm")


def make_message(i, size):
    head = ("From: sender%d@example.org\nTo: fred@example.org\nSubject: bench %d\n"
            "Message-ID: <bench-%d@example.org>\n\n" % (i, i, i)).encode()
    line = b"x" * 75 + b"\n"
    body = line * ((size - len(head)) // len(line))
    return head + body + b"y" * (size - len(head) - len(body) - 1) + b"\n"


def peak_watcher(pid, result):
    """Samples the client's own high-water mark (VmHWM) until it exits.  The
    rusage maximum cannot serve: it counts the forked copy of this script."""
    path = "/proc/%d/status" % pid
    while True:
        try:
            with open(path) as f:
                text = f.read()
        except OSError:
            return
        m = re.search(r"VmHWM:\s+(\d+) kB", text)
        if not m:
            return
        result[0] = max(result[0], int(m.group(1)))
        time.sleep(0.002)


def run_measured(cmd, env=None, timeout=900, cwd=None):
    """Runs cmd in its own process group; returns (status, wall, cpu, peak KiB, stderr)."""
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            start_new_session=True)
    peak = [0]
    watcher = threading.Thread(target=peak_watcher, args=(proc.pid, peak), daemon=True)
    watcher.start()
    timer = threading.Timer(timeout, lambda: os.killpg(proc.pid, signal.SIGKILL))
    timer.start()
    err = proc.stderr.read()
    _, status, ru = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    timer.cancel()
    watcher.join()
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, wall, ru.ru_utime + ru.ru_stime, peak[0], err


class Bench:
    def __init__(self, build, only, sizes, protos, repeat, wrap, before=None):
        self.pullbox = os.path.join(build, "pullbox", "pullbox")
        self.before = os.path.join(before, "pullbox", "pullbox") if before else None
        self.only = only
        self.sizes = sizes
        self.protos = protos
        self.repeat = repeat
        self.wrap = wrap
        self.work = tempfile.mkdtemp(prefix="pullbox-bench-")
        os.chmod(self.work, 0o711)              # the mail processes run as nobody
        os.mkdir(os.path.join(self.work, "dv"))
        self.dv = dovecot.Dovecot(os.path.join(self.work, "dv"), {USER: PASSWORD})
        self.home = pbtest.Home()
        self.sink = None
        self.rows = []

    def fill(self, n, size):
        self.dv.clear(USER)
        for i in range(1, n + 1):
            self.dv.put(USER, make_message(i, size))

    def check(self, n, found, server=True):
        ids = re.findall(rb"Message-ID: <bench-(\d+)@", found)
        ok = sorted(int(x) for x in ids) == list(range(1, n + 1))
        left = len(self.dv.contents(USER)) if server else 0
        return ok and left == 0, "%d of %d arrived, %d left" % (len(set(ids)), n, left)

    # Each client: returns the command, its environment and the output file.
    def pullbox_cmd(self, proto, out, smtp=False, binary=None):
        port = self.dv.imap_port if proto == "imap" else self.dv.pop3_port
        rc = 'server 127.0.0.1 proto %s port %d user "%s" password "%s"' % (
            proto, port, USER, PASSWORD)
        if smtp:
            rc += ' is "fred" smtphost "%s"' % self.sink.addr
        else:
            rc += ' mda "/bin/sh -c cat>>%s"' % out
        self.home.write_rc(rc + "\n")
        return self.wrap + [binary or self.pullbox, "-s"], self.home.env()

    def mpop_cmd(self, proto, out):
        rc = os.path.join(self.work, "mpoprc")
        with open(rc, "w") as f:
            f.write("account bench\nhost 127.0.0.1\nport %d\ntls off\nauth user\nuser %s\n"
                    "password %s\ndelivery mda \"cat >>%s\"\nuidls_file %s/uidls\nonly_new off\n"
                    "keep off\nreceived_header off\n"
                    % (self.dv.pop3_port, USER, PASSWORD, out, self.work))
        os.chmod(rc, 0o600)
        return ["mpop", "-C", rc, "-q", "-a"], None

    def getmail_cmd(self, proto, out):
        gdir = os.path.join(self.work, "getmail")
        shutil.rmtree(gdir, ignore_errors=True)
        os.mkdir(gdir)
        kind = "SimpleIMAPRetriever" if proto == "imap" else "SimplePOP3Retriever"
        port = self.dv.imap_port if proto == "imap" else self.dv.pop3_port
        with open(os.path.join(gdir, "getmailrc"), "w") as f:
            f.write("[retriever]\ntype = %s\nserver = 127.0.0.1\nport = %d\nusername = %s\n"
                    "password = %s\n%s[destination]\ntype = MDA_external\npath = /bin/sh\n"
                    "arguments = (\"-c\", \"cat >>%s\")\nallow_root_commands = true\n"
                    "[options]\ndelete = true\nread_all = true\nverbose = 0\nreceived = false\n"
                    "delivered_to = false\n"
                    % (kind, port, USER, PASSWORD,
                       'mailboxes = ("INBOX",)\n' if proto == "imap" else "", out))
        return ["getmail", "--rcfile=%s/getmailrc" % gdir, "--getmaildir=%s" % gdir], None

    def fdm_cmd(self, proto, out):
        rc = os.path.join(self.work, "fdm.conf")
        port = self.dv.imap_port if proto == "imap" else self.dv.pop3_port
        with open(rc, "w") as f:
            f.write('set lock-file "%s/fdm.lock"\naccount "bench" %s server "127.0.0.1" port %d '
                    'user "%s" pass "%s"\naction "mda" pipe "cat >>%s"\nmatch all action "mda"\n'
                    % (self.work, proto, port, USER, PASSWORD, out))
        os.chmod(rc, 0o600)
        return ["fdm", "-q", "-f", rc, "fetch"], None

    def selected(self, client, proto):
        name = client.replace(" before", "").replace(" ", "-")
        if self.only and name not in self.only:
            return False
        return not self.protos or proto in self.protos or proto == "-"

    def mda_cmd(self, n, size, out):
        """The MDA alone: a shell starting it once per message file, with no
        server and no client; what no client that waits for each MDA can
        go below."""
        mdir = os.path.join(self.work, "msgs")
        shutil.rmtree(mdir, ignore_errors=True)
        os.mkdir(mdir)
        for i in range(1, n + 1):
            with open(os.path.join(mdir, "%06d" % i), "wb") as f:
                f.write(make_message(i, size))
        return ["/bin/sh", "-c", 'for f in %s/*; do /bin/sh -c "cat>>%s" <"$f" || exit 1; done'
                % (mdir, out)], None

    def measure(self, client, proto, n, size):
        out = os.path.join(self.work, "out.mbox")
        if os.path.exists(out):
            os.unlink(out)
        open(out, "wb").close()
        if client == "mda alone":
            cmd, env = self.mda_cmd(n, size, out)
            status, wall, cpu, rss, err = run_measured(cmd, env=env)
            with open(out, "rb") as f:
                ok, note = self.check(n, f.read(), server=False)
            return (n, size, client, proto, wall, n / wall, n * size / 1e6 / wall,
                    cpu * 1000 / n, rss / 1024, "ok" if ok and status == 0 else "FAILED: " + note)
        self.fill(n, size)
        smtp = client.startswith("pullbox smtp")
        binary = self.before if client.endswith(" before") else None
        if smtp:
            self.sink = pbtest.AiosmtpdSink().start()
            cmd, env = self.pullbox_cmd(proto, out, smtp=True, binary=binary)
        elif binary:
            cmd, env = self.pullbox_cmd(proto, out, binary=binary)
        else:
            cmd, env = getattr(self, client.split()[0] + "_cmd")(proto, out)
        status, wall, cpu, rss, err = run_measured(cmd, env=env)
        if smtp:
            found = b"".join(data for _, data in self.sink.messages())
            self.sink.cleanup()
            self.sink = None
        else:
            with open(out, "rb") as f:
                found = f.read()
        ok, note = self.check(n, found)
        if status != 0:
            note += ", exit %d: %s" % (status, err.decode(errors="replace").strip()[-200:])
        mb = n * size / 1e6
        return (n, size, client, proto, wall, n / wall, mb / wall, cpu * 1000 / n,
                rss / 1024, "ok" if ok and status == 0 else "FAILED: " + note)

    def warm_up(self):
        """One untimed retrieval over each protocol first, so that the first
        measured row does not pay for Dovecot's first logins and indexes."""
        for proto in ("pop3", "imap"):
            try:
                self.measure("pullbox", proto, 50, 4 * 1024)
            except OSError:
                self.measure("fdm", proto, 50, 4 * 1024)

    def run(self):
        self.dv.start()
        try:
            self.warm_up()
            clients = [("pullbox", ("pop3", "imap")), ("pullbox smtp", ("pop3",))]
            if self.before:
                clients += [("pullbox before", ("pop3", "imap")),
                            ("pullbox smtp before", ("pop3",))]
            clients += [("mda alone", ("-",)), ("mpop", ("pop3",)), ("getmail", ("pop3", "imap")),
                        ("fdm", ("pop3", "imap"))]
            rows = [(n, size, client, proto)
                    for n, size in (SIZES[name] for name in self.sizes)
                    for client, protos in clients
                    for proto in protos if self.selected(client, proto)]
            # Rounds over all rows rather than repeats of one row, so that a
            # busy spell on the machine does not hit one client's runs only.
            best = {}
            self.walls = {key: [] for key in rows}   # every round's wall, None if it failed
            for r in range(self.repeat):
                if self.repeat > 1:
                    print("round %d of %d" % (r + 1, self.repeat), flush=True)
                for key in rows:
                    n, size, client, proto = key
                    row = self.measure(client, proto, n, size)
                    print("  %-13s %-5s %5d x %4d KiB %8.2f s  %s"
                          % (client, proto, n, size // 1024, row[4], row[-1]), flush=True)
                    self.walls[key].append(row[4] if row[-1] == "ok" else None)
                    old = best.get(key)
                    if old is None or (row[-1] == "ok" and (old[-1] != "ok" or row[4] < old[4])):
                        best[key] = row
            self.rows = [best[key] for key in rows]
        finally:
            self.dv.stop()
            self.home.cleanup()
            if self.sink:
                self.sink.cleanup()
            shutil.rmtree(self.work, ignore_errors=True)
        print()
        print("| N x size | client | proto | wall s | msgs/s | MB/s | CPU s/1000 msgs | peak MiB | check |")
        print("|---|---|---|---|---|---|---|---|---|")
        for n, size, client, proto, wall, mps, mbs, cpu, rss, note in self.rows:
            print("| %d x %d KiB | %s | %s | %.2f | %.0f | %.1f | %.2f | %.1f | %s |"
                  % (n, size // 1024, client, proto, wall, mps, mbs, cpu, rss, note))
        self.compare()

    def compare(self):
        """Each pullbox row beside the fastest peer row (and the peer row
        lowest in CPU) of its size and protocol, and beside the MDA alone:
        ratios, not verdicts.  With several rounds, the median of the
        round-by-round wall ratios follows in brackets: the two clients ran
        minutes apart at most, so it is the figure least moved by other work
        on the machine."""
        ok = [r for r in self.rows if r[-1] == "ok"]

        def paired(a, b):
            if self.repeat < 2:
                return ""
            pairs = [x / y for x, y in zip(self.walls[a[:4]], self.walls[b[:4]])
                     if x is not None and y is not None]
            return " (%.2f)" % statistics.median(pairs) if pairs else ""

        lines = []
        for row in ok:
            n, size, client, proto, wall, _, _, cpu, rss, _ = row
            if not client.startswith("pullbox"):
                continue
            peers = [r for r in ok if r[2] in PEERS and r[:2] == (n, size) and r[3] == proto]
            if not peers:
                continue
            fast = min(peers, key=lambda r: r[4])
            frugal = min(peers, key=lambda r: r[7])
            line = ("  %d x %d KiB %-19s %-5s wall %.2f%s x %s, CPU %.2f x %s"
                    % (n, size // 1024, client, proto, wall / fast[4], paired(row, fast), fast[2],
                       cpu / frugal[7] if frugal[7] > 0 else float("nan"), frugal[2]))
            alone = [r for r in ok if r[2] == "mda alone" and r[:2] == (n, size)]
            if alone:
                line += ", wall %.2f%s x the MDA alone" % (wall / alone[0][4],
                                                          paired(row, alone[0]))
            lines.append(line)
        if lines:
            print()
            print("pullbox against the best peer in this run:")
            print("\n".join(lines))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(TOP, "build"),
                    help="build directory holding pullbox/pullbox (default: build/)")
    ap.add_argument("--before", default="",
                    help="a second build directory of pullbox, measured in the same rounds")
    ap.add_argument("--only", default="", help="comma-separated clients to run: pullbox, pullbox-smtp, mda-alone, mpop, "
                    "getmail, fdm")
    ap.add_argument("--sizes", default="small,large,huge",
                    help="comma-separated rows: small (2000 x 4 KiB), large (20 x 2 MiB), "
                    "huge (5 x 4 MiB)")
    ap.add_argument("--protos", default="", help="comma-separated protocols to run")
    ap.add_argument("--repeat", type=int, default=1, help="rounds over all rows; each row's fastest run is kept")
    ap.add_argument("--wrap", default="", help="command put in front of pullbox")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("bench_retrieval: run as root (the private Dovecot needs it)")
    sizes = [s for s in args.sizes.split(",") if s]
    for name in sizes:
        if name not in SIZES:
            sys.exit("bench_retrieval: unknown size %r (small, large or huge)" % name)
    split = lambda text: [c for c in text.split(",") if c]
    Bench(os.path.abspath(args.build), split(args.only), sizes, split(args.protos),
          max(1, args.repeat), args.wrap.split(),
          os.path.abspath(args.before) if args.before else None).run()


if __name__ == "__main__":
    main()
