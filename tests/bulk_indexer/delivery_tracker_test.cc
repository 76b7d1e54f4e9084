#include "quorvelle/pipeline/bulk/delivery_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quorvelle::DeliveryTracker;
using tailer::MongoTimestamp;

// One step on the tracker, then what SavePosition answers (0: nothing).
struct Step {
  // 'm' Begin of an operation with more of its entry to follow, 'h' Begin
  // holding below ts[1],
  char what;  // 'b' Begin, 'q' ActionQueued, 'f' Finish handed on, 'x' Finish not handed on, 'd' ActionsDone
  // Steps use ts[0] alone, except 'h', which also reads ts[1], and 'd', which settles the whole
  // list in one call.
  std::vector<MongoTimestamp> ts;
  // An empty answer is compared as 0, so the timestamps in the table start at 1 to stay distinct
  // from it.
  MongoTimestamp position;
};
struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(DeliveryTracker, SavesOnlyWhatEverythingBeforeItReached) {
  const std::vector<Case> cases = {
      {"a queued action holds its operation until it is settled",
       {{'b', {1}, 0}, {'q', {1}, 0}, {'f', {1}, 0}, {'d', {1}, 1}}},
      {"an operation with nothing to send is done when its handler returns", {{'b', {1}, 0}, {'f', {1}, 1}}},
      {"later batches settled first wait for the earlier one",
       {{'b', {1}, 0},
        {'q', {1}, 0},
        {'f', {1}, 0},
        {'b', {2}, 0},
        {'q', {2}, 0},
        {'f', {2}, 0},
        {'b', {3}, 0},
        {'q', {3}, 0},
        {'f', {3}, 0},
        {'d', {3}, 0},
        {'d', {2}, 0},
        {'d', {1}, 3}}},
      {"a settled action before its handler returned still waits for it",
       {{'b', {1}, 0}, {'q', {1}, 0}, {'d', {1}, 0}, {'f', {1}, 1}}},
      {"an operation not handed on is passed over but never saved itself",
       {{'b', {1}, 0},
        {'q', {1}, 0},
        {'f', {1}, 0},
        {'b', {2}, 0},
        {'x', {2}, 0},
        {'d', {1}, 1},
        {'b', {3}, 0},
        {'x', {3}, 0},
        {'b', {4}, 0},
        {'f', {4}, 4}}},
      {"an action never settled holds everything after it back",
       {{'b', {1}, 0}, {'q', {1}, 0}, {'f', {1}, 0}, {'b', {2}, 0}, {'f', {2}, 0}, {'b', {3}, 0}, {'f', {3}, 0}}},
      {"the position moves only once for the same progress",
       {{'b', {1}, 0}, {'f', {1}, 1}, {'b', {2}, 0}, {'q', {2}, 0}, {'f', {2}, 0}, {'d', {9}, 0}, {'d', {2}, 2}}},
      {"an operation with two actions needs both",
       {{'b', {1}, 0}, {'q', {1}, 0}, {'q', {1}, 0}, {'f', {1}, 0}, {'d', {1}, 0}, {'d', {1}, 1}}},
      {"timestamps that go back (a seek) are followed in the order begun",
       {{'b', {10}, 0},
        {'q', {10}, 0},
        {'f', {10}, 0},
        {'b', {5}, 0},
        {'q', {5}, 0},
        {'f', {5}, 0},
        {'d', {5}, 0},
        {'d', {10}, 5}}},
      {"operations of one entry: the position waits for the last, even if the first settles before it began",
       {{'m', {5}, 0},
        {'q', {5}, 0},
        {'f', {5}, 0},
        {'d', {5}, 0},
        {'b', {5}, 0},
        {'q', {5}, 0},
        {'f', {5}, 0},
        {'d', {5}, 5}}},
      {"the last operation of an entry not handed on: the one before it ends the entry",
       {{'m', {5}, 0}, {'q', {5}, 0}, {'f', {5}, 0}, {'b', {5}, 0}, {'x', {5}, 0}, {'d', {5}, 5}}},
      {"the last operation of an entry not handed on ends it even after the one before it was passed over",
       {{'b', {1}, 0}, {'f', {1}, 1}, {'m', {5}, 0}, {'q', {5}, 0}, {'f', {5}, 0}, {'d', {5}, 0}, {'b', {5}, 0},
        {'x', {5}, 5}}},
      {"an operation handed on while a transaction is open saves just below the transaction's start",
       {{'h', {7, 4}, 0}, {'f', {7}, 3}, {'b', {9}, 0}, {'f', {9}, 9}}},
      {"a transaction's operations settled in calls of several, the one with two actions among them",
       {{'m', {5}, 0},
        {'q', {5}, 0},
        {'q', {5}, 0},
        {'f', {5}, 0},
        {'m', {5}, 0},
        {'x', {5}, 0},
        {'m', {5}, 0},
        {'q', {5}, 0},
        {'f', {5}, 0},
        {'b', {5}, 0},
        {'q', {5}, 0},
        {'f', {5}, 0},
        {'b', {6}, 0},
        {'q', {6}, 0},
        {'f', {6}, 0},
        {'d', {5, 5, 6}, 0},
        {'d', {5, 5}, 6}}},
      {"an operation not handed on between others still owed changes nothing for them",
       {{'b', {1}, 0},
        {'q', {1}, 0},
        {'f', {1}, 0},
        {'b', {2}, 0},
        {'q', {2}, 0},
        {'b', {3}, 0},
        {'x', {3}, 0},
        {'f', {2}, 0},
        {'b', {4}, 0},
        {'q', {4}, 0},
        {'f', {4}, 0},
        {'d', {4}, 0},
        {'d', {2}, 0},
        {'d', {1}, 4}}},
      {"settlements of a shared timestamp fill its operations from the oldest",
       {{'m', {5}, 0},
        {'q', {5}, 0},
        {'q', {5}, 0},
        {'f', {5}, 0},
        {'b', {5}, 0},
        {'q', {5}, 0},
        {'f', {5}, 0},
        {'b', {6}, 0},
        {'f', {6}, 0},
        {'d', {5, 5}, 0},
        {'d', {5}, 6}}},
      {"one call settles a whole batch",
       {{'b', {1}, 0}, {'q', {1}, 0}, {'f', {1}, 0}, {'b', {2}, 0}, {'q', {2}, 0}, {'f', {2}, 0}, {'d', {1, 2}, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryTracker tracker;
    int n = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(++n));
      switch (step.what) {
        case 'b': tracker.Begin(step.ts[0]); break;
        case 'm': tracker.Begin(step.ts[0], 0, true); break;
        case 'h': tracker.Begin(step.ts[0], step.ts[1]); break;
        case 'q': tracker.ActionQueued(step.ts[0]); break;
        case 'f': tracker.Finish(step.ts[0], true); break;
        case 'x': tracker.Finish(step.ts[0], false); break;
        case 'd': tracker.ActionsDone(step.ts); break;
      }
      EXPECT_EQ(tracker.SavePosition().value_or(0), step.position);
    }
  }
}

// What the tracker answers, worked out the plain way: every lookup walks
// the entries from the oldest.
class PlainTracker {
 public:
  void Begin(MongoTimestamp ts, MongoTimestamp hold_below, bool more_follow) {
    entries_.push_back({ts, hold_below, 0, true, more_follow});
  }
  void Finish(MongoTimestamp ts, int actions, bool handed_on) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      Entry& e = entries_[i];
      if (e.ts != ts || !e.open) continue;
      e.outstanding += actions;
      if (handed_on) {
        e.open = false;
      } else {
        if (!e.more_follow && i > 0 && entries_[i - 1].ts == ts) entries_[i - 1].more_follow = false;
        if (!e.more_follow && i == 0 && passed_over_ && passed_over_->ts == ts) {
          owed_ = PositionOf(*passed_over_);
          passed_over_.reset();
        }
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      return;
    }
  }
  void Done(MongoTimestamp ts) {
    for (Entry& e : entries_) {
      if (e.ts == ts && e.outstanding > 0) {
        --e.outstanding;
        return;
      }
    }
  }
  MongoTimestamp Save() {
    MongoTimestamp position = std::exchange(owed_, 0);
    while (!entries_.empty() && !entries_.front().open && entries_.front().outstanding == 0) {
      const Entry e = entries_.front();
      entries_.erase(entries_.begin());
      if (e.more_follow) {
        passed_over_ = e;
      } else {
        passed_over_.reset();
        position = PositionOf(e);
      }
    }
    return position;
  }

 private:
  struct Entry {
    MongoTimestamp ts, hold_below;
    int outstanding;
    bool open, more_follow;
  };
  static MongoTimestamp PositionOf(const Entry& e) {
    return e.hold_below != 0 && e.hold_below <= e.ts ? e.hold_below - 1 : e.ts;
  }
  std::vector<Entry> entries_;
  std::optional<Entry> passed_over_;
  MongoTimestamp owed_ = 0;
};

