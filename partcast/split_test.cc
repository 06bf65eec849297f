/*
 * Calls the settings parser, the date and node-name helpers and the part writer directly and
 * compares exact results, down to the wording of messages. Parser cases go through parse(), which
 * builds an argument vector, captures what is written to the error stream and copies the results
 * out before their storage goes. Part-writer cases share a fixture with a fresh directory, a small
 * set of scanned headers and a context that each test adjusts before calling write_part. The
 * written files are then read back as raw bytes.
 */
#include "split.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "captured_stream.h"

namespace {

// The outcome of one parse() call. Null pointers become marker strings, so an absent option cannot
// be mistaken for an empty one.
struct Parsed {
  bool ok;
  Settings s;
  std::string errors;
  // Copies: the settings point into argv, which does not outlive parse().
  std::string prefix;
  std::string id_suffix;  // "<none>" when absent
  std::string input;      // "<stdin>" when absent
};

Parsed parse(std::vector<std::string> args, const char* splitsize = nullptr,
             const char* tmpdir = nullptr) {
  // The program name goes in before any pointer is taken, because inserting into the vector can
  // move the strings and leave earlier data() pointers dangling.
  args.insert(args.begin(), "partcast");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // A real argv ends in a null pointer. It is not counted in argc, which is why the call passes
  // args.size() rather than argv.size().
  argv.push_back(nullptr);
  Parsed p;
  ByteBuffer storage;
  Captured err;
  p.ok = parse_settings(static_cast<int>(args.size()), argv.data(), splitsize, tmpdir, p.s,
                        storage, err.file());
  p.errors = err.text();
  p.prefix = p.s.prefix ? p.s.prefix : "";
  p.id_suffix = p.s.id_suffix ? p.s.id_suffix : "<none>";
  p.input = p.s.input_path ? p.s.input_path : "<stdin>";
  // The targets of these pointers end with this function, so they are cleared once copied and no
  // test can follow them.
  p.s.prefix = p.s.id_suffix = p.s.input_path = nullptr;
  return p;
}

TEST(ParseDecimal, ReadsLikeAtoiWithinIntRange) {
  EXPECT_EQ(parse_decimal("30000"), 30000);
  EXPECT_EQ(parse_decimal("  -5"), -5);
  EXPECT_EQ(parse_decimal("abc"), 0);
  EXPECT_EQ(parse_decimal("25000x"), 25000);
  // Twenty digits do not fit a 64-bit long either, so the clamp must also hold when the conversion
  // itself overflows.
  EXPECT_EQ(parse_decimal("99999999999999999999"), 2147483647);
  EXPECT_EQ(parse_decimal("-99999999999999999999"), -2147483648L);
}

TEST(ParseSettings, DefaultsAndOptionsInAnyOrder) {
  Parsed p = parse({});
  ASSERT_TRUE(p.ok);
  EXPECT_FALSE(p.s.deliver);
  EXPECT_EQ(p.s.splitsize, 250000);
  EXPECT_EQ(p.prefix, "/tmp/split.");
  EXPECT_EQ(p.input, "<stdin>");
  EXPECT_EQ(p.id_suffix, "<none>");

  // The file name may come before the options, and -verbose and -dx count as -v and -d. The
  // options that take a value find it in the next argument.
  p = parse({"msg", "-verbose", "-s", "30000", "-dx", "-i", "suf", "-p", "/x/y."});
  ASSERT_TRUE(p.ok) << p.errors;
  EXPECT_TRUE(p.s.deliver);
  EXPECT_TRUE(p.s.verbose);
  EXPECT_EQ(p.s.splitsize, 30000);
  EXPECT_EQ(p.id_suffix, "suf");
  EXPECT_EQ(p.prefix, "/x/y.");
  EXPECT_EQ(p.input, "msg");
  EXPECT_EQ(p.errors, "");
}

TEST(ParseSettings, SmallSplitSizesBecomeTheMinimum) {
  // Each value parses below 20000, abc as 0. The size is raised with a notice and parsing still
  // succeeds.
  for (const char* v : {"5000", "-5", "0", "abc"}) {
    Parsed p = parse({"-s", v});
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.s.splitsize, 20000) << v;
    EXPECT_EQ(p.errors, "partcast: Using minimum splitsize of 20000\n");
  }
  // The limit itself is accepted without a notice.
  Parsed p = parse({"-s", "20000"});
  EXPECT_EQ(p.s.splitsize, 20000);
  EXPECT_EQ(p.errors, "");
}

