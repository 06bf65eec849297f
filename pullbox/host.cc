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

}  // namespace

void merge_defaults(HostRecord& record, const HostRecord& from) {
  fill_text(record.localname, from.localname);
  fill_text(record.remotename, from.remotename);
  fill_text(record.password, from.password);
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

  // 2. Split in place: every single white-space character ends a word.
  std::size_t n = 0;
  char* p = buf;
  while (*p != '\0') {
    if (n + 1 >= MDA_ARGV_SLOTS) {
      record.mda_argv[0] = nullptr;
      buf[0] = '\0';
      return MdaExpand::too_many_words;
    }
    record.mda_argv[n] = p;
    while (*p != '\0' && !is_space(*p)) ++p;
    if (*p != '\0') *p++ = '\0';
    ++n;
  }
  // 3. The null entry after the last word.
  record.mda_argv[n] = nullptr;

  // 4. The program path, and its base name as argument 0.
  if (n == 0) {
    record.mda_path = buf;  // empty text
    return MdaExpand::ok;
  }
  record.mda_path = record.mda_argv[0];
  if (const char* slash = std::strrchr(record.mda_argv[0], '/'))
    record.mda_argv[0] = slash + 1;
  return MdaExpand::ok;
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
