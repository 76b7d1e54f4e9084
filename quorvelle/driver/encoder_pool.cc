#include "quorvelle/driver/encoder_pool.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/thread_name.h"

namespace quorvelle {

EncoderPool::EncoderPool(size_t workers, std::function<void()> after_steps, size_t byte_budget,
                         size_t queue_per_worker)
    : after_steps_(std::move(after_steps)),
      byte_budget_(byte_budget),
      queue_bound_(queue_per_worker < 1 ? 1 : queue_per_worker) {
  for (size_t i = 0; i < workers; ++i) queues_.push_back(std::make_unique<Queue>());
  for (size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this, i] {
      common::SetThreadName("encode-" + std::to_string(i));
      Run(*queues_[i], i);
    });
  }
}

EncoderPool::~EncoderPool() {
  quitting_.store(true);
  for (const std::unique_ptr<Queue>& queue : queues_) {
    std::lock_guard<std::mutex> lock(queue->mu);
    queue->quit = true;
    queue->has_jobs.notify_all();
    queue->has_room.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(steps_mu_);
    bytes_freed_.notify_all();
  }
  for (std::thread& thread : threads_) thread.join();
}

void EncoderPool::Submit(size_t key, Job job, size_t bytes) {
  if (queues_.empty()) {
    if (Step step = job(0)) step();
    if (after_steps_) after_steps_();
    return;
  }
  WaitForBytes(bytes);
  held_bytes_.fetch_add(bytes);
  pending_.fetch_add(1);
  const uint64_t seq = submitted_++;
  Queue& queue = *queues_[key % queues_.size()];
  std::unique_lock<std::mutex> lock(queue.mu);
  while (queue.jobs.size() >= queue_bound_ && !queue.quit) {
    if (queue.worker_asleep) queue.has_jobs.notify_one();
    queue.submitter_asleep = true;
    queue.has_room.wait(lock);
  }
  queue.submitter_asleep = false;
  if (queue.quit) {
    lock.unlock();
    std::vector<Ended> dropped{Ended{seq, bytes, nullptr}};
    Leave(dropped);
    return;
  }
  queue.jobs.push_back(Numbered{seq, bytes, std::move(job)});
  const bool wake = queue.worker_asleep && queue.jobs.size() >= std::min(kWakeAt, queue_bound_);
  lock.unlock();
  if (wake) queue.has_jobs.notify_one();
}

void EncoderPool::WaitForBytes(size_t bytes) {
  auto fits = [&] {
    const size_t held = held_bytes_.load();
    return held == 0 || held + bytes <= byte_budget_ || quitting_.load();
  };
  if (fits()) return;
  // The jobs holding the bytes may sit in queues whose workers sleep until
  // more come.
  Wake();
  std::unique_lock<std::mutex> lock(steps_mu_);
  submitter_waits_bytes_ = true;
  bytes_freed_.wait(lock, fits);
  submitter_waits_bytes_ = false;
}

void EncoderPool::Wake() {
  for (const std::unique_ptr<Queue>& queue : queues_) {
    std::unique_lock<std::mutex> lock(queue->mu);
    const bool wake = queue->worker_asleep && !queue->jobs.empty();
    lock.unlock();
    if (wake) queue->has_jobs.notify_one();
  }
}

void EncoderPool::Run(Queue& queue, size_t worker) {
  std::deque<Numbered> taken;
  std::vector<Ended> ended;
  std::unique_lock<std::mutex> lock(queue.mu);
  for (;;) {
    while (queue.jobs.empty() && !queue.quit) {
      queue.worker_asleep = true;
      queue.has_jobs.wait(lock);
    }
    queue.worker_asleep = false;
    taken.swap(queue.jobs);
    const bool wake = queue.submitter_asleep;
    lock.unlock();
    if (wake) queue.has_room.notify_one();
    ended.clear();
    for (Numbered& next : taken) {
      // Jobs not yet begun are dropped at the end; their numbers still
      // pass, so the steps after them are not held back.
      Step step = quitting_.load() ? nullptr : next.job(worker);
      next.job = nullptr;  // what the job held goes before its step can run
      ended.push_back(Ended{next.seq, next.bytes, std::move(step)});
    }
    taken.clear();
    Leave(ended);
    lock.lock();
    if (queue.quit && queue.jobs.empty()) return;
  }
}

void EncoderPool::Leave(std::vector<Ended>& ended) {
  std::vector<Step> run;
  size_t run_bytes = 0;
  std::unique_lock<std::mutex> lock(steps_mu_);
  for (Ended& e : ended) {
    const size_t at = static_cast<size_t>(e.seq - next_step_);
    if (at >= slots_.size()) slots_.resize(at + 1);
    slots_[at] = Slot{true, e.bytes, std::move(e.step)};
  }
  ended.clear();
  if (stepping_) return;  // that worker runs these steps too when their turn comes
  stepping_ = true;
  for (;;) {
    while (!slots_.empty() && slots_.front().ended) {
      run.push_back(std::move(slots_.front().step));
      run_bytes += slots_.front().bytes;
      slots_.pop_front();
      ++next_step_;
    }
    if (run.empty()) break;
    lock.unlock();
    for (Step& step : run)
      if (step) step();
    if (after_steps_) after_steps_();
    const size_t done = run.size();
    run.clear();  // what the steps held goes before Idle can answer
    lock.lock();
    held_bytes_.fetch_sub(run_bytes);
    run_bytes = 0;
    if (submitter_waits_bytes_) bytes_freed_.notify_one();
    if (pending_.fetch_sub(done) == done) idle_.notify_all();
  }
  stepping_ = false;
}

bool EncoderPool::Idle(std::chrono::milliseconds limit) {
  Wake();
  std::unique_lock<std::mutex> lock(steps_mu_);
  return idle_.wait_for(lock, limit, [&] { return pending_.load() == 0; });
}

}  // namespace quorvelle
