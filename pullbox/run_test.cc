#include "run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "delivery/mda_pipe.h"

namespace {

// Each test builds its own hostlist; the records are freed afterwards
// (the program itself never frees them).
class RunTest : public testing::Test {
 protected:
  void SetUp() override {
    hostlist = {};
    cmdline_record = HostRecord{};
    builtin_defaults = HostRecord{};
    ASSERT_TRUE(builtin_defaults.remotename.assign("login"));
    ASSERT_TRUE(builtin_defaults.smtphost.assign("localhost"));
    hosts_named = 0;
    defaults_record = nullptr;
    verbosity = V_NORMAL;
  }
  void TearDown() override {
    for (HostRecord* r : made_) std::free(r);
    made_.clear();
    hostlist = {};
  }

  HostRecord* add(const char* name, int skip = 0) {
    HostRecord t;
    EXPECT_TRUE(t.servername.assign(name));
    t.skip = skip;
    HostRecord* r = append_host(t);
    made_.push_back(r);
    return r;
  }

  std::vector<std::string> selected() {
    std::vector<std::string> out;
    for (HostRecord* r = hostlist.head; r != nullptr; r = r->next)
      if (is_selected(*r)) out.emplace_back(r->servername.c_str());
    return out;
  }

  int select(std::vector<std::string> names) {
    std::vector<char*> argv;
    for (std::string& n : names) argv.push_back(n.data());
    int st = select_hosts(static_cast<int>(argv.size()), argv.data());
    // Records created for unknown names are the test's to free as well.
    for (HostRecord* r = hostlist.head; r != nullptr; r = r->next)
      if (std::find(made_.begin(), made_.end(), r) == made_.end()) made_.push_back(r);
    return st;
  }

  std::vector<HostRecord*> made_;
};

TEST_F(RunTest, SelectionWithoutNamesSkipsSkippedHosts) {
  add("a");
  add("b", 1);
  ASSERT_EQ(select({}), ST_OK);
  EXPECT_EQ(hosts_named, 0);
  EXPECT_EQ(selected(), (std::vector<std::string>{"a"}));
}

TEST_F(RunTest, SelectionByNameAppendsUnknownHostsFromTheCommandLine) {
  add("a");
  add("b", 1);
  ASSERT_TRUE(cmdline_record.remotename.assign("cmd"));
  cmdline_record.keep = 1;
  ASSERT_EQ(select({"b", "new", "b", "B"}), ST_OK);
  EXPECT_EQ(hosts_named, 1);
  // b is selected although it is skipped; "B" is another host (case counts);
  // a name given twice selects one record.
  EXPECT_EQ(selected(), (std::vector<std::string>{"b", "new", "B"}));
  HostRecord* fresh = hostlist.head->next->next;
  EXPECT_EQ(fresh->servername, "new");
  EXPECT_EQ(fresh->remotename, "cmd");
  EXPECT_EQ(fresh->keep, 1);
  EXPECT_EQ(hostlist.tail->servername, "B");
}

TEST_F(RunTest, SelectionRefusesAServerNameTooLongForTheRecord) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(select({std::string(129, 'h')}), ST_SYNTAX);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("longer than 128"), std::string::npos);
  EXPECT_EQ(select({std::string(128, 'h')}), ST_OK);
}

