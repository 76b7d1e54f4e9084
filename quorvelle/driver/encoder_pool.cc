/*
 * Runs jobs on worker threads in parallel, while the steps those jobs return run one at a time in
 * the order of submission. Submit numbers a job, waits until the byte budget and the queue have
 * room, and queues it for the worker its key picks or for whichever is free. Run takes jobs and
 * passes their steps to Leave, which parks them by number and runs the unbroken stretch at the
 * front. mu_ guards the queues and the sleepers, steps_mu_ the parked steps, and the two are never
 * held together. Submit is for one thread, as it takes the number outside both locks.
 */
#include "quorvelle/driver/encoder_pool.h"

#include <algorithm>
#include <string>
#include <utility>

#include "common/thread_name.h"

namespace quorvelle {

EncoderPool::EncoderPool(size_t workers, std::function<void()> after_steps, size_t byte_budget, size_t queue_per_worker)
    : after_steps_(std::move(after_steps)),
      byte_budget_(byte_budget),
      queue_bound_(queue_per_worker < 1 ? 1 : queue_per_worker),
      any_bound_(queue_bound_ + workers) {
  // Every Worker exists before the first thread starts, because Run indexes workers_ at once and
  // growing the vector would race with it.
  for (size_t i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>());
  sleepers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this, i] {
      common::SetThreadName("encode-" + std::to_string(i));
      Run(i);
    });
  }
}

EncoderPool::~EncoderPool() {
  // Set before the wake-ups, so that workers drain their queues without running jobs not yet
  // begun; a job already running still gets its step run.
  quitting_.store(true);
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
    for (const std::unique_ptr<Worker>& worker : workers_) worker->asleep = false;
    sleepers_.clear();
  }
  for (const std::unique_ptr<Worker>& worker : workers_) worker->wake.notify_all();
  has_room_.notify_all();
  {
    // A waiting Submit tests quitting_ under this lock, so taking it keeps the notification from
    // falling between that test and the wait.
    std::lock_guard<std::mutex> lock(steps_mu_);
    room_freed_.notify_all();
  }
  for (std::thread& thread : threads_) thread.join();
}

// Needs mu_ held. asleep and sleepers_ change together, so a worker is roused once per sleep; the
// caller passes the list to Notify after unlocking.
bool EncoderPool::Rouse(size_t worker, std::vector<size_t>& roused) {
  Worker& w = *workers_[worker];
  if (!w.asleep) return false;
  w.asleep = false;
  sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), worker));
  roused.push_back(worker);
  return true;
}

void EncoderPool::RouseForAny(std::vector<size_t>& roused) {
  size_t awake = workers_.size() - sleepers_.size();
  // With four workers, one of them awake, and three small jobs queued, two sleepers are roused: 3
  // > 1, 3 > 2, then 3 > 3 fails.
  while ((any_.size() > awake || any_bytes_ >= awake * kBytesWorthWaking) && !sleepers_.empty()) {
    Rouse(sleepers_.back(), roused);
    ++awake;
  }
}

// After the lock is let go, so that a woken worker does not block on it at
// once.
void EncoderPool::Notify(const std::vector<size_t>& roused) {
  for (size_t worker : roused) workers_[worker]->wake.notify_one();
}

void EncoderPool::Submit(size_t key, Job job, size_t bytes) {
  if (workers_.empty()) {
    if (Step step = job(0)) step();
    if (after_steps_) after_steps_();
    return;
  }
  const bool any = key == kAnyWorker;
  WaitForRoom(bytes, any);
  held_bytes_.fetch_add(bytes);
  if (any) any_held_.fetch_add(1);
  // Raised before a worker can see the job, so Idle cannot answer true while it is queued.
  pending_.fetch_add(1);
  const uint64_t seq = submitted_++;
  const size_t worker = any ? 0 : key % workers_.size();
  std::vector<size_t> roused;
  std::unique_lock<std::mutex> lock(mu_);
  std::deque<Numbered>& queue = any ? any_ : workers_[worker]->jobs;
  while (queue.size() >= queue_bound_ && !quit_) {
    // A full queue of jobs for any worker may wait behind workers held in
    // a step: a sleeping one takes them instead.
    if (!any)
      Rouse(worker, roused);
    else if (!sleepers_.empty())
      Rouse(sleepers_.back(), roused);
    if (!roused.empty()) {
      lock.unlock();
      Notify(roused);
      roused.clear();
      lock.lock();
      continue;
    }
    submitter_asleep_ = true;
    has_room_.wait(lock);
  }
  submitter_asleep_ = false;
  if (quit_) {
    lock.unlock();
    // The number is already taken, so an empty step passes in its place; otherwise the steps after
    // it would never run.
    std::vector<Ended> dropped{Ended{seq, bytes, any, nullptr}};
    Leave(dropped);
    return;
  }
  queue.push_back(Numbered{seq, bytes, any, std::move(job)});
  if (any) any_bytes_ += bytes;
  if (any)
    RouseForAny(roused);
  else if (queue.size() >= std::min(kWakeAt, queue_bound_))
    Rouse(worker, roused);
  lock.unlock();
  Notify(roused);
}

