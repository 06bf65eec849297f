// IMAP (RFC 3501).  Every command carries a tag and a reply ends at the
// line bearing it.  Messages are fetched without side effects (BODY.PEEK[])
// and marked Seen only once they have been delivered.
#include "protocols/imap.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "protocols/driver.h"
#include "protocols/reply_util.h"
#include "protocols/uid_list.h"
#include "transport/transport.h"
#include "run.h"

namespace {

int exists_count = 0;
bool seen_flag = false;
// The UIDVALIDITY of the selected folder ("* OK [UIDVALIDITY n]"), 0 when
// the SELECT reply gave none.
long uid_validity = 0;
// The tagged completion last read, from its status word on: the server's
// words for a refusal.
char last_tagged_text[REPLY_AREA];
// The message whose flags are being asked: only its own FETCH line counts
// (a server may report other messages' flags in the same reply).
long flags_query = 0;

bool starts_with_nocase(const char* s, const char* prefix) {
  return strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

// "* n " at the start of an untagged line: the number, and the text after.
bool untagged_number(const char* line, long* n, const char** rest) {
  if (line[0] != '*' || line[1] != ' ') return false;
  const char* p = line + 2;
  if (*p < '0' || *p > '9') return false;
  if (!parse_number(p, 0, INT_MAX, n, &p)) return false;
  if (*p != ' ') return false;
  *rest = p + 1;
  return true;
}

// Whether a flag list holds the \Seen flag itself (not a keyword that
// merely contains the word).
bool has_seen_flag(const char* line) {
  for (const char* p = line; (p = std::strstr(p, "\\Seen")) != nullptr; p += 5) {
    char after = p[5];
    if (after == ')' || after == ' ' || after == '\0') return true;
  }
  return false;
}

void note_untagged(const char* line) {
  long n;
  const char* rest;
  if (untagged_number(line, &n, &rest) && starts_with_nocase(rest, "EXISTS"))
    exists_count = static_cast<int>(n);
  if (const char* v = std::strstr(line, "[UIDVALIDITY "); v != nullptr && line[0] == '*') {
    long value;
    const char* end;
    if (parse_number(v + 13, 1, UINT32_MAX, &value, &end) && *end == ']') uid_validity = value;
  }
  if (std::strstr(line, "FLAGS") == nullptr) return;
  if (flags_query > 0) {
    if (untagged_number(line, &n, &rest) && n == flags_query && starts_with_nocase(rest, "FETCH"))
      seen_flag = has_seen_flag(line);
  } else {
    seen_flag = std::strstr(line, "Seen") != nullptr;
  }
}

// The line bears the tag of the command in progress.
bool is_current_tagged(const char* line) {
  const char* tag = current_tag();
  std::size_t n = std::strlen(tag);
  return n > 0 && std::strncmp(line, tag, n) == 0 && line[n] == ' ';
}

// Status of a tagged line: OK, BAD (ST_ERROR) or anything else (NO).
int tagged_status(const char* line, const char** word) {
  const char* p = line + std::strlen(current_tag());
  while (*p == ' ') ++p;
  *word = p;
  if (std::strncmp(p, "OK", 2) == 0) return ST_OK;
  if (std::strncmp(p, "BA", 2) == 0) return ST_ERROR;
  return ST_PROTOCOL;
}

void copy_text(char* text, const char* from) {
  if (text != nullptr) copy_reply_text(text, from);
}

bool is_atom_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("(){%*\"\\", c) == nullptr;
}

}  // namespace

int IMAP_read_reply(int fd, char* text) {
  seen_flag = false;
  char line[REPLY_AREA];
  for (;;) {
    if (int st = read_reply_line(fd, line); st != ST_OK) return st;
    if (verbosity == V_VERBOSE) trace_server_line(line);
    note_untagged(line);
    if (current_tag()[0] == '\0') {  // the greeting: no command sent yet
      copy_text(text, line);
      // A line that is no untagged IMAP response is no IMAP server (a POP3
      // server on the port, say): no tagged reply would ever come.
      return line[0] == '*' && line[1] == ' ' ? ST_OK : ST_PROTOCOL;
    }
    if (!is_current_tagged(line)) continue;
    const char* word;
    int status = tagged_status(line, &word);
    copy_reply_text(last_tagged_text, word);
    if (status == ST_OK) copy_text(text, word);
    return status;
  }
}

