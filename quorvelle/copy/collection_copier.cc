#include "quorvelle/copy/collection_copier.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "common/log.h"
#include "common/mongoc_handles.h"
#include "quorvelle/pipeline/files/file_content.h"
#include "quorvelle/pipeline/indexing.h"
#include "tailer/oplog.h"

namespace quorvelle {

namespace {

// How long a stopping copier still waits for its last batch to be settled,
// so that its progress is saved.
constexpr std::chrono::seconds kStopSettleLimit{10};

// Cuts at the first dot, since a collection name may hold dots and a database name may not:
// "shop.orders.old" gives "shop" and "orders.old".
std::pair<std::string, std::string> Split(const std::string& ns) {
  const size_t dot = ns.find('.');
  return {ns.substr(0, dot), ns.substr(dot + 1)};
}

bool SameValue(const bson_value_t* a, const bson_value_t* b) {
  if (a->value_type != b->value_type) return false;
  common::BsonDoc da, db;
  BSON_APPEND_VALUE(da.get(), "v", a);
  BSON_APPEND_VALUE(db.get(), "v", b);
  return bson_equal(da.get(), db.get());
}

// Runs `attempt` until it succeeds, waiting as `retry` says between
// failures; false when the wait gives up (at shutdown).
bool WithRetry(const CopierContext& c, const std::string& what, const std::function<common::Status()>& attempt) {
  std::chrono::milliseconds wait = c.retry.first_wait;
  bool reported = false;
  while (true) {
    common::Status s = attempt();
    if (s.ok()) return true;
    if (!reported) c.report(what + ": " + s.message() + "; retrying");
    reported = true;
    if (!c.retry.sleep || !c.retry.sleep(wait)) return false;
    // From 1 s with a 30 s ceiling the waits run 1, 2, 4, 8, 16, 30, 30.
    wait = std::min(wait * 2, c.retry.max_wait);
  }
}

common::Status ReadCount(mongoc_client_t* client, const std::string& ns, int64_t* out) {
  auto [db, coll] = Split(ns);
  common::BsonDoc command;
  BSON_APPEND_UTF8(command.get(), "count", coll.c_str());
  bson_error_t error;
  bson_t reply;
  const bool ok = mongoc_client_command_simple(client, db.c_str(), command.get(), nullptr, &reply, &error);
  bson_iter_t it;
  *out = ok && bson_iter_init_find(&it, &reply, "n") && BSON_ITER_HOLDS_NUMBER(&it) ? bson_iter_as_int64(&it) : 0;
  // libmongoc sets up the reply on failure too, so it is destroyed before `ok` is looked at.
  bson_destroy(&reply);
  if (!ok) return tailer::MongoError(error);
  return common::Status();
}

common::Status CollectionExists(mongoc_client_t* client, const std::string& ns, bool* exists) {
  auto [db, coll] = Split(ns);
  common::MongoDatabase database(mongoc_client_get_database(client, db.c_str()));
  common::BsonDoc opts;
  bson_t filter;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "filter", &filter);
  BSON_APPEND_UTF8(&filter, "name", coll.c_str());
  bson_append_document_end(opts.get(), &filter);
  common::MongoCursor cursor(mongoc_database_find_collections_with_opts(database.get(), opts.get()));
  const bson_t* doc = nullptr;
  *exists = mongoc_cursor_next(cursor.get(), &doc);
  bson_error_t error;
  if (mongoc_cursor_error(cursor.get(), &error)) return tailer::MongoError(error);
  return common::Status();
}

common::Status NewestPosition(const CopierContext& c, tailer::MongoTimestamp* out) {
  if (c.newest_position) {
    common::Result<tailer::MongoTimestamp> newest = c.newest_position(c.client, c.oplog);
    if (!newest.ok()) return newest.status();
    *out = *newest;
    return common::Status();
  }
  *out = tailer::LastOpTimestamp(c.client, c.oplog);
  // 0 is also the mark of a copy not yet started, so it must not be passed on as a position; as an
  // error it makes WithRetry ask again.
  if (*out == 0) return common::Status::Error("cannot read the oplog's newest position");
  return common::Status();
}

// The find of the batch after `last`, in _id order across types.
common::BsonDoc BatchOptions(const std::optional<common::BsonValue>& last, int documents) {
  common::BsonDoc opts;
  bson_t sort, hint;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "sort", &sort);
  BSON_APPEND_INT32(&sort, "_id", 1);
  bson_append_document_end(opts.get(), &sort);
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "hint", &hint);
  BSON_APPEND_INT32(&hint, "_id", 1);
  bson_append_document_end(opts.get(), &hint);
  // The first batch is bounded too, from the lowest value of all: the
  // server then walks the _id index from its start instead of sorting the
  // whole collection for the first batch.
  bson_t min;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "min", &min);
  if (last)
    BSON_APPEND_VALUE(&min, "_id", last->get());
  else
    BSON_APPEND_MINKEY(&min, "_id");
  bson_append_document_end(opts.get(), &min);
  BSON_APPEND_INT64(opts.get(), "limit", documents);
  BSON_APPEND_INT64(opts.get(), "batchSize", documents);
  BSON_APPEND_BOOL(opts.get(), "singleBatch", true);
  return opts;
}