TEST(ParseSettings, EnvironmentComesFirst) {
  // A bad environment value is dropped in favour of the default 250000, not raised to 20000 as
  // with -s. The message shows the parsed number, so abc appears as 0.
  Parsed p = parse({}, "abc");
  EXPECT_EQ(p.s.splitsize, 250000);
  EXPECT_EQ(p.errors, "Ignoring SPLITSIZE environment variable of 0 -- the minimum value is 20000\n");
  p = parse({}, "19999");
  EXPECT_EQ(p.errors,
            "Ignoring SPLITSIZE environment variable of 19999 -- the minimum value is 20000\n");
  p = parse({}, "40000");
  EXPECT_EQ(p.s.splitsize, 40000);
  p = parse({"-s", "50000"}, "40000");
  EXPECT_EQ(p.s.splitsize, 50000);

  EXPECT_EQ(parse({}, nullptr, "/var/tmp/me").prefix, "/var/tmp/me/split.");
  EXPECT_EQ(parse({}, nullptr, "").prefix, "/split.");
  // A prefix given with -p is used exactly as written, without the "split." that is added to a
  // directory from the environment.
  EXPECT_EQ(parse({"-p", "/q/"}, nullptr, "/var/tmp").prefix, "/q/");
}

TEST(ParseSettings, UsageErrors) {
  // An unknown option, a lone dash, options whose value is missing at the end, and two file names,
  // also with an option between them.
  const std::vector<std::vector<std::string>> bad = {
      {"-x"}, {"-"}, {"-s"}, {"-d", "-i"}, {"-p"}, {"one", "two"}, {"-d", "a", "-v", "b"},
  };
  for (const auto& args : bad) {
    Parsed p = parse(args);
    EXPECT_FALSE(p.ok) << args[0];
    EXPECT_EQ(p.errors,
              "Usage:  partcast [-d] [-v] [-s splitsize] [-i id-suffix] [-p prefix] [file-name]\n");
  }
}

TEST(FormatDateLine, UtcWithAFixedZone) {
  char line[80];
  format_date_line(0, line, sizeof line);
  EXPECT_STREQ(line, "Date: Thu, 01 Jan 1970 00:00:00 +0000 (GMT)\n");
  format_date_line(1709210096, line, sizeof line);  // 2024-02-29 12:34:56 UTC
  EXPECT_STREQ(line, "Date: Thu, 29 Feb 2024 12:34:56 +0000 (GMT)\n");
  // The last second of a year: any zone offset ahead of UTC would move the day, month and year.
  format_date_line(1735689599, line, sizeof line);  // 2024-12-31 23:59:59 UTC
  EXPECT_STREQ(line, "Date: Tue, 31 Dec 2024 23:59:59 +0000 (GMT)\n");
}

TEST(SiteName, IsTheNodeNameAndStaysTheSame) {
  // The copy makes the later check compare the text, not just a pointer with itself.
  std::string first = site_name();
  EXPECT_FALSE(first.empty());
  EXPECT_LE(first.size(), 64u);
  EXPECT_EQ(first, site_name());
}

// Part files in a directory of the test's own.
class PartFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/partcast-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    prefix_ = dir_ + "/p.";
    ASSERT_TRUE(scan_.outer.make(64));
    scan_.outer.append("To: x@y\n");
    // The leading space is kept in the output, hence the two spaces after "Subject:" in the
    // expected headers.
    scan_.subject.assign_truncated(" s");
    // The context borrows prefix_ and scan_, so both must stay alive and prefix_ unchanged while
    // it is in use.
    ctx_.prefix = prefix_.c_str();
    ctx_.headers = &scan_;
    ctx_.partial_id = "1.2.3.site";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string read(const std::string& name) {
    std::string out;
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) return "<missing>";
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
  }

  std::string dir_, prefix_;
  HeaderScan scan_;
  PartContext ctx_;
};

