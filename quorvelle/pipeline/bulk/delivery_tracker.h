// Which oplog position may be saved: the operations the event loop hands on,
// in order, and whether Elasticsearch has settled each of them.
//
// Contract:
//  - The event loop calls Begin before a handler runs (so that no action of
//    the operation can be settled before the tracker knows it), the bulk
//    indexer reports each action it accepts for the operation
//    (ActionQueued), and the loop calls Finish when the handler returns.
//    A handler that did not hand the operation on (Finish with false)
//    leaves no trace: it is never saved and holds nothing back.
//  - An operation is done once its handler finished and every action it
//    queued has been settled (ActionsDone: acknowledged by Elasticsearch,
//    or refused for good and reported). Operations answered synchronously
//    (drops, ingest requests) or with nothing to send are done at Finish.
//  - SavePosition answers the highest timestamp T such that every
//    operation begun up to T (in Begin order) is done, each time that
//    moves; otherwise nothing. Several operations may share a timestamp
//    (the inner operations of one oplog entry): each but the last is begun
//    with `more_follow`, and T reaches their timestamp only once the last
//    is done too, so a restart after T never skips one of them. When the
//    last is not handed on, the one before it takes its place, even when
//    that one was already passed over (done while the last had not begun).
//  - An operation begun with `hold_below` (not 0) never lets the answer
//    reach that position: when it would be the answer, the answer is the
//    position just below it instead, so the entry at `hold_below` (the
//    start of a transaction still open) is read again by the next run.
//  - An action that is never settled (discarded at shutdown, given up on)
//    holds T back for good, so its operation and everything after it are
//    read again by the next run.
//  - Progress() receives a value (capacity 1, never blocking the sender)
//    when ActionsDone reports a settlement that may let SavePosition answer
//    further, so the loop can wake up and save while no new operation
//    arrives: one of the blocker's, the oldest operation SavePosition
//    found not done (or any, when it found none, or when WaitAllDone took
//    settlements in since). Settlements of later operations only wait for
//    the next save: they cannot move the position before the blocker is
//    done. One wake serves every settlement until the loop takes them in,
//    and the wake may find nothing new to save (the blocker still has
//    actions out, or a call in between already took the settlements into
//    account). Whatever else makes the blocker done (its Finish, or a
//    Finish that leaves no trace) is the caller's to act on (FinishMany
//    says when).
//  - Handlers may run after later operations were begun (on encoding
//    threads), but those of one timestamp run one at a time, in Begin
//    order: ActionQueued and Finish of a timestamp go to its oldest open
//    operation.
//  - Timestamps normally grow in Begin order; lookups stay correct (only
//    slower) when they do not, as after a cluster take-over seeks back.
//  - Every method is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/channel.h"
#include "tailer/op.h"

namespace quorvelle {

class DeliveryTracker {
 public:
  DeliveryTracker() = default;
  DeliveryTracker(const DeliveryTracker&) = delete;
  DeliveryTracker& operator=(const DeliveryTracker&) = delete;

  void Begin(tailer::MongoTimestamp ts, tailer::MongoTimestamp hold_below = 0, bool more_follow = false);
  // The operation `ts` queued one more action; unknown timestamps are
  // ignored.
  void ActionQueued(tailer::MongoTimestamp ts);
  void Finish(tailer::MongoTimestamp ts, bool handed_on);
  // Operations whose handlers ended, in Begin order: each counts its
  // actions queued and finishes as ActionQueued (`actions` times) and
  // Finish would, one after the other, under one hold of the lock. True
  // when SavePosition may answer further for them: one of them is done
  // already (it queued nothing, or its actions were settled) or left no
  // trace; false when each still waits for an action, whose settlement
  // will then wake Progress().
  struct Finished {
    tailer::MongoTimestamp ts = 0;
    int actions = 0;
    bool handed_on = false;
  };
  bool FinishMany(std::span<const Finished> run);
  // Begins operations in their order, as Begin would one by one.
  struct Begun {
    tailer::MongoTimestamp ts = 0;
    tailer::MongoTimestamp hold_below = 0;
    bool more_follow = false;
  };
  void BeginMany(std::span<const Begun> run);
  // One action of each listed operation was settled.
  void ActionsDone(const std::vector<tailer::MongoTimestamp>& timestamps);

