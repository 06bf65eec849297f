// Runs one retrieval conversation against a server's reply stream taken
// from the fuzzer's input: the first byte chooses the protocol and the
// host's flags (its top bit: the identities are listed for the record of
// delivered messages), the second the verbosity, the rest is what the server
// sends.  The conversation runs the row's operations in the driver's order;
// message text is consumed the way the copier reads it (delimited lines, or
// lines bounded by the literal's size) instead of being delivered.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host.h"
#include "protocols/driver.h"
#include "protocols/uid_list.h"
#include "transport/transport.h"
#include "run.h"

namespace {

void consume_message(int fd, bool delimited, long size) {
  char line[2052];
  if (delimited) {
    for (;;) {
      if (SockReadLine(fd, line, 2049) < 0) return;
      if (SockLineEnded() && SockLineStored() == 1 && line[0] == '.') return;
    }
  }
  long remaining = size;
  while (remaining > 0)
    if (SockReadLineWithin(fd, line, 2049, &remaining) < 0) return;
}

void converse(int fd, HostRecord& host, const ProtocolMethods& row, bool list_ids) {
  begin_conversation(row);
  char greeting[REPLY_AREA];
  if (row.read_reply(fd, greeting) != ST_OK) return;
  int status = row.authenticate(fd, host, greeting);
  int count = 0;
  if (status == ST_OK) status = row.count_messages(fd, host, &count);
  if (status == ST_OK && list_ids && row.list_ids != nullptr && count <= 1000) {
    MessageIds ids;
    status = row.list_ids(fd, host, count, &ids);
    if (status == ST_ERROR) status = ST_OK;  // no identities: the record is not used
  }
  for (int i = 1; status == ST_OK && i <= count && i <= 1000; ++i) {
    int seen = 0;
    if (row.is_seen != nullptr) status = row.is_seen(fd, host, i, &seen);
    if (status != ST_OK) break;
    if (seen == 0 || host.fetchall) {
      long size = 0;
      status = row.start_fetch(fd, i, &size);
      if (status != ST_OK) break;
      consume_message(fd, row.delimited, size);
      if (row.finish_fetch != nullptr) {
        int ended = row.finish_fetch(fd, i);
        // The whole stream is there from the start, so a POP server's next
        // replies are always waiting by now: that check is exercised here,
        // not obeyed.
        if (row.uses_tags) status = ended;
      }
      if (status != ST_OK) break;
      if (row.after_fetch != nullptr) row.after_fetch(fd, host, i);
    }
    bool remove = row.mark_deleted != nullptr && !host.keep && (seen == 0 || host.flush);
    if (status == ST_OK && seen == 0 && row.mark_seen != nullptr)
      status = remove ? row.mark_seen_deleted(fd, host, i) : row.mark_seen(fd, host, i);
    else if (status == ST_OK && remove)
      status = row.mark_deleted(fd, host, i);
  }
  if (status == ST_OK && row.expunge_command != nullptr)
    status = exchange_command(fd, "%s", row.expunge_command);
  if (status != ST_SOCKET) exchange_command(fd, "%s", row.logout_command);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 65536) return 0;
  static bool once = [] {
    std::signal(SIGPIPE, SIG_IGN);
    // The program's messages and trace go nowhere: they are exercised,
    // not read.  The fuzzer's own output and the sanitizers' reports keep
    // using descriptor 2.
    FILE* sink = std::fopen("/dev/null", "w");
    if (sink == nullptr) return false;
    stderr = sink;
    return true;
  }();
  (void)once;

  static const int32_t protocols[] = {P_POP3, P_APOP, P_RPOP, P_IMAP, P_POP2};
  HostRecord host;
  (void)host.servername.assign("mail.test");
  (void)host.remotename.assign("fred");
  (void)host.password.assign("pa ss\"word");
  host.protocol = protocols[(data[0] & 7) % 5];
  host.keep = (data[0] >> 3) & 1;
  host.fetchall = (data[0] >> 4) & 1;
  host.flush = (data[0] >> 5) & 1;
  if (host.protocol == P_POP2 && (data[0] >> 6) & 1) (void)host.remotefolder.assign("mbox");
  verbosity = data[1] % 3;
  const ProtocolMethods& row = host.protocol == P_IMAP   ? imap_methods
                               : host.protocol == P_POP2 ? pop2_methods
                                                         : pop3_methods;

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  int bufsize = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  std::size_t off = 2;
  while (off < size) {
    ssize_t n = write(sv[1], data + off, size - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  shutdown(sv[1], SHUT_WR);
  // What the client writes piles up unread: writes that would block fail,
  // which the dialogue ignores as it ignores any failed command write.
  fcntl(sv[0], F_SETFL, O_NONBLOCK);
  converse(sv[0], host, row, (data[0] >> 7) & 1);
  SockClose(sv[0]);
  close(sv[1]);
  return 0;
}
