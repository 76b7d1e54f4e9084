#include "quorvelle/driver/encoder_pool.h"

#include <utility>

namespace quorvelle {

namespace {

// The job this thread runs, for AwaitTurn.
struct Running {
  const EncoderPool* pool = nullptr;
  uint64_t seq = 0;
};
thread_local Running running;

}  // namespace

EncoderPool::EncoderPool(size_t workers) {
  for (size_t i = 0; i < workers; ++i) queues_.push_back(std::make_unique<Queue>());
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
    job(0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(pending_mu_);
    ++pending_;
  }
  const uint64_t seq = submitted_++;
  Queue& queue = *queues_[key % queues_.size()];
  std::unique_lock<std::mutex> lock(queue.mu);
  queue.changed.wait(lock, [&] { return queue.jobs.size() < kQueuePerWorker || queue.quit; });
  if (queue.quit) {
    lock.unlock();
    JobEnded(seq);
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
      for (const Numbered& dropped : queue.jobs) JobEnded(dropped.seq);
      queue.jobs.clear();
      return;
    }
    Numbered next = std::move(queue.jobs.front());
    queue.jobs.pop_front();
    queue.changed.notify_all();  // room for the submitter
    lock.unlock();
    running = Running{this, next.seq};
    next.job(worker);
    next.job = nullptr;  // what the job held goes before it counts as ended
    running = Running{};
    JobEnded(next.seq);
    lock.lock();
  }
}

void EncoderPool::JobEnded(uint64_t seq) {
  std::lock_guard<std::mutex> lock(pending_mu_);
  if (--pending_ == 0) none_pending_.notify_all();
  if (seq != unended_) {
    ended_.insert(seq);
    return;
  }
  ++unended_;
  while (!ended_.empty() && *ended_.begin() == unended_) {
    ended_.erase(ended_.begin());
    ++unended_;
  }
  turn_.notify_all();
}

void EncoderPool::AwaitTurn() {
  if (running.pool != this) return;
  std::unique_lock<std::mutex> lock(pending_mu_);
  turn_.wait(lock, [&] { return unended_ == running.seq; });
}

bool EncoderPool::Idle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(pending_mu_);
  return none_pending_.wait_for(lock, limit, [&] { return pending_ == 0; });
}

}  // namespace quorvelle
