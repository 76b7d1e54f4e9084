// StateStore: what the event loop asks of MongoDB besides the tailer's
// reads: saving the oplog position and holding this member's cluster role.
// The daemon keeps them behind one interface so that its dispatch can run
// against a fake store in tests; MongoStateStore is the real one.
//
// Every call is made from the event loop's thread. (The shutdown releases
// the role on a client of its own, cluster.h's ResetClusterState.)
#pragma once

#include <mongoc/mongoc.h>

#include <string>

#include "common/status.h"
#include "tailer/op.h"
#include "tailer/tailer.h"

namespace quorvelle {

class StateStore {
 public:
  virtual ~StateStore() = default;

  // Saves `ts` as the resume position (resume_state.h, SaveTimestamp).
  virtual common::Status SavePosition(tailer::MongoTimestamp ts) = 0;

  // The claim of the cluster role (cluster.h, IsEnabledProcess).
  virtual common::Result<bool> ClaimRole() = 0;
  // The active member's renewal (cluster.h, IsEnabledProcessId).
  virtual bool RenewRole() = 0;
  // The take-over (cluster.h, ResumeWork): seeks `tail` to the saved
  // position and releases its pause.
  virtual void ResumeWork(tailer::Source& tail) = 0;
};

// The store in MongoDB, under `resume_name`, on `client` (borrowed; it must
// outlive the store). `acknowledged` false makes the saves unacknowledged.
class MongoStateStore : public StateStore {
 public:
  MongoStateStore(mongoc_client_t* client, std::string resume_name, bool acknowledged)
      : client_(client), resume_name_(std::move(resume_name)), acknowledged_(acknowledged) {}

  common::Status SavePosition(tailer::MongoTimestamp ts) override;
  common::Result<bool> ClaimRole() override;
  bool RenewRole() override;
  void ResumeWork(tailer::Source& tail) override;

 private:
  mongoc_client_t* client_;
  std::string resume_name_;
  bool acknowledged_;
};

}  // namespace quorvelle
