// One accepted client socket, plain or TLS (OpenSSL). Reads and writes
// whole buffers; Shutdown() may be called from another thread to make a
// blocked read or write fail at once.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace testbed::mongod {

// Owns the server-side TLS context made from a certificate and key.
class TlsContext {
 public:
  // Null with *error set when the files cannot be used.
  static std::unique_ptr<TlsContext> Create(const std::string& cert_file, const std::string& key_file,
                                            std::string* error);
  ~TlsContext();
  SSL_CTX* get() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

class Transport {
 public:
  // Takes the socket; with `tls`, runs the TLS handshake first (null and
  // *error on failure; the socket is then closed).
  static std::unique_ptr<Transport> Open(int fd, const TlsContext* tls, std::string* error);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  bool ReadFull(void* buf, size_t len);
  bool WriteAll(const void* buf, size_t len);
  void Shutdown();

 private:
  Transport(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  int fd_;
  SSL* ssl_;
};

}  // namespace testbed::mongod
