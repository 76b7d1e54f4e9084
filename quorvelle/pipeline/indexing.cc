/*
 * Turns one oplog operation into an Elasticsearch index or delete action, or into a refusal that
 * carries a record of the operation. DoIndex takes the document id, runs the transform, and then
 * either indexes what is left or deletes the document of an update whose data is gone. Indexing
 * goes through the bulk indexer or, on the ingest route, as a request that blocks the calling
 * thread. Bulk actions are queued at once, or left in the caller's prepared slot for it to queue.
 */
#include "quorvelle/pipeline/indexing.h"

#include "common/log.h"
#include "quorvelle/pipeline/bulk/json_writer.h"
#include "quorvelle/pipeline/files/file_content.h"
#include "quorvelle/pipeline/names.h"
#include "quorvelle/pipeline/transform/transform.h"

namespace quorvelle {

namespace {

bool HasReservedKey(const bson_t* doc) {
  bson_iter_t it;
  if (!bson_iter_init(&it, doc)) return false;
  while (bson_iter_next(&it)) {
    if (IsReservedTopLevelKey(bson_iter_key(&it))) return true;
  }
  return false;
}

// Documents without a reserved key skip the copy. The key list below must agree with
// IsReservedTopLevelKey: a key known only there would trigger the copy and still be in it.
void RemoveReservedKeys(common::BsonDoc& doc) {
  if (!HasReservedKey(doc.get())) return;
  bson_t* stripped = bson_new();
  bson_copy_to_excluding_noinit(doc.get(), stripped, "_id", "_type", "_index", "_score", "_source", nullptr);
  doc = common::BsonDoc(stripped);
}

// An operation whose document id is empty, refused for good and reported
// on its own: nothing later waits for it.
HandlerResult EmptyIdRefused(const tailer::Op& op, const char* action) {
  common::Status error = common::Status::Error(common::Sprintf(
      "Operation on %s at oplog position %u:%u has an empty document id; it is not sent to Elasticsearch",
      op.Namespace.c_str(), tailer::TimestampSeconds(op.Timestamp), tailer::TimestampOrdinal(op.Timestamp)));
  RefusedAction refused = RefusedOperation(op, "", action, error.message());
  return {true, std::move(error), std::move(refused)};
}

// A handler's error for `op`, with its record: nothing of it was sent.
HandlerResult Refused(const tailer::Op& op, const std::string& id, common::Status error) {
  // The record takes its message before the error is moved into the result.
  RefusedAction refused = RefusedOperation(op, id, "index", error.message());
  return {false, std::move(error), std::move(refused)};
}

// The operation's index names, from `cache` when given, else in `made`.
const indexTypeMapping& NamesOf(const tailer::Op& op, IndexNamesCache* cache, indexTypeMapping* made) {
  // The reference points into the cache or into the caller's `made`, so `made` must live as long
  // as the names are used.
  if (cache) return cache->For(op);
  *made = IndexTypeMapping(op);
  return *made;
}

// op.Data must be set, as both routes dereference it.
HandlerResult IndexWithId(BulkIndexer& indexer, ElasticConnection& elastic, tailer::Op& op, const std::string& id,
                          const IndexRoute& route) {
  indexTypeMapping made;
  const indexTypeMapping& names = NamesOf(op, route.names, &made);
  if (!route.ingest_attachment) {
    // The bulk indexer leaves the reserved keys out as it writes the
    // document; only the ingest path needs a stripped copy.
    common::Status error =
        route.prepared ? indexer.PrepareIndex(names.Index, names.Type, id, op.Data->get(), op.Timestamp, op.Namespace,
                                              route.prepared)
                       : indexer.QueueIndex(names.Index, names.Type, id, op.Data->get(), op.Timestamp, op.Namespace);
    if (!error.ok()) return Refused(op, id, std::move(error));
    return {true, common::Status()};
  }
  RemoveReservedKeys(*op.Data);
  std::optional<common::Status> error =
      IngestAttachment(elastic, names.Index, route.typeless ? kTypelessDocumentPath : names.Type, id, op.Data->get(),
                       op.Timestamp, route.retry);
  // No status means the retries were given up. That is not a refusal, so no record is made.
  if (!error) return HandlerResult::GivenUp();
  if (!error->ok()) return Refused(op, id, std::move(*error));
  return {true, common::Status()};
}

// The delete action of the operation's document: queued, or left in
// `prepared` for its caller to queue.
void DeleteById(BulkIndexer& indexer, const tailer::Op& op, const std::string& id,
                BulkIndexer::PreparedAction* prepared, IndexNamesCache* cache) {
  indexTypeMapping made;
  const indexTypeMapping& names = NamesOf(op, cache, &made);
  if (prepared)
    indexer.PrepareDelete(names.Index, names.Type, id, op.Timestamp, op.Namespace, prepared);
  else
    indexer.QueueDelete(names.Index, names.Type, id, op.Timestamp, op.Namespace);
}

}  // namespace

// Entries are matched by namespace alone, so the names made for its first operation serve later
// ones until the entry is replaced.
const indexTypeMapping& IndexNamesCache::For(const tailer::Op& op) {
  for (const Entry& entry : entries_)
    if (entry.ns == op.Namespace) return entry.names;
  if (entries_.size() < kNamespaces) {
    entries_.reserve(kNamespaces);  // what For answered before stays where it is
    entries_.push_back(Entry{op.Namespace, IndexTypeMapping(op)});
    return entries_.back().names;
  }
  Entry& replaced = entries_[next_];
  // Once full, slots are overwritten in turn, however recently they were used. An earlier
  // reference to the replaced slot then shows another namespace's names, so use it before the next
  // call.
  next_ = (next_ + 1) % kNamespaces;
  replaced = Entry{op.Namespace, IndexTypeMapping(op)};
  return replaced.names;
}

HandlerResult DoIndex(BulkIndexer& indexer, ElasticConnection& elastic, tailer::Op& op, const IndexRoute& route) {
  // Taken before the transform runs, so index and delete both address the document by its original
  // id.
  const std::string id = OpIdToString(op);
  if (id.empty()) return EmptyIdRefused(op, "index");
  const bool has_transform = mapEnvs && mapEnvs->find(op.Namespace) != mapEnvs->end();
  // MapData takes the namespace's own interpreter lock (transform.h).
  common::Status transformed = MapData(op);
  if (route.metrics && has_transform) {
    metrics::NamespaceCounts& counts = route.metrics->namespaces.For(op.Namespace);
    // Counted before the outcome is checked, so a failed transform adds to both counters.
    counts.transform_calls.Add();
    if (!transformed.ok()) counts.transform_failures.Add();
  }
  if (!transformed.ok()) return Refused(op, id, std::move(transformed));
  if (op.Data) return IndexWithId(indexer, elastic, op, id, route);
  // An update may have an earlier version in the index, which has to go; an insert without data
  // needs no action and still succeeds.
  if (op.IsUpdate()) DeleteById(indexer, op, id, route.prepared, route.names);
  return {true, common::Status()};
}

// Unlike DoIndex, this runs neither the transform nor the empty-id check.
HandlerResult DoIndexing(BulkIndexer& indexer, ElasticConnection& elastic, tailer::Op& op, const IndexRoute& route) {
  return IndexWithId(indexer, elastic, op, OpIdToString(op), route);
}

HandlerResult DoDelete(BulkIndexer& indexer, const tailer::Op& op, BulkIndexer::PreparedAction* prepared,
                       IndexNamesCache* names) {
  const std::string id = OpIdToString(op);
  if (id.empty()) return EmptyIdRefused(op, "delete");
  DeleteById(indexer, op, id, prepared, names);
  return {true, common::Status()};
}

}  // namespace quorvelle
