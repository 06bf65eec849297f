// The record of delivered messages on the disk: what a later query reads
// back, what it forgets, the file's form, and the files it refuses.
#include "delivery/uid_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "rcfile/rc_test_util.h"

namespace {

using rctest::TempDir;

// Both keys are written by hand and lack the port field that record_account_key adds. That does no
// harm, since load compares the key as one whole string and parse asks only for printable
// characters and blanks. The "%" in KEY_B is the token form of an empty folder.
const std::string KEY_A = "IMAP mail.example fred INBOX fred";
const std::string KEY_B = "POP3 mail.example fred % fred";
const std::string HEADER = "pullbox delivery record 1\n";

// Gives an empty string for a missing file as well as for an empty one, so tests that care about
// the difference use access.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Loaded {
  bool ok;
  std::string err;
};

// Captures stderr around the load, so that a refusal's message can be compared word for word.
Loaded load(DeliveryRecord& r, const std::string& path, const std::string& key) {
  testing::internal::CaptureStderr();
  bool ok = r.load(path, key);
  return {ok, testing::internal::GetCapturedStderr()};
}

TEST(RecordEncode, TokensHoldNoBlankAndStayApart) {
  EXPECT_EQ(record_encode(""), "%");
  EXPECT_EQ(record_encode("000000016b27fdf6"), "000000016b27fdf6");
  // The blank (0x20), the newline and 0xff lie outside '!'..'~'. The percent sign is printable but
  // is escaped too, which keeps a literal "%" ("%25") apart from the empty value ("%").
  EXPECT_EQ(record_encode("a b%c\n\xff"), "a%20b%25c%0A%FF");
  EXPECT_NE(record_encode("%"), record_encode(""));
  HostRecord h;
  ASSERT_TRUE(h.servername.assign("mail.example"));
  ASSERT_TRUE(h.remotename.assign("fred"));
  ASSERT_TRUE(h.remotefolder.assign("Old Mail"));
  ASSERT_TRUE(h.localname.assign("ann"));
  EXPECT_EQ(record_account_key("IMAP", h, 143), "IMAP mail.example 143 fred Old%20Mail ann");
}

