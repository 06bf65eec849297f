#include "delivery/mda_pipe.h"

volatile pid_t mda_child_pid = 0;

// provisional
int openmailpipe(const HostRecord&) { return -1; }
int closemailpipe(int) { return -1; }
int killmailpipe(int) { return -1; }
void reap_children() {}
