// POP2 (RFC 937).  Replies are single lines: "+" success, "-" failure,
// "#n" a message count, "=n" a message length.  Every message counts as
// new; ACKS keeps a delivered message on the server, ACKD deletes it.
#include "protocols/pop2.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "protocols/driver.h"
#include "protocols/reply_util.h"
#include "transport/transport.h"
#include "run.h"

namespace {

long pop2_count = -1;
long pop2_size = -1;

}  // namespace

int POP2_read_reply(int fd, char* text) {
  pop2_count = -1;
  pop2_size = -1;
  char line[REPLY_AREA];
  if (int st = read_reply_line(fd, line); st != ST_OK) return st;
  if (verbosity == V_VERBOSE) trace_server_line(line);
  int status;
  long value;
  switch (line[0]) {
    case '+':
      status = ST_OK;
      break;
    case '#':
      if (parse_number(line + 1, LONG_MIN, LONG_MAX, &value)) pop2_count = value;
      status = ST_OK;
      break;
    case '=':
      // A size that does not read as a number stays unknown (-1): the
      // fetch then refuses it.
      if (parse_number(line + 1, LONG_MIN, LONG_MAX, &value)) pop2_size = value < 0 ? -2 : value;
      status = ST_OK;
      break;
    case '-':
      status = ST_ERROR;
      break;
    default:
      status = ST_PROTOCOL;
      break;
  }
  if (text != nullptr) copy_reply_text(text, line);
  return status;
}

int POP2_helo(int fd, HostRecord& host, const char*) {
  char command[REPLY_AREA];
  char echo[REPLY_AREA];
  std::snprintf(command, sizeof command, "HELO %s %s", host.remotename.c_str(),
                host.password.c_str());
  std::snprintf(echo, sizeof echo, "HELO %s %s", host.remotename.c_str(), SECRET_MASK);
  int status = exchange_secret_command(fd, command, echo);
  std::memset(command, 0, sizeof command);
  return status;
}

int POP2_count(int fd, HostRecord& host, int* count) {
  *count = 0;
  if (pop2_count == -1) return ST_ERROR;  // the HELO reply carried no count
  if (!host.remotefolder.empty()) {
    int status = exchange_command(fd, "FOLD %s", host.remotefolder.c_str());
    if (status != ST_OK) return status;
    if (pop2_count == -1) return ST_ERROR;
  }
  if (pop2_count > INT_MAX) {
    std::fprintf(stderr, "pullbox: POP2 server reports an impossible message count\n");
    return ST_PROTOCOL;
  }
  *count = pop2_count < 0 ? 0 : static_cast<int>(pop2_count);
  return ST_OK;
}

int POP2_start_fetch(int fd, int number, long* size) {
  *size = 0;
  int status = exchange_command(fd, "READ %d", number);
  if (status != ST_OK) return status;
  if (pop2_size == -2) {
    std::fprintf(stderr, "pullbox: POP2 server gave a negative size for message %d\n", number);
    return ST_PROTOCOL;
  }
  // "=0" is the server's answer for a message it does not have; any reply
  // but "=n" leaves the size unknown.  RETR is not sent for either.
  if (pop2_size <= 0) {
    std::fprintf(stderr, "pullbox: POP2 server gave no size for message %d\n", number);
    return ST_ERROR;
  }
  *size = pop2_size;
  return send_command(fd, "RETR");
}

int POP2_finish_fetch(int fd, int number) { return pop_message_ended(fd, "POP2", number); }

void POP2_after_fetch(int fd, HostRecord& host, int) {
  exchange_command(fd, host.keep ? "ACKS" : "ACKD");
}

// NACK: the message was not taken and stays on the server.  The server
// waits for one of ACKS, ACKD or NACK after every message; only then does
// it take QUIT (and carry out the deletions acknowledged before).
void POP2_leave_fetched(int fd, HostRecord&, int) { exchange_command(fd, "NACK"); }

long pop2_reply_count() { return pop2_count; }
long pop2_reply_size() { return pop2_size; }

const ProtocolMethods pop2_methods = {
    .name = "POP2",
    .default_port = 109,
    .uses_tags = false,
    .delimited = false,
    .read_reply = POP2_read_reply,
    .authenticate = POP2_helo,
    .count_messages = POP2_count,
    .is_seen = nullptr,
    .start_fetch = POP2_start_fetch,
    .finish_fetch = POP2_finish_fetch,
    .after_fetch = POP2_after_fetch,
    .leave_fetched = POP2_leave_fetched,
    .mark_deleted = nullptr,
    .mark_seen = nullptr,
    .mark_seen_deleted = nullptr,
    .expunge_command = nullptr,
    .logout_command = "QUIT",
    .list_ids = nullptr,
};
