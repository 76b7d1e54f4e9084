// Reading Elasticsearch's JSON answers with libbson.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/bson.h"
#include "common/status.h"

namespace quorvelle {

// Parses `text` as one JSON object; on failure the error is the parser's
// reason (a text that is not an object, such as an array or a number, fails
// too).
common::Result<common::BsonDoc> ParseJsonObject(std::string_view text);

// The reason `text` is not a JSON object; ok when it is one.
common::Status CheckJsonObject(std::string_view text);

// The member `key` of `doc` as display text: a string as is, a number in
// decimal, anything else as JSON. nullopt when the member is missing.
std::optional<std::string> JsonMemberText(const bson_t* doc, const char* key);

// The "index" member of every row of a "GET /_cat/indices?format=json"
// answer (a JSON array of objects), in answer order; rows without one are
// skipped. An error when the answer is not such an array.
common::Result<std::vector<std::string>> CatIndexNames(std::string_view answer);

}  // namespace quorvelle
