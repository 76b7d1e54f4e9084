// The event loop: one pass per event, among five sources with no fixed
// priority — the shutdown's done signal, the cluster heartbeat, the tailer's
// errors, the bulk indexer's failed batches and the tailer's operations.
//
// Errors the loop finds itself go back onto the tailer's error channel so
// that every run-time error is logged in one place; when that channel is
// full the loop logs the error at once instead of waiting on itself.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/channel.h"
#include "quorvelle/pipeline/bulk_indexer.h"
#include "tailer/op.h"

namespace quorvelle {

// Lets the shutdown task end the handling of operations before it flushes:
// once Close has returned no operation is being handled and none will be, so
// everything handled is already queued in the bulk indexer, and the
// positions of later operations are never saved. The loop keeps taking
// operations from the tailer and drops them.
class DispatchGate {
 public:
  // Runs `handle` unless the gate is closed, then records `ts` as taken.
  void Pass(tailer::MongoTimestamp ts, const std::function<void()>& handle);
  // Thread-safe; waits while an operation is being handled.
  void Close();
  // The timestamp of the operation taken last (handled or dropped).
  tailer::MongoTimestamp LastTaken() const { return last_taken_.load(); }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::atomic<tailer::MongoTimestamp> last_taken_{0};
};

class EventLoop {
 public:
  struct Sources {
    common::Channel<bool>* done = nullptr;
    common::Channel<tailer::Op>* ops = nullptr;
    common::Channel<tailer::Error>* errs = nullptr;
    common::Channel<FailedBatch>* failed_batches = nullptr;
    // Cluster mode only; without it the heartbeat never fires.
    std::optional<std::chrono::milliseconds> heartbeat;
    // Every operation passes it when set.
    DispatchGate* gate = nullptr;
  };
  struct Handlers {
    // Routes one operation; errors go through Report.
    std::function<void(tailer::Op op)> dispatch;
    std::function<void()> heartbeat;
  };

  EventLoop(Sources sources, Handlers handlers) : sources_(sources), handlers_(std::move(handlers)) {}

  // Posts an error for a later pass to log. Never blocks.
  void Report(std::string error);

  // Runs until `done` delivers; returns the exit status.
  int Run();

  // One pass: waits for one event and handles it. False once done arrived.
  bool RunOnce();

  int exit_status() const { return exit_status_; }

 private:
  void LogError(const std::string& text);

  Sources sources_;
  Handlers handlers_;
  int exit_status_ = 0;
  std::chrono::steady_clock::time_point next_heartbeat_;
  bool heartbeat_started_ = false;
};

}  // namespace quorvelle
