/*
 * Spreads jobs over one queue per worker and puts their publish steps back into submission order.
 * Submit numbers a job and queues it, Run executes it with the queue unlocked, and Ended parks the
 * resulting step in a map until its number is next. Each queue has its own mutex and steps_mu_
 * guards the step state; no thread holds both kinds at once.
 */
#include "quorvelle/driver/encoder_pool.h"

#include <utility>

namespace quorvelle {

EncoderPool::EncoderPool(size_t workers) {
  for (size_t i = 0; i < workers; ++i) queues_.push_back(std::make_unique<Queue>());
  // Threads start only once queues_ is complete, because Run and Submit index it without a lock.
  for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this, i] { Run(*queues_[i], i); });
}

EncoderPool::~EncoderPool() {
  for (const std::unique_ptr<Queue>& queue : queues_) {
    std::lock_guard<std::mutex> lock(queue->mu);
    queue->quit = true;
    queue->changed.notify_all();
  }
  for (std::thread& thread : threads_) thread.join();
}

void EncoderPool::Submit(size_t key, Job job) {
  if (queues_.empty()) {
    if (Step step = job(0)) step();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(steps_mu_);
    ++pending_;
  }
  const uint64_t seq = submitted_++;
  Queue& queue = *queues_[key % queues_.size()];
  std::unique_lock<std::mutex> lock(queue.mu);
  queue.changed.wait(lock, [&] { return queue.jobs.size() < kQueuePerWorker || queue.quit; });
  if (queue.quit) {
    lock.unlock();
    // A dropped job still hands in an empty step: a gap in the numbers would stop next_step_ there
    // and hold back every later step.
    Ended(seq, nullptr);
    return;
  }
  queue.jobs.push_back(Numbered{seq, std::move(job)});
  queue.changed.notify_all();
}

void EncoderPool::Run(Queue& queue, size_t worker) {
  std::unique_lock<std::mutex> lock(queue.mu);
  for (;;) {
    queue.changed.wait(lock, [&] { return !queue.jobs.empty() || queue.quit; });
    if (queue.quit) {
      std::deque<Numbered> dropped = std::move(queue.jobs);
      queue.jobs.clear();
      lock.unlock();
      for (const Numbered& job : dropped) Ended(job.seq, nullptr);
      return;
    }
    Numbered next = std::move(queue.jobs.front());
    queue.jobs.pop_front();
    queue.changed.notify_all();  // room for the submitter
    lock.unlock();
    Step step = next.job(worker);
    next.job = nullptr;  // what the job held goes before its step can run
    Ended(next.seq, std::move(step));
    lock.lock();
  }
}

void EncoderPool::Ended(uint64_t seq, Step step) {
  std::unique_lock<std::mutex> lock(steps_mu_);
  waiting_.emplace(seq, std::move(step));
  if (stepping_) return;  // that worker runs this step too when its turn comes
  stepping_ = true;
  // If job 1 ends before job 0, its step stays in the map; when job 0 ends, this loop runs 0 and
  // then 1. The first entry is looked up afresh after each step, as other workers may add entries
  // while the lock is released.
  for (auto it = waiting_.begin(); it != waiting_.end() && it->first == next_step_; it = waiting_.begin()) {
    Step ready = std::move(it->second);
    waiting_.erase(it);
    lock.unlock();
    if (ready) ready();
    ready = nullptr;
    lock.lock();
    ++next_step_;
    if (--pending_ == 0) idle_.notify_all();
  }
  stepping_ = false;
}

bool EncoderPool::Idle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(steps_mu_);
  return idle_.wait_for(lock, limit, [&] { return pending_ == 0; });
}

}  // namespace quorvelle
