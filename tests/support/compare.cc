/*
 * Reads a MongoDB collection into a map keyed by Elasticsearch id, and sets such a map against one
 * filled from Elasticsearch. ElasticId makes the keys and JsonOf the values; CompareDocuments then
 * works on the two maps alone, so their bodies must already have the same form, without _id.
 */
#include "tests/support/compare.h"

#include "common/bson.h"
#include "common/mongoc_handles.h"
#include "tests/support/bson_json.h"

namespace testsupport {

using Json = nlohmann::json;

std::optional<std::string> ElasticId(const bson_iter_t* id) {
  std::string text;
  switch (bson_iter_type(id)) {
    case BSON_TYPE_OID: {
      char hex[25];
      bson_oid_to_string(bson_iter_oid(id), hex);
      return hex;
    }
    case BSON_TYPE_INT32: return std::to_string(bson_iter_int32(id));
    case BSON_TYPE_INT64: return std::to_string(bson_iter_int64(id));
    case BSON_TYPE_UTF8: text = bson_iter_utf8(id, nullptr); break;
    default: return std::nullopt;
  }
  // Only strings get here, and they lose one underscore at most: "__a" becomes "_a".
  if (!text.empty() && text[0] == '_') text.erase(0, 1);
  return text;
}

std::map<std::string, Json> CollectionDocuments(mongoc_client_t* client, const std::string& db, const std::string& coll,
                                                std::string* error) {
  std::map<std::string, Json> docs;
  common::MongoCollection c(mongoc_client_get_collection(client, db.c_str(), coll.c_str()));
  common::BsonDoc filter;
  common::MongoCursor cursor(mongoc_collection_find_with_opts(c.get(), filter.get(), nullptr, nullptr));
  const bson_t* doc;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, "_id")) continue;
    std::optional<std::string> id = ElasticId(&it);
    if (!id) {
      *error = "no Elasticsearch id for an _id of BSON type " + std::to_string(bson_iter_type(&it)) + " in " + db +
               "." + coll;
      continue;
    }
    Json body = JsonOf(doc);
    body.erase("_id");
    // _ids with the same text, such as 5 and "5", share a key: the last one read stays.
    docs[*id] = std::move(body);
  }
  // mongoc_cursor_next returns false both at the end and on failure; only the cursor's error tells
  // a partial read from a whole one.
  bson_error_t find_error;
  if (mongoc_cursor_error(cursor.get(), &find_error)) *error = "reading " + db + "." + coll + ": " + find_error.message;
  return docs;
}

std::ostream& operator<<(std::ostream& out, const Diff& diff) {
  out << "documents " << diff.documents << ", missing " << diff.missing << ", extra " << diff.extra << ", stale "
      << diff.stale;
  if (!diff.unreadable.empty()) out << " (Elasticsearch unreadable: " << diff.unreadable << ")";
  for (const std::string& e : diff.examples) out << "\n  " << e;
  return out;
}

// With ids 1 and 2 in MongoDB, 2 (changed) and 3 in Elasticsearch, the result is documents 2,
// missing 1, stale 1, extra 1.
Diff CompareDocuments(const std::map<std::string, Json>& in_mongo, const std::map<std::string, Json>& in_elastic) {
  Diff diff;
  diff.documents = in_mongo.size();
  auto example = [&](std::string text) {
    // Examples stop at five; the counts go on.
    if (diff.examples.size() < 5) diff.examples.push_back(std::move(text));
  };
  for (const auto& [id, doc] : in_mongo) {
    auto found = in_elastic.find(id);
    if (found == in_elastic.end()) {
      ++diff.missing;
      example("missing " + id + ": " + doc.dump());
    } else if (found->second != doc) {
      // nlohmann::json compares by value, so 1 and 1.0 are equal and do not count as stale.
      ++diff.stale;
      example("stale " + id + ": Elasticsearch " + found->second.dump() + ", MongoDB " + doc.dump());
    }
  }
  for (const auto& [id, doc] : in_elastic) {
    if (in_mongo.count(id)) continue;
    ++diff.extra;
    example("extra " + id + ": " + doc.dump());
  }
  return diff;
}

}  // namespace testsupport
