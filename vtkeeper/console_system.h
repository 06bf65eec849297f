// The operating system as vtkeeper sees it: the handful of calls it makes on
// the terminal, the console memory device and its own standard descriptors.
// The program runs on PosixConsoleSystem; the tests hand the core a fake that
// plays a console whose screen requests the running kernel may not answer.
#ifndef VTKEEPER_CONSOLE_SYSTEM_H
#define VTKEEPER_CONSOLE_SYSTEM_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

class ConsoleSystem {
 public:
  virtual ~ConsoleSystem() = default;

  virtual pid_t setsid() = 0;
  virtual uid_t getuid() = 0;
  virtual uid_t geteuid() = 0;
  virtual int setuid(uid_t uid) = 0;
  virtual int seteuid(uid_t uid) = 0;

  // open(2), and a fresh open of the file behind a descriptor (typically one
  // opened with O_PATH) without going through its name again.
  virtual int open(const char* path, int flags) = 0;
  virtual int reopen(int fd, int flags) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t read(int fd, void* buf, std::size_t n) = 0;
  virtual ssize_t write(int fd, const void* buf, std::size_t n) = 0;
  virtual off_t lseek(int fd, off_t offset, int whence) = 0;

  // TIOCGWINSZ: 0 and the geometry, or -1.
  virtual int window_size(int fd, unsigned* rows, unsigned* cols) = 0;
  // TIOCLINUX with the request in buf[0] (subcode) and buf[1] (console);
  // the kernel reads or fills the rest of buf.  0 or -1.  On a terminal
  // that is not the caller's controlling one the kernel serves it to the
  // superuser only, and checks that at every call.
  virtual int tioclinux(int fd, unsigned char* buf) = 0;
  // Number of the console in the foreground (VT_GETSTATE), or -1.
  virtual int foreground_console(int fd) = 0;
};

// The real thing: each call goes straight to the kernel.
class PosixConsoleSystem final : public ConsoleSystem {
 public:
  pid_t setsid() override;
  uid_t getuid() override;
  uid_t geteuid() override;
  int setuid(uid_t uid) override;
  int seteuid(uid_t uid) override;
  int open(const char* path, int flags) override;
  int reopen(int fd, int flags) override;
  int fstat(int fd, struct stat* st) override;
  int close(int fd) override;
  ssize_t read(int fd, void* buf, std::size_t n) override;
  ssize_t write(int fd, const void* buf, std::size_t n) override;
  off_t lseek(int fd, off_t offset, int whence) override;
  int window_size(int fd, unsigned* rows, unsigned* cols) override;
  int tioclinux(int fd, unsigned char* buf) override;
  int foreground_console(int fd) override;
};

#endif
