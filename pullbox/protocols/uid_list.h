// The identities a server gives its messages, for the record of delivered
// messages: POP3 UIDL, IMAP UIDVALIDITY with the UIDs.  Each lister is the
// list_ids operation of its protocol's row.
#ifndef PULLBOX_PROTOCOLS_UID_LIST_H
#define PULLBOX_PROTOCOLS_UID_LIST_H

#include <string>
#include <vector>

#include "host.h"

struct MessageIds {
  // What the identities are valid in: the IMAP UIDVALIDITY, "" for POP3.
  std::string scope;
  // The identity of message n at [n - 1]; "" when the server gave none, or
  // gave the number two different ones.
  std::vector<std::string> ids;
};

// Sends "UIDL" (nothing when count is 0) and reads the listing.  Lines that
// do not read as a message number of 1 to count and an identity of 1 to 255
// printable characters are passed over.  ST_ERROR when the server refuses
// the command; ST_SOCKET or ST_PROTOCOL from the reply reader.
int POP3_list_ids(int fd, HostRecord& host, int count, MessageIds* out);

// Sends "FETCH 1:count (UID)" (nothing when count is 0) and takes the
// UIDVALIDITY that the SELECT reply gave.  ST_ERROR when the SELECT gave no
// UIDVALIDITY or the server refuses the fetch.
int IMAP_list_ids(int fd, HostRecord& host, int count, MessageIds* out);

// One untagged line of a UID fetch: "* n FETCH (... UID u ...)".  Gives the
// message number and the UID (both above 0) or false.
bool parse_uid_fetch_line(const char* line, long* number, long* uid);

#endif
