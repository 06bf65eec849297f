#include "host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

HostList hostlist;
HostRecord cmdline_record;
HostRecord builtin_defaults;

void* alloc_or_exit(std::size_t size) {
  void* p = std::calloc(1, size ? size : 1);
  if (p == nullptr) {
    std::fputs("malloc failed\n", stderr);
    std::exit(ST_NOHOME);
  }
  return p;
}

HostRecord* append_host(const HostRecord& tmpl) {
  void* mem = alloc_or_exit(sizeof(HostRecord));
  HostRecord* rec = new (mem) HostRecord(tmpl);
  if (hostlist.tail == nullptr)
    hostlist.head = rec;
  else
    hostlist.tail->next = rec;
  hostlist.tail = rec;
  return rec;
}

namespace {

template <std::size_t N>
void fill_text(FixedText<N>& to, const FixedText<N>& from) {
  if (to.empty()) to = from;
}

void fill_flag(int32_t& to, int32_t from) {
  if (to == 0) to = from;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits buf in place: every single white-space character ends a word.
// Fills argv (ended by a null entry, so at most MDA_ARGV_SLOTS - 1 words)
// and path (word 0 whole, or empty text); argv[0] becomes the text after
// the last "/" of word 0.  False when there are too many words.
bool split_words(char* buf, const char* (&argv)[MDA_ARGV_SLOTS], const char*& path) {
  std::size_t n = 0;
  char* p = buf;
  path = nullptr;
  while (*p != '\0') {
    if (n + 1 >= MDA_ARGV_SLOTS) {
      argv[0] = nullptr;
      return false;
    }
    argv[n] = p;
    while (*p != '\0' && !is_space(*p)) ++p;
    if (*p != '\0') *p++ = '\0';
    ++n;
  }
  argv[n] = nullptr;
  if (n == 0) {
    path = buf;  // empty text
    return true;
  }
  path = argv[0];
  if (const char* slash = std::strrchr(argv[0], '/')) argv[0] = slash + 1;
  return true;
}

}  // namespace

void merge_defaults(HostRecord& record, const HostRecord& from) {
  fill_text(record.localname, from.localname);
  fill_text(record.remotename, from.remotename);
  // A password and a command that prints one are one setting: a record
  // that has either keeps it.
  if (record.password.empty() && record.passcmd.empty()) {
    record.password = from.password;
    record.passcmd = from.passcmd;
  }
  fill_text(record.remotefolder, from.remotefolder);
  fill_text(record.smtphost, from.smtphost);
  fill_text(record.mda, from.mda);
  if (record.protocol == P_AUTO) record.protocol = from.protocol;
  fill_flag(record.keep, from.keep);
  fill_flag(record.flush, from.flush);
  fill_flag(record.fetchall, from.fetchall);
  fill_flag(record.norewrite, from.norewrite);
  fill_flag(record.skip, from.skip);
  fill_flag(record.port, from.port);

  // The settings that only entries naming them use.  tls and starttls are
  // one choice, taken whole.
  if (record.timeout == TIMEOUT_UNSET) record.timeout = from.timeout;
  if (!record.tls && !record.starttls) {
    record.tls = from.tls;
    record.starttls = from.starttls;
  }
  fill_text(record.cafile, from.cafile);
  fill_text(record.fingerprint, from.fingerprint);
  fill_flag(record.uidl, from.uidl);
}

MdaExpand expand_mda(HostRecord& record) {
  char* buf = record.mda_buffer;
  const std::size_t cap = MDA_BUFFER_MAX;
  record.mda_path = nullptr;
  record.mda_argv[0] = nullptr;

  // 1. Format the template with the one argument, the local name.
  std::size_t len = 0;
  bool name_used = false;
  auto put = [&](std::string_view s) {
    if (s.size() > cap - len) return false;
    std::memcpy(buf + len, s.data(), s.size());
    len += s.size();
    return true;
  };
  std::string_view tmpl = record.mda.view();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    bool fits;
    if (tmpl[i] == '%') {
      char d = i + 1 < tmpl.size() ? tmpl[i + 1] : '\0';
      if (d == '%') {
        fits = put("%");
      } else if (d == 's' && !name_used) {
        name_used = true;
        fits = put(record.localname.view());
      } else {
        buf[0] = '\0';
        return MdaExpand::bad_directive;
      }
      ++i;
    } else {
      fits = put(tmpl.substr(i, 1));
    }
    if (!fits) {
      buf[0] = '\0';
      return MdaExpand::too_long;
    }
  }
  buf[len] = '\0';

  // 2-4. The words, the null entry after them, the program path.
  if (!split_words(buf, record.mda_argv, record.mda_path)) {
    buf[0] = '\0';
    return MdaExpand::too_many_words;
  }
  return MdaExpand::ok;
}

CommandSplit split_command(std::string_view text, CommandWords& out) {
  out.path = nullptr;
  out.argv[0] = nullptr;
  if (text.size() > MDA_BUFFER_MAX) return CommandSplit::too_long;
  std::memcpy(out.buffer, text.data(), text.size());
  out.buffer[text.size()] = '\0';
  const char* path = nullptr;
  if (!split_words(out.buffer, out.argv, path)) return CommandSplit::too_many_words;
  if (path[0] != '/') {
    out.argv[0] = nullptr;
    return CommandSplit::not_absolute;
  }
  out.path = path;
  return CommandSplit::ok;
}

const char* protocol_name(int code) {
  switch (code) {
    case P_AUTO: return "auto";
    case P_POP2: return "POP2";
    case P_POP3: return "POP3";
    case P_IMAP: return "IMAP";
    case P_APOP: return "APOP";
    case P_RPOP: return "RPOP";
    default: return "unknown?!?";
  }
}
