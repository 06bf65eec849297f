// Line transport over TCP: connecting, buffered line reading, writing,
// time-outs, and TLS when the build has it.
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

// What a connection may wait for, and what it reports.
struct SockSettings {
  // Milliseconds that each connect attempt, each read and each write may
  // wait, and that a reply may take from the command before it (or from
  // the connect, for the greeting) to its end; 0 for no limit.
  int timeout_ms = 0;
  // Also report the addresses that failed before the one that connected.
  bool verbose = false;
  // Report nothing: the caller was asked to be silent.
  bool quiet = false;
};

// Opens a TCP connection to host (a name, or an IPv4 or IPv6 address) and
// port, trying each address the name has in turn until one connects.
// Returns the descriptor, or -1 with errno set after one line on standard
// error: "pullbox: cannot find host NAME: REASON" when the name does not
// resolve, else "pullbox, connecting to host NAME port N: REASON" for each
// address tried.  The new connection starts with an empty read buffer, so
// bytes of one server never reach the next; the buffered bytes of a
// connection still open are kept.  The descriptor is not inherited by
// programs that pullbox starts.
int SockConnect(const char* host, uint16_t port, const SockSettings& settings = SockSettings());

// Closes a connection (mail server or SMTP) and discards its unread bytes
// and its time-outs.
void SockClose(int fd);

// Gives an open descriptor the time-outs of a connection (SockConnect does
// this itself); host names it in messages.  The reply window starts now.
void SockSetTimeout(int fd, const char* host, int timeout_ms);

// Message text follows on fd: from now on only each read has to come within
// the time-out, so that a long but steady transfer goes on.  The next
// command written, or the next reply line read, starts a reply window again.
void SockTransferBegin(int fd);

// Waits until fd has bytes to read (or its end) within the time-outs: 0,
// or -1 when the connection timed out (after a line naming its host).
// Returns 0 at once for a descriptor without time-outs.
int SockAwait(int fd);

// Whether the connection gave up waiting (its line has been printed); from
// then on every read and write on it fails at once.
bool SockTimedOut(int fd);

// How the certificate of a TLS server is judged.
struct SockTlsSettings {
  const char* host = "";         // checked against the certificate; sent as SNI
  const char* cafile = "";       // trusted CAs instead of the system's; "" for those
  const char* fingerprint = "";  // SHA-256 of the one certificate to accept
  bool verbose = false;          // report the protocol and the certificate
};

// Starts TLS on a connection: the bytes the server sent before are
// dropped, the handshake is made (TLS 1.2 or newer) and the certificate is
// checked: with a fingerprint, it must be exactly that certificate; else
// its chain must lead to a trusted CA and it must name the host.  Returns 0,
// or -1 after one line naming the host and the reason.  Every later read
// and write on fd goes through TLS.  Without TLS in the build, always -1.
int SockStartTls(int fd, const SockTlsSettings& settings);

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

// Writes all bytes; 0, or -1 on failure.
int SockWriteAll(int fd, const char* data, std::size_t length);
// Writes some of the bytes; returns how many (at least one), or -1 with
// errno set (ETIMEDOUT after a time-out).
long SockWriteSome(int fd, const char* data, std::size_t length);
int SockWriteLine(int fd, const char* text);
int SockWriteFormat(int fd, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#endif
