// pullbox from its entry to its exit status: start-up, the run loop, the
// query of one host, and the common end of a run.
#include "run.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "daemon.h"
#include "delivery/mda_pipe.h"
#include "options.h"
#include "password.h"
#include "protocols/driver.h"
#include "rcfile/loader.h"
#include "report.h"

const char* login_name = "";
const char* home_dir = "";
const char* rcfile_path = "";
int verbosity = V_NORMAL;
int version_mode = 0;
int quit_mode = 0;
int poll_interval = 0;
const char* logfile_path = nullptr;
int hosts_named = 0;
const char* lockfile_path = nullptr;
volatile int last_status = ST_OK;
volatile sig_atomic_t lockfile_held = 0;
HostRecord* defaults_record = nullptr;

namespace {

// True when the login name did not fit the remote user name field, so that
// builtin_defaults carries no user name.
bool login_name_too_long = false;

// The default run-control file, kept when -f names another.
char* default_rcfile = nullptr;

char* copy_of(const char* text) {
  std::size_t n = std::strlen(text);
  char* p = static_cast<char*>(alloc_or_exit(n + 1));
  std::memcpy(p, text, n + 1);
  return p;
}

const char* nonempty_env(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

int open_lock_for_reading(const char* path) {
  // No link is followed and a FIFO planted there does not block the open.
  return open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// The lock test's end: another instance holds the lock file.
[[noreturn]] void exit_lock_busy(const char* path) {
  pid_t pid = 0;
  int fd = open_lock_for_reading(path);
  if (fd >= 0) {
    pid = read_lock_pid(fd);
    close(fd);
  }
  if (pid > 0)
    std::fprintf(stderr,
                 "Another session appears to be running at pid %d.\n"
                 "If you are sure that this is incorrect, remove %s file.\n",
                 static_cast<int>(pid), path);
  else
    std::fprintf(stderr,
                 "Another session appears to be running (its lock file holds no process ID).\n"
                 "If you are sure that this is incorrect, remove %s file.\n",
                 path);
  std::exit(ST_LOCKED);
}

// -q: stop the instance whose process ID the lock file holds.
[[noreturn]] void quit_running_instance(const char* path) {
  int fd = open_lock_for_reading(path);
  if (fd < 0) {
    struct stat st;
    if (errno == ENOENT || lstat(path, &st) != 0) {
      std::fputs("pullbox: no other pullbox is running\n", stderr);
      std::exit(ST_LOCKED);
    }
    std::fprintf(stderr, "pullbox: %s is not a regular file owned by you; no signal sent.\n",
                 path);
    std::exit(ST_LOCKED);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
    std::fprintf(stderr, "pullbox: %s is not a regular file owned by you; no signal sent.\n",
                 path);
    close(fd);
    std::exit(ST_LOCKED);
  }
  pid_t pid = read_lock_pid(fd);
  if (pid <= 0) {
    std::fprintf(stderr, "pullbox: %s holds no process ID; no signal sent.\n", path);
  } else {
    std::fprintf(stderr, "pullbox: killing pullbox at PID %d\n", static_cast<int>(pid));
    if (kill(pid, SIGTERM) != 0)
      std::fprintf(stderr, "pullbox: error killing the process %d.\n", static_cast<int>(pid));
    else
      std::fprintf(stderr, "pullbox: pullbox at %d is dead.\n", static_cast<int>(pid));
  }
  close(fd);
  unlink(path);
  std::exit(ST_OK);
}

// Creates the lock file exclusively and writes the process ID into it.
void write_lock_file(const char* path) {
  // A termination signal between the create and the mark would leave the
  // new file behind: signals wait until the file is marked as this run's.
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_BLOCK, &all, &before);
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  int open_errno = errno;
  if (fd >= 0) lockfile_held = 1;
  sigprocmask(SIG_SETMASK, &before, nullptr);
  if (fd < 0) {
    // Another instance took it since the lock test; anything else leaves
    // the run without a lock file, as a directory without write access does.
    if (open_errno == EEXIST || open_errno == ELOOP) exit_lock_busy(path);
    return;
  }
  char buf[24];
  int n = std::snprintf(buf, sizeof buf, "%d", static_cast<int>(getpid()));
  const char* p = buf;
  while (n > 0) {
    ssize_t w = write(fd, p, static_cast<std::size_t>(n));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    n -= static_cast<int>(w);
  }
  close(fd);
}

void sleep_interval(int seconds) {
  // Child signals in daemon mode cut a sleep short; sleep the rest.
  unsigned left = seconds > 0 ? static_cast<unsigned>(seconds) : 0;
  while (left > 0) left = sleep(left);
}

// The checks of the settings that only entries naming them use.
int check_new_settings(const HostRecord& r) {
  const char* name = r.servername.c_str();
  auto invalid = [name](const char* what) {
    std::fprintf(stderr, "%s configuration invalid, %s\n", name, what);
    return ST_SYNTAX;
  };
#ifndef PULLBOX_WITH_TLS
  if (uses_tls_settings(r))
    return invalid("this pullbox was built without TLS (tls, starttls, cafile, fingerprint)");
#endif
  if (r.tls && r.starttls) return invalid("tls and starttls cannot be used together");
  if (r.protocol == P_POP2 && (r.tls || r.starttls))
    return invalid("POP2 has neither tls nor starttls");
  if ((!r.cafile.empty() || !r.fingerprint.empty()) && !r.tls && !r.starttls)
    return invalid("cafile and fingerprint need tls or starttls");
  if (r.protocol == P_POP2 && r.uidl) return invalid("POP2 has no message IDs for uidl");
  if (!r.passcmd.empty()) {
    if (!r.password.empty()) return invalid("password and passcmd cannot be used together");
    CommandWords words;
    switch (split_command(r.passcmd.view(), words)) {
      case CommandSplit::ok: break;
      case CommandSplit::not_absolute:
        return invalid("the password command must begin with an absolute path");
      case CommandSplit::too_many_words:
        return invalid("the password command has more than 30 words");
      case CommandSplit::too_long:  // the field is shorter than the buffer
        return invalid("the password command is too long");
    }
  }
  return ST_OK;
}

}  // namespace

// Reads the process ID that a lock file holds: its whole content is a
// decimal number, optionally surrounded by white space.  Returns the
// number, or 0 when the file holds no positive number (or is not a regular
// file that can be read).
pid_t read_lock_pid(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  char buf[64];
  std::size_t len = 0;
  for (;;) {
    ssize_t n = read(fd, buf + len, sizeof buf - 1 - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<std::size_t>(n);
    if (len == sizeof buf - 1) return 0;  // far longer than any process ID
  }
  buf[len] = '\0';
  const char* p = buf;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  if (*p < '0' || *p > '9') return 0;
  long long v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + (*p++ - '0');
    if (v > 0x7fffffffLL) return 0;
  }
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  if (*p != '\0' || v <= 0) return 0;
  return static_cast<pid_t>(v);
}

// A lock file is stale when it is a regular file of this user that holds
// the process ID of no process.  A lock whose process exists (also a
// zombie, or another user's process) is busy.  Two starts may find the
// same stale file: each write-locks it before judging it and keeps the
// lock until it has removed it, and removes it by name only while the name
// still leads to the very file it holds, so that neither can remove a lock
// file that the other has written since.
LockState hold_stale_lock(const char* path, HeldLock& held) {
  held = HeldLock{};
  int fd = open(path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? LockState::vanished : LockState::busy;
  struct stat st;
  bool locked = false;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid()) {
    // Another start holds it for a moment only.  Anyone who may read the
    // file can hold a lock on it for ever: then it counts as busy.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    for (int tries = 0; tries < 200; ++tries) {
      if (fcntl(fd, F_SETLK, &whole) == 0) {
        locked = true;
        break;
      }
      if (errno != EACCES && errno != EAGAIN && errno != EINTR) break;
      usleep(10 * 1000);
    }
  }
  pid_t pid = locked ? read_lock_pid(fd) : 0;
  // This very process is no other instance: a lock left before a restart
  // of the machine or container can hold the process ID it has now.
  const bool gone = pid > 0 && (pid == getpid() || (kill(pid, 0) != 0 && errno == ESRCH));
  if (!gone) {
    close(fd);
    return LockState::busy;
  }
  held.fd = fd;
  held.pid = pid;
  held.dev = st.st_dev;
  held.ino = st.st_ino;
  return LockState::held;
}