bool imap_astring(const char* value, char* out, std::size_t cap) {
  bool atom = value[0] != '\0';
  for (const char* p = value; *p != '\0' && atom; ++p)
    atom = is_atom_char(static_cast<unsigned char>(*p));
  std::size_t len = 0;
  auto put = [&](char c) {
    if (len < cap) out[len] = c;
    ++len;
  };
  if (atom) {
    for (const char* p = value; *p != '\0'; ++p) put(*p);
  } else {
    put('"');
    for (const char* p = value; *p != '\0'; ++p) {
      if (*p == '"' || *p == '\\') put('\\');
      put(*p);
    }
    put('"');
  }
  if (len > cap) {
    out[0] = '\0';
    return false;
  }
  out[len] = '\0';
  return true;
}

namespace {

// A refusal, named with the host and user, with the server's own words.
void report_refusal(const HostRecord& host, const char* what) {
  if (verbosity == V_SILENT) return;
  std::fprintf(stderr, "pullbox: IMAP server %s refused %s for %s: ", host.servername.c_str(), what,
               host.remotename.c_str());
  trace_server_line(last_tagged_text);
}

}  // namespace

int IMAP_login(int fd, HostRecord& host, const char*) {
  // Room for the quotes and an escape before every character.
  char user[2 * USERNAME_MAX + 3];
  char pass[2 * PASSWORD_MAX + 3];
  if (!imap_astring(host.remotename.c_str(), user, sizeof user - 1) ||
      !imap_astring(host.password.c_str(), pass, sizeof pass - 1))
    return ST_SYNTAX;  // cannot happen with the fields' capacities
  char command[REPLY_AREA];
  char echo[REPLY_AREA];
  std::snprintf(command, sizeof command, "LOGIN %s %s", user, pass);
  std::snprintf(echo, sizeof echo, "LOGIN %s %s", user, SECRET_MASK);
  last_tagged_text[0] = '\0';
  int status = exchange_secret_command(fd, command, echo);
  std::memset(command, 0, sizeof command);
  std::memset(pass, 0, sizeof pass);
  if (status == ST_PROTOCOL || status == ST_ERROR) report_refusal(host, "the login");
  return status;
}

int IMAP_select(int fd, HostRecord& host, int* count) {
  exists_count = 0;
  uid_validity = 0;
  *count = 0;
  // A folder name that is no atom goes out quoted, as LOGIN's values do.
  const char* folder = host.remotefolder.empty() ? "INBOX" : host.remotefolder.c_str();
  char name[2 * FOLDER_MAX + 3];
  if (!imap_astring(folder, name, sizeof name - 1)) return ST_SYNTAX;
  last_tagged_text[0] = '\0';
  int status = exchange_command(fd, "SELECT %s", name);
  if (status == ST_PROTOCOL || status == ST_ERROR) {
    char what[2 * FOLDER_MAX + 40];
    std::snprintf(what, sizeof what, "to select folder %s", name);
    report_refusal(host, what);
  }
  if (status != ST_OK) return status;
  *count = exists_count;
  return ST_OK;
}

int IMAP_is_seen(int fd, HostRecord&, int number, int* seen) {
  *seen = 0;
  flags_query = number;
  int status = exchange_command(fd, "FETCH %d FLAGS", number);
  flags_query = 0;
  if (status == ST_SOCKET) return status;
  if (status != ST_OK) {
    std::fprintf(stderr, "pullbox: the flags of message %d could not be read\n", number);
    return ST_ERROR;
  }
  *seen = seen_flag;
  return ST_OK;
}

FetchLine parse_fetch_line(const char* line, long* number, long* size) {
  const char* rest;
  if (!untagged_number(line, number, &rest) || !starts_with_nocase(rest, "FETCH (")) {
    return FetchLine::other;
  }
  // The message text is the literal that ends the line: "{size}".
  const char* open = std::strrchr(rest, '{');
  if (open == nullptr) return FetchLine::other;
  const char* item_end = open;
  while (item_end > rest && item_end[-1] == ' ') --item_end;
  std::size_t item_len = static_cast<std::size_t>(item_end - rest);
  auto item_is = [&](const char* name) {
    std::size_t n = std::strlen(name);
    if (item_len < n || strncasecmp(item_end - n, name, n) != 0) return false;
    char before = item_len == n ? ' ' : item_end[-static_cast<long>(n) - 1];
    return before == ' ' || before == '(';
  };
  if (!item_is("BODY[]") && !item_is("RFC822")) return FetchLine::other;
  const char* p = open + 1;
  long value = 0;
  bool digits = *p >= '0' && *p <= '9';
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (value > (LONG_MAX - (*p - '0')) / 10) return FetchLine::bad_size;
    value = value * 10 + (*p - '0');
  }
  if (!digits || p[0] != '}' || p[1] != '\0') return FetchLine::bad_size;
  *size = value;
  return FetchLine::answer;
}

