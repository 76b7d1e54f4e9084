// Query filters: a filter document compiled once into a tree of predicates
// and then tested against stored documents.
//
// Supported: equality on any field (dotted paths, array elements and whole
// arrays, null matching a missing field), $eq $ne $gt $gte $lt $lte $in $nin
// $exists, and the top-level $and $or $nor. Range operators compare only
// values of the same canonical type, as the server does.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/bson.h"
#include "testbed/mongod/errors.h"

namespace testbed::mongod {

class Matcher {
 public:
  // Compiles `filter` (null or empty matches everything). The matcher keeps
  // its own copy of the filter, so it may outlive the request.
  static Status Compile(const bson_t* filter, std::unique_ptr<Matcher>* out);
  ~Matcher();

  bool Matches(const bson_t* doc) const;

  // When the filter pins the top-level _id to one value or an $in list,
  // the index keys (IndexKey) of those values, in no particular order; null
  // otherwise. Callers look these up instead of scanning and test
  // MatchesIdHit on each hit.
  const std::vector<std::string>* id_keys() const { return has_id_keys_ ? &id_keys_ : nullptr; }

  // Matches for a document the _id index found under one of id_keys(), `id`
  // being its _id. The same answer, but without testing the filter when the
  // _id condition is all of it and the key alone proves equality (plain
  // values: numbers, strings, ObjectIds...; not regexes or documents).
  bool MatchesIdHit(const bson_t* doc, const bson_value_t& id) const;

  // When the filter bounds the top-level "ts" from below by a timestamp
  // ($gt or $gte), that bound as a 64-bit (seconds << 32 | ordinal) value.
  bool ts_lower_bound(uint64_t* ts, bool* inclusive) const;

  bool matches_everything() const;

  struct Node;

 private:
  Matcher() = default;

  common::BsonDoc filter_;
  std::unique_ptr<Node> root_;
  bool has_id_keys_ = false;
  bool id_key_decides_ = false;  // see MatchesIdHit
  std::vector<std::string> id_keys_;
  bool has_ts_bound_ = false;
  bool ts_inclusive_ = false;
  uint64_t ts_bound_ = 0;
};

}  // namespace testbed::mongod
