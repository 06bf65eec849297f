/*
 * Runs the whole conversion on in-memory input and compares the datastream byte for byte, or
 * checks only that it is well formed where the input is random. The helpers build on each other:
 * convert_text runs one conversion, and body_of passes its result through datastream_fault and
 * strips the header and trailer, so the tables need to spell out only the body. The table of
 * documents is also run with the input cut into small pieces, which must not change the output.
 * The other tests move special bytes across block boundaries, exceed the scanner's nesting limit,
 * mix fragments at random and make the output fail.
 */
#include "converter.h"

#include <gtest/gtest.h>

#include <string>

#include "chunk_source.h"
#include "datastream_check.h"

namespace richstream {
namespace {

// A chunk of 0 means the input is served whole. Both sources are built either way, but only the
// chosen one is read.
std::string convert_text(std::string_view input, std::size_t chunk = 0) {
  MemorySource whole(input);
  ChunkSource pieces(input, chunk);
  StringSink out;
  // The cast gives both branches the common type ByteSource&; without it the two source classes
  // have no common type and the conditional does not compile.
  convert(chunk ? static_cast<ByteSource&>(pieces) : whole, out);
  return out.text();
}

// The datastream body between header and trailer, after checking that the
// whole datastream is well formed.
std::string body_of(std::string_view input, std::size_t chunk = 0) {
  std::string ds = convert_text(input, chunk);
  std::string_view fault = datastream_fault(ds);
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so cannot be
  // used in a function that returns a string.
  EXPECT_TRUE(fault.empty()) << fault << " in:\n" << ds;
  // Without header and trailer the lengths below could wrap around or start past the end, so a
  // faulty datastream is returned whole and shows up in the caller's comparison.
  if (!fault.empty()) return ds;
  // The header is 41 bytes and the trailer 22. "<bold>Hi</bold>" gives 72 bytes in all, which
  // leaves 9 for the body: \bold{Hi}.
  return ds.substr(DATASTREAM_HEADER.size(),
                   ds.size() - DATASTREAM_HEADER.size() - DATASTREAM_TRAILER.size());
}

// One row of the table: a label printed when the row fails, the richtext, and the body expected
// between header and trailer. The strings are built from literals, so a zero byte in a row would
// cut it short there.
struct Case {
  const char* what;
  std::string input;
  std::string body;
};

// Header and trailer are written out here instead of taken from the constants. body_of measures
// with those same constants, so it would not notice a change in them.
TEST(Converter, WholeDatastream) {
  EXPECT_EQ(convert_text(""),
            "\\begindata{text, 42}\n\\template{messages}\n\n \n\\enddata{text, 42}\n");
  EXPECT_EQ(convert_text("<bold>Hi</bold>"),
            "\\begindata{text, 42}\n\\template{messages}\n\\bold{Hi}\n \n\\enddata{text, 42}\n");
}

TEST(Converter, Documents) {
  // The line-break rows depend on what came before. After text, <nl> writes two newlines, and
  // straight after another <nl> only one, so a<nl><nl>b has three. </paragraph> writes three after
  // text and two after an <nl>. Text or an opening command in between starts the count afresh,
  // while a closing brace does not. Literals such as "\x0f" "a" are split because a hex escape
  // swallows every hex digit that follows it.
  const Case cases[] = {
      {"lines joined by a blank", "one\ntwo\n", "one two "},
      {"other bytes unchanged", "tab\there\r\xe9\x01", "tab\there\r\xe9\x01"},
      {"style environment", "<bold>b</bold>", "\\bold{b}"},
      {"renamed styles", "<fixed>f</fixed> <excerpt>q</excerpt>", "\\typewriter{f} \\quotation{q}"},
      {"upper-case commands", "<BOLD>x</Bold>", "\\bold{x}"},
      {"closed at the end, innermost first", "<bold><italic>x", "\\bold{\\italic{x}}"},
      {"outer closing closes inner", "<bold><italic>x</bold>y", "\\bold{\\italic{x}}y"},
      {"four deep closing swallowed", "<bold><italic><underline><smaller>x</bold>y",
       "\\bold{\\italic{\\underline{\\smaller{xy}}}}"},
      {"stray closing swallowed", "a</bold>b", "ab"},
      {"nl after text", "a<nl>b", "a\n\nb"},
      {"two nl", "a<nl><nl>b", "a\n\n\nb"},
      {"paragraph after text", "<paragraph>a</paragraph>b", "a\n\n\nb"},
      {"paragraph after nl", "<paragraph>a<nl></paragraph>b", "a\n\n\n\nb"},
      {"nl after paragraph", "<paragraph>a</paragraph><nl>b", "a\n\n\n\nb"},
      {"closing brace keeps the flag", "<bold>a<nl></bold><nl>b", "\\bold{a\n\n}\nb"},
      {"text clears the flag", "a<nl>b<nl>c", "a\n\nb\n\nc"},
      {"opening clears the flag", "a<nl><bold><nl>b</bold>", "a\n\n\\bold{\n\nb}"},
      {"lt", "a<lt>b</lt>c", "a<bc"},
      {"ignored commands", "<us-ascii>a</us-ascii><no-op>b</no-op><US-ASCII>c", "abc"},
      {"comment leaves no trace", "x<comment>hid <bold>den</bold>\n</comment>y", "xy"},
      {"upper-case comment", "x<COMMENT>hidden</COMMENT>y", "xy"},
      {"comment inside a style", "<bold>x<comment>c</comment>y</bold>z", "\\bold{xy}z"},
      {"comment with styles open at the end", "<bold><italic>x<comment>c</comment>y",
       "\\bold{\\italic{xy}}"},
      {"comment closing inner commands later", "<bold><italic>x<comment>c</comment>y</bold>",
       "\\bold{\\italic{xy}}"},
      {"unterminated comment", "<bold>x<comment>never <closed", "\\bold{x}"},
      {"comment: blank in the tag does not end it", "<comment>a</comment >b</comment>c", "c"},
      {"comment: tags longer than the name buffer",
       "<comment><" + std::string(300, 'x') + ">" + "</" + std::string(70, 'c') +
           "></COMMENT" + std::string(60, 'y') + "></comment>z",
       "z"},
      {"stray closing comment", "a</comment>b", "ab"},
      // Text that would read back as markup is escaped.
      {"backslash and braces in text", "a\\b{c}d \\bold{x}", "a\\\\b\\{c\\}d \\\\bold\\{x\\}"},
      // A style name cannot be empty or carry markup characters.
      {"empty name", "<>x</>y<>", "xy"},
      {"markup characters in a name", "<b{>x</b{><a\\b>y<}>", "xy"},
      {"markup late in a long name", "<" + std::string(20, 'a') + "}>x", "x"},
      {"markup after the name is not part of it", "<bold>{x}</bold>", "\\bold{\\{x\\}}"},
      // Untracked commands that are never closed: empty environments.
      {"np", "a<np>b</np>", "a\\np{}b"},
      {"shifts", "\x0e" "k\x0f" "a", "\\x-iso-shift-out{}k\\x-iso-shift-in{}a"},
      {"G1 designation", "\x1b$)Ca", "\\x-iso-charset-{}a"},
      // Designations: an environment, always the innermost one.
      {"designation around text", "\x1b$B$3\x1b(B.", "\\x-iso-2022-gen-42{$3}."},
      {"designation inside a style", "<bold>\x1b$Bk\x1b(B</bold>", "\\bold{\\x-iso-2022-gen-42{k}}"},
      {"< inside two-byte text", "\x1b$B%a!<%k\x1b(B<bold>x</bold>",
       "\\x-iso-2022-gen-42{%a!<%k}\\bold{x}"},
      // Commands inside a designation: only typed pseudo-commands get there,
      // as "<" is text in two-byte text.
      {"styles inside a designation", "<x-iso-2022-gen-42>k<bold>m</bold>n</x-iso-2022-gen-42>",
       "\\x-iso-2022-gen-42{k}\\bold{\\x-iso-2022-gen-42{m}}\\x-iso-2022-gen-42{n}"},
      {"designation across a closing", "<bold><x-iso-2022-gen-42>k</bold>m\x1b(Bn",
       "\\bold{\\x-iso-2022-gen-42{k}}\\x-iso-2022-gen-42{m}n"},
      {"designation open at the end", "<bold>\x1b$Bk", "\\bold{\\x-iso-2022-gen-42{k}}"},
      {"designation replaced", "\x1b$Bk\x1b$@m\x1b(Jn", "\\x-iso-2022-gen-42{k}\\x-iso-2022-gen-40{m}n"},
      {"closing designation without opening", "\x1b(Bx\x1b(J", "x"},
      {"typed designation commands", "<x-iso-2022-gen-42>k</x-iso-2022-gen-42>", "\\x-iso-2022-gen-42{k}"},
      {"lone escape", "\x1b" "A\x1b", "\x1b" "A\x1b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(body_of(c.input), c.body) << c.what;
    // Pieces of one byte break every command across a boundary. 16 and 17 are the thresholds of
    // the scanner's block read, which wants 16 bytes ahead, or 17 when a slash comes first.
    for (std::size_t chunk : {1, 5, 16, 17})
      EXPECT_EQ(body_of(c.input, chunk), c.body) << c.what << ", in pieces of " << chunk;
  }
}

// Text is copied sixteen bytes at a time where it can: every byte that
// needs care must be found wherever it falls in such a block.
TEST(Converter, TextBytesAtEveryOffset) {
  // Besides the bytes that must be changed, the list has neighbours that must pass untouched: "|"
  // lies between the two braces in ASCII, and 0x1c follows escape. They catch a block comparison
  // that matches too much.
  const struct {
    std::string in, out;
  } specials[] = {
      {"\n", " "},        {"\\", "\\\\"}, {"{", "\\{"}, {"}", "\\}"},
      {"\t", "\t"},      {"\r", "\r"},     {"|", "|"},     {"\x7f", "\x7f"},
      {"\x1c", "\x1c"},  {"\x1b" "A", "\x1b" "A"},       {"<lt>", "<"},
      {"<b>", "\\b{"},   {"\x0e", "\\x-iso-shift-out{}"},
  };
  for (const auto& sp : specials) {
    // 41 positions put the special byte at each of the 16 offsets of a block at least twice, with
    // text before it, after it or, at the two ends, on one side only.
    for (std::size_t pos = 0; pos <= 40; ++pos) {
      std::string input = std::string(pos, 'a') + sp.in + std::string(40 - pos, 'z') + "\n";
      std::string want = std::string(pos, 'a') + sp.out + std::string(40 - pos, 'z') + " ";
      // The style is never closed, so its brace comes at the very end, after the blank that the
      // final newline turns into.
      if (sp.in == "<b>") want += "}";
      EXPECT_EQ(body_of(input), want) << "byte " << sp.in << " at " << pos;
    }
  }
}

// Of the 700 openings the scanner tracks 500 and drops the rest. The comment then arrives with the
// stack full and is never pushed, so dropping it must not remove a <b>, or the scanner would owe
// 499 closings instead of 500.
TEST(Converter, DeepNestingIsClosed) {
  std::string input;
  for (int i = 0; i < 700; ++i) input += "<b>";
  input += "x<comment>hidden</comment>y";
  std::string want;
  for (int i = 0; i < 500; ++i) want += "\\b{";
  want += "xy";
  want += std::string(500, '}');
  EXPECT_EQ(body_of(input), want);
  // Now the first 500 closings match and the other 200 find an empty stack and are swallowed, so
  // the body stays the same as when the end of the input did the closing.
  for (int i = 0; i < 700; ++i) input += "</b>";
  EXPECT_EQ(body_of(input), want);
}

// Hostile fragments mixed together: whatever comes in, the datastream that
// goes out is whole and balanced.
TEST(Converter, AlwaysBalanced) {
  const char* parts[] = {"<b>", "</b>", "<i>", "</i>", "<np>", "</np>", "\x1b$B", "\x1b(B",
                         "\x1b$)C", "\x0e", "\x0f", "<>", "</>", "{", "}", "\\", "<{>", "</{>",
                         "<comment>", "</comment>", "<nl>", "<paragraph>", "</paragraph>",
                         "<lt>", "\x1b", "x", "\n", "<x-iso-2022-gen-{>", "</x-iso-2022-gen-{>"};
  const std::size_t n = sizeof parts / sizeof parts[0];
  // A fixed seed makes the same 2000 inputs on every run, so a failure can be repeated. Adding or
  // removing a fragment changes the whole sequence.
  unsigned seed = 12345;
  for (int round = 0; round < 2000; ++round) {
    std::string input;
    for (int k = 0; k < 12; ++k) {
      // A linear congruential step; the arithmetic is unsigned, so overflow wraps and is well
      // defined.
      seed = seed * 1103515245u + 12345u;
      // The choice is made from the upper bits because the low bits of such a generator repeat
      // after very few steps; the lowest merely alternates.
      input += parts[(seed >> 16) % n];
    }
    std::string ds = convert_text(input);
    std::string_view fault = datastream_fault(ds);
    ASSERT_TRUE(fault.empty()) << fault << " for input: " << input << "\n" << ds;
  }
}

// A sink that takes a few bytes and then fails, as a full disk does.
class FailingSink : public ByteSink {
 public:
  // Bytes accepted by the first drain; refused calls add nothing.
  std::size_t taken = 0;

 protected:
  bool drain(const char*, std::size_t n) override {
    // The first call is accepted whatever its size and every later one is refused, so the failure
    // comes in the middle of the output and not at its start.
    if (calls_++ > 0) return false;
    taken += n;
    return true;
  }

 private:
  int calls_ = 0;
};

TEST(Converter, StopsWhenOutputFails) {
  // The size must stay well above twice what the first drain receives, since the last check
  // compares that amount with half the input, 524288 bytes.
  std::string big(1 << 20, 'a');  // several buffers' worth
  MemorySource in(big);
  FailingSink out;
  convert(in, out);
  // convert returns nothing, so the sink is the only place where the caller can learn of the
  // failure.
  EXPECT_TRUE(out.failed());
  EXPECT_GT(out.taken, 0u);
  EXPECT_LT(out.taken, big.size() / 2);  // stopped soon after the failure
}

}  // namespace
}  // namespace richstream
