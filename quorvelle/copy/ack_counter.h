// Counts the actions a copier hands to its bulk indexer and those
// Elasticsearch has settled (delivered, or refused for good and kept), so
// a batch's progress is saved only once every action of it is settled.
//
// Queued runs on the copier's thread, for a run of actions at once and
// before any of them can be settled; Settled on the indexer's senders;
// WaitAllSettled on the copier's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace quorvelle {

class AckCounter {
 public:
  void Queued(int64_t n) {
    std::lock_guard<std::mutex> lock(mu_);
    queued_ += n;
  }
  void Settled(int64_t n) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      settled_ += n;
    }
    cv_.notify_all();
  }
  // True once everything queued so far is settled; false when `give_up`
  // answers true (it is asked every 50 ms).
  bool WaitAllSettled(const std::function<bool()>& give_up) {
    std::unique_lock<std::mutex> lock(mu_);
    while (settled_ < queued_) {
      if (give_up()) return false;
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t queued_ = 0;
  int64_t settled_ = 0;
};

}  // namespace quorvelle
