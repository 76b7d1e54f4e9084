/*
 * Translates copy records between CopyRecord and their MongoDB documents. Save and Load address a
 * record through the same compound _id built by RecordId, while LoadAll matches on the resume name
 * inside it. Both reads go through Find, which decodes each document and reports a failed cursor
 * as an error. Save updates a record in place or creates it, and leaves no field from an earlier
 * state behind.
 */
#include "quorvelle/copy/progress_store.h"

#include "common/mongoc_handles.h"

namespace quorvelle {

namespace {

// MongoDB compares embedded documents field by field in order. Swapping "resume" and "ns" would no
// longer match saved records, and Save would create second ones beside them.
common::BsonDoc RecordId(const std::string& resume_name, const std::string& ns) {
  common::BsonDoc id;
  bson_t inner;
  BSON_APPEND_DOCUMENT_BEGIN(id.get(), "_id", &inner);
  BSON_APPEND_UTF8(&inner, "resume", resume_name.c_str());
  BSON_APPEND_UTF8(&inner, "ns", ns.c_str());
  bson_append_document_end(id.get(), &inner);
  return id;
}

// Never fails: a field that is absent or of another type keeps CopyRecord's default. The types
// checked must therefore stay those Save writes; a "copied" stored as a 32-bit integer would read
// as 0.
CopyRecord Decode(const bson_t* doc) {
  CopyRecord record;
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, "ns") && BSON_ITER_HOLDS_UTF8(&it)) record.ns = bson_iter_utf8(&it, nullptr);
  if (bson_iter_init_find(&it, doc, "t0") && BSON_ITER_HOLDS_TIMESTAMP(&it)) {
    uint32_t seconds = 0, ordinal = 0;
    bson_iter_timestamp(&it, &seconds, &ordinal);
    record.t0 = tailer::MakeTimestamp(seconds, ordinal);
  }
  // The last _id sits inside a document of its own, so that every type,
  // null and MinKey included, keeps its type.
  bson_iter_t last;
  if (bson_iter_init_find(&it, doc, "last") && BSON_ITER_HOLDS_DOCUMENT(&it) && bson_iter_recurse(&it, &last) &&
      bson_iter_find(&last, "id"))
    record.last_id.emplace(bson_iter_value(&last));
  if (bson_iter_init_find(&it, doc, "copied") && BSON_ITER_HOLDS_INT64(&it)) record.copied = bson_iter_int64(&it);
  if (bson_iter_init_find(&it, doc, "done") && BSON_ITER_HOLDS_BOOL(&it)) record.done = bson_iter_bool(&it);
  return record;
}

common::MongoCollection Records(mongoc_client_t* client) {
  return common::MongoCollection(mongoc_client_get_collection(client, kCopyDatabase, kCopyCollection));
}

// Results are sorted by namespace, the order LoadAll gives its caller.
common::Result<std::vector<CopyRecord>> Find(mongoc_client_t* client, const bson_t* filter) {
  common::MongoCollection records = Records(client);
  common::BsonDoc opts;
  bson_t sort;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, "ns", 1);
  bson_append_document_end(opts.get(), &sort);
  common::MongoCursor cursor(mongoc_collection_find_with_opts(records.get(), filter, opts.get(), nullptr));
  std::vector<CopyRecord> found;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) found.push_back(Decode(doc));
  bson_error_t error;
  // A cursor that fails midway discards what was read: a partial list would look as if the
  // remaining namespaces had no record.
  if (mongoc_cursor_error(cursor.get(), &error))
    return common::Status::Error(std::string("Unable to read the copy progress: ") + error.message);
  return found;
}

}  // namespace

common::Result<std::optional<CopyRecord>> CopyProgressStore::Load(mongoc_client_t* client,
                                                                  const std::string& ns) const {
  // The filter names a whole _id, which is unique, so at most one record comes back. No record is
  // a success holding an empty optional, distinct from a failed read.
  common::Result<std::vector<CopyRecord>> found = Find(client, RecordId(resume_name_, ns).get());
  if (!found.ok()) return found.status();
  if (found->empty()) return std::optional<CopyRecord>();
  return std::optional<CopyRecord>(std::move(found->front()));
}

common::Result<std::vector<CopyRecord>> CopyProgressStore::LoadAll(mongoc_client_t* client) const {
  common::BsonDoc filter;
  // The dotted path reaches into the compound _id, since the namespaces are not known here.
  BSON_APPEND_UTF8(filter.get(), "_id.resume", resume_name_.c_str());
  return Find(client, filter.get());
}

common::Status CopyProgressStore::Save(mongoc_client_t* client, const CopyRecord& record) const {
  common::MongoCollection records = Records(client);
  // When the upsert inserts, the server takes the new document's _id from this selector, so the
  // update itself doesn't set one.
  common::BsonDoc selector = RecordId(resume_name_, record.ns);
  common::BsonDoc doc;
  bson_t fields;
  BSON_APPEND_DOCUMENT_BEGIN(doc.get(), "$set", &fields);
  BSON_APPEND_UTF8(&fields, "ns", record.ns.c_str());
  // The packed position is split into a BSON timestamp's two halves; Decode joins them again.
  BSON_APPEND_TIMESTAMP(&fields, "t0", tailer::TimestampSeconds(record.t0), tailer::TimestampOrdinal(record.t0));
  if (record.last_id) {
    bson_t last;
    BSON_APPEND_DOCUMENT_BEGIN(&fields, "last", &last);
    BSON_APPEND_VALUE(&last, "id", record.last_id->get());
    // Nested documents close innermost first: "last" ends before anything more is appended to the
    // fields.
    bson_append_document_end(&fields, &last);
  }
  BSON_APPEND_INT64(&fields, "copied", record.copied);
  BSON_APPEND_BOOL(&fields, "done", record.done);
  bson_append_document_end(doc.get(), &fields);
  // $set leaves unnamed fields alone, so a record saved afresh would keep its old "last" and
  // resume from there. The field is removed instead, and only in this case, as one update may not
  // both set and unset it.
  if (!record.last_id) {
    bson_t unset;
    BSON_APPEND_DOCUMENT_BEGIN(doc.get(), "$unset", &unset);
    BSON_APPEND_UTF8(&unset, "last", "");
    bson_append_document_end(doc.get(), &unset);
  }
  common::BsonDoc opts;
  // The first save of a namespace creates its record; later ones update the same document.
  BSON_APPEND_BOOL(opts.get(), "upsert", true);
  bson_error_t error;
  if (!mongoc_collection_update_one(records.get(), selector.get(), doc.get(), opts.get(), nullptr, &error))
    return common::Status::Error("Unable to save the copy progress of " + record.ns + ": " + error.message);
  return common::Status();
}

}  // namespace quorvelle
