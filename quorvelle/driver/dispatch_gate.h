// The dispatch gate, between the event loop and the handling of each
// operation.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tailer/op.h"

namespace quorvelle {

// Lets the shutdown task end the handling of operations before it flushes:
// once Close has seen the handler finish, no operation is being handled and
// none will be, so everything handled is already queued in the bulk indexer
// and later operations are dropped unsaved. The loop keeps taking
// operations from the tailer.
//
// The loop holds the gate over a run of operations (Enter, then Leave):
// Close then waits for the whole run, and the loop looks at Closed before
// each operation of it, so that the gate's cost is paid per run.
class DispatchGate {
 public:
  // Holds the gate for handling; false (nothing held) once it is closed.
  bool Enter();
  // Ends a hold that Enter answered true for.
  void Leave();
  // Records `ts` as taken, handled or not. For one thread (the loop's).
  void Taken(tailer::MongoTimestamp ts) { last_taken_.store(ts, std::memory_order_release); }
  // Thread-safe. Closes the gate and waits at most `limit` for an operation
  // being handled; false when it is still being handled (a handler stuck on
  // a full indexer must not hold up the shutdown that releases it).
  bool Close(std::chrono::milliseconds limit);
  bool Closed() const { return closed_.load(std::memory_order_relaxed); }
  // The timestamp of the operation taken last (handled or dropped).
  tailer::MongoTimestamp LastTaken() const { return last_taken_.load(); }

 private:
  std::mutex mu_;  // for Close's wait only
  std::condition_variable idle_;
  std::atomic<bool> handling_{false};
  std::atomic<bool> closed_{false};
  std::atomic<tailer::MongoTimestamp> last_taken_{0};
};

}  // namespace quorvelle
