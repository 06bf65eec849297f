// PosixConsoleSystem: the calls of ConsoleSystem on the running kernel.
#include <fcntl.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "console_system.h"

// Hands each request of the helper to the kernel and returns the result, with errno left as the
// kernel set it. The leading :: picks the system call and keeps a method from calling itself. The
// last three methods wrap console ioctls and reduce them to plain numbers, with -1 for failure.
pid_t PosixConsoleSystem::setsid() { return ::setsid(); }
uid_t PosixConsoleSystem::getuid() { return ::getuid(); }
uid_t PosixConsoleSystem::geteuid() { return ::geteuid(); }
int PosixConsoleSystem::setuid(uid_t uid) { return ::setuid(uid); }
int PosixConsoleSystem::seteuid(uid_t uid) { return ::seteuid(uid); }

int PosixConsoleSystem::open(const char* path, int flags) { return ::open(path, flags); }

int PosixConsoleSystem::reopen(int fd, int flags) {
  // The link in /proc names the very file behind fd, whatever has become of
  // the name it was found under meanwhile.
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  return ::open(path, flags);
}

int PosixConsoleSystem::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int PosixConsoleSystem::close(int fd) { return ::close(fd); }
ssize_t PosixConsoleSystem::read(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }

ssize_t PosixConsoleSystem::write(int fd, const void* buf, std::size_t n) {
  return ::write(fd, buf, n);
}

off_t PosixConsoleSystem::lseek(int fd, off_t offset, int whence) {
  return ::lseek(fd, offset, whence);
}

int PosixConsoleSystem::window_size(int fd, unsigned* rows, unsigned* cols) {
  struct winsize ws{};
  // On failure rows and cols keep their old values, so the result must be checked before they are
  // used.
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return -1;
  *rows = ws.ws_row;
  *cols = ws.ws_col;
  return 0;
}

int PosixConsoleSystem::tioclinux(int fd, unsigned char* buf) {
  // Some subcodes answer with a positive number; that counts as success here and becomes 0.
  return ::ioctl(fd, TIOCLINUX, buf) == -1 ? -1 : 0;
}

int PosixConsoleSystem::foreground_console(int fd) {
  struct vt_stat st{};
  if (::ioctl(fd, VT_GETSTATE, &st) != 0) return -1;
  return st.v_active;
}
