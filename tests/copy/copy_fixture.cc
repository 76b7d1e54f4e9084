/*
 * Prepares collections for the copy tests, reads back the progress the daemon saves in MongoDB,
 * and compares an index with its collection. A test normally fills a collection, starts the
 * daemon, polls the saved record until the copy is done, and then waits for the comparison to come
 * out clean. The saved record shows progress only; the comparison shows whether the documents
 * really arrived.
 */
#include "tests/copy/copy_fixture.h"

#include <mongoc/mongoc.h>

#include "common/bson.h"
#include "common/mongoc_handles.h"

namespace copy_test {

void CopyTest::SetUp() {
  std::string error;
  ASSERT_TRUE(mongo_.Start(&error)) << error;
  // The arguments are read here, so a suite that needs options has to fill elastic_args_ before
  // SetUp runs.
  ASSERT_TRUE(elastic_.Start(&error, elastic_args_)) << error;
}

void CopyTest::Fill(const std::string& db, const std::string& coll, int first, int last, size_t pad_bytes) {
  common::MongoCollection collection(mongoc_client_get_collection(mongo_.client(), db.c_str(), coll.c_str()));
  const std::string pad(pad_bytes, 'x');
  constexpr int kBatch = 1000;
  // Filling 1 to 2500 inserts 1-1000, 1001-2000 and 2001-2500. The inner loop stops at whichever
  // comes first, `last` or a full batch.
  for (int start = first; start <= last; start += kBatch) {
    std::vector<common::BsonDoc> docs;
    const bson_t* views[kBatch];
    size_t count = 0;
    for (int n = start; n <= last && n < start + kBatch; ++n) {
      common::BsonDoc doc;
      BSON_APPEND_INT32(doc.get(), "_id", n);
      BSON_APPEND_INT32(doc.get(), "n", n);
      BSON_APPEND_INT32(doc.get(), "b", n / kBucketSize);
      BSON_APPEND_UTF8(doc.get(), "pad", pad.c_str());
      docs.push_back(std::move(doc));
    }
    // Pointers are taken only once the vector has stopped growing, since push_back may move the
    // documents.
    for (const auto& d : docs) views[count++] = d.get();
    bson_error_t error;
    if (!mongoc_collection_insert_many(collection.get(), views, count, nullptr, nullptr, &error))
      ADD_FAILURE() << "insert into " << db << "." << coll << ": " << error.message;
  }
}

std::optional<Json> CopyTest::Record(const std::string& ns, const std::string& resume) const {
  // MongoDB matches an embedded _id as a whole, field order included, so "resume" has to come
  // before "ns".
  return mongo_.FindOne("quorvelle", "copies", R"({"_id": {"resume": ")" + resume + R"(", "ns": ")" + ns + "\"}}");
}

bool CopyTest::Done(const std::vector<std::string>& namespaces, const std::string& resume) const {
  for (const std::string& ns : namespaces) {
    std::optional<Json> r = Record(ns, resume);
    // A record not yet written counts as unfinished.
    if (!r || !r->value("done", false)) return false;
  }
  return true;
}

int64_t CopyTest::Copied(const std::string& ns, const std::string& resume) const {
  std::optional<Json> r = Record(ns, resume);
  if (!r || !r->contains("copied")) return 0;
  const Json& copied = (*r)["copied"];
  if (copied.is_number()) return copied.get<int64_t>();
  // A 64-bit count may arrive as {"$numberLong": "3000"} instead of a plain number.
  if (copied.is_object() && copied.contains("$numberLong")) return std::stoll(copied["$numberLong"].get<std::string>());
  return 0;
}

testsupport::Diff CopyTest::Compare(const std::string& db, const std::string& coll) const {
  std::string error;
  std::map<std::string, Json> in_mongo = testsupport::CollectionDocuments(mongo_.client(), db, coll, &error);
  // The highest bucket in MongoDB decides the number of searches: ids 1 to 10000 reach b = 2, so
  // three are made. An empty collection still gets one, which finds leftovers in bucket 0.
  int buckets = 1;
  for (const auto& [id, doc] : in_mongo)
    if (doc.contains("b") && doc["b"].is_number()) buckets = std::max(buckets, doc["b"].get<int>() + 1);
  std::map<std::string, Json> in_elastic;
  const std::string index = db + "." + coll;
  for (int b = 0; b < buckets; ++b) {
    Json query = {{"query", {{"term", {{"b", b}}}}}, {"size", 10000}};
    Json found = elastic_.Http("POST", "/" + index + "/_search", query.dump()).json();
    if (!found.is_object() || !found.contains("hits")) continue;
    for (const Json& hit : found["hits"]["hits"]) in_elastic[hit["_id"].get<std::string>()] = hit["_source"];
  }
  // Documents without a bucket (none are written so) would be missed.
  testsupport::Diff diff = testsupport::CompareDocuments(in_mongo, in_elastic);
  // The total exposes documents no bucket search returned: 10 counted against 8 read adds 2 to the
  // extras.
  Json count = elastic_.Http("GET", "/" + index + "/_count").json();
  if (count.is_object() && count.contains("count") && count["count"].get<size_t>() != in_elastic.size())
    diff.extra += count["count"].get<size_t>() - in_elastic.size();
  if (!error.empty()) diff.unreadable = error;
  return diff;
}

testsupport::Diff CopyTest::Converge(const std::string& db, const std::string& coll, Ms timeout) const {
  // Declared outside the lambda so that a timeout still returns the last comparison for the
  // failure message.
  testsupport::Diff diff;
  WaitUntil(
      [&] {
        diff = Compare(db, coll);
        return diff.clean();
      },
      timeout);
  return diff;
}

void CopyTest::SlowBulks(int ms) const {
  const Json rule = {{"path", "/_bulk"}, {"ms", ms}};
  if (elastic_.Http("POST", "/_testbed/faults/delay", rule.dump()).status != 200)
    ADD_FAILURE() << "cannot slow the bulk answers";
}

}  // namespace copy_test
