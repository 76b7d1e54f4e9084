/*
 * Carries bytes between the node and one client, directly on a socket or through a TLS session,
 * and prepares the context such sessions need. MakeTlsContext prefers configured certificate files
 * and otherwise, if asked, makes an authority and a server certificate at start; TlsStream::Accept
 * then runs each handshake against a context. Both kinds of stream close their descriptor on
 * destruction, and setup failures travel as text through an error string.
 */
#include "testbed/elasticsearch/stream.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "testbed/net/certificates.h"

namespace testbed::elasticsearch {

PlainStream::~PlainStream() { close(fd_); }

ssize_t PlainStream::Read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = recv(fd_, buffer, size, 0);
    // A signal can interrupt the wait before data arrives; retrying keeps -1 for real errors.
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool PlainStream::Write(std::string_view first, std::string_view second) {
  struct iovec iov[2] = {{const_cast<char*>(first.data()), first.size()},
                         {const_cast<char*>(second.data()), second.size()}};
  int count = 2;
  struct iovec* next = iov;
  while (count > 0) {
    struct msghdr msg = {};
    msg.msg_iov = next;
    msg.msg_iovlen = static_cast<size_t>(count);
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE, which would by
    // default end the process.
    ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The kernel may take only part. With pieces of 10 and 20 bytes and n = 15, the first is
    // skipped, `left` becomes 5, and the next round sends the last 15 bytes of the second. An
    // empty piece is skipped because 0 >= 0.
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

namespace {

// OpenSSL's reasons as one line.
std::string Reasons(const net::TlsError& error) {
  std::string out;
  for (const std::string& reason : error.reasons) {
    if (!out.empty()) out += "; ";
    out += reason;
  }
  return out.empty() ? "unknown TLS error" : out;
}

}  // namespace

std::string TlsContextMessage(const net::TlsError& error, const std::string& cert_file, const std::string& key_file) {
  switch (error.step) {
    case net::TlsError::Step::kCertificate: return "cannot load certificate " + cert_file + ": " + Reasons(error);
    case net::TlsError::Step::kKey: return "cannot load key " + key_file + ": " + Reasons(error);
    case net::TlsError::Step::kKeyMismatch: return "key " + key_file + " does not match certificate " + cert_file;
    default: return Reasons(error);
  }
}

std::unique_ptr<net::TlsContext> MakeTlsContext(const Options& options, std::string* error) {
  error->clear();
  net::TlsError failure;
  if (!options.tls_cert.empty()) {
    auto context = net::TlsContext::Create(options.tls_cert, options.tls_key, &failure);
    if (!context) *error = TlsContextMessage(failure, options.tls_cert, options.tls_key);
    return context;
  }
  if (!options.auto_tls) return nullptr;
  net::PemPair ca = net::MakeCertificateAuthority("Elasticsearch security auto-configuration HTTP CA");
  std::vector<std::string> ips = {"127.0.0.1"};
  if (options.host != "127.0.0.1" && options.host != "0.0.0.0") ips.push_back(options.host);
  // A failed authority is passed on as `node`, so the one check below reports either failure.
  net::PemPair node = ca.error.empty() ? net::MakeServerCertificate(ca, {"localhost"}, ips) : ca;
  if (!node.error.empty()) {
    *error = "cannot make the HTTP certificate: " + node.error;
    return nullptr;
  }
  if (!options.tls_ca_out.empty()) {
    std::ofstream out(options.tls_ca_out, std::ios::binary | std::ios::trunc);
    out << ca.cert;
    // Buffered output may fail only when flushed; a failed open shows up here too.
    if (!out.flush()) {
      *error = "cannot write " + options.tls_ca_out;
      return nullptr;
    }
  }
  // The server certificate comes before its authority, since a PEM chain starts with the leaf.
  auto context = net::TlsContext::CreateFromPem(node.cert + ca.cert, node.key, &failure);
  if (!context) *error = TlsContextMessage(failure, "(made at start)", "(made at start)");
  return context;
}

std::unique_ptr<TlsStream> TlsStream::Accept(const net::TlsContext& context, int fd, std::string* error) {
  net::TlsError failure;
  std::unique_ptr<net::TlsSession> session = net::TlsSession::Accept(context, fd, &failure);
  if (!session) {
    *error = failure.step == net::TlsError::Step::kHandshake ? "TLS handshake failed: " + Reasons(failure)
                                                             : Reasons(failure);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(session), fd));
}

TlsStream::~TlsStream() {
  // The session goes first, while its descriptor is still open.
  session_.reset();
  close(fd_);
}

ssize_t TlsStream::Read(char* buffer, size_t size) { return session_->Read(buffer, size); }

bool TlsStream::Write(std::string_view first, std::string_view second) {
  return session_->WriteAll(first) && session_->WriteAll(second);
}

}  // namespace testbed::elasticsearch
