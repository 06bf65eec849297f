// The record of delivered messages: for each account (server, remote user,
// folder and local user) the identities that the server gives the messages
// pullbox has handed on and that the server still lists.  One file per user
// holds the record of every account:
//
//     pullbox delivery record 1
//     account IMAP mail.example 143 fred INBOX fred
//     scope 1797783030
//     id 17
//     id 18
//
// "account" starts a block, "scope" names the IMAP UIDVALIDITY the ids of
// the block belong to (a new scope forgets the old ids), "id" adds one
// identity.  Values are written in token form (record_encode).  An account
// may have several blocks: new identities are appended, each with an fsync,
// and the file is written anew (written, flushed to disk, renamed) only when
// identities are forgotten.
#ifndef PULLBOX_DELIVERY_UID_RECORD_H
#define PULLBOX_DELIVERY_UID_RECORD_H

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host.h"

// The record's file name in the user's home directory.
inline constexpr const char* RECORD_FILE_NAME = ".pullbox-delivered";

// The token form of a value: bytes outside '!'..'~' and '%' become "%XX";
// the empty value is "%".  Tokens hold no blank, so a line splits cleanly.
std::string record_encode(std::string_view value);

// The key of an account: protocol family ("POP3", "IMAP"), server, the
// port it is reached on, remote user, folder and local user, each in token
// form.  Two servers on one host are two mailboxes: the same identity from
// each names other messages.
std::string record_account_key(const char* family, const HostRecord& host, unsigned port);

class DeliveryRecord {
 public:
  DeliveryRecord() = default;
  ~DeliveryRecord();
  DeliveryRecord(const DeliveryRecord&) = delete;
  DeliveryRecord& operator=(const DeliveryRecord&) = delete;

  // Reads the file at path and takes the identities of account.  A missing
  // file is an empty record (created by sync or add).  Returns false after
  // a message naming the file when it is a link, not a regular file, not
  // the user's, open to others, unreadable or damaged.
  bool load(const std::string& path, const std::string& account);

  // The account's scope ("" when its protocol has none): a scope other than
  // the recorded one forgets every identity recorded under that one.
  void set_scope(std::string_view scope);

  // Whether the identity (in token form) is recorded for the account.
  bool contains(std::string_view id) const;

  // Forgets the account's identities that are not in listed (token form).
  void retain(const std::unordered_set<std::string>& listed);

  // Forgets the account's identities in gone (token form): messages whose
  // deletion the server has carried out.
  void forget(const std::vector<std::string>& gone);

  // Writes the file anew when forgetting changed the record or the file's
  // form needs it, and creates it when it is missing.  false after a
  // message naming the file.
  bool sync();

  // Records one identity (token form) durably: it is on the disk when this
  // returns true.  false after a message naming the file.
  bool add(const std::string& id);

  std::size_t size() const { return mine_.ids.size(); }
  const std::string& path() const { return path_; }

 private:
  struct Account {
    std::string scope;
    std::unordered_set<std::string> ids;
  };

  bool parse(const std::string& text);
  std::string block_text(const std::string& key, const Account& account) const;
  bool rewrite();
  bool write_failed(const char* what);

  std::string path_;
  std::string key_;
  int fd_ = -1;               // the open record file; -1 while there is none
  Account mine_;
  std::vector<std::string> other_keys_;  // the other accounts, in file order
  std::unordered_map<std::string, Account> others_;
  bool dirty_ = false;        // the file must be written anew
  bool tail_is_mine_ = false; // the file's last block is this account's, in its scope
};

#endif
