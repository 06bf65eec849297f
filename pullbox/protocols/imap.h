// IMAP (RFC 3501): the operations of its row.
#ifndef PULLBOX_PROTOCOLS_IMAP_H
#define PULLBOX_PROTOCOLS_IMAP_H

#include <cstddef>

#include "host.h"

int IMAP_read_reply(int fd, char* text);
int IMAP_login(int fd, HostRecord& host, const char* greeting);
int IMAP_select(int fd, HostRecord& host, int* count);
int IMAP_is_seen(int fd, HostRecord& host, int number, int* seen);
int IMAP_start_fetch(int fd, int number, long* size);
// Reads up to the tagged completion of the FETCH of the message text; its
// status (ST_OK only for OK).  ST_PROTOCOL when what follows the literal is
// not the end of the FETCH response (the literal was shorter than the
// message).
int IMAP_finish_fetch(int fd, int number);
int IMAP_mark_deleted(int fd, HostRecord& host, int number);
int IMAP_mark_seen(int fd, HostRecord& host, int number);
int IMAP_mark_seen_deleted(int fd, HostRecord& host, int number);

// Writes value as an IMAP astring: as it is when it is a plain atom, else
// as a quoted string with '"' and '\' escaped.  out holds cap characters
// and the terminator; false (out empty) when the result would not fit.
bool imap_astring(const char* value, char* out, std::size_t cap);

// What a FETCH answer line says: the message number and the size of the
// message text's literal (given with BODY[] or RFC822, after any other
// data items).
enum class FetchLine { other, answer, bad_size };
FetchLine parse_fetch_line(const char* line, long* number, long* size);

// The number of the last "* n EXISTS" line of this conversation.
int imap_exists_count();

// The UIDVALIDITY that the last SELECT reply gave, 0 when it gave none.
long imap_uidvalidity();

#endif
