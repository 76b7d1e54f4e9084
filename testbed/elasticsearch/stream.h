// A byte stream over one accepted connection: a plain socket or a TLS
// session on it. Each owns its socket and closes it on destruction; one
// thread uses a stream at a time.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "testbed/elasticsearch/options.h"
#include "testbed/net/tls.h"

namespace testbed::elasticsearch {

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

// The node's words for a failure of net::TlsContext::Create.
std::string TlsContextMessage(const net::TlsError& error, const std::string& cert_file, const std::string& key_file);

// The TLS context the options ask for: from the certificate files, or made
// at start (writing the authority to tls_ca_out). Null with *error empty
// when the node serves plain HTTP; null with *error set when it fails.
std::unique_ptr<net::TlsContext> MakeTlsContext(const Options& options, std::string* error);

class TlsStream : public Stream {
 public:
  // Runs the handshake on `fd` (taking ownership). Null when it fails; the
  // socket is closed then and *error tells why.
  static std::unique_ptr<TlsStream> Accept(const net::TlsContext& context, int fd, std::string* error);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;
  ssize_t Read(char* buffer, size_t size) override;
  bool Write(std::string_view first, std::string_view second) override;
  int fd() const override { return fd_; }

 private:
  TlsStream(std::unique_ptr<net::TlsSession> session, int fd) : session_(std::move(session)), fd_(fd) {}
  std::unique_ptr<net::TlsSession> session_;
  int fd_;
};

}  // namespace testbed::elasticsearch
