// The password prompt.  Echo is switched off on the stream the password is
// read from and always switched back on: at the end of the prompt, on an
// interrupt (which ends the program), and before a hang-up, quit or
// termination signal takes its default course.
#include "password.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host.h"

namespace {

char password_buffer[PASSWORD_TYPED_MAX + 1];

// Shared with the signal handlers: set before they are installed.
volatile sig_atomic_t input_fd = -1;
volatile sig_atomic_t have_saved_modes = 0;
tcflag_t saved_lflag = 0;

void save_terminal(int fd) {
  termios modes;
  input_fd = fd;
  have_saved_modes = 0;
  if (tcgetattr(fd, &modes) == 0) {
    saved_lflag = modes.c_lflag;
    have_saved_modes = 1;
  }
}

// Both apply in the mode that waits for pending output and throws pending
// input away, so whatever was typed before the prompt is not taken.
void echo_off() {
  termios modes;
  if (!have_saved_modes || tcgetattr(input_fd, &modes) != 0) return;
  modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  tcsetattr(input_fd, TCSAFLUSH, &modes);
}

// Async-signal-safe: tcgetattr and tcsetattr only.
void echo_restore() {
  termios modes;
  if (!have_saved_modes || tcgetattr(input_fd, &modes) != 0) return;
  modes.c_lflag = saved_lflag;
  tcsetattr(input_fd, TCSAFLUSH, &modes);
}

void prompt_interrupted(int) {
  static const char message[] = "\nCaught signal... bailing out.\n";
  int saved_errno = errno;
  echo_restore();
  ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
  (void)ignored;
  errno = saved_errno;
  _exit(1);
}

// The other signals that end a process by default while it waits at the
// prompt: the terminal gets its echo back, then the signal takes its
// default course (it is blocked in here and lands once this returns).
void prompt_killed(int sig) {
  int saved_errno = errno;
  echo_restore();
  signal(sig, SIG_DFL);
  raise(sig);
  errno = saved_errno;
}

constexpr int kKillSignals[] = {SIGHUP, SIGQUIT, SIGTERM};
constexpr int kKillCount = sizeof kKillSignals / sizeof kKillSignals[0];

void install(int sig, void (*handler)(int), struct sigaction* old) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  for (int s : kKillSignals) sigaddset(&action.sa_mask, s);
  sigaction(sig, &action, old);
}

}  // namespace

const char* read_password_from(int fd, const char* prompt) {
  save_terminal(fd);

  struct sigaction old_int;
  struct sigaction old_kill[kKillCount];
  install(SIGINT, prompt_interrupted, &old_int);
  bool replaced[kKillCount];
  for (int i = 0; i < kKillCount; ++i) {
    // A signal the caller ignores (nohup) stays ignored.
    sigaction(kKillSignals[i], nullptr, &old_kill[i]);
    replaced[i] = old_kill[i].sa_handler == SIG_DFL;
    if (replaced[i]) install(kKillSignals[i], prompt_killed, nullptr);
  }
  echo_off();

  std::fprintf(stderr, "%s", prompt);
  std::fflush(stderr);

  // One character at a time, so that nothing after the line end is taken
  // from the stream (the next prompt reads the next line).
  std::size_t len = 0;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    if (len < PASSWORD_TYPED_MAX) password_buffer[len++] = c;
  }
  password_buffer[len] = '\0';

  std::fputs("\n", stderr);
  std::fflush(stderr);

  echo_restore();
  for (int i = 0; i < kKillCount; ++i)
    if (replaced[i]) sigaction(kKillSignals[i], &old_kill[i], nullptr);
  sigaction(SIGINT, &old_int, nullptr);
  have_saved_modes = 0;
  input_fd = -1;
  return password_buffer;
}

const char* read_password(const char* prompt) {
  int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  const char* result = read_password_from(tty >= 0 ? tty : STDIN_FILENO, prompt);
  if (tty >= 0) close(tty);
  return result;
}

// ---- The password command ----------------------------------------------------

namespace {

// What is read of the command's output at most: its first line, and a
// little beyond, to see that the line is longer than a password.  The rest
// is read and dropped, so that the command is not stopped by a full pipe.
constexpr std::size_t kFirstLineMax = PASSWORD_MAX + 2;  // and "\r\n"
constexpr std::size_t kOutputMax = 65536;  // the pipe is closed after this

void wipe(char* p, std::size_t n) {
  volatile char* v = p;
  for (std::size_t i = 0; i < n; ++i) v[i] = 0;
}

// Milliseconds left until deadline (a monotonic time); -1 for none.
int ms_left(const timespec* deadline) {
  if (deadline == nullptr) return -1;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long ms = (deadline->tv_sec - now.tv_sec) * 1000LL +
                 (deadline->tv_nsec - now.tv_nsec) / 1000000LL;
  if (ms < 0) return 0;
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms);
}

}  // namespace

