#include "run.h"

#include <cstdlib>

const char* login_name = "";
const char* home_dir = "";
const char* rcfile_path = "";
int verbosity = V_NORMAL;
int version_mode = 0;
int quit_mode = 0;
int poll_interval = 0;
const char* logfile_path = nullptr;
int hosts_named = 0;
const char* lockfile_path = nullptr;
volatile int last_status = ST_OK;

int query_host(HostRecord&) { return ST_PROTOCOL; }  // provisional
void terminate_run(int) { std::_Exit(last_status); }  // provisional
int pullbox_main(int, char**) { return ST_SYNTAX; }   // provisional
