#include "options.h"

int parse_command_line(int, char**, HostRecord&) { return -1; }  // provisional
void print_version() {}
