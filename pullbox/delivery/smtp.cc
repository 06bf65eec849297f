#include "delivery/smtp.h"

// provisional
int smtp_get_reply(int, char*) { return SMTP_FAILED; }
int smtp_expect_ok(int, char*) { return SMTP_FAILED; }
int smtp_greet(int, const HostRecord&) { return SMTP_FAILED; }
int smtp_sender(int, const char*) { return SMTP_FAILED; }
int smtp_recipient(int, const char*) { return SMTP_FAILED; }
int smtp_begin_data(int) { return SMTP_FAILED; }
int smtp_end_data(int) { return SMTP_FAILED; }
int smtp_quit(int) { return SMTP_FAILED; }
void smtp_reset(int) {}
