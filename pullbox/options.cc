// The command line of pullbox: per-host settings go into the command-line
// record, run-wide ones into the run state.
#include "options.h"

#include <getopt.h>
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rcfile/loader.h"
#include "run.h"

namespace {

const char kRelease[] = "1.6";

// Values returned by getopt_long for the options that have no letter.
enum { OPT_YYDEBUG = 256 };

const char kShortOptions[] = "VakKvsFp:d:f:u:r:P:S:m:L:qN?";

// The order of this table is the order of the options' documentation.
const struct option kLongOptions[] = {
    {"version", no_argument, nullptr, 'V'},
    {"all", no_argument, nullptr, 'a'},
    {"kill", no_argument, nullptr, 'K'},
    {"keep", no_argument, nullptr, 'k'},
    {"verbose", no_argument, nullptr, 'v'},
    {"silent", no_argument, nullptr, 's'},
    {"flush", no_argument, nullptr, 'F'},
    {"protocol", required_argument, nullptr, 'p'},
    {"proto", required_argument, nullptr, 'p'},
    {"daemon", required_argument, nullptr, 'd'},
    {"pullboxrc", required_argument, nullptr, 'f'},
    {"user", required_argument, nullptr, 'u'},
    {"username", required_argument, nullptr, 'u'},
    {"remote", required_argument, nullptr, 'r'},
    {"port", required_argument, nullptr, 'P'},
    {"smtphost", required_argument, nullptr, 'S'},
    {"mda", required_argument, nullptr, 'm'},
    {"logfile", required_argument, nullptr, 'L'},
    {"quit", no_argument, nullptr, 'q'},
    {"norewrite", no_argument, nullptr, 'N'},
    {"help", no_argument, nullptr, '?'},
    {"yydebug", no_argument, nullptr, OPT_YYDEBUG},
    {nullptr, 0, nullptr, 0},
};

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

// The decimal number that text is (white space before it and a sign
// allowed, nothing after it); values beyond the range of an int are
// clamped to it.  False when text is not a number.
bool decimal_number(const char* text, int& out) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0') return false;
  // strtol takes leading white space and a sign; it must have read digits.
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  if (*p == '+' || *p == '-') ++p;
  if (*p < '0' || *p > '9') return false;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  out = static_cast<int>(v);
  return true;
}

// Protocol code for a name given with -p, or -1.
int protocol_code(const char* name) {
  static const struct {
    const char* name;
    int code;
  } names[] = {
      {"pop2", P_POP2}, {"pop3", P_POP3}, {"imap", P_IMAP},
      {"apop", P_APOP}, {"rpop", P_RPOP},
  };
  for (const auto& n : names)
    if (strcasecmp(name, n.name) == 0) return n.code;
  return -1;
}

// The copy of the latest -f argument; an earlier one is given back.
char* rcfile_copy = nullptr;

void set_rcfile(const char* text) {
  std::size_t n = std::strlen(text);
  char* p = static_cast<char*>(alloc_or_exit(n + 1));
  std::memcpy(p, text, n + 1);
  std::free(rcfile_copy);
  rcfile_copy = p;
  rcfile_path = p;
}

}  // namespace

void print_usage() { std::fputs(kUsage, stderr); }

int parse_command_line(int argc, char** argv, HostRecord& record) {
  record = HostRecord{};
  bool error = false;
  bool smtphost_given = false;

  optind = 0;  // a full restart of the option scanner
  opterr = 1;
  int c;
  while (!error &&
         (c = getopt_long(argc, argv, kShortOptions, kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'V': version_mode = 1; break;
      case 'a': record.fetchall = 1; break;
      case 'K': record.keep = 0; break;
      case 'k': record.keep = 1; break;
      case 'v': verbosity = V_VERBOSE; break;
      case 's': verbosity = V_SILENT; break;
      case 'F': record.flush = 1; break;
      case 'p': {
        int code = protocol_code(optarg);
        if (code < 0) {
          std::fprintf(stderr, "Invalid protocol '%s'\n specified.\n", optarg);
          error = true;
        } else {
          record.protocol = code;
        }
        break;
      }
      case 'd':
        if (!decimal_number(optarg, poll_interval)) {
          std::fprintf(stderr, "pullbox: the polling interval must be a number of seconds, not '%s'.\n",
                       optarg);
          error = true;
        } else if (poll_interval < 0) {
          // A negative interval would make a daemon that never sleeps.
          std::fprintf(stderr, "pullbox: the polling interval cannot be negative.\n");
          error = true;
        }
        break;
      case 'f': set_rcfile(optarg); break;
      case 'u': record.remotename.assign_truncated(optarg); break;
      case 'r': record.remotefolder.assign_truncated(optarg); break;
      case 'P': {
        int port = 0;
        if (!decimal_number(optarg, port)) {
          std::fprintf(stderr, "pullbox: the port must be a decimal number, not '%s'.\n", optarg);
          error = true;
        }
        record.port = port;
        break;
      }
      case 'S':
        if (smtphost_given) {
          error = true;
        } else {
          smtphost_given = true;
          record.smtphost.assign_truncated(optarg);
        }
        break;
      case 'm': record.mda.assign_truncated(optarg); break;
      case 'L': logfile_path = optarg; break;
      case 'q': quit_mode = 1; break;
      case 'N': record.norewrite = 1; break;
      case OPT_YYDEBUG: parse_trace = 1; break;
      default:  // -?, --help, an unknown option or a missing argument
        error = true;
        break;
    }
  }
  if (error) {
    print_usage();
    return -1;
  }
  return optind;
}

void print_version() {
  std::printf("This is pullbox release %s\n", kRelease);
  std::fflush(stdout);
}
