// The conversation driver shared by the retrieval protocols, its table of
// per-protocol operations, and the command sender every dialogue uses.
#ifndef PULLBOX_PROTOCOLS_DRIVER_H
#define PULLBOX_PROTOCOLS_DRIVER_H

#include <cstdint>

#include "host.h"

struct MessageIds;

// One constant row per retrieval protocol.  Optional operations are null.
struct ProtocolMethods {
  const char* name;       // the protocol's name in messages
  uint16_t default_port;  // used when the host's port is 0
  bool uses_tags;         // commands carry a tag; a reply ends at its line
  bool delimited;         // message text ends at a line holding one "."

  // Reads one complete reply; copies its text into text (REPLY_AREA
  // characters) when text is not null.
  int (*read_reply)(int fd, char* text);
  // ST_ERROR means the server refused the login.
  int (*authenticate)(int fd, HostRecord& host, const char* greeting);
  int (*count_messages)(int fd, HostRecord& host, int* count);
  // Sets *seen nonzero when the message is old.  A status other than
  // ST_OK ends the conversation.
  int (*is_seen)(int fd, HostRecord& host, int number, int* seen);
  // Asks for one message and consumes the reply up to its first line of
  // text; *size is the byte count of a sized protocol, 0 for a delimited.
  int (*start_fetch)(int fd, int number, long* size);
  // Reads what follows the message text up to the end of the fetch's
  // answer, and tells whether the server stands by the text (ST_OK): only
  // then is the delivery finished.  Also called after a failed delivery,
  // to keep the dialogue in step.  Optional.
  int (*finish_fetch)(int fd, int number);
  // Acknowledges a message once it is delivered; result unused.
  void (*after_fetch)(int fd, HostRecord& host, int number);
  // Tells the server that a fetched message was not taken and stays as it
  // was, for a protocol that waits for an answer after every message.
  void (*leave_fetched)(int fd, HostRecord& host, int number);
  int (*mark_deleted)(int fd, HostRecord& host, int number);
  // Marks a delivered message that was new as seen on the server, for a
  // protocol whose fetch leaves it unseen.
  int (*mark_seen)(int fd, HostRecord& host, int number);
  // mark_seen and mark_deleted in one command, for a delivered new message
  // that is deleted: one flag change on the server, not two.
  int (*mark_seen_deleted)(int fd, HostRecord& host, int number);
  const char* expunge_command;  // purges the deleted messages, or null
  const char* logout_command;
  // Lists the identities the server gives messages 1 to count, for the
  // record of delivered messages (protocols/uid_list.h).  ST_ERROR when the
  // server gives none.  Optional.
  int (*list_ids)(int fd, HostRecord& host, int count, MessageIds* ids);
};

extern const ProtocolMethods pop2_methods;
extern const ProtocolMethods pop3_methods;
extern const ProtocolMethods imap_methods;

// The fixed text that stands for a secret in the command trace.
inline constexpr const char* SECRET_MASK = "********";

int query_pop2(HostRecord& host);
int query_pop3(HostRecord& host);
int query_imap(HostRecord& host);

// One whole conversation with the host's server through the row.
int run_conversation(HostRecord& host, const ProtocolMethods& row);

// Makes row the active one and restarts the tags ("a0001" comes next).
// run_conversation does this itself.
void begin_conversation(const ProtocolMethods& row);

// The tag of the last tagged command, "" before the first one.
const char* current_tag();

// Writes one command (tagged when the active row uses tags) and echoes it at
// V_VERBOSE as "> command".  Returns ST_OK, or ST_SYNTAX (after a message)
// for a command that does not fit a line or holds a line break, which is
// then not sent.  Write errors are not reported: they show at the next read.
int send_command(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
// send_command, then the active row's read_reply; returns its status.
int exchange_command(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));

// For commands that carry a secret: sends command but echoes echo (in which
// the secret is already replaced by SECRET_MASK).
int send_secret_command(int fd, const char* command, const char* echo);
int exchange_secret_command(int fd, const char* command, const char* echo);

// The text of the reply that the last exchange read ("" when it read none).
const char* last_reply_text();

// Writes a server's line (or reply text) and a line end to standard error,
// control characters shown as "?": the trace, and the reply of a refused
// login.
void trace_server_line(const char* line);

#endif
