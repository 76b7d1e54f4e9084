// A certificate authority and a server certificate made at test time, so
// that no key is ever committed.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testbed_es_test {

struct TlsFiles {
  std::string dir;
  std::string ca_cert;      // PEM of the authority
  std::string server_cert;  // PEM, for 127.0.0.1 and localhost, signed by the authority
  std::string server_key;   // PEM private key of the server
};

// Writes the files into a fresh temporary directory. False with *error set
// when OpenSSL fails.
bool MakeTlsFiles(TlsFiles* files, std::string* error);

// Removes the directory and every file in it.
void RemoveTlsFiles(const TlsFiles& files);

// A test with fresh TLS files, removed afterwards; their directory takes
// other files of the test too.
class EsTls : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(MakeTlsFiles(&files_, &error)) << error;
  }
  void TearDown() override { RemoveTlsFiles(files_); }
  TlsFiles files_;
};

}  // namespace testbed_es_test
