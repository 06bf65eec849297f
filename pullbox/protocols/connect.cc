// How a conversation reaches its server: port, time-outs and TLS.
#include "protocols/connect.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "protocols/driver.h"
#include "protocols/reply_util.h"
#include "run.h"

namespace {

// Rows are told apart by address, so only the shared pop3_methods object itself matches; a copy of
// that row would count as neither POP3 nor IMAP.
bool is_pop3(const ProtocolMethods& row) { return &row == &pop3_methods; }
bool is_imap(const ProtocolMethods& row) { return &row == &imap_methods; }

SockTlsSettings tls_settings(const HostRecord& host) {
  SockTlsSettings s;
  s.host = host.servername.c_str();
  s.cafile = host.cafile.c_str();
  s.fingerprint = host.fingerprint.c_str();
  s.verbose = verbosity == V_VERBOSE;
  return s;
}

// Whether word (a whole blank-separated word) is in text.
bool has_word(const char* text, const char* word) {
  // Comparing the length first makes this a whole-word match: in "IDLE STARTTLS" the second word
  // matches, while "STARTTLSX" has one character too many. Trailing blanks give an empty last
  // word, which cannot equal a non-empty one.
  std::size_t n = std::strlen(word);
  for (const char* p = text; *p != '\0';) {
    while (*p == ' ') ++p;
    const char* end = p;
    while (*end != '\0' && *end != ' ') ++end;
    if (static_cast<std::size_t>(end - p) == n && strncasecmp(p, word, n) == 0) return true;
    p = end;
  }
  return false;
}

// A server line in the trace.
void trace(const char* line) {
  if (verbosity == V_VERBOSE) trace_server_line(line);
}

// POP3 CAPA: whether the server lists STLS.  ST_OK with *offered set, or
// the status of a connection that ended or a reply that does not read.
int pop3_offers_stls(int fd, bool* offered) {
  *offered = false;
  int status = exchange_command(fd, "CAPA");
  if (status == ST_ERROR) return ST_OK;  // no CAPA: nothing offered
  if (status != ST_OK) return status;
  char line[REPLY_AREA];
  for (;;) {
    if (int st = read_reply_line(fd, line); st != ST_OK) return st;
    trace(line);
    // Only the lone dot ends the list. Reading on after STLS was found matters, as leftover lines
    // would be taken for the reply to the next command.
    if (std::strcmp(line, ".") == 0) return ST_OK;
    // Seven characters and the NUL fill the array. A longer word is cut to seven and so still
    // cannot equal the four of "STLS"; anything after the first word is ignored.
    char word[8];
    if (std::sscanf(line, "%7s", word) == 1 && strcasecmp(word, "STLS") == 0) *offered = true;
  }
}

// IMAP CAPABILITY: whether the server lists STARTTLS.
int imap_offers_starttls(int fd, bool* offered) {
  *offered = false;
  // Sent without reading the reply, because the untagged lines that carry the list have to be seen
  // here, ahead of the tagged one.
  int status = send_command(fd, "CAPABILITY");
  if (status != ST_OK) return status;
  const char* tag = current_tag();
  const std::size_t tag_len = std::strlen(tag);
  char line[REPLY_AREA];
  for (;;) {
    if (int st = read_reply_line(fd, line); st != ST_OK) return st;
    trace(line);
    // The tagged line ends the answer. The blank is required so that tag a0001 does not match a
    // line starting with a00012.
    if (std::strncmp(line, tag, tag_len) == 0 && line[tag_len] == ' ') {
      const char* word = line + tag_len + 1;
      // A list counts only when the command completed with OK as a whole word. Any other
      // completion is reported as "not offered" with ST_OK, since the dialogue is still in step.
      if (strncasecmp(word, "OK", 2) != 0 || (word[2] != ' ' && word[2] != '\0')) *offered = false;
      return ST_OK;
    }
    if (strncasecmp(line, "* CAPABILITY ", 13) == 0 && has_word(line + 13, "STARTTLS"))
      *offered = true;
  }
}

}  // namespace

SockSettings connection_settings(const HostRecord& host) {
  SockSettings s;
  int32_t seconds = effective_timeout(host);
  if (seconds < 0) seconds = 0;
  // Keeps the product below within int: with a 32-bit int the cap is 2147483 seconds, giving
  // 2147483000 ms.
  if (seconds > INT_MAX / 1000) seconds = INT_MAX / 1000;
  s.timeout_ms = seconds * 1000;
  s.verbose = verbosity == V_VERBOSE;
  return s;
}

uint16_t server_port(const HostRecord& host, const ProtocolMethods& row) {
  if (host.port != 0) return static_cast<uint16_t>(host.port);
  if (host.tls) {
    // Only `tls` changes the default port; an entry with just `starttls` connects to the row's
    // plain port and upgrades there.
    if (is_pop3(row)) return 995;
    if (is_imap(row)) return 993;
  }
  return row.default_port;
}

int check_tls_use(const HostRecord& host, const ProtocolMethods& row) {
  if (!host.tls && !host.starttls) return ST_OK;
#if !PULLBOX_WITH_TLS
  (void)row;
  std::fprintf(stderr, "pullbox: this pullbox was built without TLS; %s is not queried\n",
               host.servername.c_str());
  return ST_SYNTAX;
#else
  if (!is_pop3(row) && !is_imap(row)) {
    std::fprintf(stderr, "pullbox: %s has no TLS; %s is not queried\n", row.name,
                 host.servername.c_str());
    return ST_SYNTAX;
  }
  return ST_OK;
#endif
}

int start_implicit_tls(int fd, const HostRecord& host) {
  return SockStartTls(fd, tls_settings(host)) == 0 ? ST_OK : ST_SOCKET;
}

int upgrade_to_tls(int fd, const HostRecord& host, const ProtocolMethods& row) {
  const char* command = is_pop3(row) ? "STLS" : "STARTTLS";
  bool offered = false;
  int status = is_pop3(row) ? pop3_offers_stls(fd, &offered) : imap_offers_starttls(fd, &offered);
  if (status != ST_OK) return status;
  // Stopping here with an error, not ST_OK, is what keeps run_conversation from going on to
  // authenticate in the clear.
  if (!offered) {
    std::fprintf(stderr, "pullbox: %s does not offer %s; not logging in without TLS\n",
                 host.servername.c_str(), command);
    return ST_ERROR;
  }
  status = exchange_command(fd, "%s", command);
  if (status == ST_SOCKET) return status;
  if (status != ST_OK) {
    std::fprintf(stderr, "pullbox: %s refused %s; not logging in without TLS\n",
                 host.servername.c_str(), command);
    return ST_ERROR;
  }
  // A failed handshake is ST_SOCKET rather than ST_ERROR, so the driver closes the connection
  // without sending a logout command into it.
  return SockStartTls(fd, tls_settings(host)) == 0 ? ST_OK : ST_SOCKET;
}
