// The host record: one mail-server entry of a run, the hostlist that holds
// the run's records, and the protocol and status codes every query uses.
#ifndef PULLBOX_HOST_H
#define PULLBOX_HOST_H

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "fixed_text.h"

// Protocol codes.  Code 1 is not assigned.
enum : int32_t {
  P_AUTO = 0,
  P_POP2 = 2,
  P_POP3 = 3,
  P_IMAP = 4,
  P_APOP = 5,
  P_RPOP = 6,
};

// Status codes of a host query; they are also the program's exit statuses.
enum : int {
  ST_OK = 0,
  ST_NOMAIL = 1,
  ST_SOCKET = 2,
  ST_AUTHFAIL = 3,
  ST_PROTOCOL = 4,
  ST_SYNTAX = 5,
  ST_IOERR = 6,
  ST_ERROR = 7,
  ST_LOCKED = 8,
  ST_SMTP = 9,
  ST_NOHOME = 10,
};

// Field capacities, in characters (the terminator not counted).
inline constexpr std::size_t SERVERNAME_MAX = 128;
inline constexpr std::size_t USERNAME_MAX = 32;
inline constexpr std::size_t PASSWORD_MAX = 64;
inline constexpr std::size_t PASSWORD_TYPED_MAX = 63;
inline constexpr std::size_t FOLDER_MAX = 255;
inline constexpr std::size_t SMTPHOST_MAX = 128;
inline constexpr std::size_t MDA_MAX = 257;
inline constexpr std::size_t MDA_BUFFER_MAX = 259;
inline constexpr std::size_t MDA_ARGV_SLOTS = 31;  // 30 words and the null entry
inline constexpr std::size_t DIGEST_MAX = 32;
inline constexpr std::size_t CAFILE_MAX = 255;
inline constexpr std::size_t FINGERPRINT_MAX = 64;  // SHA-256, lower-case hex
inline constexpr std::size_t PASSCMD_MAX = MDA_MAX;

// Seconds that a connect, read or write may wait when an entry sets no
// time-out of its own; TIMEOUT_UNSET marks a record that set none.
inline constexpr int32_t TIMEOUT_DEFAULT = 300;
inline constexpr int32_t TIMEOUT_UNSET = -1;
// The longest time-out an entry may set: its milliseconds fit an int.
inline constexpr int32_t TIMEOUT_MAX = INT32_MAX / 1000;

struct HostRecord {
  FixedText<SERVERNAME_MAX> servername;
  FixedText<USERNAME_MAX> localname;
  FixedText<USERNAME_MAX> remotename;
  FixedText<PASSWORD_MAX> password;
  FixedText<FOLDER_MAX> remotefolder;
  FixedText<SMTPHOST_MAX> smtphost;
  FixedText<MDA_MAX> mda;
  int32_t protocol = P_AUTO;
  int32_t port = 0;
  // Filled by expand_mda, which runs only after every record exists, so a
  // whole-record copy never carries references into another record.
  const char* mda_path = nullptr;
  const char* mda_argv[MDA_ARGV_SLOTS] = {};
  char mda_buffer[MDA_BUFFER_MAX + 1] = {};
  int32_t keep = 0;
  int32_t fetchall = 0;
  int32_t flush = 0;
  int32_t norewrite = 0;
  int32_t skip = 0;
  int32_t active = 0;
  HostRecord* next = nullptr;
  FixedText<DIGEST_MAX> digest;

  // Settings that only entries naming them use.
  int32_t timeout = TIMEOUT_UNSET;  // seconds, 0 for none
  int32_t tls = 0;                  // TLS from the first byte
  int32_t starttls = 0;             // STLS / STARTTLS before the login
  FixedText<CAFILE_MAX> cafile;     // trusted CAs instead of the system's
  FixedText<FINGERPRINT_MAX> fingerprint;  // accepted certificate digest
  FixedText<PASSCMD_MAX> passcmd;   // command that prints the password
  int32_t uidl = 0;                 // keep a record of delivered messages
  // Run state: ST_OK, or the status that every query of this record gives
  // because its password command failed at start-up.
  int32_t passcmd_status = ST_OK;
};

// The time-out in seconds that a query of record uses (0: none).
inline int32_t effective_timeout(const HostRecord& record) {
  return record.timeout == TIMEOUT_UNSET ? TIMEOUT_DEFAULT : record.timeout;
}

// Whether the record names any of the TLS settings.
inline bool uses_tls_settings(const HostRecord& record) {
  return record.tls || record.starttls || !record.cafile.empty() || !record.fingerprint.empty();
}

// Records are copied whole (append_host, the run-control entry template).
static_assert(std::is_trivially_copyable_v<HostRecord>);

struct HostList {
  HostRecord* head = nullptr;
  HostRecord* tail = nullptr;
};

extern HostList hostlist;
extern HostRecord cmdline_record;
extern HostRecord builtin_defaults;

// Allocates and zeroes; never fails: prints "malloc failed\n" and exits 10.
void* alloc_or_exit(std::size_t size);

// Appends a whole copy of the template to the hostlist and returns it.
HostRecord* append_host(const HostRecord& tmpl);

// Fills every empty field of record from `from`.  A password and a
// password command count as one field, and so do tls and starttls.
void merge_defaults(HostRecord& record, const HostRecord& from);

// Result of expand_mda.
enum class MdaExpand {
  ok,
  too_long,      // the expansion does not fit mda_buffer
  too_many_words,
  bad_directive, // a % directive other than %s and %%, or more than one %s
};

// Builds mda_buffer, mda_path and mda_argv from mda and localname.  A
// template that would not fit is refused and leaves the record without an
// expansion (mda_path null).
MdaExpand expand_mda(HostRecord& record);

// A command line split in place into words as MDA templates are: every
// single white-space character ends a word (two in a row give an empty
// word).  No shell and no path search: path is run as it stands, and argv
// (null-terminated) starts with its base name.
struct CommandWords {
  char buffer[MDA_BUFFER_MAX + 1] = {};
  const char* path = nullptr;
  const char* argv[MDA_ARGV_SLOTS] = {};
};
enum class CommandSplit { ok, not_absolute, too_many_words, too_long };
// Splits text into out; anything but ok leaves out.path null.  A command
// must begin with an absolute path.
CommandSplit split_command(std::string_view text, CommandWords& out);

// Display name of a protocol code, "unknown?!?" for any other value.
const char* protocol_name(int code);

#endif
