/*
 * Checks the helpers around the host record against fixed inputs: protocol names, merging of
 * defaults, command splitting, template expansion, the list and the text fields. In the expansion
 * tests with_mda builds a record, expand_mda fills its argument array, and words turns that array
 * into strings that can be compared. Records are locals of their tests, but the appending test
 * works on the shared hostlist and so empties it before and after.
 */
#include "host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Uses EXPECT because the ASSERT macros cannot stand in a function that returns a value. The
// record goes back unexpanded: expand_mda must run on the caller's copy, since its pointers refer
// to the buffer inside the record.
HostRecord with_mda(const char* tmpl, const char* local) {
  HostRecord r;
  EXPECT_TRUE(r.mda.assign(tmpl));
  EXPECT_TRUE(r.localname.assign(local));
  return r;
}

std::vector<std::string> words(const HostRecord& r) {
  std::vector<std::string> out;
  for (std::size_t i = 0; r.mda_argv[i] != nullptr; ++i) out.emplace_back(r.mda_argv[i]);
  return out;
}

TEST(ProtocolName, TableAndUnknown) {
  EXPECT_STREQ(protocol_name(P_AUTO), "auto");
  EXPECT_STREQ(protocol_name(P_POP2), "POP2");
  EXPECT_STREQ(protocol_name(P_POP3), "POP3");
  EXPECT_STREQ(protocol_name(P_IMAP), "IMAP");
  EXPECT_STREQ(protocol_name(P_APOP), "APOP");
  EXPECT_STREQ(protocol_name(P_RPOP), "RPOP");
  EXPECT_STREQ(protocol_name(1), "unknown?!?");
  EXPECT_STREQ(protocol_name(7), "unknown?!?");
  EXPECT_STREQ(protocol_name(-1), "unknown?!?");
}

TEST(MergeDefaults, FillsOnlyEmptyFields) {
  HostRecord r, from;
  ASSERT_TRUE(from.servername.assign("other"));
  ASSERT_TRUE(from.remotename.assign("fred"));
  ASSERT_TRUE(from.smtphost.assign("mx"));
  ASSERT_TRUE(r.smtphost.assign("mine"));
  from.keep = 1;
  from.port = 110;
  from.protocol = P_IMAP;
  from.active = 1;
  merge_defaults(r, from);
  EXPECT_EQ(r.remotename, "fred");
  EXPECT_EQ(r.smtphost, "mine");
  EXPECT_EQ(r.keep, 1);
  EXPECT_EQ(r.port, 110);
  EXPECT_EQ(r.protocol, P_IMAP);
  // The server name and the active mark stay the record's own, although both are set in from.
  EXPECT_TRUE(r.servername.empty());
  EXPECT_EQ(r.active, 0);

  HostRecord kept;
  kept.keep = 1;
  kept.port = 995;
  kept.protocol = P_POP3;
  // Merging from an empty record must not wipe what is set: a 0 there means nothing to give.
  merge_defaults(kept, HostRecord{});
  EXPECT_EQ(kept.keep, 1);
  EXPECT_EQ(kept.port, 995);
  EXPECT_EQ(kept.protocol, P_POP3);
}

// The settings that only entries naming them use merge as the others do;
// a password and a password command are one setting, tls and starttls one
// choice.
TEST(MergeDefaults, NewSettings) {
  HostRecord from;
  from.timeout = 60;
  from.tls = 1;
  from.uidl = 1;
  ASSERT_TRUE(from.cafile.assign("/ca"));
  ASSERT_TRUE(from.fingerprint.assign(std::string(64, 'f')));
  ASSERT_TRUE(from.passcmd.assign("/bin/pw"));

  HostRecord empty;
  merge_defaults(empty, from);
  EXPECT_EQ(empty.timeout, 60);
  EXPECT_EQ(empty.tls, 1);
  EXPECT_EQ(empty.uidl, 1);
  EXPECT_EQ(empty.cafile, "/ca");
  EXPECT_EQ(empty.fingerprint, std::string(64, 'f'));
  EXPECT_EQ(empty.passcmd, "/bin/pw");

  HostRecord own;
  own.timeout = 0;  // "none" is a setting, not a gap
  own.starttls = 1;
  ASSERT_TRUE(own.password.assign("pw"));
  merge_defaults(own, from);
  EXPECT_EQ(own.timeout, 0);
  // from has tls set, but own already chose starttls, so the pair counts as filled and tls stays
  // 0.
  EXPECT_EQ(own.tls, 0);
  EXPECT_EQ(own.starttls, 1);
  EXPECT_TRUE(own.passcmd.empty());
  EXPECT_EQ(own.password, "pw");

  HostRecord cmd;
  ASSERT_TRUE(cmd.passcmd.assign("/bin/mine"));
  HostRecord with_password;
  ASSERT_TRUE(with_password.password.assign("default"));
  merge_defaults(cmd, with_password);
  EXPECT_TRUE(cmd.password.empty());
  EXPECT_EQ(cmd.passcmd, "/bin/mine");

  HostRecord unset;
  merge_defaults(unset, HostRecord{});
  EXPECT_EQ(unset.timeout, TIMEOUT_UNSET);
  EXPECT_EQ(effective_timeout(unset), TIMEOUT_DEFAULT);
}