void EncoderPool::WaitForRoom(size_t bytes, bool any) {
  auto fits = [&] {
    const size_t held = held_bytes_.load();
    if (quitting_.load()) return true;
    // A job larger than the whole budget enters once nothing else is held: with a budget of 100,
    // one of 250 waits for held to reach 0.
    return (held == 0 || held + bytes <= byte_budget_) && (!any || any_held_.load() < any_bound_);
  };
  if (fits()) return;
  // The jobs holding the room may sit in queues whose workers sleep until
  // more come.
  Wake();
  std::unique_lock<std::mutex> lock(steps_mu_);
  submitter_waits_room_ = true;
  room_freed_.wait(lock, fits);
  submitter_waits_room_ = false;
}

void EncoderPool::Wake() {
  std::vector<size_t> roused;
  std::unique_lock<std::mutex> lock(mu_);
  for (size_t worker = 0; worker < workers_.size(); ++worker)
    if (!workers_[worker]->jobs.empty()) Rouse(worker, roused);
  RouseForAny(roused);
  lock.unlock();
  Notify(roused);
}

void EncoderPool::Run(size_t worker) {
  Worker& me = *workers_[worker];
  std::deque<Numbered> taken;
  std::vector<Ended> ended;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!me.jobs.empty()) {
      // A worker's own queue is taken whole and in order, but jobs for any worker one at a time,
      // which leaves the rest to others.
      taken.swap(me.jobs);
    } else if (!any_.empty()) {
      any_bytes_ -= any_.front().bytes;
      taken.push_back(std::move(any_.front()));
      any_.pop_front();
    } else if (quit_) {
      return;
    } else {
      // Whoever wakes it takes it off the sleepers first.
      me.asleep = true;
      sleepers_.push_back(worker);
      while (me.asleep && !quit_) me.wake.wait(lock);
      continue;
    }
    const bool wake = submitter_asleep_;
    lock.unlock();
    if (wake) has_room_.notify_one();
    ended.clear();
    for (Numbered& next : taken) {
      // Jobs not yet begun are dropped at the end; their numbers still
      // pass, so the steps after them are not held back.
      Step step = quitting_.load() ? nullptr : next.job(worker);
      next.job = nullptr;  // what the job held goes before its step can run
      ended.push_back(Ended{next.seq, next.bytes, next.any, std::move(step)});
    }
    taken.clear();
    Leave(ended);
    lock.lock();
  }
}

void EncoderPool::Leave(std::vector<Ended>& ended) {
  std::vector<Step> run;
  size_t run_bytes = 0, run_any = 0;
  std::unique_lock<std::mutex> lock(steps_mu_);
  for (Ended& e : ended) {
    // With next_step_ at 5, job 7 lands in slot 2 and waits there; once 5 and 6 have ended, all
    // three steps run in order.
    const size_t at = static_cast<size_t>(e.seq - next_step_);
    if (at >= slots_.size()) slots_.resize(at + 1);
    slots_[at] = Slot{true, e.bytes, e.any, std::move(e.step)};
  }
  ended.clear();
  if (stepping_) return;  // that worker runs these steps too when their turn comes
  stepping_ = true;
  for (;;) {
    while (!slots_.empty() && slots_.front().ended) {
      run.push_back(std::move(slots_.front().step));
      run_bytes += slots_.front().bytes;
      run_any += slots_.front().any ? 1 : 0;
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
    // Room is given back only after the steps ran, so the budget also covers results still waiting
    // their turn.
    held_bytes_.fetch_sub(run_bytes);
    any_held_.fetch_sub(run_any);
    run_bytes = run_any = 0;
    if (submitter_waits_room_) room_freed_.notify_one();
    // fetch_sub answers the value before the subtraction, so equality with done means nothing is
    // pending.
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