LockState remove_held_lock(const char* path, HeldLock& held) {
  // The file held open cannot give its inode number to another.
  LockState state = LockState::vanished;
  struct stat named;
  if (lstat(path, &named) == 0 && named.st_dev == held.dev && named.st_ino == held.ino &&
      unlink(path) == 0)
    state = LockState::removed;
  close(held.fd);  // and the write lock with it
  held.fd = -1;
  if (state == LockState::removed && verbosity != V_SILENT)
    std::fprintf(stderr, "pullbox: removed the stale lock file %s of process %d, which is gone\n",
                 path, static_cast<int>(held.pid));
  return state;
}

bool lock_is_free(const char* path) {
  // Each new look follows another start's removal of the stale file.
  for (int look = 0; look < 4; ++look) {
    struct stat st;
    if (lstat(path, &st) != 0) return true;
    HeldLock held;
    switch (hold_stale_lock(path, held)) {
      case LockState::busy: return false;
      case LockState::held:
        if (remove_held_lock(path, held) == LockState::removed) return true;
        break;
      default: break;  // vanished: look again
    }
  }
  return false;
}

bool is_selected(const HostRecord& record) {
  return record.active && (hosts_named || !record.skip);
}

int find_user() {
  const char* user = nonempty_env("USER");
  if (user == nullptr) user = nonempty_env("LOGNAME");
  const char* home = nonempty_env("HOME");
  if (user == nullptr || home == nullptr) {
    struct passwd* pw = getpwuid(getuid());
    if (pw == nullptr || pw->pw_name == nullptr || pw->pw_dir == nullptr) {
      std::fputs("I can't find your name and home directory!\n", stderr);
      return ST_NOHOME;
    }
    user = pw->pw_name;
    home = pw->pw_dir;
  }
  login_name = copy_of(user);
  home_dir = copy_of(home);
  builtin_defaults = HostRecord{};
  builtin_defaults.protocol = P_AUTO;
  login_name_too_long = !builtin_defaults.remotename.assign(login_name);
  builtin_defaults.smtphost.assign_truncated("localhost");
  return ST_OK;
}

