// The MDA of one message: started with a pipe on its standard input,
// judged by its own exit status when the pipe is closed, or stopped with a
// signal when the message could not be copied whole.
//
// An MDA is started only when its message's text is on its way.  One
// started ahead, waiting for a message that may never come, would see a
// clean end of an empty input if pullbox were killed outright, and
// procmail files an empty input as an empty message.
//
// The MDA is started with vfork: the child shares pullbox's memory until it
// execs, so no page tables are copied for every message.  Every signal is
// held from before the start until mda_child_pid is set, and the child
// puts each caught signal back to its default before it lets signals in
// again, so that no handler of pullbox ever runs in the child.
//
// In daemon mode the SIGCHLD handler (reap_children) collects finished
// children too.  It hands a status that belongs to the current MDA over to
// closemailpipe instead of dropping it, and SIGCHLD is blocked from the
// start until mda_child_pid is set and again while the pipe is closed, so
// the MDA's status is always the one a wait delivered for its own pid.
#include "delivery/mda_pipe.h"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "run.h"

volatile pid_t mda_child_pid = 0;

namespace {

// A status that reap_children collected for mda_child_pid.
volatile sig_atomic_t mda_reaped = 0;
volatile sig_atomic_t mda_reaped_status = 0;

class ChildSignalBlock {
 public:
  // SIGCHLD alone, or every signal.
  explicit ChildSignalBlock(bool all = false) {
    sigset_t set;
    if (all) {
      sigfillset(&set);
    } else {
      sigemptyset(&set);
      sigaddset(&set, SIGCHLD);
    }
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~ChildSignalBlock() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  const sigset_t& old() const { return old_; }

 private:
  sigset_t old_;
};

// The system-error form, with only calls that are safe in the child of
// vfork (the untranslated text: pullbox keeps the C locale).
void child_error(const char* what) {
  const char* reason = strerrordesc_np(errno);
  if (reason == nullptr) reason = "Unknown error";
  const char* parts[] = {what, ": ", reason, "\n"};
  for (const char* part : parts) {
    ssize_t ignored = write(STDERR_FILENO, part, strlen(part));
    (void)ignored;
  }
}

// The child's side of the start, until the exec.  It shares pullbox's
// memory: it changes nothing but its own descriptors, signal dispositions
// and mask, and its own stack.
[[noreturn]] __attribute__((noinline)) void run_child(const HostRecord& host, int read_end,
                                                      int write_end, const sigset_t& mask) {
  // The MDA gets the signal handling of a freshly started program: a broken
  // pipe ends it as usual, and no signal stays blocked.  pullbox's own
  // handlers go back to the default before any signal can come in (the
  // exec would do that too, but only later).
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) continue;
    if (sig != SIGPIPE && (sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL)) continue;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, nullptr);
  }
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  // Its own process group, so that stopping it reaches the programs it
  // starts, and a terminal's interrupt reaches pullbox alone.
  setpgid(0, 0);
  close(write_end);
  if (read_end != STDIN_FILENO) {
    close(STDIN_FILENO);
    if (dup(read_end) != STDIN_FILENO) {
      static const char msg[] = "pullbox: openmailpipe: dup() failed\n";
      ssize_t ignored = write(STDERR_FILENO, msg, sizeof msg - 1);
      (void)ignored;
      _exit(1);
    }
    close(read_end);
  } else {
    fcntl(STDIN_FILENO, F_SETFD, 0);
  }
  // The mail-server and SMTP connections are no business of the MDA.
  if (close_range(3, ~0U, 0) != 0) {
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd) close(fd);
  }
  execv(host.mda_path, const_cast<char* const*>(host.mda_argv));
  child_error("pullbox: openmailpipe: exec");
  _exit(5);
}

// Waits for the current MDA and gives its wait status; false when no wait
// delivered one.  SIGCHLD must be blocked.
bool collect_mda(pid_t pid, int* status) {
  if (mda_reaped) {
    *status = mda_reaped_status;
    return true;
  }
  for (;;) {
    pid_t r = waitpid(pid, status, 0);
    if (r == pid) return true;
    if (r < 0 && errno == EINTR) continue;
    if (mda_reaped) {
      *status = mda_reaped_status;
      return true;
    }
    return false;
  }
}

void forget_mda() {
  mda_child_pid = 0;
  mda_reaped = 0;
}

// Starts the MDA on a new pipe and makes it the current MDA.  Returns
// nullptr with the write end in *fd, or the text of the failed step (errno
// set).
const char* start_mda(const HostRecord& host, int* fd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return "pullbox: openmailpipe: pipe";
  std::fflush(stdout);
  ChildSignalBlock block(true);
  // The child has execed (or ended) by the time vfork returns here, its
  // process group already its own.
  pid_t pid = vfork();
  if (pid == 0) run_child(host, fds[0], fds[1], block.old());
  if (pid < 0) {
    int saved = errno;
    close(fds[0]);
    close(fds[1]);
    errno = saved;
    return "pullbox: openmailpipe: fork";
  }
  close(fds[0]);
  mda_reaped = 0;
  mda_child_pid = pid;
  *fd = fds[1];
  return nullptr;
}

// Stops the current MDA before its input ends and collects it.
void stop_mda(int fd) {
  ChildSignalBlock block;
  pid_t pid = mda_child_pid;
  if (pid > 0) {
    // The signal comes before the end of the input, so the MDA never sees
    // a clean end of a message that was cut short.
    if (!mda_reaped) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
    }
    int status;
    collect_mda(pid, &status);
  }
  close(fd);
  forget_mda();
}

}  // namespace

int openmailpipe(const HostRecord& host) {
  if (host.mda_path == nullptr) {
    std::fputs("pullbox: openmailpipe: no MDA command\n", stderr);
    return -1;
  }
  int fd = -1;
  const char* failed = start_mda(host, &fd);
  if (failed != nullptr) {
    std::perror(failed);
    return -1;
  }
  return fd;
}

int closemailpipe(int fd) {
  int result = 0;
  if (verbosity == V_VERBOSE) std::fprintf(stderr, "about to close pipe %d\n", fd);
  ChildSignalBlock block;
  if (close(fd) != 0) {
    std::perror("pullbox: closemailpipe: close failed");
    result = -1;
  }
  pid_t pid = mda_child_pid;
  int status = 0;
  if (pid <= 0 || !collect_mda(pid, &status)) {
    std::perror("pullbox: closemailpipe: wait");
    result = -1;
  } else if (status != 0) {
    // The reason is the MDA's status: no system call failed here, so the
    // system's last error would say nothing (or "Success").
    const char* what = "pullbox: MDA exited abnormally or returned nonzero status";
    if (WIFEXITED(status))
      std::fprintf(stderr, "%s: exit status %d\n", what, WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
      std::fprintf(stderr, "%s: ended by signal %d\n", what, WTERMSIG(status));
    else
      std::fprintf(stderr, "%s: wait status %d\n", what, status);
    result = -1;
  }
  forget_mda();
  if (verbosity == V_VERBOSE) std::fprintf(stderr, "closed pipe %d\n", fd);
  return result;
}

int killmailpipe(int fd) {
  stop_mda(fd);
  if (verbosity == V_VERBOSE) std::fprintf(stderr, "stopped the MDA of pipe %d\n", fd);
  return -1;
}

void reap_children() {
  int saved = errno;
  for (;;) {
    int status;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid <= 0) break;
    if (pid == mda_child_pid) {
      mda_reaped_status = status;
      mda_reaped = 1;
    }
  }
  errno = saved;
}
