#include "testbed/mongod/transport.h"

#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testbed::mongod {

namespace {

std::string OpenSslError(const char* what) {
  unsigned long code = ERR_get_error();
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + (code ? buf : "unknown error");
}

}  // namespace

std::unique_ptr<TlsContext> TlsContext::Create(const std::string& cert_file, const std::string& key_file,
                                               std::string* error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    *error = OpenSslError("cannot create TLS context");
    return nullptr;
  }
  std::unique_ptr<TlsContext> owner(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    *error = OpenSslError(("cannot load TLS certificate " + cert_file).c_str());
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = OpenSslError(("cannot load TLS key " + key_file).c_str());
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    *error = OpenSslError("TLS key does not match the certificate");
    return nullptr;
  }
  return owner;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

std::unique_ptr<Transport> Transport::Open(int fd, const TlsContext* tls, std::string* error) {
  if (!tls) return std::unique_ptr<Transport>(new Transport(fd, nullptr));
  SSL* ssl = SSL_new(tls->get());
  if (!ssl) {
    *error = OpenSslError("SSL_new");
    close(fd);
    return nullptr;
  }
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    *error = OpenSslError("TLS handshake failed");
    SSL_free(ssl);
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<Transport>(new Transport(fd, ssl));
}

Transport::~Transport() {
  if (ssl_) {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  close(fd_);
}

bool Transport::ReadFull(void* buf, size_t len) {
  char* p = static_cast<char*>(buf);
  while (len > 0) {
    ssize_t n;
    if (ssl_) {
      int r = SSL_read(ssl_, p, static_cast<int>(len > (1 << 30) ? (1 << 30) : len));
      if (r <= 0) return false;
      n = r;
    } else {
      n = recv(fd_, p, len, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool Transport::WriteAll(const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n;
    if (ssl_) {
      int r = SSL_write(ssl_, p, static_cast<int>(len > (1 << 30) ? (1 << 30) : len));
      if (r <= 0) return false;
      n = r;
    } else {
      n = send(fd_, p, len, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void Transport::Shutdown() { shutdown(fd_, SHUT_RDWR); }

}  // namespace testbed::mongod
