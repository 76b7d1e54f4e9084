/*
 * Reads Elasticsearch's JSON answers through libbson and copies out the text a caller needs.
 * Object parsing goes through ParseJsonObject: CheckJsonObject keeps just its status, and
 * CatIndexNames wraps an array in an object so it can take the same path. libbson iterators point
 * into the parsed document, so strings are copied before that document goes away.
 */
#include "quorvelle/connections/elastic_json.h"

#include <cinttypes>

#include "common/log.h"

namespace quorvelle {

common::Result<common::BsonDoc> ParseJsonObject(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return common::Status::Error("empty JSON text");
  // Tested before parsing so that an array or a bare number fails with this reason instead of
  // depending on how libbson treats it.
  if (text[start] != '{') return common::Status::Error("JSON text is not an object");
  bson_error_t error;
  bson_t* doc =
      bson_new_from_json(reinterpret_cast<const uint8_t*>(text.data()), static_cast<ssize_t>(text.size()), &error);
  if (!doc) return common::Status::Error(error.message);
  return common::BsonDoc(doc);
}

common::Status CheckJsonObject(std::string_view text) { return ParseJsonObject(text).status(); }

std::optional<std::string> JsonMemberText(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key)) return std::nullopt;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_UTF8: {
      uint32_t len = 0;
      // The explicit length keeps a string with an embedded NUL whole.
      const char* s = bson_iter_utf8(&it, &len);
      return std::string(s, len);
    }
    case BSON_TYPE_INT32: return std::to_string(bson_iter_int32(&it));
    case BSON_TYPE_INT64: return std::to_string(bson_iter_int64(&it));
    // %g keeps six significant digits: 0.25 stays "0.25", while 1234567.5 becomes "1.23457e+06".
    case BSON_TYPE_DOUBLE: return common::Sprintf("%g", bson_iter_double(&it));
    case BSON_TYPE_BOOL: return std::string(bson_iter_bool(&it) ? "true" : "false");
    case BSON_TYPE_NULL: return std::string("null");
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      uint32_t len = 0;
      const uint8_t* data = nullptr;
      if (bson_iter_type(&it) == BSON_TYPE_DOCUMENT)
        bson_iter_document(&it, &len, &data);
      else
        bson_iter_array(&it, &len, &data);
      // A read-only view of bytes owned by `doc`; it allocates nothing, so it needs no
      // bson_destroy.
      bson_t sub;
      if (!bson_init_static(&sub, data, len)) return std::string();
      size_t json_len = 0;
      // BSON stores an array as a document keyed "0", "1" and so on; the array printer writes it
      // back as [...] without those keys.
      char* json = bson_iter_type(&it) == BSON_TYPE_DOCUMENT ? bson_as_relaxed_extended_json(&sub, &json_len)
                                                             : bson_array_as_json(&sub, &json_len);
      std::string out(json ? json : "", json ? json_len : 0);
      bson_free(json);
      return out;
    }
    default: return std::string();
  }
}

common::Result<std::vector<std::string>> CatIndexNames(std::string_view answer) {
  size_t start = answer.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || answer[start] != '[')
    return common::Status::Error("the list of indexes is not a JSON array");
  // libbson reads objects only: the array becomes the one member of one.
  common::Result<common::BsonDoc> doc = ParseJsonObject("{\"rows\":" + std::string(answer) + "}");
  if (!doc.ok()) return doc.status();
  std::vector<std::string> names;
  bson_iter_t rows, row;
  if (!bson_iter_init_find(&rows, doc->get(), "rows") || !BSON_ITER_HOLDS_ARRAY(&rows) ||
      !bson_iter_recurse(&rows, &row))
    return common::Status::Error("the list of indexes is not a JSON array");
  while (bson_iter_next(&row)) {
    bson_iter_t index;
    // The order matters: the row must be known to be a document before it is entered, and "index"
    // found before its type is read.
    if (!BSON_ITER_HOLDS_DOCUMENT(&row) || !bson_iter_recurse(&row, &index) || !bson_iter_find(&index, "index") ||
        !BSON_ITER_HOLDS_UTF8(&index))
      continue;
    uint32_t len = 0;
    const char* name = bson_iter_utf8(&index, &len);
    names.emplace_back(name, len);
  }
  return names;
}

}  // namespace quorvelle
