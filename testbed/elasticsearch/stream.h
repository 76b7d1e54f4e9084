// A byte stream over one accepted connection: a plain socket or a TLS
// session on it. Each owns its socket and closes it on destruction.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace testbed_es {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at most `size` bytes; 0 at end of stream, -1 on error.
  virtual ssize_t Read(char* buffer, size_t size) = 0;
  // Writes all pieces in order; false when the peer is gone.
  virtual bool Write(std::string_view first, std::string_view second = {}) = 0;
  virtual int fd() const = 0;
};

class PlainStream : public Stream {
 public:
  explicit PlainStream(int fd) : fd_(fd) {}
  ~PlainStream() override;
  PlainStream(const PlainStream&) = delete;
  PlainStream& operator=(const PlainStream&) = delete;
  ssize_t Read(char* buffer, size_t size) override;
  bool Write(std::string_view first, std::string_view second) override;
  int fd() const override { return fd_; }

 private:
  int fd_;
};

// The server side of TLS: one certificate chain and key for every connection.
class TlsContext {
 public:
  // Loads the PEM chain and key and checks that they belong together.
  static std::unique_ptr<TlsContext> Create(const std::string& cert_file, const std::string& key_file,
                                            std::string* error);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  SSL_CTX* get() const { return ctx_; }

 private:
  explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
  SSL_CTX* ctx_;
};

class TlsStream : public Stream {
 public:
  // Runs the handshake on `fd` (taking ownership). Null when it fails; the
  // socket is closed then and *error tells why.
  static std::unique_ptr<TlsStream> Accept(const TlsContext& context, int fd, std::string* error);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ssize_t Read(char* buffer, size_t size) override;
  bool Write(std::string_view first, std::string_view second) override;
  int fd() const override { return fd_; }

 private:
  TlsStream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  SSL* ssl_;
  int fd_;
};

// The OpenSSL error queue as one line (and cleared).
std::string TakeOpenSslErrors();

}  // namespace testbed_es
