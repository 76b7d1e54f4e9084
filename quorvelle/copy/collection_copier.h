// The copy of one collection, a batch at a time, into Elasticsearch through
// the daemon's own indexing path.
//
// Contract:
//  - A copy that has not started notes T0, the newest oplog position,
//    before its first read, and saves it. The tailer runs from before that
//    point, so every change after T0 reaches Elasticsearch through the
//    oplog. Over a sharded cluster T0 is the oldest of the shards' newest
//    positions (CopierContext::newest_position): a shard that has not yet
//    heard of a later cluster time may write after the first read at a
//    timestamp below another shard's newest, and that change must still
//    win over what the copy read.
//  - Batches are read in _id order with the _id index's bounds (hint _id,
//    min the last _id copied, inclusive, so that one is skipped; MinKey
//    for the first batch, so every batch is a walk of the index), which
//    compare across BSON types: a collection whose _ids are of several
//    types is copied completely, which a `$gt` filter (one type only)
//    would not do. Batches hold batch_documents; the first of each run
//    only one body's worth (the indexer's max_docs), so that the first
//    body leaves without waiting for a large read.
//  - Each document becomes an insert operation at T0 and goes the oplog's
//    way: the namespace filters (judged once per copy) and the worker
//    filter, GridFS content, the transform and mapping, and
//    the bulk indexer with the external version T0 under external_gte; so
//    any oplog change after T0 wins over what the copy read, in whatever
//    order the two reach Elasticsearch. Refusals go to the dead-letter file.
//    The actions are written on the copier's thread and closed into bodies
//    there, at the indexer's limits and at the end of each batch, each
//    queued as a closed batch of its own (BulkIndexer::QueueBodies) and
//    counted on the lane's AckCounter before any of it can be settled; a
//    lane's indexer carries nothing else.
//  - The record (last _id, count) is saved only after Elasticsearch settled
//    every action of the batch; a batch not settled is read again by the
//    next run. The next batch is read while the one before is delivered
//    (at most two in flight), and records are saved in batch order.
//  - A failed read is retried with a back-off (1 s doubling up to 30 s).
//    An empty batch ends the copy: done, or, when the collection no longer
//    exists, ended with one line.
//  - `stopping` (shutdown, loss of the cluster role) ends the copy at a
//    batch boundary with its progress saved; `cancelled` (the collection
//    was dropped or renamed) ends it the same way, marked done, since its
//    later state comes from the oplog. It is checked between batches only,
//    after the last one is settled.
#pragma once

#include <mongoc/mongoc.h>

#include <functional>
#include <string>

#include "quorvelle/config/options.h"
#include "quorvelle/connections/elastic.h"
#include "quorvelle/connections/elastic_retry.h"
#include "quorvelle/copy/ack_counter.h"
#include "quorvelle/copy/progress_reporter.h"
#include "quorvelle/copy/progress_store.h"
#include "quorvelle/pipeline/bulk/bulk_indexer.h"
#include "quorvelle/pipeline/dead_letter/dead_letter_file.h"
#include "tailer/op_filter.h"
#include "tailer/options.h"

namespace quorvelle {

inline constexpr int kCopyBatchDocuments = 1000;

struct CopierContext {
  mongoc_client_t* client = nullptr;  // the copier's own
  const configOptions* configuration = nullptr;
  ElasticConnection* elastic = nullptr;
  // Two bulk indexers of the copier's own, each with the counter of its
  // settlements: batches alternate between them, so one is read and
  // queued while the one before is still being delivered.
  struct Lane {
    BulkIndexer* indexer = nullptr;
    AckCounter* acks = nullptr;
  };
  Lane lanes[2];
  // Keeps a refused action for good (the dead-letter file, counted); null
  // when there is none.
  std::function<void(const RefusedAction&)> dead_letter;
  // The namespace filters (CopyScope::admits), judged once per copy: when
  // they refuse the namespace, every document is read and none indexed, as
  // when each was refused (they read nothing but the namespace). Null
  // passes all.
  std::function<bool(const std::string& ns)> admits;
  tailer::OpFilter documents;  // the worker's share, per document; null passes all
  tailer::Options oplog;       // names filled
  // T0's reader, given `client` and `oplog`; null reads the newest entry
  // of the client's own oplog.
  std::function<common::Result<tailer::MongoTimestamp>(mongoc_client_t* client, const tailer::Options& oplog)>
      newest_position;
  const CopyProgressStore* store = nullptr;
  RetryPolicy retry;  // reads and ingest requests; its sleep gives up on stopping
  std::function<bool()> stopping;
  std::function<void(const std::string&)> report;  // run-time errors
  int batch_documents = kCopyBatchDocuments;
};

enum class CopyEnd { kDone, kStopped, kCancelled };

// Copies record.ns on from `record`, keeping `record` and `progress` up to
// date. `cancelled` as in the contract.
CopyEnd CopyCollection(CopierContext& context, CopyRecord& record, CopyProgress& progress,
                       const std::function<bool()>& cancelled);

}  // namespace quorvelle
