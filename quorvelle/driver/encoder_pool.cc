#include "quorvelle/driver/encoder_pool.h"

#include <utility>

namespace quorvelle {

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
  Queue& queue = *queues_[key % queues_.size()];
  std::unique_lock<std::mutex> lock(queue.mu);
  queue.changed.wait(lock, [&] { return queue.jobs.size() < kQueuePerWorker || queue.quit; });
  if (queue.quit) {
    lock.unlock();
    JobEnded();
    return;
  }
  queue.jobs.push_back(std::move(job));
  queue.changed.notify_all();
}

void EncoderPool::Run(Queue& queue, size_t worker) {
  std::unique_lock<std::mutex> lock(queue.mu);
  for (;;) {
    queue.changed.wait(lock, [&] { return !queue.jobs.empty() || queue.quit; });
    if (queue.quit) {
      for (size_t dropped = queue.jobs.size(); dropped > 0; --dropped) JobEnded();
      queue.jobs.clear();
      return;
    }
    Job job = std::move(queue.jobs.front());
    queue.jobs.pop_front();
    queue.changed.notify_all();  // room for the submitter
    lock.unlock();
    job(worker);
    job = nullptr;  // what the job held goes before it counts as ended
    JobEnded();
    lock.lock();
  }
}

void EncoderPool::JobEnded() {
  std::lock_guard<std::mutex> lock(pending_mu_);
  if (--pending_ == 0) none_pending_.notify_all();
}

bool EncoderPool::Idle(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(pending_mu_);
  return none_pending_.wait_for(lock, limit, [&] { return pending_ == 0; });
}

}  // namespace quorvelle
