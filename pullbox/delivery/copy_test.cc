#include "delivery/copy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "delivery/delivery_test_util.h"
#include "run.h"

using delivery_test::copy_message;
using delivery_test::test_host;

namespace {

struct Silent : ::testing::Test {
  void SetUp() override {
    saved = verbosity;
    verbosity = V_SILENT;
    std::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override { verbosity = saved; }
  int saved = V_NORMAL;
};

std::string qualify(const std::string& in, std::size_t capacity = 2051) {
  char line[2052];
  std::strcpy(line, in.c_str());
  qualify_addresses(line, capacity, "mail.example");
  return line;
}

TEST(QualifyAddresses, RewriteStateTable) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      // A bare name gains the server name; a full address is left alone.
      {"To: joe, bob@x.org\n", "To: joe@mail.example, bob@x.org\n"},
      {"From: Joe Bloggs <joe>\n", "From: Joe Bloggs <joe@mail.example>\n"},
      {"From: joe\n", "From: joe@mail.example\n"},
      // A word followed by a blank is a display name; comments and quotes protect.
      {"From: joe (Joe Bloggs)\n", "From: joe (Joe Bloggs)\n"},
      {"Cc: \"Bloggs, Joe\" <joe>\n", "Cc: \"Bloggs, Joe\" <joe@mail.example>\n"},
      {"To: (ann, bob) carl\n", "To: (ann, bob) carl@mail.example\n"},
      {"Reply-To: joe,ann\n", "Reply-To: joe@mail.example,ann@mail.example\n"},
      {"Bcc: joe@x, <ann>\n", "Bcc: joe@x, <ann@mail.example>\n"},
      {"To: a@b.c d\n", "To: a@b.c d@mail.example\n"},
      {"To: <a@b>,c\n", "To: <a@b>,c@mail.example\n"},
      {"To: Joe\tBloggs <jb>\n", "To: Joe\tBloggs <jb@mail.example>\n"},
      {"To: 42, _x\n", "To: 42@mail.example, _x@mail.example\n"},
      {"To: <>\n", "To: <@mail.example>\n"},  // as the table has it; not a sender (below)
      // Only these fields, with exactly this case; continuation lines never.
      {"Subject: joe\n", "Subject: joe\n"},
      {"Received: from joe\n", "Received: from joe\n"},
      {"to: joe\n", "to: joe\n"},
      {"\tjoe,\n", "\tjoe,\n"},
      // No line end, no qualification (the copier always appends one).
      {"To: joe", "To: joe"},
  };
  for (const Case& c : cases) EXPECT_EQ(qualify(c.in), c.out) << c.in;
}

TEST(QualifyAddresses, LinesThatDoNotFitAreLeftAlone) {
  // Longer than the 516-character scratch area.
  std::string long_line = "To: " + std::string(520, 'a') + "\n";
  EXPECT_EQ(qualify(long_line), long_line);
  // The rewritten line would outgrow the line area.
  std::string in = "To: a,b,c\n";
  EXPECT_EQ(qualify(in, in.size() + 5), in);
  EXPECT_EQ(qualify(in, 200), "To: a@mail.example,b@mail.example,c@mail.example\n");
}

