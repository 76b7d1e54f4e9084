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
//  - With no workers, Submit runs the job at once on the caller's thread:
//    everything stays on the event loop.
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
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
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

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable changed;
    std::deque<Job> jobs;
    bool quit = false;
  };
  void Run(Queue& queue, size_t worker);
  void JobEnded();

  std::vector<std::unique_ptr<Queue>> queues_;
  std::vector<std::thread> threads_;
  std::mutex pending_mu_;
  std::condition_variable none_pending_;
  size_t pending_ = 0;  // submitted and not yet ended
};

}  // namespace quorvelle
