/*
 * Forwards each store operation to the free functions for positions and cluster roles, adding the
 * client, resume name and write mode fixed at construction.
 */
#include "quorvelle/resume/state_store.h"

#include "quorvelle/resume/cluster.h"
#include "quorvelle/resume/resume_state.h"

namespace quorvelle {

common::Status MongoStateStore::SavePosition(tailer::MongoTimestamp ts) {
  return SaveTimestamp(client_, ts, resume_name_, acknowledged_);
}

common::Result<bool> MongoStateStore::ClaimRole() { return IsEnabledProcess(client_, resume_name_); }

bool MongoStateStore::RenewRole() { return IsEnabledProcessId(client_, resume_name_); }

// The qualifier is needed: unqualified, the name would find this member.
void MongoStateStore::ResumeWork(tailer::Source& tail) { quorvelle::ResumeWork(client_, resume_name_, tail); }

}  // namespace quorvelle
