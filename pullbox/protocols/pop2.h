// POP2 (RFC 937): the operations of its row.
#ifndef PULLBOX_PROTOCOLS_POP2_H
#define PULLBOX_PROTOCOLS_POP2_H

#include "host.h"

int POP2_read_reply(int fd, char* text);
int POP2_helo(int fd, HostRecord& host, const char* greeting);
int POP2_count(int fd, HostRecord& host, int* count);
int POP2_start_fetch(int fd, int number, long* size);
// ST_PROTOCOL when the server sent more than the size it gave (see
// pop_message_ended): nothing is acknowledged then.
int POP2_finish_fetch(int fd, int number);
void POP2_after_fetch(int fd, HostRecord& host, int number);
void POP2_leave_fetched(int fd, HostRecord& host, int number);

// The numbers that the last reply carried ("#n", "=n"), -1 when none.
long pop2_reply_count();
long pop2_reply_size();

#endif