int run_password_command(HostRecord& record) {
  const char* user = record.remotename.c_str();
  const char* server = record.servername.c_str();
  record.password.clear();

  CommandWords words;
  if (split_command(record.passcmd.view(), words) != CommandSplit::ok) {
    // The start-up checks refuse such a command; nothing is run.
    std::fprintf(stderr, "pullbox: the password command for %s@%s is not an absolute path\n",
                 user, server);
    return ST_IOERR;
  }

  int out[2], status_pipe[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "pullbox: cannot run the password command for %s@%s: %s\n", user,
                 server, std::strerror(errno));
    return ST_IOERR;
  }
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "pullbox: cannot run the password command for %s@%s: %s\n", user,
                 server, std::strerror(errno));
    close(out[0]);
    close(out[1]);
    return ST_IOERR;
  }
  // A password kept out of the files stays out of core files too, this
  // process's and the command's.
  struct rlimit core;
  if (getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur != 0) {
    core.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &core);
  }

  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The child: standard output into the pipe, signals as at start.
    signal(SIGPIPE, SIG_DFL);
    if (dup2(out[1], STDOUT_FILENO) >= 0) {
      execv(words.path, const_cast<char* const*>(words.argv));
    }
    int e = errno;
    ssize_t ignored = write(status_pipe[1], &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  close(out[1]);
  close(status_pipe[1]);
  if (pid < 0) {
    std::fprintf(stderr, "pullbox: cannot run the password command for %s@%s: %s\n", user,
                 server, std::strerror(errno));
    close(out[0]);
    close(status_pipe[0]);
    return ST_IOERR;
  }

  // Did the exec succeed?  The status pipe closes on exec, or carries errno.
  int exec_errno = 0;
  ssize_t got;
  while ((got = read(status_pipe[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  close(status_pipe[0]);
  const bool started = got <= 0;

  timespec deadline_store;
  const timespec* deadline = nullptr;
  const int32_t seconds = effective_timeout(record);
  if (seconds > 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline_store);
    deadline_store.tv_sec += seconds;
    deadline = &deadline_store;
  }

  char line[kFirstLineMax + 1];
  std::size_t len = 0;
  bool line_ended = false;
  std::size_t total = 0;
  auto take = [&](const char* chunk, std::size_t n) {
    total += n;
    for (std::size_t i = 0; i < n && !line_ended; ++i) {
      if (chunk[i] == '\n')
        line_ended = true;
      else if (len < kFirstLineMax)
        line[len++] = chunk[i];
      else
        line_ended = true;  // longer than any password: no need for more
    }
  };

  // The output is read until it ends and the command is waited for, both
  // within the time-out.  Once the command has ended, what it left in the
  // pipe is read and no more: a process that it started in the background
  // may hold the pipe open for ever.
  bool reading = started;
  bool exited = false;
  bool timed_out = false;
  int wstatus = 0;
  auto stop_reading = [&] {
    if (!reading) return;
    reading = false;
    close(out[0]);
  };
  if (!started) {
    close(out[0]);
    reading = false;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    exited = true;
  }
  constexpr int kSliceMs = 50;  // how often a quiet command is looked at
  bool quiet = false;           // the pipe was silent for a slice
  while (!exited) {
    if (!reading || quiet) {
      pid_t w = waitpid(pid, &wstatus, WNOHANG);
      if (w == pid) {
        exited = true;
        break;
      }
      if (w < 0 && errno == ECHILD) {
        // Collected elsewhere: its status is unknown, which is no success.
        exited = true;
        wstatus = -1;
        break;
      }
    }
    const int left = ms_left(deadline);
    if (left == 0) {
      timed_out = true;
      break;
    }
    const int slice = left < 0 || left > kSliceMs ? kSliceMs : left;
    if (!reading) {
      poll(nullptr, 0, slice);
      continue;
    }
    pollfd p{out[0], POLLIN, 0};
    const int ready = poll(&p, 1, slice);
    quiet = ready == 0;
    if (ready < 0 && errno != EINTR) stop_reading();
    if (ready <= 0) continue;
    char chunk[512];
    const ssize_t n = read(out[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      stop_reading();
      continue;
    }
    take(chunk, static_cast<std::size_t>(n));
    wipe(chunk, sizeof chunk);
    if (total >= kOutputMax) stop_reading();  // the command meets a closed pipe
  }
  if (reading && exited) {
    // What the command wrote before it ended.
    fcntl(out[0], F_SETFL, fcntl(out[0], F_GETFL) | O_NONBLOCK);
    char chunk[512];
    ssize_t n;
    while (total < kOutputMax && (n = read(out[0], chunk, sizeof chunk)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      take(chunk, static_cast<std::size_t>(n));
    }
    wipe(chunk, sizeof chunk);
  }
  stop_reading();
  if (!exited) {
    kill(pid, SIGKILL);
    pid_t w;
    while ((w = waitpid(pid, &wstatus, 0)) < 0 && errno == EINTR) {
    }
    if (w != pid) wstatus = -1;
  }

  if (len > 0 && line[len - 1] == '\r') --len;
  int result = ST_IOERR;
  if (!started) {
    std::fprintf(stderr, "pullbox: cannot run the password command for %s@%s: %s: %s\n", user,
                 server, words.path, std::strerror(exec_errno));
  } else if (timed_out) {
    std::fprintf(stderr,
                 "pullbox: the password command for %s@%s did not end within %d seconds\n", user,
                 server, static_cast<int>(seconds));
  } else if (WIFSIGNALED(wstatus)) {
    std::fprintf(stderr, "pullbox: the password command for %s@%s ended by signal %d\n", user,
                 server, WTERMSIG(wstatus));
  } else if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    std::fprintf(stderr, "pullbox: the password command for %s@%s failed with status %d\n", user,
                 server, WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1);
  } else if (len == 0) {
    std::fprintf(stderr, "pullbox: the password command for %s@%s printed no password\n", user,
                 server);
  } else if (std::memchr(line, '\0', len) != nullptr) {
    std::fprintf(stderr, "pullbox: the password command for %s@%s printed a NUL byte\n", user,
                 server);
  } else if (len > PASSWORD_MAX) {
    std::fprintf(stderr,
                 "pullbox: the password command for %s@%s printed a password longer than %zu "
                 "characters\n",
                 user, server, PASSWORD_MAX);
  } else {
    result = record.password.assign(std::string_view(line, len)) ? ST_OK : ST_IOERR;
  }
  wipe(line, sizeof line);
  return result;
}
