#include <gtest/gtest.h>

#include "tests/testbed_mongod/fixture.h"

namespace testbed_mongod_test {

common::BsonDoc Json(const std::string& json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &error);
  EXPECT_NE(doc, nullptr) << "bad JSON in test: " << json << ": " << error.message;
  return common::BsonDoc(doc);
}

void MongodTest::SetUpTestSuite() { mongoc_init(); }

void MongodTest::StartServer(std::vector<std::string> args) {
  std::string error;
  server_ = testsupport::Server::StartMongod(std::move(args), &error);
  ASSERT_NE(server_, nullptr) << error;
}

std::string MongodTest::Uri(const std::string& options) const {
  std::string uri = "mongodb://" + server_->HostPort() + "/";
  if (!options.empty()) uri += "?" + options;
  return uri;
}

mongoc_client_t* MongodTest::Client(const std::string& options) {
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(Uri(options).c_str(), &error);
  EXPECT_NE(uri, nullptr) << error.message;
  if (!uri) return nullptr;
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &error);
  mongoc_uri_destroy(uri);
  EXPECT_NE(client, nullptr) << error.message;
  if (!client) return nullptr;
  mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
  clients_.emplace_back(client);
  return client;
}

common::MongoCollection MongodTest::Collection(const std::string& db, const std::string& name) {
  if (clients_.empty()) Client();
  return common::MongoCollection(mongoc_client_get_collection(clients_.front().get(), db.c_str(), name.c_str()));
}

common::BsonDoc MongodTest::Command(const std::string& db, const common::BsonDoc& command, bson_error_t* error) {
  if (clients_.empty()) Client();
  bson_error_t local;
  if (error) *error = bson_error_t{};
  bson_t reply;
  bool ok = mongoc_client_command_simple(clients_.front().get(), db.c_str(), command.get(), nullptr, &reply,
                                         error ? error : &local);
  if (!error) {
    EXPECT_TRUE(ok) << local.message;
  }
  return common::BsonDoc(bson_copy(&reply)) ;
}

std::vector<common::BsonDoc> MongodTest::FindAll(const std::string& db, const std::string& name,
                                                 const common::BsonDoc& filter, const common::BsonDoc& opts) {
  auto coll = Collection(db, name);
  common::MongoCursor cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
  std::vector<common::BsonDoc> out;
  const bson_t* doc;
  while (mongoc_cursor_next(cursor.get(), &doc)) out.push_back(common::BsonDoc::Copy(doc));
  bson_error_t error;
  EXPECT_FALSE(mongoc_cursor_error(cursor.get(), &error)) << error.message;
  return out;
}

std::vector<common::BsonDoc> MongodTest::OplogAfter(uint64_t ts) {
  common::BsonDoc filter;
  bson_t gt;
  bson_append_document_begin(filter.get(), "ts", 2, &gt);
  bson_append_timestamp(&gt, "$gt", 3, static_cast<uint32_t>(ts >> 32), static_cast<uint32_t>(ts));
  bson_append_document_end(filter.get(), &gt);
  return FindAll("local", "oplog.rs", filter);
}

uint64_t MongodTest::LastOplogTimestamp() {
  auto entries = FindAll("local", "oplog.rs", common::BsonDoc(), Json(R"({"sort": {"$natural": -1}, "limit": 1})"));
  if (entries.empty()) {
    ADD_FAILURE() << "empty oplog";
    return 0;
  }
  return GetTimestamp(entries[0].get(), "ts");
}

void MongodTest::Fault(const std::string& json) {
  bson_error_t error;
  common::BsonDoc cmd = Json(json);
  if (clients_.empty()) Client();
  bson_t reply;
  bool ok = mongoc_client_command_simple(clients_.front().get(), "admin", cmd.get(), nullptr, &reply, &error);
  bson_destroy(&reply);
  ASSERT_TRUE(ok) << json << ": " << error.message;
}

namespace {

bool Find(const bson_t* doc, const char* dotted, bson_iter_t* it) {
  bson_iter_t root;
  return bson_iter_init(&root, doc) && bson_iter_find_descendant(&root, dotted, it);
}

}  // namespace

std::string GetString(const bson_t* doc, const char* dotted) {
  bson_iter_t it;
  if (!Find(doc, dotted, &it) || !BSON_ITER_HOLDS_UTF8(&it)) {
    ADD_FAILURE() << "no string at " << dotted << " in " << common::BsonDoc::Copy(doc).ToJson();
    return "";
  }
  return bson_iter_utf8(&it, nullptr);
}

int64_t GetInt(const bson_t* doc, const char* dotted) {
  bson_iter_t it;
  if (!Find(doc, dotted, &it) || !BSON_ITER_HOLDS_NUMBER(&it)) {
    ADD_FAILURE() << "no number at " << dotted << " in " << common::BsonDoc::Copy(doc).ToJson();
    return 0;
  }
  return bson_iter_as_int64(&it);
}

bool Has(const bson_t* doc, const char* dotted) {
  bson_iter_t it;
  return Find(doc, dotted, &it);
}

common::BsonDoc GetDoc(const bson_t* doc, const char* dotted) {
  bson_iter_t it;
  if (!Find(doc, dotted, &it) || !(BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it))) {
    ADD_FAILURE() << "no document at " << dotted << " in " << common::BsonDoc::Copy(doc).ToJson();
    return common::BsonDoc();
  }
  uint32_t len;
  const uint8_t* data;
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_document(&it, &len, &data);
  } else {
    bson_iter_array(&it, &len, &data);
  }
  return common::BsonDoc::FromData(data, len);
}

uint64_t GetTimestamp(const bson_t* doc, const char* dotted) {
  bson_iter_t it;
  if (!Find(doc, dotted, &it) || !BSON_ITER_HOLDS_TIMESTAMP(&it)) {
    ADD_FAILURE() << "no timestamp at " << dotted;
    return 0;
  }
  uint32_t t, i;
  bson_iter_timestamp(&it, &t, &i);
  return (uint64_t(t) << 32) | i;
}

}  // namespace testbed_mongod_test
