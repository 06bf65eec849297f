// Feeds a mail server's byte stream through gen_readmsg into a delivery
// channel and checks the copy against a model of its own: what the channel
// must receive, and where in the stream the message ends (the copy must
// read exactly that far, also when the delivery fails).
//
// Input: byte 0 selects the mode (bit 0 delimited, bit 1 SMTP, bit 2
// norewrite, bit 3 a delivery that fails: the SMTP server refuses MAIL, or
// the MDA has gone), bytes 1-2 a signed offset from the stream's length
// that gives the size of a sized message; the rest is what the server
// sends.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

struct Model {
  bool whole = false;         // the stream holds the whole message
  std::size_t end = 0;        // where the message ends in the stream
  std::vector<std::string> lines;  // its lines as delivered, without line ends
};

// The message from the raw stream, on the protocol's own terms: a line
// ends at a line feed, and a carriage return directly before it belongs to
// the line end; every other byte is text.  A delimited message ends after
// the line that is exactly "."; a line beginning with "." loses that dot.
// A sized message is its first size bytes; its last line ends there.
Model model(const std::string& stream, bool delimited, long size) {
  Model m;
  if (!delimited) {
    if (size > static_cast<long>(stream.size())) return m;
    m.end = size > 0 ? static_cast<std::size_t>(size) : 0;
  }
  std::size_t limit = delimited ? stream.size() : m.end;
  std::size_t pos = 0;
  while (pos < limit) {
    std::size_t lf = stream.find('\n', pos);
    if (lf >= limit) lf = std::string::npos;
    if (lf == std::string::npos && delimited) return m;  // cut before the line end
    std::string line = stream.substr(pos, (lf == std::string::npos ? limit : lf) - pos);
    if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    pos = lf == std::string::npos ? limit : lf + 1;
    if (delimited && line == ".") {
      m.whole = true;
      m.end = pos;
      return m;
    }
    if (delimited && !line.empty() && line[0] == '.') line.erase(0, 1);
    m.lines.push_back(line);
  }
  m.whole = !delimited;
  return m;
}

std::string join(const std::vector<std::string>& lines, bool smtp) {
  std::string out;
  for (const std::string& l : lines) {
    if (smtp && !l.empty() && l[0] == '.') out += '.';
    out += l;
    out += smtp ? "\r\n" : "\n";
  }
  return out;
}

// The lines from the first empty one on (the body), which rewriting leaves alone.
std::vector<std::string> body_of(const std::vector<std::string>& lines) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].empty()) return std::vector<std::string>(lines.begin() + static_cast<long>(i), lines.end());
  return {};
}

