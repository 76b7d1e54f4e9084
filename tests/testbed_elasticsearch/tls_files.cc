#include "tests/testbed_elasticsearch/tls_files.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace testbed_es_test {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

struct FileClose {
  void operator()(FILE* f) const { fclose(f); }
};

bool AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert MakeCert(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, long serial, bool ca) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  bool ok = ca ? AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
                     AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign")
               : AddExtension(cert.get(), signer, NID_basic_constraints, "CA:FALSE") &&
                     AddExtension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") &&
                     AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  if (!ok || X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

bool WriteCert(const std::string& path, X509* cert) {
  std::unique_ptr<FILE, FileClose> f(fopen(path.c_str(), "w"));
  return f && PEM_write_X509(f.get(), cert) == 1;
}

bool WriteKey(const std::string& path, EVP_PKEY* key) {
  std::unique_ptr<FILE, FileClose> f(fopen(path.c_str(), "w"));
  return f && PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

}  // namespace

bool MakeTlsFiles(TlsFiles* files, std::string* error) {
  char tmpl[] = "/tmp/testbed-es-tls-XXXXXX";
  if (!mkdtemp(tmpl)) {
    *error = "mkdtemp failed";
    return false;
  }
  files->dir = tmpl;
  files->ca_cert = files->dir + "/ca.pem";
  files->server_cert = files->dir + "/server.pem";
  files->server_key = files->dir + "/server-key.pem";
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) {
    *error = "key generation failed";
    return false;
  }
  Cert ca = MakeCert("testbed test CA", ca_key.get(), nullptr, nullptr, 1, true);
  Cert server = ca ? MakeCert("127.0.0.1", server_key.get(), ca.get(), ca_key.get(), 2, false) : nullptr;
  if (!ca || !server || !WriteCert(files->ca_cert, ca.get()) || !WriteCert(files->server_cert, server.get()) ||
      !WriteKey(files->server_key, server_key.get())) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    *error = std::string("certificate creation failed: ") + buf;
    return false;
  }
  return true;
}

void RemoveTlsFiles(const TlsFiles& files) {
  if (files.dir.empty()) return;
  unlink(files.ca_cert.c_str());
  unlink(files.server_cert.c_str());
  unlink(files.server_key.c_str());
  rmdir(files.dir.c_str());
}

}  // namespace testbed_es_test
