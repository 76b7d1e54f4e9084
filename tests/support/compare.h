// What MongoDB holds against what Elasticsearch holds, document by
// document: each collection's documents keyed by the id the daemon gives
// them in Elasticsearch, and how two such sets differ.
//
// Contract: reading a collection runs one find on the caller's client (the
// caller keeps it to one thread); its errors come back as values.
#pragma once

#include <mongoc/mongoc.h>

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

// The Elasticsearch id of an _id of the kinds tests write (ObjectId, 32- and
// 64-bit integers, strings, whose leading '_' the daemon drops); none for
// other kinds.
std::optional<std::string> ElasticId(const bson_iter_t* id);

// Every document of db.coll by its Elasticsearch id, as relaxed extended
// JSON without the _id itself. *error (else left alone) says why the
// collection could not be read whole: a failed find, or an _id ElasticId
// has no text for (that document is left out).
std::map<std::string, nlohmann::json> CollectionDocuments(mongoc_client_t* client, const std::string& db,
                                                          const std::string& coll, std::string* error);

// How Elasticsearch differs from MongoDB for one collection.
struct Diff {
  size_t missing = 0;                 // in MongoDB, not in Elasticsearch
  size_t extra = 0;                   // in Elasticsearch, not in MongoDB
  size_t stale = 0;                   // in both, with another content
  size_t documents = 0;               // in MongoDB
  std::string unreadable;             // why Elasticsearch could not be read, if it could not
  std::vector<std::string> examples;  // the first few differences
  bool clean() const { return unreadable.empty() && missing == 0 && extra == 0 && stale == 0; }
};
std::ostream& operator<<(std::ostream& out, const Diff& diff);

// `in_elastic` against `in_mongo`, both keyed by Elasticsearch id.
Diff CompareDocuments(const std::map<std::string, nlohmann::json>& in_mongo,
                      const std::map<std::string, nlohmann::json>& in_elastic);

}  // namespace testsupport
