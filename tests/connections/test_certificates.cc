/*
 * Creates a temporary directory and records each file written through it, because the destructor
 * must unlink those files first: rmdir removes only an empty directory.
 */
#include "tests/connections/test_certificates.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace conntest {

TempDir::TempDir() {
  char tmpl[] = "/tmp/quorvelle-conn-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  for (const auto& f : files_) unlink(f.c_str());
  rmdir(path_.c_str());
}

std::string TempDir::Write(const std::string& name, const std::string& content) {
  std::string file = path_ + "/" + name;
  std::ofstream(file, std::ios::binary) << content;
  files_.push_back(file);
  return file;
}

}  // namespace conntest
