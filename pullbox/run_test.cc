#include "run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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
      {0, P_POP3, "deliver %s %s",
       "h configuration invalid, the MDA command may hold one %s and doubled percent signs "
       "only\n"},
      {0, P_POP3, "deliver %d",
       "h configuration invalid, the MDA command may hold one %s and doubled percent signs "
       "only\n"},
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
