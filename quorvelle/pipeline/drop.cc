/*
 * Deletes the indexes that belong to a dropped database or collection. DoDrop picks the case; a
 * collection leads to one name, a database first to its configured indexes and then to those
 * listed under its prefix. Both paths spare an index that the configuration also gives to a
 * namespace outside the drop, and both end in DeleteExactly, which sends one name with retries.
 */
#include "quorvelle/pipeline/drop.h"

#include <functional>
#include <set>

#include "common/log.h"
#include "quorvelle/connections/elastic_json.h"
#include "quorvelle/pipeline/names.h"

namespace quorvelle {

namespace {

constexpr const char* kNotFound = "record not found";

// The first dot ends the database name, since a collection name may hold dots: "shop.orders.eu"
// gives "shop". Without a dot the whole text comes back.
std::string_view DatabaseOf(std::string_view ns) { return ns.substr(0, ns.find('.')); }

// The indexes the configuration gives to namespaces `others` accepts.
std::set<std::string, std::less<>> ConfiguredIndexesOf(const std::function<bool(std::string_view ns)>& others) {
  std::set<std::string, std::less<>> indexes;
  if (!mapIndexTypes) return indexes;
  for (const auto& [ns, mapping] : *mapIndexTypes)
    if (others(ns)) indexes.insert(mapping.Index);
  return indexes;
}

// Deletes the one index `name`; an index already gone is fine when
// `missing_ok`.
HandlerResult DeleteExactly(ElasticConnection& elastic, const std::string& name, bool missing_ok,
                            const RetryPolicy& retry) {
  std::optional<ElasticAnswer> answer = SendWithRetry(
      "Deleting index " + name, [&] { return elastic.DeleteIndex(name); }, retry);
  if (!answer) return HandlerResult::GivenUp();
  // A missing index is told apart by the error's text alone, so kNotFound must stay equal to the
  // message the connection gives.
  if (!answer->error.ok() && !(missing_ok && answer->error.message() == kNotFound)) return {false, answer->error};
  return {true, common::Status()};
}

}  // namespace

HandlerResult DoDrop(ElasticConnection& elastic, const tailer::Op& op, const DropSettings& settings) {
  if (auto [db, is_db] = op.IsDropDatabase(); is_db) {
    if (!settings.dropped_databases) return {true, common::Status()};
    return DeleteIndexes(elastic, db, settings.retry);
  }
  if (auto [collection, is_collection] = op.IsDropCollection(); is_collection) {
    if (!settings.dropped_collections) return {true, common::Status()};
    return DeleteIndex(elastic, op.GetDatabase() + "." + collection, settings.retry);
  }
  // Neither kind of drop: false without an error, unlike a drop that is switched off, which counts
  // as done.
  return {false, common::Status()};
}

HandlerResult DeleteIndexes(ElasticConnection& elastic, const std::string& db, const RetryPolicy& retry) {
  // Configured names that namespaces of other databases use as well. If "shop.orders" and
  // "crm.sales" both map to "sales", dropping "shop" leaves "sales" alone; if both namespaces were
  // in "shop", it would go.
  const auto kept = ConfiguredIndexesOf([&](std::string_view ns) { return DatabaseOf(ns) != db; });
  std::set<std::string, std::less<>> deleted;
  for (const auto& name : ConfiguredIndexesOf([&](std::string_view ns) { return DatabaseOf(ns) == db; })) {
    if (!IsValidIndexName(name) || kept.count(name)) continue;
    // MongoDB drops each collection before the database, so the index is
    // usually gone already: that is what this drop wants.
    HandlerResult result = DeleteExactly(elastic, name, true, retry);
    if (!result.indexed) return result;
    deleted.insert(name);
  }

  // The dot belongs to the prefix: "shop." matches "shop.orders" but not "shopping.orders".
  const std::string prefix = NormalizeIndexName(db) + ".";
  if (!IsValidIndexName(prefix)) return {true, common::Status()};
  std::optional<ElasticAnswer> listed = SendWithRetry(
      "Listing the indexes of database " + db,
      [&] {
        return elastic.Request("GET", "/_cat/indices", {{"format", "json"}});
      },
      retry);
  if (!listed) return HandlerResult::GivenUp();
  if (!listed->error.ok()) return {false, listed->error};
  common::Result<std::vector<std::string>> names = CatIndexNames(listed->body);
  if (!names.ok())
    return {false,
            common::Status::Error("Unable to list the indexes of database " + db + ": " + names.status().message())};
  for (const std::string& name : *names) {
    if (name.compare(0, prefix.size(), prefix) != 0 || deleted.count(name) || !IsValidIndexName(name)) continue;
    if (kept.count(name)) {
      common::infoLog.Printf("Index %s stays: the configuration gives it to a namespace of another database",
                             name.c_str());
      continue;
    }
    // A listed index can vanish before its turn comes, so a missing one is accepted here too.
    HandlerResult result = DeleteExactly(elastic, name, true, retry);
    if (!result.indexed) return result;
  }
  return {true, common::Status()};
}

HandlerResult DeleteIndex(ElasticConnection& elastic, const std::string& ns, const RetryPolicy& retry) {
  const indexTypeMapping* configured = ConfiguredIndexTypeMapping(ns);
  const std::string name = configured ? configured->Index : NormalizeIndexName(ns);
  if (!IsValidIndexName(name)) return {true, common::Status()};
  // The test also covers a default name: if another namespace is configured to use "shop.orders"
  // as its index, dropping the collection shop.orders keeps it.
  if (ConfiguredIndexesOf([&](std::string_view other) { return other != ns; }).count(name)) {
    common::infoLog.Printf("Index %s stays: the configuration gives it to another namespace as well", name.c_str());
    return {true, common::Status()};
  }
  // Unlike in a database drop, an index that is already missing is returned as an error here.
  return DeleteExactly(elastic, name, false, retry);
}

}  // namespace quorvelle