std::vector<std::string> split(const std::string& text, bool smtp) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  const std::string end = smtp ? "\r\n" : "\n";
  while (pos < text.size()) {
    std::size_t at = text.find(end, pos);
    check(at != std::string::npos, "delivered text without a final line end");
    std::string line = text.substr(pos, at - pos);
    if (smtp && !line.empty() && line[0] == '.') line.erase(0, 1);
    out.push_back(line);
    pos = at + end.size();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static bool once = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)once;
  verbosity = V_SILENT;
  bool delimited = data[0] & 1;
  bool smtp = data[0] & 2;
  bool norewrite = data[0] & 4;
  bool failing = data[0] & 8;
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
  int end = ST_OK;
  if (smtp) {
    std::vector<std::string> replies = {"250 ok\r\n", "250-ok\r\n250 ok\r\n", "354 go\r\n",
                                        "250 queued\r\n"};
    if (failing) replies = {"550 no\r\n", "250 reset\r\n"};
    delivery_test::SmtpPeer peer(replies);
    status = gen_readmsg(server[0], peer.client(), msg_size, delimited, host);
    if (status == ST_OK) end = gen_endmsg(peer.client(), host);
    delivered = peer.transcript();
  } else if (failing) {
    int pipe_fd[2];
    check(pipe(pipe_fd) == 0, "pipe");
    close(pipe_fd[0]);  // the MDA has gone
    status = gen_readmsg(server[0], pipe_fd[1], msg_size, delimited, host);
    close(pipe_fd[1]);
  } else {
    int fd = memfd_create("delivered", 0);
    check(fd >= 0, "memfd_create");
    status = gen_readmsg(server[0], fd, msg_size, delimited, host);
    lseek(fd, 0, SEEK_SET);
    delivered = delivery_test::read_all(fd);
    close(fd);
  }
  // What is left on the server connection: the copy read up to the
  // message's end and no further.
  std::string rest;
  char buf[4096];
  for (int n; (n = SockInternalRead(server[0], buf, sizeof buf)) > 0;) rest.append(buf, static_cast<std::size_t>(n));
  SockClose(server[0]);

  Model m = model(stream, delimited, msg_size);
  if (!m.whole) {
    check(status == ST_SOCKET, "a cut message did not fail");
  } else {
    check(status != ST_SOCKET, "a whole message was taken for a cut one");
    check(rest == stream.substr(m.end), "the copy did not stop at the message's end");
  }
  if (failing) {
    check(status == ST_SOCKET || status == (smtp ? ST_SMTP : ST_IOERR) ||
              (!smtp && status == ST_OK),  // nothing was written: nothing could fail
          "a failed delivery was not reported");
    if (smtp && status == ST_SMTP)
      check(delivered == "MAIL FROM:<" + delivered.substr(11, delivered.find('>') - 11) + ">\r\nRSET\r\n",
            "more was sent after the refusal");
    return 0;
  }
  check(status == ST_OK || status == ST_SOCKET, "unexpected status");

  if (smtp) {
    // Every line ends in CR LF; the data ends only at its last line.
    for (std::size_t i = 0; i < delivered.size(); ++i)
      if (delivered[i] == '\n') check(i > 0 && delivered[i - 1] == '\r', "bare line feed on SMTP");
    if (delivered.empty()) {
      check(status == ST_SOCKET, "nothing sent for a message that did not break off");
      return 0;  // the stream ended inside the header, before the envelope
    }
    check(delivered.compare(0, 11, "MAIL FROM:<") == 0, "no envelope");
    std::size_t from_end = delivered.find(">\r\n");
    std::string sender = delivered.substr(11, from_end - 11);
    check(sender.find_first_of(" \t\r<>") == std::string::npos, "unusable envelope sender");
    check(sender.empty() || (sender.front() != '@' && sender.back() != '@'),
          "envelope sender without a local part or domain");
    check(sender.empty() || sender.find('@') != std::string::npos, "sender without a domain");
    std::string head = delivered.substr(0, from_end + 3) + "RCPT TO:<fred@localhost>\r\nDATA\r\n";
    check(delivered.compare(0, head.size(), head) == 0, "envelope out of order");
    std::string text = delivered.substr(head.size());
    if (status != ST_OK) {
      check(text.find("\r\n.\r\n") == std::string::npos && text != ".\r\n", "a failed copy ended its data");
      return 0;
    }
    check(end == ST_OK, "end of data refused");
    check(text.size() >= 3 && text.compare(text.size() - 3, 3, ".\r\n") == 0, "no end of data");
    text.resize(text.size() - 3);
    if (norewrite) {
      check(text == join(m.lines, true), "SMTP data differs from the message");
    } else {
      std::vector<std::string> got = split(text, true);
      check(got.size() == m.lines.size(), "SMTP data has another number of lines");
      check(body_of(got) == body_of(m.lines), "SMTP body differs from the message");
    }
  } else if (status == ST_OK) {
    if (norewrite) {
      check(delivered == join(m.lines, false), "delivered text differs from the message");
    } else {
      std::vector<std::string> got = split(delivered, false);
      check(got.size() == m.lines.size(), "delivered text has another number of lines");
      check(body_of(got) == body_of(m.lines), "delivered body differs from the message");
    }
  }
  return 0;
}
