// Drop handling: deleting the Elasticsearch indexes of dropped databases and
// collections, synchronously, on the event loop's thread.
//
// A drop deletes exactly the indexes of what was dropped, each by its own
// name, never through a pattern or a list:
//  - A dropped collection loses its one index: the configured one for its
//    exact namespace, else the default name.
//  - A dropped database loses every configured index of its namespaces (an
//    index already gone counts as deleted), then every index whose name
//    begins with "<normalized db>." as Elasticsearch lists them
//    (GET /_cat/indices?format=json), so a database whose name merely
//    starts with the same letters is never reached.
//  - A name Elasticsearch cannot take as an index name (IsValidIndexName)
//    was never indexed: nothing is sent for it. A database whose own
//    normalised name cannot begin one has no default-named index at all.
//  - An index the configuration assigns to a namespace other than the
//    dropped one (of another database, for a database drop) is never
//    deleted, whatever its name.
//
// Requests are retried while Elasticsearch answers with a retryable failure
// (elastic_retry.h). The result: `indexed` true once done; false with the
// error when a request failed for good (the rest is not attempted); and
// `given_up` when the retries were given up (at shutdown), the drop then
// left unfinished.
#pragma once

#include <string>

#include "common/status.h"
#include "quorvelle/connections/elastic.h"
#include "quorvelle/connections/elastic_retry.h"
#include "quorvelle/pipeline/indexing.h"
#include "tailer/op.h"

namespace quorvelle {

// What drop handling needs from the configuration.
struct DropSettings {
  bool dropped_databases = true;
  bool dropped_collections = true;
  RetryPolicy retry;
};

HandlerResult DoDrop(ElasticConnection& elastic, const tailer::Op& op, const DropSettings& settings);

HandlerResult DeleteIndexes(ElasticConnection& elastic, const std::string& db, const RetryPolicy& retry);
HandlerResult DeleteIndex(ElasticConnection& elastic, const std::string& ns, const RetryPolicy& retry);

}  // namespace quorvelle
