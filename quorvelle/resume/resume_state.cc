#include "quorvelle/resume/resume_state.h"

#include <mongoc/mongoc.h>

#include "common/mongoc_handles.h"
#include "tailer/oplog.h"

namespace quorvelle {

common::Status SaveTimestamp(mongoc_client_t* client, tailer::MongoTimestamp ts, const std::string& resume_name,
                             bool acknowledged) {
  common::MongoCollection coll(mongoc_client_get_collection(client, kStateDatabase, kResumeCollection));
  common::BsonDoc selector;
  BSON_APPEND_UTF8(selector.get(), "_id", resume_name.c_str());
  common::BsonDoc update;
  bson_t set;
  BSON_APPEND_DOCUMENT_BEGIN(update.get(), "$set", &set);
  BSON_APPEND_TIMESTAMP(&set, "ts", tailer::TimestampSeconds(ts), tailer::TimestampOrdinal(ts));
  bson_append_document_end(update.get(), &set);

  common::BsonDoc opts;
  BSON_APPEND_BOOL(opts.get(), "upsert", true);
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

std::optional<tailer::MongoTimestamp> LoadSavedTimestamp(mongoc_client_t* client, const std::string& resume_name) {
  common::MongoCollection coll(mongoc_client_get_collection(client, kStateDatabase, kResumeCollection));
  common::BsonDoc filter;
  BSON_APPEND_UTF8(filter.get(), "_id", resume_name.c_str());
  common::BsonDoc opts;
  BSON_APPEND_INT64(opts.get(), "limit", 1);
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  common::MongoCursor cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
  std::optional<tailer::MongoTimestamp> found;
  const bson_t* doc;
  if (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc, "ts") && BSON_ITER_HOLDS_TIMESTAMP(&it)) {
      uint32_t seconds, ordinal;
      bson_iter_timestamp(&it, &seconds, &ordinal);
      found = tailer::MakeTimestamp(seconds, ordinal);
    }
  }
  return found;
}

tailer::TimestampGenerator ResumeStartTimestamp(std::string resume_name, bool replay) {
  return [resume_name = std::move(resume_name), replay](mongoc_client_t* client,
                                                        const tailer::Options& options) -> tailer::MongoTimestamp {
    if (replay) return 0;
    if (auto saved = LoadSavedTimestamp(client, resume_name)) return *saved;
    return tailer::LastOpTimestamp(client, options);
  };
}

tailer::MongoTimestamp ReplayStartTimestamp(mongoc_client_t*, const tailer::Options&) { return 0; }

}  // namespace quorvelle
