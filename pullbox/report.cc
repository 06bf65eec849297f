#include "report.h"

void report_host_options(const HostRecord&) {}  // provisional
