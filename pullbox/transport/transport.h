// Line transport over TCP: connecting, buffered line reading, writing.
#ifndef PULLBOX_TRANSPORT_TRANSPORT_H
#define PULLBOX_TRANSPORT_TRANSPORT_H

#include <cstddef>
#include <cstdint>

// Size of the connection read buffer: one system read per this many bytes.
inline constexpr int SOCK_BUFFER_SIZE = 2048;

// Reply lines: at most 512 characters are kept (SockReadLine limit 513),
// into areas of 516 characters.
inline constexpr int REPLY_LINE_LIMIT = 513;
inline constexpr int REPLY_AREA = 516;

// An over-long reply line is read and dropped past its first 512
// characters, but only up to this many bytes: a server that sends one
// endless line is cut off there.
inline constexpr long REPLY_LINE_DRAIN_MAX = 1L << 20;

// Opens a TCP connection; returns the descriptor or -1 (with errno set,
// also when the name does not resolve).  The new connection starts with an
// empty read buffer, so bytes of one server never reach the next; the
// buffered bytes of a connection still open are kept.  The descriptor is
// not inherited by programs that pullbox starts.
int SockConnect(const char* host, uint16_t port);

// Closes a mail-server connection and discards its unread bytes.
void SockClose(int fd);

// Serves up to length bytes from the read buffer, refilling it from the
// descriptor (one read of up to 2048 bytes) when empty.  0 at end of stream,
// -1 on a read error (after printing "SockInternalRead: read").
int SockInternalRead(int fd, char* dest, int length);

// Reads one line of at most limit-1 bytes; returns the bytes consumed
// (the line end included) or -1 at end of stream or on error.  The line
// end is the line feed and a carriage return directly before it; neither
// is stored, and every other carriage return is stored as text.  A line
// longer than limit-1 bytes comes back in pieces.
int SockReadLine(int fd, char* dest, int limit);

// SockReadLine for a sized message: never consumes more than *budget bytes
// and lowers *budget by what it consumed.  The line also ends where the
// budget runs out (a carriage return there is text: no line feed follows
// it inside the message).
int SockReadLineWithin(int fd, char* dest, int limit, long* budget);

// Whether the line that the last SockReadLine returned ended at a line
// feed, or at the end of the budget (false for the first pieces of an
// over-long line).
bool SockLineEnded();

// The bytes that the last SockReadLine stored (its line may hold NUL
// bytes); 0 after one that returned -1.
int SockLineStored();

// The bytes already read from fd into the buffer and not yet consumed.
// Where the server owes nothing until the next command (after the end of a
// POP message), any such byte shows that the message did not end where it
// seemed to.
int SockBuffered(int fd);

// Reads one server reply line into dest (REPLY_AREA characters): its first
// 512 characters are kept and the rest of the line is read and dropped, so
// that the dialogue stays in step.  Returns the bytes consumed, -1 at end of
// stream or on a read error, -2 (after a message) when the line runs past
// REPLY_LINE_DRAIN_MAX bytes.
long SockReadReplyLine(int fd, char* dest);

int SockWriteAll(int fd, const char* data, std::size_t length);
int SockWriteLine(int fd, const char* text);
int SockWriteFormat(int fd, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#endif
