// The grammar through real files: which texts it accepts, where it stops,
// what the error line says, and the trace.
#include "rcfile/parser.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

#include "rcfile/rc_test_util.h"

namespace {

using rctest::Load;
using rctest::TempDir;

// The trace with each "(line M)" of a "Reducing via rule R" line replaced
// by "(line N)"; the grammar line of every rule seen goes into lines.
std::string mask_rule_lines(const std::string& trace, std::map<int, int>& lines) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t r = trace.find("Reducing via rule ", at);
    if (r == std::string::npos) break;
    r += 18;
    std::size_t open = trace.find(" (line ", r);
    std::size_t close = trace.find(')', open);
    lines[std::stoi(trace.substr(r, open - r))] = std::stoi(trace.substr(open + 7, close - open - 7));
    out += trace.substr(at, open - at) + " (line N";
    at = close;
  }
  return out + trace.substr(at);
}

TEST(ParserTables, GrammarIsLalr1) {
  EXPECT_EQ(parser_conflict_count(), 0);
  EXPECT_GT(parser_state_count(), 0);
}

struct Case {
  const char* name;
  const char* input;
  int records;          // records in the hostlist afterwards
  const char* error;    // the error line after "<file> ", or "" when accepted
};

// A failing case names itself rather than showing its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Grammar : public testing::TestWithParam<Case> {};

TEST_P(Grammar, AcceptsOrStops) {
  const Case& c = GetParam();
  TempDir dir;
  cmdline_record = HostRecord{};
  std::string path = dir.write("rc", c.input);
  Load r = rctest::load_file(path);
  if (*c.error == '\0') {
    EXPECT_EQ(r.status, ST_OK);
    EXPECT_EQ(r.diag, "");
  } else {
    EXPECT_EQ(r.status, ST_SYNTAX);
    EXPECT_EQ(r.diag, path + " " + c.error + "\n");
  }
  EXPECT_EQ(r.hosts.size(), static_cast<std::size_t>(c.records));
}

