/*
 * Finds the oplog collection, reads its newest position and builds the query that tails it.
 * FillEmptyOptions ties the lookups together: it settles the database name before it searches that
 * database for a collection, and installs LastOpTimestamp as the default starting point. The
 * remaining functions check that the chosen collection exists, and tell a position the server no
 * longer holds from other errors.
 */
#include "tailer/oplog.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <vector>

#include "common/log.h"
#include "common/mongoc_handles.h"

namespace tailer {
namespace {

constexpr int kCappedPositionLost = 136;
constexpr int kChangeStreamHistoryLost = 286;

std::string UnableToListText(const std::string& database) {
  return "Unable to get collection names \n\t\t\t\tfor database " + database;
}

std::string NoOpLogText(const std::string& database) {
  return "\n\t\t\t\tUnable to find oplog collection \n\t\t\t\tin database " + database;
}

// Splits the packed position back into its two halves: 21474836482, which is 5 * 2^32 + 2, is
// written as second 5, ordinal 2.
void AppendTimestamp(bson_t* doc, const char* key, MongoTimestamp ts) {
  bson_append_timestamp(doc, key, -1, TimestampSeconds(ts), TimestampOrdinal(ts));
}

}  // namespace

// The fallback name lets this run on options that have not been filled in yet.
common::Result<std::string> OpLogCollectionName(mongoc_client_t* client, const Options& options) {
  const std::string database = options.OpLogDatabaseName.value_or(kDefaultOpLogDatabase);
  common::MongoDatabase db(mongoc_client_get_database(client, database.c_str()));
  bson_error_t error;
  char** names = mongoc_database_get_collection_names_with_opts(db.get(), nullptr, &error);
  if (!names) return common::Status::Error(UnableToListText(database));
  std::vector<std::string> listed;
  // The array ends with a null pointer. The names are copied, so the whole list can be freed
  // before one is chosen.
  for (char** name = names; *name; ++name) listed.emplace_back(*name);
  bson_strfreev(names);
  if (std::optional<std::string> name = FirstOpLogCollection(std::move(listed))) return std::move(*name);
  return common::Status::Error(NoOpLogText(database));
}

std::optional<std::string> FirstOpLogCollection(std::vector<std::string> names) {
  // The server does not promise an order; the rule is "first in name order".
  std::sort(names.begin(), names.end());
  // The prefix includes the dot, so a collection called just "oplog" does not match. Of "oplog.rs"
  // and "oplog.$main" the second wins, because '$' sorts before 'r'.
  for (std::string& name : names)
    if (name.compare(0, 6, "oplog.") == 0) return std::move(name);
  return std::nullopt;
}

// Answers 0 when the names are not set, when the read fails or finds nothing, and when the newest
// entry has no timestamp under "ts"; the caller cannot tell these cases apart.
MongoTimestamp LastOpTimestamp(mongoc_client_t* client, const Options& options) {
  if (!options.OpLogDatabaseName || !options.OpLogCollectionName) return 0;
  common::MongoCollection oplog(
      mongoc_client_get_collection(client, options.OpLogDatabaseName->c_str(), options.OpLogCollectionName->c_str()));
  common::BsonDoc filter;
  common::BsonDoc opts;
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
  // Reverse natural order starts at the newest end, so with the limit of 1 the server need not
  // read through the oplog.
  BSON_APPEND_INT32(&sort, "$natural", -1);
  bson_append_document_end(opts.get(), &sort);
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  common::MongoCursor cursor(mongoc_collection_find_with_opts(oplog.get(), filter.get(), opts.get(), nullptr));
  const bson_t* newest = nullptr;
  // The entry belongs to the cursor, so its timestamp is taken out before the cursor goes away.
  if (!mongoc_cursor_next(cursor.get(), &newest)) return 0;
  bson_iter_t it;
  if (!bson_iter_init_find(&it, newest, "ts") || !BSON_ITER_HOLDS_TIMESTAMP(&it)) return 0;
  uint32_t seconds = 0, ordinal = 0;
  bson_iter_timestamp(&it, &seconds, &ordinal);
  return MakeTimestamp(seconds, ordinal);
}

// Values already set are kept. When the collection lookup fails, its status is returned with After
// and the database name already filled in and the collection name still absent.
common::Status FillEmptyOptions(mongoc_client_t* client, Options& options) {
  if (!options.After) options.After = LastOpTimestamp;
  if (!options.OpLogDatabaseName) options.OpLogDatabaseName = kDefaultOpLogDatabase;
  if (!options.OpLogCollectionName) {
    common::Result<std::string> name = OpLogCollectionName(client, options);
    if (!name.ok()) return name.status();
    options.OpLogCollectionName = std::move(name).value();
  }
  if (!options.CursorTimeout) options.CursorTimeout = kDefaultCursorTimeout;
  return common::Status();
}

common::Status CheckOpLogCollectionExists(mongoc_client_t* client, const Options& options) {
  if (!options.OpLogDatabaseName || !options.OpLogCollectionName) return common::Status();
  common::MongoDatabase db(mongoc_client_get_database(client, options.OpLogDatabaseName->c_str()));
  bson_error_t error;
  // A listing that failed also passes: only a lookup that went through and did not find the
  // collection is reported as an error.
  if (mongoc_database_has_collection(db.get(), options.OpLogCollectionName->c_str(), &error) || error.code != 0)
    return common::Status();
  return common::Status::Error(common::Sprintf("oplog collection %s.%s does not exist",
                                               options.OpLogDatabaseName->c_str(),
                                               options.OpLogCollectionName->c_str()));
}

OpLogQuery GetOpLogQuery(MongoTimestamp after, uint32_t await_ms) {
  OpLogQuery query;
  bson_t ts;
  BSON_APPEND_DOCUMENT_BEGIN(query.filter.get(), "ts", &ts);
  // The comparison is strict, so the entry at `after` itself is not read again: after second 5,
  // ordinal 2, an entry at second 5, ordinal 3 is the earliest that can match.
  AppendTimestamp(&ts, "$gt", after);
  bson_append_document_end(query.filter.get(), &ts);

  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(query.opts.get(), "sort", &sort);
  // A tailable cursor follows insertion order, so forward natural order is the one sort that fits
  // it.
  BSON_APPEND_INT32(&sort, "$natural", 1);
  bson_append_document_end(query.opts.get(), &sort);
  BSON_APPEND_BOOL(query.opts.get(), "oplogReplay", true);
  BSON_APPEND_BOOL(query.opts.get(), "tailable", true);
  BSON_APPEND_BOOL(query.opts.get(), "awaitData", true);
  // libmongoc leaves a zero out of the getMore, and the server would then
  // wait its own default; a wait of 1 ms is the closest to "do not wait".
  BSON_APPEND_INT64(query.opts.get(), "maxAwaitTimeMS", std::max<uint32_t>(await_ms, 1));
  return query;
}

// Looks at the code alone, so a failure MongoError did not get from the server, which carries code
// 0, is not taken for a lost position.
bool IsLostPosition(const common::Status& error) {
  return error.code() == kCappedPositionLost || error.code() == kChangeStreamHistoryLost;
}

}  // namespace tailer
