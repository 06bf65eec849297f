"""Fixtures for the vtkeeper tests: the helper under test on pipes, and a
real virtual console (tty9, which nobody looks at) that the tests may write
to, with its memory device, put back as it was afterwards."""

import errno
import fcntl
import os
import select
import shutil
import struct
import subprocess
import tempfile
import termios
import time

VTKEEPER = os.environ.get("VTKEEPER", "")
VT = 9
TTY = "/dev/tty%d" % VT
VCSA = "/dev/vcsa%d" % VT
VCSA_RDEV = os.makedev(7, 128 + VT)
TIOCLINUX = 0x541C
NOBODY = 65534
LOCK = "/tmp/vtkeeper-tests-tty%d.lock" % VT
VT_DISALLOCATE = 0x5608

# Whether the console was in use before the tests opened it (opening one
# brings it and its memory device nodes into being); taken under the lock.
WAS_ALLOCATED = None
_lock = None


def hold_console():
    """Takes the console for this process (held until it ends), so that two
    test runs never draw on it at once, and notes its state first."""
    global _lock, WAS_ALLOCATED
    if _lock is None:
        _lock = open(LOCK, "w")
        fcntl.flock(_lock, fcntl.LOCK_EX)
        WAS_ALLOCATED = os.path.exists("/sys/class/vc/vcs%d" % VT)


def is_root():
    return os.geteuid() == 0


def no_console_reason():
    """Why the console tests cannot run here, or None."""
    if not is_root():
        return "needs root to write to a virtual console"
    hold_console()
    try:
        st = os.stat(TTY)
    except OSError:
        return "no virtual console %s on this machine" % TTY
    if not (os.path.stat.S_ISCHR(st.st_mode) and os.major(st.st_rdev) == 4):
        return "%s is not a virtual console" % TTY
    try:
        fd = os.open(TTY, os.O_RDWR | os.O_NOCTTY)
    except OSError as e:
        return "cannot open %s: %s" % (TTY, e.strerror)
    try:
        rows, cols = struct.unpack("HH", fcntl.ioctl(fd, termios.TIOCGWINSZ, b"\0" * 8)[:4])
        if rows == 0 or cols == 0:
            return "%s reports no screen size" % TTY
    except OSError as e:
        return "%s has no window size: %s" % (TTY, e.strerror)
    finally:
        os.close(fd)
    return None


class Helper:
    """One vtkeeper run with pipes on its standard input and output."""

    def __init__(self, *args, argv0=None, user=None):
        cmd = [argv0 or VTKEEPER, *args]
        if user is not None:
            cmd = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + cmd
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, bufsize=0)

    def send(self, data):
        self.proc.stdin.write(data)

    def read(self, n, timeout=10):
        """Exactly n bytes of the answer (fewer only at end of output)."""
        out = b""
        fd = self.proc.stdout.fileno()
        while len(out) < n:
            ready, _, _ = select.select([fd], [], [], timeout)
            if not ready:
                raise AssertionError("vtkeeper gave no answer within %ds (got %r)" % (timeout, out))
            chunk = os.read(fd, n - len(out))
            if not chunk:
                break
            out += chunk
        return out

    def command(self, byte):
        self.send(byte)
        return self.read(1)

    def finish(self, timeout=10):
        """Closes the input; returns (rest of output, stderr text, status)."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        rest = self.read(1 << 20, timeout)  # up to end of output
        status = self.proc.wait(timeout)
        err = self.proc.stderr.read().decode("latin-1")
        self.proc.stdout.close()
        self.proc.stderr.close()
        return rest, err, status

    def open_files(self):
        d = "/proc/%d/fd" % self.proc.pid
        names = set()
        for fd in os.listdir(d):
            try:
                names.add(os.readlink(os.path.join(d, fd)))
            except OSError:
                pass
        return names

    def open_flags(self, name):
        """The open flags of each of the helper's descriptors for name."""
        flags = []
        for fd in os.listdir("/proc/%d/fd" % self.proc.pid):
            try:
                if os.readlink("/proc/%d/fd/%s" % (self.proc.pid, fd)) != name:
                    continue
                with open("/proc/%d/fdinfo/%s" % (self.proc.pid, fd)) as f:
                    for line in f:
                        if line.startswith("flags:"):
                            flags.append(int(line.split()[1], 8))
            except OSError:
                pass
        return flags

    def uids(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("Uid:"):
                    return [int(x) for x in line.split()[1:]]
        return []


def run(*args, user=None, argv0=None, data=b""):
    """A whole run: (stdout bytes, stderr text, status)."""
    cmd = [argv0 or VTKEEPER, *args]
    if user is not None:
        cmd = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user, "--clear-groups"] + cmd
    p = subprocess.run(cmd, input=data, capture_output=True, timeout=30)
    return p.stdout, p.stderr.decode("latin-1"), p.returncode


