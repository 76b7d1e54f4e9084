/*
 * Runs operations' handlers until the gate is closed; closing turns later operations away and
 * waits, within a limit, for a running handler.
 */
#include "quorvelle/driver/dispatch_gate.h"

namespace quorvelle {

void DispatchGate::Pass(tailer::MongoTimestamp ts, const std::function<void()>& handle) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_.load()) {
      last_taken_.store(ts);
      return;
    }
    handling_ = true;
  }
  // Runs without the lock, so Close can shut the gate meanwhile.
  handle();
  {
    std::lock_guard<std::mutex> lock(mu_);
    handling_ = false;
  }
  idle_.notify_all();
  last_taken_.store(ts);
}

bool DispatchGate::Close(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  closed_.store(true);
  // False if the handler outlasts the limit; the gate stays closed either way.
  return idle_.wait_for(lock, limit, [this] { return !handling_; });
}

}  // namespace quorvelle
