/*
 * Makes short-lived X.509 certificates in memory and returns them as PEM text. Both makers
 * generate a fresh P-256 key, let NewCert fill in the common fields, then set the issuer, add the
 * extensions and sign last, because the signature covers everything set before it.
 * MakeServerCertificate parses the pair that MakeCertificateAuthority returned back into OpenSSL
 * objects to issue and sign with them. When a checked step fails, the result carries only an error
 * text.
 */
#include "testbed/net/certificates.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <random>

#include "testbed/net/openssl_owners.h"

namespace testbed::net {
namespace {

// Takes the oldest entry off OpenSSL's error queue, so call it before other OpenSSL calls can
// change the queue.
PemPair Failed(const std::string& what) {
  char reason[256];
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  PemPair failed;
  failed.error = what + ": " + reason;
  return failed;
}

// BIO_get_mem_data only lends a pointer into the BIO's buffer, which is not null-terminated, so
// the text is copied by length while the BIO still lives.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

PemPair ToPem(X509* cert, EVP_PKEY* key) {
  Bio cert_bio(BIO_new(BIO_s_mem())), key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Failed("writing PEM");
  return {BioText(cert_bio.get()), BioText(key_bio.get()), ""};
}

Cert ReadCert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Key ReadKey(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Builds the extension from OpenSSL's configuration syntax. The context supplies the certificates
// that some values are computed from: "hash" digests the public key of `cert`, so the key must be
// set before this runs.
bool AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  // X509_add_ext stores a copy, so `ext` still frees its own object; -1 appends at the end.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A certificate for `key` named `common_name`, not yet issued or signed.
Cert NewCert(EVP_PKEY* key, const std::string& common_name, long serial) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  return cert;
}

}  // namespace

PemPair MakeCertificateAuthority(const std::string& common_name) {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return Failed("CA key");
  Cert cert = NewCert(key.get(), common_name, 1);
  // The subject doubles as the issuer and the key signs its own certificate, which makes it
  // self-signed.
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1 ||
      !AddExtension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !AddExtension(cert.get(), cert.get(), NID_subject_key_identifier, "hash") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return Failed("CA certificate " + common_name);
  return ToPem(cert.get(), key.get());
}

PemPair MakeServerCertificate(const PemPair& ca, const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ip_addresses) {
  Cert ca_cert = ReadCert(ca.cert);
  Key ca_key = ReadKey(ca.key);
  // A pair left empty by a failed MakeCertificateAuthority ends here, since neither text parses.
  if (!ca_cert || !ca_key) return Failed("reading the CA");
  Key key(EVP_EC_gen("P-256"));
  if (!key) return Failed("server key");
  // An authority never issues two certificates with one serial.
  const long serial = 100 + static_cast<long>(std::random_device{}() % 1000000);
  Cert cert = NewCert(key.get(), dns_names.empty() ? "server" : dns_names.front(), serial);
  std::string names;
  // Builds a list such as "DNS:a,DNS:b"; the comma is added only once `names` has content. With no
  // names or addresses it stays empty and the extension is left out.
  for (const auto& d : dns_names) names += (names.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ip_addresses) names += (names.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!cert || X509_set_issuer_name(cert.get(), X509_get_subject_name(ca_cert.get())) != 1 ||
      !AddExtension(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExtension(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth") ||
      (!names.empty() && !AddExtension(cert.get(), ca_cert.get(), NID_subject_alt_name, names)) ||
      X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0)
    return Failed("server certificate");
  return ToPem(cert.get(), key.get());
}

}  // namespace testbed::net
