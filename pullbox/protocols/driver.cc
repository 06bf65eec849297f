// The conversation driver: one conversation with a mail server from the
// connect to the logout, run through a protocol's row of operations, and
// the command sender that writes, tags and traces every command.
#include "protocols/driver.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "delivery/copy.h"
#include "delivery/mda_pipe.h"
#include "delivery/smtp.h"
#include "protocols/connect.h"
#include "protocols/conversation_record.h"
#include "transport/transport.h"
#include "run.h"

namespace {

const ProtocolMethods* active_row = nullptr;
int tag_counter = 0;
FixedText<5> tag;
char reply_area[REPLY_AREA];

// Writes one command line.  The line, tag included, must fit a reply-sized
// area and hold no line break (a value with one would add a command).
int transmit(int fd, const char* command, const char* echo, bool read) {
  char line[REPLY_AREA];
  reply_area[0] = '\0';
  if (std::strpbrk(command, "\r\n") != nullptr) {
    std::fprintf(stderr, "pullbox: a %s command holds a line break; not sent\n",
                 active_row ? active_row->name : "server");
    return ST_SYNTAX;
  }
  char prefix[8] = "";
  if (active_row != nullptr && active_row->uses_tags) {
    ++tag_counter;
    // The tag area holds five characters: after a9999 the tags start again
    // at a0000, long after those tags' replies were read.
    std::snprintf(prefix, sizeof prefix, "a%04d", tag_counter % 10000);
    tag.assign_truncated(prefix);
    prefix[5] = ' ';
    prefix[6] = '\0';
  }
  int n = std::snprintf(line, sizeof line, "%s%s", prefix, command);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof line) {
    std::fprintf(stderr, "pullbox: a %s command is too long; not sent\n",
                 active_row ? active_row->name : "server");
    return ST_SYNTAX;
  }
  SockWriteLine(fd, line);  // a broken connection shows at the next read
  if (verbosity == V_VERBOSE) std::fprintf(stderr, "> %s%s\n", prefix, echo);
  if (!read) return ST_OK;
  return active_row->read_reply(fd, reply_area);
}

int vcommand(int fd, bool read, const char* format, va_list ap) {
  char command[REPLY_AREA];
  int n = std::vsnprintf(command, sizeof command, format, ap);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof command) {
    std::fprintf(stderr, "pullbox: a %s command is too long; not sent\n",
                 active_row ? active_row->name : "server");
    return ST_SYNTAX;
  }
  return transmit(fd, command, command, read);
}

}  // namespace

void begin_conversation(const ProtocolMethods& row) {
  active_row = &row;
  tag_counter = 0;
  tag.clear();
  reply_area[0] = '\0';
}

const char* current_tag() { return tag.c_str(); }
const char* last_reply_text() { return reply_area; }

int send_command(int fd, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int st = vcommand(fd, false, format, ap);
  va_end(ap);
  return st;
}

int exchange_command(int fd, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int st = vcommand(fd, true, format, ap);
  va_end(ap);
  return st;
}

int send_secret_command(int fd, const char* command, const char* echo) {
  return transmit(fd, command, echo, false);
}

int exchange_secret_command(int fd, const char* command, const char* echo) {
  return transmit(fd, command, echo, true);
}

void trace_server_line(const char* line) {
  char out[REPLY_AREA];
  std::size_t i = 0;
  for (; line[i] != '\0' && i < sizeof out - 1; ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    out[i] = (c < 0x20 && c != '\t') || c == 0x7f ? '?' : static_cast<char>(c);
  }
  out[i] = '\0';
  std::fprintf(stderr, "%s\n", out);
}