TEST_F(PartFiles, CreatesPrivateFilesAndOverwritesOwnOnes) {
  // With a total of 1 the text is written without part headers, so file contents can be compared
  // with it directly, even for number 2.
  ctx_.total = 1;
  // With an empty mask, the mode 0600 can only come from write_part itself.
  mode_t old = umask(0);
  Captured err;
  ASSERT_TRUE(write_part(ctx_, 1, "whole message\n", err.file()));
  struct stat st;
  ASSERT_EQ(stat((prefix_ + "1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An own file left from an earlier run is truncated and made private.
  std::string two = prefix_ + "2";
  int fd = open(two.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // The old 20 bytes are longer than the 4 new ones, so a missing truncation would leave a visible
  // tail.
  ASSERT_EQ(write(fd, "old old old old old\n", 20), 20);
  close(fd);
  ASSERT_TRUE(write_part(ctx_, 2, "new\n", err.file()));
  umask(old);
  EXPECT_EQ(read(two), "new\n");
  ASSERT_EQ(stat(two.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(err.text(), "");
}

TEST_F(PartFiles, NeverWritesThroughALinkOrIntoAPipe) {
  ctx_.total = 1;
  std::string target = dir_ + "/victim";
  std::FILE* f = std::fopen(target.c_str(), "w");
  std::fputs("precious\n", f);
  std::fclose(f);
  ASSERT_EQ(symlink(target.c_str(), (prefix_ + "1").c_str()), 0);
  ASSERT_EQ(link(target.c_str(), (prefix_ + "2").c_str()), 0);
  // Nobody reads this FIFO, so a plain blocking open for writing would hang the test instead of
  // failing.
  ASSERT_EQ(mkfifo((prefix_ + "3").c_str(), 0600), 0);
  for (long n : {1L, 2L, 3L}) {
    Captured err;
    EXPECT_FALSE(write_part(ctx_, n, "mail\n", err.file()));
    EXPECT_EQ(err.text(), "partcast: Can't open " + prefix_ + std::to_string(n) + " for writing\n");
  }
  EXPECT_EQ(read(target), "precious\n");
}

TEST_F(PartFiles, RefusesANameTooLongForItsBuffer) {
  // The prefix alone is longer than PART_FILE_NAME_MAX, yet the message must still give the whole
  // name.
  std::string longprefix = dir_ + "/" + std::string(1000, 'a');
  ctx_.prefix = longprefix.c_str();
  Captured err;
  EXPECT_FALSE(write_part(ctx_, 7, "x", err.file()));
  EXPECT_EQ(err.text(), "partcast: Can't open " + longprefix + "7 for writing\n");
}

TEST_F(PartFiles, PartHeadersInOrder) {
  ASSERT_TRUE(scan_.references.make(16));
  scan_.references.append("<id@x>");
  ctx_.total = 3;
  ctx_.id_suffix = "sfx";
  Captured err;
  // The explicit length of 6 carries the zero byte through; taken as a C string, the text would
  // end after "sl".
  ASSERT_TRUE(write_part(ctx_, 2, std::string_view("sl\0ce\n", 6), err.file()));
  std::string got = read(prefix_ + "2");
  // The date line depends on the clock, so the headers before and after it are compared
  // separately.
  std::size_t date = got.find("Date: ");
  ASSERT_NE(date, std::string::npos);
  std::size_t date_end = got.find('\n', date) + 1;
  EXPECT_EQ(got.substr(0, date), "To: x@y\nReferences: <id@x>\n");
  EXPECT_EQ(got.substr(date_end),
            std::string("Message-Id: <2.1.2.3.site.sfx>\n"
                        "Subject:  s (part 2 of 3)\n"
                        "Content-type: message/partial; id=\"1.2.3.site\"; number=2; total=3\n"
                        "MIME-Version: 1.0\n\n") +
                std::string("sl\0ce\n", 6));

  // A total of -1 means the count is not known: the subject says "of several" and the total
  // parameter is left out. Without an id suffix there is no Message-Id line.
  ctx_.total = -1;
  ctx_.id_suffix = nullptr;
  scan_.references = ByteBuffer();
  ASSERT_TRUE(write_part(ctx_, 1, "", err.file()));
  got = read(prefix_ + "1");
  date_end = got.find('\n', got.find("Date: ")) + 1;
  EXPECT_EQ(got.substr(date_end),
            "Subject:  s (part 1 of several)\n"
            "Content-type: message/partial; id=\"1.2.3.site\"; number=1\n"
            "MIME-Version: 1.0\n\n");
}

TEST_F(PartFiles, FailedSubmissionNamesThePart) {
  ctx_.deliver = true;
  // The command reads all its input before failing, so the failure shows in its exit status and
  // not as a broken pipe.
  ctx_.command = "cat >/dev/null; exit 3";
  ctx_.total = 5;
  Captured err;
  EXPECT_FALSE(write_part(ctx_, 4, "text\n", err.file()));
  EXPECT_EQ(err.text(),
            "partcast: Delivery of part 4 failed\n  (previous 3 parts may have succeeded)\n");
  // Part 1 has no predecessors, so the line about previous parts is left out.
  Captured err1;
  EXPECT_FALSE(write_part(ctx_, 1, "text\n", err1.file()));
  EXPECT_EQ(err1.text(), "partcast: Delivery of part 1 failed\n");
  ctx_.command = "cat >/dev/null";
  Captured ok;
  EXPECT_TRUE(write_part(ctx_, 2, "text\n", ok.file()));
  EXPECT_EQ(ok.text(), "");
}

}  // namespace
