// Cluster coordination: which member of a cluster works for a resume name.
//
// The role is one record in quorvelle.cluster,
//   {_id: <resume name>, expireAt: <date>, pid: <int32>, host: <string>},
// claimed by inserting it whole (the server's duplicate-key refusal decides
// between simultaneous claims) and lapsing through a 30-second TTL index on
// expireAt. The holder renews expireAt at every heartbeat, so the role lapses
// only when its holder stops heartbeating. Renewal and release both select
// the record by _id, pid and host, so a member never touches a record that
// names another member.
#pragma once

#include <string>

#include "common/status.h"
#include "tailer/op.h"
#include "tailer/tailer.h"

namespace quorvelle {

inline constexpr const char* kClusterCollection = "cluster";
inline constexpr int kClusterRecordSeconds = 30;

// Who this process is, as cluster records name it.
struct ClusterMember {
  std::string resume_name;
  int pid = 0;
  std::string host;
};

// The member for this process: its pid and the machine's host name.
// Fails only when the host name cannot be read.
common::Result<ClusterMember> ThisClusterMember(const std::string& resume_name);

// Creates the TTL index on expireAt (30 s, built in the background).
common::Status EnsureClusterTTL(mongoc_client_t* client);

// The claim: true when this member's insert was accepted; false when
// another member holds the role (duplicate key 11000); the error for any
// other failure.
common::Result<bool> IsEnabledProcess(mongoc_client_t* client, const std::string& resume_name);

// The heartbeat check of an active member: renews this member's record and
// answers whether it still names this member. Any failure answers false.
bool IsEnabledProcessId(mongoc_client_t* client, const std::string& resume_name);

// The release at shutdown: removes the record only when it names this member.
common::Status ResetClusterState(mongoc_client_t* client, const std::string& resume_name);

// The take-over: moves the tailer to the saved resume position, when there is
// one, and releases its pause.
void ResumeWork(mongoc_client_t* client, const std::string& resume_name, tailer::Source& tail);

}  // namespace quorvelle