int IMAP_start_fetch(int fd, int number, long* size) {
  *size = 0;
  int status = send_command(fd, "FETCH %d BODY.PEEK[]", number);
  if (status != ST_OK) return status;
  char line[REPLY_AREA];
  for (;;) {
    if (int st = read_reply_line(fd, line); st != ST_OK) return st;
    if (is_current_tagged(line)) {
      // The command ended without any message text.
      if (verbosity == V_VERBOSE) trace_server_line(line);
      const char* word;
      status = tagged_status(line, &word);
      if (status == ST_OK) {
        std::fprintf(stderr, "pullbox: the IMAP server sent no text for message %d\n", number);
        return ST_ERROR;
      }
      return status;
    }
    long got = 0;
    long literal = 0;
    FetchLine kind = parse_fetch_line(line, &got, &literal);
    if (kind == FetchLine::other) continue;  // not the answer: dropped unseen
    if (verbosity == V_VERBOSE) trace_server_line(line);
    if (kind == FetchLine::bad_size) {
      std::fprintf(stderr, "pullbox: the IMAP server gave no valid size for message %d\n",
                   number);
      return ST_PROTOCOL;
    }
    if (got != number) {
      std::fprintf(stderr, "pullbox: the IMAP server answered the fetch of message %d with message %ld\n",
                   number, got);
      return ST_ERROR;
    }
    *size = literal;
    return ST_OK;
  }
}

int IMAP_finish_fetch(int fd, int number) {
  // The literal is followed by the rest of its FETCH response (")", or
  // further data items and ")"), then by nothing but untagged lines up to
  // the FETCH's own completion.  Any other line is message text: the
  // literal's size was smaller than the message, and the copy is not whole.
  seen_flag = false;
  char line[REPLY_AREA];
  for (bool first = true;; first = false) {
    long n = SockReadReplyLine(fd, line);
    if (n == -1) return ST_SOCKET;
    if (n < 0) return ST_PROTOCOL;
    if (verbosity == V_VERBOSE) trace_server_line(line);
    // (The end of a line longer than the area is not known.)
    std::size_t len = std::strlen(line);
    bool closed = n > static_cast<long>(len) + 2 || (len > 0 && line[len - 1] == ')');
    bool in_place = first ? (line[0] == ')' || line[0] == ' ') && closed
                          : (line[0] == '*' && line[1] == ' ') || is_current_tagged(line);
    if (!in_place) {
      std::fprintf(stderr,
                   "pullbox: the IMAP server's answer to the fetch of message %d did not end "
                   "where its size said\n",
                   number);
      return ST_PROTOCOL;
    }
    if (first) continue;
    note_untagged(line);
    if (!is_current_tagged(line)) continue;
    const char* word;
    int status = tagged_status(line, &word);
    copy_reply_text(last_tagged_text, word);
    if (status != ST_OK && verbosity != V_SILENT) {
      std::fprintf(stderr, "pullbox: the IMAP server reported the fetch of message %d as failed: ",
                   number);
      trace_server_line(last_tagged_text);
    }
    return status;
  }
}

int IMAP_mark_deleted(int fd, HostRecord&, int number) {
  return exchange_command(fd, "STORE %d +FLAGS (\\Deleted)", number);
}

int IMAP_mark_seen(int fd, HostRecord&, int number) {
  return exchange_command(fd, "STORE %d +FLAGS (\\Seen)", number);
}

int IMAP_mark_seen_deleted(int fd, HostRecord&, int number) {
  return exchange_command(fd, "STORE %d +FLAGS (\\Seen \\Deleted)", number);
}

int imap_exists_count() { return exists_count; }
long imap_uidvalidity() { return uid_validity; }

const ProtocolMethods imap_methods = {
    .name = "IMAP",
    .default_port = 143,
    .uses_tags = true,
    .delimited = false,
    .read_reply = IMAP_read_reply,
    .authenticate = IMAP_login,
    .count_messages = IMAP_select,
    .is_seen = IMAP_is_seen,
    .start_fetch = IMAP_start_fetch,
    .finish_fetch = IMAP_finish_fetch,
    .after_fetch = nullptr,
    .leave_fetched = nullptr,
    .mark_deleted = IMAP_mark_deleted,
    .mark_seen = IMAP_mark_seen,
    .mark_seen_deleted = IMAP_mark_seen_deleted,
    .expunge_command = "EXPUNGE",
    .logout_command = "LOGOUT",
    .list_ids = IMAP_list_ids,
};
