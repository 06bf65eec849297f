// Copying one message from the mail server to the delivery channel, with
// the server-local header addresses qualified.
#ifndef PULLBOX_DELIVERY_COPY_H
#define PULLBOX_DELIVERY_COPY_H

#include <cstddef>

#include "host.h"

// Moves one message from server_fd to delivery_fd (the SMTP connection when
// host.mda is empty, else the MDA pipe).  size counts the bytes of a sized
// message and is ignored when delimited is set.  Returns ST_OK, ST_SOCKET,
// ST_IOERR or ST_SMTP.  The message text is read to its end whatever
// becomes of its delivery; ST_SOCKET alone means it could not be (the
// server's connection ended), and then the dialogue is out of step.
//
// ST_OK leaves the delivery open: the caller finishes it with gen_endmsg
// (and closes the MDA pipe) once the server has vouched for the text.
// After a failure once delivery has begun, the channel must not be
// finished normally: the caller drops the SMTP connection without QUIT, or
// stops the MDA with killmailpipe.
int gen_readmsg(int server_fd, int delivery_fd, long size, bool delimited,
                HostRecord& host);

// Reads a message's text and drops it: ST_OK, or ST_SOCKET when the
// server's connection ended first.
int gen_skipmsg(int server_fd, long size, bool delimited);

// Finishes the delivery of a message that gen_readmsg copied: on SMTP the
// end of the data, whose reply must be positive (ST_SMTP otherwise).  The
// MDA pipe receives nothing more (the caller closes it).
int gen_endmsg(int delivery_fd, const HostRecord& host);

// Rewrites one header line in place: bare local names in its addresses
// become name@server.  line has room for capacity characters plus the
// terminator; a line that would not fit is left as it was.
void qualify_addresses(char* line, std::size_t capacity, const char* server);

// The first address of a header (text from the header line on), or null.
// The result lives in a static area until the next call.
const char* first_header_address(const char* header);

#endif
