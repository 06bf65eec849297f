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
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
TOP = HERE.parent.parent

# Two documents, each one block repeated.  MAIL is a letter of the kind
# mail carried: paragraphs of prose with some emphasis, an excerpt, a
# fixed-width block, a comment and ISO-2022 Japanese lines (about one
# command per 65 bytes).  DENSE is markup almost throughout (about one
# command or escape per 15 bytes), the scanner's hard case.  PROSE is
# plain text without any command, the text path alone.
PROSE = (
    "As discussed at the last meeting, the new build machines arrived on\n"
    "Monday and have been installed in the lab on the third floor.  They are\n"
    "considerably faster than the old ones, and the nightly build now takes\n"
    "a little under forty minutes instead of the two hours it used to take.\n"
)
MAIL = (
    "<bigger><bold>Lab news for the week</bold></bigger><nl>\n"
    "<paragraph>" + PROSE + "Thanks to <italic>everyone</italic> who helped to carry them up the\n"
    "stairs; the lift was out of order <bold>again</bold>.</paragraph>\n"
    "<paragraph>" + PROSE + PROSE + "</paragraph>\n"
    "Pat wrote:<nl>\n<excerpt>" + PROSE + "Could we also move the printer?</excerpt>\n"
    "<paragraph>Yes.  To try the new machines, log in and type:<nl>\n"
    "<fixed>  make -j16 all<nl>\n  make check</fixed><nl>\n"
    + PROSE + "</paragraph>\n"
    "<comment>Remember to ask about the budget.</comment>"
    "<paragraph>" + PROSE + PROSE + "</paragraph>\n"
).encode() + ("\u6765\u9031\u306e\u4f1a\u8b70\u306f<bold>\u30e1\u30fc\u30eb</bold>"
              "\u3067\u9023\u7d61\u3057\u307e\u3059\u3002\n").encode("iso2022_jp") + (
    "<nl>\n<center>Signed, the lab team</center><nl>\n").encode()
DENSE = (
    "<bigger><bold>Weekly report</bold></bigger><nl>\n"
    "<paragraph>The <italic>build</italic> went <bold><italic>well</italic> "
    "this week</bold>; see {notes} and C:\\path.</paragraph>\n"
    "<excerpt>Quoted text from the previous message, which goes on for a\n"
    "while so that lines are of a typical length in mail.<nl>\n"
    "<underline>Underlined</underline> words <smaller>and small ones</smaller>.</excerpt>\n"
    "<fixed>  for (i = 0; i <lt> n; i++)<nl>\n      total += x[i];</fixed><nl>\n"
    "<comment>a note for the sender only</comment>"
    "<center>Signed, the team</center><nl>\n"
).encode() + "\u4f1a\u8b70\u306f<bold>\u30e1\u30fc\u30eb</bold>\u3067\u9023\u7d61\u3057\u307e\u3059\u3002\n".encode("iso2022_jp")


def make_input(path, block, size):
    reps = size // len(block) + 1
    with open(path, "wb") as f:
        chunk = block * 1000
        left = reps
        while left > 0:
            n = min(left, 1000)
            f.write(chunk if n == 1000 else block * n)
            left -= n


def wall_time(argv, src):
    """Wall seconds of one run with the file on standard input and the
    output thrown away."""
    with open(src, "rb") as fin, open(os.devnull, "wb") as fout:
        start = time.perf_counter()
        r = subprocess.run(argv, stdin=fin, stdout=fout)
        wall = time.perf_counter() - start
    if r.returncode != 0:
        sys.exit(f"bench: {argv[0]} failed with status {r.returncode}")
    return wall


def peak_kib(argv, src):
    """Peak resident set of one run, measured by GNU time so that the
    figure is the program's own (a child forked from this interpreter
    would carry the interpreter's resident set into its count)."""
    with open(src, "rb") as fin, open(os.devnull, "wb") as fout:
        r = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], stdin=fin, stdout=fout,
                           stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.exit(f"bench: {argv[0]} failed: {r.stderr.strip()}")
    return int(r.stderr.strip().splitlines()[-1])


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
        for label, block in (("mail", MAIL), ("dense", DENSE), ("prose", PROSE.encode())):
            small = os.path.join(tmp, label + "-1.rt")
            large = os.path.join(tmp, label + "-large.rt")
            make_input(small, block, 1 << 20)
            make_input(large, block, args.size_mb << 20)
            size_mb = os.path.getsize(large) / (1 << 20)

            # Warm the page cache, then alternate the two programs.
            wall_time(["cat"], large)
            cat_t = rs_t = float("inf")
            for _ in range(args.runs):
                cat_t = min(cat_t, wall_time(["cat"], large))
                rs_t = min(rs_t, wall_time([prog], large))
            rss_small = peak_kib([prog], small)
            rss_large = peak_kib([prog], large)
            cat_rss = peak_kib(["cat"], large)

            print(f"{label}: {size_mb:.0f} MB of richtext ({len(block)}-byte block repeated)")
            print(f"  cat        {cat_t:7.3f} s  {size_mb / cat_t:7.0f} MB/s  peak {cat_rss} KiB")
            print(f"  richstream {rs_t:7.3f} s  {size_mb / rs_t:7.0f} MB/s")
            print(f"  ratio richstream/cat: {rs_t / cat_t:.2f} (target: within 3)")
            print(f"  peak memory of richstream: {rss_small} KiB for 1 MB, {rss_large} KiB for "
                  f"{size_mb:.0f} MB (difference {rss_large - rss_small} KiB; target: within 1024)")


if __name__ == "__main__":
    main()
