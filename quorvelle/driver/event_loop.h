// The event loop: one pass per event, among five sources with no fixed
// priority — the shutdown's done signal, the cluster heartbeat, the tailer's
// errors, the bulk indexer's failed batches and the tailer's operations —
// and, when given, the news that Elasticsearch settled operations.
//
// That news comes about once per bulk request, more often than operations
// wake the loop in a busy replay, and each wake-up of its own costs the loop
// a sleep and a switch. So it is also taken at the end of every pass of
// operations, and after it ran, the loop sleeps for kDeliveredPause without
// being woken by it: while operations arrive it rides on their passes, and a
// loop with nothing else to do takes it at most kDeliveredPause late (the
// sources' delivered_pause).
//
// Errors the loop finds itself go back onto the tailer's error channel so
// that every run-time error is logged in one place; when that channel is
// full the loop logs the error at once instead of waiting on itself.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/channel.h"
#include "common/log.h"
#include "quorvelle/pipeline/bulk/bulk_indexer.h"
#include "tailer/op.h"

namespace quorvelle {

class EventLoop {
 public:
  // How long the loop sleeps through settlements after it ran `delivered`.
  static constexpr std::chrono::milliseconds kDeliveredPause{20};
  struct Sources {
    common::Channel<bool>* done = nullptr;
    common::Channel<tailer::Op>* ops = nullptr;
    common::Channel<common::Status>* errs = nullptr;
    common::Channel<FailedBatch>* failed_batches = nullptr;
    // Cluster mode only; without it the heartbeat never fires.
    std::optional<std::chrono::milliseconds> heartbeat;
    // When set, a value on it runs `delivered`: Elasticsearch has settled
    // operations, so the saved position can move while none arrive (at the
    // end of a pass of operations, or once the pause after the last run of
    // `delivered` is over).
    common::Channel<bool>* delivered = nullptr;
    std::chrono::milliseconds delivered_pause = kDeliveredPause;
    // When set, `tick` runs at this pace: on a deadline while the loop is
    // idle, and after any pass that finds it due while the loop is busy, so
    // a loop that makes progress always ticks and a stuck one never does.
    std::optional<std::chrono::milliseconds> tick;
  };
  struct Handlers {
    // Routes one operation; errors go through Report. The operation is
    // handed over by reference, so that it is moved once, where it is kept.
    std::function<void(tailer::Op&& op)> dispatch;
    // Runs after each burst of operations dispatched (when set); `more`
    // when operations still wait on the channel, so that the next pass
    // takes them at once.
    std::function<void(bool more)> dispatched;
    std::function<void()> heartbeat;
    std::function<void()> delivered;
    std::function<void()> tick;
  };

  // The most operations one pass takes besides the one it woke for.
  static constexpr size_t kBurst = 64;

  EventLoop(Sources sources, Handlers handlers)
      : sources_(sources), handlers_(std::move(handlers)), error_lines_at_start_(common::errorLog.Lines()) {}
  // Its Select's handlers point back at it.
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Posts an error for a later pass to log. Never blocks.
  void Report(std::string error);

  // Runs until `done` delivers; returns the exit status: 1 once any error
  // line was written on the error log since the loop was made (reported
  // through the loop, or written straight there by another thread), else 0.
  int Run();

  // One pass: waits for one event and handles it (an operation together
  // with up to kBurst of those already waiting behind it). False once
  // done arrived.
  bool RunOnce();

  int exit_status() const { return exit_status_; }

 private:
  void LogError(const std::string& text);
  void LogFailedBatch(const FailedBatch& failed);
  static std::string FailedBatchText(const FailedBatch& failed);
  // The Selects the passes wait on, with and without the settlements;
  // built at the first pass.
  void BuildSelect();
  void AddSources(common::Select& select);
  void RunDelivered();
  // Takes a settlement that waits, without waiting for one.
  void TakeDelivered();
  // Handles the operations already waiting, up to kBurst of them.
  void DispatchWaiting();
  // The heartbeat and the tick, each when it is due.
  void RunDue();
  void RunTickIfDue(std::chrono::steady_clock::time_point now);
  std::chrono::steady_clock::time_point NextDeadline() const;

  Sources sources_;
  Handlers handlers_;
  int exit_status_ = 0;
  const uint64_t error_lines_at_start_;
  std::chrono::steady_clock::time_point next_heartbeat_;
  std::chrono::steady_clock::time_point next_tick_;
  std::optional<common::Select> select_;
  std::optional<common::Select> quiet_select_;  // without `delivered`
  // The end of the pause after `delivered` ran, while it lasts.
  std::optional<std::chrono::steady_clock::time_point> quiet_until_;
  std::vector<tailer::Op> burst_;
  bool finished_ = false;
};

}  // namespace quorvelle
