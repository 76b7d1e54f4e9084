#include "quorvelle/driver/event_loop.h"

#include "common/log.h"

namespace quorvelle {

void EventLoop::LogError(const std::string& text) {
  common::errorLog.Print(text);
  exit_status_ = 1;
}

void EventLoop::Report(std::string error) {
  common::Status e = common::Status::Error(std::move(error));
  if (!sources_.errs->TrySend(e)) LogError(e.message());
}

void EventLoop::BuildSelect() {
  select_.emplace();
  common::Select& select = *select_;
  select.OnReceive(*sources_.done, [this](bool) { finished_ = true; });
  select.OnReceive(*sources_.errs, [this](common::Status e) { LogError(e.message()); });
  select.OnReceive(*sources_.failed_batches, [this](FailedBatch failed) {
    Report(failed.body.empty() ? failed.error.message()
                               : failed.error.message() + ". Failed Request Body : " + failed.body);
  });
  select.OnReceive(*sources_.ops, [this](tailer::Op op) { handlers_.dispatch(std::move(op)); });
  if (sources_.delivered) {
    select.OnReceive(*sources_.delivered, [this](bool) {
      if (handlers_.delivered) handlers_.delivered();
    });
  }
  if (sources_.heartbeat) {
    next_heartbeat_ = std::chrono::steady_clock::now() + *sources_.heartbeat;
    select.OnDeadline(next_heartbeat_, [this] {
      next_heartbeat_ += *sources_.heartbeat;
      handlers_.heartbeat();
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
  return exit_status_;
}

}  // namespace quorvelle
