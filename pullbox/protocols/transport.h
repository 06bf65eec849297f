// Line transport over TCP: connecting, buffered line reading, writing.
#ifndef PULLBOX_PROTOCOLS_TRANSPORT_H
#define PULLBOX_PROTOCOLS_TRANSPORT_H

#include <cstddef>
#include <cstdint>

// Opens a TCP connection; returns the descriptor or -1.  Empties the read
// buffer, so bytes of one server never reach the next.
int SockConnect(const char* host, uint16_t port);

// Closes a mail-server connection and discards its unread bytes.
void SockClose(int fd);

// Serves up to length bytes from the read buffer, refilling it from the
// descriptor (one read of up to 2048 bytes) when empty.  0 at end of stream,
// -1 on a read error (after printing "SockInternalRead: read").
int SockInternalRead(int fd, char* dest, int length);

// Reads one line of at most limit-1 bytes; returns the bytes consumed
// (CR and LF included, not stored) or -1 at end of stream or on error.
int SockReadLine(int fd, char* dest, int limit);

int SockWriteAll(int fd, const char* data, std::size_t length);
int SockWriteLine(int fd, const char* text);
int SockWriteFormat(int fd, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#endif
