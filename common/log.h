// The two line logs of the process: information on standard output, errors on
// standard error. Every line is "<prefix>YYYY/MM/DD HH:MM:SS <message>\n" in
// local time, and each call reaches the file descriptor as one write(2), so
// lines from many threads never interleave mid-line.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace common {

class LineLog {
 public:
  // With `keep_last`, the log keeps a copy of its latest line for LastLine.
  LineLog(int fd, std::string prefix, bool keep_last = false);
  LineLog(const LineLog&) = delete;
  LineLog& operator=(const LineLog&) = delete;

  // Writes one line; a line break is added only when `message` lacks one.
  void Print(std::string_view message);
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Only the driver changes the prefix, before any other thread exists.
  void SetPrefix(std::string prefix) { prefix_ = std::move(prefix); }
  // Tests point a log at a pipe or file to read what was written.
  void SetFd(int fd) { fd_ = fd; }

  // Lines printed so far, by every thread.
  uint64_t Lines() const { return lines_.load(std::memory_order_relaxed); }

  // The latest message (without prefix or line break) and when it was
  // written; empty unless the log keeps it, or before its first line.
  struct Line {
    std::string message;
    time_t when = 0;
  };
  Line LastLine() const;

 private:
  int fd_;
  std::string prefix_;
  const bool keep_last_;
  mutable std::mutex mu_;
  Line last_;
  std::atomic<uint64_t> lines_{0};
};

// The information log ("INFO ", standard output) and the error log
// ("ERROR ", standard error); the error log keeps its last line.
extern LineLog infoLog;
extern LineLog errorLog;

// printf into a std::string.
std::string Sprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* format, va_list args);

// The URL with the password of its user information removed
// ("mongodb://u:secret@h/db" -> "mongodb://u@h/db"). Anything that is not a
// URL with credentials comes back unchanged. Every URL that may reach a log
// goes through this first.
std::string RedactUrlPassword(std::string_view url);

}  // namespace common
