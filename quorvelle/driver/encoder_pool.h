// The encoding threads: the per-document work of the event loop (the
// transform, the file content, the JSON and action lines) runs here, so
// that it spreads over the cores while the loop keeps ordering, dispatch,
// control and delivery tracking.
//
// Contract:
//  - Submit hands a job to the worker `key` picks (key modulo the workers),
//    or, with kAnyWorker, to whichever worker takes it first. A worker
//    runs its own jobs in submission order and before any job for any
//    worker; so the jobs of one key never run at once, nor out of order,
//    and a caller keeps an order by giving them one key. A job for any
//    worker goes to one already awake when there is one: a sleeping
//    worker is woken for such jobs only while more of them wait than
//    workers are awake, or they hold kBytesWorthWaking per awake worker,
//    the one that went to sleep last first (its cache is warmest); and
//    before the caller waits for room in their full queue. A worker that
//    ends its jobs looks for more before it sleeps. So a light load stays
//    on one or two warm workers, and each wake-up carries a whole job,
//    while a load that outruns them wakes more.
//  - A job does its work and answers a publish step (or none). The publish
//    steps run in the order the jobs were submitted, one at a time, on
//    whichever worker finds the next one ready: a worker that ends jobs
//    out of turn leaves their steps and goes on, so no worker ever waits for
//    another's job (a per-document wait would hand the thread over once per
//    document). The daemon queues actions and settles operations there, so
//    the bulk indexer and the tracker see dispatch order.
//  - Work moves in runs: a worker takes every job waiting in its own queue
//    at once (a job for any worker one at a time, so that others can share
//    a backlog), leaves all their steps under one lock, and the worker that
//    runs steps takes every ready one in a row. After each such run of
//    steps, on the same thread and before any later step, `after_steps`
//    runs (when set): steps may leave work for it to finish in bulk. A
//    thread is woken only when it sleeps on the other side, and a sleeping
//    worker for its own jobs only once its queue holds kWakeAt jobs (or is
//    full, when its bound is lower) or Wake is called: the loop calls it
//    once it has handed on what was waiting, so a worker takes several
//    jobs per wake-up instead of one.
//  - The caller waits while the worker's queue is full (kQueuePerWorker
//    jobs unless the pool is given its own bound; the jobs for any worker
//    wait in one queue of that bound too, since each such job is meant to
//    carry many documents); that wait is the back-pressure of a busy (or
//    blocked) encoder reaching the loop. Jobs for any worker whose steps
//    have not run are bounded as well, by that bound plus one per worker,
//    so that workers free to take them do not run far ahead of a step
//    that waits.
//  - Each job comes with the bytes it holds until its step has run (its
//    document, and what it writes). The caller also waits while the jobs
//    not yet stepped hold so much that this one would take them past the
//    pool's byte budget, waking every worker with jobs first; a job goes in
//    at once when nothing is held, however large. Large documents thus wait
//    in the bounded channels before the loop, not in the encoders, while
//    small ones meet only the job bound.
//  - With no workers, Submit runs the job, its step and `after_steps` at
//    once on the caller's thread: everything stays on the event loop.
//  - Idle waits until every job submitted has ended and its step and the
//    `after_steps` after it have run, at most `limit`; false when one still
//    has not (a step held by a full bulk indexer must not hold up the
//    shutdown that releases it).
//  - The destructor drops the jobs not yet begun and joins the threads: a
//    running job ends on its own (the bulk indexer it may wait on must be
//    stopped first).
//  - Submit is for one thread (the loop's); Idle may be called from any.
//  - The workers are named "encode-N" (N from 0).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace quorvelle {

class EncoderPool {
 public:
  using Step = std::function<void()>;
  // The job learns which worker runs it (0 on the caller's thread), to
  // reach that worker's own resources.
  using Job = std::function<Step(size_t worker)>;
  static constexpr size_t kQueuePerWorker = 32;
  static constexpr size_t kWakeAt = 8;
  // The key of a job that any worker may run.
  static constexpr size_t kAnyWorker = SIZE_MAX;
  // Jobs for any worker that hold this much wait for no busy worker: a
  // large document is worth a wake-up of its own.
  static constexpr size_t kBytesWorthWaking = size_t{256} << 10;
  // A few hundred small documents fit: the job bound keeps them, the bytes
  // keep large ones.
  static constexpr size_t kDefaultByteBudget = size_t{4} << 20;

