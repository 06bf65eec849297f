#include "split.h"

#include <cerrno>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Where one part goes: a numbered file or the standard input of the
// submission command.  Writes are buffered; a failed write is remembered
// and reported when the sink is closed.
class Sink {
 public:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() {
    if (fd_ >= 0) close();
  }

  bool open_file(const char* name);
  bool open_command(const char* command);
  void put(std::string_view s);
  // Flushes and closes; for the command, waits for it.  true only if every
  // write succeeded and, for the command, it exited with status 0.
  bool close();

 private:
  void write_all(const char* p, std::size_t n);
  void flush() {
    write_all(buf_, len_);
    len_ = 0;
  }

  int fd_ = -1;
  pid_t pid_ = -1;
  bool failed_ = false;
  std::size_t len_ = 0;
  char buf_[8192];
};

// Part files land under predictable names, often in a shared directory,
// so a link or a file planted there by someone else is never written
// through: no symbolic link is followed, the file must be a plain file of
// ours with no other name, and it is private to the owner.
bool Sink::open_file(const char* name) {
  int fd = ::open(name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            st.st_nlink == 1;
  ok = ok && ((st.st_mode & 07777) == 0600 || fchmod(fd, 0600) == 0);
  ok = ok && ftruncate(fd, 0) == 0;
  int flags = ok ? fcntl(fd, F_GETFL) : -1;
  ok = ok && flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
  if (!ok) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool Sink::open_command(const char* command) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (pid == 0) {
    if (dup2(fds[0], STDIN_FILENO) < 0) _exit(127);
    signal(SIGPIPE, SIG_DFL);
    execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[0]);
  fd_ = fds[1];
  pid_ = pid;
  return true;
}

void Sink::write_all(const char* p, std::size_t n) {
  while (n > 0 && !failed_) {
    ssize_t done = ::write(fd_, p, n);
    if (done < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return;
    }
    p += done;
    n -= static_cast<std::size_t>(done);
  }
}

void Sink::put(std::string_view s) {
  if (s.empty()) return;
  if (s.size() <= sizeof buf_ - len_) {
    std::memcpy(buf_ + len_, s.data(), s.size());
    len_ += s.size();
    return;
  }
  flush();
  if (s.size() >= sizeof buf_) {
    write_all(s.data(), s.size());
  } else {
    std::memcpy(buf_, s.data(), s.size());
    len_ = s.size();
  }
}

bool Sink::close() {
  flush();
  if (::close(fd_) != 0) failed_ = true;
  fd_ = -1;
  if (pid_ > 0) {
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (got < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed_ = true;
  }
  return !failed_;
}

void put_format(Sink& sink, const char* format, long value) {
  char line[64];
  int n = std::snprintf(line, sizeof line, format, value);
  if (n > 0) sink.put({line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n)
                                                                       : sizeof line - 1});
}

void report_part_failure(std::FILE* err, const char* what, long number) {
  std::fprintf(err, "partcast: %s of part %ld failed\n", what, number);
  if (number > 1) std::fprintf(err, "  (previous %ld parts may have succeeded)\n", number - 1);
}

}  // namespace

long parse_decimal(const char* s) {
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  long value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    value = value * 10 + (*s - '0');
    if (value > static_cast<long>(INT_MAX) + 1) value = static_cast<long>(INT_MAX) + 1;
  }
  if (negative) return -value;
  return value > INT_MAX ? INT_MAX : value;
}

