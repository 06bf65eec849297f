#!/usr/bin/python3
"""Splitting speed and memory of partcast beside split and mpack.

    bench/partcast/bench.py [--size MB] [--runs N] [--partcast PATH]

Makes a message of --size MB (default 200) in a temporary directory and
cuts it into 250,000-byte parts written to files, with
    partcast -s 250000 -p DIR/split. MESSAGE
    split -C 249000 MESSAGE DIR/x          (partcast's own chunk limit)
    mpack -m 250000 -s bench -o DIR/part MESSAGE   (base64-encodes as well)
each run --runs times (default 3) after one warm-up; prints the best wall
time, the peak resident memory, and partcast's ratios.  A benchmark, not a
test: it never fails on a figure.
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

SPLIT = 250000


def make_message(path, size):
    rng = random.Random(1)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 12)))
             for _ in range(5000)]
    lines = []
    for _ in range(20000):  # a pool of lines, 0..120 bytes
        line, n = [], rng.randint(0, 120)
        while sum(map(len, line)) + len(line) < n:
            line.append(rng.choice(words))
        lines.append(b" ".join(line) + b"\n")
    block = b"".join(lines)
    with open(path, "wb") as f:
        f.write(b"From: ann@example.org\nTo: bob@example.org\nSubject: a big one\n"
                b"Message-ID: <bench@example.org>\nContent-Type: text/plain; charset=us-ascii\n\n")
        written = 0
        while written < size:
            f.write(block)
            written += len(block)


def measure(argv, outdir):
    """(wall seconds, peak RSS in KiB) of one run writing into a fresh outdir.
    The peak comes from /usr/bin/time, a small C program, so that the
    figure is the tool's own and not that of a forked Python interpreter."""
    shutil.rmtree(outdir, ignore_errors=True)
    os.mkdir(outdir)
    report = outdir + ".time"
    start = time.perf_counter()
    proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + argv,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit("%s failed (%d): %s" % (argv[0], proc.returncode,
                                         proc.stderr.decode(errors="replace")))
    with open(report) as f:
        rss = int(f.read().split()[-1])
    os.unlink(report)
    return wall, rss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=200, help="message size in MB")
    ap.add_argument("--runs", type=int, default=3)
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--partcast", default=os.environ.get("PARTCAST") or
                    os.path.join(here, "..", "..", "build", "partcast", "partcast"))
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="partcast-bench-")
    try:
        msg = os.path.join(work, "message")
        make_message(msg, args.size * 1000 * 1000)
        size = os.path.getsize(msg)
        out = os.path.join(work, "out")
        tools = [
            ("partcast", [args.partcast, "-s", str(SPLIT), "-p", out + "/split.", msg]),
            ("split -C", ["split", "-C", str(SPLIT - 1000), msg, out + "/x"]),
            ("mpack -m", ["mpack", "-m", str(SPLIT), "-s", "bench", "-o", out + "/part", msg]),
        ]
        results = {}
        for name, argv in tools:
            if shutil.which(argv[0]) is None and not os.path.exists(argv[0]):
                print("%-9s not found, skipped" % name)
                continue
            measure(argv, out)  # warm-up
            runs = [measure(argv, out) for _ in range(args.runs)]
            results[name] = (min(r[0] for r in runs), max(r[1] for r in runs),
                             len(os.listdir(out)))
        small_rss = None
        if "partcast" in results:
            small = os.path.join(work, "small")
            make_message(small, 1000 * 1000)
            small_rss = measure(tools[0][1][:-1] + [small], out)[1]
        shutil.rmtree(out, ignore_errors=True)

        print("message: %d bytes, parts of %d bytes, best of %d runs" % (size, SPLIT, args.runs))
        print("%-9s %9s %11s %7s" % ("tool", "wall s", "peak KiB", "files"))
        for name, (wall, rss, files) in results.items():
            print("%-9s %9.3f %11d %7d" % (name, wall, rss, files))
        if "partcast" in results:
            wall, rss, _ = results["partcast"]
            for peer, note in (("split -C", " (target: 1.50 at most)"), ("mpack -m", "")):
                if peer in results:
                    print("partcast / %-9s wall %.2f%s" % (peer, wall / results[peer][0], note))
            budget = (SPLIT + 2 * 1024 * 1024) // 1024
            print("partcast peak memory %d KiB (%d KiB on a 1 MB message); "
                  "split size + 2 MiB = %d KiB (%s)"
                  % (rss, small_rss, budget, "below" if rss < budget else "ABOVE"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
