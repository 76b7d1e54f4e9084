// A one-value mailbox from the caller's thread to the tailing task: the
// pause, resume and seek signals.
//
// Contract:
//  - Post waits while the slot holds a value, until the reader has taken it.
//  - Once Close() has run (the tailing task ended, or the tailer is being
//    destroyed) nobody will read again: Post returns at once without storing,
//    and WaitTake returns none, so no caller ever waits on a dead reader.
//  - Safe for one writer and one reader on different threads. TryTake on an
//    empty slot takes no lock (the tailing task asks after every entry); a
//    value posted meanwhile is found by the next TryTake.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace tailer {

template <class T>
class ControlSlot {
 public:
  ControlSlot() = default;
  ControlSlot(const ControlSlot&) = delete;
  ControlSlot& operator=(const ControlSlot&) = delete;

  // True when the value was stored; false when the slot is closed.
  bool Post(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return closed_ || !value_.has_value(); });
    if (closed_) return false;
    value_ = std::move(value);
    held_.store(true, std::memory_order_release);
    changed_.notify_all();
    return true;
  }

  std::optional<T> TryTake() {
    if (!held_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard<std::mutex> lock(mu_);
    return TakeLocked();
  }

  // Waits for a value; none once the slot is closed.
  std::optional<T> WaitTake() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return closed_ || value_.has_value(); });
    if (closed_) return std::nullopt;
    return TakeLocked();
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    value_.reset();
    held_.store(false, std::memory_order_release);
    changed_.notify_all();
  }

  bool Holds() const {
    std::lock_guard<std::mutex> lock(mu_);
    return value_.has_value();
  }

 private:
  std::optional<T> TakeLocked() {
    std::optional<T> out = std::exchange(value_, std::nullopt);
    held_.store(false, std::memory_order_release);
    if (out) changed_.notify_all();
    return out;
  }

  mutable std::mutex mu_;
  // Whether value_ holds a value; written under mu_, read without it.
  std::atomic<bool> held_{false};
  std::condition_variable changed_;
  std::optional<T> value_;
  bool closed_ = false;
};

}  // namespace tailer
