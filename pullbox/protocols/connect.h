// How a conversation reaches its server: the port, the time-outs of its
// connections, TLS from the first byte, and the upgrade to TLS (STLS,
// STARTTLS) before the login.
#ifndef PULLBOX_PROTOCOLS_CONNECT_H
#define PULLBOX_PROTOCOLS_CONNECT_H

#include <cstdint>

#include "host.h"
#include "protocols/driver.h"
#include "transport/transport.h"

// The time-outs (and the trace) of the host's server and SMTP connections.
SockSettings connection_settings(const HostRecord& host);

// The entry's port, else the row's default: for TLS from the first byte
// 995 for POP3 and 993 for IMAP.
uint16_t server_port(const HostRecord& host, const ProtocolMethods& row);

// Whether the entry's TLS settings can be used with the row: ST_OK, or
// ST_SYNTAX after a message (POP2 has no TLS; nor has a build without it).
int check_tls_use(const HostRecord& host, const ProtocolMethods& row);

// TLS from the first byte, right after the connect (entries with `tls`):
// ST_OK, or ST_SOCKET after the transport's line naming the reason.
int start_implicit_tls(int fd, const HostRecord& host);

// The upgrade of a plain connection before the login (entries with
// `starttls`): the server must list STLS (POP3, in its CAPA answer) or
// STARTTLS (IMAP, in its CAPABILITY answer) and accept the command; the
// dialogue then goes on inside TLS.  ST_OK; ST_ERROR after a message when
// the server does not offer the upgrade or refuses it (the login is never
// sent in the clear); ST_SOCKET when the connection ends or the handshake
// fails.
int upgrade_to_tls(int fd, const HostRecord& host, const ProtocolMethods& row);

#endif
