// The record of delivered messages in a conversation.
#include "protocols/conversation_record.h"

#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "protocols/connect.h"
#include "protocols/pop3.h"
#include "protocols/uid_list.h"
#include "run.h"

std::string record_file_path() { return std::string(home_dir) + "/" + RECORD_FILE_NAME; }

int ConversationRecord::begin(int fd, HostRecord& host, const ProtocolMethods& row, int count) {
  // Cleared first, so that after any early return the other methods do nothing and each message is
  // treated as not recorded.
  in_use_ = false;
  deleted_.clear();
  const bool asked = host.uidl != 0;
  // Without LAST every message is new on every poll, so keep would hand
  // them all on again each time; the record is the only way to tell.
  const bool needed = &row == &pop3_methods && host.keep && pop3_last_refused();
  if ((!asked && !needed) || row.list_ids == nullptr) return ST_OK;

  MessageIds listed;
  int status = row.list_ids(fd, host, count, &listed);
  // A refused listing does not end the conversation: it goes on without a record, silently when
  // only the missing LAST called for one.
  if (status == ST_ERROR) {
    if (asked)
      std::fprintf(stderr, "pullbox: %s %s; no record of delivered messages is kept\n",
                   host.servername.c_str(), row.uses_tags ? "gives no UIDs" : "refuses UIDL");
    return ST_OK;
  }
  if (status != ST_OK) return status;

  if (!record_.load(record_file_path(), record_account_key(row.name, host, server_port(host, row)))) return ST_IOERR;
  record_.set_scope(listed.scope.empty() ? std::string() : record_encode(listed.scope));

  // Two messages with one identity cannot be told apart: neither counts as
  // delivered, and neither is recorded.
  std::unordered_map<std::string, int> uses;
  ids_.clear();
  ids_.reserve(listed.ids.size());
  for (const std::string& id : listed.ids) {
    // A message without an identity still takes a slot, so that ids_[number - 1] stays the entry
    // of message number.
    ids_.push_back(id.empty() ? std::string() : record_encode(id));
    if (!id.empty()) ++uses[ids_.back()];
  }
  std::unordered_set<std::string> present;
  present.reserve(uses.size());
  // Collected before the duplicates are blanked, so a shared identity already in the record is not
  // forgotten while the server lists it. For A, B, A the set is {A, B}, while ids_ becomes "", B,
  // "".
  for (auto& [id, n] : uses) present.insert(id);
  for (std::string& id : ids_)
    if (!id.empty() && uses[id] > 1) id.clear();

  record_.retain(present);
  if (!record_.sync()) return ST_IOERR;
  // Set only once the record is loaded, pruned and written.
  in_use_ = true;
  if (verbosity == V_VERBOSE)
    std::fprintf(stderr, "delivery record %s: %zu messages delivered before\n",
                 record_.path().c_str(), record_.size());
  return ST_OK;
}

bool ConversationRecord::delivered_before(int number) const {
  // Numbers start at 1; the check on the lower bound also keeps number - 1 from wrapping round in
  // the cast.
  if (!in_use_ || number < 1 || static_cast<std::size_t>(number) > ids_.size()) return false;
  const std::string& id = ids_[static_cast<std::size_t>(number - 1)];
  return !id.empty() && record_.contains(id);
}

int ConversationRecord::note_delivered(int number) {
  if (!in_use_ || number < 1 || static_cast<std::size_t>(number) > ids_.size()) return ST_OK;
  const std::string& id = ids_[static_cast<std::size_t>(number - 1)];
  // Nothing can be recorded for a blank identity; ST_OK lets the conversation go on, and a later
  // poll will not find this message in the record.
  if (id.empty()) return ST_OK;
  return record_.add(id) ? ST_OK : ST_IOERR;
}

void ConversationRecord::note_deleted(int number) {
  if (!in_use_ || number < 1 || static_cast<std::size_t>(number) > ids_.size()) return;
  const std::string& id = ids_[static_cast<std::size_t>(number - 1)];
  if (!id.empty()) deleted_.push_back(id);
}

void ConversationRecord::forget_deleted() {
  if (!in_use_ || deleted_.empty()) return;
  record_.forget(deleted_);
  deleted_.clear();
  // The result is not passed on, since the server has already carried out the deletions.
  // Identities left in the file are dropped by a later begin() once the server no longer lists
  // them.
  record_.sync();
}