bool parse_settings(int argc, char** argv, const char* env_splitsize, const char* env_tmpdir,
                    Settings& s, ByteBuffer& prefix_storage, std::FILE* err) {
  s.prefix = "/tmp/split.";
  if (env_tmpdir) {
    std::size_t n = std::strlen(env_tmpdir);
    if (!prefix_storage.make(n + 7)) {
      std::fputs("partcast: Not enough memory\n", err);
      return false;
    }
    prefix_storage.append(env_tmpdir);
    prefix_storage.append("/split.");
    s.prefix = prefix_storage.view().data();
  }
  if (env_splitsize) {
    long v = parse_decimal(env_splitsize);
    if (v >= MIN_SPLITSIZE)
      s.splitsize = v;
    else
      std::fprintf(err, "Ignoring SPLITSIZE environment variable of %ld -- the minimum value is %ld\n",
                   v, MIN_SPLITSIZE);
  }
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') {
      if (s.input_path) {
        std::fputs(USAGE, err);
        return false;
      }
      s.input_path = arg;
      continue;
    }
    char opt = arg[1];
    if ((opt == 's' || opt == 'i' || opt == 'p') && i + 1 >= argc) {
      std::fputs(USAGE, err);
      return false;
    }
    switch (opt) {
      case 'd':
        s.deliver = true;
        break;
      case 'v':
        s.verbose = true;
        break;
      case 's': {
        long v = parse_decimal(argv[++i]);
        if (v < MIN_SPLITSIZE) {
          std::fprintf(err, "partcast: Using minimum splitsize of %ld\n", MIN_SPLITSIZE);
          v = MIN_SPLITSIZE;
        }
        s.splitsize = v;
        break;
      }
      case 'i':
        s.id_suffix = argv[++i];
        break;
      case 'p':
        s.prefix = argv[++i];
        break;
      default:
        std::fputs(USAGE, err);
        return false;
    }
  }
  return true;
}

const char* site_name() {
  static FixedText<SITE_NAME_MAX> name;
  static bool known = false;
  if (!known) {
    struct utsname u;
    if (uname(&u) == 0)
      name.assign_truncated(u.nodename);
    else
      name.assign_truncated("UNKNOWN.SITE.NAME");
    known = true;
  }
  return name.c_str();
}

std::size_t format_date_line(std::time_t when, char* out, std::size_t size) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
  if (size == 0) return 0;
  if (!gmtime_r(&when, &tm)) {
    out[0] = '\0';
    return 0;
  }
  int n = std::snprintf(out, size, "Date: %s, %02d %s %d %02d:%02d:%02d %c%02d%02d (GMT)\n",
                        days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900,
                        tm.tm_hour, tm.tm_min, tm.tm_sec, '+', 0, 0);
  if (n < 0) return 0;
  return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

bool write_part(const PartContext& ctx, long number, std::string_view text, std::FILE* err) {
  Sink sink;
  if (ctx.deliver) {
    if (!sink.open_command(ctx.command)) {
      std::fprintf(err, "partcast: Can't open %s for writing\n", ctx.command);
      return false;
    }
  } else {
    FixedText<PART_FILE_NAME_MAX> name;
    char digits[24];
    std::snprintf(digits, sizeof digits, "%ld", number);
    // A name that does not fit is refused, never cut to another name.
    if (!name.assign(ctx.prefix) || !name.append(digits) || !sink.open_file(name.c_str())) {
      std::fprintf(err, "partcast: Can't open %s%s for writing\n", ctx.prefix, digits);
      return false;
    }
  }

  // A message that fits into one part goes out exactly as it came.
  if (ctx.total != 1) {
    const HeaderScan& h = *ctx.headers;
    sink.put(h.outer.view());
    if (h.references.present()) {
      sink.put("References: ");
      sink.put(h.references.view());
      sink.put("\n");
    }
    char date[80];
    sink.put({date, format_date_line(std::time(nullptr), date, sizeof date)});
    if (ctx.id_suffix) {
      put_format(sink, "Message-Id: <%ld.", number);
      sink.put(ctx.partial_id);
      sink.put(".");
      sink.put(ctx.id_suffix);
      sink.put(">\n");
    }
    sink.put("Subject: ");
    sink.put(h.subject.view());
    put_format(sink, " (part %ld of ", number);
    if (ctx.total > 0)
      put_format(sink, "%ld)\n", ctx.total);
    else
      sink.put("several)\n");
    sink.put("Content-type: message/partial; id=\"");
    sink.put(ctx.partial_id);
    put_format(sink, "\"; number=%ld", number);
    if (ctx.total > 0) put_format(sink, "; total=%ld", ctx.total);
    sink.put("\nMIME-Version: 1.0\n\n");
  }
  sink.put(text);

  if (!sink.close()) {
    report_part_failure(err, ctx.deliver ? "Delivery" : "Writing", number);
    return false;
  }
  return true;
}

