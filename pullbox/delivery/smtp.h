// The SMTP client that forwards retrieved mail.
#ifndef PULLBOX_DELIVERY_SMTP_H
#define PULLBOX_DELIVERY_SMTP_H

#include "host.h"

enum : int { SMTP_POSITIVE = 0, SMTP_NEGATIVE = 128, SMTP_FAILED = 129 };

inline constexpr int SMTP_REPLY_MAX = 127;  // a 128-character reply area

// Reads one reply (all its lines) into area (SMTP_REPLY_MAX characters and
// the terminator, when not null): SMTP_POSITIVE for a 2xx reply,
// SMTP_NEGATIVE for any other (or one that is no reply), SMTP_FAILED when
// none could be read whole.
int smtp_get_reply(int fd, char* area);
// A reply that must be 2xx; a refusal is followed by RSET, and the result
// is SMTP_NEGATIVE when RSET was accepted, else SMTP_FAILED.
int smtp_expect_ok(int fd, char* area);

// The commands, each judged as smtp_expect_ok does (DATA wants 3xx).  A
// command is not sent while a reply no command asked for is waiting: that
// gives SMTP_FAILED.
int smtp_greet(int fd, const HostRecord& host);
int smtp_sender(int fd, const char* address);
int smtp_recipient(int fd, const char* address);
int smtp_begin_data(int fd);
int smtp_end_data(int fd);
int smtp_quit(int fd);
void smtp_reset(int fd);

// The first line of the last reply judged (not RSET's), or what kept it
// from being read, for messages; as it came, control characters included.
const char* smtp_last_reply();
// Whether the last command was refused for good (a 5xx reply) and RSET was
// accepted after it: the connection can carry the next message.
bool smtp_refused_permanently();
// Whether DATA was accepted and the end of the data not sent: a connection
// in this state is dropped, never ended with QUIT.
bool smtp_data_open();

#endif