void choose_rcfile(const char* argv0) {
  const char* name =
      (argv0 != nullptr && std::strcmp(argv0, "haulbox") == 0) ? ".haulboxrc" : ".pullboxrc";
  std::size_t n = std::strlen(home_dir) + 1 + std::strlen(name);
  char* path = static_cast<char*>(alloc_or_exit(n + 1));
  std::snprintf(path, n + 1, "%s/%s", home_dir, name);
  std::free(default_rcfile);
  default_rcfile = path;
  rcfile_path = path;
}

int select_hosts(int count, char** names) {
  hosts_named = count > 0;
  if (!hosts_named) {
    for (HostRecord* r = hostlist.head; r != nullptr; r = r->next) r->active = 1;
    return ST_OK;
  }
  for (int i = 0; i < count; ++i) {
    const char* name = names[i];
    if (std::strlen(name) > SERVERNAME_MAX) {
      std::fprintf(stderr, "pullbox: server name %s is longer than %zu characters.\n", name,
                   SERVERNAME_MAX);
      return ST_SYNTAX;
    }
    HostRecord* found = nullptr;
    for (HostRecord* r = hostlist.head; r != nullptr && found == nullptr; r = r->next)
      if (r->servername == name) found = r;
    if (found == nullptr) {
      found = append_host(cmdline_record);
      found->servername.assign_truncated(name);
    }
    found->active = 1;
  }
  return ST_OK;
}

