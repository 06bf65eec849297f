// POP3 with USER/PASS, APOP and RPOP login: the operations of its row.
#ifndef PULLBOX_PROTOCOLS_POP3_H
#define PULLBOX_PROTOCOLS_POP3_H

#include "host.h"

int POP3_read_reply(int fd, char* text);
int POP3_auth(int fd, HostRecord& host, const char* greeting);
int POP3_count(int fd, HostRecord& host, int* count);
int POP3_is_seen(int fd, HostRecord& host, int number, int* seen);
int POP3_start_fetch(int fd, int number, long* size);
// ST_PROTOCOL when the server sent more than the message (see
// pop_message_ended).
int POP3_finish_fetch(int fd, int number);
int POP3_mark_deleted(int fd, HostRecord& host, int number);

// The number the server gave to LAST in this conversation, 0 when none.
int pop3_last_seen();

// Whether the server answered LAST with an error in this conversation.
bool pop3_last_refused();

#endif
