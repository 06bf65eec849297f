// The conversation driver shared by the retrieval protocols.
#ifndef PULLBOX_PROTOCOLS_DRIVER_H
#define PULLBOX_PROTOCOLS_DRIVER_H

#include "host.h"

int query_pop2(HostRecord& host);
int query_pop3(HostRecord& host);
int query_imap(HostRecord& host);

#endif