INSTANTIATE_TEST_SUITE_P(
    Files, Grammar,
    testing::Values(
        Case{"empty", "", 0, ""},
        Case{"blank_lines_and_comments", "\n\n# nothing here\n   \n# last", 0, ""},
        Case{"options_only", "server alpha keep", 1, ""},
        Case{"clauses_only", "server a user x user y is z", 2, ""},
        Case{"options_then_clauses", "server a keep user x user y", 2, ""},
        Case{"defaults_entry", "defaults keep\nserver b user x", 2, ""},
        Case{"multi_line_entry", "server alpha proto pop3 port 110\nuser fred is frederick keep user ann remote archive nokeep\n", 2, ""},
        Case{"many_entries_one_line", "server a keep server b skip defaults flush", 3, ""},
        Case{"every_option",
             "server s protocol IMAP port 143 proto apop user u is l pass p remote f smtp h "
             "mda \"m %s\" keep flush fetchall rewrite skip nokeep noflush nofetchall norewrite noskip",
             1, ""},
        Case{"repeated_server_options", "server a proto POP3 proto imap port 1 port 2 keep", 1, ""},
        Case{"server_alone", "server alpha", 0, "line 1: parse error at "},
        Case{"server_options_only", "server alpha proto pop3\n", 0, "line 2: parse error at "},
        Case{"server_option_after_user", "server alpha user fred proto pop3", 1, "line 1: parse error at proto"},
        Case{"mixed_case_protocol", "server alpha proto Pop3 keep", 0, "line 1: parse error at Pop3"},
        Case{"keyword_as_server_name", "server imap keep", 0, "line 1: parse error at imap"},
        Case{"user_first", "user fred", 0, "line 1: parse error at user"},
        Case{"missing_value_at_end", "server a keep\nserver b user", 1, "line 2: parse error at "},
        // Whatever stands after "pass" was meant as the password.
        Case{"keyword_as_password", "server a user x\npass server", 0, "line 2: parse error at (not shown)"},
        Case{"password_missing_at_end", "server a user x pass", 0, "line 1: parse error at "},
        // The entries before the error stay registered, also the one that
        // the error token ends; nothing after it is read.
        Case{"error_ends_entry", "server a user x keep\nserver b\nuser y keep junk\nserver c keep", 2,
             "line 3: parse error at junk"},
        // Its text is not shown: it may have swallowed a password.
        Case{"quoted_string_over_lines_then_error", "server a\n\"x\ny\" keep", 0, "line 3: parse error at (not shown)"},
        Case{"line_after_multi_line_string", "server a mda \"x\ny\" keep\n\nbad", 1, "line 4: parse error at bad"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The trace of a small file, with the grammar lines of the "Reducing"
// lines replaced by N; they must rise with the rule numbers.
TEST(ParserTrace, Texts) {
  TempDir dir;
  cmdline_record = HostRecord{};
  parse_trace = 1;
  Load r = rctest::load_text(dir, "defaults keep");
  parse_trace = 0;
  EXPECT_EQ(r.status, ST_OK);
  EXPECT_EQ(r.hosts.size(), 1u);

  std::map<int, int> rule_lines;
  const std::string masked = mask_rule_lines(r.diag, rule_lines);
  int previous = 0;
  for (auto [rule, line] : rule_lines) {
    EXPECT_GT(line, previous) << "rule " << rule;
    previous = line;
  }

  EXPECT_EQ(masked,
            "Starting parse\n"
            "Entering state 0\n"
            "Reading a token: Next token is 266 (KW_DEFAULTS)\n"
            "Shifting token 266 (KW_DEFAULTS), Entering state 2\n"
            "Reducing via rule 7 (line N), KW_DEFAULTS  -> define_server\n"
            "state stack now 0\n"
            "Entering state 6\n"
            "Reducing via rule 8 (line N),  -> serverspecs\n"
            "state stack now 0 6\n"
            "Entering state 9\n"
            "Reading a token: Next token is 269 (KW_KEEP)\n"
            "Shifting token 269 (KW_KEEP), Entering state 17\n"
            "Reducing via rule 27 (line N), KW_KEEP  -> user_option\n"
            "state stack now 0 6 9\n"
            "Entering state 35\n"
            "Reducing via rule 20 (line N), user_option  -> user1opts\n"
            "state stack now 0 6 9\n"
            "Entering state 34\n"
            "Reading a token: Now at end of input.\n"
            "Reducing via rule 12 (line N), user1opts  -> userspecs\n"
            "state stack now 0 6 9\n"
            "Entering state 31\n"
            "Reducing via rule 5 (line N), define_server serverspecs userspecs  -> statement\n"
            "state stack now 0\n"
            "Entering state 5\n"
            "Reducing via rule 3 (line N), statement  -> statement_list\n"
            "state stack now 0\n"
            "Entering state 4\n"
            "Now at end of input.\n"
            "Reducing via rule 2 (line N), statement_list  -> rcfile\n"
            "state stack now 0\n"
            "Entering state 3\n"
            "Now at end of input.\n");
}

// At a syntax error the trace shows the error line's token and then the
// stack as it is unwound.
TEST(ParserTrace, ErrorUnwinds) {
  TempDir dir;
  cmdline_record = HostRecord{};
  parse_trace = 1;
  std::string path = dir.write("rc", "server a port");
  Load r = rctest::load_file(path);
  parse_trace = 0;
  EXPECT_EQ(r.status, ST_SYNTAX);
  const std::string tail = "Reading a token: Now at end of input.\n" + path +
                           " line 1: parse error at \n"
                           "Error: state stack now 0 6 9\n"
                           "Error: state stack now 0 6\n"
                           "Error: state stack now 0\n";
  ASSERT_GE(r.diag.size(), tail.size());
  EXPECT_EQ(r.diag.substr(r.diag.size() - tail.size()), tail) << r.diag;
}

}  // namespace
