// Reading a password from the terminal with echo off.
#ifndef PULLBOX_PASSWORD_H
#define PULLBOX_PASSWORD_H

// Prints the prompt and returns the typed line: at most PASSWORD_TYPED_MAX (63) characters, no
// line end.  The text stays valid until the next call.
//
// The line is read from "/dev/tty", or from standard input when there is no
// controlling terminal.  Echo is off and pending input is discarded while
// the prompt waits; an interrupt (SIGINT) puts the echo back, prints
// "\nCaught signal... bailing out.\n" and exits with status 1.
const char* read_password(const char* prompt);

// The same on an open descriptor (the terminal or any stream); `fd` is
// neither closed nor replaced.  read_password is this on /dev/tty.
const char* read_password_from(int fd, const char* prompt);

#endif
