// TLS material for the connection tests: the shared throw-away certificates
// and a temporary directory to write them to.
#pragma once

#include <string>
#include <vector>

#include "testbed/net/certificates.h"

namespace conntest {

using testbed::net::MakeCertificateAuthority;
using testbed::net::MakeServerCertificate;
using testbed::net::PemPair;

// A fresh temporary directory, removed with its files on destruction.
// Throws std::runtime_error when it cannot be made.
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
