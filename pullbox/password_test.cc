#include "password.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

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

}  // namespace
