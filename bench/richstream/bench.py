#!/usr/bin/python3
"""Benchmark: richstream converting a large richtext document, beside cat
copying the same file in the same run (the copy's own limit).

    bench/richstream/bench.py [path/to/richstream] [--size-mb N]

Prints the best wall time of a few runs of each, their ratio, and the peak
memory (maximum resident set) of richstream for a 1 MB and an N MB input
(default 100).  A benchmark, not a test: it never fails on a number.
"""

import argparse
import os
import pathlib
import resource
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
TOP = HERE.parent.parent

# One block of mail-style richtext: headings, nested emphasis, an excerpt,
# a fixed-width block, a comment, escapes and ISO-2022 Japanese text.
BLOCK = (
    "<bigger><bold>Weekly report</bold></bigger><nl>\n"
    "<paragraph>The <italic>build</italic> went <bold><italic>well</italic> "
    "this week</bold>; see {notes} and C:\\path.</paragraph>\n"
    "<excerpt>Quoted text from the previous message, which goes on for a\n"
    "while so that lines are of a typical length in mail.<nl>\n"
    "<underline>Underlined</underline> words <smaller>and small ones</smaller>.</excerpt>\n"
    "<fixed>  for (i = 0; i <lt> n; i++)<nl>\n      total += x[i];</fixed><nl>\n"
    "<comment>a note for the sender only</comment>"
    "<center>Signed, the team</center><nl>\n"
).encode() + "会議は<bold>メール</bold>で連絡します。\n".encode("iso2022_jp")


def make_input(path, size):
    reps = size // len(BLOCK) + 1
    with open(path, "wb") as f:
        chunk = BLOCK * 1000
        left = reps
        while left > 0:
            n = min(left, 1000)
            f.write(chunk if n == 1000 else BLOCK * n)
            left -= n


def run_once(argv, src):
    """Wall seconds and peak resident set (KiB) of one run, output to /dev/null."""
    with open(src, "rb") as fin, open(os.devnull, "wb") as fout:
        start = time.perf_counter()
        p = subprocess.Popen(argv, stdin=fin, stdout=fout)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"bench: {argv[0]} failed with status {status}")
    return wall, usage.ru_maxrss


def best_of(argv, src, runs):
    results = [run_once(argv, src) for _ in range(runs)]
    return min(r[0] for r in results), max(r[1] for r in results)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("richstream", nargs="?", default=str(TOP / "build/richstream/richstream"))
    ap.add_argument("--size-mb", type=int, default=100)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    prog = os.path.abspath(args.richstream)
    if not os.access(prog, os.X_OK):
        sys.exit(f"bench: no richstream at {prog} (build it, or give its path)")

    with tempfile.TemporaryDirectory(prefix="richstream-bench-") as tmp:
        small = os.path.join(tmp, "small.rt")
        large = os.path.join(tmp, "large.rt")
        make_input(small, 1 << 20)
        make_input(large, args.size_mb << 20)
        size_mb = os.path.getsize(large) / (1 << 20)

        # Warm the page cache, then alternate the two programs.
        run_once(["cat"], large)
        cat_t = rs_t = float("inf")
        rs_rss_large = 0
        for _ in range(args.runs):
            t, _ = run_once(["cat"], large)
            cat_t = min(cat_t, t)
            t, rss = run_once([prog], large)
            rs_t = min(rs_t, t)
            rs_rss_large = max(rs_rss_large, rss)
        _, rs_rss_small = best_of([prog], small, args.runs)

    print(f"input: {size_mb:.1f} MB of richtext ({len(BLOCK)}-byte block repeated)")
    print(f"cat        {cat_t:8.3f} s  {size_mb / cat_t:8.1f} MB/s")
    print(f"richstream {rs_t:8.3f} s  {size_mb / rs_t:8.1f} MB/s")
    print(f"ratio richstream/cat: {rs_t / cat_t:.2f} (target: within 3)")
    print(f"peak memory richstream: {rs_rss_small} KiB for 1 MB, {rs_rss_large} KiB for "
          f"{size_mb:.0f} MB (difference {rs_rss_large - rs_rss_small} KiB; target: within 1024)")


if __name__ == "__main__":
    main()
