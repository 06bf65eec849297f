// Reading a password from the terminal with echo off.
#ifndef PULLBOX_PASSWORD_H
#define PULLBOX_PASSWORD_H

// Prints the prompt and returns the typed line: at most 63 characters, no
// line end.  The text stays valid until the next call.
const char* read_password(const char* prompt);

#endif
