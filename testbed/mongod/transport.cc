/*
 * Carries bytes over one accepted socket, through a TLS session when one is held and directly
 * otherwise. Open takes charge of the descriptor and yields an object only once any handshake is
 * done; the read and write loops hide partial transfers, and the destructor ends the session and
 * then the socket.
 */
#include "testbed/mongod/transport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace testbed::mongod {

namespace {

// The first of OpenSSL's reasons after `what`.
std::string Describe(const std::string& what, const net::TlsError& error) {
  return what + ": " + (error.reasons.empty() ? "unknown error" : error.reasons.front());
}

}  // namespace

std::string TlsContextMessage(const net::TlsError& error, const std::string& cert_file, const std::string& key_file) {
  switch (error.step) {
    case net::TlsError::Step::kCertificate: return Describe("cannot load TLS certificate " + cert_file, error);
    case net::TlsError::Step::kKey: return Describe("cannot load TLS key " + key_file, error);
    case net::TlsError::Step::kKeyMismatch: return Describe("TLS key does not match the certificate", error);
    default: return Describe("cannot create TLS context", error);
  }
}

std::unique_ptr<Transport> Transport::Open(int fd, const net::TlsContext* tls, std::string* error) {
  if (!tls) return std::unique_ptr<Transport>(new Transport(fd, nullptr));
  net::TlsError failure;
  std::unique_ptr<net::TlsSession> session = net::TlsSession::Accept(*tls, fd, &failure);
  // A failed Accept leaves the descriptor open here, so it is closed before returning null and the
  // caller must not close it again.
  if (!session) {
    *error = Describe(failure.step == net::TlsError::Step::kHandshake ? "TLS handshake failed" : "SSL_new", failure);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<Transport>(new Transport(fd, std::move(session)));
}

Transport::~Transport() {
  // The session ends while its descriptor is still open; closing the socket first would leave it
  // working on a dead number.
  if (tls_) {
    tls_->Close();
    tls_.reset();
  }
  close(fd_);
}

bool Transport::ReadFull(void* buf, size_t len) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n;
    if (tls_) {
      n = tls_->Read(p, len);
    } else {
      n = recv(fd_, p, len, 0);
      if (n < 0 && errno == EINTR) continue;
    }
    // End of stream counts as failure even after some bytes have arrived, so on false the buffer
    // may be partly filled.
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool Transport::WriteAll(const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  if (tls_) return tls_->WriteAll(std::string_view(p, len));
  while (len > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE, which
    // would by default end the process.
    ssize_t n = send(fd_, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Only shuts the socket down and leaves the close to the destructor, so the descriptor number
// cannot be reused while the connection's thread is still using it.
void Transport::Shutdown() { shutdown(fd_, SHUT_RDWR); }

}  // namespace testbed::mongod
