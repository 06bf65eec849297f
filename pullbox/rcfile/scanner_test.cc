/*
 * Feeds inputs to the scanner and checks the resulting tokens. Table cases pass through scan_all,
 * which flattens the token stream into one string, so a wrong code, value or line number shows up
 * as a text mismatch. The tests outside the table call scan_token directly to look at token_text,
 * line_number and the repeated end of input. Scanner state is process-wide, so each test opens its
 * own input first, which also drops whatever an earlier one left behind. The read failure runs in
 * a child process because it ends the program.
 */
#include "rcfile/scanner.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

namespace {

// Every token as NAME=value@line: 'word', "quoted", a keyword's value only
// when it carries one; a NUL byte shows as \0.
std::string scan_all(const std::string& input) {
  scanner_open_memory(input.data(), input.size());
  std::string out;
  // The bound turns a scanner that never reaches the end into a failed comparison instead of a
  // hang. TOK_OPEN_QUOTE needs no special exit, since it moves the position to the end and the
  // next call gives TOK_EOF.
  for (int guard = 0; guard < 1000; ++guard) {
    TokenValue v;
    int code = scan_token(v);
    if (code == TOK_EOF) break;
    if (!out.empty()) out += ' ';
    if (code == PARAM_STRING) {
      std::string text;
      // Goes by len, not by the terminator, because a word may contain NUL bytes: a, NUL, b has
      // len 3 and prints as a\0b.
      for (std::size_t i = 0; i < v.len; ++i) text += v.text[i] ? std::string(1, v.text[i]) : "\\0";
      // Appended piece by piece here and below: "x" + a std::string
      // temporary makes GCC 12 warn (-Wrestrict) in optimised builds.
      const char quote = v.quoted ? '"' : '\'';
      out += quote;
      out += text;
      out += quote;
    } else {
      out += token_name(code);
      // KW_PORT lies inside the range from KW_KEEP to KW_SKIP but carries no number, so it is
      // taken out; KW_UIDL lies outside the range and is named separately.
      if (code == KW_PROTO || code == KW_UIDL || (code >= KW_KEEP && code <= KW_SKIP && code != KW_PORT)) {
        out += '=';
        out += std::to_string(v.number);
      }
    }
    out += '@';
    out += std::to_string(v.line);
    // The text belongs to the caller. Keywords leave it null, which free accepts.
    std::free(v.text);
  }
  scanner_close();
  return out;
}

// The input is a std::string so that a case can hold NUL bytes. The name becomes part of the test
// name, so it must be unique and made of letters, digits and underscores.
struct Case {
  const char* name;
  std::string input;
  const char* want;
};

// Failure messages name the case instead of showing its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ScanTable : public testing::TestWithParam<Case> {};

TEST_P(ScanTable, Tokens) { EXPECT_EQ(scan_all(GetParam().input), GetParam().want); }

// Several cases turn on the longest match. In "ab"cd the string has 4 bytes and the word 6, so the
// word wins, quotes included; in "a b"cd the string has 5 and the word only 2, so the string wins
// and cd follows. A string over two lines reports the line of its closing quote, hence @3 in
// quote_spans_lines.
INSTANTIATE_TEST_SUITE_P(
    Patterns, ScanTable,
    testing::Values(
        Case{"entry", "server alpha proto pop3 port 110\n",
             "KW_SERVER@1 'alpha'@1 KW_PROTOCOL@1 KW_PROTO=3@1 KW_PORT@1 '110'@1"},
        Case{"spellings", "protocol username password remotefolder smtphost user pass remote smtp is mda defaults",
             "KW_PROTOCOL@1 KW_USERNAME@1 KW_PASSWORD@1 KW_FOLDER@1 KW_SMTPHOST@1 KW_USERNAME@1 "
             "KW_PASSWORD@1 KW_FOLDER@1 KW_SMTPHOST@1 KW_LOCALNAME@1 KW_MDA@1 KW_DEFAULTS@1"},
        Case{"flags", "keep nokeep flush noflush fetchall nofetchall rewrite norewrite skip noskip",
             "KW_KEEP=2@1 KW_KEEP=1@1 KW_FLUSH=2@1 KW_FLUSH=1@1 KW_FETCHALL=2@1 KW_FETCHALL=1@1 "
             "KW_REWRITE=2@1 KW_REWRITE=1@1 KW_SKIP=2@1 KW_SKIP=1@1"},
        Case{"protocols", "auto AUTO pop2 POP2 pop3 POP3 imap IMAP apop APOP rpop RPOP Pop3 iMAP",
             "KW_PROTO=0@1 KW_PROTO=0@1 KW_PROTO=2@1 KW_PROTO=2@1 KW_PROTO=3@1 KW_PROTO=3@1 "
             "KW_PROTO=4@1 KW_PROTO=4@1 KW_PROTO=5@1 KW_PROTO=5@1 KW_PROTO=6@1 KW_PROTO=6@1 "
             "'Pop3'@1 'iMAP'@1"},
        Case{"whole_words_only", "keeper Keep KEEP servers pas", "'keeper'@1 'Keep'@1 'KEEP'@1 'servers'@1 'pas'@1"},
        Case{"quoted_keyword_is_string", "\"imap\" \"\"", "\"imap\"@1 \"\"@1"},
        Case{"hash_inside_word", "abc#def keep # note\nskip", "'abc#def'@1 KW_KEEP=2@1 KW_SKIP=2@2"},
        Case{"comment_at_end_without_newline", "keep\n# done", "KW_KEEP=2@1"},
        Case{"comment_holds_quote", "# \"x\nkeep \"y\"", "KW_KEEP=2@2 \"y\"@2"},
        Case{"quote_holds_hash", "\"a #b\" keep", "\"a #b\"@1 KW_KEEP=2@1"},
        Case{"quoted_then_word_chars", "\"ab\"cd \"a b\"cd", "'\"ab\"cd'@1 \"a b\"@1 'cd'@1"},
        // A quote that nothing closes ends the scan where it starts.
        Case{"unterminated_quote", "\"abc def\nkeep", "OPEN_QUOTE@1"},
        Case{"unterminated_quote_later", "keep\npass \"secret\nskip", "KW_KEEP=2@1 KW_PASSWORD@2 OPEN_QUOTE@2"},
        Case{"new_keywords", "timeout tls starttls cafile fingerprint passcmd uidl nouidl Tls TLS uidls",
             "KW_TIMEOUT@1 KW_TLS@1 KW_STARTTLS@1 KW_CAFILE@1 KW_FINGERPRINT@1 KW_PASSCMD@1 "
             "KW_UIDL=2@1 KW_UIDL=1@1 'Tls'@1 'TLS'@1 'uidls'@1"},
        Case{"quote_spans_lines", "keep\n\"a\nb\" x\ny", "KW_KEEP=2@1 \"a\nb\"@3 'x'@3 'y'@4"},
        Case{"backslash_newline", "keep \\\nskip abc\\\nx", "KW_KEEP=2@1 KW_SKIP=2@2 'abc\\'@2 'x'@3"},
        Case{"comment_then_backslash", "#x \\\nkeep", "KW_KEEP=2@2"},
        Case{"crlf", "keep\r\nskip\r\n", "KW_KEEP=2@1 KW_SKIP=2@2"},
        Case{"nul_bytes_in_word", std::string("a\0b c\0", 6), "'a\\0b'@1 'c\\0'@1"},
        Case{"only_blanks_and_comments", " \t\r\n# one\n\n#two", ""}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Scanner, TokenTextAndEnd) {
  const std::string input = "keep \"a b\" word";
  scanner_open_memory(input.data(), input.size());
  TokenValue v;
  EXPECT_EQ(scan_token(v), KW_KEEP);
  EXPECT_STREQ(token_text, "keep");
  EXPECT_EQ(scan_token(v), PARAM_STRING);
  EXPECT_STREQ(token_text, "\"a b");  // opening quote kept, closing one not
  // Each scan_token call resets the value without freeing it, so the text has to be released
  // before v is reused.
  std::free(v.text);
  EXPECT_EQ(scan_token(v), PARAM_STRING);
  EXPECT_STREQ(token_text, "word");
  std::free(v.text);
  EXPECT_EQ(scan_token(v), TOK_EOF);
  EXPECT_STREQ(token_text, "");
  EXPECT_EQ(scan_token(v), TOK_EOF);  // and again
  EXPECT_EQ(line_number, 1);
  scanner_close();
}

TEST(Scanner, LongTokenWhole) {
  std::string word(10 * 1024 * 1024, 'x');
  const std::string input = "keep " + word + "\n";
  scanner_open_memory(input.data(), input.size());
  TokenValue v;
  EXPECT_EQ(scan_token(v), KW_KEEP);
  // Must be an ASSERT: any other token would leave v.text null for the string built from it below.
  ASSERT_EQ(scan_token(v), PARAM_STRING);
  EXPECT_EQ(v.len, word.size());
  EXPECT_EQ(std::string(v.text, v.len), word);
  EXPECT_EQ(std::string(token_text), word);
  std::free(v.text);
  EXPECT_EQ(scan_token(v), TOK_EOF);
  // The line feed after the word is consumed only while looking for the next token, so the count
  // reaches 2 with TOK_EOF.
  EXPECT_EQ(line_number, 2);
  scanner_close();
}

// A read error is fatal, with the traditional message and status 2.
TEST(ScannerDeathTest, ReadErrorEndsTheProgram) {
  // Opening a directory succeeds, and nothing is read until the first scan_token, so the failure
  // surfaces there and not in scanner_open_fd.
  int fd = open("/", O_RDONLY | O_DIRECTORY);  // read(2) fails with EISDIR
  ASSERT_GE(fd, 0);
  EXPECT_EXIT(
      {
        scanner_open_fd(fd);
        TokenValue v;
        scan_token(v);
      },
      testing::ExitedWithCode(2), "^input in flex scanner failed\n$");
  close(fd);
}

}  // namespace
