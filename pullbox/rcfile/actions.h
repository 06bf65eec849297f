// The entry actions that the run-control parser runs when it reduces a
// rule, and the error line.  They fill entry_record and append copies of it
// to the hostlist (loader.cc).  The text actions return false after they
// have written an error line for a value they refuse; the parse then stops.
#ifndef PULLBOX_RCFILE_ACTIONS_H
#define PULLBOX_RCFILE_ACTIONS_H

#include <cstddef>
#include <cstdio>

#include "host.h"
#include "rcfile/scanner.h"

// Where error lines and the parse trace go; null means standard error.
extern std::FILE* rcfile_diag;
std::FILE* rc_diag();

// "%s line %d: %s at %s\n" with the file, line_number, message and
// token_text; counts the line in error_count.
void report_rc_error(const char* message);
// The same for a given line and text (an error at a token already passed).
void report_rc_error_at(int line, const char* text, const char* message);
int rc_error_count();

// The record the actions fill for the entry being parsed.
extern HostRecord entry_record;

// Text fields the user options set.
enum class RcField { localname, password, remotefolder, smtphost, mda, passcmd };

bool begin_entry(const TokenValue& name);  // rule 6; rule 7 with "defaults"
void set_protocol(int code);                    // rule 10
bool set_port(const TokenValue& text);          // rule 11
bool set_remotename(const TokenValue& text);    // rule 17
bool set_text_option(RcField field, const TokenValue& text);  // rules 22-26
void set_flag_option(int token, int flag);      // rules 27-31, 38
// Rules 32-36: timeout, tls, starttls, cafile, fingerprint; value is null
// for the keywords that take none.
bool set_server_option(int token, const TokenValue* value);
void note_leading_options();                    // rules 20, 21
void register_entry();                          // rule 12
void register_user();                           // rules 15, 16
void end_entry_with_users();                    // rule 13
void reset_entry();

#endif