int partcast_main(int argc, char** argv) {
  constexpr int kFailure = 255;
  Settings s;
  ByteBuffer prefix_storage;
  if (!parse_settings(argc, argv, std::getenv("SPLITSIZE"), std::getenv("ORRERY_TMPDIR"), s,
                      prefix_storage, stderr))
    return kFailure;

  // The text of a part never exceeds the buffer less its terminator.
  const std::size_t bufsize = static_cast<std::size_t>(s.splitsize + CHUNK_SLACK);
  const std::size_t textmax = bufsize - 1;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[bufsize]);
  if (!buf) {
    std::fprintf(stderr, "partcast:  Not enough memory for %ld-byte chunks\n", s.splitsize);
    return kFailure;
  }
  const std::size_t limit = static_cast<std::size_t>(s.splitsize - HEADER_ROOM);

  long total = -1;
  int fd = STDIN_FILENO;
  if (s.input_path) {
    fd = open(s.input_path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "partcast: Cannot read file %s\n", s.input_path);
      return kFailure;
    }
    // Only a plain file tells its size; a pipe, a device or a file of no
    // reported size is read like standard input, its total found at the end.
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
      total = static_cast<long>(st.st_size / static_cast<off_t>(limit)) + 1;
  }
  std::unique_ptr<InputStream> in(new (std::nothrow) InputStream(fd));
  HeaderScan headers;
  if (!in) {
    std::fputs("partcast: Not enough memory\n", stderr);
    return kFailure;
  }
  long stored = scan_headers(*in, buf.get(), limit, headers, stderr);
  if (stored < 0) return kFailure;

  char partial_id[PARTIAL_ID_MAX + 1];
  int idlen = std::snprintf(partial_id, sizeof partial_id, "%d.%d.%lld.%s",
                            static_cast<int>(getuid()), static_cast<int>(getpid()),
                            static_cast<long long>(std::time(nullptr)), site_name());
  if (idlen < 0) idlen = 0;
  if (static_cast<std::size_t>(idlen) > PARTIAL_ID_MAX) idlen = PARTIAL_ID_MAX;

  PartContext ctx;
  ctx.deliver = s.deliver;
  ctx.command = s.verbose ? SENDMAIL_VERBOSE_COMMAND : SENDMAIL_COMMAND;
  ctx.prefix = s.prefix;
  ctx.headers = &headers;
  ctx.partial_id = {partial_id, static_cast<std::size_t>(idlen)};
  ctx.id_suffix = s.id_suffix;
  // A submission command that stops reading must fail its part, not kill us.
  if (s.deliver) signal(SIGPIPE, SIG_IGN);

  std::size_t len = static_cast<std::size_t>(stored);
  long number = 1;
  while (!in->eof()) {
    while (len < limit && !in->eof() && !in->failed())
      len += in->read_block(buf.get() + len, limit - len);
    // Every part but the last ends at a line end, unless the line is too
    // long for the buffer: then the part ends inside it and the next part
    // carries on from there.
    len += in->read_rest_of_line(buf.get() + len, textmax - len);
    if (in->failed()) {
      std::fprintf(stderr, "partcast: Error reading the message: %s\n",
                   std::strerror(in->error_number()));
      if (number > 1)
        std::fprintf(stderr, "  (previous %ld parts may have succeeded)\n", number - 1);
      return kFailure;
    }
    if (in->eof() && total <= 0) total = number;
    // Whoever joins the parts reads part 1's enclosed header: the blind
    // copies are kept out of it (the outer headers carry the Bcc line to
    // the submission command, which removes it).  A message that goes out
    // whole is left as it is.
    if (number == 1 && total != 1) {
      const std::size_t header_len = static_cast<std::size_t>(stored);
      const std::size_t kept = drop_blind_copy_lines(buf.get(), header_len);
      std::memmove(buf.get() + kept, buf.get() + header_len, len - header_len);
      len -= header_len - kept;
    }
    buf[len] = '\0';
    ctx.total = total;
    if (!write_part(ctx, number, {buf.get(), len}, stderr)) return kFailure;
    ++number;
    len = 0;
  }
  // A total announced from the file size is kept even when the message
  // turned out shorter: the parts it promised go out with empty bodies.
  while (number <= total) {
    if (!write_part(ctx, number, {}, stderr)) return kFailure;
    ++number;
  }
  return 0;
}