int apply_defaults_entry() {
  HostRecord* first = hostlist.head;
  if (first != nullptr && first->servername == "defaults") {
    for (HostRecord* r = hostlist.head; r != nullptr; r = r->next) merge_defaults(*r, *first);
    hostlist.head = first->next;
    if (hostlist.head == nullptr) hostlist.tail = nullptr;
    first->next = nullptr;
    defaults_record = first;
  }
  for (HostRecord* r = hostlist.head; r != nullptr; r = r->next) {
    if (!(r->servername == "defaults")) continue;
    if (verbosity != V_SILENT) {
      int line = rcfile_entry_line(r);
      if (line == 0)
        std::fputs("pullbox: \"defaults\" names the defaults entry, not a server\n", stderr);
      else if (defaults_record != nullptr && rcfile_entry_line(defaults_record) == line)
        std::fprintf(stderr,
                     "%s line %d: a \"defaults\" entry gives one record: it takes one user "
                     "clause at most\n",
                     rcfile_path, line);
      else
        std::fprintf(stderr, "%s line %d: an entry named \"defaults\" must be the first\n",
                     rcfile_path, line);
    }
    return ST_SYNTAX;
  }
  return ST_OK;
}

int complete_host(HostRecord& r) {
  merge_defaults(r, builtin_defaults);
  if (r.remotename.empty() && login_name_too_long) {
    std::fprintf(stderr,
                 "%s configuration invalid, login name %s is longer than %zu characters; "
                 "name the remote user\n",
                 r.servername.c_str(), login_name, USERNAME_MAX);
    return ST_SYNTAX;
  }
  if (r.localname.empty()) r.localname = r.remotename;
  if (r.port < 0) {
    std::fprintf(stderr, "%s configuration invalid, port number cannot be negative",
                 r.servername.c_str());
    return ST_SYNTAX;
  }
  if (r.port > 65535) {
    std::fprintf(stderr, "%s configuration invalid, port number cannot be above 65535",
                 r.servername.c_str());
    return ST_SYNTAX;
  }
  if (r.protocol == P_RPOP && r.port > 1023) {
    std::fprintf(stderr, "%s configuration invalid, can't do RPOP to an unprivileged port\n",
                 r.servername.c_str());
    return ST_SYNTAX;
  }
  if (int st = check_new_settings(r); st != ST_OK) return st;
  if (!r.mda.empty()) {
    switch (expand_mda(r)) {
      case MdaExpand::ok:
        break;
      case MdaExpand::too_long:
        std::fprintf(stderr,
                     "%s configuration invalid, the expanded MDA command is longer than %zu "
                     "characters\n",
                     r.servername.c_str(), MDA_BUFFER_MAX);
        return ST_SYNTAX;
      case MdaExpand::too_many_words:
        std::fprintf(stderr, "%s configuration invalid, the MDA command has more than %zu words\n",
                     r.servername.c_str(), MDA_ARGV_SLOTS - 1);
        return ST_SYNTAX;
    }
    // No command path is searched: a program that is not an absolute path
    // could never be started.
    if (r.mda_path[0] != '/') {
      std::fprintf(stderr, "%s configuration invalid, the MDA program '%s' is not an absolute path\n",
                   r.servername.c_str(), r.mda_path);
      return ST_SYNTAX;
    }
  }
  return ST_OK;
}

int check_mda_program(const HostRecord& r) {
  if (r.mda.empty() || r.mda_path == nullptr) return ST_OK;
  struct stat st;
  if (stat(r.mda_path, &st) != 0 || !S_ISREG(st.st_mode) || access(r.mda_path, X_OK) != 0) {
    std::fprintf(stderr, "%s configuration invalid, the MDA program %s is not an executable file\n",
                 r.servername.c_str(), r.mda_path);
    return ST_SYNTAX;
  }
  return ST_OK;
}

bool build_lockfile_path(char* buf, std::size_t size) {
  const char* dir = nonempty_env("TMPDIR");
  if (dir == nullptr) dir = "/tmp";
  char host[SERVERNAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  host[SERVERNAME_MAX] = '\0';
  int n = std::snprintf(buf, size, "%s/pullbox-%s-%s", dir, host, login_name);
  return n >= 0 && static_cast<std::size_t>(n) < size;
}

void format_querying_time(char* buf, std::size_t size) {
  std::time_t now = std::time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr ||
      std::strftime(buf, size, "%a %b %e %H:%M:%S %Y", &tm) == 0)
    buf[0] = '\0';
}

