#include "testbed/elasticsearch/stream.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace testbed_es {

PlainStream::~PlainStream() { close(fd_); }

ssize_t PlainStream::Read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = recv(fd_, buffer, size, 0);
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
    ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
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

std::string TakeOpenSslErrors() {
  std::string out;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

std::unique_ptr<TlsContext> TlsContext::Create(const std::string& cert_file, const std::string& key_file,
                                               std::string* error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    *error = TakeOpenSslErrors();
    return nullptr;
  }
  std::unique_ptr<TlsContext> owner(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
    *error = "cannot load certificate " + cert_file + ": " + TakeOpenSslErrors();
    return nullptr;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    *error = "cannot load key " + key_file + ": " + TakeOpenSslErrors();
    return nullptr;
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    *error = "key " + key_file + " does not match certificate " + cert_file;
    return nullptr;
  }
  return owner;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

std::unique_ptr<TlsStream> TlsStream::Accept(const TlsContext& context, int fd, std::string* error) {
  SSL* ssl = SSL_new(context.get());
  if (!ssl) {
    *error = TakeOpenSslErrors();
    close(fd);
    return nullptr;
  }
  std::unique_ptr<TlsStream> stream(new TlsStream(ssl, fd));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    *error = "TLS handshake failed: " + TakeOpenSslErrors();
    return nullptr;
  }
  return stream;
}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
  close(fd_);
}

ssize_t TlsStream::Read(char* buffer, size_t size) {
  int n = SSL_read(ssl_, buffer, static_cast<int>(size > (1 << 30) ? (1 << 30) : size));
  if (n > 0) return n;
  int err = SSL_get_error(ssl_, n);
  ERR_clear_error();
  return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

bool TlsStream::Write(std::string_view first, std::string_view second) {
  for (std::string_view piece : {first, second}) {
    while (!piece.empty()) {
      int chunk = static_cast<int>(piece.size() > (1 << 30) ? (1 << 30) : piece.size());
      int n = SSL_write(ssl_, piece.data(), chunk);
      if (n <= 0) {
        ERR_clear_error();
        return false;
      }
      piece.remove_prefix(static_cast<size_t>(n));
    }
  }
  return true;
}

}  // namespace testbed_es
