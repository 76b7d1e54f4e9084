/*
 * Builds the list of collections to copy out of a CopyScope. FindCopyNamespaces gathers candidates
 * in one ordered set, either by asking the server for its databases and collections or by taking
 * an exact name as given, and the set removes overlaps between the two. Only the gathered names
 * then go through scope.admits, so the filter sees full "db.coll" names. The first listing that
 * fails ends the search with its error instead of a shortened list.
 */
#include "quorvelle/copy/namespace_finder.h"

#include <algorithm>
#include <set>

#include "common/bson.h"
#include "common/mongoc_handles.h"

namespace quorvelle {

namespace {

bool ServerDatabase(const std::string& db) { return db == "admin" || db == "local" || db == "config"; }

common::Result<std::vector<std::string>> Databases(mongoc_client_t* client) {
  bson_error_t error;
  common::BsonDoc opts;
  BSON_APPEND_BOOL(opts.get(), "nameOnly", true);
  char** names = mongoc_client_get_database_names_with_opts(client, opts.get(), &error);
  if (!names) return common::Status::Error(std::string("Unable to list the databases to copy: ") + error.message);
  std::vector<std::string> out;
  for (char** n = names; *n; ++n) out.emplace_back(*n);
  // The names were copied into strings above; the driver's array and its strings are the caller's
  // to free.
  bson_strfreev(names);
  return out;
}

// The collections of `db` (views left out).
common::Result<std::vector<std::string>> Collections(mongoc_client_t* client, const std::string& db) {
  common::MongoDatabase database(mongoc_client_get_database(client, db.c_str()));
  common::BsonDoc opts;
  bson_t filter;
  BSON_APPEND_DOCUMENT_BEGIN(opts.get(), "filter", &filter);
  BSON_APPEND_UTF8(&filter, "type", "collection");
  bson_append_document_end(opts.get(), &filter);
  common::MongoCursor cursor(mongoc_database_find_collections_with_opts(database.get(), opts.get()));
  std::vector<std::string> out;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    // The document belongs to the cursor and is valid only until the next step, so the name is
    // copied out here.
    if (bson_iter_init_find(&it, doc, "name") && BSON_ITER_HOLDS_UTF8(&it))
      out.emplace_back(bson_iter_utf8(&it, nullptr));
  }
  bson_error_t error;
  // The loop ends the same way on the last document and on a failure. Without this check a broken
  // listing would pass for a complete one.
  if (mongoc_cursor_error(cursor.get(), &error))
    return common::Status::Error("Unable to list the collections of " + db + " to copy: " + error.message);
  return out;
}

// Matches at position 0 only: "system.views" is a system collection, "my.system.views" is not.
bool SystemCollection(const std::string& name) { return name.rfind("system.", 0) == 0; }

}  // namespace

bool IsCopyNamespacePattern(const std::string& pattern) {
  // The first dot splits the name, so "db.a.b" is collection "a.b" of "db". ".a" fails on dot > 0,
  // and "db." fails because dot + 1 equals the size.
  const size_t dot = pattern.find('.');
  return dot != std::string::npos && dot > 0 && dot + 1 < pattern.size();
}

common::Result<std::vector<std::string>> FindCopyNamespaces(mongoc_client_t* client, const CopyScope& scope) {
  std::set<std::string> found;
  auto add_database = [&](const std::string& db) -> common::Status {
    common::Result<std::vector<std::string>> names = Collections(client, db);
    if (!names.ok()) return names.status();
    for (const std::string& name : *names)
      if (!SystemCollection(name)) found.insert(db + "." + name);
    return common::Status();
  };
  if (scope.all) {
    common::Result<std::vector<std::string>> dbs = Databases(client);
    if (!dbs.ok()) return dbs.status();
    for (const std::string& db : *dbs)
      if (!ServerDatabase(db))
        if (common::Status s = add_database(db); !s.ok()) return s;
  }
  for (const std::string& pattern : scope.namespaces) {
    // Expects a pattern that IsCopyNamespacePattern accepts; without a dot, dot + 1 would wrap to
    // 0 and both halves would be the whole pattern.
    const size_t dot = pattern.find('.');
    const std::string db = pattern.substr(0, dot), rest = pattern.substr(dot + 1);
    if (ServerDatabase(db)) continue;
    if (rest == "*") {
      if (common::Status s = add_database(db); !s.ok()) return s;
    } else if (!SystemCollection(rest)) {
      // A named collection that does not exist yet copies nothing: its
      // documents will come through the oplog.
      found.insert(pattern);
    }
  }
  std::vector<std::string> out;
  // An empty admits function lets every name through.
  for (const std::string& ns : found)
    if (!scope.admits || scope.admits(ns)) out.push_back(ns);
  return out;
}

}  // namespace quorvelle
