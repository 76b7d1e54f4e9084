/*
 * Builds each log line whole in memory, then hands it to write(2) under the log's mutex, which
 * also guards the kept message. Printf formats through VSprintf and ends in Print, so counting,
 * keeping and writing happen in one place. The two process-wide logs differ in descriptor, prefix
 * and whether they keep their latest message.
 */
#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

namespace common {

LineLog infoLog(1, "INFO ");
LineLog errorLog(2, "ERROR ", /*keep_last=*/true);

LineLog::LineLog(int fd, std::string prefix, bool keep_last)
    : fd_(fd), prefix_(std::move(prefix)), keep_last_(keep_last) {}

void LineLog::Print(std::string_view message) {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);

  std::string line;
  line.reserve(prefix_.size() + sizeof stamp + message.size() + 1);
  line += prefix_;
  line += stamp;
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';

  // Counted before the write, so a line whose write fails still counts.
  lines_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mu_);
  if (keep_last_) {
    // For an empty message or one of only line breaks the search gives npos, and npos + 1 wraps to
    // 0, so the kept text is empty.
    last_.message.assign(message.substr(0, message.find_last_not_of('\n') + 1));
    last_.when = now;
  }
  const char* p = line.data();
  size_t left = line.size();
  // A short write goes on from where it stopped with the lock still held, so another thread's line
  // cannot land in the gap.
  while (left > 0) {
    ssize_t n = write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

LineLog::Line LineLog::LastLine() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_;
}

void LineLog::Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = VSprintf(format, args);
  va_end(args);
  Print(message);
}

std::string VSprintf(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures. It uses up its va_list, so it gets a copy and `args` stays fresh
  // for the second pass.
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  vsnprintf(out.data(), out.size() + 1, format, args);
  return out;
}

std::string Sprintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = VSprintf(format, args);
  va_end(args);
  return out;
}

std::string RedactUrlPassword(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // User information ends at the last '@' before the first '/' of the path.
  size_t path = url.find('/', start);
  std::string_view authority =
      url.substr(start, path == std::string_view::npos ? std::string_view::npos : path - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.find(':');
  // A colon after the '@' belongs to a port, as in "u@h:1", so there is no password to cut.
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, start));
  out += authority.substr(0, colon);
  out += url.substr(start + at);
  return out;
}

}  // namespace common
