// The conversation driver: one conversation with a mail server from the
// connect to the logout, run through a protocol's row of operations, and
// the command sender that writes, tags and traces every command.
#include "protocols/driver.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "delivery/copy.h"
#include "delivery/mda_pipe.h"
#include "delivery/smtp.h"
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
// without it after a message whose delivery broke off, so that the server
// never takes the cut text for a whole message.
void close_smtp(int& smtp_fd, bool aborted) {
  if (smtp_fd < 0) return;
  if (!aborted) smtp_quit(smtp_fd);
  close(smtp_fd);
  smtp_fd = -1;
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

  begin_conversation(row);
  uint16_t port = host.port != 0 ? static_cast<uint16_t>(host.port) : row.default_port;
  int fd = SockConnect(host.servername.c_str(), port);
  if (fd < 0) {
    std::perror("pullbox, connecting to host");
    return ST_SOCKET;
  }

  const bool use_mda = !host.mda.empty();
  int smtp_fd = -1;
  bool smtp_aborted = false;
  int status = ST_OK;
  int count = 0;
  int deleted = 0;
  char greeting[REPLY_AREA];
  greeting[0] = '\0';

  status = row.read_reply(fd, greeting);
  if (status != ST_OK) {
    // A server whose greeting does not read as this protocol would not
    // answer its logout either (an IMAP reader would wait for ever for
    // its tag): the connection is just closed.
    SockClose(fd);
    return status;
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

  if (count <= 0) {
    status = exchange_command(fd, "%s", row.logout_command);
    if (status == ST_OK) status = ST_NOMAIL;
    SockClose(fd);
    return status;
  }

  if (!use_mda) {
    smtp_fd = SockConnect(host.smtphost.c_str(), 25);
    if (smtp_fd < 0 || smtp_expect_ok(smtp_fd, nullptr) != SMTP_POSITIVE ||
        smtp_greet(smtp_fd, host) != SMTP_POSITIVE) {
      if (smtp_fd >= 0) close(smtp_fd);
      smtp_fd = -1;
      status = ST_SMTP;
      goto error_exit;
    }
  }

  for (int i = 1; i <= count; ++i) {
    int seen = 0;
    if (row.is_seen != nullptr) {
      status = row.is_seen(fd, host, i, &seen);
      if (status != ST_OK) goto error_exit;
    }
    const bool is_new = seen == 0;
    bool delivered = false;
    if (is_new || host.fetchall) {
      long size = 0;
      status = row.start_fetch(fd, i, &size);
      if (status != ST_OK) goto error_exit;
      if (verbosity == V_VERBOSE) {
        if (row.delimited)
          std::fprintf(stderr, "fetching message %d (delimited)\n", i);
        else
          std::fprintf(stderr, "fetching message %d (%ld bytes)\n", i, size);
      }
      int delivery_fd = smtp_fd;
      if (use_mda) {
        delivery_fd = openmailpipe(host);
        if (delivery_fd < 0) {
          status = -1;
          goto error_exit;
        }
      }
      status = gen_readmsg(fd, delivery_fd, size, row.delimited, host);
      if (status == ST_SOCKET)
        std::fprintf(stderr, "pullbox: the server ended the connection in the middle of message %d\n", i);
      if (status != ST_OK) {
        // The message broke off: the receiver must not take what it has
        // for a whole message.
        if (use_mda)
          killmailpipe(delivery_fd);
        else
          smtp_aborted = true;
        goto error_exit;
      }
      if (use_mda) {
        status = closemailpipe(delivery_fd);
        if (status != ST_OK) goto error_exit;
        // The next message's MDA starts now and loads while the server
        // answers the commands up to that message's text.
        if (i < count) mda_start_spare(host);
      }
      if (row.after_fetch != nullptr) row.after_fetch(fd, host, i);
      delivered = true;
    }
    // A protocol whose fetch left a new message unseen marks it once it
    // has been delivered, whether it stays or is deleted (a deletion takes
    // effect only at the expunge, and a conversation that fails before it
    // must not offer the message as new again).
    const bool mark_seen = delivered && is_new && row.mark_seen != nullptr;
    const bool remove = row.mark_deleted != nullptr && !host.keep && (is_new || host.flush);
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
    }
  }

  if (row.expunge_command != nullptr && deleted > 0) {
    status = exchange_command(fd, "%s", row.expunge_command);
    if (status != ST_OK) goto error_exit;
  }
  mda_drop_spare();
  status = exchange_command(fd, "%s", row.logout_command);
  SockClose(fd);
  close_smtp(smtp_fd, smtp_aborted);
  return status;

error_exit:
  mda_drop_spare();
  if (status != ST_SOCKET) exchange_command(fd, "%s", row.logout_command);
  SockClose(fd);
  close_smtp(smtp_fd, smtp_aborted);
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
