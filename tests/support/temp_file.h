// A file of a test's (or benchmark's) own, such as a configuration file
// handed to the daemon, removed again with its owner.
//
// Contract: the name is fresh (mkstemps), so runs side by side never share
// a file. When the file cannot be made or written, path() is empty and
// error() says why; nothing is left behind then.
#pragma once

#include <string>

namespace testsupport {

class TempFile {
 public:
  // Makes <dir><stem>XXXXXX<suffix> holding `content`; `dir` ends in '/'.
  TempFile(const std::string& dir, const std::string& stem, const std::string& suffix, const std::string& content);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

}  // namespace testsupport
