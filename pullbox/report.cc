// The per-host configuration report of -V: the merged settings that a real
// run would use.  A password or secret is never shown.
#include "report.h"

#include <cstdio>

#include "run.h"

namespace {

// Stands for every set password or secret, whatever its length.
const char kSecretMask[] = "********";

const char* on_off(int flag) { return flag ? "on" : "off"; }

// The time-out and TLS lines, each only for an entry that names them.
void report_new_settings(const HostRecord& r) {
  // Zero is a setting of its own, meaning no limit, and is reported; TIMEOUT_UNSET prints nothing.
  if (r.timeout == 0)
    std::printf("  Server and SMTP connections never time out (timeout 0).\n");
  else if (r.timeout != TIMEOUT_UNSET)
    std::printf("  Server and SMTP connections time out after %d seconds (timeout %d).\n",
                r.timeout, r.timeout);
  if (!uses_tls_settings(r)) return;
  // From here one output line is built in pieces: the mode, then how the certificate is checked,
  // then the full stop.
  if (r.tls)
    std::printf("  TLS from the first byte (tls)");
  else if (r.starttls)
    std::printf("  TLS started before the login (starttls)");
  else
    std::printf("  No TLS");
  // The fingerprint takes precedence: when a cafile is set as well, only the fingerprint is
  // mentioned.
  if (!r.fingerprint.empty())
    std::printf(", accepting only the certificate with SHA-256 fingerprint %s",
                r.fingerprint.c_str());
  if (!r.cafile.empty() && r.fingerprint.empty())
    std::printf(", certificates verified against the CAs in %s", r.cafile.c_str());
  else if (r.fingerprint.empty())
    std::printf(", certificates verified against the system's CAs");
  std::printf(".\n");
}

}  // namespace

// Writes to standard output in a fixed order that the tests compare byte for byte. The global
// verbosity only adds detail: V_VERBOSE brings extra lines, and the other levels print the same
// text.
void report_host_options(const HostRecord& r) {
  std::printf("Options for %s retrieving from %s:\n", r.localname.c_str(), r.servername.c_str());
  // A skipped host is pointed out at every level, a queried one only in verbose mode.
  if (r.skip || verbosity == V_VERBOSE)
    std::printf("  This host will%s be queried when no host is specified.\n",
                r.skip ? " not" : "");
  std::printf("  Username = '%s'\n", r.remotename.c_str());
  // A set password wins over passcmd, which then goes unmentioned. Outside verbose mode a set
  // password gives no line at all.
  if (r.password.empty() && !r.passcmd.empty()) {
    std::printf("  Password will be read from a command (passcmd).\n");
  } else if (r.password.empty()) {
    std::printf("  Password will be prompted for.\n");
  } else if (verbosity == V_VERBOSE) {
    // The protocol selects only the label; the mask is the same constant in each branch.
    if (r.protocol == P_APOP)
      std::printf("  APOP secret = '%s'\n", kSecretMask);
    else if (r.protocol == P_RPOP)
      std::printf("  RPOP secret = '%s'\n", kSecretMask);
    else
      std::printf("  Password = '%s'\n", kSecretMask);
  }
  std::printf("  Protocol is %s", protocol_name(r.protocol));
  if (r.port != 0)
    std::printf(" (using port %d)", r.port);
  else if (verbosity == V_VERBOSE)
    std::printf(" (using default port)");
  std::printf("\n");
  report_new_settings(r);
  std::printf("  Fetched messages will%s be kept on the server (--keep %s).\n",
              r.keep ? "" : " not", on_off(r.keep));
  std::printf("  %s messages will be retrieved (--all %s).\n", r.fetchall ? "All" : "Only new",
              on_off(r.fetchall));
  std::printf("  Old messages will%s be flushed before message retrieval (--flush %s).\n",
              r.flush ? "" : " not", on_off(r.flush));
  // The field holds the negative, so norewrite = 1 prints "disabled" together with "on".
  std::printf("  Rewrite of server-local addresses is %sabled (--norewrite %s)\n",
              r.norewrite ? "dis" : "en", on_off(r.norewrite));
  if (r.uidl)
    std::printf("  Delivered messages are recorded by their unique IDs (uidl).\n");
  // An mda replaces the SMTP line. What is printed is the expanded path and arguments, not the
  // configured string; the loop stops at the first null slot or at MDA_ARGV_SLOTS, and tests the
  // bound before reading the slot.
  if (!r.mda.empty()) {
    std::printf("  Messages will be delivered with %s, args:",
                r.mda_path != nullptr ? r.mda_path : "");
    if (r.mda_path != nullptr)
      for (std::size_t i = 0; i < MDA_ARGV_SLOTS && r.mda_argv[i] != nullptr; ++i)
        std::printf(" %s", r.mda_argv[i]);
    std::printf("\n");
  } else {
    std::printf("  Messages will be SMTP-forwarded to '%s'\n", r.smtphost.c_str());
  }
}