// Operations begun and finished in runs (BeginMany, FinishMany) on both
// trackers: several to a timestamp, some not handed on or holding below an
// open transaction, each queuing 0 to 2 actions.
struct RandomRuns {
  explicit RandomRuns(unsigned seed) : rng(seed) {}
  // Begins a run of entries, some of several operations.
  void Begin(DeliveryTracker& tracker, PlainTracker& plain) {
    std::vector<DeliveryTracker::Begun> run;
    for (int n = 1 + static_cast<int>(rng() % 6); n > 0; --n) {
      ++ts;
      const int ops = rng() % 4 == 0 ? 2 + static_cast<int>(rng() % 3) : 1;
      const MongoTimestamp hold = rng() % 10 == 0 ? ts - 1 : 0;
      for (int k = 0; k < ops; ++k) run.push_back({ts, hold, k + 1 < ops});
    }
    tracker.BeginMany(run);
    for (const auto& b : run) {
      plain.Begin(b.ts, b.hold_below, b.more_follow);
      pending.push_back({b.ts, static_cast<int>(rng() % 3), rng() % 8 != 0});
    }
  }
  // Finishes a share of what is open, in Begin order; FinishMany's answer.
  bool Finish(DeliveryTracker& tracker, PlainTracker& plain) {
    const size_t finish = std::min(pending.size(), static_cast<size_t>(rng() % 12));
    const bool moved = tracker.FinishMany(std::span<const DeliveryTracker::Finished>(pending.data(), finish));
    for (size_t i = 0; i < finish; ++i) {
      plain.Finish(pending[i].ts, pending[i].actions, pending[i].handed_on);
      for (int a = 0; a < pending[i].actions; ++a) owed.push_back(pending[i].ts);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(finish));
    return moved;
  }

