// The header block of the message being split: read once before the first
// part is cut, it gives the header lines repeated on every part (the outer
// header block), the text for each part's Subject and References lines,
// and a check of the Content-Type header that stops the run before
// anything is sent when the header breaks the MIME syntax rules.
#ifndef PARTCAST_HEADERS_H
#define PARTCAST_HEADERS_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string_view>

#include "fixed_text.h"
#include "input.h"

inline constexpr std::size_t SUBJECT_MAX = 250;
inline constexpr const char DEFAULT_SUBJECT[] = "Partial Message";

// A byte string of a length fixed when it is made, with room to append up
// to that length.  Allocation failure is reported by make(), not thrown.
class ByteBuffer {
 public:
  [[nodiscard]] bool make(std::size_t capacity);
  // Appends what fits; false if the whole value did not.
  bool append(std::string_view s);
  std::string_view view() const { return {data_.get(), len_}; }
  bool present() const { return data_ != nullptr; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

struct HeaderScan {
  ByteBuffer outer;         // complete header lines, each ending in "\n"
  FixedText<SUBJECT_MAX> subject;
  ByteBuffer references;    // absent (not present()) or the Message-ID value
};

enum class HeaderVerdict { skip, copy, fatal };

// Whole names, with A-Z folded to a-z and every other byte as it is.
bool header_names_equal(std::string_view a, std::string_view b);

// The offset of the newline ending the logical header line (continuation
// lines included) that begins at pos, or text.size() when none follows.
std::size_t header_line_end(std::string_view text, std::size_t pos);

// Checks a Content-Type value as it follows the colon.  On false the
// reason has been written to err.
bool validate_content_type(std::string_view value, std::FILE* err);

// Records the subject text and references value, checks a Content-Type
// header, and tells whether the line belongs in the outer header block.
// fatal: the reason has been written to err and the run must end.
HeaderVerdict classify_header(std::string_view line, HeaderScan& scan, std::FILE* err);

// The value cut to at most max bytes without splitting a UTF-8 sequence.
std::string_view cut_at_char_boundary(std::string_view value, std::size_t max);

// Walks a stored header block by logical lines and fills scan.  false:
// the reason has been written to err.
bool parse_header_block(std::string_view block, HeaderScan& scan, std::FILE* err);

// Leaves the Bcc and Resent-Bcc lines, continuation lines included, out of
// the header block held in the first len bytes of block; the lines after
// them move up.  Returns the new length of the block.
std::size_t drop_blind_copy_lines(char* block, std::size_t len);

// Reads the header block and the empty line after it into the start of
// buf (at most limit bytes) and parses it into scan.  Returns the number
// of bytes stored, or -1 after writing the reason to err.
long scan_headers(InputStream& in, char* buf, std::size_t limit, HeaderScan& scan,
                  std::FILE* err);

#endif
