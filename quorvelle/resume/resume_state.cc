/*
 * Stores and reads back oplog positions, one record per resume name. Both savers build a set of
 * fields and pass it to UpsertSet, which touches only those fields; both loaders go through
 * LoadRecord and treat whatever they cannot read as absent. ResumeStartTimestamp builds on the
 * loader to choose where the tailer begins.
 */
#include "quorvelle/resume/resume_state.h"

#include <mongoc/mongoc.h>

#include "common/mongoc_handles.h"
#include "tailer/oplog.h"

namespace quorvelle {

namespace {

common::Status UpsertSet(mongoc_client_t* client, const std::string& resume_name, const bson_t* set,
                         bool acknowledged) {
  common::MongoCollection coll(mongoc_client_get_collection(client, kStateDatabase, kResumeCollection));
  common::BsonDoc selector;
  BSON_APPEND_UTF8(selector.get(), "_id", resume_name.c_str());
  common::BsonDoc update;
  BSON_APPEND_DOCUMENT(update.get(), "$set", set);
  common::BsonDoc opts;
  // The first save of a name inserts the record, taking its _id from the selector.
  BSON_APPEND_BOOL(opts.get(), "upsert", true);
  // Only the unacknowledged case sets a write concern; otherwise the one inherited by the
  // collection handle applies.
  if (!acknowledged) {
    common::MongoWriteConcern wc(mongoc_write_concern_new());
    mongoc_write_concern_set_w(wc.get(), MONGOC_WRITE_CONCERN_W_UNACKNOWLEDGED);
    mongoc_write_concern_append(wc.get(), opts.get());
  }
  bson_error_t error;
  if (!mongoc_collection_update_one(coll.get(), selector.get(), update.get(), opts.get(), nullptr, &error))
    return common::Status::Error(error.message);
  return common::Status();
}

// The record of `resume_name`, when it can be read.
std::optional<common::BsonDoc> LoadRecord(mongoc_client_t* client, const std::string& resume_name) {
  common::MongoCollection coll(mongoc_client_get_collection(client, kStateDatabase, kResumeCollection));
  common::BsonDoc filter;
  BSON_APPEND_UTF8(filter.get(), "_id", resume_name.c_str());
  common::BsonDoc opts;
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  common::MongoCursor cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
  const bson_t* doc;
  // False for a missing record and for a failed read alike. The cursor's error is not examined, so
  // callers cannot tell the two apart.
  if (!mongoc_cursor_next(cursor.get(), &doc)) return std::nullopt;
  // The document belongs to the cursor, which is destroyed on return, hence the copy.
  return common::BsonDoc::Copy(doc);
}

std::optional<tailer::MongoTimestamp> TimestampAt(bson_iter_t* it) {
  // The type must be checked first, as a field edited by hand may hold a plain date or number.
  if (!BSON_ITER_HOLDS_TIMESTAMP(it)) return std::nullopt;
  uint32_t seconds, ordinal;
  bson_iter_timestamp(it, &seconds, &ordinal);
  return tailer::MakeTimestamp(seconds, ordinal);
}

}  // namespace

common::Status SaveShardTimestamps(mongoc_client_t* client, tailer::MongoTimestamp ts,
                                   const std::map<std::string, tailer::MongoTimestamp>& shards,
                                   const std::string& resume_name, bool acknowledged) {
  common::BsonDoc set;
  BSON_APPEND_TIMESTAMP(set.get(), "ts", tailer::TimestampSeconds(ts), tailer::TimestampOrdinal(ts));
  bson_t positions;
  // The whole "shards" document is replaced, so a shard absent from the map loses its saved
  // position. Being in the same $set as "ts", the two cannot be stored one without the other.
  BSON_APPEND_DOCUMENT_BEGIN(set.get(), "shards", &positions);
  for (const auto& [id, position] : shards)
    bson_append_timestamp(&positions, id.data(), static_cast<int>(id.size()), tailer::TimestampSeconds(position),
                          tailer::TimestampOrdinal(position));
  // Must be closed before set is used.
  bson_append_document_end(set.get(), &positions);
  return UpsertSet(client, resume_name, set.get(), acknowledged);
}

std::map<std::string, tailer::MongoTimestamp> LoadShardTimestamps(mongoc_client_t* client,
                                                                  const std::string& resume_name) {
  std::map<std::string, tailer::MongoTimestamp> out;
  std::optional<common::BsonDoc> record = LoadRecord(client, resume_name);
  bson_iter_t it, shard;
  if (!record || !bson_iter_init_find(&it, record->get(), "shards") || !BSON_ITER_HOLDS_DOCUMENT(&it) ||
      !bson_iter_recurse(&it, &shard))
    return out;
  while (bson_iter_next(&shard))
    if (std::optional<tailer::MongoTimestamp> ts = TimestampAt(&shard)) out[bson_iter_key(&shard)] = *ts;
  return out;
}

common::Status SaveTimestamp(mongoc_client_t* client, tailer::MongoTimestamp ts, const std::string& resume_name,
                             bool acknowledged) {
  common::BsonDoc set;
  // A "shards" field already in the record keeps its old positions.
  BSON_APPEND_TIMESTAMP(set.get(), "ts", tailer::TimestampSeconds(ts), tailer::TimestampOrdinal(ts));
  return UpsertSet(client, resume_name, set.get(), acknowledged);
}

std::optional<tailer::MongoTimestamp> LoadSavedTimestamp(mongoc_client_t* client, const std::string& resume_name) {
  std::optional<common::BsonDoc> record = LoadRecord(client, resume_name);
  bson_iter_t it;
  if (!record || !bson_iter_init_find(&it, record->get(), "ts")) return std::nullopt;
  return TimestampAt(&it);
}

tailer::TimestampGenerator ResumeStartTimestamp(std::string resume_name, bool replay) {
  // The name is captured by value, since the generator runs after this function has returned.
  return [resume_name = std::move(resume_name), replay](mongoc_client_t* client,
                                                        const tailer::Options& options) -> tailer::MongoTimestamp {
    // Replay wins over a saved position, which is not even read.
    if (replay) return 0;
    // Tests for presence, not value: a saved timestamp of 0 is used and does not fall through to
    // the newest entry.
    if (auto saved = LoadSavedTimestamp(client, resume_name)) return *saved;
    return tailer::LastOpTimestamp(client, options);
  };
}

tailer::MongoTimestamp ReplayStartTimestamp(mongoc_client_t*, const tailer::Options&) { return 0; }

}  // namespace quorvelle
