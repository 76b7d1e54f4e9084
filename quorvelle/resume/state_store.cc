#include "quorvelle/resume/state_store.h"

#include "quorvelle/resume/cluster.h"
#include "quorvelle/resume/resume_state.h"

namespace quorvelle {

common::Status MongoStateStore::SavePosition(tailer::MongoTimestamp ts) {
  if (auto error = SaveTimestamp(client_, ts, resume_name_, acknowledged_)) return common::Status::Error(*error);
  return common::Status();
}

common::Result<bool> MongoStateStore::ClaimRole() {
  auto [claimed, error] = IsEnabledProcess(client_, resume_name_);
  if (error) return common::Status::Error(*error);
  return claimed;
}

bool MongoStateStore::RenewRole() { return IsEnabledProcessId(client_, resume_name_); }

void MongoStateStore::ResumeWork(tailer::Tailer& tail) { quorvelle::ResumeWork(client_, resume_name_, tail); }

}  // namespace quorvelle
