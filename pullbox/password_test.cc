#include "password.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "host.h"

namespace {

// Feeds `input` through a pipe and reads passwords until `count` are taken.
std::vector<std::string> read_all(const std::string& input, int count) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  std::vector<std::string> out;
  testing::internal::CaptureStderr();  // the line ends after each prompt
  for (int i = 0; i < count; ++i) out.emplace_back(read_password_from(fds[0], ""));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(count, '\n'));
  close(fds[0]);
  return out;
}

TEST(ReadPassword, LinesFromAStream) {
  const std::string a63(63, 'a');
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> expected;
  } cases[] = {
      {"one line", "secret\n", {"secret"}},
      {"lines in turn", "first\nsecond\n", {"first", "second"}},
      {"empty line", "\nnext\n", {"", "next"}},
      {"exactly 63", a63 + "\n", {a63}},
      {"64 cut to 63", a63 + "b\n", {a63}},
      {"rest of a long line dropped", a63 + "0123456\nnext\n", {a63, "next"}},
      {"end of input before a line end", "tail", {"tail", ""}},
      {"nothing at all", "", {""}},
      {"blanks and tabs kept", " p w\t\n", {" p w\t"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_all(c.input, static_cast<int>(c.expected.size())), c.expected) << c.name;
  }
}

TEST(ReadPassword, PromptOnStandardErrorAndLineEndAfter) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "pw\n", 3), 3);
  close(fds[1]);
  testing::internal::CaptureStderr();
  std::string got = read_password_from(fds[0], "Enter password for fred@mail: ");
  std::string err = testing::internal::GetCapturedStderr();
  close(fds[0]);
  EXPECT_EQ(got, "pw");
  EXPECT_EQ(err, "Enter password for fred@mail: \n");
}

void marker_handler(int) {}

TEST(ReadPassword, SignalHandlersPutBack) {
  struct sigaction mine {};
  mine.sa_handler = marker_handler;
  sigemptyset(&mine.sa_mask);
  struct sigaction old_int, old_hup, old_term;
  sigaction(SIGINT, &mine, &old_int);
  // An ignored signal stays ignored (as under nohup).
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGHUP, &ignore, &old_hup);
  sigaction(SIGTERM, nullptr, &old_term);

  read_all("x\n", 1);

  struct sigaction now;
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, marker_handler);
  sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_EQ(now.sa_handler, old_term.sa_handler);

  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
}

// The password command: its first output line is the password; every way
// it can fail gives one line naming the entry and no password.
TEST(PasswordCommand, OutcomesOfTheCommand) {
  const std::string failed = "pullbox: the password command for fred@mail.example ";
  const std::string cannot = "pullbox: cannot run the password command for fred@mail.example: ";
  struct Case {
    const char* command;
    int timeout;
    bool ok;
    std::string want;  // the password, or the message of a failure
  } cases[] = {
      {"/usr/bin/printf S3cret", TIMEOUT_UNSET, true, "S3cret"},
      {"/usr/bin/printf S3cret\\r\\nsecond\\n", TIMEOUT_UNSET, true, "S3cret"},
      {"/usr/bin/printf %064d 7", TIMEOUT_UNSET, true, std::string(63, '0') + "7"},
      {"/usr/bin/printf %065d 7", TIMEOUT_UNSET, false,
       failed + "printed a password longer than 64 characters\n"},
      {"/bin/true", TIMEOUT_UNSET, false, failed + "printed no password\n"},
      {"/usr/bin/printf \\nlater\\n", TIMEOUT_UNSET, false, failed + "printed no password\n"},
      {"/usr/bin/printf a\\0b", TIMEOUT_UNSET, false, failed + "printed a NUL byte\n"},
      {"/bin/sh -c echo${IFS}pw;exit${IFS}3", TIMEOUT_UNSET, false,
       failed + "failed with status 3\n"},
      {"/bin/sh -c echo${IFS}pw;kill${IFS}-KILL${IFS}$$", TIMEOUT_UNSET, false,
       failed + "ended by signal 9\n"},
      {"/bin/sleep 30", 1, false, failed + "did not end within 1 seconds\n"},
      // The time-out holds also for a command that has closed its output.
      {"/bin/sh -c echo${IFS}pw;exec>&-;exec${IFS}sleep${IFS}30", 1, false,
       failed + "did not end within 1 seconds\n"},
      // A process left in the background holding the pipe does not hold
      // the run once the command itself has ended.
      {"/bin/sh -c echo${IFS}pw;sleep${IFS}4&", 3, true, "pw"},
      // No shell: its characters are the command's own.
      {"/usr/bin/printf %s a$HOME;b|c`d`", TIMEOUT_UNSET, true, "a$HOME;b|c`d`"},
      {"/nonexistent/pw", TIMEOUT_UNSET, false,
       cannot + "/nonexistent/pw: No such file or directory\n"},
      {"/etc/passwd", TIMEOUT_UNSET, false, cannot + "/etc/passwd: Permission denied\n"},
      // Endless output after the password does not hold the run: the pipe
      // is closed and the command ends by SIGPIPE.
      {"/usr/bin/yes pw", 0, false, failed + "ended by signal 13\n"},
  };
  for (const Case& c : cases) {
    HostRecord r;
    ASSERT_TRUE(r.servername.assign("mail.example"));
    ASSERT_TRUE(r.remotename.assign("fred"));
    ASSERT_TRUE(r.passcmd.assign(c.command));
    ASSERT_TRUE(r.password.assign("stale"));
    r.timeout = c.timeout;
    const auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    int status = run_password_command(r);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << c.command;
    EXPECT_EQ(status, c.ok ? ST_OK : ST_IOERR) << c.command;
    EXPECT_EQ(err, c.ok ? "" : c.want) << c.command;
    EXPECT_EQ(r.password, c.ok ? c.want : "") << c.command;
  }
}

// Neither the process that holds the password nor the command that
// printed it may leave it in a core file.
TEST(PasswordCommand, NoCoreFiles) {
  struct rlimit lim;
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &lim), 0);
  if (lim.rlim_max == 0) GTEST_SKIP() << "core files cannot be allowed here";
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &lim), 0);
  HostRecord r;
  ASSERT_TRUE(r.passcmd.assign("/bin/sh -c ulimit${IFS}-c"));
  EXPECT_EQ(run_password_command(r), ST_OK);
  EXPECT_EQ(r.password, "0");  // what the command itself was allowed
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &lim), 0);
  EXPECT_EQ(lim.rlim_cur, 0u);
}

}  // namespace
