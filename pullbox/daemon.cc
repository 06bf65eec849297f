// Detaching from the terminal, and the signals that end a run.
#include "daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "delivery/mda_pipe.h"
#include "host.h"
#include "run.h"

namespace {

// Descriptors below this are closed when detaching.
constexpr int kClosedDescriptors = 20;

// In the order they are installed; each ends the run in terminate_run.
constexpr int kTerminationSignals[] = {SIGABRT, SIGINT, SIGTERM, SIGALRM, SIGHUP, SIGQUIT};

void set_disposition(int sig, void (*handler)(int), int flags, struct sigaction* old = nullptr) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  sigaction(sig, &action, old);
}

// The daemon's SIGCHLD handler.  reap_children keeps the status of the MDA
// being written for closemailpipe and throws the others away.
void child_finished(int) {
  int saved_errno = errno;
  reap_children();
  errno = saved_errno;
}

// Opens the log for appending: a regular file of this user with no other
// link, or a new one (mode 0600).  No link is followed, and a FIFO or
// device planted at the path neither blocks the open nor is written.  -1
// after a message.
int open_log(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                          O_CLOEXEC, 0600);
  if (fd < 0 && errno != ELOOP && errno != ENXIO && errno != EISDIR) {
    std::fprintf(stderr, "open: %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
    std::fprintf(stderr,
                 "pullbox: the log file %s is not a regular file owned by you; nothing is "
                 "logged\n",
                 path);
    if (fd >= 0) close(fd);
    return -1;
  }
  if (st.st_nlink != 1) {
    // Another name of the same file, such as a hard link planted in a
    // shared directory, may be a file that must not grow.
    std::fprintf(stderr, "pullbox: the log file %s has other links; nothing is logged\n", path);
    close(fd);
    return -1;
  }
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int daemonize(const char* logfile) {
  if (getppid() != 1) {
    set_disposition(SIGTTOU, SIG_IGN, 0);
    set_disposition(SIGTTIN, SIG_IGN, 0);
    set_disposition(SIGTSTP, SIG_IGN, 0);

    // When this process leads the terminal's session, its exit hangs up the
    // terminal and sends SIGHUP to the foreground process group, which the
    // child belongs to until setsid.  The child ignores SIGHUP until it has
    // a session of its own.
    struct sigaction old_hup;
    set_disposition(SIGHUP, SIG_IGN, 0, &old_hup);

    // Output still buffered would otherwise be written twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      sigaction(SIGHUP, &old_hup, nullptr);
      return ST_IOERR;
    }
    if (pid > 0) _exit(0);

    if (setsid() < 0) {
      std::perror("setsid");
      sigaction(SIGHUP, &old_hup, nullptr);
      return ST_IOERR;
    }
    sigaction(SIGHUP, &old_hup, nullptr);
  }

  int status = ST_OK;

  // The log file is opened while standard error still leads somewhere, so
  // that a failure can be seen.  It is kept above the descriptors that are
  // closed below.  Appending keeps older runs' lines whole.
  int log_fd = -1;
  if (logfile != nullptr) {
    int fd = open_log(logfile);
    if (fd < 0) {
      status = ST_IOERR;
    } else {
      log_fd = fcntl(fd, F_DUPFD_CLOEXEC, kClosedDescriptors);
      if (log_fd < 0) {
        std::perror("dup");
        status = ST_IOERR;
      }
      close(fd);
    }
  }

  std::fflush(nullptr);
  for (int fd = kClosedDescriptors - 1; fd >= 0; --fd) close(fd);

  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd < 0) {
    std::perror("open: /dev/null");
    if (log_fd >= 0) close(log_fd);
    return ST_IOERR;
  }
  if (null_fd != STDIN_FILENO) {
    dup2(null_fd, STDIN_FILENO);
    close(null_fd);
  }

  // Without a usable log file the output goes to /dev/null: descriptors 1
  // and 2 are never left free for a later file or connection to take.
  int out_fd = log_fd >= 0 ? log_fd : STDIN_FILENO;
  if (dup2(out_fd, STDOUT_FILENO) < 0 || dup2(out_fd, STDERR_FILENO) < 0) {
    std::perror("dup");
    if (log_fd >= 0) close(log_fd);
    return ST_IOERR;
  }
  if (log_fd >= 0) close(log_fd);

  if (chdir("/") != 0) std::perror("chdir: /");
  umask(022);
  // Restarted calls: a child that ends in the middle of a read or write of
  // the mail-server connection must not make that call fail.
  set_disposition(SIGCHLD, child_finished, SA_RESTART | SA_NOCLDSTOP);
  return status;
}

void install_termination_handlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = terminate_run;
  // terminate_run is never entered twice, nor interrupted by the reaper.
  sigemptyset(&action.sa_mask);
  for (int sig : kTerminationSignals) sigaddset(&action.sa_mask, sig);
  sigaddset(&action.sa_mask, SIGCHLD);
  for (int sig : kTerminationSignals) sigaction(sig, &action, nullptr);

  set_disposition(SIGPIPE, SIG_IGN, 0);
}
