// MongoDB extended JSON to BSON and back, for tests that write documents as
// text and compare what they read as JSON.
#pragma once

#include <bson/bson.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/bson.h"

namespace testsupport {

// The document `json` (MongoDB extended JSON) stands for; an empty document,
// with *error set, when it is not valid.
common::BsonDoc BsonFromJson(const std::string& json, std::string* error);

// `doc` as relaxed extended JSON, parsed.
nlohmann::json JsonOf(const bson_t* doc);

}  // namespace testsupport
