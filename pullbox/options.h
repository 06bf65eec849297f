// Command-line options of pullbox.
#ifndef PULLBOX_OPTIONS_H
#define PULLBOX_OPTIONS_H

#include "host.h"

// Fills record and the run-wide settings; returns the index of the first
// server name, or -1 after printing the usage text.
int parse_command_line(int argc, char** argv, HostRecord& record);

void print_version();

// Writes the usage text to standard error.
void print_usage();

#endif
