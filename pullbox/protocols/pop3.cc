// POP3 (RFC 1939) with USER/PASS, APOP and RPOP login.  Old and new
// messages are told apart with LAST.
#include "protocols/pop3.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "protocols/driver.h"
#include "protocols/md5.h"
#include "protocols/reply_util.h"
#include "protocols/uid_list.h"
#include "transport/transport.h"
#include "run.h"

namespace {

int last_seen = 0;
// The server answered LAST with an error in this conversation.
bool last_refused = false;

bool is_blank_text(const char* s) {
  for (; *s != '\0'; ++s)
    if (*s != ' ' && *s != '\t') return false;
  return true;
}

// Builds the APOP digest from the greeting's timestamp and the secret.
int apop_digest(HostRecord& host, const char* greeting) {
  const char* open = std::strchr(greeting, '<');
  if (greeting[0] == '\0' || open == nullptr) {
    std::fprintf(stderr, "Required APOP timestamp not found in greeting\n");
    return ST_AUTHFAIL;
  }
  const char* close = std::strchr(open, '>');
  // A timestamp of fewer than two characters between the brackets is no
  // timestamp: the digest would be the same at every login.
  if (close == nullptr || close - open < 3) {
    std::fprintf(stderr, "Timestamp syntax error in greeting\n");
    return ST_AUTHFAIL;
  }
  char text[REPLY_AREA + PASSWORD_MAX + 1];
  std::size_t stamp = static_cast<std::size_t>(close - open + 1);
  std::memcpy(text, open, stamp);
  std::memcpy(text + stamp, host.password.c_str(), host.password.size());
  char hex[33];
  md5_hex(text, stamp + host.password.size(), hex);
  std::memset(text, 0, sizeof text);  // the secret does not linger on the stack
  host.digest.assign_truncated(hex);
  return ST_OK;
}

}  // namespace

int POP3_read_reply(int fd, char* text) {
  char line[REPLY_AREA];
  if (int st = read_reply_line(fd, line); st != ST_OK) return st;
  if (verbosity == V_VERBOSE) trace_server_line(line);
  if (line[0] != '+' && line[0] != '-') return ST_PROTOCOL;
  std::size_t word = 1;
  while (std::isalpha(static_cast<unsigned char>(line[word]))) ++word;
  const char* rest = line[word] == '\0' ? line + word : line + word + 1;
  int status;
  if (word == 3 && std::strncmp(line, "+OK", 3) == 0)
    status = ST_OK;
  else if (word == 4 && std::strncmp(line, "-ERR", 4) == 0)
    status = ST_ERROR;
  else
    status = ST_PROTOCOL;
  if (text != nullptr) copy_reply_text(text, rest);
  return status;
}

int POP3_auth(int fd, HostRecord& host, const char* greeting) {
  char command[REPLY_AREA];
  char echo[REPLY_AREA];
  int status;
  switch (host.protocol) {
    case P_APOP:
      status = apop_digest(host, greeting);
      if (status != ST_OK) return status;
      status = exchange_command(fd, "APOP %s %s", host.remotename.c_str(), host.digest.c_str());
      break;
    case P_RPOP:
    case P_POP3:
    default:
      status = exchange_command(fd, "USER %s", host.remotename.c_str());
      if (status == ST_OK) {
        const char* verb = host.protocol == P_RPOP ? "RPOP" : "PASS";
        std::snprintf(command, sizeof command, "%s %s", verb, host.password.c_str());
        std::snprintf(echo, sizeof echo, "%s %s", verb, SECRET_MASK);
        status = exchange_secret_command(fd, command, echo);
        std::memset(command, 0, sizeof command);
      }
      break;
  }
  if (status == ST_OK) return ST_OK;
  // A connection that ended, or a command that could not be sent, is no
  // refused login.
  if (status == ST_SOCKET || status == ST_SYNTAX) return status;
  // The server's own words, with control bytes shown as "?" like in the
  // trace: they go to the user's terminal.
  if (verbosity == V_NORMAL) trace_server_line(last_reply_text());
  return ST_ERROR;
}

int POP3_count(int fd, HostRecord& host, int* count) {
  *count = 0;
  last_seen = 0;
  last_refused = false;
  int status = exchange_command(fd, "STAT");
  if (status != ST_OK) return status;
  long n;
  if (parse_number(last_reply_text(), INT_MIN, INT_MAX, &n)) *count = static_cast<int>(n);
  if (*count > 0 && !host.fetchall) {
    status = exchange_command(fd, "LAST");
    if (status != ST_OK) {  // a server without LAST: all are new
      last_refused = status == ST_ERROR;
      return ST_OK;
    }
    const char* text = last_reply_text();
    long last;
    if (parse_number(text, 0, INT_MAX, &last) && *text != ' ' && *text != '\t') {
      last_seen = static_cast<int>(last);
    } else if (!is_blank_text(text)) {
      std::fprintf(stderr, "pullbox: unexpected answer to LAST: ");
      trace_server_line(text);
      return ST_ERROR;
    }
  }
  return ST_OK;
}

int POP3_is_seen(int, HostRecord&, int number, int* seen) {
  *seen = number <= last_seen;
  return ST_OK;
}

int POP3_start_fetch(int fd, int number, long* size) {
  *size = 0;
  return exchange_command(fd, "RETR %d", number);
}

int POP3_finish_fetch(int fd, int number) { return pop_message_ended(fd, "POP3", number); }

int POP3_mark_deleted(int fd, HostRecord&, int number) {
  return exchange_command(fd, "DELE %d", number);
}

int pop3_last_seen() { return last_seen; }
bool pop3_last_refused() { return last_refused; }

const ProtocolMethods pop3_methods = {
    .name = "POP3",
    .default_port = 110,
    .uses_tags = false,
    .delimited = true,
    .read_reply = POP3_read_reply,
    .authenticate = POP3_auth,
    .count_messages = POP3_count,
    .is_seen = POP3_is_seen,
    .start_fetch = POP3_start_fetch,
    .finish_fetch = POP3_finish_fetch,
    .after_fetch = nullptr,
    .leave_fetched = nullptr,
    .mark_deleted = POP3_mark_deleted,
    .mark_seen = nullptr,
    .mark_seen_deleted = nullptr,
    .expunge_command = nullptr,
    .logout_command = "QUIT",
    .list_ids = POP3_list_ids,
};