  std::optional<tailer::MongoTimestamp> SavePosition();

  // Waits until every operation begun so far is done: true then, as soon
  // as the last settlement arrives. False as soon as `give_up` answers true
  // (asked at least every `poll`, with the tracker's lock held, so it must
  // not call the tracker). Call it while no handler is running: an open
  // operation is never done.
  bool WaitAllDone(const std::function<bool()>& give_up,
                   std::chrono::milliseconds poll = std::chrono::milliseconds(50));

  common::Channel<bool>& Progress() { return progress_; }

  // Operations begun and not yet passed by SavePosition.
  size_t Tracked() const;

 private:
  struct Entry {
    tailer::MongoTimestamp ts = 0;
    tailer::MongoTimestamp hold_below = 0;
    int outstanding = 0;       // actions queued and not yet settled
    bool open = true;          // the handler is still running
    bool more_follow = false;  // operations of the same entry follow
    bool done() const { return !open && outstanding == 0; }
  };

  using Entries = std::deque<Entry>;

  // Where the entries of `ts` lie: exactly they when the entries ascend,
  // else all of them (each to be checked). mu_ held.
  std::pair<Entries::iterator, Entries::iterator> CandidatesLocked(tailer::MongoTimestamp ts);
  // The oldest open entry of `ts`, or end(). mu_ held.
  Entries::iterator OldestOpenLocked(tailer::MongoTimestamp ts);
  void BecameDoneLocked();
  // The position an entry that ends its oplog entry lets SavePosition answer.
  static tailer::MongoTimestamp PositionOf(const Entry& entry);
  void BeginLocked(tailer::MongoTimestamp ts, tailer::MongoTimestamp hold_below, bool more_follow);
  // True when the operation became done or was removed. With `next`, the
  // place of the entry after the one finished, tried first by the next
  // call of a run (a hint only: any place is safe).
  bool FinishLocked(tailer::MongoTimestamp ts, int actions, bool handed_on, size_t* next);
  // Takes the settlements waiting in settled_ into the entries; `saving`
  // for SavePosition, which names the blocker afterwards. mu_ held.
  void ApplySettledLocked(bool saving);
  // Names the oldest entry left as the blocker; true when a settlement of
  // it has arrived since the settlements were taken in and woke nobody.
  // mu_ held.
  bool NameBlockerLocked();

  // The event loop's lock: its three calls per operation take it, the
  // senders never do, so a sender can never put the loop to sleep while it
  // searches the entries.
  mutable std::mutex mu_;
  Entries entries_;
  bool in_order_ = true;  // entries_ ascend by ts
  size_t undone_ = 0;
  // The entry SavePosition passed over last because more of its entry
  // followed, until it passes one that ends an entry; and the position it
  // owes once the last of that entry is not handed on.
  std::optional<Entry> passed_over_;
  std::optional<tailer::MongoTimestamp> owed_position_;
  std::vector<tailer::MongoTimestamp> applying_;  // settled_'s last contents, being applied

  // What the senders settled and the loop has not applied yet. They only
  // append here, under a lock held for the copy alone; the loop swaps the
  // list out (taking settled_mu_ inside mu_) in the calls whose answer
  // depends on it: SavePosition and WaitAllDone (settling never changes what
  // Tracked counts). Applying later is safe: an action is queued, raising
  // its entry's count, before it can be settled.
  // settled_waiting_ spares the loop settled_mu_ while nothing waits; it is
  // a hint only, but one that never hides a settlement whose ActionsDone
  // returned before the loop's call began.
  std::mutex settled_mu_;
  std::condition_variable settled_arrived_;  // settled_ became non-empty
  std::vector<tailer::MongoTimestamp> settled_;
  std::atomic<bool> settled_waiting_{false};  // settled_ is non-empty
  // Under settled_mu_: the timestamp of the oldest operation the last save
  // left not done (none: every settlement wakes), and whether Progress()
  // was given a value for settlements not yet taken in.
  std::optional<tailer::MongoTimestamp> blocker_;
  bool woken_ = false;

  common::Channel<bool> progress_{1};
};

}  // namespace quorvelle
