/*
 * Converts between extended JSON text and BSON with libbson, and hands BSON back as parsed JSON.
 */
#include "tests/support/bson_json.h"

namespace testsupport {

common::BsonDoc BsonFromJson(const std::string& json, std::string* error) {
  bson_error_t bson_error;
  bson_t* doc =
      bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &bson_error);
  if (!doc) *error = "bad extended JSON " + json + ": " + bson_error.message;
  return common::BsonDoc(doc);
}

nlohmann::json JsonOf(const bson_t* doc) {
  char* text = bson_as_relaxed_extended_json(doc, nullptr);
  // Text libbson cannot produce becomes JSON null; with exceptions off, unparsable text gives a
  // discarded value.
  nlohmann::json parsed = nlohmann::json::parse(text ? text : "null", nullptr, false);
  bson_free(text);
  return parsed;
}

}  // namespace testsupport