TEST_F(RunTest, DefaultsEntryIsMergedAndTakenOut) {
  HostRecord* d = add("defaults");
  d->keep = 1;
  ASSERT_TRUE(d->smtphost.assign("mx"));
  add("a");
  HostRecord* b = add("b");
  ASSERT_TRUE(b->smtphost.assign("own"));
  ASSERT_EQ(select({}), ST_OK);
  ASSERT_EQ(apply_defaults_entry(), ST_OK);
  EXPECT_EQ(selected(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(hostlist.head->keep, 1);
  EXPECT_EQ(hostlist.head->smtphost, "mx");
  EXPECT_EQ(b->keep, 1);
  EXPECT_EQ(b->smtphost, "own");
  EXPECT_EQ(defaults_record, d);  // out of the list, still held
}

TEST_F(RunTest, DefaultsEntryAloneEmptiesTheList) {
  add("defaults");
  ASSERT_EQ(apply_defaults_entry(), ST_OK);
  EXPECT_EQ(hostlist.head, nullptr);
  EXPECT_EQ(hostlist.tail, nullptr);
}

TEST_F(RunTest, DefaultsEntryAnywhereButFirstIsAnError) {
  add("a");
  add("defaults");
  EXPECT_EQ(apply_defaults_entry(), ST_SYNTAX);
  TearDown();
  SetUp();
  add("defaults");
  add("defaults");
  EXPECT_EQ(apply_defaults_entry(), ST_SYNTAX);
}

TEST_F(RunTest, CompleteHostFillsDefaultsAndLocalName) {
  HostRecord* a = add("a");
  HostRecord* b = add("b");
  ASSERT_TRUE(b->localname.assign("lb"));
  ASSERT_TRUE(b->mda.assign("/usr/bin/deliver -d %s"));
  ASSERT_EQ(complete_host(*a), ST_OK);
  EXPECT_EQ(a->remotename, "login");
  EXPECT_EQ(a->localname, "login");
  EXPECT_EQ(a->smtphost, "localhost");
  EXPECT_EQ(a->protocol, P_AUTO);
  ASSERT_EQ(complete_host(*b), ST_OK);
  ASSERT_NE(b->mda_path, nullptr);
  EXPECT_STREQ(b->mda_path, "/usr/bin/deliver");
  EXPECT_STREQ(b->mda_argv[0], "deliver");
  EXPECT_STREQ(b->mda_argv[2], "lb");
}

TEST_F(RunTest, CompleteHostRefusesBadRecords) {
  struct Case {
    int port;
    int protocol;
    const char* mda;
    const char* message;
  } cases[] = {
      {-1, P_POP3, "", "h configuration invalid, port number cannot be negative"},
      {65536, P_IMAP, "", "h configuration invalid, port number cannot be above 65535"},
      {2000, P_RPOP, "", "h configuration invalid, can't do RPOP to an unprivileged port\n"},
      {1024, P_RPOP, "", "h configuration invalid, can't do RPOP to an unprivileged port\n"},
      // No path search is made: a program that is not an absolute path
      // could never run.
      {0, P_POP3, "deliver %s",
       "h configuration invalid, the MDA program 'deliver' is not an absolute path\n"},
      {0, P_POP3, "./deliver -d %s",
       "h configuration invalid, the MDA program './deliver' is not an absolute path\n"},
      {0, P_POP3, " /bin/deliver",
       "h configuration invalid, the MDA program '' is not an absolute path\n"},
      {0, P_POP3,
       "a a a a a a a a a a a a a a a a a a a a a a a a a a a a a a a",
       "h configuration invalid, the MDA command has more than 30 words\n"},
  };
  for (const Case& c : cases) {
    HostRecord r;
    ASSERT_TRUE(r.servername.assign("h"));
    r.port = c.port;
    r.protocol = c.protocol;
    ASSERT_TRUE(r.mda.assign(c.mda));
    testing::internal::CaptureStderr();
    EXPECT_EQ(complete_host(r), ST_SYNTAX) << c.message;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
  // An expansion longer than the buffer: 250 characters and a long local name.
  HostRecord r;
  ASSERT_TRUE(r.servername.assign("h"));
  ASSERT_TRUE(r.localname.assign(std::string(32, 'l')));
  ASSERT_TRUE(r.mda.assign(std::string(240, 'x') + " %s"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(complete_host(r), ST_SYNTAX);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "h configuration invalid, the expanded MDA command is longer than 259 characters\n");

  // Templates that expand_mda takes by the letter pass.
  for (const char* tmpl : {"/bin/d -d %s --to=%s", "/bin/d 100% %x"}) {
    HostRecord ok;
    ASSERT_TRUE(ok.servername.assign("h"));
    ASSERT_TRUE(ok.mda.assign(tmpl));
    EXPECT_EQ(complete_host(ok), ST_OK) << tmpl;
  }

  // The limits themselves pass: RPOP on a privileged port or the default.
  for (int port : {0, 1023, 65535}) {
    HostRecord ok;
    ASSERT_TRUE(ok.servername.assign("h"));
    ok.port = port;
    ok.protocol = port == 65535 ? P_POP3 : P_RPOP;
    EXPECT_EQ(complete_host(ok), ST_OK) << port;
  }
}

// The TLS settings, uidl and passcmd as start-up refuses them, naming the
// host; in a build without TLS every TLS setting is refused.
TEST_F(RunTest, CompleteHostChecksTheNewSettings) {
  struct Case {
    const char* name;
    void (*set)(HostRecord&);
    const char* message;  // null: accepted
    bool needs_tls;       // a TLS setting: refused as such without TLS
  } cases[] = {
      {"tls", [](HostRecord& r) { r.tls = 1; }, nullptr, true},
      {"starttls_imap", [](HostRecord& r) { r.starttls = 1; r.protocol = P_IMAP; }, nullptr, true},
      {"cafile", [](HostRecord& r) { r.tls = 1; (void)r.cafile.assign("/ca"); }, nullptr, true},
      {"both", [](HostRecord& r) { r.tls = r.starttls = 1; },
       "h configuration invalid, tls and starttls cannot be used together\n", true},
      {"pop2_tls", [](HostRecord& r) { r.tls = 1; r.protocol = P_POP2; },
       "h configuration invalid, POP2 has neither tls nor starttls\n", true},
      {"pop2_starttls", [](HostRecord& r) { r.starttls = 1; r.protocol = P_POP2; },
       "h configuration invalid, POP2 has neither tls nor starttls\n", true},
      {"fingerprint_alone", [](HostRecord& r) { (void)r.fingerprint.assign(std::string(64, 'a')); },
       "h configuration invalid, cafile and fingerprint need tls or starttls\n", true},
      {"uidl", [](HostRecord& r) { r.uidl = 1; r.protocol = P_IMAP; }, nullptr, false},
      {"pop2_uidl", [](HostRecord& r) { r.uidl = 1; r.protocol = P_POP2; },
       "h configuration invalid, POP2 has no message IDs for uidl\n", false},
      {"timeout", [](HostRecord& r) { r.timeout = 0; }, nullptr, false},
      {"passcmd", [](HostRecord& r) { (void)r.passcmd.assign("/usr/bin/pass show x"); }, nullptr,
       false},
      {"passcmd_relative", [](HostRecord& r) { (void)r.passcmd.assign("pass show x"); },
       "h configuration invalid, the password command must begin with an absolute path\n", false},
      {"passcmd_words",
       [](HostRecord& r) { (void)r.passcmd.assign("/p" + std::string(30 * 2, ' ')); },
       "h configuration invalid, the password command has more than 30 words\n", false},
      {"passcmd_and_password",
       [](HostRecord& r) { (void)r.passcmd.assign("/bin/pw"); (void)r.password.assign("x"); },
       "h configuration invalid, password and passcmd cannot be used together\n", false},
  };
#ifdef PULLBOX_WITH_TLS
  const bool with_tls = true;
#else
  const bool with_tls = false;
#endif
  for (const Case& c : cases) {
    HostRecord r;
    ASSERT_TRUE(r.servername.assign("h"));
    c.set(r);
    std::string want = c.message ? c.message : "";
    if (c.needs_tls && !with_tls)
      want = "h configuration invalid, this pullbox was built without TLS (tls, starttls, "
             "cafile, fingerprint)\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(complete_host(r), want.empty() ? ST_OK : ST_SYNTAX) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), want) << c.name;
  }
}

// Before a run (not under -V) the MDA program must be an executable file.
TEST_F(RunTest, MdaProgramMustBeExecutable) {
  struct {
    const char* tmpl;
    bool ok;
  } cases[] = {
      {"/bin/true %s", true}, {"/nonexistent/deliver", false}, {"/etc/passwd", false},
      {"/tmp", false},
  };
  for (const auto& c : cases) {
    HostRecord r;
    ASSERT_TRUE(r.servername.assign("h"));
    ASSERT_TRUE(r.mda.assign(c.tmpl));
    ASSERT_EQ(complete_host(r), ST_OK) << c.tmpl;
    testing::internal::CaptureStderr();
    EXPECT_EQ(check_mda_program(r), c.ok ? ST_OK : ST_SYNTAX) << c.tmpl;
    std::string err = testing::internal::GetCapturedStderr();
    if (c.ok)
      EXPECT_EQ(err, "");
    else
      EXPECT_EQ(err, std::string("h configuration invalid, the MDA program ") + r.mda_path +
                         " is not an executable file\n");
  }
  HostRecord smtp;
  EXPECT_EQ(check_mda_program(smtp), ST_OK);
}

TEST_F(RunTest, LockfilePathFromTmpdirHostAndLogin) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  const char* saved_login = login_name;
  login_name = "fred";
  char buf[LOCKFILE_PATH_MAX + 1];
  setenv("TMPDIR", "/var/tmp/x", 1);
  ASSERT_TRUE(build_lockfile_path(buf, sizeof buf));
  EXPECT_EQ(std::string(buf), std::string("/var/tmp/x/pullbox-") + host + "-fred");
  unsetenv("TMPDIR");
  ASSERT_TRUE(build_lockfile_path(buf, sizeof buf));
  EXPECT_EQ(std::string(buf), std::string("/tmp/pullbox-") + host + "-fred");
  setenv("TMPDIR", std::string(1020, 'd').c_str(), 1);
  EXPECT_FALSE(build_lockfile_path(buf, sizeof buf));
  unsetenv("TMPDIR");
  login_name = saved_login;
}

TEST_F(RunTest, QueryOfAnUnknownProtocolCode) {
  HostRecord r;
  ASSERT_TRUE(r.servername.assign("h"));
  for (int code : {1, 7, -3}) {
    r.protocol = code;
    testing::internal::CaptureStderr();
    EXPECT_EQ(query_host(r), ST_PROTOCOL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pullbox: unsupported protocol selected.\n");
  }
}

// A loopback port on which nothing listens.
int closed_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  close(s);
  return ntohs(a.sin_port);
}

// The automatic protocol tries IMAP, POP3 and POP2; an entry that asks for
// TLS never falls back to POP2, which has none.
TEST_F(RunTest, AutoProtocolWithTlsStopsBeforePop2) {
#if PULLBOX_WITH_TLS
  for (int tls : {0, 1}) {
#else
  // Without TLS such an entry never gets this far (start-up refuses it).
  for (int tls : {0}) {
#endif
    HostRecord r;
    ASSERT_TRUE(r.servername.assign("127.0.0.1"));
    ASSERT_TRUE(r.remotename.assign("fred"));
    ASSERT_TRUE(r.password.assign("pw"));
    r.port = closed_port();
    r.tls = tls;
    verbosity = V_VERBOSE;
    testing::internal::CaptureStderr();
    EXPECT_EQ(query_host(r), ST_SOCKET);
    std::string err = testing::internal::GetCapturedStderr();
    verbosity = V_NORMAL;
    EXPECT_NE(err.find("(protocol IMAP)"), std::string::npos) << err;
    EXPECT_NE(err.find("(protocol POP3)"), std::string::npos) << err;
    EXPECT_EQ(err.find("(protocol POP2)") != std::string::npos, tls == 0) << err;
    EXPECT_EQ(r.protocol, P_AUTO);
  }
}

TEST(ReadLockPid, OnlyAPositiveNumber) {
  struct {
    const char* content;
    pid_t pid;
  } cases[] = {
      {"4242", 4242}, {" 17\n", 17}, {"1", 1},
      {"", 0},        {"0", 0},       {"-1", 0},  {"-4242", 0},  {"+5", 0},
      {"12abc", 0},   {"12 34", 0},   {"abc", 0}, {"2147483648", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::fputs(c.content, f);
    std::fflush(f);
    int fd = fileno(f);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(read_lock_pid(fd), c.pid) << '"' << c.content << '"';
    std::fclose(f);
  }
  // Far more text than a process ID.
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs(std::string(100, '7').c_str(), f);
  std::fflush(f);
  ASSERT_EQ(lseek(fileno(f), 0, SEEK_SET), 0);
  EXPECT_EQ(read_lock_pid(fileno(f)), 0);
  std::fclose(f);
}

// The process ID of a process that has ended and been collected.
pid_t gone_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

void write_file(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
}

std::string read_file(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "r")) {
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    std::fclose(f);
  }
  return text;
}

// Writes this process's lock file as a run that found the lock free does:
// created exclusively.  True when it is this process's now.
bool take_lock(const std::string& path) {
  const std::string mine = std::to_string(getpid());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, mine.data(), mine.size()) == static_cast<ssize_t>(mine.size());
  close(fd);
  return ok;
}

// Two starts find the same stale lock.  The slower one has judged it
// stale and is about to remove it when the faster one looks: whichever
// order their steps take, one of them runs and the other finds the lock
// busy; neither removes the lock file that the other has written.
TEST(LockIsFree, TwoStartsOnOneStaleLockGiveOneRun) {
  char tmpl[] = "/tmp/pbstale-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string lock = std::string(tmpl) + "/lock";
  write_file(lock, std::to_string(gone_pid()));

  int ready[2], result[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(result), 0);
  pid_t slower = fork();
  if (slower == 0) {
    verbosity = V_SILENT;
    HeldLock held;
    char won = 'n';
    if (hold_stale_lock(lock.c_str(), held) == LockState::held) {
      if (write(ready[1], "x", 1) != 1) _exit(1);
      usleep(300 * 1000);  // the faster start looks meanwhile
      if (remove_held_lock(lock.c_str(), held) == LockState::removed && take_lock(lock))
        won = 'y';
    } else if (write(ready[1], "x", 1) != 1) {
      _exit(1);
    }
    if (write(result[1], &won, 1) != 1) _exit(1);
    for (;;) pause();  // a running instance
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  testing::internal::CaptureStderr();
  const bool faster_runs = lock_is_free(lock.c_str()) && take_lock(lock);
  testing::internal::GetCapturedStderr();
  char slower_won = '?';
  EXPECT_EQ(read(result[0], &slower_won, 1), 1);
  const std::string held = read_file(lock);
  kill(slower, SIGKILL);
  waitpid(slower, nullptr, 0);
  unlink(lock.c_str());
  rmdir(tmpl);
  for (int fd : {ready[0], ready[1], result[0], result[1]}) close(fd);

  // Exactly one runs, and the lock file is its own.
  EXPECT_NE(slower_won == 'y', faster_runs);
  EXPECT_EQ(held, std::to_string(faster_runs ? getpid() : slower));
}

TEST(LockIsFree, StaleFileRemovedOthersKept) {
  char tmpl[] = "/tmp/pbstale-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string lock = std::string(tmpl) + "/lock";
  const std::string gone = std::to_string(gone_pid());
  struct Case {
    std::string content;
    bool free;
  } cases[] = {
      {gone, true},
      {std::to_string(getppid()), false},
      {"", false},
      {"not a number", false},
  };
  EXPECT_TRUE(lock_is_free(lock.c_str()));  // no file at all
  for (const Case& k : cases) {
    write_file(lock, k.content);
    testing::internal::CaptureStderr();
    EXPECT_EQ(lock_is_free(lock.c_str()), k.free) << k.content;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(access(lock.c_str(), F_OK) != 0, k.free) << k.content;
    EXPECT_EQ(err, k.free ? "pullbox: removed the stale lock file " + lock + " of process " + gone +
                                ", which is gone\n"
                          : "")
        << k.content;
  }
  // The process ID of this very process (the lock outlived a restart).
  write_file(lock, std::to_string(getpid()));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(lock_is_free(lock.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "pullbox: removed the stale lock file " + lock + " of process " +
                std::to_string(getpid()) + ", which is gone\n");

  // A stale file that someone keeps locked (a read lock needs read access
  // only) is busy after a moment; the start does not wait for ever.
  write_file(lock, gone);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t reader = fork();
  if (reader == 0) {
    int fd = open(lock.c_str(), O_RDONLY);
    struct flock shared {};
    shared.l_type = F_RDLCK;
    shared.l_whence = SEEK_SET;
    if (fd < 0 || fcntl(fd, F_SETLK, &shared) != 0 || write(ready[1], "x", 1) != 1) _exit(1);
    for (;;) pause();
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(lock_is_free(lock.c_str()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(read_file(lock), gone);
  kill(reader, SIGKILL);
  waitpid(reader, nullptr, 0);
  close(ready[0]);
  close(ready[1]);

  // A link to a stale file is neither followed nor removed.
  unlink(lock.c_str());
  write_file(lock + ".target", gone);
  ASSERT_EQ(symlink((lock + ".target").c_str(), lock.c_str()), 0);
  EXPECT_FALSE(lock_is_free(lock.c_str()));
  EXPECT_EQ(read_file(lock + ".target"), gone);
  unlink(lock.c_str());
  unlink((lock + ".target").c_str());
  rmdir(tmpl);
}

// terminate_run ends the process: each case runs in a child of its own.
class TerminateRun : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pbterm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    lock_ = dir_ + "/lock";
    int fd = open(lock_.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  void TearDown() override {
    unlink(lock_.c_str());
    rmdir(dir_.c_str());
  }
  bool lock_exists() const { return access(lock_.c_str(), F_OK) == 0; }
  std::string dir_, lock_;
};

TEST_F(TerminateRun, SignalPathMessageLockRemovalAndLastStatus) {
  EXPECT_EXIT(
      {
        lockfile_path = lock_.c_str();
        lockfile_held = 1;
        last_status = ST_NOMAIL;
        terminate_run(15);
      },
      testing::ExitedWithCode(1), "^terminated with signal 15\n$");
  EXPECT_FALSE(lock_exists());
}

TEST_F(TerminateRun, NormalPathIsSilentAndKeepsAForeignLock) {
  // A lock file this run did not create stays; status -1 reads 255.
  EXPECT_EXIT(
      {
        lockfile_path = lock_.c_str();
        lockfile_held = 0;
        last_status = -1;
        terminate_run(0);
      },
      testing::ExitedWithCode(255), "^$");
  EXPECT_TRUE(lock_exists());
}

TEST_F(TerminateRun, StopsAndCollectsTheMdaBeingWritten) {
  // Were the MDA not killed, the wait for it would never end.
  EXPECT_EXIT(
      {
        pid_t child = fork();
        if (child == 0) {
          for (;;) pause();
        }
        mda_child_pid = child;
        lockfile_path = nullptr;
        last_status = ST_IOERR;
        terminate_run(1);
      },
      testing::ExitedWithCode(6), "terminated with signal 1\n");
}

}  // namespace
