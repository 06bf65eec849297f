// Loading the run-control file into the hostlist.
#ifndef PULLBOX_RCFILE_LOADER_H
#define PULLBOX_RCFILE_LOADER_H

#include <cstddef>

// Set by --yydebug: the parser writes its trace.
extern int parse_trace;

// Empties and refills the hostlist from the file.  Returns 0 on success
// (also when the file does not exist), non-zero after printing a message.
int load_rcfile(const char* path);

// The file checks of load_rcfile: ST_OK when the path does not exist or
// names a regular file of the real user with no permission beyond owner
// read and write; ST_AUTHFAIL for a symbolic link, a wider mode, another
// type of file or another owner; ST_IOERR when the path cannot be examined.
// Writes its message to standard error.
int check_rcfile(const char* path);

struct HostRecord;
// The line of the run-control file where the entry that gave record
// begins; 0 for a record that no entry gave.
int rcfile_entry_line(const HostRecord* record);

// load_rcfile for text already in memory (no file checks); `name` stands
// for the file in error lines.  For tests and the fuzz target.
int load_rcfile_text(const char* name, const char* data, std::size_t len);

#endif
