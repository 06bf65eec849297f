// The SMTP client that forwards retrieved mail.
#ifndef PULLBOX_DELIVERY_SMTP_H
#define PULLBOX_DELIVERY_SMTP_H

#include "host.h"

enum : int { SMTP_POSITIVE = 0, SMTP_NEGATIVE = 128, SMTP_FAILED = 129 };

inline constexpr int SMTP_REPLY_MAX = 127;  // a 128-character reply area

int smtp_get_reply(int fd, char* area);
int smtp_expect_ok(int fd, char* area);
int smtp_greet(int fd, const HostRecord& host);
int smtp_sender(int fd, const char* address);
int smtp_recipient(int fd, const char* address);
int smtp_begin_data(int fd);
int smtp_end_data(int fd);
int smtp_quit(int fd);
void smtp_reset(int fd);

#endif