  // `queue_per_worker` bounds each worker's queue (at least 1): a caller
  // whose jobs each carry many documents keeps fewer of them waiting.
  explicit EncoderPool(size_t workers, std::function<void()> after_steps = nullptr,
                       size_t byte_budget = kDefaultByteBudget, size_t queue_per_worker = kQueuePerWorker);
  ~EncoderPool();
  EncoderPool(const EncoderPool&) = delete;
  EncoderPool& operator=(const EncoderPool&) = delete;

  size_t workers() const { return workers_.size(); }
  void Submit(size_t key, Job job, size_t bytes = 0);
  // Wakes every sleeping worker that has jobs of its own, and as many as
  // the jobs for any worker call for. Thread-safe.
  void Wake();
  bool Idle(std::chrono::milliseconds limit);

 private:
  struct Numbered {
    uint64_t seq = 0;
    size_t bytes = 0;
    bool any = false;  // for any worker
    Job job;
  };
  struct Ended {
    uint64_t seq = 0;
    size_t bytes = 0;
    bool any = false;
    Step step;
  };
  struct Worker {
    std::condition_variable wake;
    std::deque<Numbered> jobs;  // its own, under mu_
    bool asleep = false;        // in sleepers_, under mu_
  };
  // A step's place, by its job's number less next_step_.
  struct Slot {
    bool ended = false;
    size_t bytes = 0;
    bool any = false;
    Step step;
  };
  void Run(size_t worker);
  // Under mu_: takes `worker` off the sleepers, for its caller to notify
  // once the lock is let go; false when it was awake.
  bool Rouse(size_t worker, std::vector<size_t>& roused);
  // Under mu_: rouses sleepers while more jobs for any worker wait than
  // workers are awake, or they hold kBytesWorthWaking per awake worker.
  void RouseForAny(std::vector<size_t>& roused);
  void Notify(const std::vector<size_t>& roused);
  // Leaves the steps of jobs just ended and runs every step now in turn,
  // unless another worker is already running them.
  void Leave(std::vector<Ended>& ended);
  // Waits until `bytes` more fit the budget (or nothing is held), and,
  // for a job for any worker, until fewer than any_bound_ of those are
  // held.
  void WaitForRoom(size_t bytes, bool any);

  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  const std::function<void()> after_steps_;
  const size_t byte_budget_;
  const size_t queue_bound_;
  // Jobs for any worker not yet stepped, at most: a queue's worth waiting
  // and one running on each worker. Without it a worker held in a step (by
  // a full bulk indexer) would leave the others to encode bursts up to the
  // byte budget, every one of them kept until that step ends.
  const size_t any_bound_;
  std::atomic<bool> quitting_{false};  // jobs not yet begun are dropped
  uint64_t submitted_ = 0;             // the loop's only: the next job's number

  // One lock for every queue: a job carries many documents, so it is taken
  // a few thousand times a second, and one lock lets Wake and a worker
  // about to sleep see every queue at once.
  std::mutex mu_;
  std::deque<Numbered> any_;      // the jobs for any worker
  size_t any_bytes_ = 0;          // what they hold
  std::vector<size_t> sleepers_;  // asleep, the last to sleep at the back
  bool quit_ = false;
  bool submitter_asleep_ = false;  // waiting for room in a queue
  std::condition_variable has_room_;

  std::mutex steps_mu_;
  std::condition_variable idle_;
  std::atomic<size_t> pending_{0};  // submitted, step (and after_steps) not yet run; lowered under steps_mu_
  uint64_t next_step_ = 0;          // the number whose step runs next
  std::deque<Slot> slots_;          // slots_[i]: job next_step_ + i
  bool stepping_ = false;           // a worker is running steps
  // Bytes of the jobs whose steps have not run; raised by the loop only,
  // lowered under steps_mu_, so a Submit that saw room keeps it.
  std::atomic<size_t> held_bytes_{0};
  // Jobs for any worker whose steps have not run; like held_bytes_.
  std::atomic<size_t> any_held_{0};
  bool submitter_waits_room_ = false;  // under steps_mu_
  std::condition_variable room_freed_;
};

}  // namespace quorvelle
