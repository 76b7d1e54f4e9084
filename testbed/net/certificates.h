// Throw-away certificate authorities and server certificates, made with
// OpenSSL in memory: for TLS tests, so that no key is ever committed, and
// for a stand-in that makes its own authority at start as the real server
// does.
//
// Contract: keys are P-256, certificates are valid from an hour ago for a
// week and signed with SHA-256. Each call makes a new key. When OpenSSL
// fails, cert and key are empty and error says why.
#pragma once

#include <string>
#include <vector>

namespace testbed::net {

struct PemPair {
  std::string cert;   // PEM
  std::string key;    // PEM (unencrypted)
  std::string error;  // set when the pair could not be made
};

// A self-signed CA certificate named `common_name`.
PemPair MakeCertificateAuthority(const std::string& common_name);

// A server certificate signed by `ca`, with `dns_names` and `ip_addresses`
// as its subject alternative names; named after the first DNS name.
PemPair MakeServerCertificate(const PemPair& ca, const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ip_addresses);

}  // namespace testbed::net
