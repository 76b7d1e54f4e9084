#include "quorvelle/driver/dispatch_gate.h"

namespace quorvelle {

// Pass and Close meet through two sequentially consistent flags, so that
// the loop takes no lock per operation: Pass raises handling_ before it
// reads closed_, Close raises closed_ before it reads handling_, so at
// least one of them sees the other's flag. The lock is taken only once the
// gate is closed, for the wake-up of a waiting Close.
void DispatchGate::Pass(tailer::MongoTimestamp ts, const std::function<void()>& handle) {
  handling_.store(true);
  if (!closed_.load()) handle();
  handling_.store(false);
  if (closed_.load()) {
    // Close may be between its look at handling_ and its wait: the lock
    // keeps the wake-up from falling in between.
    std::lock_guard<std::mutex> lock(mu_);
    idle_.notify_all();
  }
  last_taken_.store(ts);
}

bool DispatchGate::Close(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  closed_.store(true);
  return idle_.wait_for(lock, limit, [this] { return !handling_.load(); });
}

}  // namespace quorvelle
