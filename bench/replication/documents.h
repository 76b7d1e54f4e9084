// The benchmark's documents and how they are loaded.
//
// Contract:
//  - Document `seq` is the same on every call: an ObjectId _id derived from
//    seq, then members of many BSON kinds (int32, int64, double, decimal128,
//    bool, date, string with characters JSON must escape, array, nested
//    document, binary, null) and a filler string that brings the document
//    to exactly the requested BSON size (or just above it, when the other
//    members alone are larger).
//  - Document seq belongs to collection "c<seq % collections>".
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/bson.h"

namespace bench {

inline constexpr const char* kBenchDatabase = "bench";
// How long any of the benchmark's requests to Elasticsearch may take: one
// may wait behind the daemon's whole bulk load.
inline constexpr std::chrono::seconds kRequestTimeout{120};

class DocumentMaker {
 public:
  explicit DocumentMaker(size_t target_size);

  common::BsonDoc Make(int64_t seq) const;
  static bson_oid_t IdOf(int64_t seq);

 private:
  size_t target_size_;
  std::string filler_;  // words to cut filler strings from
};

std::string CollectionName(int64_t seq, int64_t collections);

// The database of the transaction-heavy load.
inline constexpr const char* kTransactionDatabase = "benchtx";

// Inserts documents [0, count) through `client` into `db`, a thousand at a
// time per collection, or, with `per_transaction` above 0, in multi-document
// transactions of that many inserts each (one collection per transaction).
// The error of the first failed insert or commit, if any.
std::optional<std::string> LoadDocuments(mongoc_client_t* client, const DocumentMaker& maker, int64_t count,
                                         int64_t collections, const char* db = kBenchDatabase,
                                         size_t per_transaction = 0);

}  // namespace bench
