// TLS for the line transport through the system's OpenSSL: the handshake,
// the judgement of the server's certificate, and reading and writing
// through the session.  The socket is non-blocking once TLS starts; every
// wait goes through connection_wait, so the time-outs hold inside TLS too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "transport/connection.h"

struct TlsSession {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  bool failed = false;  // a fatal error: no close_notify may follow
};

namespace {

void free_session(TlsSession* s) {
  if (s == nullptr) return;
  if (s->ssl != nullptr) SSL_free(s->ssl);
  if (s->ctx != nullptr) SSL_CTX_free(s->ctx);
  delete s;
}

bool is_address(const char* host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

constexpr unsigned DIGEST_SIZE = 32;  // SHA-256

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The digest that a fingerprint writes as 64 hexadecimal digits, colons
// between them left out; false when it is not one.
bool parse_fingerprint(const char* text, unsigned char out[DIGEST_SIZE]) {
  unsigned n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ':') continue;
    int v = hex_value(*p);
    if (v < 0 || n == 2 * DIGEST_SIZE) return false;
    if (n % 2 == 0)
      out[n / 2] = static_cast<unsigned char>(v << 4);
    else
      out[n / 2] = static_cast<unsigned char>(out[n / 2] | v);
    ++n;
  }
  return n == 2 * DIGEST_SIZE;
}

// The SHA-256 digest of the certificate's whole DER form, and the same in
// 64 lower-case hexadecimal digits.
bool certificate_digest(X509* cert, unsigned char md[DIGEST_SIZE], char hex[65]) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha256(), buf, &len) != 1 || len != DIGEST_SIZE) return false;
  std::memcpy(md, buf, DIGEST_SIZE);
  for (unsigned int i = 0; i < len; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
  return true;
}

// A name of the certificate, control characters shown as "?": the
// certificate comes from the server.
void name_text(X509_NAME* name, char* out, std::size_t size) {
  if (name == nullptr || X509_NAME_oneline(name, out, static_cast<int>(size)) == nullptr) {
    std::snprintf(out, size, "?");
    return;
  }
  for (char* p = out; *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) *p = '?';
}

// The reason of a failed handshake or transfer.
void failure_reason(SSL* ssl, int err, char* out, std::size_t size) {
  long verify = ssl != nullptr ? SSL_get_verify_result(ssl) : X509_V_OK;
  unsigned long code = ERR_peek_error();
  if (verify != X509_V_OK) {
    std::snprintf(out, size, "%s", X509_verify_cert_error_string(verify));
  } else if (code != 0) {
    const char* why = ERR_reason_error_string(code);
    if (why != nullptr)
      std::snprintf(out, size, "%s", why);
    else
      ERR_error_string_n(code, out, size);
  } else if (err == SSL_ERROR_SYSCALL && errno != 0) {
    std::snprintf(out, size, "%s", std::strerror(errno));
  } else {
    std::snprintf(out, size, "the server ended the connection");
  }
  ERR_clear_error();
}

// Waits for what OpenSSL wants to do next: 1 to go on, 0 after a time-out,
// -1 when err is no waiting.
int wait_for(Connection& c, int err) {
  if (err == SSL_ERROR_WANT_READ) return connection_wait(c, POLLIN, Wait::read) > 0 ? 1 : 0;
  if (err == SSL_ERROR_WANT_WRITE) return connection_wait(c, POLLOUT, Wait::write) > 0 ? 1 : 0;
  return -1;
}

// The server sends no certificate worth a chain: its digest decides.
int accept_for_digest(int, X509_STORE_CTX*) { return 1; }

}  // namespace

