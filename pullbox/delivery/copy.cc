#include "delivery/copy.h"

// provisional
int gen_readmsg(int, int, long, bool, HostRecord&) { return ST_IOERR; }
void qualify_addresses(char*, std::size_t, const char*) {}
const char* first_header_address(const char*) { return nullptr; }
