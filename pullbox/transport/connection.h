// Inside the transport: the state of one open connection, shared by the
// plain socket code and the TLS layer.
#ifndef PULLBOX_TRANSPORT_CONNECTION_H
#define PULLBOX_TRANSPORT_CONNECTION_H

#include <cstddef>

#include "transport/transport.h"

struct TlsSession;

inline constexpr std::size_t CONN_HOST_MAX = 255;

struct Connection {
  int fd = -1;
  char host[CONN_HOST_MAX + 1] = {};
  int timeout_ms = 0;       // 0: no time-outs
  long long deadline = 0;   // monotonic milliseconds the reply must end by; 0: none
  bool transfer = false;    // message text: no reply window
  bool answered = false;    // bytes came since the reply window opened
  bool timed_out = false;
  TlsSession* tls = nullptr;
};

// What a connection waits for: its line in a time-out message.
enum class Wait { read, write, connect };

// Waits until fd is ready for events (poll flags) within the connection's
// time-outs; a read also within the reply window.  1 when ready, 0 after a
// time-out (the connection is marked and its message printed), -1 on a
// poll error.
int connection_wait(Connection& c, short events, Wait what);

// The TLS layer (only in a build with TLS).
TlsSession* tls_handshake(Connection& c, const SockTlsSettings& settings);
long tls_read(Connection& c, char* dest, std::size_t length);   // 0 at the end, -1
long tls_write(Connection& c, const char* data, std::size_t length);  // > 0, or -1
// Bytes the TLS layer has received and decrypted but not yet handed over.
int tls_pending(const TlsSession* session);
// Ends a session; notify sends the server a close_notify first (only while
// the descriptor is still the connection's own).
void tls_close(TlsSession* session, bool notify);

#endif
