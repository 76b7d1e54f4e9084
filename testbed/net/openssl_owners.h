// RAII owners of the OpenSSL objects the stand-ins make and load.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace testbed::net {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
// X509 objects are reference counted: this drops the owner's reference, and a context that uses
// the certificate keeps its own.
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
// Keys are reference counted too, so freeing one after SSL_CTX_use_PrivateKey leaves the context's
// reference intact.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Extension = std::unique_ptr<X509_EXTENSION, ExtensionFree>;

}  // namespace testbed::net
