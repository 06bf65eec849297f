// The record of delivered messages as one conversation uses it: the
// identities listed once after the count, the record read once, a message
// found in it taken as delivered, and each delivery written to it before
// the server is told to delete the message or mark it seen.
#ifndef PULLBOX_PROTOCOLS_CONVERSATION_RECORD_H
#define PULLBOX_PROTOCOLS_CONVERSATION_RECORD_H

#include <string>
#include <vector>

#include "delivery/uid_record.h"
#include "host.h"
#include "protocols/driver.h"

class ConversationRecord {
 public:
  // Called once the messages are counted.  Uses the record when the host
  // asks for it (uidl), or for POP3 with keep when the server refused LAST:
  // lists the identities, reads the record, forgets what the server no
  // longer lists.  A server that gives no identities leaves the record
  // unused (with one line saying so when the host asked for it).  Returns
  // ST_OK, the lister's ST_SOCKET or ST_PROTOCOL, or ST_IOERR after a
  // message naming the record file that cannot be read or written.
  int begin(int fd, HostRecord& host, const ProtocolMethods& row, int count);

  bool in_use() const { return in_use_; }

  // Whether message number was delivered in an earlier conversation.
  bool delivered_before(int number) const;

  // Records message number as delivered, on the disk before this returns.
  // ST_OK, or ST_IOERR after a message naming the file.
  int note_delivered(int number);

  // Message number was marked deleted on the server.
  void note_deleted(int number);

  // The server has carried out the deletions (its logout reply was
  // positive): their identities are forgotten, so that a server that gives
  // a later message an identity again (a hash of the text, say) does not
  // have that message taken as delivered.  A record that cannot be written
  // keeps them, after a message naming the file.
  void forget_deleted();

 private:
  bool in_use_ = false;
  std::vector<std::string> ids_;  // token form by message number - 1; "" none
  std::vector<std::string> deleted_;  // identities of the messages marked deleted
  DeliveryRecord record_;
};

// The record file of the user running pullbox.
std::string record_file_path();

#endif
