/*
 * Wraps the server side of OpenSSL in owning objects. Both ways to create a context pass a loader
 * to Make, which prepares the SSL_CTX, runs the loader and then checks the key against the
 * certificate. Accept makes a session from such a context and completes the handshake before
 * returning it for reading and writing. Failures on the way to a context or session drain
 * OpenSSL's per-thread error queue into the TlsError, while failed reads and writes just clear it,
 * so old entries cannot confuse a later call.
 */
#include "testbed/net/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "testbed/net/openssl_owners.h"

namespace testbed::net {

namespace {

// OpenSSL takes int lengths; larger buffers go in pieces of this size.
constexpr size_t kMaxChunk = size_t{1} << 30;

// Caps a length at 2^30, which fits an int. A larger Read returns fewer bytes than asked, and
// WriteAll loops over the rest.
int Chunk(size_t size) { return static_cast<int>(size > kMaxChunk ? kMaxChunk : size); }

// Empties the calling thread's error queue into `error`.
void Fail(TlsError::Step step, TlsError* error) {
  error->step = step;
  error->reasons.clear();
  // Each call removes the oldest entry and returns 0 once the queue is empty, which ends the loop.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    error->reasons.emplace_back(buf);
  }
}

}  // namespace

namespace {

// The BIO reads `text` in place without copying, so the string must outlive it.
Bio MemoryBio(const std::string& text) { return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size()))); }

}  // namespace

template <class Load>
std::unique_ptr<TlsContext> TlsContext::Make(Load load, TlsError* error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    Fail(TlsError::Step::kContext, error);
    return nullptr;
  }
  // Taking ownership at once means the early returns below also free `ctx`.
  std::unique_ptr<TlsContext> owner(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (!load(ctx)) return nullptr;
  if (SSL_CTX_check_private_key(ctx) != 1) {
    Fail(TlsError::Step::kKeyMismatch, error);
    return nullptr;
  }
  return owner;
}

std::unique_ptr<TlsContext> TlsContext::Create(const std::string& cert_file, const std::string& key_file,
                                               TlsError* error) {
  return Make(
      [&](SSL_CTX* ctx) {
        if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1) {
          Fail(TlsError::Step::kCertificate, error);
          return false;
        }
        if (SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
          Fail(TlsError::Step::kKey, error);
          return false;
        }
        return true;
      },
      error);
}

std::unique_ptr<TlsContext> TlsContext::CreateFromPem(const std::string& cert_pem, const std::string& key_pem,
                                                      TlsError* error) {
  return Make(
      [&](SSL_CTX* ctx) {
        auto cert_bio = MemoryBio(cert_pem);
        Cert cert(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
        // The context takes its own reference, so `cert` can release its one at the end of the
        // loader.
        if (!cert || SSL_CTX_use_certificate(ctx, cert.get()) != 1) {
          Fail(TlsError::Step::kCertificate, error);
          return false;
        }
        // The BIO keeps its position, so this reads on after the first certificate. A non-null
        // `cert` also proves that `cert_bio` is not null.
        while (X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)) {
          // The context takes ownership of a chain certificate it accepts.
          if (SSL_CTX_add_extra_chain_cert(ctx, extra) != 1) {
            X509_free(extra);
            Fail(TlsError::Step::kCertificate, error);
            return false;
          }
        }
        ERR_clear_error();  // the loop ends on "no start line"
        auto key_bio = MemoryBio(key_pem);
        Key key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
          Fail(TlsError::Step::kKey, error);
          return false;
        }
        return true;
      },
      error);
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

std::unique_ptr<TlsSession> TlsSession::Accept(const TlsContext& context, int fd, TlsError* error) {
  SSL* ssl = SSL_new(context.get());
  if (!ssl) {
    Fail(TlsError::Step::kSession, error);
    return nullptr;
  }
  std::unique_ptr<TlsSession> session(new TlsSession(ssl));
  // SSL_set_fd does not hand over the descriptor: freeing the session leaves the socket open for
  // the caller to close.
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) != 1) {
    Fail(TlsError::Step::kHandshake, error);
    return nullptr;
  }
  return session;
}

TlsSession::~TlsSession() { SSL_free(ssl_); }

ssize_t TlsSession::Read(void* buffer, size_t size) {
  int n = SSL_read(ssl_, buffer, Chunk(size));
  if (n > 0) return n;
  // SSL_get_error looks at the error queue, so it must run before the queue is cleared.
  int err = SSL_get_error(ssl_, n);
  ERR_clear_error();
  // A connection that drops without close_notify gives -1, not 0, so a cut-off stream is
  // distinguishable from a finished one.
  return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

bool TlsSession::WriteAll(std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl_, data.data(), Chunk(data.size()));
    if (n <= 0) {
      ERR_clear_error();
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A single SSL_shutdown call sends close_notify without waiting for the peer's answer.
void TlsSession::Close() { SSL_shutdown(ssl_); }

}  // namespace testbed::net
