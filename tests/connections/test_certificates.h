// Throw-away certificate authorities and server certificates for TLS tests,
// made with OpenSSL in memory and written to a temporary directory.
#pragma once

#include <string>
#include <vector>

namespace conntest {

struct PemPair {
  std::string cert;  // PEM
  std::string key;   // PEM (unencrypted)
};

// A self-signed CA certificate named `common_name`.
PemPair MakeCertificateAuthority(const std::string& common_name);

// A server certificate signed by `ca`, with `dns_names` and `ip_addresses` as
// its subject alternative names.
PemPair MakeServerCertificate(const PemPair& ca, const std::vector<std::string>& dns_names,
                              const std::vector<std::string>& ip_addresses);

// A fresh temporary directory, removed with its files on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Writes `content` to <dir>/<name> and answers the path.
  std::string Write(const std::string& name, const std::string& content);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

}  // namespace conntest
