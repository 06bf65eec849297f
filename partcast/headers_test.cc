/*
 * Pins down the results of the header code to the byte, error text included. Most tests pass text
 * straight to one function; parse() wraps parse_header_block around a fresh HeaderScan, and
 * scan_text() feeds scan_headers from a pipe. What goes to err is gathered in a Captured and
 * compared with messages put together by illegal() and bad_char(), or with literal text. A change
 * of wording in the header code therefore has to be made here as well.
 */
#include "headers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "captured_stream.h"

namespace {

std::string illegal(const std::string& value, const std::string& reason) {
  return "Illegal content-type specification: " + value + "\n" + reason + "\n";
}

// code is passed apart from c because char may be signed: '\xe9' can be negative, while the
// message shows 233.
std::string bad_char(const std::string& value, char c, int code, const std::string& where) {
  return illegal(value, std::string("The character '") + c + "' (ASCII " + std::to_string(code) +
                            ") is illegal in " + where + ".");
}

TEST(HeaderNames, FoldOnlyAsciiLettersAndCompareWholeNames) {
  EXPECT_TRUE(header_names_equal("FROM", "from"));
  EXPECT_TRUE(header_names_equal("Message-ID", "message-id"));
  EXPECT_FALSE(header_names_equal("Subject ", "subject"));
  EXPECT_FALSE(header_names_equal("to", "tox"));
  EXPECT_FALSE(header_names_equal("\xc0", "\xe0"));  // only A-Z fold
  EXPECT_FALSE(header_names_equal("[", "{"));        // '[' + 32 is '{'
}

// Offset 13 is the newline after " c": those at 6 and 10 are followed by a tab and a blank and so
// only fold the line. At 22 the line is empty, so its start is its own newline.
TEST(HeaderLineEnd, TakesContinuationLines) {
  std::string_view text = "To: a,\n\tb,\n c\nFrom: d\n\n";
  EXPECT_EQ(header_line_end(text, 0), 13u);
  EXPECT_EQ(header_line_end(text, 14), 21u);
  EXPECT_EQ(header_line_end(text, 22), 22u);           // the empty line
  EXPECT_EQ(header_line_end("X: no newline", 0), 13u);  // end of text
}

struct CtCase {
  std::string value;
  std::string message;  // empty: valid
};

// Texts are compared whole, so a valid case must also write nothing, and a case that breaks
// several rules shows which check comes first. The semicolon in "a;b" divides the parameters
// before quotation marks are looked at, hence the message about matching marks there.
TEST(ValidateContentType, AcceptsAndRefusesWithTheFirstFailingRule) {
  const std::string kSub = "a MIME content-subtype";
  const CtCase cases[] = {
      {" text/plain; charset=us-ascii", ""},
      {" text/plain; name=\"file.txt\"", ""},
      {" te xt/pl ain", ""},  // the blank is a token character
      {" text/plain;\n\tcharset=us-ascii", ""},
      {" text/plain; name=\"a\\\"b\"", ""},     // escaped quotation mark
      {" text/plain; name=\"a\" \t", ""},       // white space after the closing mark
      {" text/plain; name=", ""},               // empty value
      {" text/plain;", ""},                     // trailing semicolon
      {" text/plain; format", ""},              // parameter without a value
      {" /", ""},
      {" text", illegal(" text", "All MIME content-type headers must contain a type/subtype specification.")},
      {" text; x=a/b", illegal(" text; x=a/b", "All MIME content-type headers must contain a type/subtype specification.")},
      {" te\txt/plain", bad_char(" te\txt/plain", '\t', 9, "a MIME content-type")},
      {" te@xt/plain", bad_char(" te@xt/plain", '@', 64, "a MIME content-type")},
      {" text/pl.ain", bad_char(" text/pl.ain", '.', 46, kSub)},
      {" text/pl\tain", bad_char(" text/pl\tain", '\t', 9, kSub)},
      {" text/a/b", bad_char(" text/a/b", '/', 47, kSub)},
      {" text/pl\xe9", bad_char(" text/pl\xe9", '\xe9', 233, kSub)},
      {" text/plain; na(me=x", bad_char(" text/plain; na(me=x", '(', 40, "a MIME content-type parameter name")},
      {" text/plain; name=file.txt", bad_char(" text/plain; name=file.txt", '.', 46, "an unquoted MIME parameter value")},
      {" text/plain; name=\"a;b\"", illegal(" text/plain; name=\"a;b\"", "A quoted MIME parameter value must have matching quotation marks.")},
      {" text/plain; name=\"abc", illegal(" text/plain; name=\"abc", "A quoted MIME parameter value must have matching quotation marks.")},
      {" text/plain; name=\"a\" b", illegal(" text/plain; name=\"a\" b", "A quoted MIME parameter value must stop after the closing quotation mark.")},
      // Only the first failure is reported.
      {" te\tx/pl.ain; a=b.c", bad_char(" te\tx/pl.ain; a=b.c", '\t', 9, "a MIME content-type")},
  };
  for (const CtCase& c : cases) {
    Captured err;
    bool valid = validate_content_type(c.value, err.file());
    EXPECT_EQ(valid, c.message.empty()) << c.value;
    EXPECT_EQ(err.text(), c.message) << c.value;
  }
}

TEST(ValidateContentType, ShowsAValueWithANulByteWhole) {
  Captured err;
  std::string value(" text/pl\0in", 11);
  // The NUL is itself the refused byte: it comes back as 0, which still counts as found because
  // the validator tests for c >= 0.
  EXPECT_FALSE(validate_content_type(value, err.file()));
  // 48 is 36 bytes of fixed text, the 11 of the value and the newline, so the check covers just
  // the first line.
  EXPECT_EQ(err.text().substr(0, 48), "Illegal content-type specification: " + value + "\n");
}

HeaderScan parse(std::string_view block, std::string* errors = nullptr, bool* ok = nullptr) {
  HeaderScan scan;
  Captured err;
  bool result = parse_header_block(block, scan, err.file());
  if (errors) *errors = err.text();
  if (ok) *ok = result;
  return scan;
}

// Copied lines keep their order, case and folding. The blank before the colon in "From :" and the
// prefix in "X-From" each make a different name, and with no Message-ID line references is never
// made.
TEST(ParseHeaderBlock, CopiesTheAddressHeadersInAnyCaseAndWhole) {
  HeaderScan scan = parse(
      "Received: from x\n\tby y\nFROM: a@b\nReply-To: r@s\nto: c@d,\n\te@f\nCc: g@h\n"
      "bcc: i@j\nDate: Mon, 1 Jan 2024\nNewsgroup: comp.mail\nNEWSGROUPS: a.b,c.d\n"
      "From : not@this\nX-From: no\n\n");
  EXPECT_EQ(scan.outer.view(),
            "FROM: a@b\nto: c@d,\n\te@f\nCc: g@h\nbcc: i@j\nNewsgroup: comp.mail\n"
            "NEWSGROUPS: a.b,c.d\n");
  EXPECT_EQ(scan.subject, "Partial Message");
  EXPECT_FALSE(scan.references.present());
}

// Only a missing Subject line gives the default; an empty one gives an empty subject. "Subject :"
// counts as missing.
TEST(ParseHeaderBlock, SubjectKeepsItsBlankAndFolding) {
  EXPECT_EQ(parse("Subject: hello\n\n").subject, " hello");
  EXPECT_EQ(parse("subject:  two\n\tlines\n\n").subject, "  two\n\tlines");
  EXPECT_EQ(parse("Subject : ignored\n\n").subject, "Partial Message");
  EXPECT_EQ(parse("Subject:\n\n").subject, "");
}

TEST(ParseHeaderBlock, LongSubjectIsCutAtACharacterBoundary) {
  // 249 ASCII bytes and then two-byte characters: byte 250 would split one.
  std::string subject = " " + std::string(248, 'a') + "\xc3\xa9\xc3\xa9";
  // value[250] is 0xA9, a continuation byte, so the cut steps back once to the 0xC3 at 249 and
  // leaves the 249 ASCII bytes.
  HeaderScan scan = parse("Subject:" + subject + "\n\n");
  EXPECT_EQ(scan.subject.view(), subject.substr(0, 249));
  std::string ascii(400, 'x');
  EXPECT_EQ(parse("Subject:" + ascii + "\n\n").subject.view(), ascii.substr(0, 250));
  // Latin-1 text is not UTF-8: never more than three bytes are given back.
  std::string latin(300, '\xa9');
  EXPECT_EQ(parse("Subject:" + latin + "\n\n").subject.view(), latin.substr(0, 250));
}

// Each Message-ID makes the buffer anew, so the second replaces the first. A value of blanks alone
// still allocates, which keeps present() true with an empty view.
TEST(ParseHeaderBlock, LaterMessageIdGivesTheReferences) {
  HeaderScan scan = parse("Message-ID: <first@x>\nMessage-Id:\t <second@x>\n\n");
  ASSERT_TRUE(scan.references.present());
  EXPECT_EQ(scan.references.view(), "<second@x>");
  HeaderScan empty = parse("message-id:  \n\n");
  ASSERT_TRUE(empty.references.present());
  EXPECT_EQ(empty.references.view(), "");
}

TEST(ParseHeaderBlock, EveryContentTypeIsChecked) {
  std::string errors;
  bool ok = true;
  // The first header is valid, so the failure can only come from the second. errors then holds the
  // validator's two lines followed by classify_header's own.
  parse("Content-Type: text/plain\nX: y\ncontent-type: text\n\n", &errors, &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(errors,
            illegal(" text", "All MIME content-type headers must contain a type/subtype specification.") +
                "partcast: message has illegal content-type header, delivery cancelled.\n");
  parse("Content-Type: text/plain;\n charset=us-ascii\n\n", &errors, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(errors, "");
}

// scan_headers reads from a real descriptor: a pipe filled beforehand.
long scan_text(const std::string& text, std::size_t limit, HeaderScan& scan, std::string& stored,
               std::string& errors) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  // Everything is written before anyone reads, so text must fit in the pipe's buffer or write
  // would block.
  EXPECT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  InputStream* in = new InputStream(fds[0]);
  std::string buf(limit + 100, '#');
  Captured err;
  long n = scan_headers(*in, buf.data(), limit, scan, err.file());
  errors = err.text();
  stored = n >= 0 ? buf.substr(0, n) : "";
  delete in;
  close(fds[0]);
  return n;
}

TEST(DropBlindCopyLines, LeavesOutBccAndResentBccWithTheirContinuations) {
  struct {
    std::string block, kept;
  } cases[] = {
      {"From: a\nBcc: x@y\nTo: b\n\n", "From: a\nTo: b\n\n"},
      {"BCC: x\nresent-bcc: y,\n\tz\n  w\nRESENT-BCC:\nSubject: s\n\n", "Subject: s\n\n"},
      {"Bcc : x\nBcc\t: y\nTo: b\n\n", "To: b\n\n"},  // blanks before the colon
      {"Bcc: only\n\n", "\n"},
      {"Bccx: a\nX-Bcc: b\nResent-To: c\nBcc-Note: d\nbcc no colon\n\n",
       "Bccx: a\nX-Bcc: b\nResent-To: c\nBcc-Note: d\nbcc no colon\n\n"},
      {"To: b\nBcc: a\n\tb\n\n", "To: b\n\n"},  // a continuation right before the end
      {"\n", "\n"},
  };
  for (auto& c : cases) {
    // The body starts with a blank right after the block: were the function to look beyond len, it
    // would take that blank for a continuation of the empty line.
    std::string buf = c.block + " body starting with a blank\n";
    std::size_t n = drop_blind_copy_lines(buf.data(), c.block.size());
    EXPECT_EQ(buf.substr(0, n), c.kept) << c.block;
  }
}

TEST(ScanHeaders, StoresTheBlockWithItsEmptyLineAndLeavesTheBody) {
  HeaderScan scan;
  std::string stored, errors;
  // The length is given because the literal holds a NUL: 18 bytes of header lines, the newline of
  // the empty line making 19, then 5 of body.
  std::string text("From: a\nX-Bin: \0\x01\n\nbody\n", 24);
  ASSERT_EQ(scan_text(text, 1000, scan, stored, errors), 19);
  EXPECT_EQ(stored, text.substr(0, 19));
  EXPECT_EQ(scan.outer.view(), "From: a\n");
  EXPECT_EQ(errors, "");

  HeaderScan empty;
  ASSERT_EQ(scan_text("\nbody only\n", 1000, empty, stored, errors), 1);
  EXPECT_EQ(empty.outer.view(), "");
}

// With limit 14 the fourteen bytes of header lines are stored and the fifteenth, the newline of
// the empty line, is refused; with limit 15 it is stored and ends the loop. In the CRLF case a \r
// stands between any two newlines.
TEST(ScanHeaders, RefusesAMissingEndOfHeaders) {
  const std::string kMessage = "partcast: Could not find the end of the headers!\n";
  struct {
    std::string text;
    std::size_t limit;
  } cases[] = {
      {"From: a\nTo: b\n", 1000},                 // input ends first
      {"From: a\r\n\r\nbody\r\n", 1000},          // CRLF lines are never empty
      {"From: a\nTo: b\n\nbody", 14},             // block longer than the limit
  };
  for (auto& c : cases) {
    HeaderScan scan;
    std::string stored, errors;
    EXPECT_EQ(scan_text(c.text, c.limit, scan, stored, errors), -1) << c.text;
    EXPECT_EQ(errors, kMessage);
  }
  // A block of exactly the limit fits.
  HeaderScan scan;
  std::string stored, errors;
  EXPECT_EQ(scan_text("From: a\nTo: b\n\nbody", 15, scan, stored, errors), 15);
}

}  // namespace
