// The encoding threads: the per-document work of the event loop (the
// transform, the file content, the JSON and action lines) runs here, so
// that it spreads over the cores while the loop keeps ordering, dispatch,
// control and delivery tracking.
//
// Contract:
//  - Submit hands a job to the worker `key` picks (key modulo the workers):
//    jobs of one key run one after another, in the order submitted, on one
//    thread. The caller waits while that worker's queue is full; that wait
//    is the back-pressure of a busy (or blocked) encoder reaching the loop.
//  - AwaitTurn, called by a job, waits until every job submitted before it
//    has ended. The indexer calls it (through the daemon) just before it
//    queues an action, so actions reach the bulk indexer in the order their
//    operations were submitted, as with no workers, while their encoding
//    runs in parallel. The oldest job never waits, so this cannot deadlock:
//    a worker's jobs are in submission order.
//  - With no workers, Submit runs the job at once on the caller's thread:
//    everything stays on the event loop, and AwaitTurn does nothing.
//  - Idle waits until no job is queued or running, at most `limit`; false
//    when one still is (a job held by a full bulk indexer must not hold up
//    the shutdown that releases it).
//  - The destructor drops the jobs not yet begun and joins the threads: a
//    running job ends on its own (the bulk indexer it may wait on must be
//    stopped first).
//  - Submit and the destructor are for one thread (the loop's); Idle may be
//    called from any.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quorvelle {

class EncoderPool {
 public:
  // The job learns which worker runs it (0 on the caller's thread), to
  // reach that worker's own resources.
  using Job = std::function<void(size_t worker)>;
  static constexpr size_t kQueuePerWorker = 32;

  explicit EncoderPool(size_t workers);
  ~EncoderPool();
  EncoderPool(const EncoderPool&) = delete;
  EncoderPool& operator=(const EncoderPool&) = delete;

  size_t workers() const { return queues_.size(); }
  void Submit(size_t key, Job job);
  bool Idle(std::chrono::milliseconds limit);
  // Does nothing unless called from a job of this pool.
  void AwaitTurn();

 private:
  struct Numbered {
    uint64_t seq = 0;
    Job job;
  };
  struct Queue {
    std::mutex mu;
    std::condition_variable changed;
    std::deque<Numbered> jobs;
    bool quit = false;
  };
  void Run(Queue& queue, size_t worker);
  void JobEnded(uint64_t seq);

  std::vector<std::unique_ptr<Queue>> queues_;
  std::vector<std::thread> threads_;
  std::mutex pending_mu_;
  std::condition_variable none_pending_;
  size_t pending_ = 0;  // submitted and not yet ended
  // Jobs are numbered from 0 as submitted; every job below `unended_` has
  // ended, and `ended_` holds those above it that have.
  uint64_t submitted_ = 0;  // the loop's only
  uint64_t unended_ = 0;
  std::set<uint64_t> ended_;
  std::condition_variable turn_;
};

}  // namespace quorvelle
