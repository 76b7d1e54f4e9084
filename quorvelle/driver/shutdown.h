// What the shutdown asks of MongoDB before it stops: how far the oplog
// reaches, so the event loop can catch up with it (Daemon::Shutdown).
#pragma once

#include <chrono>
#include <optional>

#include "common/status.h"
#include "quorvelle/connections/mongo_session.h"
#include "tailer/op.h"
#include "tailer/options.h"

namespace quorvelle {

// The "ts" of the newest oplog entry the tailer makes operations of (an
// insert, update, delete or drop, an applyOps entry that is not held, the
// commit of a prepared transaction), read on a client of its own from
// `session`; none when it cannot be found or has not been read by
// `deadline`. An unreachable MongoDB would hold the query for the client's
// whole server-selection time, so the query runs aside and is left to
// finish on its own after the deadline.
// The same read on `client`, in the caller's thread: the error when the
// oplog cannot be found or read, 0 when it holds no such entry.
common::Result<tailer::MongoTimestamp> ReadNewestOperation(mongoc_client_t* client, tailer::Options oplog);

std::optional<tailer::MongoTimestamp> NewestOperationTimestamp(MongoSession& session, const tailer::Options& oplog,
                                                               std::chrono::steady_clock::time_point deadline);

}  // namespace quorvelle
