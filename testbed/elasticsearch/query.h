// The small query language the stand-in understands: match_all,
// match_none, term, terms, match, ids, exists and bool. Anything else is
// refused as the node refuses an unknown query.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testbed/elasticsearch/es_error.h"
#include "testbed/elasticsearch/json_util.h"

namespace testbed::elasticsearch {

class Query {
 public:
  // Reads the value of "query" ({"match_all":{}} and so on).
  static MaybeError Parse(const Json& query, Query* out);
  static Query MatchAll();

  // `attachment_paths` are fields whose base64 text is matched as the text
  // it encodes (the mapper-attachments plugin); "<path>.content" too.
  bool Matches(const std::string& id, const Json& source, const std::vector<std::string>& attachment_paths) const;

 private:
  enum class Kind { kMatchAll, kMatchNone, kTerm, kMatch, kIds, kExists, kBool };
  Kind kind_ = Kind::kMatchAll;
  std::string field_;
  std::vector<Json> values_;
  std::vector<std::string> ids_;
  std::vector<Query> must_, should_, must_not_;
  int minimum_should_match_ = 0;
};

}  // namespace testbed::elasticsearch