def copy_binary(tmpdir, setuid):
    """A copy of the helper that another user can run: without the
    set-user-ID bit, or root-owned with it."""
    os.chmod(tmpdir, 0o755)
    path = os.path.join(tmpdir, "vtkeeper")
    shutil.copyfile(VTKEEPER, path)
    os.chown(path, 0, 0)
    os.chmod(path, 0o4755 if setuid else 0o755)
    return path


class Console:
    """The test console, held by this process (hold_console), with its
    screen, owner, memory-device node and allocation put back on close."""

    def __init__(self):
        hold_console()
        self.node_existed = os.path.exists(VCSA)
        self.tty_stat = os.stat(TTY)
        self.fd = os.open(TTY, os.O_RDWR | os.O_NOCTTY)
        rows, cols = struct.unpack("HH", fcntl.ioctl(self.fd, termios.TIOCGWINSZ, b"\0" * 8)[:4])
        self.rows, self.cols = rows, cols
        self.ensure_node()
        self.original = self.read_screen()

    def close(self):
        try:
            self.ensure_node()
            self.write_screen_bytes(self.original)
            os.chown(TTY, self.tty_stat.st_uid, self.tty_stat.st_gid)
            os.chmod(TTY, self.tty_stat.st_mode & 0o7777)
            if not self.node_existed:
                os.unlink(VCSA)
        finally:
            os.close(self.fd)
            if not WAS_ALLOCATED:
                release_console()

    # The memory device node, made when missing and hidden on demand.
    def ensure_node(self):
        hidden = self.hidden_name()
        if os.path.exists(hidden):
            os.rename(hidden, VCSA)
        if not os.path.exists(VCSA):
            try:
                os.mknod(VCSA, 0o600 | os.path.stat.S_IFCHR, VCSA_RDEV)
            except FileExistsError:  # the kernel has just made it
                pass

    def hide_node(self):
        os.rename(VCSA, self.hidden_name())

    @staticmethod
    def hidden_name():
        return "/dev/.vtkeeper-test-vcsa%d" % VT

    def read_screen(self):
        fd = os.open(VCSA, os.O_RDONLY)
        try:
            data = b""
            while True:
                chunk = os.read(fd, 65536)
                if not chunk:
                    return data
                data += chunk
        finally:
            os.close(fd)

    def write_screen_bytes(self, data):
        fd = os.open(VCSA, os.O_WRONLY)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)

    def draw(self, text):
        """Clears the console and writes text (\\n starts a new row)."""
        os.write(self.fd, b"\x1b[0m\x1b[H\x1b[2J" + text.replace(b"\n", b"\r\n"))

    def chars(self):
        """The characters of the screen, row by row."""
        cells = self.read_screen()[4:]
        text = cells[0::2]
        return [text[r * self.cols:(r + 1) * self.cols] for r in range(self.rows)]

    def kernel_answers_screen_read(self):
        buf = bytearray(4 + self.rows * self.cols * 2)
        buf[0], buf[1] = 8, VT
        try:
            fcntl.ioctl(self.fd, TIOCLINUX, buf)
            return True
        except OSError as e:
            if e.errno in (errno.EINVAL, errno.EPERM):
                return False
            raise


def release_console():
    """Gives the test console back to the kernel (which removes its device
    nodes); a console someone else holds open is left alone."""
    try:
        fd = os.open("/dev/tty0", os.O_RDWR | os.O_NOCTTY)
    except OSError:
        return
    try:
        # Just after the last close the kernel may still count it as busy.
        for _ in range(100):
            try:
                fcntl.ioctl(fd, VT_DISALLOCATE, VT)
                return
            except OSError as e:
                if e.errno != errno.EBUSY:
                    return
                time.sleep(0.02)
    finally:
        os.close(fd)


def tempdir():
    return tempfile.TemporaryDirectory(prefix="vtkeeper-test-")