TEST(DeliveryRecordFile, LaterQueriesReadWhatWasAdded) {
  TempDir dir;
  std::string path = dir.file("rec");
  {
    DeliveryRecord r;
    ASSERT_TRUE(load(r, path, KEY_A).ok);
    r.set_scope("77");
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "reading creates nothing";
    // With no file open, sync goes through rewrite, which leaves out accounts without identities:
    // only the header is written, and the scope stays in memory.
    ASSERT_TRUE(r.sync());
    EXPECT_EQ(slurp(path), HEADER) << "created before anything is delivered";
    // The first add appends the account and scope lines along with its id, the second only "id 2".
    ASSERT_TRUE(r.add("1"));
    ASSERT_TRUE(r.add("2"));
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Wider permissions would make the next load refuse the record.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(access((path + ".new").c_str(), F_OK), -1);
  {
    DeliveryRecord r;
    ASSERT_TRUE(load(r, path, KEY_A).ok);
    // Setting the scope the file already holds changes nothing, so the last block still counts as
    // this account's and add("3") needs no new account line.
    r.set_scope("77");
    EXPECT_TRUE(r.contains("1"));
    EXPECT_TRUE(r.contains("2"));
    EXPECT_FALSE(r.contains("3"));
    ASSERT_TRUE(r.sync());
    ASSERT_TRUE(r.add("3"));  // appended to this account's block
  }
  std::string text = slurp(path);
  // The order of the ids is certain only because each was appended; a rewrite would write them in
  // the order of an unordered set.
  EXPECT_EQ(text, HEADER + "account " + KEY_A + "\nscope 77\nid 1\nid 2\nid 3\n");
}

TEST(DeliveryRecordFile, ForgettingRewritesAndKeepsOtherAccounts) {
  TempDir dir;
  std::string path = dir.file("rec");
  {
    DeliveryRecord a;
    ASSERT_TRUE(load(a, path, KEY_A).ok);
    a.set_scope("5");
    ASSERT_TRUE(a.add("10"));
    ASSERT_TRUE(a.add("11"));
  }
  {
    DeliveryRecord b;
    ASSERT_TRUE(load(b, path, KEY_B).ok);
    EXPECT_FALSE(b.contains("10"));
    // The file ends with the other account's block, so this append starts a new one. It has no
    // scope line because b never sets a scope.
    ASSERT_TRUE(b.add("x%25y"));
  }
  {
    DeliveryRecord a;
    ASSERT_TRUE(load(a, path, KEY_A).ok);
    a.set_scope("5");
    // Dropping "10" marks the file for rewriting. "12" is listed but not recorded, and retain does
    // not add it.
    a.retain({"11", "12"});
    ASSERT_TRUE(a.sync());
    EXPECT_FALSE(a.contains("10"));
    ASSERT_TRUE(a.add("12"));
  }
  std::string text = slurp(path);
  // A rewrite puts the other accounts first and its own block last, so KEY_B moves ahead of KEY_A
  // and "12" can follow as a single line.
  EXPECT_EQ(text, HEADER + "account " + KEY_B + "\nid x%25y\n" + "account " + KEY_A +
                      "\nscope 5\nid 11\nid 12\n");
  DeliveryRecord b;
  ASSERT_TRUE(load(b, path, KEY_B).ok);
  EXPECT_TRUE(b.contains("x%25y"));
}

TEST(DeliveryRecordFile, NewScopeForgetsTheOldOne) {
  TempDir dir;
  std::string path = dir.file("rec");
  {
    DeliveryRecord r;
    ASSERT_TRUE(load(r, path, KEY_A).ok);
    r.set_scope("100");
    ASSERT_TRUE(r.add("1"));
  }
  {
    DeliveryRecord r;
    ASSERT_TRUE(load(r, path, KEY_A).ok);
    r.set_scope("200");
    EXPECT_FALSE(r.contains("1"));
    ASSERT_TRUE(r.sync());
    ASSERT_TRUE(r.add("2"));
  }
  DeliveryRecord r;
  ASSERT_TRUE(load(r, path, KEY_A).ok);
  // Going back to scope 100 does not bring "1" back, as the sync under 200 removed it from the
  // file; "2" belongs to 200 and is cleared here.
  r.set_scope("100");
  EXPECT_FALSE(r.contains("1"));
  EXPECT_FALSE(r.contains("2"));
}

TEST(DeliveryRecordFile, AppendCutOffByACrashCountsAsNotRecorded) {
  TempDir dir;
  std::string torn = HEADER + "account " + KEY_B + "\nid a\nid b";
  // The last text is "pullbox d". Like the empty one it is a beginning of the header, so it loads
  // as an empty record.
  for (const std::string& text : {torn, std::string(""), HEADER.substr(0, 9)}) {
    std::string path = dir.write("rec", text);
    {
      DeliveryRecord r;
      ASSERT_TRUE(load(r, path, KEY_B).ok) << text;
      EXPECT_FALSE(r.contains("b"));
      // This add must rewrite the file: appended text would run on from the unfinished "id b"
      // line.
      ASSERT_TRUE(r.add("c"));
    }
    DeliveryRecord r;
    ASSERT_TRUE(load(r, path, KEY_B).ok) << text;
    EXPECT_EQ(r.contains("a"), text == torn);
    EXPECT_TRUE(r.contains("c"));
    EXPECT_FALSE(r.contains("b"));
    EXPECT_TRUE(slurp(path).ends_with("\n"));
  }
}

TEST(DeliveryRecordFile, DamagedFilesAreRefusedWithTheirLine) {
  TempDir dir;
  // Lines count from 1, the header being the first. An id before any account has no block to join,
  // a blank or "\r" cannot stand in an id, and the 5,000 character id exceeds LINE_MAX.
  struct Case {
    std::string text;
    int line;
  } cases[] = {
      {"pullbox delivery record 2\n", 1},
      {"something else entirely\n", 1},
      {HEADER + "id 1\n", 2},
      {HEADER + "account " + KEY_B + "\nid two words\n", 3},
      {HEADER + "account " + KEY_B + "\nuid 1\n", 3},
      {HEADER + "account " + KEY_B + "\nid \n", 3},
      {HEADER + "account " + KEY_B + "\nid a\r\n", 3},
      {HEADER + "account \n", 2},
      {HEADER + "account " + KEY_B + "\nid " + std::string(5000, 'x') + "\n", 3},
  };
  for (const Case& c : cases) {
    std::string path = dir.write("rec", c.text);
    DeliveryRecord r;
    Loaded got = load(r, path, KEY_B);
    EXPECT_FALSE(got.ok) << c.text;
    EXPECT_EQ(got.err, "pullbox: delivery record " + path + " is damaged at line " +
                           std::to_string(c.line) + "\n");
  }
}

TEST(DeliveryRecordFile, FilesNotPrivatelyTheUsersAreRefused) {
  TempDir dir;
  // The link's target is itself an acceptable record, so only the link can be the reason for the
  // refusal.
  std::string real = dir.write("real", HEADER);
  std::string link = dir.file("link");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  std::string open_to_all = dir.write("open", HEADER, 0644);
  std::string directory = dir.file("dir");
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {link, " must not be a symbolic link\n"},
      {open_to_all, " must have no more than -rw------- permissions\n"},
      {directory, ""},  // cannot be opened for writing, or is no regular file
  };
  for (const Case& c : cases) {
    DeliveryRecord r;
    Loaded got = load(r, c.path, KEY_B);
    EXPECT_FALSE(got.ok) << c.path;
    EXPECT_NE(got.err.find(c.path), std::string::npos) << got.err;
    // The directory's empty message matches any ending, so for it only the refusal and the path
    // are checked.
    EXPECT_TRUE(got.err.ends_with(c.message)) << got.err;
  }
  // Giving a file to another user takes root, so other users skip this part.
  if (geteuid() == 0) {
    std::string foreign = dir.write("foreign", HEADER);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    DeliveryRecord r;
    Loaded got = load(r, foreign, KEY_B);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.err, "pullbox: delivery record " + foreign + " must be owned by you\n");
  }
}

TEST(DeliveryRecordFile, WriteFailureIsReportedWithTheFile) {
  TempDir dir;
  std::string path = dir.file("no-such-dir/rec");
  DeliveryRecord r;
  // A missing directory gives the same ENOENT as a missing file, so the trouble shows only at the
  // first write.
  ASSERT_TRUE(load(r, path, KEY_B).ok);  // missing: nothing delivered yet
  for (bool adding : {false, true}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(adding ? r.add("1") : r.sync());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "pullbox: cannot write delivery record " + path +
                       ".new: No such file or directory\n");
  }
  // With no file open, add inserts the id before it rewrites, and must take it out again when that
  // fails.
  EXPECT_FALSE(r.contains("1"));
}

}  // namespace