  std::minstd_rand rng;
  MongoTimestamp ts = 10;
  std::vector<DeliveryTracker::Finished> pending;  // begun: their handlers' outcomes
  std::vector<MongoTimestamp> owed;                // actions queued, not yet settled
};

// Their actions settled in bursts out of order: after every step the
// tracker saves what the plain walk does.
TEST(DeliveryTracker, RunsOfOperationsSaveWhatThePlainWalkSaves) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    RandomRuns runs(seed);
    DeliveryTracker tracker;
    PlainTracker plain;
    std::vector<MongoTimestamp>& owed = runs.owed;
    auto check = [&] { ASSERT_EQ(tracker.SavePosition().value_or(0), plain.Save()); };
    for (int round = 0; round < 300; ++round) {
      runs.Begin(tracker, plain);
      check();
      runs.Finish(tracker, plain);
      check();
      // Settle some of the owed actions, a few of them swapped.
      std::vector<MongoTimestamp> settled(owed.begin(), owed.begin() + std::min<size_t>(owed.size(), runs.rng() % 20));
      for (size_t i = 1; i < settled.size(); ++i)
        if (runs.rng() % 3 == 0) std::swap(settled[i - 1], settled[i]);
      owed.erase(owed.begin(), owed.begin() + static_cast<std::ptrdiff_t>(settled.size()));
      tracker.ActionsDone(settled);
      for (MongoTimestamp done : settled) plain.Done(done);
      check();
    }
  }
}

TEST(DeliveryTracker, ProgressWakesTheLoopForTheBlockersSettlementOncePerList) {
  DeliveryTracker tracker;
  for (MongoTimestamp ts : {1, 2}) {
    tracker.Begin(ts);
    tracker.ActionQueued(ts);
  }
  tracker.ActionQueued(1);
  tracker.FinishMany(std::vector<DeliveryTracker::Finished>{{1, 0, true}, {2, 0, true}});
  EXPECT_FALSE(tracker.Progress().TryReceive().has_value());
  // Before any save every settlement wakes; this one leaves 1 owing an
  // action, so the save finds nothing, and names 1 the blocker. The value
  // stays in the channel.
  tracker.ActionsDone({1});
  EXPECT_FALSE(tracker.SavePosition().has_value());
  EXPECT_TRUE(tracker.Progress().TryReceive().has_value());
  // A later operation's settlement cannot move the position: no wake.
  tracker.ActionsDone({2});
  EXPECT_FALSE(tracker.Progress().TryReceive().has_value());
  // The blocker's wakes, once for the list it joins.
  tracker.ActionsDone({1});
  tracker.ActionsDone({7});  // unknown: ignored, and never blocks on the full channel
  EXPECT_TRUE(tracker.Progress().TryReceive().has_value());
  EXPECT_FALSE(tracker.Progress().TryReceive().has_value());
  EXPECT_EQ(tracker.SavePosition(), 2);
  EXPECT_EQ(tracker.Tracked(), 0u);
}

