// Reading the current documents of a run of operations with one find per
// namespace instead of one find per operation.
//
// Contract:
//  - FetchBatch reads, for every insert and update of `ops`, the document
//    whose _id equals the Op's Id into its Data, through `client`, exactly as
//    a find by that _id would: the document as it stands when the find runs,
//    matched by MongoDB's equality (numbers of every kind by value, so an Id
//    of int32 1 finds a document stored with int64 1).
//  - The inserts and updates of one namespace share one find,
//    {_id: {$in: [...]}}, with every distinct Id once; Ops with equal Ids
//    each get the document. The finds run in the order of
//    the first Op of each namespace. A namespace whose Ids would make an
//    oversized filter is split over several finds.
//  - Per Op the outcome is "deliver" or "dropped by failure k":
//      deletes, commands and every other kind are delivered untouched;
//      an insert or update without an Id, or whose document is missing,
//      is delivered without Data (the "not found" of a single find);
//      when a find fails, every Op it was reading for is dropped from this
//      call, and the failure is listed once in `errors`, with the client's
//      message and the server's code when the server answered with an
//      error.
//    Ops are never reordered and Data is only set on delivered Ops.
//  - Data is read-only (common/bson_block.h): the documents of a call share
//    a few allocations, and an Op's document keeps at most one of them
//    (BsonBlockWriter::kBlockBytes) alive. Whatever changes a document
//    replaces it.
//  - A failure is retryable unless the namespace itself cannot exist (an
//    empty database or collection name, a NUL in it, or the server's
//    InvalidNamespace, 73): no find of it can ever read a document. The
//    caller calls again with the Ops of retryable failures; it alone decides
//    when.
//  - The client is used by the calling thread alone for the call.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <string>
#include <vector>

#include "common/status.h"
#include "tailer/id_match.h"
#include "tailer/op.h"

typedef struct _mongoc_client_t mongoc_client_t;

namespace tailer {

struct FetchOutcome {
  // One per find that failed, in the order the finds ran.
  std::vector<common::Status> errors;
  // One per entry of `errors`: whether a later find may succeed.
  std::vector<bool> retryable;
  // One per Op: kDeliver, or the index in `errors` of the failure that
  // drops it.
  std::vector<int> fate;
  static constexpr int kDeliver = -1;
};

// Above this many bytes of _id values a namespace's Ids go into several
// finds, so no filter comes near the server's 16 MiB limit on a command.
inline constexpr size_t kMaxFetchFilterBytes = 4 << 20;

FetchOutcome FetchBatch(mongoc_client_t* client, std::vector<Op>& ops, size_t max_filter_bytes = kMaxFetchFilterBytes);

}  // namespace tailer