namespace {

// Ends an SMTP connection: with QUIT when it is in a clean state, dropped
// without it while a message's data is open (a copy that broke off inside
// the data, or one the mail server did not stand by), so that the server
// never takes the text for a whole message.
void close_smtp(int& smtp_fd) {
  if (smtp_fd < 0) return;
  if (!smtp_data_open()) smtp_quit(smtp_fd);
  SockClose(smtp_fd);
  smtp_fd = -1;
}

// One line naming the SMTP host and the mail being delivered, with what
// the SMTP server said (control characters shown as in the trace).
void smtp_complaint(const HostRecord& host, const char* what, const char* said) {
  if (verbosity == V_SILENT) return;
  std::fprintf(stderr, "pullbox: SMTP host %s %s (mail of %s at %s): ", host.smtphost.c_str(), what,
               host.remotename.c_str(), host.servername.c_str());
  trace_server_line(said);
}

// Opens the SMTP connection of a conversation and has it greeted.
int open_smtp(HostRecord& host, int* smtp_fd) {
  // A host that cannot be found or reached is named by the transport, with
  // what it tried.
  SockSettings settings = connection_settings(host);
  settings.quiet = verbosity == V_SILENT;
  *smtp_fd = SockConnect(host.smtphost.c_str(), 25, settings);
  if (*smtp_fd < 0) return ST_SMTP;
  const char* what = nullptr;
  if (smtp_expect_ok(*smtp_fd, nullptr) != SMTP_POSITIVE)
    what = "did not accept the connection";
  else if (smtp_greet(*smtp_fd, host) != SMTP_POSITIVE)
    what = "refused HELO";
  if (what == nullptr) return ST_OK;
  smtp_complaint(host, what, smtp_last_reply());
  SockClose(*smtp_fd);
  *smtp_fd = -1;
  return ST_SMTP;
}

// Fetches message i and hands it to the delivery channel (smtp_fd, or an
// MDA pipe of its own).  ST_OK when it was delivered.  Otherwise the status
// that ends the conversation, with the dialogue in step unless it is
// ST_SOCKET; *left is set when the SMTP server refused this one message for
// good and the conversation goes on without it.
int deliver_message(int fd, int smtp_fd, HostRecord& host, const ProtocolMethods& row, int i,
                    bool* left) {
  long size = 0;
  int status = row.start_fetch(fd, i, &size);
  if (status != ST_OK) return status;
  if (verbosity == V_VERBOSE) {
    if (row.delimited)
      std::fprintf(stderr, "fetching message %d (delimited)\n", i);
    else
      std::fprintf(stderr, "fetching message %d (%ld bytes)\n", i, size);
  }
  SockTransferBegin(fd);  // a long message may take longer than one reply
  const bool use_mda = !host.mda.empty();
  int delivery_fd = smtp_fd;
  if (use_mda) {
    delivery_fd = openmailpipe(host);
    if (delivery_fd < 0) {
      // The message text is on its way: it is read and dropped, so that
      // the logout is understood.
      status = gen_skipmsg(fd, size, row.delimited);
      if (status == ST_OK && row.finish_fetch != nullptr) status = row.finish_fetch(fd, i);
      if (status == ST_OK && row.leave_fetched != nullptr) row.leave_fetched(fd, host, i);
      return status == ST_SOCKET ? ST_SOCKET : -1;
    }
  }
  // The copy reads the message to its end, whatever becomes of its
  // delivery; only a connection that ended leaves the dialogue out of step.
  int copied = gen_readmsg(fd, delivery_fd, size, row.delimited, host);
  if (!use_mda && copied != ST_OK && SockTimedOut(smtp_fd)) copied = ST_SMTP;
  if (copied == ST_SOCKET && !SockTimedOut(fd))
    std::fprintf(stderr, "pullbox: the server ended the connection in the middle of message %d\n", i);
  int fetched = copied == ST_SOCKET           ? ST_SOCKET
                : row.finish_fetch != nullptr ? row.finish_fetch(fd, i)
                                              : ST_OK;
  // The delivery is finished only for a whole copy that the server stands
  // by; otherwise the receiver must not take what it has for a whole
  // message (an open SMTP data is dropped with the connection).
  status = copied;
  if (status == ST_OK && fetched == ST_OK)
    status = use_mda ? closemailpipe(delivery_fd) : gen_endmsg(delivery_fd, host);
  else if (use_mda)
    killmailpipe(delivery_fd);
  if (fetched != ST_OK) return fetched;
  if (status == ST_OK) return ST_OK;
  if (status == ST_SMTP) {
    char what[64];
    std::snprintf(what, sizeof what, "did not take message %d", i);
    smtp_complaint(host, what, smtp_last_reply());
  }
  if (row.leave_fetched != nullptr) row.leave_fetched(fd, host, i);
  // A refusal for good of this one message, on a connection that is clean
  // again: the message stays as it is, the next one follows.
  *left = status == ST_SMTP && smtp_refused_permanently();
  return status;
}

}  // namespace

