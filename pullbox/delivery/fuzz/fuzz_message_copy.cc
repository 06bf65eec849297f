// Feeds a mail server's byte stream through gen_readmsg into a delivery
// channel and checks that the copy ends with a status and that what was
// delivered keeps the channel's rules.
//
// Input: byte 0 selects the mode (bit 0 delimited, bit 1 SMTP, bit 2
// norewrite), bytes 1-2 a signed offset from the stream's length that gives
// the size of a sized message; the rest is what the server sends.  On the
// MDA channel without rewriting the output must equal what a plain model of
// the copy gives.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "delivery/copy.h"
#include "delivery/delivery_test_util.h"
#include "transport/transport.h"
#include "run.h"

namespace {

constexpr std::size_t STREAM_MAX = 48 * 1024;  // fits a socket buffer, written before reading

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_message_copy: %s\n", what);
    std::abort();
  }
}

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    check(w > 0, "setup write failed");
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

using delivery_test::read_all;

// The copy as the MDA channel gets it without rewriting; false when the
// stream ends before the message does.
bool model(const std::string& stream, bool delimited, long size, std::string* out) {
  std::string text = delimited ? stream : stream.substr(0, size > 0 ? static_cast<std::size_t>(size) : 0);
  if (!delimited && size > static_cast<long>(stream.size())) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string::npos && delimited) return false;  // no line end before the stream ends
    std::size_t end = lf == std::string::npos ? text.size() : lf;
    std::string line;
    for (std::size_t i = pos; i < end; ++i)
      if (text[i] != '\r') line += text[i];
    pos = lf == std::string::npos ? text.size() : lf + 1;
    if (delimited && !line.empty() && line[0] == '.') {
      line.erase(0, 1);
      if (line.empty()) return true;
    }
    *out += line;
    *out += '\n';
  }
  return !delimited;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  verbosity = V_SILENT;
  bool delimited = data[0] & 1;
  bool smtp = data[0] & 2;
  bool norewrite = data[0] & 4;
  int16_t offset = static_cast<int16_t>(data[1] | (data[2] << 8));
  std::string stream(reinterpret_cast<const char*>(data + 3), size - 3);
  if (stream.size() > STREAM_MAX) stream.resize(STREAM_MAX);
  long msg_size = static_cast<long>(stream.size()) + offset;

  HostRecord host;
  (void)host.servername.assign("mail.example.org");
  (void)host.localname.assign("fred");
  host.norewrite = norewrite;
  if (!smtp) (void)host.mda.assign("/bin/cat");

  int server[2];
  check(socketpair(AF_UNIX, SOCK_STREAM, 0, server) == 0, "socketpair");
  write_all(server[1], stream.data(), stream.size());
  close(server[1]);  // the server has said all it will say

  std::string delivered;
  int status;
  if (smtp) {
    int chan[2];
    check(socketpair(AF_UNIX, SOCK_STREAM, 0, chan) == 0, "socketpair");
    static const char replies[] = "250 ok\r\n250-ok\r\n250 ok\r\n354 go\r\n250 queued\r\n";
    write_all(chan[1], replies, sizeof replies - 1);
    std::thread drain([&] { delivered = read_all(chan[1]); });
    status = gen_readmsg(server[0], chan[0], msg_size, delimited, host);
    shutdown(chan[0], SHUT_WR);
    drain.join();
    close(chan[0]);
    close(chan[1]);
  } else {
    int fd = memfd_create("delivered", 0);
    check(fd >= 0, "memfd_create");
    status = gen_readmsg(server[0], fd, msg_size, delimited, host);
    lseek(fd, 0, SEEK_SET);
    delivered = read_all(fd);
    close(fd);
  }
  SockClose(server[0]);

  check(status == ST_OK || status == ST_SOCKET || status == ST_SMTP || status == ST_IOERR,
        "unexpected status");
  if (smtp) {
    // Every line ends in CR LF; the data ends only at its last line.
    for (std::size_t i = 0; i < delivered.size(); ++i) {
      if (delivered[i] == '\n') check(i > 0 && delivered[i - 1] == '\r', "bare line feed on SMTP");
      if (delivered[i] == '\r')
        check(i + 1 < delivered.size() && delivered[i + 1] == '\n', "bare carriage return on SMTP");
    }
    if (delivered.empty()) {
      check(status == ST_SOCKET, "nothing sent for a message that did not break off");
      return 0;  // the stream ended inside the header, before the envelope
    }
    check(delivered.compare(0, 11, "MAIL FROM:<") == 0, "no envelope");
    std::size_t data = delivered.find("\r\nDATA\r\n");
    check(data != std::string::npos, "no DATA");
    std::size_t dot = delivered.find("\r\n.\r\n", data + 6);
    if (status == ST_OK)
      check(dot != std::string::npos && dot + 5 == delivered.size(), "data ended early or late");
    else
      check(dot == std::string::npos, "a failed copy ended its data");
    std::size_t from_end = delivered.find(">\r\n");
    std::string sender = delivered.substr(11, from_end - 11);
    check(sender.find_first_of(" \t<>") == std::string::npos, "unusable envelope sender");
    check(sender.empty() || (sender.front() != '@' && sender.back() != '@'),
          "envelope sender without a local part or domain");
  } else {
    check(delivered.find('\r') == std::string::npos, "carriage return on the MDA channel");
    if (norewrite) {
      std::string expected;
      bool whole = model(stream, delimited, msg_size, &expected);
      if (whole) {
        check(status == ST_OK, "a whole message failed");
        check(delivered == expected, "delivered text differs from the message");
      } else {
        check(status == ST_SOCKET, "a cut message did not fail");
      }
    }
  }
  return 0;
}