int query_host(HostRecord& record) {
  if (verbosity == V_VERBOSE) {
    char when[64];
    format_querying_time(when, sizeof when);
    std::fprintf(stderr, "Querying %s (protocol %s) at %s\n", record.servername.c_str(),
                 protocol_name(record.protocol), when);
  }
  switch (record.protocol) {
    case P_AUTO: {
      static const int order[] = {P_IMAP, P_POP3, P_POP2};
      int status = ST_PROTOCOL;
      for (int code : order) {
        // POP2 has no TLS: an entry that asks for it never falls back to
        // a plain-text login.
        if (code == P_POP2 && (record.tls || record.starttls)) break;
        record.protocol = code;
        status = query_host(record);
        if (status == ST_OK || status == ST_NOMAIL || status == ST_AUTHFAIL) break;
      }
      record.protocol = P_AUTO;
      return status;
    }
    case P_POP2:
      return query_pop2(record);
    case P_POP3:
    case P_APOP:
    case P_RPOP:
      return query_pop3(record);
    case P_IMAP:
      return query_imap(record);
    default:
      std::fputs("pullbox: unsupported protocol selected.\n", stderr);
      return ST_PROTOCOL;
  }
}

void terminate_run(int sig) {
  // Only async-signal-safe calls: this is the termination signals' handler.
  if (sig != 0) {
    char msg[48] = "terminated with signal ";
    std::size_t len = sizeof "terminated with signal " - 1;
    char digits[12];
    int nd = 0;
    unsigned v = sig < 0 ? 0u - static_cast<unsigned>(sig) : static_cast<unsigned>(sig);
    do {
      digits[nd++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 && nd < 11);
    if (sig < 0) msg[len++] = '-';
    while (nd > 0) msg[len++] = digits[--nd];
    msg[len++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, msg, len);
    (void)ignored;
  } else {
    std::fflush(stdout);
    std::fflush(stderr);
  }
  pid_t mda = mda_child_pid;
  if (mda > 0) {
    // The MDA must not see a clean end of a message that was cut short;
    // it leads its own process group, so the programs it started stop too.
    kill(-mda, SIGKILL);
    kill(mda, SIGKILL);
    while (waitpid(mda, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (lockfile_held && lockfile_path != nullptr) unlink(lockfile_path);
  _exit(last_status);
}

void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is this one.
    int got = open("/dev/null", O_RDWR);
    if (got < 0) _exit(ST_IOERR);  // nowhere to say so
    if (got != fd) {
      dup2(got, fd);
      close(got);
    }
  }
}

int pullbox_main(int argc, char** argv) {
  // Closed standard descriptors would be taken by the server connection,
  // which would then receive the progress messages.
  open_standard_descriptors();

  // A write to a closed SMTP connection or MDA pipe is an ordinary failed
  // write, never the end of the run.
  std::signal(SIGPIPE, SIG_IGN);
  // Children are waited for (password commands, MDAs): an ignored SIGCHLD
  // handed down by the parent would let the system collect them unseen.
  std::signal(SIGCHLD, SIG_DFL);

  // 1-3. Who and where, and the default run-control file.
  if (int st = find_user(); st != ST_OK) std::exit(st);
  choose_rcfile(argc > 0 ? argv[0] : nullptr);

  // 4-5. The command line; the banner comes before the file is read.
  verbosity = V_NORMAL;
  int first = parse_command_line(argc, argv, cmdline_record);
  if (first < 0) std::exit(ST_SYNTAX);
  if (version_mode) print_version();

  // 6. The run-control file.  One named with -f that does not exist is
  // named (the run goes on as without a file, as the default one does).
  if (load_rcfile(rcfile_path) != 0) std::exit(ST_SYNTAX);
  if (rcfile_path != default_rcfile && verbosity != V_SILENT) {
    struct stat st;
    if (lstat(rcfile_path, &st) != 0 && errno == ENOENT)
      std::fprintf(stderr, "pullbox: run-control file %s does not exist\n", rcfile_path);
  }

  // 7-8. Selection and the "defaults" entry.
  if (select_hosts(argc - first, argv + first) != ST_OK) std::exit(ST_SYNTAX);
  if (apply_defaults_entry() != ST_OK) std::exit(ST_SYNTAX);

  // 9. Complete and check the selected records.
  for (HostRecord* r = hostlist.head; r != nullptr; r = r->next)
    if (is_selected(*r))
      if (complete_host(*r) != ST_OK) std::exit(ST_SYNTAX);

  // 10. The lock file's name.
  char lockbuf[LOCKFILE_PATH_MAX + 1];
  if (!build_lockfile_path(lockbuf, sizeof lockbuf)) {
    std::fprintf(stderr, "pullbox: the lock file name is longer than %zu characters.\n",
                 LOCKFILE_PATH_MAX);
    std::exit(ST_LOCKED);
  }

  // 11. The configuration report.
  if (version_mode) {
    struct stat st;
    if (stat(rcfile_path, &st) == 0)
      std::printf("Taking options from command line and %s\n", rcfile_path);
    else
      std::printf("Taking options from command line\n");
    if (verbosity == V_VERBOSE) std::printf("Lockfile at %s\n", lockbuf);
    for (HostRecord* r = hostlist.head; r != nullptr; r = r->next)
      if (is_selected(*r)) report_host_options(*r);
    std::fflush(stdout);
    if (hostlist.head == nullptr)
      std::fprintf(stderr, "No mailservers set up -- perhaps %s is missing?\n", rcfile_path);
    std::exit(ST_OK);
  }

  // 12. Nothing to do.
  if (hostlist.head == nullptr) {
    std::fputs("pullbox: no mailservers have been specified.\n", stderr);
    std::exit(ST_SYNTAX);
  }

  // 13. The lock file name in its own allocation.
  {
    std::size_t n = std::strlen(lockbuf);
    char* p = static_cast<char*>(std::malloc(n + 1));
    if (p == nullptr) {
      std::fputs("pullbox: cannot allocate memory for lock name.\n", stderr);
      std::exit(ST_LOCKED);
    }
    std::memcpy(p, lockbuf, n + 1);
    lockfile_path = p;
  }

  // 14. Stop a running instance.
  if (quit_mode) quit_running_instance(lockfile_path);

  // Every MDA program can be started (checked at run time only: -V reports
  // what is configured, whatever the machine it runs on holds).
  for (HostRecord* r = hostlist.head; r != nullptr; r = r->next)
    if (is_selected(*r) && check_mda_program(*r) != ST_OK) std::exit(ST_SYNTAX);

  // 15-16. Private files from here on; is another instance running?
  umask(077);
  if (!lock_is_free(lockfile_path)) exit_lock_busy(lockfile_path);

  // 17. Passwords that neither the command line nor the file gave: from
  // the entry's password command, or typed in.
  for (HostRecord* r = hostlist.head; r != nullptr; r = r->next) {
    if (!is_selected(*r) || !r->password.empty()) continue;
    if (!r->passcmd.empty()) {
      r->passcmd_status = run_password_command(*r);
      continue;
    }
    char prompt[sizeof "Enter password for @: " + USERNAME_MAX + SERVERNAME_MAX];
    std::snprintf(prompt, sizeof prompt, "Enter password for %s@%s: ", r->remotename.c_str(),
                  r->servername.c_str());
    const char* typed = read_password(prompt);
    r->password.assign_truncated(
        std::string_view(typed != nullptr ? typed : "").substr(0, PASSWORD_TYPED_MAX));
  }

  // 18-20. Detach, take the termination signals, write the lock file.
  std::fflush(stdout);
  std::fflush(stderr);
  if (poll_interval != 0) daemonize(logfile_path);
  install_termination_handlers();
  write_lock_file(lockfile_path);

  // 21. The run loop.
  do {
    for (HostRecord* r = hostlist.head; r != nullptr; r = r->next)
      if (is_selected(*r))
        last_status = r->passcmd_status != ST_OK ? r->passcmd_status : query_host(*r);
    sleep_interval(poll_interval);
  } while (poll_interval != 0);

  // 22. The normal end.
  if (verbosity == V_VERBOSE)
    std::fprintf(stderr, "normal termination, status %d\n", last_status);
  terminate_run(0);
}
