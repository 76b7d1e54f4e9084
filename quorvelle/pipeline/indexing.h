// Indexing and deletion: turns each insert, update and delete into bulk
// actions. Every handler answers `indexed`: the operation was handed to
// Elasticsearch (queued, sent, or left without a request by rule), so its
// position may be saved.
//
// Names always come from the operation (namespace and oplog _id), never from
// a possibly transformed document. The top-level keys Elasticsearch reserves
// ("_id", "_type", "_index", "_score", "_source") never reach a body; nested
// ones stay.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "quorvelle/connections/elastic.h"
#include "quorvelle/connections/elastic_retry.h"
#include "quorvelle/config/options.h"
#include "quorvelle/metrics/metrics.h"
#include "quorvelle/pipeline/bulk/bulk_indexer.h"
#include "quorvelle/pipeline/bulk/refused_action.h"
#include "tailer/op.h"

namespace quorvelle {

struct HandlerResult {
  HandlerResult() = default;
  HandlerResult(bool indexed_, common::Status error_, std::optional<RefusedAction> refused_ = std::nullopt)
      : indexed(indexed_), error(std::move(error_)), refused(std::move(refused_)) {}

  bool indexed = false;
  common::Status error;
  // A synchronous request was given up on while it was being retried (at
  // shutdown): its outcome is unknown, so the operation must never count
  // as done.
  bool given_up = false;
  static HandlerResult GivenUp() {
    HandlerResult result;
    result.given_up = true;
    return result;
  }
  // The record of an operation refused for good before anything was sent
  // (an empty id, a failed transform, a document without a JSON form, a
  // refused ingest request), for the dead-letter file; `error` says the
  // same on the error log. The document is as the handler left it: a
  // failed transform may have changed it already.
  std::optional<RefusedAction> refused;
};

// The names of the namespaces one thread (an encoder) wrote last, so that
// its runs of a few namespaces' operations work them out once each; they
// follow from the namespace and the start-up's configuration alone. Holds
// a few namespaces and replaces the oldest.
class IndexNamesCache {
 public:
  const indexTypeMapping& For(const tailer::Op& op);

 private:
  static constexpr size_t kNamespaces = 16;
  struct Entry {
    std::string ns;
    indexTypeMapping names;
  };
  std::vector<Entry> entries_;
  size_t next_ = 0;  // the entry replaced next once all are in use
};

// How a document goes to Elasticsearch: through the bulk indexer, or (a
// files document with content, Elasticsearch 5 and later) through the
// ingest pipeline at once, retried as `retry` says.
struct IndexRoute {
  bool ingest_attachment = false;
  RetryPolicy retry;
  // The engine has no types (engine_dialect.h): the ingest request goes to
  // the "_doc" path instead of the mapping's type.
  bool typeless = false;
  // Where transform runs and failures are counted per namespace; null
  // counts nothing.
  metrics::Metrics* metrics = nullptr;
  // When set, the bulk action is written here instead of queued (the
  // caller queues it with BulkIndexer::QueuePrepared); the answer is the
  // same.
  BulkIndexer::PreparedAction* prepared = nullptr;
  // When set, the index names come from here (the calling thread's own).
  IndexNamesCache* names = nullptr;
};

// Runs the namespace's transform, then DoIndexing. A transform that drops
// the document sends nothing for an insert and queues a delete for an
// update; both count as handled.
HandlerResult DoIndex(BulkIndexer& indexer, ElasticConnection& elastic, tailer::Op& op, const IndexRoute& route);

// Strips the reserved keys from op.Data and queues an index action (or, with
// `ingest_attachment`, sends the document through the ingest pipeline now).
HandlerResult DoIndexing(BulkIndexer& indexer, ElasticConnection& elastic, tailer::Op& op, const IndexRoute& route);

// Queues the delete action of a deleted document; always handled.
//
// DoIndex and DoDelete refuse an operation whose document id is empty ("", or "_"
// once the leading underscore is gone) with an error naming its namespace
// and oplog position, and answer it handed on: its index action would make
// Elasticsearch choose an id, so every update would add a document, and its
// delete action would have the whole bulk request refused.
// With `prepared`, the action is written there instead of queued.
HandlerResult DoDelete(BulkIndexer& indexer, const tailer::Op& op, BulkIndexer::PreparedAction* prepared = nullptr,
                       IndexNamesCache* names = nullptr);

}  // namespace quorvelle