TEST(FirstHeaderAddress, SenderStateTable) {
  struct Case {
    const char* in;
    const char* address;  // null: none
  } cases[] = {
      {"From: Joe <joe@x.org>\n", "joe@x.org"},
      {"From: joe@x.org (Joe)\n", "joe@x.org"},
      {"From: Joe Bloggs\n", "JoeBloggs"},
      {"From: \"Joe B\" <j@x>\n", "j@x"},
      {"From: a@x, b@y\n", "a@x"},
      {"From: <a \"b>c\">\n", "a \"b>c\""},  // blanks kept inside brackets
      {"From: \n", ""},
      // The fold marker joins a continuation line.
      {"From: Joe\r\t<joe@x.org>\nTo: ann\n", "joe@x.org"},
      {"From: joe\nTo: <ann@x>\n", "joe"},
      {"From: joe (Joe\r\tBloggs)\n", "joe"},  // a comment runs over a fold
      {"From: <a <b@x>\n", "b@x"},
      // Nothing from a following line, and nothing unterminated.
      {"From: <joe@x\n>\n", nullptr},
      {"From: \"Joe\n\"\n", nullptr},
      {"From: (Joe\n)\n", nullptr},
      // Quotes and brackets end at a fold marker too.
      {"From: \"Joe\r\tB\" <j@x>\n", nullptr},
      {"From: <joe\r\t@x>\n", nullptr},
      {"From: <\"j\r\" @x>\n", nullptr},
      {"From: <\"j\n\">\n", nullptr},
      {"From joe\n", nullptr},
      {"From: joe", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const char* got = first_header_address(c.in);
    if (c.address == nullptr)
      EXPECT_EQ(got, nullptr) << c.in;
    else
      EXPECT_STREQ(got, c.address) << c.in;
  }
  std::string huge = "From: <" + std::string(600, 'a') + ">\n";
  EXPECT_EQ(first_header_address(huge.c_str()), nullptr);
}

const char kMessage[] =
    "From: Joe <joe>\r\n"
    "To: ann,\r\n"
    "\tbob\r\n"
    "Subject: hi\r\n"
    "\r\n"
    "..dot\r\n"
    "body\r\n"
    ".\r\n"
    "+OK next\r\n";

using GenReadmsg = Silent;

TEST_F(GenReadmsg, MdaDelimitedLineEndsFoldsAndUnstuffing) {
  auto c = copy_message(kMessage, true, 0, test_host(false));
  EXPECT_EQ(c.status, ST_OK);
  EXPECT_EQ(c.out,
            "From: Joe <joe@mail.example>\n"
            "To: ann@mail.example,\n"
            "\tbob\n"
            "Subject: hi\n"
            "\n"
            ".dot\n"
            "body\n");
  EXPECT_EQ(c.next, "+OK next");  // nothing after the terminator was taken
}

TEST_F(GenReadmsg, SmtpEnvelopeCrLfAndTransparency) {
  auto c = copy_message(kMessage, true, 0, test_host(true));
  EXPECT_EQ(c.status, ST_OK);
  EXPECT_EQ(c.end, ST_OK);
  EXPECT_EQ(c.out,
            "MAIL FROM:<joe@mail.example>\r\n"
            "RCPT TO:<fred@localhost>\r\n"
            "DATA\r\n"
            "From: Joe <joe@mail.example>\r\n"
            "To: ann@mail.example,\r\n"
            "\tbob\r\n"
            "Subject: hi\r\n"
            "\r\n"
            "..dot\r\n"
            "body\r\n"
            ".\r\n");
  EXPECT_EQ(c.next, "+OK next");
}

TEST_F(GenReadmsg, SizedReadsStopAtTheSize) {
  // An IMAP literal: a leading dot is message text, the last line has no
  // line end, and the closing line stays for the protocol.
  std::string text = "Subject: s\r\n\r\n.x\r\nlast";
  auto mda = copy_message(text + ")\r\n", false, static_cast<long>(text.size()), test_host(false));
  EXPECT_EQ(mda.status, ST_OK);
  EXPECT_EQ(mda.out, "Subject: s\n\n.x\nlast\n");
  EXPECT_EQ(mda.next, ")");
  auto smtp = copy_message(text + ")\r\n", false, static_cast<long>(text.size()), test_host(true));
  EXPECT_EQ(smtp.status, ST_OK);
  EXPECT_NE(smtp.out.find("\r\n\r\n..x\r\nlast\r\n.\r\n"), std::string::npos) << smtp.out;
  EXPECT_EQ(smtp.next, ")");
}

TEST_F(GenReadmsg, LongLinesAreDeliveredWhole) {
  // Around the 2048-byte read pieces, including a CR LF split between them.
  std::string header = "To: " + std::string(3000, 'a');
  std::string lines[] = {std::string(5000, 'b'), std::string(2047, 'c'), std::string(2048, 'd'),
                         std::string(2046, 'e'), "." + std::string(4100, 'f')};
  std::string server = header + "\r\n\r\n";  // as a POP3 server sends it, dots stuffed
  std::string mda_expected = header + "\n\n";
  std::string sized_expected = header + "\n\n";  // sized text keeps every dot
  std::string smtp_expected = header + "\r\n\r\n";
  for (const std::string& l : lines) {
    std::string stuffed = (l[0] == '.' ? "." : "") + l;
    server += stuffed + "\r\n";
    mda_expected += l + "\n";
    sized_expected += stuffed + "\n";
    smtp_expected += stuffed + "\r\n";
  }
  auto mda = copy_message(server + ".\r\n", true, 0, test_host(false));
  EXPECT_EQ(mda.status, ST_OK);
  EXPECT_EQ(mda.out, mda_expected);
  auto sized = copy_message(server, false, static_cast<long>(server.size()), test_host(false));
  EXPECT_EQ(sized.status, ST_OK);
  EXPECT_EQ(sized.out, sized_expected);
  auto smtp = copy_message(server + ".\r\n", true, 0, test_host(true));
  EXPECT_EQ(smtp.status, ST_OK);
  std::size_t data = smtp.out.find("DATA\r\n");
  ASSERT_NE(data, std::string::npos);
  EXPECT_EQ(smtp.out.substr(data + 6), smtp_expected + ".\r\n");
}

TEST_F(GenReadmsg, OnlyTheCarriageReturnBeforeTheLineFeedEndsALine) {
  // Body lines as a POP3 server sends them (dot-stuffed), what the MDA gets
  // and what goes out as SMTP data.  Every other carriage return is text,
  // and only a line that is exactly "." ends the message: a "\r." line and
  // the forged message behind it stay inside this one.
  std::string x2047(2047, 'x');
  struct Case {
    std::string wire, mda, smtp;
  } cases[] = {
      {"\r.\r\nFrom: forged@evil\r\n", "\r.\nFrom: forged@evil\n", "\r.\r\nFrom: forged@evil\r\n"},
      {"word1\rword2\r\n", "word1\rword2\n", "word1\rword2\r\n"},
      {".\r\r\n", "\r\n", "\r\r\n"},            // unstuffed on the raw line
      {"..\r\n", ".\n", "..\r\n"},
      {". x\r\n", " x\n", " x\r\n"},
      {"\r\r\n", "\r\n", "\r\r\n"},
      {"a\r\r\r\n", "a\r\r\n", "a\r\r\r\n"},
      {"\r\n", "\n", "\r\n"},
      {".\n", "", ""},                           // a bare line feed ends "." too
      // At the 2048-byte read piece: the CR LF split between two pieces is
      // one line end; a CR there before other text is text.
      {x2047 + "\r\n", x2047 + "\n", x2047 + "\r\n"},
      {x2047 + "\r.y\r\n", x2047 + "\r.y\n", x2047 + "\r.y\r\n"},
      {"x\r" + std::string(2046, 'y') + "\r\r\n", "x\r" + std::string(2046, 'y') + "\r\n",
       "x\r" + std::string(2046, 'y') + "\r\r\n"},
  };
  for (const Case& c : cases) {
    std::string server = "Subject: s\r\n\r\n" + c.wire + "last\r\n.\r\n+OK next\r\n";
    bool ends = c.wire == ".\n";
    auto mda = copy_message(server, true, 0, test_host(false));
    EXPECT_EQ(mda.status, ST_OK) << c.wire;
    EXPECT_EQ(mda.out, "Subject: s\n\n" + (ends ? "" : c.mda + "last\n")) << c.wire;
    EXPECT_EQ(mda.next, ends ? "last" : "+OK next") << c.wire;
    auto smtp = copy_message(server, true, 0, test_host(true));
    EXPECT_EQ(smtp.end, ST_OK) << c.wire;
    std::size_t data = smtp.out.find("DATA\r\n");
    ASSERT_NE(data, std::string::npos);
    EXPECT_EQ(smtp.out.substr(data + 6),
              "Subject: s\r\n\r\n" + (ends ? "" : c.smtp + "last\r\n") + ".\r\n")
        << c.wire;
    EXPECT_EQ(smtp.next, ends ? "last" : "+OK next") << c.wire;
  }
}

TEST_F(GenReadmsg, SizedMessagesKeepTheirCarriageReturnsToo) {
  // An IMAP literal: its last byte is a CR without a line feed after it
  // inside the literal, which makes it text; ")" stays for the protocol.
  std::string text = "Subject: s\r\n\r\n\r.\r\na\rb\r\n.\r\nend\r";
  auto c = copy_message(text + ")\r\n", false, static_cast<long>(text.size()), test_host(false));
  EXPECT_EQ(c.status, ST_OK);
  EXPECT_EQ(c.out, "Subject: s\n\n\r.\na\rb\n.\nend\r\n");
  EXPECT_EQ(c.next, ")");
}

TEST_F(GenReadmsg, HeaderLinesWithTheirOwnCarriageReturnsAreNotRewritten) {
  auto c = copy_message("From: joe\r\nTo: ann\rbob\r\nCc: carl\r\n\r\nx\r\n.\r\n", true, 0,
                        test_host(false));
  EXPECT_EQ(c.status, ST_OK);
  EXPECT_EQ(c.out, "From: joe@mail.example\nTo: ann\rbob\nCc: carl@mail.example\n\nx\n");
}

TEST_F(GenReadmsg, NulBytesInLines) {
  // A line's length is what was stored, not where its first NUL is.
  using namespace std::string_literals;
  std::string server = "X-A: \0\rz\r\n\r\na\0b\0\r\n"s;
  std::string expected = "X-A: \0\rz\n\na\0b\0\n"s;
  auto delimited = copy_message(server + ".\r\nnext\r\n", true, 0, test_host(false));
  EXPECT_EQ(delimited.status, ST_OK);
  EXPECT_EQ(delimited.out, expected);
  EXPECT_EQ(delimited.next, "next");
  auto sized = copy_message(server + "next\r\n", false, static_cast<long>(server.size()),
                            test_host(false));
  EXPECT_EQ(sized.status, ST_OK);
  EXPECT_EQ(sized.out, expected);
  EXPECT_EQ(sized.next, "next");
}

TEST_F(GenReadmsg, HeaderOnlyAndEmptyMessagesGetEnvelopeAndHeader) {
  auto c = copy_message("Subject: only\r\nX-A: b\r\n.\r\n", true, 0, test_host(true));
  EXPECT_EQ(c.status, ST_OK);
  EXPECT_EQ(c.out,
            "MAIL FROM:<>\r\nRCPT TO:<fred@localhost>\r\nDATA\r\nSubject: only\r\nX-A: b\r\n"
            ".\r\n");
  auto empty = copy_message(".\r\n", true, 0, test_host(true));
  EXPECT_EQ(empty.status, ST_OK);
  EXPECT_EQ(empty.out, "MAIL FROM:<>\r\nRCPT TO:<fred@localhost>\r\nDATA\r\n.\r\n");
}

TEST_F(GenReadmsg, EnvelopeSender) {
  struct Case {
    const char* header;
    bool norewrite;
    const char* sender;
  } cases[] = {
      {"From: Joe <joe>\r\n", false, "joe@mail.example"},
      // A bare name left by rewriting (or norewrite) gains the server's name.
      {"From: joe (Joe Bloggs)\r\n", false, "joe@mail.example"},
      {"From: joe\r\n", true, "joe@mail.example"},
      {"From: Joe Bloggs\r\n", true, "JoeBloggs@mail.example"},
      {"from: ANN@x.org\r\n", false, "ANN@x.org"},
      {"From: a@x\r\nFrom: b@y\r\n", false, "b@y"},
      {"From: Joe\r\n <joe@x.org>\r\n", false, "joe@x.org"},
      {"From: Joe\r\n\t(J.)\r\n <joe@x.org>\r\nTo: <ann@y>\r\n", false, "joe@x.org"},
      {"From: Joe\r\nTo: <ann@y>\r\n", false, "Joe@mail.example"},
      // A carriage return of the text never reaches the envelope.
      {"From: <joe\r@x.org>\r\n", false, ""},
      {"From: joe\rann@x.org\r\n", false, "joeann@x.org"},
      // No usable address: the null reverse-path.
      {"Subject: none\r\n", false, ""},
      {"From: \"Joe Bloggs\"\r\n", false, ""},
      {"From: <joe bloggs@x>\r\n", false, ""},
      {"From: (nobody)\r\n", false, ""},
      {"From: <j\xc3\xb6@x>\r\n", false, ""},
      // MTAs refuse a path without a local part or a domain.
      {"From: <>\r\n", false, ""},
      {"From: joe@\r\n", false, ""},
  };
  for (const Case& c : cases) {
    HostRecord host = test_host(true);
    host.norewrite = c.norewrite;
    auto r = copy_message(std::string(c.header) + "\r\nbody\r\n.\r\n", true, 0, host);
    EXPECT_EQ(r.status, ST_OK) << c.header;
    EXPECT_EQ(r.out.substr(0, r.out.find("\r\n")), std::string("MAIL FROM:<") + c.sender + ">")
        << c.header;
  }
}

TEST_F(GenReadmsg, RecipientWithoutADomainIsLocal) {
  for (const char* name : {"fred", "fred@example.org"}) {
    HostRecord host = test_host(true);
    (void)host.localname.assign(name);
    auto r = copy_message("Subject: s\r\n\r\nx\r\n.\r\n", true, 0, host);
    std::string want = std::string(name) + (std::strchr(name, '@') ? "" : "@localhost");
    EXPECT_NE(r.out.find("\r\nRCPT TO:<" + want + ">\r\n"), std::string::npos) << r.out;
  }
}

TEST_F(GenReadmsg, NorewriteLeavesTheHeaderAlone) {
  HostRecord host = test_host(false);
  host.norewrite = 1;
  auto c = copy_message("From: joe\r\nTo: ann\r\n\r\nx\r\n.\r\n", true, 0, host);
  EXPECT_EQ(c.status, ST_OK);
  EXPECT_EQ(c.out, "From: joe\nTo: ann\n\nx\n");
}

TEST_F(GenReadmsg, HugeHeaderIsNotHeldWhole) {
  // A header of about 1 MB without an empty line is streamed once it
  // passes what is held, and still arrives whole.
  std::string server = "From: joe\r\n";
  std::string expected = "From: joe@mail.example\n";
  std::string filler = "X-Filler: " + std::string(1000, 'x');
  for (int i = 0; i < 1000; ++i) {
    server += filler + "\r\n";
    expected += filler + "\n";
  }
  server += "To: ann\r\n" + std::string(300000, 'y') + "\r\n";
  expected += "To: ann@mail.example\n" + std::string(300000, 'y') + "\n";
  auto c = copy_message(server + ".\r\n", true, 0, test_host(false));
  EXPECT_EQ(c.status, ST_OK);
  EXPECT_TRUE(c.out == expected) << "delivered " << c.out.size() << " of " << expected.size();
  auto smtp = copy_message(server + ".\r\n", true, 0, test_host(true));
  EXPECT_EQ(smtp.status, ST_OK);
  EXPECT_EQ(smtp.out.substr(0, smtp.out.find("\r\n")), "MAIL FROM:<joe@mail.example>");
}

TEST_F(GenReadmsg, ServerEndsInTheMiddle) {
  auto delimited = copy_message("Subject: s\r\n\r\nbody\r\n", true, 0, test_host(false));
  EXPECT_EQ(delimited.status, ST_SOCKET);
  auto sized = copy_message("Subject: s\r\n\r\nbody\r\n", false, 500, test_host(true));
  EXPECT_EQ(sized.status, ST_SOCKET);
  EXPECT_EQ(sized.out.find("\r\n.\r\n"), std::string::npos) << "a cut message got its end of data";
}

TEST_F(GenReadmsg, FailedDeliveryStillReadsTheWholeMessage) {
  // Whatever the SMTP server answers, the message is read to its end (the
  // server's next line is next), nothing more is written after a refusal,
  // and only a fully accepted copy is ended.  A refusal is followed by RSET.
  using Replies = std::vector<std::string>;
  const std::string envelope = "MAIL FROM:<joe@mail.example>\r\nRCPT TO:<fred@localhost>\r\n";
  struct Case {
    const char* name;
    Replies replies;
    int status, end;
    std::string sent_after_envelope;  // "" when only a prefix is checked
  } cases[] = {
      {"MAIL refused", {"550 no\r\n", "250 reset\r\n"}, ST_SMTP, -100, ""},
      {"RCPT refused", {"250 ok\r\n", "550 no such user\r\n", "250 reset\r\n"}, ST_SMTP, -100,
       "RSET\r\n"},
      {"DATA refused", {"250 ok\r\n", "250 ok\r\n", "554 no\r\n", "250 reset\r\n"}, ST_SMTP, -100,
       "DATA\r\nRSET\r\n"},
      {"end of data refused", {"250 ok\r\n", "250 ok\r\n", "354 go\r\n", "452 full\r\n", "250 r\r\n"},
       ST_OK, ST_SMTP, ""},
      {"connection closed", {"250 ok\r\n"}, ST_SMTP, -100, ""},
  };
  for (const Case& c : cases) {
    auto r = copy_message(kMessage, true, 0, test_host(true), c.replies);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.end, c.end) << c.name;
    EXPECT_EQ(r.next, "+OK next") << c.name;
    if (!c.sent_after_envelope.empty()) {
      EXPECT_EQ(r.out, envelope + c.sent_after_envelope) << c.name;
    }
  }
  auto mail = copy_message(kMessage, true, 0, test_host(true), {"550 no\r\n", "250 reset\r\n"});
  EXPECT_EQ(mail.out, "MAIL FROM:<joe@mail.example>\r\nRSET\r\n");
  // A sized message is read to its size.
  std::string text = "Subject: s\r\n\r\nbody\r\n";
  auto sized = copy_message(text + ")\r\n", false, static_cast<long>(text.size()), test_host(true),
                            {"550 no\r\n", "250 reset\r\n"});
  EXPECT_EQ(sized.status, ST_SMTP);
  EXPECT_EQ(sized.next, ")");
}

