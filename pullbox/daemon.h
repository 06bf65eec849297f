// Daemon mode and the termination signals.
#ifndef PULLBOX_DAEMON_H
#define PULLBOX_DAEMON_H

// Detaches from the terminal; standard streams go to /dev/null or to the
// log file.  Returns ST_OK or ST_IOERR.
int daemonize(const char* logfile);

// Installs terminate_run for the termination signals.
void install_termination_handlers();

#endif
