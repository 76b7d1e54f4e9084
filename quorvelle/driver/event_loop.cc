#include "quorvelle/driver/event_loop.h"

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

void EventLoop::BuildSelect() {
  select_.emplace();
  common::Select& select = *select_;
  select.OnReceive(*sources_.done, [this](bool) { finished_ = true; });
  select.OnReceive(*sources_.errs, [this](common::Status e) { LogError(e.message()); });
  select.OnReceive(*sources_.failed_batches, [this](FailedBatch failed) { Report(FailedBatchText(failed)); });
  select.OnReceive(*sources_.ops, [this](tailer::Op op) { handlers_.dispatch(std::move(op)); });
  if (sources_.delivered) {
    select.OnReceive(*sources_.delivered, [this](bool) {
      if (handlers_.delivered) handlers_.delivered();
    });
  }
  if (sources_.heartbeat) {
    next_heartbeat_ = std::chrono::steady_clock::now() + *sources_.heartbeat;
    select.OnDeadline(next_heartbeat_, [this] {
      handlers_.heartbeat();
      // Ticks missed while the loop was held (by this heartbeat or by an
      // operation) coalesce into the one just taken.
      next_heartbeat_ += *sources_.heartbeat;
      const auto now = std::chrono::steady_clock::now();
      if (next_heartbeat_ <= now) next_heartbeat_ = now + *sources_.heartbeat;
    });
  }
}

bool EventLoop::RunOnce() {
  if (!select_) BuildSelect();
  if (sources_.heartbeat) select_->SetDeadline(next_heartbeat_);
  select_->Wait();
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
