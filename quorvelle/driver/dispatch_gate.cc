#include "quorvelle/driver/dispatch_gate.h"

namespace quorvelle {

// Enter and Close meet through two sequentially consistent flags, so that
// a hold takes no lock: Enter raises handling_ before it reads closed_,
// Close raises closed_ before it reads handling_, so at least one of them
// sees the other's flag. Leave, the same way, wakes a Close that may wait;
// the lock is taken only once the gate is closed.
bool DispatchGate::Enter() {
  handling_.store(true);
  if (!closed_.load()) return true;
  Leave();
  return false;
}

void DispatchGate::Leave() {
  handling_.store(false);
  if (closed_.load()) {
    // Close may be between its look at handling_ and its wait: the lock
    // keeps the wake-up from falling in between.
    std::lock_guard<std::mutex> lock(mu_);
    idle_.notify_all();
  }
}

bool DispatchGate::Close(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  closed_.store(true);
  return idle_.wait_for(lock, limit, [this] { return !handling_.load(); });
}

}  // namespace quorvelle
