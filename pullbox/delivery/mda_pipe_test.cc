#include "delivery/mda_pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "delivery/delivery_test_util.h"
#include "run.h"

namespace {

struct MdaPipe : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/mdapipe-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    saved = verbosity;
    verbosity = V_SILENT;
    std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    verbosity = saved;
    std::signal(SIGCHLD, SIG_DFL);
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  // A host whose MDA is /bin/sh -c SCRIPT (words as expand_mda leaves them).
  HostRecord sh_host(const std::string& script) {
    HostRecord host;
    (void)host.mda.assign("/bin/sh -c script");
    (void)host.localname.assign("fred");
    script_text = script;
    host.mda_path = "/bin/sh";
    host.mda_argv[0] = "sh";
    host.mda_argv[1] = "-c";
    host.mda_argv[2] = script_text.c_str();
    host.mda_argv[3] = nullptr;
    return host;
  }
  std::string slurp(const std::string& name) {
    std::ifstream f(dir + "/" + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool exists(const std::string& name) {
    struct stat st;
    return stat((dir + "/" + name).c_str(), &st) == 0;
  }
  std::string dir, script_text;
  int saved = V_NORMAL;
};

TEST_F(MdaPipe, DeliversAndJudgesTheExitStatus) {
  HostRecord ok = sh_host("cat > " + dir + "/out");
  verbosity = V_VERBOSE;
  testing::internal::CaptureStderr();
  int fd = openmailpipe(ok);
  ASSERT_GE(fd, 0);
  EXPECT_GT(mda_child_pid, 0);
  delivery_test::write_all(fd, "Subject: x\n\nbody\n");
  EXPECT_EQ(closemailpipe(fd), 0);
  std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(mda_child_pid, 0);
  EXPECT_EQ(slurp("out"), "Subject: x\n\nbody\n");
  std::string n = std::to_string(fd);
  EXPECT_EQ(trace, "about to close pipe " + n + "\nclosed pipe " + n + "\n");

  verbosity = V_SILENT;
  HostRecord failing = sh_host("cat >/dev/null; exit 1");
  fd = openmailpipe(failing);
  ASSERT_GE(fd, 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(closemailpipe(fd), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "pullbox: MDA exited abnormally or returned nonzero status: exit status 1\n"),
            std::string::npos);

  // exec failure: status 5, judged as a failed delivery.
  HostRecord missing = sh_host("");
  missing.mda_path = "/nonexistent/mda";
  testing::internal::CaptureStderr();
  fd = openmailpipe(missing);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(closemailpipe(fd), -1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("pullbox: openmailpipe: exec: "),
            std::string::npos);
}

TEST_F(MdaPipe, MdaGetsOnlyThePipeAndDefaultSignals) {
  // No descriptor above 2 leaks into the MDA, and a broken pipe ends it
  // with the signal as usual.
  int extra = dup(1);
  HostRecord host = sh_host("cat >/dev/null; ls /proc/self/fd > " + dir +
                            "/fds; grep SigIgn /proc/self/status > " + dir + "/sig");
  int fd = openmailpipe(host);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(closemailpipe(fd), 0);
  close(extra);
  std::string fds = slurp("fds");
  EXPECT_EQ(fds, "0\n1\n2\n3\n") << fds;  // 3 is ls's own directory
  unsigned long long ignored = std::stoull(slurp("sig").substr(7), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
}

TEST_F(MdaPipe, IgnoredSignalsStayIgnoredAndCaughtOnesComeBackDefault) {
  // As after a plain fork and exec: what pullbox ignores (SIGPIPE aside)
  // the MDA ignores too, and pullbox's handlers do not travel.
  struct sigaction old_usr1, old_usr2, sa = {};
  sa.sa_handler = [](int) {};
  sigaction(SIGUSR1, &sa, &old_usr1);
  sa.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &sa, &old_usr2);
  HostRecord host = sh_host("cat >/dev/null; grep -E 'Sig(Ign|Cgt)' /proc/self/status > " + dir +
                            "/sig");
  int fd = openmailpipe(host);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(closemailpipe(fd), 0);
  sigaction(SIGUSR1, &old_usr1, nullptr);
  sigaction(SIGUSR2, &old_usr2, nullptr);
  std::string text = slurp("sig");
  std::size_t ign = text.find("SigIgn:"), cgt = text.find("SigCgt:");
  ASSERT_NE(ign, std::string::npos);
  ASSERT_NE(cgt, std::string::npos);
  unsigned long long ignored = std::stoull(text.substr(ign + 7), nullptr, 16);
  unsigned long long caught = std::stoull(text.substr(cgt + 7), nullptr, 16);
  EXPECT_NE(ignored & (1ull << (SIGUSR2 - 1)), 0u);
  EXPECT_EQ(ignored & (1ull << (SIGUSR1 - 1)), 0u);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(caught & (1ull << (SIGUSR1 - 1)), 0u);
}

TEST_F(MdaPipe, KillStopsTheMdaBeforeItsInputEnds) {
  // The subshell would write "end" on a clean end of its input; stopping
  // the MDA must reach it too, and the MDA is collected.
  HostRecord host = sh_host("(cat >/dev/null; echo end) > " + dir + "/out");
  int fd = openmailpipe(host);
  ASSERT_GE(fd, 0);
  pid_t pid = mda_child_pid;
  delivery_test::write_all(fd, "Subject: cut\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(killmailpipe(fd), -1);
  EXPECT_EQ(mda_child_pid, 0);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);  // already collected
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(slurp("out"), "");
}

TEST_F(MdaPipe, ReaperAndCloseKeepOutOfEachOthersWay) {
  // The daemon's child reaper runs; the MDA's own status still decides,
  // also when the reaper collected the MDA first.
  struct sigaction sa = {};
  sa.sa_handler = [](int) { reap_children(); };
  sa.sa_flags = SA_RESTART;
  sigaction(SIGCHLD, &sa, nullptr);

  for (int code : {0, 3}) {
    HostRecord host = sh_host("cat >/dev/null; exit " + std::to_string(code));
    int fd = openmailpipe(host);
    ASSERT_GE(fd, 0);
    // Another child ends with a failure while the MDA runs.
    pid_t other = fork();
    if (other == 0) _exit(9);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    testing::internal::CaptureStderr();
    EXPECT_EQ(closemailpipe(fd), code == 0 ? 0 : -1) << code;
    testing::internal::GetCapturedStderr();
  }
  // The MDA ends before the pipe is closed, so the reaper takes it first.
  for (int code : {0, 4}) {
    HostRecord host = sh_host("exit " + std::to_string(code));
    int fd = openmailpipe(host);
    ASSERT_GE(fd, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    testing::internal::CaptureStderr();
    EXPECT_EQ(closemailpipe(fd), code == 0 ? 0 : -1) << code;
    testing::internal::GetCapturedStderr();
  }
}

TEST_F(MdaPipe, WriteToAnEndedMdaFailsWithoutSignal) {
  HostRecord host = sh_host("exit 0");
  int fd = openmailpipe(host);
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(write(fd, "x\n", 2), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(killmailpipe(fd), -1);
}

}  // namespace
