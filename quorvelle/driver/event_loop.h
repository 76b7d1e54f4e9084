// The event loop: one pass per event, among five sources with no fixed
// priority — the shutdown's done signal, the cluster heartbeat, the tailer's
// errors, the bulk indexer's failed batches and the tailer's operations —
// and, when given, the news that Elasticsearch settled operations.
//
// Errors the loop finds itself go back onto the tailer's error channel so
// that every run-time error is logged in one place; when that channel is
// full the loop logs the error at once instead of waiting on itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/channel.h"
#include "quorvelle/pipeline/bulk/bulk_indexer.h"
#include "tailer/op.h"

namespace quorvelle {

// Lets the shutdown task end the handling of operations before it flushes:
// once Close has seen the handler finish, no operation is being handled and
// none will be, so everything handled is already queued in the bulk indexer
// and later operations are dropped unsaved. The loop keeps taking
// operations from the tailer.
class DispatchGate {
 public:
  // Runs `handle` unless the gate is closed, then records `ts` as taken.
  void Pass(tailer::MongoTimestamp ts, const std::function<void()>& handle);
  // Thread-safe. Closes the gate and waits at most `limit` for an operation
  // being handled; false when it is still being handled (a handler stuck on
  // a full indexer must not hold up the shutdown that releases it).
  bool Close(std::chrono::milliseconds limit);
  bool Closed() const { return closed_.load(); }
  // The timestamp of the operation taken last (handled or dropped).
  tailer::MongoTimestamp LastTaken() const { return last_taken_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  bool handling_ = false;
  std::atomic<bool> closed_{false};
  std::atomic<tailer::MongoTimestamp> last_taken_{0};
};

class EventLoop {
 public:
  struct Sources {
    common::Channel<bool>* done = nullptr;
    common::Channel<tailer::Op>* ops = nullptr;
    common::Channel<common::Status>* errs = nullptr;
    common::Channel<FailedBatch>* failed_batches = nullptr;
    // Cluster mode only; without it the heartbeat never fires.
    std::optional<std::chrono::milliseconds> heartbeat;
    // Every operation passes it when set.
    DispatchGate* gate = nullptr;
    // When set, a value on it runs `delivered`: Elasticsearch has settled
    // operations, so the saved position can move while none arrive.
    common::Channel<bool>* delivered = nullptr;
  };
  struct Handlers {
    // Routes one operation; errors go through Report.
    std::function<void(tailer::Op op)> dispatch;
    std::function<void()> heartbeat;
    std::function<void()> delivered;
  };

  EventLoop(Sources sources, Handlers handlers) : sources_(sources), handlers_(std::move(handlers)) {}
  // Its Select's handlers point back at it.
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Posts an error for a later pass to log. Never blocks.
  void Report(std::string error);

  // Runs until `done` delivers; returns the exit status.
  int Run();

  // One pass: waits for one event and handles it. False once done arrived.
  bool RunOnce();

  int exit_status() const { return exit_status_; }

 private:
  void LogError(const std::string& text);
  // The one Select every pass waits on; built at the first pass.
  void BuildSelect();

  Sources sources_;
  Handlers handlers_;
  int exit_status_ = 0;
  std::chrono::steady_clock::time_point next_heartbeat_;
  std::optional<common::Select> select_;
  bool finished_ = false;
};

}  // namespace quorvelle
