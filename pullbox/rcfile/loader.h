// Loading the run-control file into the hostlist.
#ifndef PULLBOX_RCFILE_LOADER_H
#define PULLBOX_RCFILE_LOADER_H

// Set by --yydebug: the parser writes its trace.
extern int parse_trace;

// Empties and refills the hostlist from the file.  Returns 0 on success
// (also when the file does not exist), non-zero after printing a message.
int load_rcfile(const char* path);

#endif
