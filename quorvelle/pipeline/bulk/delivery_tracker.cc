#include "quorvelle/pipeline/bulk/delivery_tracker.h"

#include <algorithm>
#include <iterator>

namespace quorvelle {

std::pair<DeliveryTracker::Entries::iterator, DeliveryTracker::Entries::iterator>
DeliveryTracker::CandidatesLocked(tailer::MongoTimestamp ts) {
  if (!in_order_) return {entries_.begin(), entries_.end()};
  auto first = std::lower_bound(entries_.begin(), entries_.end(), ts,
                                [](const Entry& e, tailer::MongoTimestamp t) { return e.ts < t; });
  auto last =
      std::upper_bound(first, entries_.end(), ts, [](tailer::MongoTimestamp t, const Entry& e) { return t < e.ts; });
  return {first, last};
}

DeliveryTracker::Entries::iterator DeliveryTracker::OldestOpenLocked(tailer::MongoTimestamp ts) {
  auto [first, last] = CandidatesLocked(ts);
  if (!in_order_) {
    auto e = std::find_if(first, last, [ts](const Entry& entry) { return entry.ts == ts && entry.open; });
    return e == last ? entries_.end() : e;
  }
  // Finish closes (or removes) the oldest open entry of its timestamp and
  // Begin adds open ones after it, so a timestamp's closed entries all come
  // before its open ones: a transaction of many operations is not walked
  // from its start for each one.
  auto e = std::partition_point(first, last, [](const Entry& entry) { return !entry.open; });
  return e == last ? entries_.end() : e;
}

void DeliveryTracker::BecameDoneLocked() { --undone_; }

tailer::MongoTimestamp DeliveryTracker::PositionOf(const Entry& entry) {
  return entry.hold_below != 0 && entry.hold_below <= entry.ts ? entry.hold_below - 1 : entry.ts;
}

void DeliveryTracker::BeginLocked(tailer::MongoTimestamp ts, tailer::MongoTimestamp hold_below, bool more_follow) {
  if (!entries_.empty() && ts < entries_.back().ts) in_order_ = false;
  entries_.push_back(Entry{ts, hold_below, 0, true, more_follow});
  ++undone_;
}

void DeliveryTracker::Begin(tailer::MongoTimestamp ts, tailer::MongoTimestamp hold_below, bool more_follow) {
  std::lock_guard<std::mutex> lock(mu_);
  BeginLocked(ts, hold_below, more_follow);
}

void DeliveryTracker::BeginMany(std::span<const Begun> run) {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Begun& b : run) BeginLocked(b.ts, b.hold_below, b.more_follow);
}

void DeliveryTracker::ActionQueued(tailer::MongoTimestamp ts) {
  std::lock_guard<std::mutex> lock(mu_);
  auto e = OldestOpenLocked(ts);
  if (e != entries_.end()) ++e->outstanding;
}

bool DeliveryTracker::FinishLocked(tailer::MongoTimestamp ts, int actions, bool handed_on, size_t* next) {
  Entries::iterator e = entries_.end();
  // Runs finish in Begin order, so the entry after the one finished last
  // is most often the one: it is taken when it is its timestamp's oldest
  // open entry (open, and the entry before it of another timestamp or
  // closed, since a timestamp's closed entries come before its open ones).
  if (next && in_order_ && *next < entries_.size()) {
    Entries::iterator hinted = entries_.begin() + static_cast<std::ptrdiff_t>(*next);
    if (hinted->ts == ts && hinted->open &&
        (hinted == entries_.begin() || std::prev(hinted)->ts != ts || !std::prev(hinted)->open))
      e = hinted;
  }
  if (e == entries_.end()) e = OldestOpenLocked(ts);
  if (e == entries_.end()) return false;
  const size_t at = static_cast<size_t>(e - entries_.begin());
  e->outstanding += actions;
  if (!handed_on) {
    // Whatever it queued may still be settled later; it then finds no entry.
    // The last operation of an entry hands that role to the one before, or,
    // when that one was passed over already, owes its position.
    if (!e->more_follow && e != entries_.begin() && std::prev(e)->ts == ts) std::prev(e)->more_follow = false;
    if (!e->more_follow && e == entries_.begin() && passed_over_ && passed_over_->ts == ts) {
      owed_position_ = PositionOf(*passed_over_);
      passed_over_.reset();
    }
    entries_.erase(e);
    if (entries_.empty()) in_order_ = true;
    BecameDoneLocked();
    if (next) *next = at;
    return true;
  }
  e->open = false;
  if (next) *next = at + 1;
  if (e->outstanding != 0) return false;
  BecameDoneLocked();
  return true;
}

