// Daemon mode and the termination signals.
#ifndef PULLBOX_DAEMON_H
#define PULLBOX_DAEMON_H

// Detaches from the terminal; standard streams go to /dev/null or to the
// log file.  Returns ST_OK or ST_IOERR.
//
// Unless the parent is process 1, the caller exits with status 0 inside
// this call and a child goes on as leader of a new session.  The log file
// is opened for appending and created with mode 0600; a link, a file of
// another user or with other links, or anything but a regular file is
// refused (the output then goes to /dev/null and the result is
// ST_IOERR).  On return the working directory is "/", the file-creation
// mask 022, and finished children are collected by a SIGCHLD handler
// (reap_children).
int daemonize(const char* logfile);

// Installs terminate_run for the termination signals: SIGABRT, SIGINT,
// SIGTERM, SIGALRM, SIGHUP and SIGQUIT.  SIGPIPE is ignored: a write to a
// peer that has gone is an ordinary failed write.
void install_termination_handlers();

#endif
