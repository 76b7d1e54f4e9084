// Points the information and error logs at temporary files for one test and
// gives back the lines written (prefix and time stamp removed).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/log.h"

namespace conntest {

// Redirects the shared log objects, so captures must not overlap: the end of one sends both logs
// back to descriptors 1 and 2, even if another is still alive.
class LogCapture {
 public:
  LogCapture() : info_fd_(TempFile()), error_fd_(TempFile()) {
    common::infoLog.SetFd(info_fd_);
    common::errorLog.SetFd(error_fd_);
  }
  ~LogCapture() {
    // The logs are moved off the temporary files before these are closed, so no line goes to a
    // closed descriptor.
    common::infoLog.SetFd(1);
    common::errorLog.SetFd(2);
    close(info_fd_);
    close(error_fd_);
  }
  std::vector<std::string> InfoLines() const { return Messages(info_fd_, "INFO "); }
  std::vector<std::string> ErrorLines() const { return Messages(error_fd_, "ERROR "); }
  std::string RawInfo() const { return ReadAll(info_fd_); }

 private:
  static int TempFile() {
    char path[] = "/tmp/quorvelle-conn-log-XXXXXX";
    int fd = mkstemp(path);
    // The unlinked file lives on until its descriptor is closed, so nothing is left in /tmp.
    unlink(path);
    return fd;
  }
  static std::string ReadAll(int fd) {
    std::string out;
    char buf[65536];
    ssize_t n;
    off_t offset = 0;
    // pread leaves the descriptor's own position alone, so reading does not disturb later log
    // writes and can be repeated.
    while ((n = pread(fd, buf, sizeof buf, offset)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      offset += n;
    }
    return out;
  }
  // "INFO 2024/01/02 03:04:05 message\n" -> "message".
  static std::vector<std::string> Messages(int fd, const std::string& prefix) {
    std::vector<std::string> lines;
    std::string text = ReadAll(fd);
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = text.substr(start, nl - start);
      size_t stamp = prefix.size() + 20;  // "YYYY/MM/DD HH:MM:SS "
      // A line without the expected prefix and stamp is kept whole, so a mismatch shows up in the
      // test.
      lines.push_back(line.compare(0, prefix.size(), prefix) == 0 && line.size() >= stamp ? line.substr(stamp) : line);
    }
    return lines;
  }
  int info_fd_;
  int error_fd_;
};

}  // namespace conntest
