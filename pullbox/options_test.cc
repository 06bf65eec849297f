/*
 * Runs parse_command_line on made-up argument lists and checks the record, the run-wide settings,
 * the returned index and the text on standard error. The tests of the parser go through parse,
 * which resets the run-wide settings, puts the program name in front, captures standard error and
 * gathers the outcome in a Parsed. The run-wide settings are globals outside that result, so a
 * test must check them before its next call of parse resets them.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rcfile/loader.h"
#include "run.h"

namespace {

// args has to outlive the parse because logfile_path is set to the option's argument itself, not
// to a copy. Returning a Parsed by value keeps that pointer good: moving a vector hands over its
// storage, so the strings stay at their addresses. rcfile_path does not depend on this, as
// set_rcfile makes a copy.
struct Parsed {
  std::vector<std::string> args;  // the argument vector stays valid with the result
  int result;
  HostRecord record;
  std::vector<std::string> rest;  // the arguments from the returned index on
  std::string err;
};

// parse_command_line zeroes the record but not these globals, so without this a -V or -q of one
// test would still be seen in the next.
void reset_run_state() {
  verbosity = V_NORMAL;
  version_mode = 0;
  quit_mode = 0;
  poll_interval = 0;
  logfile_path = nullptr;
  rcfile_path = "";
  parse_trace = 0;
}

Parsed parse(std::vector<std::string> args) {
  reset_run_state();
  Parsed p;
  p.args = std::move(args);
  // Must come before argv is filled: inserting moves the strings, and pointers taken earlier would
  // no longer be good.
  p.args.insert(p.args.begin(), "pullbox");
  std::vector<char*> argv;
  for (std::string& a : p.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  p.record.keep = 7;  // parse_command_line must start from a zeroed record
  testing::internal::CaptureStderr();
  p.result = parse_command_line(static_cast<int>(p.args.size()), argv.data(), p.record);
  p.err = testing::internal::GetCapturedStderr();
  // Read from argv, not from args: getopt_long reorders the pointers so that server names end up
  // behind the options, while args keeps the order given.
  if (p.result >= 0)
    for (int i = p.result; i < static_cast<int>(p.args.size()); ++i) p.rest.emplace_back(argv[i]);
  return p;
}

// A second copy of the text in options.cc, where it is local to that file. The error tests compare
// it character for character, so both must change together.
const char kUsage[] =
    "usage:  pullbox [options] [server ...]\n"
    "  Options are as follows:\n"
    "  -?, --help        display this option help\n"
    "  -p, --protocol    specify pop2, pop3, imap, apop\n"
    "  -V, --version     display version info\n"
    "  -a, --all         retrieve old and new messages\n"
    "  -F, --flush       delete old messages from server\n"
    "  -K, --kill        delete new messages after retrieval\n"
    "  -k, --keep        save new messages after retrieval\n"
    "  -S, --smtphost    set SMTP forwarding host\n"
    "  -q, --quit        kill daemon process\n"
    "  -s, --silent      work silently\n"
    "  -v, --verbose     work noisily (diagnostic output)\n"
    "  -d, --daemon      run as a daemon once per n seconds\n"
    "  -f, --pullboxrc specify alternate run control file\n"
    "  -u, --username    specify users's login on server\n"
    "  -r, --remote      specify remote folder name\n"
    "  -L, --logfile     specify logfile name\n";

TEST(ParseCommandLine, EveryShortOption) {
  Parsed p = parse({"-a", "-k", "-F", "-N", "-q", "-V", "-v", "-p", "apop", "-d", "300", "-f",
                    "/x/rc", "-u", "bob", "-r", "INBOX.a", "-P", "1110", "-S", "mx.example",
                    "-m", "/bin/deliver %s", "-L", "/x/log", "host1", "host2"});
  // 25 option words follow the program name at index 0, so host1 is at 26. -K and -s are absent
  // because they would undo -k and -v; the next test covers their long forms.
  ASSERT_EQ(p.result, 26) << p.err;
  EXPECT_EQ(p.err, "");
  EXPECT_EQ(p.record.fetchall, 1);
  EXPECT_EQ(p.record.keep, 1);
  EXPECT_EQ(p.record.flush, 1);
  EXPECT_EQ(p.record.norewrite, 1);
  EXPECT_EQ(p.record.protocol, P_APOP);
  EXPECT_EQ(p.record.remotename, "bob");
  EXPECT_EQ(p.record.remotefolder, "INBOX.a");
  EXPECT_EQ(p.record.port, 1110);
  EXPECT_EQ(p.record.smtphost, "mx.example");
  EXPECT_EQ(p.record.mda, "/bin/deliver %s");
  EXPECT_TRUE(p.record.servername.empty());
  EXPECT_EQ(p.record.active, 0);
  EXPECT_EQ(quit_mode, 1);
  EXPECT_EQ(version_mode, 1);
  EXPECT_EQ(verbosity, V_VERBOSE);
  EXPECT_EQ(poll_interval, 300);
  EXPECT_STREQ(rcfile_path, "/x/rc");
  EXPECT_STREQ(logfile_path, "/x/log");
  EXPECT_EQ(p.rest, (std::vector<std::string>{"host1", "host2"}));
}

TEST(ParseCommandLine, LongFormsAbbreviationsAndMixedOrder) {
  // =value and the next word; unambiguous prefixes; the two names of
  // protocol and user; options behind and between the server names.
  Parsed p = parse({"hostA", "--proto=pop3", "--us", "fred", "hostB", "--kee", "--al",
                    "--sm=mx", "--po", "995", "--nore", "--yydebug", "--dae=0", "--pullboxrc",
                    "rc", "--logf", "log", "--rem", "box", "--vers", "--sil"});
  ASSERT_GE(p.result, 0) << p.err;
  EXPECT_EQ(p.rest, (std::vector<std::string>{"hostA", "hostB"}));
  EXPECT_EQ(p.record.protocol, P_POP3);
  EXPECT_EQ(p.record.remotename, "fred");
  EXPECT_EQ(p.record.keep, 1);
  EXPECT_EQ(p.record.fetchall, 1);
  EXPECT_EQ(p.record.smtphost, "mx");
  EXPECT_EQ(p.record.port, 995);
  EXPECT_EQ(p.record.norewrite, 1);
  EXPECT_EQ(parse_trace, 1);
  EXPECT_STREQ(rcfile_path, "rc");
  EXPECT_STREQ(logfile_path, "log");
  EXPECT_EQ(p.record.remotefolder, "box");
  EXPECT_EQ(version_mode, 1);
  EXPECT_EQ(verbosity, V_SILENT);

  // --pro fits both protocol and proto, yet it is not ambiguous, because both table entries take
  // an argument and return the same 'p'. The same holds for --us above.
  Parsed q = parse({"--protocol", "IMAP", "--username=ann", "--pro", "Rpop", "--flu", "--mda",
                    "m", "--quit", "--verbose", "--kill"});
  ASSERT_GE(q.result, 0) << q.err;
  EXPECT_EQ(q.record.protocol, P_RPOP);  // a later option replaces an earlier one
  EXPECT_EQ(q.record.remotename, "ann");
  EXPECT_EQ(q.record.flush, 1);
  EXPECT_EQ(q.record.mda, "m");
  EXPECT_EQ(q.record.keep, 0);
  EXPECT_EQ(quit_mode, 1);
  EXPECT_EQ(verbosity, V_VERBOSE);
}

TEST(ParseCommandLine, ProtocolNamesIgnoreCase) {
  struct {
    const char* name;
    int code;
  } cases[] = {{"pop2", P_POP2}, {"POP3", P_POP3}, {"Imap", P_IMAP},
               {"aPoP", P_APOP}, {"rpop", P_RPOP}};
  for (const auto& c : cases) {
    Parsed p = parse({"-p", c.name});
    ASSERT_EQ(p.result, 3) << c.name;
    EXPECT_EQ(p.record.protocol, c.code) << c.name;
  }
}

TEST(ParseCommandLine, NumbersAndLongValues) {
  EXPECT_EQ(parse({"-d", "0"}).result, 3);
  EXPECT_EQ(poll_interval, 0);
  parse({"-d", "12"});
  EXPECT_EQ(poll_interval, 12);
  EXPECT_EQ(parse({"-d", " +7"}).result, 3);
  EXPECT_EQ(poll_interval, 7);
  EXPECT_EQ(parse({"-P", "-5"}).record.port, -5);  // refused later, at start-up
  EXPECT_EQ(parse({"-P", "995"}).record.port, 995);
  // The value is a valid number beyond the range of an int, so it is clamped to INT_MAX instead of
  // being refused.
  EXPECT_EQ(parse({"-P", "99999999999"}).record.port, 2147483647);

  // Command-line values are cut at the field's capacity.
  std::string long_name(40, 'u');
  // An overlong value is no error: 40 characters become 32 and the parse goes on.
  EXPECT_EQ(parse({"-u", long_name}).record.remotename, std::string(32, 'u'));
  EXPECT_EQ(parse({"-r", std::string(300, 'r')}).record.remotefolder, std::string(255, 'r'));
  EXPECT_EQ(parse({"-S", std::string(200, 's')}).record.smtphost, std::string(128, 's'));
  EXPECT_EQ(parse({"-m", std::string(300, 'm')}).record.mda, std::string(257, 'm'));
}

TEST(ParseCommandLine, ErrorsPrintTheUsageText) {
  struct {
    std::vector<std::string> args;
    std::string before_usage;  // a message of its own, or "" (getopt's own text is not fixed)
  } cases[] = {
      {{"--help"}, ""},
      {{"-?"}, ""},
      {{"-S", "a", "-S", "b"}, ""},
      {{"--smtphost=a", "-Sb"}, ""},
      {{"-p", "pop4", "host"}, "Invalid protocol 'pop4'\n specified.\n"},
      {{"-d", "-5"}, "pullbox: the polling interval cannot be negative.\n"},
      // A value that is not a number is refused, not read as 0 or cut short.
      {{"-d", "abc"}, "pullbox: the polling interval must be a number of seconds, not 'abc'.\n"},
      {{"-d", "12abc"}, "pullbox: the polling interval must be a number of seconds, not '12abc'.\n"},
      {{"-d", ""}, "pullbox: the polling interval must be a number of seconds, not ''.\n"},
      {{"-P", "abc"}, "pullbox: the port must be a decimal number, not 'abc'.\n"},
      {{"-P", "110x"}, "pullbox: the port must be a decimal number, not '110x'.\n"},
      {{"-P", "-"}, "pullbox: the port must be a decimal number, not '-'.\n"},
      {{"--port=0x6e"}, "pullbox: the port must be a decimal number, not '0x6e'.\n"},
  };
  // The whole of standard error is compared, so getopt_long must have printed nothing itself in
  // these cases. A second smtphost is refused whether it is given in the short or the long form,
  // and with the usage text alone. 0x6e fails because base 10 stops at the x.
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    EXPECT_EQ(p.result, -1) << c.args[0];
    EXPECT_EQ(p.err, c.before_usage + kUsage) << c.args[0];
  }
  // Unknown or ambiguous options and missing arguments: getopt_long's own
  // diagnostic, then the usage text.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-x"}, {"--bogus"}, {"--k"}, {"-p"}, {"host", "--user"}}) {
    Parsed p = parse(args);
    EXPECT_EQ(p.result, -1) << args[0];
    // The output must be longer than the usage text, which shows that a diagnostic came first. It
    // also guards the subtraction below, which would wrap around on shorter output. The - 1 drops
    // the terminator that sizeof counts.
    ASSERT_GT(p.err.size(), sizeof kUsage - 1) << args[0];
    EXPECT_EQ(p.err.substr(p.err.size() - (sizeof kUsage - 1)), kUsage) << args[0];
  }
}

TEST(ParseCommandLine, StopsAtTheFirstError) {
  Parsed p = parse({"-p", "bad", "-V", "-q"});
  EXPECT_EQ(p.result, -1);
  // -V and -q come after the bad protocol name, so the loop has ended before it reaches them.
  EXPECT_EQ(version_mode, 0);
  EXPECT_EQ(quit_mode, 0);
}

TEST(PrintVersion, Banner) {
  testing::internal::CaptureStdout();
  print_version();
  // The release number is written out here, so a new kRelease needs a change to this string too.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "This is pullbox release 1.6\n");
}

}  // namespace
