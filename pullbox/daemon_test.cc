/*
 * Exercises detaching and signal handling in forked children, because both change state of the
 * whole process: descriptors, session, mask and handlers. For detaching, a child calls daemonize,
 * which forks again; the surviving process writes a description of itself to a report file. The
 * test collects the starter's exit status, drains its error pipe, then polls for the report and
 * compares it as one text, along with the log. The signal test forks one child per signal and
 * checks its exit status, message and lock file.
 */
#include "daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "host.h"
#include "run.h"

namespace {

std::string make_temp_dir() {
  char tmpl[] = "/tmp/pbdaemon-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  return dir ? dir : "";
}

// A file that does not exist reads as empty, which wait_for_file relies on while the report has
// not been created.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string link_of(int fd) {
  char buf[512];
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminating zero, so one byte is kept free for it.
  ssize_t n = readlink(proc.c_str(), buf, sizeof buf - 1);
  if (n < 0) return "closed";
  buf[n] = '\0';
  return buf;
}

// Polls for up to 10 seconds (400 times 25 ms). The detached process is not a child of the test
// and cannot be waited for. The ending is checked because a file can be seen before its contents
// are complete.
bool wait_for_file(const std::string& path, const std::string& suffix) {
  for (int i = 0; i < 400; ++i) {
    std::string s = slurp(path);
    if (s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// In a child of the test: opens a descriptor that detaching must close,
// calls daemonize, and has the detached process describe itself in `report`.
// Returns the starting process's wait status; `err` receives what it wrote to
// its standard error.
int run_daemonize(const char* logfile, const std::string& report, std::string* err) {
  int errpipe[2];
  if (pipe(errpipe) != 0) return -1;
  // Flushed before the fork so that buffered output is not written by both processes.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(errpipe[1], STDERR_FILENO);
    close(errpipe[0]);
    close(errpipe[1]);
    // A mask other than the 022 that daemonize sets, so the report shows that it was changed.
    umask(077);
    int stray = open("/dev/null", O_RDONLY);
    pid_t starter = getpid();
    // The starter exits inside this call. What follows runs in the detached process, whose pid
    // therefore differs from starter.
    int result = daemonize(logfile);
    std::ostringstream out;
    struct sigaction chld;
    // With a null new action this only reads the current handler.
    sigaction(SIGCHLD, nullptr, &chld);
    char cwd[256] = "";
    if (getcwd(cwd, sizeof cwd) == nullptr) std::strcpy(cwd, "?");
    // The mask can only be read by setting another one.
    mode_t mask = umask(0);
    out << "result=" << result << "\n"
        << "forked=" << (getpid() != starter) << "\n"
        << "leader=" << (getsid(0) == getpid()) << "\n"
        << "fd0=" << link_of(0) << "\nfd1=" << link_of(1) << "\nfd2=" << link_of(2) << "\n"
        << "stray=" << (fcntl(stray, F_GETFD) < 0 && errno == EBADF ? "closed" : "open") << "\n"
        << "cwd=" << cwd << "\n"
        << "umask=" << std::oct << mask << std::dec << "\n"
        << "reaper=" << (chld.sa_handler != SIG_DFL && chld.sa_handler != SIG_IGN) << "\n";
    std::printf("daemon output\n");
    // _exit does not flush stdio. Flushing before the report is written also means the log is
    // complete once the test sees the report's end.
    std::fflush(stdout);
    // The temporary stream closes at the end of this statement, so everything reaches the file
    // before _exit; "end" comes last as the mark of a complete report.
    std::ofstream(report) << out.str() << "end\n";
    _exit(0);
  }
  // The parent's own write end must be closed, or the read loop below would never reach end of
  // file.
  close(errpipe[1]);
  int status = -1;
  waitpid(pid, &status, 0);
  // The detached process keeps the pipe open until it closes descriptors.
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(errpipe[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(errpipe[0]);
  if (err) *err = text;
  return status;
}

TEST(Daemonize, DetachesAndAppendsToAnOwnerOnlyLog) {
  std::string dir = make_temp_dir();
  ASSERT_FALSE(dir.empty());
  std::string fresh = dir + "/fresh.log", old = dir + "/old.log";
  std::ofstream(old) << "an older run wrote this rather long line\n";

  // A null log stands for running without a log file, and a null expected_out means the output
  // goes to the log itself. The field before is what the log held earlier.
  struct Case {
    const std::string* log;
    const char* expected_out;
    const char* before;
  } cases[] = {{&fresh, nullptr, ""},
               {&old, nullptr, "an older run wrote this rather long line\n"},
               {nullptr, "/dev/null", ""}};
  for (const Case& c : cases) {
    std::string report = dir + "/report";
    // A report left by the previous case already ends in "end" and would satisfy the wait at once.
    unlink(report.c_str());
    std::string err;
    int status = run_daemonize(c.log ? c.log->c_str() : nullptr, report, &err);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(wait_for_file(report, "end\n"));
    std::string out = c.expected_out ? c.expected_out : *c.log;
    EXPECT_EQ(slurp(report), "result=0\nforked=1\nleader=1\nfd0=/dev/null\nfd1=" + out + "\nfd2=" + out +
                                 "\nstray=closed\ncwd=/\numask=22\nreaper=1\nend\n");
    EXPECT_EQ(err, "");
    if (c.log) {
      // The earlier text must still be there in front of the new line, which shows appending
      // rather than truncation.
      EXPECT_EQ(slurp(*c.log), std::string(c.before) + "daemon output\n");
      struct stat st;
      ASSERT_EQ(stat(c.log->c_str(), &st), 0);
      // Only a log that daemonize creates gets its mode from it; an existing one is not changed.
      if (c.log == &fresh) {
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      }
    }
  }
  std::system(("rm -rf " + dir).c_str());
}

TEST(Daemonize, UnopenableLogIsReportedAndOutputGoesNowhere) {
  std::string dir = make_temp_dir();
  // The missing directory makes the open fail with ENOENT, which takes the branch of open_log that
  // prints the system's error text instead of the refusal message.
  std::string log = dir + "/missing/dir/pb.log";
  std::string report = dir + "/report";
  std::string err;
  int status = run_daemonize(log.c_str(), report, &err);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(wait_for_file(report, "end\n"));
  // The failure is only reported in the result: detaching is carried through to the end, with
  // output sent to /dev/null.
  EXPECT_EQ(slurp(report), "result=" + std::to_string(ST_IOERR) +
                               "\nforked=1\nleader=1\nfd0=/dev/null\nfd1=/dev/null\nfd2=/dev/null"
                               "\nstray=closed\ncwd=/\numask=22\nreaper=1\nend\n");
  EXPECT_EQ(err, "open: " + log + ": No such file or directory\n");
  std::system(("rm -rf " + dir).c_str());
}

// What the log path may hold: a link (to a file or to nothing), another
// user's file, a FIFO, a directory.  Each is refused without being written
// or created through; the output goes to /dev/null.
TEST(Daemonize, LogPathsThatAreRefused) {
  std::string dir = make_temp_dir();
  const std::string victim = dir + "/victim", keep = "the victim's own text\n";
  std::ofstream(victim) << keep;
  // Each case puts something at the log path through make. Giving a file to another user needs
  // root, so that case is skipped otherwise.
  struct Case {
    const char* name;
    bool needs_root;
    void (*make)(const std::string& log, const std::string& dir);
  } cases[] = {
      {"link", false, [](const std::string& log, const std::string& d) {
         // O_NOFOLLOW makes the open fail with ELOOP, for this link and for the dangling one.
         ASSERT_EQ(symlink((d + "/victim").c_str(), log.c_str()), 0);
       }},
      {"dangling_link", false, [](const std::string& log, const std::string& d) {
         ASSERT_EQ(symlink((d + "/made-through-link").c_str(), log.c_str()), 0);
       }},
      {"other_owner", true, [](const std::string& log, const std::string&) {
         std::ofstream(log) << "the victim's own text\n";
         ASSERT_EQ(chown(log.c_str(), 4321, 4321), 0);
       }},
      {"fifo", false, [](const std::string& log, const std::string&) {
         // A non-blocking open for writing fails with ENXIO when a FIFO has no reader, so
         // daemonize does not wait here.
         ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
       }},
      {"directory", false, [](const std::string& log, const std::string&) {
         ASSERT_EQ(mkdir(log.c_str(), 0700), 0);
       }},
  };
  for (const Case& c : cases) {
    if (c.needs_root && getuid() != 0) continue;
    const std::string log = dir + "/" + c.name + ".log";
    c.make(log, dir);
    std::string report = dir + "/report", err;
    unlink(report.c_str());
    int status = run_daemonize(log.c_str(), report, &err);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    ASSERT_TRUE(wait_for_file(report, "end\n")) << c.name;
    EXPECT_EQ(slurp(report), "result=" + std::to_string(ST_IOERR) +
                                 "\nforked=1\nleader=1\nfd0=/dev/null\nfd1=/dev/null\nfd2=/dev/null"
                                 "\nstray=closed\ncwd=/\numask=22\nreaper=1\nend\n")
        << c.name;
    EXPECT_EQ(err, "pullbox: the log file " + log +
                       " is not a regular file owned by you; nothing is logged\n")
        << c.name;
    if (std::string(c.name) == "other_owner") {
      EXPECT_EQ(slurp(log), keep);
    }
  }
  EXPECT_EQ(slurp(victim), keep);
  struct stat st;
  // The target of the dangling link must not exist, as O_CREAT through the link would have made
  // it.
  EXPECT_NE(lstat((dir + "/made-through-link").c_str(), &st), 0);
  std::system(("rm -rf " + dir).c_str());
}

// Each termination signal ends the run through terminate_run: its message,
// the lock file removed, the last status as exit status.  SIGPIPE does not.
TEST(TerminationHandlers, EachSignalEndsTheRunCleanly) {
  std::string dir = make_temp_dir();
  std::string lock = dir + "/lock";
  const int signals[] = {SIGABRT, SIGINT, SIGTERM, SIGALRM, SIGHUP, SIGQUIT};
  for (int sig : signals) {
    // The lock file is made anew for each signal, so its absence later is due to this round's
    // child.
    std::ofstream(lock) << "123";
    int errpipe[2];
    ASSERT_EQ(pipe(errpipe), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(errpipe[1], STDERR_FILENO);
      close(errpipe[0]);
      // Set after the fork, so only the child's copies change, and before the handlers are
      // installed, so the state is ready when a signal arrives.
      lockfile_path = lock.c_str();
      lockfile_held = 1;
      last_status = ST_NOMAIL;
      install_termination_handlers();
      // If SIGPIPE kept its default action the child would be killed here and the WIFEXITED check
      // would fail.
      raise(SIGPIPE);
      kill(getpid(), sig);
      pause();
      // Reached only if the signal did not end the process and pause returned; 99 then shows up as
      // the wrong exit status.
      _exit(99);
    }
    close(errpipe[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    std::string err;
    char buf[128];
    ssize_t n;
    while ((n = read(errpipe[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
    close(errpipe[0]);
    EXPECT_TRUE(WIFEXITED(status)) << "signal " << sig << " status " << status;
    EXPECT_EQ(WEXITSTATUS(status), ST_NOMAIL) << "signal " << sig;
    EXPECT_EQ(err, "terminated with signal " + std::to_string(sig) + "\n");
    EXPECT_NE(access(lock.c_str(), F_OK), 0) << "lock file left after signal " << sig;
  }
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
