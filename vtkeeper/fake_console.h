// A console played in memory, for the unit tests and the fuzz target: the
// files the helper may open, a screen that answers (or refuses) the console
// ioctl's requests, a memory device, the user IDs, and the protocol's
// standard input and output.
#ifndef VTKEEPER_FAKE_CONSOLE_H
#define VTKEEPER_FAKE_CONSOLE_H

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "console_system.h"

class FakeConsole : public ConsoleSystem {
 public:
  struct File {
    struct stat st {};
    bool is_tty = false;
    bool is_vcsa = false;
  };
  struct OpenCall {
    std::string path;  // "reopen" for a reopen
    int flags;
    uid_t euid;
  };
  struct IoctlCall {
    unsigned char subcode, console;
    uid_t euid;
  };

  // Screen contents: rows × cols cells, character and attribute.
  unsigned rows = 25, cols = 80;
  std::vector<unsigned char> chars, attrs;
  std::set<unsigned char> answered;  // TIOCLINUX subcodes the kernel serves
  bool dump_foreground_only = false;  // subcode 0 only for console 0
  int foreground = 1;
  bool winsize_fails = false;

  // Real, effective and saved user IDs; setuid_fails makes setuid and
  // seteuid fail.
  uid_t ruid = 0, euid = 0, suid = 0;
  bool setuid_fails = false;
  bool lowering_fails = false;  // the superuser cannot set another effective ID

  std::map<std::string, File> files;
  std::string input;  // standard input of the helper
  std::size_t input_pos = 0;
  std::function<void(std::size_t)> on_input;  // called with the position read
  std::function<void()> on_screen_read;  // called as the screen is being read
  std::string out, err, tty_out;
  std::vector<unsigned char> vcsa;  // contents of the memory device
  bool vcsa_read_fails = false;
  std::vector<unsigned char> written_screen;  // buffer of the last subcode 9

  std::vector<OpenCall> opens;
  std::vector<IoctlCall> ioctls;
  std::vector<int> closed;
  // Taken when the helper first reads its standard input: the state in
  // which every command is served.
  uid_t euid_at_first_command = 99999;
  bool read_as_superuser = false;  // standard input was read with euid 0
  std::size_t opens_at_first_command = 99999;

  FakeConsole() { set_screen({}); }

  // A console terminal at path (major 4, the given minor, owned by owner).
  void add_tty(const std::string& path, unsigned minor_number, uid_t owner = 0,
               unsigned major_number = 4, mode_t type = S_IFCHR) {
    File f;
    f.st.st_mode = type | 0620;
    f.st.st_rdev = makedev(major_number, minor_number);
    f.st.st_uid = owner;
    f.is_tty = true;
    files[path] = f;
  }
  void add_vcsa(const std::string& path, unsigned minor_number) {
    File f;
    f.st.st_mode = S_IFCHR | 0600;
    f.st.st_rdev = makedev(7, 128 + minor_number);
    f.is_vcsa = true;
    files[path] = f;
  }

  // Fills the screen with the given lines (the rest blank) in attribute 7.
  void set_screen(const std::vector<std::string>& lines) {
    chars.assign(std::size_t{rows} * cols, ' ');
    attrs.assign(std::size_t{rows} * cols, 7);
    for (std::size_t r = 0; r < lines.size() && r < rows; ++r)
      for (std::size_t c = 0; c < lines[r].size() && c < cols; ++c) {
        chars[r * cols + c] = static_cast<unsigned char>(lines[r][c]);
        attrs[r * cols + c] = static_cast<unsigned char>(0x10 + r);
      }
    vcsa.assign(4 + 2 * chars.size(), 0);
    vcsa[0] = static_cast<unsigned char>(rows);
    vcsa[1] = static_cast<unsigned char>(cols);
    for (std::size_t i = 0; i < chars.size(); ++i) {
      vcsa[4 + 2 * i] = chars[i];
      vcsa[5 + 2 * i] = attrs[i];
    }
  }

  pid_t setsid() override { return 1; }
  uid_t getuid() override { return ruid; }
  uid_t geteuid() override { return euid; }
  // The superuser's setuid sets all three IDs; anyone else's only the
  // effective one, to the real or the saved ID.
  int setuid(uid_t uid) override {
    if (!setuid_fails && euid == 0) {
      ruid = euid = suid = uid;
      return 0;
    }
    return seteuid(uid);
  }
  int seteuid(uid_t uid) override {
    if (setuid_fails || (euid == 0 && uid != 0 && lowering_fails) ||
        (euid != 0 && uid != ruid && uid != suid)) {
      errno = EPERM;
      return -1;
    }
    euid = uid;
    return 0;
  }

