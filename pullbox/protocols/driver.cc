#include "protocols/driver.h"

// provisional
int query_pop2(HostRecord&) { return ST_PROTOCOL; }
int query_pop3(HostRecord&) { return ST_PROTOCOL; }
int query_imap(HostRecord&) { return ST_PROTOCOL; }
