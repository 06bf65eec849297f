// Run-control scanner.  The whole input is taken into memory before the
// first token, because a quoted string may reach any distance ahead: a
// double quote opens a string only when another one follows somewhere
// later, and otherwise starts an ordinary word.
#include "rcfile/scanner.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "host.h"

int line_number = 1;
const char* token_text = "";
bool token_hidden = false;

namespace {

struct Keyword {
  std::string_view text;
  int token;
  int value;
};

// Sorted by text for the binary search; protocol names only in all lower
// or all upper case.
constexpr auto keywords = std::to_array<Keyword>({
    {"APOP", KW_PROTO, P_APOP},
    {"AUTO", KW_PROTO, P_AUTO},
    {"IMAP", KW_PROTO, P_IMAP},
    {"POP2", KW_PROTO, P_POP2},
    {"POP3", KW_PROTO, P_POP3},
    {"RPOP", KW_PROTO, P_RPOP},
    {"apop", KW_PROTO, P_APOP},
    {"auto", KW_PROTO, P_AUTO},
    {"cafile", KW_CAFILE, 0},
    {"defaults", KW_DEFAULTS, 0},
    {"fetchall", KW_FETCHALL, FLAG_TRUE},
    {"fingerprint", KW_FINGERPRINT, 0},
    {"flush", KW_FLUSH, FLAG_TRUE},
    {"imap", KW_PROTO, P_IMAP},
    {"is", KW_LOCALNAME, 0},
    {"keep", KW_KEEP, FLAG_TRUE},
    {"mda", KW_MDA, 0},
    {"nofetchall", KW_FETCHALL, FLAG_FALSE},
    {"noflush", KW_FLUSH, FLAG_FALSE},
    {"nokeep", KW_KEEP, FLAG_FALSE},
    {"norewrite", KW_REWRITE, FLAG_FALSE},
    {"noskip", KW_SKIP, FLAG_FALSE},
    {"nouidl", KW_UIDL, FLAG_FALSE},
    {"pass", KW_PASSWORD, 0},
    {"passcmd", KW_PASSCMD, 0},
    {"password", KW_PASSWORD, 0},
    {"pop2", KW_PROTO, P_POP2},
    {"pop3", KW_PROTO, P_POP3},
    {"port", KW_PORT, 0},
    {"proto", KW_PROTOCOL, 0},
    {"protocol", KW_PROTOCOL, 0},
    {"remote", KW_FOLDER, 0},
    {"remotefolder", KW_FOLDER, 0},
    {"rewrite", KW_REWRITE, FLAG_TRUE},
    {"rpop", KW_PROTO, P_RPOP},
    {"server", KW_SERVER, 0},
    {"skip", KW_SKIP, FLAG_TRUE},
    {"smtp", KW_SMTPHOST, 0},
    {"smtphost", KW_SMTPHOST, 0},
    {"starttls", KW_STARTTLS, 0},
    {"timeout", KW_TIMEOUT, 0},
    {"tls", KW_TLS, 0},
    {"uidl", KW_UIDL, FLAG_TRUE},
    {"user", KW_USERNAME, 0},
    {"username", KW_USERNAME, 0},
});
static_assert(std::ranges::is_sorted(keywords, {}, &Keyword::text));

constexpr std::array<const char*, TOKEN_LAST - TOKEN_FIRST + 1> names = {
    "KW_SERVER",   "KW_PROTOCOL", "KW_LOCALNAME", "KW_USERNAME", "KW_PASSWORD",
    "KW_FOLDER",   "KW_SMTPHOST", "KW_MDA",       "KW_DEFAULTS", "KW_PROTO",
    "PARAM_STRING", "KW_KEEP",    "KW_FLUSH",     "KW_FETCHALL", "KW_REWRITE",
    "KW_PORT",     "KW_SKIP",     "KW_TIMEOUT",   "KW_TLS",      "KW_STARTTLS",
    "KW_CAFILE",   "KW_FINGERPRINT", "KW_PASSCMD", "KW_UIDL",
};

const Keyword* find_keyword(std::string_view word) {
  auto it = std::ranges::lower_bound(keywords, word, {}, &Keyword::text);
  return it != keywords.end() && it->text == word ? &*it : nullptr;
}

[[noreturn]] void fatal(const char* message) {
  std::fputs(message, stderr);
  std::exit(2);
}

constexpr std::size_t FIRST_BUFFER = 16384;

// The input: either still to be read from fd, or in buf[0, len).
int input_fd = -1;
bool input_loaded = false;
char* buf = nullptr;
std::size_t buf_len = 0;
std::size_t pos = 0;

// Storage behind token_text; grows to the longest token seen.
char* text_store = nullptr;
std::size_t text_cap = 0;

char* grow(char* p, std::size_t want) {
  char* q = static_cast<char*>(std::realloc(p, want));
  if (q == nullptr) fatal("fatal error - scanner input buffer overflow\n");
  return q;
}

void load_fd() {
  std::size_t cap = FIRST_BUFFER;
  buf = static_cast<char*>(std::malloc(cap));
  if (buf == nullptr) fatal("out of dynamic memory in yy_create_buffer()\n");
  buf_len = 0;
  for (;;) {
    if (buf_len == cap) {
      if (cap > SIZE_MAX / 2) fatal("fatal error - scanner input buffer overflow\n");
      cap *= 2;
      buf = grow(buf, cap);
    }
    ssize_t n = read(input_fd, buf + buf_len, cap - buf_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("input in flex scanner failed\n");
    }
    if (n == 0) break;
    buf_len += static_cast<std::size_t>(n);
  }
}

void wipe_input() {
  if (buf != nullptr) {
    // volatile keeps the wipe from being dropped as a dead store.
    volatile char* v = buf;
    for (std::size_t i = 0; i < buf_len; ++i) v[i] = 0;
    std::free(buf);
  }
  buf = nullptr;
  buf_len = 0;
  pos = 0;
}

void set_text(const char* p, std::size_t n) {
  if (n + 1 > text_cap) {
    std::size_t cap = std::max<std::size_t>(n + 1, 64);
    text_store = grow(text_store, cap);
    text_cap = cap;
  }
  if (n > 0) std::memcpy(text_store, p, n);
  text_store[n] = '\0';
  token_text = text_store;
}

char* copy_value(const char* p, std::size_t n) {
  char* s = static_cast<char*>(std::malloc(n + 1));
  if (s == nullptr) fatal("fatal error - scanner input buffer overflow\n");
  if (n > 0) std::memcpy(s, p, n);
  s[n] = '\0';
  return s;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool ends_word(char c) { return is_blank(c) || c == '\n'; }

}  // namespace

void scanner_open_fd(int fd) {
  scanner_close();
  input_fd = fd;
  input_loaded = false;
  line_number = 1;
  token_text = "";
}

void scanner_open_memory(const char* data, std::size_t len) {
  scanner_close();
  buf = static_cast<char*>(std::malloc(len > 0 ? len : 1));
  if (buf == nullptr) fatal("out of dynamic memory in yy_create_buffer()\n");
  if (len > 0) std::memcpy(buf, data, len);
  buf_len = len;
  input_loaded = true;
  line_number = 1;
  token_text = "";
}

void scanner_close() {
  wipe_input();
  input_fd = -1;
  input_loaded = false;
  token_text = "";
}

int scan_token(TokenValue& value) {
  value = TokenValue{};
  token_hidden = false;
  if (!input_loaded) {
    if (input_fd < 0) {
      token_text = "";
      value.line = line_number;
      return TOK_EOF;
    }
    load_fd();
    input_loaded = true;
  }
  const char* const end = buf + buf_len;
  for (;;) {
    if (pos >= buf_len) {
      set_text("", 0);
      value.line = line_number;
      return TOK_EOF;
    }
    const char* p = buf + pos;
    char c = *p;

    if (is_blank(c)) {  // pattern 5
      while (pos < buf_len && is_blank(buf[pos])) ++pos;
      continue;
    }
    if (c == '\n') {  // pattern 2, bare
      ++pos;
      ++line_number;
      continue;
    }
    if (c == '#') {
      // Pattern 2 with a comment: it runs to the line feed (or the end),
      // so it is never shorter than the word that starts here.
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (nl == nullptr) {
        pos = buf_len;
      } else {
        pos = static_cast<std::size_t>(nl - buf) + 1;
        ++line_number;
      }
      continue;
    }
    if (c == '\\' && p + 1 < end && p[1] == '\n') {  // pattern 2, continuation
      pos += 2;
      ++line_number;
      continue;
    }

    // Directly after a closing quote: the quotes may have paired up
    // other than meant (see TokenValue::hidden).
    const bool after_quote = p > buf && p[-1] == '"';

    // A word runs to the next blank or line feed.
    const char* w = p;
    while (w < end && !ends_word(*w)) ++w;
    std::size_t word_len = static_cast<std::size_t>(w - p);

    if (c == '"') {
      // A quoted string wins over the word when at least as long.
      const char* q = static_cast<const char*>(std::memchr(p + 1, '"', end - p - 1));
      if (q != nullptr && static_cast<std::size_t>(q - p) + 1 >= word_len) {
        bool spans_lines = false;
        for (const char* s = p; s < q; ++s)
          if (*s == '\n') {
            ++line_number;
            spans_lines = true;
          }
        value.hidden = token_hidden = spans_lines;
        std::size_t n = static_cast<std::size_t>(q - p);  // opening quote and content
        set_text(p, n);
        value.text = copy_value(p + 1, n - 1);
        value.len = n - 1;
        value.quoted = true;
        value.line = line_number;
        pos = static_cast<std::size_t>(q - buf) + 1;
        return PARAM_STRING;
      }
      if (q == nullptr) {
        // Nothing closes it.  The scan stops here, at the line where it
        // starts, and only the quote itself is shown.
        set_text(p, 1);
        value.line = line_number;
        pos = buf_len;
        return TOK_OPEN_QUOTE;
      }
    }

    set_text(p, word_len);
    pos += word_len;
    value.line = line_number;
    value.hidden = token_hidden = after_quote;
    if (const Keyword* kw = find_keyword({p, word_len})) {
      value.number = kw->value;
      return kw->token;
    }
    value.text = copy_value(p, word_len);
    value.len = word_len;
    return PARAM_STRING;
  }
}

const char* token_name(int code) {
  if (code == TOK_EOF) return "$end";
  if (code == TOK_OPEN_QUOTE) return "OPEN_QUOTE";
  if (code >= TOKEN_FIRST && code <= TOKEN_LAST) return names[code - TOKEN_FIRST];
  return "$undefined";
}
