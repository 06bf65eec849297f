// Listing the identities of a mailbox's messages: one command per
// conversation however many messages there are (POP3 UIDL, an IMAP FETCH
// of every UID), so that the record costs one round trip.
#include "protocols/uid_list.h"

#include <strings.h>

#include <climits>
#include <cstring>
#include <unordered_set>

#include "protocols/driver.h"
#include "protocols/imap.h"
#include "protocols/reply_util.h"
#include "transport/transport.h"
#include "run.h"

namespace {

// The longest identity taken; RFC 1939 allows 70 characters, a little more
// is no harm, and a longer one would not fit a record line.
constexpr std::size_t ID_MAX = 255;

// Stores the identity of message n, unless the server named n before with
// another identity: then n has none (it cannot be told which is right).
void set_id(MessageIds* out, std::unordered_set<long>& clashed, long n, std::string id) {
  std::string& slot = out->ids[static_cast<std::size_t>(n - 1)];
  if (clashed.count(n) != 0) return;
  if (!slot.empty() && slot != id) {
    slot.clear();
    clashed.insert(n);
    return;
  }
  slot = std::move(id);
}

}  // namespace

int POP3_list_ids(int fd, HostRecord&, int count, MessageIds* out) {
  out->scope.clear();
  out->ids.assign(count > 0 ? static_cast<std::size_t>(count) : 0, std::string());
  if (count <= 0) return ST_OK;
  int status = exchange_command(fd, "UIDL");
  if (status != ST_OK) return status;
  std::unordered_set<long> clashed;
  char line[REPLY_AREA];
  for (;;) {
    if (int st = read_reply_line(fd, line); st != ST_OK) return st;
    if (verbosity == V_VERBOSE) trace_server_line(line);
    if (std::strcmp(line, ".") == 0) return ST_OK;
    long n;
    const char* p;
    if (line[0] < '0' || line[0] > '9' || !parse_number(line, 1, count, &n, &p) || *p != ' ')
      continue;
    ++p;
    std::size_t len = 0;
    while (p[len] > ' ' && p[len] < 0x7f) ++len;
    const char* rest = p + len;
    while (*rest == ' ' || *rest == '\t') ++rest;
    if (len == 0 || len > ID_MAX || *rest != '\0') continue;
    set_id(out, clashed, n, std::string(p, len));
  }
}

bool parse_uid_fetch_line(const char* line, long* number, long* uid) {
  if (line[0] != '*' || line[1] != ' ' || line[2] < '0' || line[2] > '9') return false;
  const char* p;
  long n;
  if (!parse_number(line + 2, 1, INT_MAX, &n, &p)) return false;
  if (strncasecmp(p, " FETCH (", 8) != 0) return false;
  // The UID item among the others: "UID" as a word of its own, after the
  // opening parenthesis or a blank, and its number.
  for (const char* q = p + 8; (q = strcasestr(q, "UID ")) != nullptr; q += 4) {
    if (q[-1] != '(' && q[-1] != ' ') continue;
    long u;
    const char* end;
    if (q[4] < '1' || q[4] > '9' || !parse_number(q + 4, 1, UINT32_MAX, &u, &end)) continue;
    if (*end != ' ' && *end != ')') continue;
    *number = n;
    *uid = u;
    return true;
  }
  return false;
}

int IMAP_list_ids(int fd, HostRecord&, int count, MessageIds* out) {
  out->ids.assign(count > 0 ? static_cast<std::size_t>(count) : 0, std::string());
  long validity = imap_uidvalidity();
  if (validity <= 0) return ST_ERROR;
  out->scope = std::to_string(validity);
  if (count <= 0) return ST_OK;
  int status = send_command(fd, "FETCH 1:%d (UID)", count);
  if (status != ST_OK) return status;
  const char* tag = current_tag();
  std::size_t tag_len = std::strlen(tag);
  std::unordered_set<long> clashed;
  char line[REPLY_AREA];
  for (;;) {
    if (int st = read_reply_line(fd, line); st != ST_OK) return st;
    if (verbosity == V_VERBOSE) trace_server_line(line);
    if (std::strncmp(line, tag, tag_len) == 0 && line[tag_len] == ' ') {
      const char* word = line + tag_len;
      while (*word == ' ') ++word;
      return std::strncmp(word, "OK", 2) == 0 ? ST_OK : ST_ERROR;
    }
    long n, uid;
    if (parse_uid_fetch_line(line, &n, &uid) && n <= count)
      set_id(out, clashed, n, std::to_string(uid));
  }
}
