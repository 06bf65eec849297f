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

struct HostRecord;

// Runs the record's password command (passcmd) without a shell: the first
// word is an absolute path, the words are split as MDA templates are.  The
// first line of its standard output (without its line end) becomes the
// record's password.  ST_OK on success; otherwise ST_IOERR after one line
// on standard error that names the entry: the command cannot be started,
// ends with a non-zero status or by a signal, runs longer than the entry's
// time-out, or prints no password or one longer than the password field.
// The record's password is then left empty.  The password is never shown,
// and from the first call on neither this process nor the command leaves
// a core file.
int run_password_command(HostRecord& record);

#endif
