/*
 * Finds how far the oplog reaches by asking for the newest entry that matches the operation
 * filter. ReadNewestOperation does the query in the caller's thread and reports errors.
 * NewestOperationTimestamp runs that same query on a detached thread with a pooled client, and
 * passes the answer back through a channel, so the caller waits no longer than its deadline.
 */
#include "quorvelle/driver/shutdown.h"

#include <memory>
#include <thread>

#include "common/bson.h"
#include "common/channel.h"
#include "common/mongoc_handles.h"
#include "tailer/oplog.h"

namespace quorvelle {

// `oplog` is taken by value because FillEmptyOptions completes it here; the database and
// collection names are dereferenced right after, so this step must come first.
common::Result<tailer::MongoTimestamp> ReadNewestOperation(mongoc_client_t* client, tailer::Options oplog) {
  if (common::Status filled = tailer::FillEmptyOptions(client, oplog); !filled.ok()) return filled;
  common::MongoCollection coll(
      mongoc_client_get_collection(client, oplog.OpLogDatabaseName->c_str(), oplog.OpLogCollectionName->c_str()));
  // $ne also matches a missing field, so a plain applyOps entry passes, while one marked
  // partialTxn or prepare is left out and counts only through its commitTransaction entry.
  common::BsonDoc filter(BCON_NEW(
      "$or", "[", "{", "op", "{", "$in", "[", "i", "u", "d", "]", "}", "}", "{", "o.drop", "{", "$exists",
      BCON_BOOL(true), "}", "}", "{", "o.dropDatabase", "{", "$exists", BCON_BOOL(true), "}", "}", "{", "o.applyOps",
      "{", "$exists", BCON_BOOL(true), "}", "o.partialTxn", "{", "$ne", BCON_BOOL(true), "}", "o.prepare", "{", "$ne",
      BCON_BOOL(true), "}", "}", "{", "o.commitTransaction", "{", "$exists", BCON_BOOL(true), "}", "}", "]"));
  // Reverse natural order makes the first match the newest one. The server gives up after 2000 ms,
  // since a long run of entries that don't match would otherwise be scanned to the end.
  common::BsonDoc opts(BCON_NEW("sort", "{", "$natural", BCON_INT32(-1), "}", "limit", BCON_INT64(1), "singleBatch",
                                BCON_BOOL(true), "maxTimeMS", BCON_INT64(2000)));
  common::MongoCursor cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
  const bson_t* entry = nullptr;
  bson_iter_t it;
  // No document means either a failed query or no match; only the cursor's error tells them apart.
  if (!mongoc_cursor_next(cursor.get(), &entry)) {
    bson_error_t error;
    if (mongoc_cursor_error(cursor.get(), &error)) return common::Status::Error(error.message);
    return tailer::MongoTimestamp{0};
  }
  if (!bson_iter_init_find(&it, entry, "ts") || !BSON_ITER_HOLDS_TIMESTAMP(&it)) return tailer::MongoTimestamp{0};
  uint32_t seconds = 0, ordinal = 0;
  bson_iter_timestamp(&it, &seconds, &ordinal);
  return tailer::MakeTimestamp(seconds, ordinal);
}

std::optional<tailer::MongoTimestamp> NewestOperationTimestamp(MongoSession& session, const tailer::Options& oplog,
                                                               std::chrono::steady_clock::time_point deadline) {
  // The channel is shared so that it outlives whichever side finishes first, and its one slot lets
  // the thread leave its answer even after the caller has gone.
  auto answer = std::make_shared<common::Channel<tailer::MongoTimestamp>>(1);
  std::thread([&session, oplog, answer] {
    common::PooledClient client(session);
    common::Result<tailer::MongoTimestamp> read =
        client ? ReadNewestOperation(client.get(), oplog) : common::Status::Error("session closed");
    // A failed read is sent as 0, the same value as an oplog without a matching entry.
    tailer::MongoTimestamp newest = read.ok() ? *read : 0;
    answer->TrySend(newest);
  }).detach();
  return answer->ReceiveUntil(deadline);
}

}  // namespace quorvelle