TEST_F(GenReadmsg, WriteToAnEndedMdaFails) {
  // The MDA has gone: the write fails, and the rest of the message (a big
  // one, past the first batch of writes) is still read off the server.
  int pfd[2];
  ASSERT_EQ(pipe(pfd), 0);
  close(pfd[0]);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string big = std::string("Subject: s\r\n\r\n") + std::string(300000, 'b') + "\r\n.\r\n+OK next\r\n";
  std::thread feeder([&] { delivery_test::write_all(sv[1], big); });
  HostRecord host = test_host(false);
  testing::internal::CaptureStderr();
  int status = gen_readmsg(sv[0], pfd[1], 0, true, host);
  std::string err = testing::internal::GetCapturedStderr();
  feeder.join();
  EXPECT_EQ(status, ST_IOERR);
  EXPECT_NE(err.find("gen_readmsg: writing RFC822 headers: "), std::string::npos) << err;
  char line[516];
  ASSERT_GE(SockReadLine(sv[0], line, 513), 0);
  EXPECT_STREQ(line, "+OK next");
  close(pfd[1]);
  close(sv[1]);
  SockClose(sv[0]);
}

TEST_F(GenReadmsg, SkippingAMessageReadsItToItsEnd) {
  for (bool delimited : {true, false}) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string text = delimited ? "a\r\n\r.\r\n..\r\n" + std::string(5000, 'l') + "\r\n.\r\n"
                                 : "a\r\n.\r\n" + std::string(5000, 'l');
    delivery_test::write_all(sv[1], text + "next\r\n");
    EXPECT_EQ(gen_skipmsg(sv[0], delimited ? 0 : static_cast<long>(text.size()), delimited), ST_OK);
    char line[516];
    ASSERT_GE(SockReadLine(sv[0], line, 513), 0);
    EXPECT_STREQ(line, "next");
    shutdown(sv[1], SHUT_WR);
    EXPECT_EQ(gen_skipmsg(sv[0], 10, delimited), ST_SOCKET);
    close(sv[1]);
    SockClose(sv[0]);
  }
}

