// Finding the oplog, its newest position, and the query that tails it.
//
// Contract:
//  - Each function works on the client it is given and keeps nothing.
//  - The texts of the errors FillEmptyOptions and OpLogCollectionName return
//    are the exact fatal texts the daemon aborts with.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/bson.h"
#include "common/status.h"
#include "tailer/op.h"
#include "tailer/options.h"

namespace tailer {

inline constexpr const char* kDefaultOpLogDatabase = "local";
inline constexpr const char* kDefaultCursorTimeout = "100s";
inline constexpr const char* kInvalidCursorTimeout = "Invalid value for CursorTimeout";

// Fills, in this order: After (LastOpTimestamp), OpLogDatabaseName ("local"),
// OpLogCollectionName (found with OpLogCollectionName below, which thus sees
// the database name), CursorTimeout ("100s"). Fields already set are kept.
common::Status FillEmptyOptions(mongoc_client_t* client, Options& options);

// After FillEmptyOptions: an error naming the oplog collection when its
// database holds no collection of that name (a configured name with a typo
// would otherwise be tailed for ever without a single entry). A failed
// lookup is no error: the cursor then reports what is wrong.
common::Status CheckOpLogCollectionExists(mongoc_client_t* client, const Options& options);

// The first name, in name order, of the collections of OpLogDatabaseName
// that starts with "oplog.". Fails when the names cannot be listed or none
// matches; the error text then names the database.
common::Result<std::string> OpLogCollectionName(mongoc_client_t* client, const Options& options);

// The rule OpLogCollectionName applies to the listed names: the first in
// byte order that starts with "oplog." (so "oplog.$main" before "oplog.rs").
std::optional<std::string> FirstOpLogCollection(std::vector<std::string> names);

// The "ts" of the newest entry of the oplog named by the options (both names
// must be filled); 0 when the oplog is empty, cannot be read, or its newest
// entry carries no timestamp.
MongoTimestamp LastOpTimestamp(mongoc_client_t* client, const Options& options);

// The find that tails the oplog from `after` (exclusive): filter
// {ts: {$gt: after}} in natural order with oplogReplay, as a tailable
// awaitData cursor whose every getMore waits up to `await_ms` on the server.
struct OpLogQuery {
  common::BsonDoc filter;
  common::BsonDoc opts;
};
OpLogQuery GetOpLogQuery(MongoTimestamp after, uint32_t await_ms);

// True for a failure that means the oplog no longer holds the position the
// cursor stood at (CappedPositionLost and its relatives). Reading on from
// that position would silently skip the overwritten entries.
bool IsLostPosition(const common::Status& error);

}  // namespace tailer