TEST(SplitCommand, AbsolutePathAndWords) {
  CommandWords w;
  ASSERT_EQ(split_command("/usr/bin/pass show  mail", w), CommandSplit::ok);
  EXPECT_STREQ(w.path, "/usr/bin/pass");
  std::vector<std::string> got;
  for (std::size_t i = 0; w.argv[i] != nullptr; ++i) got.emplace_back(w.argv[i]);
  EXPECT_EQ(got, (std::vector<std::string>{"pass", "show", "", "mail"}));
  for (const char* bad : {"pass show", "", " /bin/pw", "./pw", "~/pw"}) {
    EXPECT_EQ(split_command(bad, w), CommandSplit::not_absolute) << bad;
    // On the first pass w still holds the successful split above, so a null path shows that a
    // refusal clears it.
    EXPECT_EQ(w.path, nullptr);
  }
  std::string many = "/bin/pw";
  // The path and 30 words make 31, one more than fits beside the null entry.
  for (int i = 0; i < 30; ++i) many += " w";
  EXPECT_EQ(split_command(many, w), CommandSplit::too_many_words);
  EXPECT_EQ(split_command(std::string(MDA_BUFFER_MAX + 1, '/'), w), CommandSplit::too_long);
}

TEST(ExpandMda, WordSplitting) {
  struct Case {
    const char* tmpl;
    const char* local;
    const char* path;
    std::vector<std::string> argv;
  } cases[] = {
      {"/usr/bin/deliver -d %s", "fred", "/usr/bin/deliver", {"deliver", "-d", "fred"}},
      {"deliver  %s", "ann", "deliver", {"deliver", "", "ann"}},
      {" x", "ann", "", {"", "x"}},
      {"prog", "ann", "prog", {"prog"}},
      {"prog ", "ann", "prog", {"prog"}},
      {"prog  ", "ann", "prog", {"prog", ""}},
      {"/bin/sh -c cat>>/tmp/100%%", "ann", "/bin/sh", {"sh", "-c", "cat>>/tmp/100%"}},
  };
  // A relative path is accepted here, unlike in split_command. One trailing space merely ends
  // prog, while a second one ends an empty word. The >> stays inside its word because the template
  // is cut at white space alone.
  for (const Case& c : cases) {
    HostRecord r = with_mda(c.tmpl, c.local);
    ASSERT_EQ(expand_mda(r), MdaExpand::ok) << c.tmpl;
    ASSERT_NE(r.mda_path, nullptr);
    EXPECT_STREQ(r.mda_path, c.path) << c.tmpl;
    EXPECT_EQ(words(r), c.argv) << c.tmpl;
  }
}

TEST(ExpandMda, RefusesWhatWouldNotFit) {
  HostRecord r = with_mda("%s %s", "ann");
  EXPECT_EQ(expand_mda(r), MdaExpand::bad_directive);
  r = with_mda("prog %d", "ann");
  EXPECT_EQ(expand_mda(r), MdaExpand::bad_directive);
  r = with_mda("prog %", "ann");
  EXPECT_EQ(expand_mda(r), MdaExpand::bad_directive);
  EXPECT_EQ(r.mda_path, nullptr);

  std::string many;
  for (int i = 0; i < 30; ++i) many += "w ";
  many.pop_back();
  r = with_mda(many.c_str(), "ann");
  EXPECT_EQ(expand_mda(r), MdaExpand::ok);
  EXPECT_EQ(words(r).size(), 30u);
  many += " w";
  r = with_mda(many.c_str(), "ann");
  EXPECT_EQ(expand_mda(r), MdaExpand::too_many_words);

  // 257 template characters whose %s grows past the 259-character buffer.
  std::string big(250, 'x');
  // 250 letters, the space and the ten letters of the local name expand to 261 characters.
  big += " %s";
  r = with_mda(big.c_str(), "abcdefghij");
  EXPECT_EQ(expand_mda(r), MdaExpand::too_long);
  // This template has exactly the 257 characters that mda holds, and putting two letters in place
  // of %s keeps that length.
  big = std::string(255, 'x') + "%s";
  r = with_mda(big.c_str(), "ab");
  EXPECT_EQ(expand_mda(r), MdaExpand::ok);
  EXPECT_EQ(std::string(r.mda_path).size(), 257u);
}

TEST(AppendHost, LinksInCreationOrder) {
  hostlist = {};
  HostRecord t;
  ASSERT_TRUE(t.servername.assign("a"));
  HostRecord* a = append_host(t);
  EXPECT_EQ(hostlist.head, a);
  EXPECT_EQ(hostlist.tail, a);
  ASSERT_TRUE(t.servername.assign("b"));
  HostRecord* b = append_host(t);
  EXPECT_EQ(hostlist.head, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(hostlist.tail, b);
  EXPECT_EQ(b->next, nullptr);
  // Emptied before the records are freed, so that no later test can follow the list into freed
  // memory.
  hostlist = {};
  std::free(a);  // the program never frees records; the test does
  std::free(b);
}

TEST(FixedText, Capacities) {
  FixedText<4> t;
  EXPECT_TRUE(t.assign("abcd"));
  EXPECT_FALSE(t.assign("abcde"));
  EXPECT_EQ(t, "abcd");
  EXPECT_FALSE(t.assign_truncated("vwxyz"));
  EXPECT_EQ(t, "vwxy");
  t.clear();
  EXPECT_TRUE(t.append("ab"));
  // 2 + 3 characters exceed 4, so append refuses and adds nothing; the truncating form then takes
  // just cd. A partial first append would have left abab.
  EXPECT_FALSE(t.append("abc"));
  EXPECT_FALSE(t.append_truncated("cde"));
  EXPECT_EQ(t, "abcd");
}

}  // namespace