enum class BatchEnd { kIndexed, kEmpty, kGivenUp };

// Hands one document to the indexing path, its bulk action written into
// `prepared` (left not present when nothing is to be queued, as for every
// document of a namespace not `admitted`); false when a request was given
// up on at shutdown.
bool IndexDocument(CopierContext& c, BulkIndexer& indexer, const std::string& ns, bool admitted,
                   tailer::MongoTimestamp t0, const bson_t* doc, const bson_value_t* id,
                   BulkIndexer::PreparedAction* prepared) {
  // The operation reads the cursor's own bytes instead of a copy of them:
  // a read-only bson_t over them, which bson_destroy leaves alone, in
  // storage that outlives the operation. Every step that changes a
  // document (the transform, file content, reserved keys) replaces it.
  bson_t view;
  tailer::Op op;
  op.Operation = "i";
  op.Namespace = ns;
  op.Id.emplace(id);
  if (bson_init_static(&view, bson_get_data(doc), doc->len))
    op.Data.emplace(&view);
  else
    op.Data = common::BsonDoc::Copy(doc);
  op.Timestamp = t0;
  if (!admitted || (c.documents && !c.documents(op))) return true;
  auto [ingest, file_error] = DoFileContent(c.client, op, *c.configuration);
  if (!file_error.ok()) c.report(file_error.message());
  IndexRoute route{ingest, c.retry, c.configuration->ElasticDialect.typeless};
  route.prepared = prepared;
  HandlerResult result = DoIndex(indexer, *c.elastic, op, route);
  if (!result.error.ok()) c.report(result.error.message());
  if (result.refused && c.dead_letter) c.dead_letter(*result.refused);
  return !result.given_up;
}

// The actions written before they are queued together: one body's worth,
// closed by the copier as the indexer would close it.
struct Run {
  std::vector<BulkIndexer::PreparedAction> actions;
  size_t bytes = 0;
  int present = 0;
  bool Full(const BulkIndexer& indexer) const {
    return present >= indexer.max_docs() || bytes >= static_cast<size_t>(indexer.max_bytes());
  }
};

// Queues the run's actions on the lane as a body of their own, counted
// before any of them can be settled.
void QueueRun(const CopierContext::Lane& lane, Run& run) {
  lane.acks->Queued(run.present);
  lane.indexer->QueueBodies(run.actions);
  run.actions.clear();
  run.bytes = 0;
  run.present = 0;
}

// Reads and indexes the batch after `from` through the lane; `read` counts
// the new documents and `last` holds the batch's last _id.
BatchEnd CopyBatch(CopierContext& c, const CopierContext::Lane& lane, const CopyRecord& record, bool admitted,
                   const std::optional<common::BsonValue>& from, int documents,
                   std::optional<common::BsonValue>* last, int64_t* read) {
  *read = 0;
  Run run;
  run.actions.reserve(static_cast<size_t>(std::min(lane.indexer->max_docs(), documents)));
  auto [db, coll] = Split(record.ns);
  BatchEnd end = BatchEnd::kEmpty;
  const bool fetched = WithRetry(c, "Unable to read " + record.ns + " for the copy", [&]() -> common::Status {
    *read = 0;
    end = BatchEnd::kEmpty;
    common::MongoCollection collection(mongoc_client_get_collection(c.client, db.c_str(), coll.c_str()));
    common::BsonDoc filter, opts = BatchOptions(from, documents);
    common::MongoCursor cursor(mongoc_collection_find_with_opts(collection.get(), filter.get(), opts.get(), nullptr));
    const bson_t* doc = nullptr;
    bool first = true;
    while (mongoc_cursor_next(cursor.get(), &doc)) {
      bson_iter_t it;
      if (!bson_iter_init_find(&it, doc, "_id")) continue;
      const bson_value_t* id = bson_iter_value(&it);
      // min is inclusive: the document the last batch ended with comes again.
      const bool repeated = first && from && SameValue(id, from->get());
      first = false;
      if (repeated) continue;
      // A run given up on is never queued: its batch is not saved, so the
      // next run reads it again.
      BulkIndexer::PreparedAction& action = run.actions.emplace_back();
      if (!IndexDocument(c, *lane.indexer, record.ns, admitted, record.t0, doc, id, &action)) {
        end = BatchEnd::kGivenUp;
        return common::Status();
      }
      if (action.present) {
        run.bytes += action.bytes.size();
        ++run.present;
      }
      last->emplace(id);
      ++*read;
      end = BatchEnd::kIndexed;
      if (run.Full(*lane.indexer)) QueueRun(lane, run);
    }
    QueueRun(lane, run);
    bson_error_t error;
    // A read that failed after documents were handed on goes on from the
    // last of them only once they are settled; what follows is read again.
    if (mongoc_cursor_error(cursor.get(), &error) && *read == 0) return tailer::MongoError(error);
    return common::Status();
  });
  return fetched ? end : BatchEnd::kGivenUp;
}

