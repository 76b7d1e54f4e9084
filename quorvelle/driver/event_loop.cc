#include "quorvelle/driver/event_loop.h"

#include <algorithm>

#include "common/log.h"

namespace quorvelle {

void EventLoop::LogError(const std::string& text) {
  common::errorLog.Print(text);
  exit_status_ = 1;
}

std::string EventLoop::FailedBatchText(const FailedBatch& failed) {
  return failed.body.empty() ? failed.error.message()
                             : failed.error.message() + ". Failed Request Body : " + failed.body;
}

void EventLoop::LogFailedBatch(const FailedBatch& failed) { LogError(FailedBatchText(failed)); }

void EventLoop::Report(std::string error) {
  common::Status e = common::Status::Error(std::move(error));
  if (!sources_.errs->TrySend(e)) LogError(e.message());
}

void EventLoop::AddSources(common::Select& select) {
  select.OnReceive(*sources_.done, [this](bool) { finished_ = true; });
  select.OnReceive(*sources_.errs, [this](common::Status e) { LogError(e.message()); });
  select.OnReceive(*sources_.failed_batches, [this](FailedBatch failed) { Report(FailedBatchText(failed)); });
  select.OnReceive(*sources_.ops, [this](tailer::Op op) {
    handlers_.dispatch(std::move(op));
    DispatchWaiting();
    TakeDelivered();
  });
}

void EventLoop::BuildSelect() {
  const auto now = std::chrono::steady_clock::now();
  if (sources_.heartbeat) next_heartbeat_ = now + *sources_.heartbeat;
  if (sources_.tick) next_tick_ = now + *sources_.tick;
  select_.emplace();
  AddSources(*select_);
  if (sources_.delivered) {
    select_->OnReceive(*sources_.delivered, [this](bool) { RunDelivered(); });
    // The pause always ends on a deadline.
    quiet_select_.emplace();
    AddSources(*quiet_select_);
    quiet_select_->OnDeadline(now, [this] { RunDue(); });
  }
  if (sources_.heartbeat || sources_.tick) select_->OnDeadline(NextDeadline(), [this] { RunDue(); });
}

void EventLoop::RunDelivered() {
  if (handlers_.delivered) handlers_.delivered();
  quiet_until_ = std::chrono::steady_clock::now() + sources_.delivered_pause;
}

void EventLoop::TakeDelivered() {
  if (sources_.delivered && sources_.delivered->TryReceive()) RunDelivered();
}

void EventLoop::DispatchWaiting() {
  // What already waits behind the operation is taken under one lock and
  // handled in a row: a wait on the Select per operation would cost a
  // round of locks over every source, and the tailer's fetch task a wake-up
  // for every value taken. The burst is bounded, so the other sources are
  // looked at again soon, whatever the rate of operations.
  burst_.clear();
  sources_.ops->TryReceiveMany(burst_, kBurst);
  for (tailer::Op& op : burst_) handlers_.dispatch(std::move(op));
  burst_.clear();
  if (handlers_.dispatched) handlers_.dispatched(sources_.ops->size() > 0);
}

std::chrono::steady_clock::time_point EventLoop::NextDeadline() const {
  if (sources_.heartbeat && sources_.tick) return std::min(next_heartbeat_, next_tick_);
  return sources_.heartbeat ? next_heartbeat_ : next_tick_;
}

void EventLoop::RunDue() {
  auto now = std::chrono::steady_clock::now();
  if (sources_.heartbeat && now >= next_heartbeat_) {
    handlers_.heartbeat();
    // Ticks missed while the loop was held (by this heartbeat or by an
    // operation) coalesce into the one just taken.
    next_heartbeat_ += *sources_.heartbeat;
    now = std::chrono::steady_clock::now();
    if (next_heartbeat_ <= now) next_heartbeat_ = now + *sources_.heartbeat;
  }
  RunTickIfDue(now);
}

void EventLoop::RunTickIfDue(std::chrono::steady_clock::time_point now) {
  if (!sources_.tick || now < next_tick_) return;
  if (handlers_.tick) handlers_.tick();
  next_tick_ = now + *sources_.tick;
}

bool EventLoop::RunOnce() {
  if (!select_) BuildSelect();
  const bool timed = sources_.heartbeat || sources_.tick;
  if (quiet_until_ && std::chrono::steady_clock::now() >= *quiet_until_) quiet_until_.reset();
  if (quiet_until_) {
    quiet_select_->SetDeadline(timed ? std::min(NextDeadline(), *quiet_until_) : *quiet_until_);
    quiet_select_->Wait();
  } else {
    if (timed) select_->SetDeadline(NextDeadline());
    select_->Wait();
  }
  // A busy loop's Select rarely reaches its deadline.
  if (sources_.tick) RunTickIfDue(std::chrono::steady_clock::now());
  return !finished_;
}

int EventLoop::Run() {
  while (RunOnce()) {
  }
  // Errors still waiting when done came are logged before the end: no pass
  // has priority over another, and none may be lost for it.
  while (std::optional<FailedBatch> failed = sources_.failed_batches->TryReceive()) LogFailedBatch(*failed);
  while (std::optional<common::Status> error = sources_.errs->TryReceive()) LogError(error->message());
  // Lines other threads wrote on the error log themselves count as well.
  if (common::errorLog.Lines() > error_lines_at_start_) exit_status_ = 1;
  return exit_status_;
}

}  // namespace quorvelle
