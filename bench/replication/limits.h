// What the stand-ins allow on this machine, measured on the documents the
// benchmark loaded, each through the same kind of request quorvelle makes.
//
// Contract:
//  - Every measurement reads or writes sequentially on its own connection(s)
//    and leaves the stores as it found them (the bulk limit writes to
//    indexes named bench.limit* and deletes them afterwards).
//  - A failed request ends the measurement; `error` then says why, and the
//    figure counts only what was done before.
#pragma once

#include <mongoc/mongoc.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/replication/documents.h"

namespace bench {

struct Limit {
  int64_t count = 0;  // entries or documents
  double seconds = 0;
  // CPU the benchmark's own threads spent on the requests (and reading
  // their answers): the least any client pays for the same work.
  double cpu_seconds = 0;
  // Of the bulk limit: CPU spent writing the action lines and the
  // documents' JSON with the project's writer, apart from the sending.
  double write_cpu_seconds = 0;
  std::optional<std::string> error;
  double PerSecond() const { return seconds > 0 ? static_cast<double>(count) / seconds : 0; }
};

// Oplog entries per second read from the oldest on through one tailable
// awaitData cursor, as the tailer opens it, until it has caught up.
Limit MeasureOplogRead(mongoc_client_t* client);

// Documents per second served by finds of `per_find` _ids ({_id: {$in}}),
// one after the other, for about `seconds` or until every loaded document
// was read once. `per_find` 1 is a find by _id with limit 1.
Limit MeasureFinds(mongoc_client_t* client, int64_t docs, int64_t collections, int64_t per_find, double seconds);

// Where a bulk body closes: on the action that reaches either limit.
struct BodyLimits {
  size_t items = 0;
  size_t bytes = 0;
};
// quorvelle's defaults, which the oplog path keeps.
inline constexpr BodyLimits kDefaultBodies{100, 16384};

// How the bulk limit's requests are written and sent.
struct BulkRequests {
  BodyLimits bodies = kDefaultBodies;
  int connections = 10;  // requests in flight at once
  // false: every action names one index, "bench.limit", and the document's
  // collection as its type, with an external version as quorvelle writes
  // for an insert; connection i is pinned to node i % nodes.
  // true: the copy's own requests. Each action is written by quorvelle's
  // bulk indexer as the copy writes it: an index per collection, the
  // collection as its type, and one T0 as external version under
  // external_gte. Each sender keeps a connection to every node, as the
  // copy's senders do, and the bodies go to the nodes in turn, so the
  // figure is what the nodes take when evenly loaded.
  bool as_copy = false;
};

// Documents per second that the testbed-elasticsearch processes at
// `elastic_urls` take together from bulk bodies built beforehand the way
// quorvelle builds them, closed at `requests.bodies`, POSTed from
// `requests.connections` threads at once. Each document once per round, as
// in a replay: up to 100,000 of them, so the bodies fit in memory; three
// rounds into fresh indexes, counted together.
Limit MeasureBulkIngest(const std::vector<std::string>& elastic_urls, const DocumentMaker& maker, int64_t docs,
                        int64_t collections, const BulkRequests& requests);

// The oplog read and the finds of 100 _ids at the same time, each on its
// own connection, over every loaded document: documents per second for
// which both were done. Not one of the limits above: it shows how far the
// two share the server.
Limit MeasureOplogAndFindsTogether(mongoc_client_t* oplog_client, mongoc_client_t* find_client, int64_t docs,
                                   int64_t collections);

}  // namespace bench
