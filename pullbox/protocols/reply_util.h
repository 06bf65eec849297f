// Small helpers the protocol dialogues share for reading server replies.
#ifndef PULLBOX_PROTOCOLS_REPLY_UTIL_H
#define PULLBOX_PROTOCOLS_REPLY_UTIL_H

#include <climits>
#include <cstdio>
#include <cstring>

#include "host.h"
#include "transport/transport.h"

// Reads a decimal number at s: optional blanks, an optional sign, digits.
// Stores it and the position after it and returns true when there were
// digits and the value fits between lo and hi; false otherwise (nothing
// stored).
inline bool parse_number(const char* s, long lo, long hi, long* value, const char** end = nullptr) {
  while (*s == ' ' || *s == '\t') ++s;
  bool negative = false;
  if (*s == '-' || *s == '+') negative = *s++ == '-';
  if (*s < '0' || *s > '9') return false;
  long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    int digit = *s - '0';
    if (v > (LONG_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (negative) v = -v;
  if (v < lo || v > hi) return false;
  *value = v;
  if (end != nullptr) *end = s;
  return true;
}

// Reads one server reply line (SockReadReplyLine) into line, an area of
// REPLY_AREA characters: ST_OK, ST_SOCKET when the connection ended or
// failed, ST_PROTOCOL for a line past every bound.
inline int read_reply_line(int fd, char* line) {
  long n = SockReadReplyLine(fd, line);
  if (n == -1) return ST_SOCKET;
  return n < 0 ? ST_PROTOCOL : ST_OK;
}

// Copies a reply text into a caller's area of REPLY_AREA characters.  The
// texts come from reply lines of at most 512 characters, so they always fit;
// the bound only guards the area.
inline void copy_reply_text(char* area, const char* from) {
  std::size_t n = strnlen(from, REPLY_AREA - 1);
  std::memcpy(area, from, n);
  area[n] = '\0';
}

// The end of a message from a POP server, which sends nothing more until it
// is asked: ST_OK, or ST_PROTOCOL (after a message) when bytes of the
// server are already waiting.  The message then did not end where it
// seemed to (a size that was too small, a line "." that the server did not
// stuff), so it is not whole and must not be taken.
inline int pop_message_ended(int fd, const char* protocol, int number) {
  if (SockBuffered(fd) == 0) return ST_OK;
  std::fprintf(stderr, "pullbox: the %s server sent more than message %d; it is not taken\n",
               protocol, number);
  return ST_PROTOCOL;
}

#endif