TEST_F(GenReadmsg, ProgressAndTrace) {
  // 3000 characters delivered: "A: b\n", "\n" and a line of 2993 and its line end.
  std::string server = "A: b\r\n\r\n" + std::string(2993, 'z') + "\r\n.\r\n";
  verbosity = V_NORMAL;
  testing::internal::CaptureStderr();
  auto c = copy_message(server, true, 0, test_host(false));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.out.size(), 3000u);
  EXPECT_TRUE(err.find("reading message ") == 0 && err.size() > 2) << err;
  EXPECT_EQ(err.substr(err.size() - 3), "..\n") << err;
  EXPECT_EQ(err.find("..."), std::string::npos) << err;

  // The header line counts as stored, rewritten: 1023 characters as they
  // came, 1036 as delivered.
  testing::internal::CaptureStderr();
  c = copy_message("From: joe\r\n\r\n" + std::string(1011, 'z') + "\r\n.\r\n", true, 0,
                   test_host(false));
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.out.size(), 1036u);
  EXPECT_EQ(err.substr(err.size() - 2), ".\n") << err;
  EXPECT_EQ(err.find(".."), std::string::npos) << err;

  verbosity = V_VERBOSE;
  testing::internal::CaptureStderr();
  c = copy_message("A: b\r\n\r\none\r\ntwo\r\n.\r\n", true, 0, test_host(true));
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("SMTP> #***\n(4 lines of message content)\n"), std::string::npos) << err;
  EXPECT_NE(err.find("SMTP> (EOM)\n"), std::string::npos) << err;
}

}  // namespace
