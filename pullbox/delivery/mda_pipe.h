// The per-message MDA process and the pipe into its standard input.
#ifndef PULLBOX_DELIVERY_MDA_PIPE_H
#define PULLBOX_DELIVERY_MDA_PIPE_H

#include <sys/types.h>

#include "host.h"

// Starts host.mda_path with host.mda_argv reading a new pipe; returns the
// pipe's write end, or -1.
int openmailpipe(const HostRecord& host);

// Closes the pipe, waits for that MDA (by its process ID) and judges its
// status: 0, or -1 when closing failed or the MDA did not exit with 0.
int closemailpipe(int fd);

// Stops the MDA of an unfinished message with a signal before its input
// ends, so that it never takes a truncated message for a whole one, and
// collects it.  Returns -1 (a failed delivery).
int killmailpipe(int fd);

// The MDA of the pipe being written, or 0: the termination handler stops it.
extern volatile pid_t mda_child_pid;

// Collects every finished child without blocking; a status that belongs to
// the current MDA is kept for closemailpipe.  Safe in a signal handler: the
// daemon's SIGCHLD handler calls it.
void reap_children();

#endif
