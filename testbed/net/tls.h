// Server-side TLS for the stand-ins: a context holding the certificate chain
// and key, shared by every connection, and a session per accepted socket.
//
// Threads: a TlsContext does not change after Create and may be used by any
// number of threads at once; a TlsSession belongs to one thread at a time.
// Ownership: a session borrows its socket (the caller closes it) and needs
// its context to outlive it.
// Errors: a failed call returns null and fills a TlsError with the step that
// failed and OpenSSL's reasons, taken off OpenSSL's error queue. The wording
// stays with each stand-in, whose messages follow the server it imitates.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace testbed::net {

struct TlsError {
  enum class Step {
    kContext,      // no context could be made
    kCertificate,  // the certificate chain file
    kKey,          // the private key file
    kKeyMismatch,  // the key is not the certificate's
    kSession,      // no session could be made for a connection
    kHandshake,    // the client's handshake failed
  };
  Step step = Step::kContext;
  std::vector<std::string> reasons;  // oldest first; may be empty
};

class TlsContext {
 public:
  // Loads the PEM chain and key and checks that they belong together.
  // Clients must offer TLS 1.2 or later.
  static std::unique_ptr<TlsContext> Create(const std::string& cert_file, const std::string& key_file, TlsError* error);
  // The same from PEM text in memory (a certificate, then any chain).
  static std::unique_ptr<TlsContext> CreateFromPem(const std::string& cert_pem, const std::string& key_pem,
                                                   TlsError* error);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  SSL_CTX* get() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  // A context for TLS 1.2 and later whose certificate and key `load`
  // (a bool(SSL_CTX*) that fills `error` when it fails) puts in.
  template <class Load>
  static std::unique_ptr<TlsContext> Make(Load load, TlsError* error);
  SSL_CTX* ctx_;
};

class TlsSession {
 public:
  // Runs the server side of the handshake on `fd`.
  static std::unique_ptr<TlsSession> Accept(const TlsContext& context, int fd, TlsError* error);
  // Frees the session without telling the peer; Close() first for that.
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Reads at most `size` bytes: how many were read, 0 when the peer closed
  // the session cleanly, -1 on any other failure.
  ssize_t Read(void* buffer, size_t size);
  // Writes all of `data`; false when the connection failed on the way.
  bool WriteAll(std::string_view data);
  // Sends close_notify, ending the session for the peer.
  void Close();

 private:
  explicit TlsSession(SSL* ssl) : ssl_(ssl) {}
  SSL* ssl_;
};

}  // namespace testbed::net
