// One accepted client socket, plain or TLS. Reads and writes whole
// buffers; Shutdown() may be called from another thread to make a blocked
// read or write fail at once. Everything else belongs to the connection's
// thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "testbed/net/tls.h"

namespace testbed::mongod {

// The server's words for a failure of net::TlsContext::Create.
std::string TlsContextMessage(const net::TlsError& error, const std::string& cert_file, const std::string& key_file);

class Transport {
 public:
  // Takes the socket; with `tls`, runs the TLS handshake first (null and
  // *error on failure; the socket is then closed).
  static std::unique_ptr<Transport> Open(int fd, const net::TlsContext* tls, std::string* error);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  bool ReadFull(void* buf, size_t len);
  bool WriteAll(const void* buf, size_t len);
  void Shutdown();

 private:
  Transport(int fd, std::unique_ptr<net::TlsSession> tls) : fd_(fd), tls_(std::move(tls)) {}
  int fd_;
  std::unique_ptr<net::TlsSession> tls_;  // null for a plain socket
};

}  // namespace testbed::mongod