  int open(const char* path, int flags) override {
    opens.push_back({path, flags, euid});
    auto it = files.find(path);
    if (it == files.end()) {
      errno = ENOENT;
      return -1;
    }
    return new_fd(&it->second);
  }
  int reopen(int fd, int flags) override {
    opens.push_back({"reopen", flags, euid});
    auto it = fds.find(fd);
    if (it == fds.end()) {
      errno = EBADF;
      return -1;
    }
    return new_fd(it->second.file);
  }
  int fstat(int fd, struct stat* st) override {
    auto it = fds.find(fd);
    if (it == fds.end()) {
      errno = EBADF;
      return -1;
    }
    *st = it->second.file->st;
    return 0;
  }
  int close(int fd) override {
    closed.push_back(fd);
    return fds.erase(fd) ? 0 : -1;
  }
  ssize_t read(int fd, void* buf, std::size_t n) override {
    if (fd == 0) {
      if (euid == 0) read_as_superuser = true;
      if (euid_at_first_command == 99999) {
        euid_at_first_command = euid;
        opens_at_first_command = fds.size();
      }
      if (on_input && input_pos < input.size()) on_input(input_pos);
      std::size_t k = std::min(n, input.size() - input_pos);
      std::memcpy(buf, input.data() + input_pos, k);
      input_pos += k;
      return static_cast<ssize_t>(k);
    }
    Open* o = find_open(fd);
    if (o == nullptr || !o->file->is_vcsa || vcsa_read_fails) {
      errno = EIO;
      return -1;
    }
    if (on_screen_read) on_screen_read();
    std::size_t avail = o->pos < vcsa.size() ? vcsa.size() - o->pos : 0;
    std::size_t k = std::min({n, avail, std::size_t{1000}});  // short reads
    std::memcpy(buf, vcsa.data() + o->pos, k);
    o->pos += k;
    return static_cast<ssize_t>(k);
  }
  ssize_t write(int fd, const void* buf, std::size_t n) override {
    const char* p = static_cast<const char*>(buf);
    if (fd == 1) {
      out.append(p, n);
      return static_cast<ssize_t>(n);
    }
    if (fd == 2) {
      err.append(p, n);
      return static_cast<ssize_t>(n);
    }
    Open* o = find_open(fd);
    if (o == nullptr) {
      errno = EBADF;
      return -1;
    }
    if (o->file->is_tty) {
      tty_out.append(p, n);
      return static_cast<ssize_t>(n);
    }
    if (o->pos + n > vcsa.size()) vcsa.resize(o->pos + n);
    std::memcpy(vcsa.data() + o->pos, p, n);
    o->pos += n;
    return static_cast<ssize_t>(n);
  }
  off_t lseek(int fd, off_t offset, int whence) override {
    Open* o = find_open(fd);
    if (o == nullptr || whence != SEEK_SET) {
      errno = EINVAL;
      return -1;
    }
    o->pos = static_cast<std::size_t>(offset);
    return offset;
  }
  int window_size(int fd, unsigned* r, unsigned* c) override {
    Open* o = find_open(fd);
    if (o == nullptr || !o->file->is_tty || winsize_fails) {
      errno = ENOTTY;
      return -1;
    }
    *r = rows;
    *c = cols;
    return 0;
  }
  int tioclinux(int fd, unsigned char* buf) override {
    ioctls.push_back({buf[0], buf[1], euid});
    if (euid != 0) {  // the helper never has the terminal as its controlling one
      errno = EPERM;
      return -1;
    }
    Open* o = find_open(fd);
    if (o == nullptr || !o->file->is_tty || !answered.count(buf[0]) ||
        (buf[0] == 0 && dump_foreground_only && buf[1] != 0)) {
      errno = EINVAL;
      return -1;
    }
    if (on_screen_read && (buf[0] == 0 || buf[0] == 8)) on_screen_read();
    std::size_t n = chars.size();
    if (buf[0] == 0) {
      buf[0] = static_cast<unsigned char>(rows);
      buf[1] = static_cast<unsigned char>(cols);
      std::memcpy(buf + 2, chars.data(), n);
    } else if (buf[0] == 8) {
      buf[0] = static_cast<unsigned char>(rows);
      buf[1] = static_cast<unsigned char>(cols);
      buf[2] = buf[3] = 0;
      for (std::size_t i = 0; i < n; ++i) {
        buf[4 + 2 * i] = chars[i];
        buf[5 + 2 * i] = attrs[i];
      }
    } else if (buf[0] == 9) {
      written_screen.assign(buf, buf + 4 + 2 * n);
    }
    return 0;
  }
  int foreground_console(int) override { return foreground; }

  bool fd_open(int fd) const { return fds.count(fd) != 0; }
  std::size_t open_count() const { return fds.size(); }

 private:
  struct Open {
    File* file;
    std::size_t pos = 0;
  };
  std::map<int, Open> fds;
  int next_fd = 10;

  int new_fd(File* f) {
    fds[next_fd] = Open{f};
    return next_fd++;
  }
  Open* find_open(int fd) {
    auto it = fds.find(fd);
    return it == fds.end() ? nullptr : &it->second;
  }
};

#endif
