// Fuzz target for the run-control scanner and parser: any bytes must end in
// a clean result or a clean parse error, with every record field within
// its capacity.  Error lines and the trace go to /dev/null.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host.h"
#include "rcfile/actions.h"
#include "rcfile/loader.h"
#include "rcfile/scanner.h"

namespace {

template <std::size_t N>
void check_text(const FixedText<N>& t) {
  if (t.size() > N || t.c_str()[t.size()] != '\0') std::abort();
}

void check_and_free_hostlist() {
  HostRecord* last = nullptr;
  for (HostRecord* r = hostlist.head; r != nullptr;) {
    check_text(r->servername);
    check_text(r->localname);
    check_text(r->remotename);
    check_text(r->password);
    check_text(r->remotefolder);
    check_text(r->smtphost);
    check_text(r->mda);
    check_text(r->cafile);
    check_text(r->passcmd);
    // A fingerprint is stored as 64 lower-case hexadecimal digits or not at all.
    check_text(r->fingerprint);
    if (!r->fingerprint.empty()) {
      if (r->fingerprint.size() != FINGERPRINT_MAX) std::abort();
      for (char c : r->fingerprint.view())
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
    }
    if (r->timeout != TIMEOUT_UNSET && (r->timeout < 0 || r->timeout > TIMEOUT_MAX)) std::abort();
    HostRecord* next = r->next;
    last = r;
    std::free(r);  // records come from alloc_or_exit (calloc)
    r = next;
  }
  if (last != hostlist.tail) std::abort();
  hostlist.head = hostlist.tail = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static std::FILE* sink = std::fopen("/dev/null", "w");
  rcfile_diag = sink;
  const char* text = reinterpret_cast<const char*>(data);

  // The scanner alone: it must end, and every token lies inside the input.
  scanner_open_memory(text, size);
  std::size_t tokens = 0;
  for (;;) {
    TokenValue v;
    int code = scan_token(v);
    if (v.len > size || std::strlen(token_text) > size) std::abort();
    std::free(v.text);
    if (code == TOK_EOF) break;
    if (++tokens > size) std::abort();
  }
  scanner_close();

  // The whole load, with and without the trace.
  parse_trace = static_cast<int>(size & 1);
  cmdline_record = HostRecord{};
  load_rcfile_text("fuzz", text, size);
  check_and_free_hostlist();
  parse_trace = 0;
  return 0;
}
