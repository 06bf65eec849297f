// vtkeeper: saves the text of a Linux virtual console screen, puts it back
// and hands over lines of it, one command byte at a time from a parent
// program on standard input, answering on standard output.
#ifndef VTKEEPER_KEEPER_H
#define VTKEEPER_KEEPER_H

#include <cstddef>

#include "console_system.h"

// The mode byte, sent after every command; 0 ends the helper.
enum : unsigned char {
  MODE_NONE = 0,   // saving is not available
  MODE_TEXT = 1,   // characters only, through the plain screen dump
  MODE_IOCTL = 2,  // characters and attributes through the console ioctl
  MODE_VCSA = 3,   // characters and attributes through /dev/vcsaN
};

// Command bytes from the parent.
enum : unsigned char {
  CMD_QUIT = '2',
  CMD_SAVE = '3',
  CMD_RESTORE = '4',
  CMD_LINES = '5',
};

// TIOCLINUX subcodes: plain screen dump, screen read and write with
// attributes.
enum : unsigned char {
  TIOCL_DUMP_TEXT = 0,
  TIOCL_READ_SCREEN = 8,
  TIOCL_WRITE_SCREEN = 9,
};

// The console devices: terminals have major 4 (minors 0-63 are the virtual
// consoles); vtkeeper serves the consoles 0 to 9.
inline constexpr unsigned TTY_MAJOR_NUMBER = 4;
inline constexpr unsigned MAX_CONSOLE = 9;

// Descriptors of the protocol and of the messages.
inline constexpr int KEEPER_IN = 0;
inline constexpr int KEEPER_OUT = 1;
inline constexpr int KEEPER_ERR = 2;

// The whole program: start-up checks, then the command loop.  Returns the
// exit status: 3 for a wrong argument count, 0 otherwise.
int keeper_run(ConsoleSystem& sys, int argc, const char* const* argv);

#endif
