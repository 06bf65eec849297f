"""Faults against pullbox with its record of delivered messages (uidl), and
the count of what each one lost or delivered twice.

One case: a fresh home (no record), three messages in a private Dovecot, a
first run that meets the fault, then clean runs until pullbox reports no
mail.  Then every message must have arrived exactly once and the mailbox
must be empty.  Faults:

    cut:       the connection drops before the client's n-th command line
    cut-after: the same, once the line has reached the server
    kill:      pullbox is killed (SIGKILL) before that line reaches the server
    bytes:     the connection drops after n bytes from the server
    smtp:      the SMTP server answers one step with a refusal, or closes
    mda:       the MDA fails one message (without storing it), or, in the
               two windows the record cannot close, stores it and then exits
               non-zero, or stores it and kills pullbox before its exit
               status is read

    cases = fault_cases(dv, "pop3", stride=1)   # the whole matrix
    result = run_case(dv, case)                  # Result(lost, twice, ...)
    verdict(result)                              # None, or what broke the rule

pullbox/tests/test_record_faults.py runs a choice of cases in CI;
bench/pullbox/bench_record_faults.py runs the whole matrix.
"""

import collections
import os
import shutil
import signal
import subprocess

import pbtest
from fault_proxy import FaultProxy, command_word
from protocols_peers import subjects

USER, PASSWORD = "fred", "secret"
MESSAGES = 3
NAMES = ["m%d" % i for i in range(1, MESSAGES + 1)]

Case = collections.namedtuple("Case", "proto kind detail delivery window")
# lost: gone from the server and never delivered; left: still on the server
# after the clean runs; fired: the proxy met its fault (a byte cut past the
# end of a shorter stream does not); stray: delivered messages that are none
# of the mailbox's (an empty or cut-off one).
Result = collections.namedtuple("Result", "case lost twice left first_status fired stray",
                                defaults=(0,))
PROXY_KINDS = ("cut", "cut-after", "kill", "bytes")

# The MDA: stores the message into DIR/new unless this is the failing call
# (counted over all runs in DIR/.calls), in the way MODE says.
MDA = r"""#!/bin/sh
dir=$1 mode=$2 at=$3
n=$(( $(cat "$dir/.calls" 2>/dev/null || echo 0) + 1 ))
echo $n > "$dir/.calls"
if [ "$n" = "$at" ] && [ "$mode" = fail ]; then cat > /dev/null; exit 75; fi
cat > "$dir/tmp/$n.$$" && mv "$dir/tmp/$n.$$" "$dir/new/$n.$$" || exit 74
if [ "$n" = "$at" ] && [ "$mode" = storefail ]; then exit 1; fi
if [ "$n" = "$at" ] && [ "$mode" = storekill ]; then kill -9 $PPID; fi
exit 0
"""


def message(n):
    return (b"From: alice@example.org\nSubject: m%d\nMessage-ID: <m%d@example.org>\n\n"
            b"body %d\n" % (n, n, n))


def fill(dv):
    dv.clear(USER)
    for i in range(1, MESSAGES + 1):
        dv.put(USER, message(i))


def port_of(dv, proto):
    return dv.imap_port if proto == "imap" else dv.pop3_port


class Setup:
    """Home, MDA directory or SMTP sink, and the run-control entry of one case."""

    def __init__(self, dv, case, port):
        self.home = pbtest.Home()
        self.mdadir = os.path.join(self.home.dir, "mda")
        for d in ("new", "tmp"):
            os.makedirs(os.path.join(self.mdadir, d))
        self.sink = None
        options = "uidl"
        if case.delivery == "smtp":
            replies = dict([case.detail]) if case.kind == "smtp" else {}
            self.sink = pbtest.ScriptedSink(replies).start()
            options += ' smtphost "%s"' % self.sink.addr
            mda = None
        else:
            script = os.path.join(self.home.dir, "mda.sh")
            with open(script, "w") as f:
                f.write(MDA)
            mode, at = case.detail if case.kind == "mda" else ("none", 0)
            mda = "/bin/sh %s %s %s %d" % (script, self.mdadir, mode, at)
        self.home.write_rc(pbtest.rc_entry("127.0.0.1", case.proto, port, USER, PASSWORD,
                                           mda=mda, options=options))

    def delivered(self):
        """Every delivered message, whole."""
        if self.sink:
            return [m for _, m in self.sink.messages()]
        return pbtest.maildir_messages(self.mdadir)

    def cleanup(self):
        if self.sink:
            self.sink.cleanup()
        self.home.cleanup()


