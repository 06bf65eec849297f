/*
 * Does no input or output: connecting, reading and writing return -1 at once, and closing has no
 * effect.
 */
#include "protocols/transport.h"

// provisional
int SockConnect(const char*, uint16_t) { return -1; }
void SockClose(int) {}
int SockInternalRead(int, char*, int) { return -1; }
int SockReadLine(int, char*, int) { return -1; }
int SockWriteAll(int, const char*, std::size_t) { return -1; }
int SockWriteLine(int, const char*) { return -1; }
int SockWriteFormat(int, const char*, ...) { return -1; }
