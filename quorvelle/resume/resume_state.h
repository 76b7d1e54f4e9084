// The saved oplog position: one record per resume name in quorvelle.quorvelle,
// {_id: <resume name>, ts: <BSON timestamp>}. Only "ts" is ever written, so
// fields added by hand survive, and records of other names are never touched.
//
// The position saved is one Elasticsearch has caught up with: the event loop
// saves the newest timestamp up to which every operation it handed on was
// acknowledged, or refused for good and reported (delivery_tracker.h). A
// process killed at any moment therefore resumes at or before its first
// undelivered operation; what it sends twice is harmless, as documents are
// read again by _id and versioned by their oplog timestamp.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "common/status.h"
#include "tailer/op.h"
#include "tailer/options.h"

namespace quorvelle {

inline constexpr const char* kStateDatabase = "quorvelle";
inline constexpr const char* kResumeCollection = "quorvelle";

// One upsert {$set: {ts}} selected by _id. With `acknowledged` false the
// server confirms nothing and failures are not seen.
common::Status SaveTimestamp(mongoc_client_t* client, tailer::MongoTimestamp ts, const std::string& resume_name,
                             bool acknowledged);

// The saved "ts" of `resume_name`; none when the record is missing, has no
// timestamp "ts", or cannot be read.
std::optional<tailer::MongoTimestamp> LoadSavedTimestamp(mongoc_client_t* client, const std::string& resume_name);

// A sharded cluster's record adds the position of each shard, as
// {shards: {<shard id>: <BSON timestamp>, ...}} beside "ts" (the settled
// position of the merged stream), written in the same upsert; a record
// without "shards" reads as no shard positions.
common::Status SaveShardTimestamps(mongoc_client_t* client, tailer::MongoTimestamp ts,
                                   const std::map<std::string, tailer::MongoTimestamp>& shards,
                                   const std::string& resume_name, bool acknowledged);
std::map<std::string, tailer::MongoTimestamp> LoadShardTimestamps(mongoc_client_t* client,
                                                                  const std::string& resume_name);

// The tailer's start position with resume on: 0 with replay on (the whole
// oplog), else the saved position, else the newest oplog entry. Read errors
// count as no saved position.
tailer::TimestampGenerator ResumeStartTimestamp(std::string resume_name, bool replay);

// The start position with only replay on: 0, the whole oplog.
tailer::MongoTimestamp ReplayStartTimestamp(mongoc_client_t* client, const tailer::Options& options);

}  // namespace quorvelle
