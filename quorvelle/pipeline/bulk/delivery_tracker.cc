#include "quorvelle/pipeline/bulk/delivery_tracker.h"

#include <algorithm>
#include <iterator>

namespace quorvelle {

DeliveryTracker::Entries::iterator DeliveryTracker::FindLocked(tailer::MongoTimestamp ts, bool (*wanted)(const Entry&),
                                                               uint64_t* hint) {
  auto found = [&](Entries::iterator it) {
    *hint = front_number_ + static_cast<uint64_t>(it - entries_.begin()) + 1;
    return it;
  };
  if (in_order_ && *hint >= front_number_ && *hint - front_number_ < entries_.size()) {
    // In order, the hinted entry is the oldest of its timestamp when the
    // one before it has another.
    const auto it = entries_.begin() + static_cast<std::ptrdiff_t>(*hint - front_number_);
    if (it->ts == ts && wanted(*it) && (it == entries_.begin() || std::prev(it)->ts != ts)) return found(it);
  }
  auto first = entries_.begin(), last = entries_.end();
  if (in_order_) {
    first = std::lower_bound(entries_.begin(), entries_.end(), ts,
                             [](const Entry& e, tailer::MongoTimestamp t) { return e.ts < t; });
    last =
        std::upper_bound(first, entries_.end(), ts, [](tailer::MongoTimestamp t, const Entry& e) { return t < e.ts; });
  }
  for (auto it = first; it != last; ++it)
    if (it->ts == ts && wanted(*it)) return found(it);
  return entries_.end();
}

void DeliveryTracker::BecameDoneLocked() { --undone_; }

void DeliveryTracker::Begin(tailer::MongoTimestamp ts, tailer::MongoTimestamp hold_below, bool more_follow) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!entries_.empty() && ts < entries_.back().ts) in_order_ = false;
  entries_.push_back(Entry{ts, hold_below, 0, true, more_follow});
  ++undone_;
}

void DeliveryTracker::ActionQueued(tailer::MongoTimestamp ts) {
  std::lock_guard<std::mutex> lock(mu_);
  auto e = FindLocked(
      ts, [](const Entry& entry) { return entry.open; }, &handler_hint_);
  if (e == entries_.end()) return;
  ++e->outstanding;
  // The operation's Finish comes next.
  --handler_hint_;
}

void DeliveryTracker::Finish(tailer::MongoTimestamp ts, bool handed_on) {
  std::lock_guard<std::mutex> lock(mu_);
  auto e = FindLocked(
      ts, [](const Entry& entry) { return entry.open; }, &handler_hint_);
  if (e == entries_.end()) return;
  if (!handed_on) {
    // Whatever it queued may still be settled later; it then finds no entry.
    // The last operation of an entry hands that role to the one before.
    if (!e->more_follow && e != entries_.begin() && std::prev(e)->ts == ts) std::prev(e)->more_follow = false;
    entries_.erase(e);
    if (entries_.empty()) in_order_ = true;
    BecameDoneLocked();
    return;
  }
  e->open = false;
  if (e->outstanding == 0) BecameDoneLocked();
}

void DeliveryTracker::ActionsDone(const std::vector<tailer::MongoTimestamp>& timestamps) {
  if (timestamps.empty()) return;
  bool first;
  {
    std::lock_guard<std::mutex> lock(settled_mu_);
    first = settled_.empty();
    settled_.insert(settled_.end(), timestamps.begin(), timestamps.end());
    settled_waiting_.store(true, std::memory_order_relaxed);
  }
  // Later batches join a list the loop has already been told of.
  if (!first) return;
  settled_arrived_.notify_all();
  bool wake = true;
  progress_.TrySend(wake);
}

void DeliveryTracker::ApplySettledLocked() {
  if (!settled_waiting_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard<std::mutex> lock(settled_mu_);
    applying_.swap(settled_);
    settled_waiting_.store(false, std::memory_order_relaxed);
  }
  // Each to the oldest entry of its timestamp still owed an action: the
  // older operation's action was queued first.
  for (tailer::MongoTimestamp ts : applying_) {
    auto e = FindLocked(
        ts, [](const Entry& entry) { return entry.outstanding > 0; }, &settled_hint_);
    if (e == entries_.end()) continue;  // its operation was not handed on
    if (--e->outstanding == 0 && !e->open) BecameDoneLocked();
  }
  applying_.clear();  // keeps its room for the next swap
}

std::optional<tailer::MongoTimestamp> DeliveryTracker::SavePosition() {
  std::lock_guard<std::mutex> lock(mu_);
  ApplySettledLocked();
  std::optional<tailer::MongoTimestamp> position;
  while (!entries_.empty() && entries_.front().done()) {
    const Entry done = entries_.front();
    entries_.pop_front();
    ++front_number_;
    // Operations of the same entry still to come hold its position back.
    if (done.more_follow) continue;
    position = done.hold_below != 0 && done.hold_below <= done.ts ? done.hold_below - 1 : done.ts;
  }
  if (entries_.empty()) in_order_ = true;
  return position;
}

bool DeliveryTracker::WaitAllDone(const std::function<bool()>& give_up, std::chrono::milliseconds poll) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ApplySettledLocked();
      if (undone_ == 0) return true;
      if (give_up && give_up()) return false;
    }
    // Only a settlement can finish what is left (no handler runs meanwhile).
    std::unique_lock<std::mutex> lock(settled_mu_);
    settled_arrived_.wait_for(lock, poll, [&] { return !settled_.empty(); });
  }
}

size_t DeliveryTracker::Tracked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace quorvelle