TlsSession* tls_handshake(Connection& c, const SockTlsSettings& settings) {
  const char* host = settings.host != nullptr ? settings.host : "";
  const char* cafile = settings.cafile != nullptr ? settings.cafile : "";
  unsigned char pin[DIGEST_SIZE] = {};
  const bool pinned = settings.fingerprint != nullptr && settings.fingerprint[0] != '\0';
  char reason[256];
  ERR_clear_error();
  TlsSession* s = new TlsSession;
  auto fail = [&](const char* why) {
    std::fprintf(stderr, "pullbox: TLS with %s failed: %s\n", c.host, why);
    free_session(s);
    return nullptr;
  };
  if (pinned && !parse_fingerprint(settings.fingerprint, pin))
    return fail("the fingerprint is not 64 hexadecimal digits");
  s->ctx = SSL_CTX_new(TLS_client_method());
  if (s->ctx == nullptr || SSL_CTX_set_min_proto_version(s->ctx, TLS1_2_VERSION) != 1) {
    failure_reason(nullptr, 0, reason, sizeof reason);
    return fail(reason);
  }
  if (pinned) {
    SSL_CTX_set_verify(s->ctx, SSL_VERIFY_PEER, accept_for_digest);
  } else {
    int loaded = cafile[0] != '\0' ? SSL_CTX_load_verify_locations(s->ctx, cafile, nullptr)
                                   : SSL_CTX_set_default_verify_paths(s->ctx);
    if (loaded != 1) {
      failure_reason(nullptr, 0, reason, sizeof reason);
      char why[600];
      std::snprintf(why, sizeof why, "cannot load the CA certificates%s%s: %s",
                    cafile[0] != '\0' ? " of " : "", cafile, reason);
      return fail(why);
    }
    SSL_CTX_set_verify(s->ctx, SSL_VERIFY_PEER, nullptr);
  }
  s->ssl = SSL_new(s->ctx);
  if (s->ssl == nullptr || SSL_set_fd(s->ssl, c.fd) != 1) {
    failure_reason(nullptr, 0, reason, sizeof reason);
    return fail(reason);
  }
  const bool address = is_address(host);
  if (!address && host[0] != '\0') SSL_set_tlsext_host_name(s->ssl, host);
  if (!pinned) {
    X509_VERIFY_PARAM* param = SSL_get0_param(s->ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    int ok = address ? X509_VERIFY_PARAM_set1_ip_asc(param, host)
                     : X509_VERIFY_PARAM_set1_host(param, host, 0);
    if (ok != 1 || host[0] == '\0') return fail("no host name to check the certificate against");
  }
  int flags = fcntl(c.fd, F_GETFL);
  if (flags < 0 || fcntl(c.fd, F_SETFL, flags | O_NONBLOCK) < 0) return fail(std::strerror(errno));

  for (;;) {
    errno = 0;
    int r = SSL_connect(s->ssl);
    if (r == 1) break;
    int err = SSL_get_error(s->ssl, r);
    int w = wait_for(c, err);
    if (w == 1) continue;
    if (w == 0) {  // the time-out has been reported
      free_session(s);
      return nullptr;
    }
    s->failed = true;
    failure_reason(s->ssl, err, reason, sizeof reason);
    return fail(reason);
  }

#if OPENSSL_VERSION_NUMBER >= 0x30000000L
  X509* cert = SSL_get1_peer_certificate(s->ssl);
#else
  X509* cert = SSL_get_peer_certificate(s->ssl);
#endif
  if (cert == nullptr) return fail("the server sent no certificate");
  unsigned char md[DIGEST_SIZE];
  char digest[65] = "";
  bool have_digest = certificate_digest(cert, md, digest);
  char subject[256];
  char issuer[256];
  name_text(X509_get_subject_name(cert), subject, sizeof subject);
  name_text(X509_get_issuer_name(cert), issuer, sizeof issuer);
  X509_free(cert);
  if (pinned) {
    if (!have_digest || CRYPTO_memcmp(md, pin, DIGEST_SIZE) != 0) {
      char why[200];
      std::snprintf(why, sizeof why,
                    "the certificate's SHA-256 fingerprint %s is not the one given", digest);
      return fail(why);
    }
  } else if (SSL_get_verify_result(s->ssl) != X509_V_OK) {
    return fail(X509_verify_cert_error_string(SSL_get_verify_result(s->ssl)));
  }
  if (settings.verbose) {
    std::fprintf(stderr, "pullbox: %s with %s (%s)\n", SSL_get_version(s->ssl), c.host,
                 SSL_get_cipher_name(s->ssl));
    std::fprintf(stderr, "pullbox: certificate %s issued by %s, SHA-256 %s, %s\n", subject, issuer,
                 digest, pinned ? "accepted by its fingerprint" : "verified");
  }
  return s;
}

long tls_read(Connection& c, char* dest, std::size_t length) {
  int want = length > 1 << 30 ? 1 << 30 : static_cast<int>(length);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int n = SSL_read(c.tls->ssl, dest, want);
    if (n > 0) return n;
    int err = SSL_get_error(c.tls->ssl, n);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    int w = wait_for(c, err);
    if (w == 1) continue;
    if (w == 0) return -1;
    if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) c.tls->failed = true;
    // A server that just closes the connection ends the stream as it does
    // without TLS; the protocols see a reply or message that is cut short.
    unsigned long code = ERR_peek_error();
    if ((err == SSL_ERROR_SYSCALL && code == 0 && errno == 0)
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
        || (ERR_GET_LIB(code) == ERR_LIB_SSL &&
            ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
#endif
    ) {
      ERR_clear_error();
      return 0;
    }
    char reason[256];
    failure_reason(nullptr, err, reason, sizeof reason);
    std::fprintf(stderr, "SockInternalRead: TLS with %s: %s\n", c.host, reason);
    return -1;
  }
}

long tls_write(Connection& c, const char* data, std::size_t length) {
  int want = length > 1 << 30 ? 1 << 30 : static_cast<int>(length);
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(c.tls->ssl, data, want);
    if (n > 0) return n;
    int err = SSL_get_error(c.tls->ssl, n);
    int w = wait_for(c, err);
    if (w == 1) continue;
    if (w == 0) return -1;
    if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) c.tls->failed = true;
    ERR_clear_error();
    if (errno == 0) errno = EPIPE;
    return -1;
  }
}

int tls_pending(const TlsSession* session) {
  return session != nullptr && session->ssl != nullptr ? SSL_pending(session->ssl) : 0;
}

void tls_close(TlsSession* session, bool notify) {
  if (session == nullptr) return;
  if (notify && !session->failed && session->ssl != nullptr) {
    // One close_notify, without waiting for the server's (none after a
    // fatal error: the session may not be used any more).
    ERR_clear_error();
    SSL_shutdown(session->ssl);
    ERR_clear_error();
  }
  free_session(session);
}
