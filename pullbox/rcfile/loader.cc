// Run-control loading: the file checks, the error line, and the entry
// actions that turn parsed entries into hostlist records.  Every record
// starts as a copy of cmdline_record; what the file says replaces it.
#include "rcfile/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "host.h"
#include "rcfile/actions.h"
#include "rcfile/parser.h"
#include "rcfile/scanner.h"

int parse_trace = 0;
std::FILE* rcfile_diag = nullptr;
HostRecord entry_record;

namespace {

int error_count = 0;
const char* current_path = "";

// Where each record's entry begins in the file, for messages about it.
std::vector<std::pair<const HostRecord*, int>> record_lines;
int entry_line = 0;

// Options written before the first user clause of an entry apply to every
// user of that entry (a clause's own options still override them).
HostRecord leading_record;
bool leading_set = false;
// A password and a password command are one setting: which of the two the
// user clause being parsed has set itself, so that its own overrides the
// other one coming from the leading options.
bool clause_password = false;
bool clause_passcmd = false;

void copy_server_options(HostRecord& to, const HostRecord& from) {
  to.timeout = from.timeout;
  to.tls = from.tls;
  to.starttls = from.starttls;
  to.cafile = from.cafile;
  to.fingerprint = from.fingerprint;
}

// Decimal digits only, at most `max`; false for anything else.
bool parse_count(std::string_view s, int32_t max, int32_t& out) {
  if (s.empty()) return false;
  int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > max) return false;
  }
  out = static_cast<int32_t>(value);
  return true;
}

// A SHA-256 digest: 64 hexadecimal digits in either case, optionally with a
// colon between every two; stored in lower case without the colons.
bool parse_fingerprint(std::string_view s, FixedText<FINGERPRINT_MAX>& out) {
  char hex[FINGERPRINT_MAX];
  std::size_t n = 0;
  const bool colons = s.size() > 2 && s[2] == ':';
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (colons && i % 3 == 2) {
      if (c != ':') return false;
      continue;
    }
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) || n == FINGERPRINT_MAX) return false;
    hex[n++] = c;
  }
  if (n != FINGERPRINT_MAX || (colons && s.size() != FINGERPRINT_MAX / 2 * 3 - 1)) return false;
  return out.assign(std::string_view(hex, n));
}

void report_value_error(const TokenValue& v, const char* message, bool secret) {
  if (secret || v.hidden)
    std::fprintf(rc_diag(), "%s line %d: %s at (not shown)\n", current_path, v.line, message);
  else
    std::fprintf(rc_diag(), "%s line %d: %s at %s%s\n", current_path, v.line, message,
                 v.quoted ? "\"" : "", v.text ? v.text : "");
  ++error_count;
}

// A value goes into its field whole or not at all.
template <std::size_t N>
bool store(FixedText<N>& field, const TokenValue& v, const char* what, bool secret = false) {
  std::string_view text(v.text ? v.text : "", v.len);
  char message[96];
  if (text.find('\0') != std::string_view::npos) {
    std::snprintf(message, sizeof message, "NUL byte in %s", what);
    report_value_error(v, message, secret);
    return false;
  }
  if (!field.assign(text)) {
    std::snprintf(message, sizeof message, "%s longer than %zu characters", what, N);
    report_value_error(v, message, secret);
    return false;
  }
  return true;
}

void system_error(const char* path) {
  std::fprintf(rc_diag(), "%s: %s\n", path, std::strerror(errno));
}

// Steps 3 and 4 of the file checks, on a status already taken.
int check_mode_and_owner(const char* path, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || (st.st_mode & ~(S_IFMT | S_IRUSR | S_IWUSR)) != 0) {
    std::fprintf(rc_diag(), "File %s must have no more than -rw------ permissions.\n", path);
    return ST_AUTHFAIL;
  }
  if (st.st_uid != getuid()) {
    std::fprintf(rc_diag(), "File %s must be owned by you.\n", path);
    return ST_AUTHFAIL;
  }
  return ST_OK;
}

// check_rcfile, also telling whether the file exists.
int check_path(const char* path, bool& exists) {
  exists = false;
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno == ENOENT) return ST_OK;
    system_error(path);
    return ST_IOERR;
  }
  exists = true;
  if (S_ISLNK(st.st_mode)) {
    std::fprintf(rc_diag(), "File %s must not be a symbolic link.\n", path);
    return ST_AUTHFAIL;
  }
  return check_mode_and_owner(path, st);
}

void begin_load(const char* path) {
  current_path = path;
  error_count = 0;
  hostlist.head = hostlist.tail = nullptr;
  record_lines.clear();
  entry_line = 0;
  entry_record = HostRecord{};
  leading_set = false;
  reset_entry();
}

}  // namespace

std::FILE* rc_diag() { return rcfile_diag != nullptr ? rcfile_diag : stderr; }

void report_rc_error_at(int line, const char* text, const char* message) {
  std::fprintf(rc_diag(), "%s line %d: %s at %s\n", current_path, line, message, text);
  ++error_count;
}

void report_rc_error(const char* message) {
  report_rc_error_at(line_number, token_hidden ? "(not shown)" : token_text, message);
}

int rc_error_count() { return error_count; }

void reset_entry() {
  const HostRecord kept = entry_record;
  entry_record = cmdline_record;
  entry_record.servername = kept.servername;
  if (entry_record.protocol == P_AUTO) entry_record.protocol = kept.protocol;
  if (entry_record.port == 0) entry_record.port = kept.port;
  // The other server options have no command-line form: every record of
  // the entry carries them.
  copy_server_options(entry_record, kept);
}