int run_conversation(HostRecord& host, const ProtocolMethods& row) {
  if (row.is_seen == nullptr) {
    if (host.flush) {
      std::fprintf(stderr, "Option --flush is not supported with %s\n", row.name);
      return ST_SYNTAX;
    }
    if (host.fetchall) {
      std::fprintf(stderr, "Option --all is not supported with %s\n", row.name);
      return ST_SYNTAX;
    }
  }
  if (!host.mda.empty() && host.mda_path == nullptr) {
    // expand_mda refused the template (or it holds no program): there is
    // nothing that could take a message, so none is fetched.
    std::fprintf(stderr, "pullbox: no MDA program for %s\n", host.servername.c_str());
    return -1;
  }

  if (int st = check_tls_use(host, row); st != ST_OK) return st;

  begin_conversation(row);
  // A failed connect is reported by the transport, naming what it tried.
  int fd = SockConnect(host.servername.c_str(), server_port(host, row), connection_settings(host));
  if (fd < 0) return ST_SOCKET;
  if (host.tls && start_implicit_tls(fd, host) != ST_OK) {
    SockClose(fd);
    return ST_SOCKET;
  }

  const bool use_mda = !host.mda.empty();
  int smtp_fd = -1;
  int status = ST_OK;
  int count = 0;
  int deleted = 0;
  bool refused = false;  // a message was refused for good and left on the server
  ConversationRecord record;  // delivered messages, when the host keeps a record
  char greeting[REPLY_AREA];
  greeting[0] = '\0';

  status = row.read_reply(fd, greeting);
  if (status != ST_OK) {
    // A tagged protocol's server whose greeting does not read as one would
    // not answer its logout either (the reader would wait for ever for its
    // tag): the connection is just closed.
    if (row.uses_tags) {
      SockClose(fd);
      return status;
    }
    goto error_exit;
  }

  if (host.starttls && !host.tls) {
    status = upgrade_to_tls(fd, host, row);
    if (status != ST_OK) goto error_exit;
  }

  status = row.authenticate(fd, host, greeting);
  if (status == ST_ERROR) status = ST_AUTHFAIL;
  if (status != ST_OK) goto error_exit;

  status = row.count_messages(fd, host, &count);
  if (status != ST_OK) goto error_exit;

  if (verbosity == V_NORMAL) {
    if (count != 0)
      std::fprintf(stderr, "%d message%s from %s.\n", count, count == 1 ? "" : "s",
                   host.servername.c_str());
    else
      std::fprintf(stderr, "No mail from %s\n", host.servername.c_str());
  }

  status = record.begin(fd, host, row, count);
  if (status != ST_OK) goto error_exit;

  if (count <= 0) {
    status = exchange_command(fd, "%s", row.logout_command);
    if (status == ST_OK) status = ST_NOMAIL;
    SockClose(fd);
    return status;
  }

  if (!use_mda) {
    status = open_smtp(host, &smtp_fd);
    if (status != ST_OK) goto error_exit;
  }

  for (int i = 1; i <= count; ++i) {
    // A message in the record was delivered before: it is not fetched
    // again, and it is deleted (a deletion a broken conversation lost)
    // unless it is kept.
    const bool recorded = record.delivered_before(i);
    if (recorded && verbosity == V_VERBOSE)
      std::fprintf(stderr, "message %d was delivered before\n", i);
    int seen = recorded ? 1 : 0;
    if (!recorded && row.is_seen != nullptr) {
      status = row.is_seen(fd, host, i, &seen);
      if (status != ST_OK) goto error_exit;
    }
    const bool is_new = seen == 0;
    bool delivered = false;
    if (!recorded && (is_new || host.fetchall)) {
      bool left = false;
      status = deliver_message(fd, smtp_fd, host, row, i, &left);
      if (left) {
        refused = true;
        continue;
      }
      if (status != ST_OK) goto error_exit;
      // On the disk before the server hears that the message may go.
      status = record.note_delivered(i);
      if (status != ST_OK) goto error_exit;
      if (row.after_fetch != nullptr) row.after_fetch(fd, host, i);
      delivered = true;
    }
    // A protocol whose fetch left a new message unseen marks it once it
    // has been delivered, whether it stays or is deleted (a deletion takes
    // effect only at the expunge, and a conversation that fails before it
    // must not offer the message as new again).
    const bool mark_seen = delivered && is_new && row.mark_seen != nullptr;
    const bool remove =
        row.mark_deleted != nullptr && !host.keep && (is_new || host.flush || recorded);
    if (mark_seen && !remove) {
      status = row.mark_seen(fd, host, i);
      if (status != ST_OK) goto error_exit;
    }
    if (remove) {
      ++deleted;
      if (verbosity == V_NORMAL) std::fprintf(stderr, "flushing message %d\n", i);
      status = mark_seen && row.mark_seen_deleted != nullptr ? row.mark_seen_deleted(fd, host, i)
                                                             : row.mark_deleted(fd, host, i);
      if (status != ST_OK) goto error_exit;
      record.note_deleted(i);
    }
  }

  if (row.expunge_command != nullptr && deleted > 0) {
    status = exchange_command(fd, "%s", row.expunge_command);
    if (status != ST_OK) goto error_exit;
  }
  status = exchange_command(fd, "%s", row.logout_command);
  if (status == ST_OK) record.forget_deleted();
  if (status == ST_OK && refused) status = ST_SMTP;
  SockClose(fd);
  close_smtp(smtp_fd);
  return status;

error_exit:
  if (status != ST_SOCKET) exchange_command(fd, "%s", row.logout_command);
  SockClose(fd);
  close_smtp(smtp_fd);
  return status;
}

int query_pop2(HostRecord& host) { return run_conversation(host, pop2_methods); }

int query_pop3(HostRecord& host) {
  if (!host.remotefolder.empty()) {
    std::fprintf(stderr, "Option --remote is not supported with POP3\n");
    return ST_SYNTAX;
  }
  return run_conversation(host, pop3_methods);
}

int query_imap(HostRecord& host) { return run_conversation(host, imap_methods); }
