// The configuration report printed by -V.
#ifndef PULLBOX_REPORT_H
#define PULLBOX_REPORT_H

#include "host.h"

void report_host_options(const HostRecord& record);

#endif
