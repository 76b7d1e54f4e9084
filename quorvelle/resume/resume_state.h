// The saved oplog position: one record per resume name in quorvelle.quorvelle,
// {_id: <resume name>, ts: <BSON timestamp>}. Only "ts" is ever written, so
// fields added by hand survive, and records of other names are never touched.
#pragma once

#include <optional>
#include <string>

#include "tailer/op.h"
#include "tailer/options.h"

namespace quorvelle {

inline constexpr const char* kStateDatabase = "quorvelle";
inline constexpr const char* kResumeCollection = "quorvelle";

// One upsert {$set: {ts}} selected by _id. With `acknowledged` false the
// server confirms nothing and failures are not seen.
std::optional<std::string> SaveTimestamp(mongoc_client_t* client, tailer::MongoTimestamp ts,
                                         const std::string& resume_name, bool acknowledged);

// The saved "ts" of `resume_name`; none when the record is missing, has no
// timestamp "ts", or cannot be read.
std::optional<tailer::MongoTimestamp> LoadSavedTimestamp(mongoc_client_t* client,
                                                         const std::string& resume_name);

// SaveTimestamp of the operation's position when resuming is on; nothing
// otherwise.
std::optional<std::string> DoResume(mongoc_client_t* client, const tailer::Op& op, bool resume,
                                    const std::string& resume_name, bool acknowledged);

// The tailer's start position with resume on: 0 with replay on (the whole
// oplog), else the saved position, else the newest oplog entry. Read errors
// count as no saved position.
tailer::TimestampGenerator ResumeStartTimestamp(std::string resume_name, bool replay);

// The start position with only replay on: 0, the whole oplog.
tailer::MongoTimestamp ReplayStartTimestamp(mongoc_client_t* client, const tailer::Options& options);

}  // namespace quorvelle
