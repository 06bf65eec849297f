// The console saver: start-up checks, the save, restore and lines commands,
// and the loop that answers command bytes.
//
// The helper runs set-user-ID to the superuser on a terminal name chosen by
// the caller.  It looks that name up and checks what it leads to with the
// caller's own rights, so that its answers say nothing about paths the
// caller could not reach itself, and opens nothing for reading or writing
// until the file behind the name has been shown to be the caller's own
// virtual console.  It gives up the superuser's rights as soon as its two
// devices are open: the open descriptors are all it needs afterwards,
// except for the console ioctl's screen requests, which the kernel serves
// only to the superuser.  In the ioctl and text modes the rights are
// therefore only set aside, and taken up for the length of each screen
// request and nothing else.
//
// A console changes hands when its user logs out, and the memory device
// stays open across that.  The helper keeps a path-only descriptor of the
// console node (which reaches no driver) and, before each save, restore or
// lines request, checks through it that the console still belongs to the
// caller, and after a save that it did not change hands meanwhile; when it
// does not, the helper answers 0 and ends.
#include "keeper.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "fixed_text.h"

namespace {

constexpr std::size_t CELL_BYTES = 2;       // character, attribute
constexpr std::size_t CELL_HEADER = 4;      // header of the screen read and of vcsa
constexpr std::size_t TEXT_HEADER = 2;      // header of the plain dump
constexpr unsigned DEFAULT_COLS = 80;
constexpr unsigned DEFAULT_ROWS = 25;

struct Keeper {
  ConsoleSystem& sys;
  std::string_view tty_name;
  unsigned char console = 0;  // the terminal's own console number
  unsigned char mode = MODE_NONE;
  int node_fd = -1;  // path-only descriptor of the console node
  int tty_fd = -1;
  int vcsa_fd = -1;
  unsigned cols = DEFAULT_COLS;
  unsigned rows = DEFAULT_ROWS;
  unsigned char* screen = nullptr;
  std::size_t screen_size = 0;
  bool saved = false;  // the buffer holds a complete save
  bool set_aside = false;  // the superuser's rights can still be taken up
  bool stuck = false;      // they could not be put down again after a request
};

bool write_all(ConsoleSystem& sys, int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    ssize_t w = sys.write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool write_text(ConsoleSystem& sys, int fd, std::string_view s) {
  return write_all(sys, fd, s.data(), s.size());
}

// Reads up to n bytes, stopping early only at end of file.  Returns whether
// all n arrived.
bool read_full(ConsoleSystem& sys, int fd, unsigned char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = sys.read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// One byte of the protocol: false at end of input or on a read error, both
// of which end the helper.
bool read_byte(ConsoleSystem& sys, unsigned char* c) {
  for (;;) {
    ssize_t r = sys.read(KEEPER_IN, c, 1);
    if (r == 1) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

void close_fd(ConsoleSystem& sys, int* fd) {
  if (*fd >= 0) sys.close(*fd);
  *fd = -1;
}

// "/tty" and exactly one decimal digit at the end of the name.
bool looks_like_console(std::string_view name) {
  if (name.size() < 5) return false;
  std::string_view tail = name.substr(name.size() - 5);
  return tail.substr(0, 4) == "/tty" && tail[4] >= '0' && tail[4] <= '9';
}

// Looks the terminal name up and checks the file behind it, with the rights
// the helper has at the time (the caller's).  The name is looked up once,
// with O_PATH, which reaches no driver; the descriptor is kept in node_fd
// for open_terminal and the later owner checks.  Returns the message of the
// first check that fails, or nullptr.  When the name cannot be looked up at
// all there is no message and no node; the geometry query then fails.
const char* check_terminal(Keeper& k) {
  FixedText<4096> name;
  if (!name.assign(k.tty_name)) return nullptr;
  k.node_fd = k.sys.open(name.c_str(), O_PATH | O_CLOEXEC);
  if (k.node_fd < 0) return nullptr;
  struct stat st{};
  if (k.sys.fstat(k.node_fd, &st) != 0) {
    close_fd(k.sys, &k.node_fd);
    return nullptr;
  }
  if (!S_ISCHR(st.st_mode)) return "Not a character device";
  if (major(st.st_rdev) != TTY_MAJOR_NUMBER) return "Not a console";
  if (minor(st.st_rdev) > MAX_CONSOLE) return "Minor device number too big";
  // The digit picks the memory device and the ioctl's console; it has to
  // be the number of the console actually named.
  if (minor(st.st_rdev) != k.console) return "Not a console";
  if (st.st_uid != k.sys.getuid()) return "Not a owner";
  return nullptr;
}

// Opens the checked console node for real: that same file, not the name
// again.
void open_terminal(Keeper& k) {
  struct stat st{};
  if (k.sys.fstat(k.node_fd, &st) != 0) return;
  k.tty_fd = k.sys.reopen(k.node_fd, O_RDWR | O_NOCTTY | O_CLOEXEC);
  struct stat again{};
  if (k.tty_fd >= 0 &&
      (k.sys.fstat(k.tty_fd, &again) != 0 || !S_ISCHR(again.st_mode) ||
       again.st_rdev != st.st_rdev)) {
    close_fd(k.sys, &k.tty_fd);
  }
}

// Whether the console still belongs to the caller: it may have passed to
// another user since start-up.  What the node looked like is left in seen.
bool still_owner(Keeper& k, struct stat* seen) {
  return k.node_fd >= 0 && k.sys.fstat(k.node_fd, seen) == 0 && seen->st_uid == k.sys.getuid();
}

// Whether the console node is as it was when seen: same owner, and no
// change of owner or mode since, which every chown and chmod stamps into
// its change time.  A console that went to another user and came back
// between the two looks has been someone else's in the meantime.
bool node_unchanged(Keeper& k, const struct stat& seen) {
  struct stat now{};
  return still_owner(k, &now) && now.st_ctim.tv_sec == seen.st_ctim.tv_sec &&
         now.st_ctim.tv_nsec == seen.st_ctim.tv_nsec;
}

// The memory device of the console, if it is there: "/dev/vcsa" and the
// terminal name's digit.
void open_memory_device(Keeper& k) {
  FixedText<16> path;
  (void)path.assign("/dev/vcsa");
  (void)path.append(k.tty_name.substr(k.tty_name.size() - 1));
  k.vcsa_fd = k.sys.open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (k.vcsa_fd < 0) return;
  struct stat st{};
  if (k.sys.fstat(k.vcsa_fd, &st) != 0 || !S_ISCHR(st.st_mode)) close_fd(k.sys, &k.vcsa_fd);
}

// Sets every user ID to the real one, for good.
bool drop_privileges(Keeper& k) {
  uid_t real = k.sys.getuid();
  if (k.set_aside && k.sys.seteuid(0) != 0) return false;
  k.set_aside = false;
  return k.sys.setuid(real) == 0 && k.sys.geteuid() == real;
}

// Sets the effective user ID to the real one, keeping the saved one, so that
// the screen requests can take the superuser's rights up again.
bool set_privileges_aside(Keeper& k) {
  uid_t real = k.sys.getuid();
  if (k.sys.seteuid(real) != 0 || k.sys.geteuid() != real) return false;
  k.set_aside = true;
  return true;
}

// A TIOCLINUX screen request on the terminal, made with the superuser's
// rights.  If they cannot be set aside again afterwards the helper stops
// serving (see serve).
int screen_request(Keeper& k) {
  const uid_t real = k.sys.getuid();
  if (k.set_aside && k.sys.seteuid(0) != 0) return -1;
  int r = k.sys.tioclinux(k.tty_fd, k.screen);
  if (k.set_aside && (k.sys.seteuid(real) != 0 || k.sys.geteuid() != real)) k.stuck = true;
  return r;
}

void startup(Keeper& k) {
  k.sys.setsid();
  const char* msg = nullptr;
  if (k.sys.geteuid() != 0) {
    msg = "No privileges";
  } else if (!looks_like_console(k.tty_name)) {
    msg = "Doesn't look like console";
  } else if (!set_privileges_aside(k)) {
    msg = "Cannot give up privileges";
  } else {
    k.console = static_cast<unsigned char>(k.tty_name.back() - '0');
    msg = check_terminal(k);
    // Every check passed: the devices are opened with the superuser's
    // rights, the terminal through the node just checked.
    if (msg == nullptr && k.node_fd >= 0) {
      if (k.sys.seteuid(0) != 0) {
        msg = "Cannot give up privileges";
      } else {
        open_terminal(k);
        if (k.tty_fd >= 0) open_memory_device(k);
        if (k.vcsa_fd >= 0) k.mode = MODE_VCSA;
      }
    }
  }
  // The devices are open: nothing from here on needs the superuser but the
  // screen requests of the ioctl and text modes.
  const bool requests = msg == nullptr && k.mode != MODE_VCSA;
  if (!(requests ? set_privileges_aside(k) : drop_privileges(k)) && msg == nullptr)
    msg = "Cannot give up privileges";

  if (msg != nullptr) {
    write_text(k.sys, KEEPER_ERR, msg);
    k.mode = MODE_NONE;
    close_fd(k.sys, &k.node_fd);
    close_fd(k.sys, &k.tty_fd);
    close_fd(k.sys, &k.vcsa_fd);
    return;
  }
  if (k.mode != MODE_VCSA) k.mode = MODE_IOCTL;
  unsigned rows = 0, cols = 0;
  if (k.tty_fd < 0 || k.sys.window_size(k.tty_fd, &rows, &cols) != 0 || rows == 0 ||
      cols == 0) {
    write_text(k.sys, KEEPER_ERR, "TIOCGWINSZ failed\n");
    k.rows = DEFAULT_ROWS;
    k.cols = DEFAULT_COLS;
    k.mode = MODE_NONE;
  } else {
    k.rows = rows;
    k.cols = cols;
  }
  if (k.mode != MODE_NONE) {
    k.screen_size = std::size_t{k.rows} * k.cols * CELL_BYTES + CELL_HEADER;
    k.screen = static_cast<unsigned char*>(std::malloc(k.screen_size));
    if (k.screen == nullptr) {
      write_text(k.sys, KEEPER_ERR, "Out of memory");
      k.mode = MODE_NONE;
    } else {
      // Until the first save the buffer reads as a blank screen, in either
      // layout.
      std::memset(k.screen, ' ', k.screen_size);
      std::memset(k.screen, 0, CELL_HEADER);
    }
  }
  if (k.mode == MODE_VCSA || k.mode == MODE_NONE) close_fd(k.sys, &k.tty_fd);
  if (k.mode == MODE_NONE) close_fd(k.sys, &k.node_fd);
  if (k.mode == MODE_NONE && k.set_aside) (void)drop_privileges(k);
}

std::size_t cell_count(const Keeper& k) { return std::size_t{k.rows} * k.cols; }

// Offset in the buffer of the character of cell i (row-major), in the
// layout of the current mode.
std::size_t char_offset(const Keeper& k, std::size_t i) {
  return k.mode == MODE_TEXT ? TEXT_HEADER + i : CELL_HEADER + i * CELL_BYTES;
}

// Rows up to and including the last one with a character other than a
// space; 0 for a blank screen.
std::size_t used_rows(const Keeper& k) {
  for (std::size_t i = cell_count(k); i-- > 0;) {
    if (k.screen[char_offset(k, i)] != ' ') return i / k.cols + 1;
  }
  return 0;
}

// The plain dump of the terminal's console.  A kernel that dumps only the
// console in the foreground is asked once more for that one, but only while
// it is the terminal's own: another console's text is not the caller's.
void save_text(Keeper& k) {
  k.screen[0] = TIOCL_DUMP_TEXT;
  k.screen[1] = k.console;
  if (screen_request(k) != 0) {
    bool ours = k.console == 0 || k.sys.foreground_console(k.tty_fd) == k.console;
    k.screen[0] = TIOCL_DUMP_TEXT;
    k.screen[1] = 0;
    if (!ours || screen_request(k) != 0) {
      k.mode = MODE_NONE;
      k.saved = false;
      return;
    }
  }
  std::size_t used = used_rows(k);
  k.screen[0] = static_cast<unsigned char>(used);
  k.screen[1] = 0;
  k.saved = true;
}

void save(Keeper& k) {
  if (k.mode == MODE_NONE) return;
  k.screen[1] = k.console;
  if (k.mode == MODE_IOCTL) {
    k.screen[0] = TIOCL_READ_SCREEN;
    if (screen_request(k) == 0) {
      k.saved = true;
      return;
    }
    k.mode = MODE_TEXT;
  }
  if (k.mode == MODE_VCSA) {
    // A read that fails half way leaves nothing worth putting back.
    k.saved = k.sys.lseek(k.vcsa_fd, 0, SEEK_SET) == 0 &&
              read_full(k.sys, k.vcsa_fd, k.screen, k.screen_size);
    return;
  }
  save_text(k);
}

void restore(Keeper& k) {
  // Without a complete save the buffer would only paint rubbish.
  if (!k.saved) return;
  switch (k.mode) {
    case MODE_IOCTL:
      k.screen[0] = TIOCL_WRITE_SCREEN;
      k.screen[1] = k.console;
      (void)screen_request(k);
      break;
    case MODE_VCSA:
      if (k.sys.lseek(k.vcsa_fd, 0, SEEK_SET) == 0)
        (void)write_all(k.sys, k.vcsa_fd, k.screen, k.screen_size);
      break;
    case MODE_TEXT: {
      if (!write_text(k.sys, k.tty_fd, "\x1b[H\x1b[2J")) break;
      if (!write_all(k.sys, k.tty_fd, k.screen + TEXT_HEADER, cell_count(k))) break;
      char cursor[32];
      int n = std::snprintf(cursor, sizeof cursor, "\x1b[%d;%dH",
                            static_cast<signed char>(k.screen[0]) + 1,
                            static_cast<signed char>(k.screen[1]) + 1);
      (void)write_all(k.sys, k.tty_fd, cursor, static_cast<std::size_t>(n));
      break;
    }
    default:
      break;
  }
}

// The lines exchange; false when the parent went away in the middle.
bool lines(Keeper& k) {
  if (k.mode != MODE_TEXT && k.mode != MODE_IOCTL && k.mode != MODE_VCSA) return true;
  std::size_t used = used_rows(k);
  const unsigned char reply = CMD_LINES;
  if (!write_all(k.sys, KEEPER_OUT, &reply, 1)) return false;
  unsigned char first_byte, end_byte;
  if (!read_byte(k.sys, &first_byte) || !read_byte(k.sys, &end_byte)) return false;
  std::size_t first = first_byte < used ? first_byte : used;
  std::size_t end = end_byte < used ? end_byte : used;

  // The count is 16 bits wide: a larger answer is cut to what it can say,
  // and exactly that many characters follow.
  long count = (static_cast<long>(end) - static_cast<long>(first)) * static_cast<long>(k.cols);
  if (count > INT16_MAX) count = INT16_MAX;
  if (count < INT16_MIN) count = INT16_MIN;
  const int16_t count16 = static_cast<int16_t>(count);
  if (!write_all(k.sys, KEEPER_OUT, &count16, sizeof count16)) return false;

  unsigned char chunk[512];
  std::size_t filled = 0;
  for (long i = 0; i < count; ++i) {
    chunk[filled++] = k.screen[char_offset(k, first * k.cols + static_cast<std::size_t>(i))];
    if (filled == sizeof chunk || i + 1 == count) {
      if (!write_all(k.sys, KEEPER_OUT, chunk, filled)) return false;
      filled = 0;
    }
  }
  return true;
}

// The console is no longer the caller's: the helper answers 0 and ends,
// and nothing of the buffer is handed over or put back.
void refuse_foreign_console(Keeper& k) {
  write_text(k.sys, KEEPER_ERR, "Not a owner");
  k.mode = MODE_NONE;
}

void serve(Keeper& k) {
  for (;;) {
    if (!write_all(k.sys, KEEPER_OUT, &k.mode, 1)) return;
    if (k.mode == MODE_NONE) return;
    unsigned char cmd;
    if (!read_byte(k.sys, &cmd)) return;
    struct stat seen{};
    if ((cmd == CMD_SAVE || cmd == CMD_RESTORE || cmd == CMD_LINES) && !still_owner(k, &seen)) {
      refuse_foreign_console(k);
      continue;
    }
    switch (cmd) {
      case CMD_QUIT:
        k.mode = MODE_NONE;
        return;
      case CMD_SAVE:
        save(k);
        // The caller may stop the helper between the check and the read
        // and let it go on once the console is someone else's: a save
        // that spans a change of hands may hold the other user's screen.
        if (!node_unchanged(k, seen)) {
          k.saved = false;
          refuse_foreign_console(k);
          continue;
        }
        break;
      case CMD_RESTORE:
        restore(k);
        break;
      case CMD_LINES:
        if (!lines(k)) return;
        break;
      default:
        break;
    }
    // Still the superuser: serve nothing more.
    if (k.stuck) k.mode = MODE_NONE;
  }
}

}  // namespace

int keeper_run(ConsoleSystem& sys, int argc, const char* const* argv) {
  if (argc != 2) {
    write_text(sys, KEEPER_ERR, "Usage: vtkeeper <ttyname>\n");
    const unsigned char none = MODE_NONE;
    write_all(sys, KEEPER_OUT, &none, 1);
    return 3;
  }
  Keeper k{sys, argv[1]};
  startup(k);
  serve(k);
  // The screen requests are over.
  if (k.set_aside) (void)drop_privileges(k);
  std::free(k.screen);
  close_fd(sys, &k.node_fd);
  close_fd(sys, &k.tty_fd);
  close_fd(sys, &k.vcsa_fd);
  return 0;
}