// The loop saves only when Progress() wakes it or FinishMany says so: after
// every step it has saved what a save after every step would have, so no
// wake that mattered was left out. Settlements come from several senders
// at once, out of order, some of them while a wake is still unanswered.
TEST(DeliveryTracker, ALoopThatSavesOnlyWhenWokenMissesNoPosition) {
  for (unsigned seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    RandomRuns runs(seed);
    std::minstd_rand& rng = runs.rng;
    std::vector<MongoTimestamp>& owed = runs.owed;
    DeliveryTracker tracker;
    PlainTracker plain;
    MongoTimestamp saved = 0, expected = 0;
    // The loop answers a wake only some of the time before the next step.
    auto step = [&](bool told) {
      if (told || rng() % 3 != 0) {
        if (tracker.Progress().TryReceive().has_value()) told = true;
        if (told)
          if (std::optional<MongoTimestamp> p = tracker.SavePosition()) saved = *p;
      }
      if (MongoTimestamp p = plain.Save()) expected = p;
    };
    auto caught_up = [&] {
      if (tracker.Progress().TryReceive().has_value())
        if (std::optional<MongoTimestamp> p = tracker.SavePosition()) saved = *p;
      ASSERT_EQ(saved, expected);
    };
    for (int round = 0; round < 300; ++round) {
      runs.Begin(tracker, plain);
      step(false);
      step(runs.Finish(tracker, plain));
      ASSERT_NO_FATAL_FAILURE(caught_up());
      // Settle some owed actions, picked anywhere, in a few lists.
      for (int lists = static_cast<int>(rng() % 4); lists > 0 && !owed.empty(); --lists) {
        std::vector<MongoTimestamp> settled;
        for (int n = 1 + static_cast<int>(rng() % 14); n > 0 && !owed.empty(); --n) {
          const size_t at = rng() % 4 == 0 ? rng() % owed.size() : 0;
          settled.push_back(owed[at]);
          owed.erase(owed.begin() + static_cast<std::ptrdiff_t>(at));
        }
        tracker.ActionsDone(settled);
        for (MongoTimestamp done : settled) plain.Done(done);
        step(false);
      }
      ASSERT_NO_FATAL_FAILURE(caught_up());
    }
  }
}

TEST(DeliveryTracker, SettlementsFromSeveralSendersAreAllAppliedByTheNextSave) {
  constexpr MongoTimestamp kOps = 400;
  constexpr int kSenders = 4;
  DeliveryTracker tracker;
  for (MongoTimestamp ts = 1; ts <= kOps; ++ts) {
    tracker.Begin(ts);
    tracker.ActionQueued(ts);
    tracker.ActionQueued(ts);
    tracker.Finish(ts, true);
  }
  // Each sender answers every action of its share of the operations, in
  // batches of a bulk request's size, and nobody saves meanwhile.
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&tracker, s] {
      std::vector<MongoTimestamp> batch;
      for (MongoTimestamp ts = 1 + s; ts <= kOps; ts += kSenders) {
        // Each operation queued two actions, so its timestamp must appear twice; one entry settles
        // one action.
        batch.insert(batch.end(), {ts, ts});
        if (batch.size() >= 14) {
          tracker.ActionsDone(batch);
          batch.clear();
        }
      }
      // A sender has 100 operations, 7 to a batch, so 2 are left after 14 batches. Without this
      // call the position would stop at 392, just before sender 0's operation 393.
      tracker.ActionsDone(batch);
    });
  }
  // Joining first ensures that every settlement has been handed in before the single save below.
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(tracker.SavePosition(), kOps);
  EXPECT_EQ(tracker.Tracked(), 0u);
}

TEST(DeliveryTracker, WaitAllDoneEndsWhenSettledOrWhenGivenUp) {
  DeliveryTracker tracker;
  // With nothing tracked the wait succeeds at once, even without a give-up function.
  EXPECT_TRUE(tracker.WaitAllDone(nullptr));
  tracker.Begin(1);
  tracker.ActionQueued(1);
  tracker.Finish(1, true);
  std::thread settler([&] {
    std::this_thread::sleep_for(20ms);
    tracker.ActionsDone({1});
  });
  // The settlement itself ends the wait, long before the poll would.
  constexpr auto kPoll = 20s;
  const auto started = std::chrono::steady_clock::now();
  // Nobody calls SavePosition here, so the wait has to take in the settlement itself.
  EXPECT_TRUE(tracker.WaitAllDone([] { return false; }, kPoll));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPoll / 2);
  settler.join();

  // Operation 2 is never settled, so only giving up can end the second wait.
  tracker.Begin(2);
  tracker.ActionQueued(2);
  tracker.Finish(2, true);
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stopped = true;
  });
  // Setting the flag notifies nobody; the wait finds it at its next 5 ms poll and returns false
  // with operation 2 still open.
  EXPECT_FALSE(tracker.WaitAllDone([&] { return stopped.load(); }, 5ms));
  stopper.join();
}

}  // namespace
