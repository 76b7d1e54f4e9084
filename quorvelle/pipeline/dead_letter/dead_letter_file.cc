/*
 * Formats refused actions as JSON lines and appends them to one file, while a background thread
 * syncs it to disk. Append builds its line first, then writes it under write_mu_ and sets
 * unsynced_; Sync, run by the thread, the destructor or a caller, clears that flag and calls
 * fsync. sync_mu_ guards only the request to stop, so writing and syncing do not wait on a common
 * mutex.
 */
#include "quorvelle/pipeline/dead_letter/dead_letter_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/base64.h"
#include "common/log.h"
#include "common/utf8.h"
#include "quorvelle/pipeline/bulk/json_writer.h"

namespace quorvelle {

namespace {

std::string Reason(int error) { return std::error_code(error, std::generic_category()).message(); }

void AppendUtcTime(std::chrono::system_clock::time_point now, std::string* out) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Division rounds toward zero, so times before 1970 need the correction: for ms = -1 the second
  // becomes -1 and the millisecond 999, which prints as 23:59:59.999 on 31 December 1969.
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  const int millis = static_cast<int>((ms % 1000 + 1000) % 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "\"%04d-%02d-%02dT%02d:%02d:%02d.%03dZ\"", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  out->append(text);
}

void AppendBody(const RefusedAction& refused, size_t body_cap, std::string* out) {
  out->append(",\"body\":");
  if (refused.body_kind == RefusedAction::Body::kNone) {
    out->append("null");
    return;
  }
  const bool json = refused.body_kind == RefusedAction::Body::kJson;
  std::string encoded;
  if (!json) encoded = common::Base64Encode(refused.body);
  const std::string_view text = json ? std::string_view(refused.body) : std::string_view(encoded);
  const char* encoding = json ? "json" : "base64";
  // The cap applies to the encoded text, not to the BSON: 49152 bytes make 65536 base64 characters
  // and just fit the default cap, while one byte more is cut.
  if (text.size() <= body_cap) {
    if (json) {
      out->append(text);
    } else {
      AppendJsonString(text, out);
      out->append(",\"body_encoding\":\"base64\"");
    }
    return;
  }
  const std::string_view kept = common::utf8::CutAt(text, body_cap);
  // Part of a JSON object is no longer valid JSON, so even a JSON body goes in as an escaped
  // string once cut. The note gives kept.size() because the cut can fall short of body_cap to
  // spare a UTF-8 sequence.
  AppendJsonString(kept, out);
  out->append(",\"body_encoding\":\"");
  out->append(encoding);
  out->append("\",\"body_size\":");
  out->append(std::to_string(text.size()));
  out->append(",\"note\":");
  AppendJsonString(
      "body cut to its first " + std::to_string(kept.size()) + " of " + std::to_string(text.size()) + " bytes", out);
}

}  // namespace

std::string DeadLetterFile::Line(const RefusedAction& refused, std::chrono::system_clock::time_point now,
                                 size_t body_cap) {
  std::string line;
  line.reserve(256 + std::min(refused.body.size(), body_cap));
  line.append("{\"ts\":");
  AppendUtcTime(now, &line);
  line.append(",\"position\":\"");
  line.append(std::to_string(tailer::TimestampSeconds(refused.timestamp)));
  line.push_back(':');
  line.append(std::to_string(tailer::TimestampOrdinal(refused.timestamp)));
  line.append("\",\"namespace\":");
  AppendJsonString(refused.ns, &line);
  line.append(",\"id\":");
  AppendJsonString(refused.id, &line);
  line.append(",\"action\":");
  AppendJsonString(refused.action, &line);
  line.append(",\"error\":");
  AppendJsonString(refused.error, &line);
  AppendBody(refused, body_cap, &line);
  line.append("}\n");
  return line;
}

common::Result<std::unique_ptr<DeadLetterFile>> DeadLetterFile::Open(const std::string& path, Settings settings) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd) return common::Status::Error("Unable to open dead-letter-file " + path + ": " + Reason(errno));
  return std::unique_ptr<DeadLetterFile>(new DeadLetterFile(path, std::move(fd), settings));
}

DeadLetterFile::DeadLetterFile(std::string path, UniqueFd fd, Settings settings)
    : path_(std::move(path)), settings_(settings), fd_(std::move(fd)) {
  // The thread starts last, when the mutex, the condition variable and stop_ it uses are already
  // initialised.
  syncer_ = std::thread([this] { RunSyncer(); });
}

DeadLetterFile::~DeadLetterFile() {
  {
    std::lock_guard<std::mutex> lock(sync_mu_);
    stop_ = true;
  }
  sync_cv_.notify_all();
  syncer_.join();
  // Covers lines appended after the thread's last round; it comes after the join, while fd_ is
  // still open.
  Sync();
}

void DeadLetterFile::Append(const RefusedAction& refused) {
  const std::string line = Line(refused, std::chrono::system_clock::now(), settings_.body_cap);
  std::lock_guard<std::mutex> lock(write_mu_);
  // What a failed write left of a line is ended first, so that one bad line
  // never swallows the next.
  const std::string out = line_cut_ ? "\n" + line : line;
  size_t written = 0;
  while (written < out.size()) {
    const ssize_t n = ::write(fd_.get(), out.data() + written, out.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // If 10 of 50 bytes were written, the next line must start with a line feed. An earlier cut
      // stays on record when nothing was written this time, and a failure right after that line
      // feed costs at most an empty line.
      line_cut_ = line_cut_ || written > 0;
      common::errorLog.Print("Unable to write to dead-letter-file " + path_ + ": " + Reason(n < 0 ? errno : EIO) +
                             "; the refused action: " + line.substr(0, line.size() - 1));
      return;
    }
    written += static_cast<size_t>(n);
  }
  line_cut_ = false;
  unsynced_ = true;
}

void DeadLetterFile::Sync() {
  // The flag is cleared before fsync, so a line appended during the call sets it again and gets a
  // later sync; clearing it afterwards could lose that mark.
  if (!unsynced_.exchange(false)) return;
  if (::fsync(fd_.get()) != 0)
    common::errorLog.Printf("Unable to sync dead-letter-file %s: %s", path_.c_str(), Reason(errno).c_str());
}

void DeadLetterFile::RunSyncer() {
  std::unique_lock<std::mutex> lock(sync_mu_);
  while (!sync_cv_.wait_for(lock, settings_.sync_period, [this] { return stop_; })) {
    lock.unlock();
    Sync();
    lock.lock();
  }
}

}  // namespace quorvelle
