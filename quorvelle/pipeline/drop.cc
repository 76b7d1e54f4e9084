#include "quorvelle/pipeline/drop.h"

#include "quorvelle/pipeline/names.h"

namespace quorvelle {

namespace {

constexpr const char* kNotFound = "record not found";

}  // namespace

HandlerResult DoDrop(ElasticConnection& elastic, const tailer::Op& op, const DropSettings& settings) {
  if (auto [db, is_db] = op.IsDropDatabase(); is_db) {
    if (!settings.dropped_databases) return {true, common::Status()};
    common::Status error = DeleteIndexes(elastic, db);
    return {error.ok(), error};
  }
  if (auto [collection, is_collection] = op.IsDropCollection(); is_collection) {
    if (!settings.dropped_collections) return {true, common::Status()};
    common::Status error = DeleteIndex(elastic, op.GetDatabase() + "." + collection);
    return {error.ok(), error};
  }
  return {false, common::Status()};
}

common::Status DeleteIndexes(ElasticConnection& elastic, const std::string& db) {
  if (mapIndexTypes) {
    for (const auto& [ns, mapping] : *mapIndexTypes) {
      if (ns.substr(0, ns.find('.')) != db) continue;
      common::Status error = elastic.DeleteIndex(mapping.Index);
      // MongoDB drops each collection before the database, so the index is
      // usually gone already: that is what this drop wants.
      if (!error.ok() && error.message() != kNotFound) return error;
    }
  }
  return elastic.DeleteIndex(NormalizeIndexName(db) + ".*");
}

common::Status DeleteIndex(ElasticConnection& elastic, const std::string& ns) {
  if (const indexTypeMapping* configured = ConfiguredIndexTypeMapping(ns))
    return elastic.DeleteIndex(configured->Index);
  return elastic.DeleteIndex(NormalizeIndexName(ns));
}

}  // namespace quorvelle