void DeliveryTracker::Finish(tailer::MongoTimestamp ts, bool handed_on) {
  std::lock_guard<std::mutex> lock(mu_);
  FinishLocked(ts, 0, handed_on, nullptr);
}

bool DeliveryTracker::FinishMany(std::span<const Finished> run) {
  std::lock_guard<std::mutex> lock(mu_);
  bool moved = false;
  size_t next = 0;  // the first is searched for unless it is the oldest
  for (const Finished& f : run) moved = FinishLocked(f.ts, f.actions, f.handed_on, &next) || moved;
  return moved;
}

void DeliveryTracker::ActionsDone(const std::vector<tailer::MongoTimestamp>& timestamps) {
  if (timestamps.empty()) return;
  bool first, wake = false;
  {
    std::lock_guard<std::mutex> lock(settled_mu_);
    first = settled_.empty();
    settled_.insert(settled_.end(), timestamps.begin(), timestamps.end());
    settled_waiting_.store(true, std::memory_order_relaxed);
    if (!woken_ && (!blocker_ || std::find(timestamps.begin(), timestamps.end(), *blocker_) != timestamps.end())) {
      woken_ = true;
      wake = true;
    }
  }
  if (first) settled_arrived_.notify_all();
  if (wake) {
    bool value = true;
    progress_.TrySend(value);
  }
}

void DeliveryTracker::ApplySettledLocked(bool saving) {
  if (!settled_waiting_.load(std::memory_order_relaxed)) return;
  {
    std::lock_guard<std::mutex> lock(settled_mu_);
    applying_.swap(settled_);
    settled_waiting_.store(false, std::memory_order_relaxed);
    // SavePosition names the blocker afresh once it has applied these;
    // any other caller may have made the blocker done: until the next
    // save, every settlement wakes the loop.
    woken_ = false;
    if (!saving) blocker_.reset();
  }
  // Each to the oldest entry of its timestamp still owed an action: the
  // older operation's action was queued first. A run of one timestamp's
  // settlements (a transaction's, in one bulk answer) searches on from
  // where the one before it ended: the entries before that were owed
  // nothing then, and nothing is queued meanwhile.
  // Settlements mostly come in the order their operations began, so the
  // entry after the one found last is tried before any search: an entry
  // of a timestamp above the last found one's, right after it, is the
  // oldest of its timestamp.
  auto owed = [](const Entry& entry, tailer::MongoTimestamp ts) { return entry.ts == ts && entry.outstanding > 0; };
  Entries::iterator found = entries_.end();
  for (tailer::MongoTimestamp ts : applying_) {
    Entries::iterator e = entries_.end();
    if (in_order_ && found != entries_.end() && found->ts <= ts) {
      if (owed(*found, ts))
        e = found;
      else if (std::next(found) != entries_.end() && owed(*std::next(found), ts))
        e = std::next(found);
    }
    if (e == entries_.end()) {
      auto [first, last] = CandidatesLocked(ts);
      if (found != entries_.end() && found->ts == ts) first = found;
      e = std::find_if(first, last, [&](const Entry& entry) { return owed(entry, ts); });
      if (e == last) continue;  // its operation was not handed on
    }
    found = e;
    if (--e->outstanding == 0 && !e->open) BecameDoneLocked();
  }
  applying_.clear();  // keeps its room for the next swap
}

std::optional<tailer::MongoTimestamp> DeliveryTracker::SavePosition() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<tailer::MongoTimestamp> position = std::exchange(owed_position_, std::nullopt);
  do {
    ApplySettledLocked(true);
    while (!entries_.empty() && entries_.front().done()) {
      const Entry done = entries_.front();
      entries_.pop_front();
      // Operations of the same entry still to come hold its position back.
      if (done.more_follow) {
        passed_over_ = done;
        continue;
      }
      passed_over_.reset();
      position = PositionOf(done);
    }
    if (entries_.empty()) in_order_ = true;
  } while (NameBlockerLocked());
  return position;
}

bool DeliveryTracker::NameBlockerLocked() {
  std::lock_guard<std::mutex> lock(settled_mu_);
  if (entries_.empty()) {
    blocker_.reset();
    return false;
  }
  blocker_ = entries_.front().ts;
  // A settlement of the blocker that came in since the swap saw the old
  // blocker and woke nobody: it is taken now.
  return !woken_ && std::find(settled_.begin(), settled_.end(), *blocker_) != settled_.end();
}

bool DeliveryTracker::WaitAllDone(const std::function<bool()>& give_up, std::chrono::milliseconds poll) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ApplySettledLocked(false);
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