bool WaitSettled(CopierContext& c, const CopierContext::Lane& lane) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  return lane.acks->WaitAllSettled([&] {
    if (lane.indexer->Stopped()) return true;
    if (!c.stopping()) return false;
    // The limit starts when the stop is first seen, not when the wait began; until then the wait
    // has no time limit.
    if (!deadline) deadline = std::chrono::steady_clock::now() + kStopSettleLimit;
    return std::chrono::steady_clock::now() >= *deadline;
  });
}

// Once stopping, a failed save is not repeated. The stored record then stays at an earlier batch,
// and the next run reads from there again.
void Save(CopierContext& c, const CopyRecord& record) {
  WithRetry(c, "Unable to save the copy progress of " + record.ns, [&] { return c.store->Save(c.client, record); });
}

}  // namespace

CopyEnd CopyCollection(CopierContext& c, CopyRecord& record, CopyProgress& progress,
                       const std::function<bool()>& cancelled) {
  if (record.t0 == 0) {
    if (!WithRetry(c, "Unable to start the copy of " + record.ns, [&] { return NewestPosition(c, &record.t0); }))
      return CopyEnd::kStopped;
    record.last_id.reset();
    record.copied = 0;
    record.done = false;
    Save(c, record);
  }
  int64_t estimated = 0;
  if (WithRetry(c, "Unable to count " + record.ns, [&] { return ReadCount(c.client, record.ns, &estimated); }))
    progress.estimated = record.copied + estimated;
  progress.copied = record.copied;
  progress.copied_at_start = record.copied;
  // The batch read and queued but not yet settled, if any.
  struct Pending {
    int lane = 0;
    std::optional<common::BsonValue> last;
    int64_t read = 0;
  };
  std::optional<Pending> pending;
  // Saves the pending batch once settled; false when it was not.
  auto settle = [&]() {
    if (!pending) return true;
    if (!WaitSettled(c, c.lanes[pending->lane])) return false;
    record.last_id = std::move(pending->last);
    record.copied += pending->read;
    progress.copied = record.copied;
    pending.reset();
    Save(c, record);
    return true;
  };
  const bool admitted = !c.admits || c.admits(record.ns);
  int lane = 0;
  bool first = true;
  while (true) {
    if (cancelled()) {
      if (!settle()) return CopyEnd::kStopped;
      record.done = true;
      Save(c, record);
      return CopyEnd::kCancelled;
    }
    if (c.stopping()) return settle(), CopyEnd::kStopped;
    const std::optional<common::BsonValue>& from = pending ? pending->last : record.last_id;
    std::optional<common::BsonValue> last;
    int64_t read = 0;
    // The first batch of a run is one body's worth: its read, which the
    // other copiers' first reads may queue behind, is all that stands
    // before the first body leaves. One more on a resumed run, for the
    // document the last run ended with, which comes again: a batch of
    // that one alone would end the copy.
    const int one_body = c.lanes[lane].indexer->max_docs() + (from ? 1 : 0);
    const int documents = first ? std::min(c.batch_documents, one_body) : c.batch_documents;
    first = false;
    const BatchEnd end = CopyBatch(c, c.lanes[lane], record, admitted, from, documents, &last, &read);
    if (end == BatchEnd::kGivenUp) return settle(), CopyEnd::kStopped;
    if (end == BatchEnd::kEmpty) {
      if (!settle()) return CopyEnd::kStopped;
      bool exists = true;
      (void)CollectionExists(c.client, record.ns, &exists);
      if (!exists)
        common::infoLog.Printf("Copy of %s ended: the collection no longer exists (%lld documents copied)",
                               record.ns.c_str(), static_cast<long long>(record.copied));
      record.done = true;
      Save(c, record);
      return CopyEnd::kDone;
    }
    if (!settle()) return CopyEnd::kStopped;
    pending = Pending{lane, std::move(last), read};
    lane ^= 1;
  }
}

}  // namespace quorvelle