bool begin_entry(const TokenValue& name, int line) {
  leading_set = false;
  clause_password = clause_passcmd = false;
  entry_line = line;
  if (!store(entry_record.servername, name, "server name")) return false;
  entry_record.protocol = cmdline_record.protocol;
  entry_record.port = cmdline_record.port;
  copy_server_options(entry_record, cmdline_record);
  return true;
}

void set_protocol(int code) { entry_record.protocol = code; }

bool set_port(const TokenValue& v) {
  // Leading white space, an optional sign, digits, and nothing after them.
  std::string_view s(v.text ? v.text : "", v.len);
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const std::size_t digits = i;
  int64_t value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (value <= int64_t{INT32_MAX} + 1) value = value * 10 + (s[i] - '0');
  }
  if (i == digits || i != s.size()) {
    report_value_error(v, "port is not a decimal number", false);
    return false;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) {
    report_value_error(v, "port number out of range", false);
    return false;
  }
  entry_record.port = static_cast<int32_t>(value);
  return true;
}

bool set_server_option(int token, const TokenValue* v) {
  switch (token) {
    case KW_TIMEOUT: {
      int32_t seconds;
      if (!parse_count(std::string_view(v->text ? v->text : "", v->len), TIMEOUT_MAX, seconds)) {
        char message[80];
        std::snprintf(message, sizeof message, "timeout is not a number of seconds up to %d",
                      static_cast<int>(TIMEOUT_MAX));
        report_value_error(*v, message, false);
        return false;
      }
      entry_record.timeout = seconds;
      return true;
    }
    case KW_TLS: entry_record.tls = 1; return true;
    case KW_STARTTLS: entry_record.starttls = 1; return true;
    case KW_CAFILE: return store(entry_record.cafile, *v, "CA file name");
    case KW_FINGERPRINT:
      if (!parse_fingerprint(std::string_view(v->text ? v->text : "", v->len),
                             entry_record.fingerprint)) {
        report_value_error(*v, "fingerprint is not 64 hexadecimal digits", false);
        return false;
      }
      return true;
    default: return true;
  }
}

bool set_remotename(const TokenValue& v) { return store(entry_record.remotename, v, "user name"); }

bool set_text_option(RcField field, const TokenValue& v) {
  switch (field) {
    case RcField::localname: return store(entry_record.localname, v, "local name");
    case RcField::password:
      if (!store(entry_record.password, v, "password", true)) return false;
      clause_password = true;
      if (leading_set && !clause_passcmd) entry_record.passcmd.clear();
      return true;
    case RcField::remotefolder: return store(entry_record.remotefolder, v, "folder name");
    case RcField::smtphost: return store(entry_record.smtphost, v, "SMTP host name");
    case RcField::mda: return store(entry_record.mda, v, "MDA command");
    case RcField::passcmd:
      if (!store(entry_record.passcmd, v, "password command", true)) return false;
      clause_passcmd = true;
      if (leading_set && !clause_password) entry_record.password.clear();
      return true;
  }
  return false;
}

void set_flag_option(int token, int flag) {
  const int32_t on = flag == FLAG_TRUE ? 1 : 0;
  switch (token) {
    case KW_KEEP: entry_record.keep = on; break;
    case KW_FLUSH: entry_record.flush = on; break;
    case KW_FETCHALL: entry_record.fetchall = on; break;
    case KW_REWRITE: entry_record.norewrite = 1 - on; break;
    case KW_SKIP: entry_record.skip = on; break;
    case KW_UIDL: entry_record.uidl = on; break;
    default: break;
  }
}

void note_leading_options() {
  leading_record = entry_record;
  leading_set = true;
  clause_password = clause_passcmd = false;
}

void register_entry() {
  record_lines.emplace_back(append_host(entry_record), entry_line);
  reset_entry();
}

void register_user() {
  register_entry();
  clause_password = clause_passcmd = false;
  if (!leading_set) return;
  const HostRecord& l = leading_record;
  entry_record.localname = l.localname;
  entry_record.password = l.password;
  entry_record.remotefolder = l.remotefolder;
  entry_record.smtphost = l.smtphost;
  entry_record.mda = l.mda;
  entry_record.keep = l.keep;
  entry_record.flush = l.flush;
  entry_record.fetchall = l.fetchall;
  entry_record.norewrite = l.norewrite;
  entry_record.skip = l.skip;
  entry_record.passcmd = l.passcmd;
  entry_record.uidl = l.uidl;
}

void end_entry_with_users() {
  // The last registration put the leading options back: drop them before
  // the next entry, which starts from the command line again.
  leading_set = false;
  reset_entry();
}

int rcfile_entry_line(const HostRecord* record) {
  for (const auto& [r, line] : record_lines)
    if (r == record) return line;
  return 0;
}

int check_rcfile(const char* path) {
  bool exists;
  return check_path(path, exists);
}

int load_rcfile(const char* path) {
  begin_load(path);
  bool exists;
  int status = check_path(path, exists);
  if (status != ST_OK || !exists) return status;

  // No link is followed and nothing blocks on a FIFO put in place since the
  // check; what was opened is checked again.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    system_error(path);
    return ST_IOERR;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    system_error(path);
    close(fd);
    return ST_IOERR;
  }
  status = check_mode_and_owner(path, st);
  if (status != ST_OK) {
    close(fd);
    return status;
  }
  scanner_open_fd(fd);
  parse_rcfile();
  scanner_close();
  close(fd);
  return error_count != 0 ? ST_SYNTAX : ST_OK;
}

int load_rcfile_text(const char* name, const char* data, std::size_t len) {
  begin_load(name);
  scanner_open_memory(data, len);
  parse_rcfile();
  scanner_close();
  return error_count != 0 ? ST_SYNTAX : ST_OK;
}
