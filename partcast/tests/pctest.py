"""Helpers for the partcast integration tests.

    work = Work()                                  # private temporary directory
    r = work.run(["-s", "20000", path])            # part files land in work.parts_dir
    parts = work.parts()                           # [(name, bytes), ...] by number
    reassemble(parts) -> the enclosed message: the parts' bodies joined in order
    join_rfc2046(parts) -> the message a receiver rebuilds by RFC 2046, 5.2.2.1

Part files go to a directory of the test's own (ORRERY_TMPDIR), so test
files can run side by side.
"""

import os
import random
import re
import shutil
import subprocess
import tempfile

USAGE = b"Usage:  partcast [-d] [-v] [-s splitsize] [-i id-suffix] [-p prefix] [file-name]\n"


def partcast_path():
    path = os.environ.get("PARTCAST")
    if not path:
        raise RuntimeError("PARTCAST is not set: run the tests through ctest")
    return path


def message(body_size, seed=1, line_max=78, headers=None, body=None):
    """A message with the given headers (a list of lines without newline) and
    a body of about body_size bytes in lines of 1..line_max characters."""
    if headers is None:
        headers = ["From: Ann <ann@example.org>", "To: bob@example.org",
                   "Subject: a big one", "Message-ID: <big.1@example.org>",
                   "Date: Mon, 1 Jan 2024 10:00:00 +0000"]
    if body is None:
        rng = random.Random(seed)
        lines, n = [], 0
        while n < body_size:
            k = rng.randint(0, line_max)
            line = "".join(rng.choice("abcdefghij klmnop.,=-") for _ in range(k)) + "\n"
            lines.append(line)
            n += len(line)
        body = "".join(lines).encode()
    return "".join(h + "\n" for h in headers).encode() + b"\n" + body


def split_part(data):
    """(header lines as a list of bytes, body) of one part."""
    head, sep, body = data.partition(b"\n\n")
    assert sep, "part without an empty line"
    return head.split(b"\n"), body


def header_value(lines, name):
    """The values of every header called name (any case), folded lines joined."""
    values, current = [], None
    for line in lines:
        if line[:1] in (b" ", b"\t") and current is not None:
            values[-1] += b"\n" + line
            continue
        current = None
        key, colon, value = line.partition(b":")
        if colon and key.lower() == name.lower():
            values.append(value)
            current = True
    return values


def partial_params(lines):
    """id, number and total (None when absent) of a message/partial part."""
    (ct,) = header_value(lines, b"content-type")
    m = re.fullmatch(rb' message/partial; id="([^"]*)"; number=(\d+)(?:; total=(\d+))?', ct)
    assert m, ct
    return m.group(1), int(m.group(2)), (int(m.group(3)) if m.group(3) else None)


def header_fields(lines):
    """The logical header fields of a header block, each with its
    continuation lines, as (lower-case name, text without the last newline)."""
    fields = []
    for line in lines:
        if line[:1] in (b" ", b"\t") and fields:
            fields[-1] = (fields[-1][0], fields[-1][1] + b"\n" + line)
        elif line:
            fields.append((line.partition(b":")[0].strip().lower(), line))
    return fields


def join_rfc2046(parts):
    """The message rebuilt from message/partial parts as RFC 2046, 5.2.2.1
    says: the header fields of part 1's own header, less Content-*,
    Subject, Message-ID, Encrypted and MIME-Version; then just those fields
    from the enclosed header; then the enclosed body."""
    def enclosed_kind(name):
        return name.startswith(b"content-") or name in (
            b"subject", b"message-id", b"encrypted", b"mime-version")
    enclosed = reassemble(parts)
    first = min(parts, key=lambda data: partial_params(split_part(data)[0])[1])
    outer = header_fields(split_part(first)[0])
    inner_head, _, body = enclosed.partition(b"\n\n")
    inner = header_fields(inner_head.split(b"\n"))
    kept = [f for n, f in outer if not enclosed_kind(n)] + [f for n, f in inner if enclosed_kind(n)]
    return b"".join(f + b"\n" for f in kept) + b"\n" + body


def reassemble(parts):
    """The enclosed message from message/partial parts (RFC 2046, 5.2.2.1):
    every part must share one id, the numbers must run 1..total with the
    total given, and the bodies joined in order are the message."""
    ids, numbered, totals = set(), {}, set()
    for data in parts:
        lines, body = split_part(data)
        pid, number, total = partial_params(lines)
        ids.add(pid)
        assert number not in numbered, "number %d twice" % number
        numbered[number] = body
        if total is not None:
            totals.add(total)
    assert len(ids) == 1, ids
    assert len(totals) == 1, totals
    (total,) = totals
    assert sorted(numbered) == list(range(1, total + 1)), (sorted(numbered), total)
    return b"".join(numbered[n] for n in range(1, total + 1))


class Work:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="partcast-test-")
        self.parts_dir = os.path.join(self.dir, "parts")
        os.mkdir(self.parts_dir)

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def file(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in ("SPLITSIZE", "ORRERY_TMPDIR")}
        env["ORRERY_TMPDIR"] = self.parts_dir
        for k, v in extra.items():
            if v is None:
                env.pop(k, None)
            else:
                env[k] = v
        return env

    def run(self, args, stdin=None, env=None, prefix=(), timeout=120, **kw):
        return subprocess.run(list(prefix) + [partcast_path()] + list(args), input=stdin,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              env=env or self.env(), timeout=timeout, **kw)

    def parts(self, directory=None, stem="split."):
        """[(file name, contents)] of the part files, by part number."""
        directory = directory or self.parts_dir
        found = []
        for name in os.listdir(directory):
            path = os.path.join(directory, name)
            if (name.startswith(stem) and name[len(stem):].isdigit()
                    and os.path.isfile(path)):
                with open(path, "rb") as f:
                    found.append((int(name[len(stem):]), name, f.read()))
        found.sort()
        return [(name, data) for _, name, data in found]


def can_unshare():
    """Whether this process may make a private mount namespace."""
    if not shutil.which("unshare"):
        return False
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return r.returncode == 0
