#include "daemon.h"

#include "host.h"

int daemonize(const char*) { return ST_IOERR; }  // provisional
void install_termination_handlers() {}
