// The password prompt.  Echo is switched off on the stream the password is
// read from and always switched back on: at the end of the prompt, on an
// interrupt (which ends the program), and before a hang-up, quit or
// termination signal takes its default course.
#include "password.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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
