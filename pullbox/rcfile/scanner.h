// The run-control scanner: cuts the bytes of a run-control file into the
// tokens of the keyword language.  At every position the longest of the
// patterns below wins; on equal length the earlier one:
//
//   1. a keyword or protocol name, exactly as in the tables of scanner.cc
//   2. a line end: optional "#" comment, optional backslash, line feed
//      (a comment also ends at the end of the input)
//   3. a quoted string: "...", line feeds included, no escapes; a quote
//      that nothing closes is an error (TOK_OPEN_QUOTE)
//   4. a word: bytes other than space, tab, carriage return, line feed
//   5. white space: spaces, tabs, carriage returns
//
// The scanner owns the input bytes, line_number and token_text; they are
// process-wide and serve one parse at a time.
#ifndef PULLBOX_RCFILE_SCANNER_H
#define PULLBOX_RCFILE_SCANNER_H

#include <cstddef>

// Token codes; the parse trace prints them with the names of token_name.
enum : int {
  TOK_EOF = 0,
  KW_SERVER = 258,
  KW_PROTOCOL = 259,
  KW_LOCALNAME = 260,
  KW_USERNAME = 261,
  KW_PASSWORD = 262,
  KW_FOLDER = 263,
  KW_SMTPHOST = 264,
  KW_MDA = 265,
  KW_DEFAULTS = 266,
  KW_PROTO = 267,
  PARAM_STRING = 268,
  KW_KEEP = 269,
  KW_FLUSH = 270,
  KW_FETCHALL = 271,
  KW_REWRITE = 272,
  KW_PORT = 273,
  KW_SKIP = 274,
  // Keywords of the settings that only entries naming them use.
  KW_TIMEOUT = 275,
  KW_TLS = 276,
  KW_STARTTLS = 277,
  KW_CAFILE = 278,
  KW_FINGERPRINT = 279,
  KW_PASSCMD = 280,
  KW_UIDL = 281,
};
inline constexpr int TOKEN_FIRST = KW_SERVER;
inline constexpr int TOKEN_LAST = KW_UIDL;
// A double quote with no closing one before the end of the input.  No rule
// takes it: the parse stops there with an error line that shows none of the
// text after the quote (it may be a password).
inline constexpr int TOK_OPEN_QUOTE = 257;

// Values of the flag keywords: the plain form and the "no" form.
enum : int { FLAG_FALSE = 1, FLAG_TRUE = 2 };

// The value a token carries.  For PARAM_STRING, text is a malloc'ed copy of
// the string (terminated; len excludes the terminator and may count NUL
// bytes of the input) that belongs to the receiver, who frees it with
// std::free.  For KW_PROTO, number is the protocol code; for the flag
// keywords, FLAG_TRUE or FLAG_FALSE.  line is line_number right after the
// token was matched, the line an error at this token names.
struct TokenValue {
  char* text = nullptr;
  std::size_t len = 0;
  int number = 0;
  int line = 0;
  bool quoted = false;  // written as a quoted string
  // Error lines do not show this token: it is a quoted string that spans
  // lines, or it follows a closing quote directly.  Either may come from a
  // quote left open by mistake that paired with the opening quote of a
  // later value, which may be a password.
  bool hidden = false;
};

// Line of the input being scanned, from 1; one more for every line feed
// consumed, wherever it stands.
extern int line_number;
// Text of the most recent token as error lines show it: a word as written,
// a quoted string with its opening quote but without its closing one, empty
// at the end of the input.  Always terminated; never null.
extern const char* token_text;
// The hidden mark of the most recent token (see TokenValue).
extern bool token_hidden;

// Scans the open descriptor fd (read entirely on the first call of
// scan_token; the caller keeps and closes fd) from line 1.
void scanner_open_fd(int fd);
// Scans a copy of the given bytes from line 1.
void scanner_open_memory(const char* data, std::size_t len);
// Drops the input (its bytes are wiped first: they may hold passwords).
void scanner_close();

// The next token and its value; TOK_EOF at the end, and again if called
// again.  A read error or exhausted memory ends the program with status 2
// after the traditional message on standard error.
int scan_token(TokenValue& value);

// Name of a token code for the parse trace ("KW_SERVER", ...), "$end" for 0.
const char* token_name(int code);

#endif
