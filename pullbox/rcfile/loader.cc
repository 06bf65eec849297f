#include "rcfile/loader.h"

int parse_trace = 0;
int load_rcfile(const char*) { return 0; }  // provisional