def run_pullbox(home, proxy=None, timeout=60):
    proc = subprocess.Popen([pbtest.pullbox_path()], env=home.env(), cwd=home.dir,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    if proxy is not None:
        proxy.action_pid = proc.pid
    _, err = proc.communicate(timeout=timeout)
    return proc.returncode, err


def run_case(dv, case):
    fill(dv)
    proxy = None
    kw = {}
    if case.kind in ("cut", "cut-after", "kill"):
        line, nth = case.detail
        kw = dict(command=line, nth=nth, forward=case.kind == "cut-after")
    elif case.kind == "bytes":
        kw = dict(server_bytes=case.detail)
    proxy = FaultProxy(port_of(dv, case.proto), **kw)
    if case.kind == "kill":
        proxy.action = lambda: os.kill(proxy.action_pid, signal.SIGKILL)
    setup = Setup(dv, case, proxy.port)
    try:
        first, err = run_pullbox(setup.home, proxy)
        if first < 0 and os.path.exists(setup.home.lockfile()):
            os.unlink(setup.home.lockfile())     # what a user does after a kill -9
        for _ in range(4):
            status, err = run_pullbox(setup.home)
            if status == 1:
                break
        # A message counts when its header names it and its body is whole
        # (an SMTP sink has it with CR LF line ends, and a Received line).
        got = collections.Counter()
        stray = 0
        for m in setup.delivered():
            m = m.replace(b"\r\n", b"\n")
            name = (subjects([m]) or [None])[0]
            if name in NAMES and m.endswith(b"\n\nbody %s\n" % name[1:].encode()):
                got[name] += 1
            else:
                stray += 1
        left = subjects(dv.contents(USER))
        lost = [n for n in NAMES if got[n] == 0 and n not in left]
        twice = [n for n in NAMES if got[n] > 1]
        return Result(case, lost, twice, left, first, proxy.fired, stray)
    finally:
        proxy.stop()
        setup.cleanup()


def dry_run(dv, proto):
    """The client's command lines and the server's byte count of a clean run."""
    fill(dv)
    proxy = FaultProxy(port_of(dv, proto))
    setup = Setup(dv, Case(proto, "none", None, "mda", False), proxy.port)
    try:
        status, err = run_pullbox(setup.home)
        if status != 0:
            raise RuntimeError("clean run failed: %r" % err)
        return list(proxy.commands), proxy.server_total
    finally:
        proxy.stop()
        setup.cleanup()


def fault_cases(dv, proto, stride=1):
    """Every fault of the matrix for one protocol."""
    commands, total = dry_run(dv, proto)
    cases = []
    words = [command_word(c) for c in commands]
    for k, word in enumerate(words):
        nth = words[:k + 1].count(word)
        for kind in ("cut", "cut-after", "kill"):
            cases.append(Case(proto, kind, (word, nth), "mda", False))
    for n in range(0, total, stride):
        cases.append(Case(proto, "bytes", n, "mda", False))
    for i in range(1, MESSAGES + 1):
        for verb in ("MAIL", "RCPT", "DATA", "EOM"):
            for reply in ("451 4.3.0 try again later", "554 5.7.1 refused", "CLOSE"):
                cases.append(Case(proto, "smtp", ("%s#%d" % (verb, i), reply), "smtp", False))
        cases.append(Case(proto, "smtp", ("BODY#%d" % i, "CLOSE"), "smtp", False))
        cases.append(Case(proto, "mda", ("fail", i), "mda", False))
        cases.append(Case(proto, "mda", ("storefail", i), "mda", True))
        cases.append(Case(proto, "mda", ("storekill", i), "mda", True))
    for verb in ("GREETING", "HELO"):
        cases.append(Case(proto, "smtp", ("%s#1" % verb, "CLOSE"), "smtp", False))
    return cases


def verdict(result):
    """None when the case holds, else what went wrong."""
    problems = []
    if result.case.kind in PROXY_KINDS:
        # The server's texts vary by a few bytes between runs (its timings),
        # so the last byte cuts may fall past the end: nothing to judge.
        if not result.fired and result.case.kind != "bytes":
            problems.append("the fault never happened")
    elif result.first_status == 0:
        problems.append("the fault never happened")
    if result.lost:
        problems.append("lost %s" % ",".join(result.lost))
    if result.twice and (not result.case.window or len(result.twice) > 1):
        problems.append("twice %s" % ",".join(result.twice))
    if result.left:
        problems.append("left on the server %s" % ",".join(result.left))
    if result.stray:
        problems.append("%d delivered messages that the server never held" % result.stray)
    return "; ".join(problems) or None
