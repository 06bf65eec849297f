/*
 * Drives RichScanner directly, without the converter, and checks the tokens it delivers. tokens_of
 * reads an input to its end and writes the tokens as one line of text, which the table and the
 * nesting test compare with the expected line. That covers the order of closings, swallowed
 * commands, name folding and cutting, and the escape sequences. The remaining tests call the
 * scanner step by step, because they concern drop_innermost and read_char, which the converter
 * uses around a comment and which tokens_of never calls.
 */
#include "scanner.h"

#include <gtest/gtest.h>

#include "chunk_source.h"

#include <initializer_list>
#include <string>

namespace richstream {
namespace {

// The tokens of a whole input, written compactly: plain characters as they
// are, "<name>" and "</name>" for the command tokens, "$" for the end.
// With a chunk size the input arrives in pieces of that size.
std::string tokens_of(std::string_view input, std::size_t chunk = 0) {
  // A chunk of 0 reads the input whole; otherwise the pieces are read. The scanner is new for each
  // call, because shift and two-byte state outlast the text that set them and a scanner must not
  // be used again after TOKEN_END.
  MemorySource whole(input);
  ChunkSource pieces(input, chunk);
  ByteSource& in = chunk ? static_cast<ByteSource&>(pieces) : whole;
  RichScanner scanner;
  TokenName name;
  std::string out;
  // The bound turns a scanner that never reports the end into a failure instead of a hang. The
  // longest run here needs about a thousand tokens.
  for (int guard = 0; guard < 100000; ++guard) {
    int t = scanner.read_token(in, name);
    if (t == TOKEN_END) {
      // By the time the end is reported, the closing replay must have emptied the nesting stack.
      EXPECT_EQ(scanner.depth(), 0u);
      // A "$" in plain text would look the same as this end mark, so the tables use that character
      // only inside escape sequences.
      return out + "$";
    }
    if (t == TOKEN_OPEN || t == TOKEN_CLOSE) {
      // The name is meaningful for these two token kinds only. ISO-2022 sequences arrive as the
      // same kinds and so print like typed commands.
      out += t == TOKEN_OPEN ? "<" : "</";
      out.append(name.view());
      out += '>';
    } else if (t >= 0 && t <= 255)
      out += static_cast<char>(t);
    else
      ADD_FAILURE() << "bad token " << t;
  }
  // Reached only when the guard runs out; the partial text is returned so that the comparison
  // shows where it went wrong.
  ADD_FAILURE() << "no end of input";
  return out;
}

// The pieces joined by appending: "x" + a std::string temporary makes
// GCC 12 warn (-Wrestrict) in optimised builds.
std::string cat(std::initializer_list<std::string> parts) {
  std::string out;
  for (const std::string& p : parts) out += p;
  return out;
}

// One row of the table: a label for failures, the richtext, and the tokens in the notation of
// tokens_of.
struct Case {
  const char* what;
  std::string input;
  std::string tokens;
};

TEST(Scanner, Tokens) {
  // Longer than the 49 characters kept and than the fast name reader's limit, so these rows go
  // through the byte-at-a-time reader. Opening and closing names are cut alike and therefore still
  // match.
  const std::string name60(60, 'n');
  // In <bold><italic>x</bold>y the closing command finds bold second from the top. One replayed
  // token closes italic, then both entries are dropped and bold itself is delivered. With four
  // open commands the outermost is beyond the three entries searched, so its closing is swallowed
  // and the end of the input closes it instead. Literals such as "\x1b" "Ab" are split because A
  // and b are hex digits and would become part of the escape.
  const Case cases[] = {
      {"empty input", "", "$"},
      {"plain text and newline", "a b\nc", "a b\nc$"},
      {"names folded to lower case", "<Bold>x</BOLD>", "<bold>x</bold>$"},
      {"other bytes kept in names", "<X-Big_1.2>", "<x-big_1.2></x-big_1.2>$"},
      {"closing that matches nothing", "</bold>x</italic>", "x$"},
      {"closing untracked after opening", "<nl>a</nl><lt></lt><np></np>", "<nl>a<lt><np>$"},
      {"two deep: inner closed first", "<bold><italic>x</bold>y",
       "<bold><italic>x</italic></bold>y$"},
      {"three deep", "<a><b><c>x</a>y", "<a><b><c>x</c></b></a>y$"},
      {"four deep is swallowed, closed at end", "<bold><italic><underline><smaller>x</bold>y",
       "<bold><italic><underline><smaller>xy</smaller></underline></italic></bold>$"},
      {"after a replay the inner ones are gone", "<a><b>x</a></b>z", "<a><b>x</b></a>z$"},
      {"replay leaves outer entries", "<o><a><b>x</a>y</o>", "<o><a><b>x</b></a>y</o>$"},
      {"same name nested", "<b><b>x</b>y</b></b>", "<b><b>x</b>y</b>$"},
      {"open at end closed innermost first", "<a><b>x", "<a><b>x</b></a>$"},
      {"60-character name cut at 49", cat({"<", name60, ">x</", name60, ">"}),
       cat({"<", name60.substr(0, 49), ">x</", name60.substr(0, 49), ">$"})},
      {"50 characters cut at 49", cat({"<", std::string(50, 'Q'), ">x"}),
       cat({"<", std::string(49, 'q'), ">x</", std::string(49, 'q'), ">$"})},
      {"49 characters then a blank", cat({"<", std::string(49, 'q'), " r>"}),
       cat({"<", std::string(49, 'q'), ">r></", std::string(49, 'q'), ">$"})},
      // Names are compared a block of 16 at a time: a difference in any
      // block, up to the 49th character, keeps a closing from matching.
      {"long names differing late", cat({"<", std::string(19, 'a'), "b>x</", std::string(19, 'a'), "c>y"}),
       cat({"<", std::string(19, 'a'), "b>xy</", std::string(19, 'a'), "b>$"})},
      {"49-character names differing last", cat({"<", std::string(48, 'a'), "b>x</", std::string(48, 'a'), "c>"}),
       cat({"<", std::string(48, 'a'), "b>x</", std::string(48, 'a'), "b>$"})},
      {"blank ends the name, rest is text", "<bold x=1>t", "<bold>x=1>t</bold>$"},
      {"tab and newline end names too", "<a\tb><c\nd>", "<a>b><c>d></c></a>$"},
      {"empty name pushed and closed", "<>x</>y", "<>x</>y$"},
      {"empty name closed at end", "<>x", "<>x</>$"},
      {"lone < at end dropped", "ab<", "ab$"},
      {"command cut by the end", "<bold>x<ital", "<bold>x</bold>$"},
      {"closing cut by the end", "<bold>x</bo", "<bold>x</bold>$"},
      {"long name cut by the end", cat({"<", name60}), "$"},
      {"shift out and in", "\x0e" "k\x0f", "<x-iso-shift-out>k<x-iso-shift-in>$"},
      {"designation opens", "\x1b$Bk", "<x-iso-2022-gen-42>k$"},
      {"designation back closes, open or not", "\x1b(Bk\x1b(J", "</x-iso-2022-gen-42>k</x-iso-2022-gen-4a>$"},
      {"low byte padded with a blank", "\x1b$\x05\x1b(\x0f", "<x-iso-2022-gen- 5></x-iso-2022-gen- f>$"},
      {"G1 designation consumes its final byte", "\x1b$)Cx", "<x-iso-charset->x$"},
      {"pseudo-commands are never pushed", "<b>\x1b(B</b>\x1b$B", "<b></x-iso-2022-gen-42></b><x-iso-2022-gen-42>$"},
      {"typed pseudo-command untracked", "<X-ISO-2022-GEN-41>a</x-iso-2022-gen-41>", "<x-iso-2022-gen-41>a$"},
      {"< is text inside two-byte text", "\x1b$B!<\x1b(B<b>x",
       "<x-iso-2022-gen-42>!<</x-iso-2022-gen-42><b>x</b>$"},
      {"< is text while shifted out", "\x0e<<?d\x0f<b>", "<x-iso-shift-out><<?d<x-iso-shift-in><b></b>$"},
      {"G1 designation alone does not shift", "\x1b$)C<b>", "<x-iso-charset-><b></b>$"},
      {"escape then another byte", "\x1b" "Ab", "\x1b" "Ab$"},
      {"escape then escape sequence", "\x1b\x1b$B", "\x1b<x-iso-2022-gen-42>$"},
      {"escape then a command", "\x1b<b>x", "\x1b<b>x</b>$"},
      {"escape at the end", "a\x1b", "a\x1b$"},
      {"sequence cut after $", "<b>\x1b$", "<b></b>$"},
      {"sequence cut after (", "\x1b(", "$"},
      {"sequence cut after $)", "<b>\x1b$)", "<b></b>$"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokens_of(c.input), c.tokens) << c.what;
    // Small pieces break names and escape sequences across boundaries, where the scanner cannot
    // find the whole command in the buffer and must read on byte by byte. The tokens must not
    // differ.
    for (std::size_t chunk : {1, 3, 7})
      EXPECT_EQ(tokens_of(c.input, chunk), c.tokens) << c.what << ", in pieces of " << chunk;
  }
}

TEST(Scanner, DeepNestingStaysWithinTheStackAndIsClosed) {
  // 600 opened, 600 closed: the 100 beyond the stack's room are dropped,
  // the 500 kept are closed once each, the surplus closings swallowed.
  std::string input;
  for (int i = 0; i < 600; ++i) input += "<b>";
  input += "x";
  for (int i = 0; i < 600; ++i) input += "</b>";
  std::string want;
  for (int i = 0; i < 500; ++i) want += "<b>";
  want += "x";
  for (int i = 0; i < 500; ++i) want += "</b>";
  EXPECT_EQ(tokens_of(input), want + "$");

  // Never closed: the end of the input closes all 500.
  input.resize(600 * 3);
  // The input was cut to its 600 openings of three bytes each. The expected text begins with 500
  // openings, so index 1500 is the "x", which is removed because the input no longer has it.
  EXPECT_EQ(tokens_of(input), std::string(want).erase(500 * 3, 1) + "$");
}

// Plays the converter's part after a comment: the comment's entry is on top of the stack, and
// dropping it must leave bold in place to be closed at the end.
TEST(Scanner, DropInnermostAfterComment) {
  MemorySource in("<bold><comment>");
  RichScanner scanner;
  TokenName name;
  EXPECT_EQ(scanner.read_token(in, name), TOKEN_OPEN);
  EXPECT_EQ(scanner.read_token(in, name), TOKEN_OPEN);
  EXPECT_EQ(name, "comment");
  EXPECT_EQ(scanner.depth(), 2u);
  scanner.drop_innermost();
  EXPECT_EQ(scanner.depth(), 1u);
  // The input is used up, so this closing comes from the replay at the end: one entry is left and
  // one token is owed. Had the comment not been dropped, its name would come first.
  EXPECT_EQ(scanner.read_token(in, name), TOKEN_CLOSE);
  EXPECT_EQ(name, "bold");
  EXPECT_EQ(scanner.read_token(in, name), TOKEN_END);
  scanner.drop_innermost();  // nothing left: harmless
  EXPECT_EQ(scanner.depth(), 0u);
}

TEST(Scanner, CommentWithFullStackDropsNothing) {
  std::string input;
  for (int i = 0; i < 500; ++i) input += "<b>";
  input += "<comment>";
  MemorySource in(input);
  RichScanner scanner;
  TokenName name;
  // Exactly as many as the stack has room for, so the comment that follows finds it full. ASSERT
  // stops the test here, since the later checks mean nothing unless the stack is full.
  for (int i = 0; i < 500; ++i) ASSERT_EQ(scanner.read_token(in, name), TOKEN_OPEN);
  // Any other tracked command would be dropped at this depth. A comment is still delivered,
  // because the converter has to skip its text.
  ASSERT_EQ(scanner.read_token(in, name), TOKEN_OPEN);
  EXPECT_EQ(name, "comment");
  // This must come before the next read_token, which clears the mark that the comment was not
  // pushed; after that a drop would remove a real entry.
  scanner.drop_innermost();
  EXPECT_EQ(scanner.depth(), 500u);  // the comment was never pushed
}

// To recognise an escape sequence the scanner reads one byte past the escape. X does not begin
// one, so it is handed back, and a raw read must return it before going on with the input.
TEST(Scanner, ReadCharTakesPutBackFirst) {
  MemorySource in("\x1bXY");
  RichScanner scanner;
  TokenName name;
  EXPECT_EQ(scanner.read_token(in, name), 27);
  // X comes from the put-back queue, which is then empty, so Y is read from the source itself.
  EXPECT_EQ(scanner.read_char(in), 'X');
  EXPECT_EQ(scanner.read_char(in), 'Y');
  EXPECT_EQ(scanner.read_char(in), BYTE_EOF);
  // Reading again after the end keeps giving the end, so a skip that runs off the input does not
  // pick up stray bytes.
  EXPECT_EQ(scanner.read_char(in), BYTE_EOF);
}

}  // namespace
}  // namespace richstream
