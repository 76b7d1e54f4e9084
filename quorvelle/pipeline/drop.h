// Drop handling: deleting the Elasticsearch indexes of dropped databases and
// collections, synchronously, on the event loop's thread.
//
// A dropped collection loses its one index (the configured one for its
// exact namespace, else the default name). A dropped database loses only its
// own indexes: every configured index of the database by its exact name (an
// index already gone counts as deleted) and the default-named ones through
// the pattern "<normalized db>.*", which cannot reach a database whose name
// merely starts with the same letters.
#pragma once

#include <string>

#include "common/status.h"
#include "quorvelle/connections/elastic.h"
#include "quorvelle/pipeline/indexing.h"
#include "tailer/op.h"

namespace quorvelle {

// What drop handling needs from the configuration.
struct DropSettings {
  bool dropped_databases = true;
  bool dropped_collections = true;
};

HandlerResult DoDrop(ElasticConnection& elastic, const tailer::Op& op, const DropSettings& settings);

common::Status DeleteIndexes(ElasticConnection& elastic, const std::string& db);
common::Status DeleteIndex(ElasticConnection& elastic, const std::string& ns);

}  // namespace quorvelle
