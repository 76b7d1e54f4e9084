/*
 * Holds armed test faults behind one mutex. Setters arm a fault, and the Take methods test and use
 * it up under a single lock, so two threads cannot both consume the last one.
 */
#include "testbed/mongod/faults.h"

namespace testbed::mongod {

void Faults::FailCommand(std::string command, int64_t times, int32_t code, std::string message) {
  std::lock_guard<std::mutex> lock(mu_);
  // A count of zero or less disarms the command; otherwise a new call replaces the earlier failure
  // rather than adding to it.
  if (times <= 0) {
    failures_.erase(command);
    return;
  }
  failures_[std::move(command)] = Failure{times, code, std::move(message)};
}

bool Faults::TakeFailure(std::string_view command, Status* status) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = failures_.find(command);
  if (it == failures_.end()) return false;
  *status = Status(it->second.code, it->second.message);
  if (--it->second.times <= 0) failures_.erase(it);
  return true;
}

void Faults::StallReplies(int64_t ms, int64_t times) {
  std::lock_guard<std::mutex> lock(mu_);
  stall_ms_ = ms > 0 ? ms : 0;
  stall_times_ = ms > 0 ? times : 0;
}

int64_t Faults::TakeStall() {
  std::lock_guard<std::mutex> lock(mu_);
  if (stall_ms_ <= 0 || stall_times_ == 0) return 0;
  // A negative count is never decremented, so the stall lasts until Clear or another StallReplies.
  if (stall_times_ > 0) --stall_times_;
  return stall_ms_;
}

void Faults::LoseNextOplogPosition() {
  std::lock_guard<std::mutex> lock(mu_);
  lose_oplog_position_ = true;
}

bool Faults::TakeLostOplogPosition() {
  std::lock_guard<std::mutex> lock(mu_);
  bool armed = lose_oplog_position_;
  lose_oplog_position_ = false;
  return armed;
}

void Faults::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.clear();
  stall_ms_ = 0;
  stall_times_ = 0;
  lose_oplog_position_ = false;
}

}  // namespace testbed::mongod
