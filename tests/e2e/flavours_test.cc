// The suite's main paths against every search engine release quorvelle
// supports: the typed API of Elasticsearch 2, 5 and 6, and the typeless one
// of Elasticsearch 7 and 8 and OpenSearch 1 and 2. One table of flavours;
// each case runs once per flavour.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <set>
#include <string>
#include <vector>

#include "tests/e2e/stack.h"
#include "tests/support/compare.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_file.h"

namespace e2e {
namespace {

struct Flavour {
  const char* name;
  std::vector<std::string> args;
  bool typeless;
};

std::ostream& operator<<(std::ostream& out, const Flavour& f) { return out << f.name; }

const Flavour kFlavours[] = {
    {"elasticsearch_2_4", {"--version", "2.4.6"}, false},
    {"elasticsearch_5_6", {"--version", "5.6.16"}, false},
    {"elasticsearch_6_8", {"--version", "6.8.23"}, false},
    {"elasticsearch_7_17", {"--version", "7.17.22"}, true},
    {"elasticsearch_8_15", {"--version", "8.15.0", "--security", "off"}, true},
    {"opensearch_1_3", {"--distribution", "opensearch", "--version", "1.3.19"}, true},
    {"opensearch_2_11", {"--distribution", "opensearch", "--version", "2.11.0"}, true},
};

class FlavourTest : public StackTest, public ::testing::WithParamInterface<Flavour> {
 protected:
  FlavourTest() { elastic_args_ = GetParam().args; }

  // db.coll in Elasticsearch (under `index`) against MongoDB, once they
  // agree or after 20 seconds.
  testsupport::Diff Converge(const std::string& db, const std::string& coll, const std::string& index) {
    testsupport::Diff diff;
    WaitUntil(
        [&] {
          diff = testsupport::CompareDocuments(mongo_.Documents(db, coll), elastic_.Documents(index));
          return diff.clean();
        },
        Ms(20000));
    return diff;
  }

  // On a typeless engine no request of the daemon names a type: no "_type" in a body, no
  // type segment in a path (only "_doc" may follow an index), no type in
  // the query.
  void ExpectNoTypeAnywhere() {
    if (!GetParam().typeless) return;
    for (const Json& r : elastic_.Requests()) {
      if (r["headers"].value("user-agent", "").rfind("elasticSearch/", 0) != 0) continue;  // the test's own
      const std::string target = r["path"].get<std::string>();
      const std::string path = target.substr(0, target.find('?'));
      std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?'));
      for (size_t at; (at = query.find("version_type=")) != std::string::npos;) query.erase(at, 13);
      EXPECT_EQ(r["body"].get<std::string>().find("\"_type\""), std::string::npos) << target << " " << r["body"];
      EXPECT_EQ(query.find("type="), std::string::npos) << target;
      EXPECT_EQ(query.find("include_type_name"), std::string::npos) << target;
      size_t second = path.find('/', 1);
      if (path.rfind("/_", 0) == 0 || second == std::string::npos) continue;  // /_bulk, /_cat/..., /index
      EXPECT_EQ(path.substr(second + 1, 4), "_doc") << target;
    }
  }

  // Nothing the daemon sent was refused.
  void ExpectNothingRefused(Process& daemon) {
    const std::string err = daemon.Stderr();
    for (const char* refusal : {"Bulk Insertion Error", "Status [4", "Status [5", "refused"})
      EXPECT_EQ(testsupport::CountLines(err, refusal), 0) << refusal << "\n" << err;
  }
};

bool UploadFile(mongoc_client_t* client, const std::string& db, const std::string& id, const std::string& content) {
  bson_error_t error;
  mongoc_database_t* database = mongoc_client_get_database(client, db.c_str());
  mongoc_gridfs_bucket_t* bucket = mongoc_gridfs_bucket_new(database, nullptr, nullptr, &error);
  bool ok = bucket != nullptr;
  if (ok) {
    bson_value_t file_id;
    file_id.value_type = BSON_TYPE_UTF8;
    file_id.value.v_utf8.str = const_cast<char*>(id.c_str());
    file_id.value.v_utf8.len = static_cast<uint32_t>(id.size());
    mongoc_stream_t* stream =
        mongoc_gridfs_bucket_open_upload_stream_with_id(bucket, &file_id, (id + ".txt").c_str(), nullptr, &error);
    ok = stream != nullptr && mongoc_stream_write(stream, const_cast<char*>(content.data()), content.size(), 0) ==
                                  static_cast<ssize_t>(content.size());
    if (stream) ok = mongoc_stream_close(stream) == 0 && ok;
    if (stream) mongoc_stream_destroy(stream);
    mongoc_gridfs_bucket_destroy(bucket);
  }
  mongoc_database_destroy(database);
  return ok;
}

constexpr char kConfig[] = R"(index-files = true
file-namespaces = ["media.fs.files"]

[[mapping]]
namespace = "shop.Orders"
index = "sales"
type = "order"

[[script]]
namespace = "shop.people"
script = "module.exports = function(d) { d.seen = true; return d; }"
)";

TEST_P(FlavourTest, WritesMappingsTransformsFilesAndDropsArriveAsInMongo) {
  auto daemon = StartTailingDaemonWithConfig(kConfig);
  ASSERT_TRUE(daemon);

  mongo_.Insert("shop", "people", R"({"_id": 1, "name": "Ada", "_type": "t", "_index": "i", "_source": "s"})");
  mongo_.Insert("shop", "people", R"({"_id": "_p2", "name": "Grace"})");
  mongo_.Insert("shop", "people", R"({"_id": 3, "name": "Linus"})");
  mongo_.Update("shop", "people", R"({"_id": 1})", R"({"$set": {"city": "London"}})");
  mongo_.Delete("shop", "people", R"({"_id": 3})");
  mongo_.Insert("shop", "Orders", R"({"_id": 20, "total": 9})");
  mongo_.Insert("shop", "orders", R"({"_id": 10, "total": 5})");
  mongo_.Insert("other", "orders", R"({"_id": 10, "total": 5})");
  ASSERT_TRUE(UploadFile(mongo_.client(), "media", "report", "the quick brown fox"));

  std::map<std::string, Json> people = mongo_.Documents("shop", "people");
  for (auto& [id, doc] : people) {
    for (const char* reserved : {"_type", "_index", "_source"}) doc.erase(reserved);
    doc["seen"] = true;
  }
  EXPECT_TRUE(WaitUntil([&] { return elastic_.Documents("shop.people") == people; }, Ms(20000)))
      << Json(elastic_.Documents("shop.people")) << "\n"
      << daemon->Stderr();
  EXPECT_TRUE(Converge("shop", "Orders", "sales").clean());
  EXPECT_TRUE(Converge("other", "orders", "other.orders").clean());
  EXPECT_TRUE(WaitUntil([&] { return elastic_.IndexExists("shop.orders"); }, Ms(20000)));
  Json file;
  EXPECT_TRUE(WaitUntil(
      [&] {
        file = elastic_.Documents("media.fs.files")["report"];
        return file.is_object() && file.contains("file");
      },
      Ms(20000)))
      << daemon->Stderr();
  EXPECT_EQ(file.value("file", ""), "dGhlIHF1aWNrIGJyb3duIGZveA==") << file;
  EXPECT_EQ(file.value("filename", ""), "report.txt") << file;

  // A collection drop deletes its own index, and none of another database.
  mongo_.DropCollection("shop", "orders");
  EXPECT_TRUE(WaitUntil([&] { return !elastic_.IndexExists("shop.orders"); }, Ms(20000))) << daemon->Stderr();
  EXPECT_TRUE(elastic_.IndexExists("other.orders"));
  EXPECT_TRUE(elastic_.IndexExists("sales"));

  if (GetParam().typeless) {
    EXPECT_EQ(testsupport::CountLines(daemon->Stderr(), "is ignored"), 1) << daemon->Stderr();
    EXPECT_EQ(testsupport::CountLines(daemon->Stderr(), "shop.Orders"), 1) << daemon->Stderr();
  } else {
    for (const BulkAction& a : elastic_.BulkActions("sales")) EXPECT_EQ(a.type, "order") << a;
    for (const BulkAction& a : elastic_.BulkActions("shop.people")) EXPECT_EQ(a.type, "people") << a;
  }
  ExpectNoTypeAnywhere();
  ExpectNothingRefused(*daemon);
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

TEST_P(FlavourTest, ShutdownFlushesAndTheNextRunResumesWithExactlyTheMissedWrites) {
  {
    auto first = StartTailingDaemon({"-resume"});
    ASSERT_TRUE(first);
    mongo_.InsertInts("shop", "items", 1, 200);
    EXPECT_EQ(first->Terminate(std::chrono::seconds(30)), 0) << first->Stderr();
    EXPECT_EQ(elastic_.Documents("shop.items").size(), 200u);
    ExpectNothingRefused(*first);
  }
  elastic_.ClearRequests();
  mongo_.InsertInts("shop", "items", 201, 203);
  mongo_.Update("shop", "items", R"({"_id": 1})", R"({"$set": {"changed": true}})");
  mongo_.Delete("shop", "items", R"({"_id": 2})");

  auto second = StartDaemon(mongo_, elastic_, {"-resume"});
  ASSERT_TRUE(second);
  EXPECT_TRUE(Converge("shop", "items", "shop.items").clean()) << second->Stderr();
  std::vector<std::string> sent;
  for (const BulkAction& a : elastic_.BulkActions("shop.items")) sent.push_back(a.action + " " + a.id);
  // What the shutdown flushed after the gate closed was delivered but not
  // saved, so a slow machine may see the tail of the first run again, in
  // order, before exactly the writes made while stopped.
  const std::vector<std::string> missed{"index 201", "index 202", "index 203", "index 1", "delete 2"};
  ASSERT_GE(sent.size(), missed.size()) << ::testing::PrintToString(sent);
  const size_t resent = sent.size() - missed.size();
  EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(resent), sent.end()), missed);
  for (size_t i = 0; i < resent; ++i) {
    EXPECT_EQ(sent[i], "index " + std::to_string(200 - resent + 1 + i)) << ::testing::PrintToString(sent);
  }
  ExpectNoTypeAnywhere();
  ExpectNothingRefused(*second);
  EXPECT_EQ(second->Terminate(), 0) << second->Stderr();
}

// Elasticsearch 8 as it first starts: HTTPS with a certificate authority
// of its own, security on, here with one API key.
class SecuredElasticsearchTest : public StackTest {
 protected:
  SecuredElasticsearchTest() : ca_("/tmp/", "es-http-ca", ".pem", "") {
    elastic_args_ = {"--version", "8.15.0", "--api-key", "kid:secret", "--tls-ca-out", ca_.path()};
  }
  std::string HttpsUrl() const { return "https" + elastic_.Url().substr(4); }
  std::vector<std::string> Flags(const std::string& key) const {
    return {"-elasticsearch-pem-file", ca_.path(), "-elasticsearch-api-key", key};
  }

  const std::string key_ = "a2lkOnNlY3JldA==";  // base64 of kid:secret
  testsupport::TempFile ca_;
};

TEST_F(SecuredElasticsearchTest, HttpsWithItsOwnAuthorityAndAnApiKeyReplicates) {
  auto daemon = StartDaemon(mongo_.Url(), HttpsUrl(), Flags(key_));
  ASSERT_TRUE(daemon);
  testsupport::HttpClient client(HttpsUrl(), ca_.path(), "ApiKey " + key_);
  auto ids = [&] {
    std::set<std::string> found;
    Json hits = client.Send("GET", "/shop.items/_search?size=1000").json();
    if (hits.is_object() && hits["hits"]["hits"].is_array())
      for (const Json& hit : hits["hits"]["hits"]) found.insert(hit["_id"].get<std::string>());
    return found;
  };
  // Writes made before the tailer takes its start position are never
  // delivered: one write at a time until one arrives.
  int next = 1;
  bool tailing = false;
  for (; next < 20 && !tailing && daemon->Running(); ++next) {
    mongo_.InsertInts("shop", "items", next, next);
    tailing = WaitUntil([&] { return ids().count(std::to_string(next)) > 0; }, Ms(2500));
  }
  ASSERT_TRUE(tailing) << daemon->Stderr();
  mongo_.InsertInts("shop", "items", 100, 104);
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::set<std::string> found = ids();
        for (const char* id : {"100", "101", "102", "103", "104"})
          if (!found.count(id)) return false;
        return true;
      },
      Ms(20000)))
      << daemon->Stderr();
  EXPECT_EQ(daemon->Stderr().find(key_), std::string::npos);
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

TEST_F(SecuredElasticsearchTest, AWrongApiKeyStopsStartUpWithThe401) {
  auto daemon = StartDaemon(mongo_.Url(), HttpsUrl(), Flags("a2lkOndyb25n"));  // kid:wrong
  ASSERT_TRUE(daemon);
  EXPECT_GT(daemon->Wait(std::chrono::seconds(20)), 0);
  const std::string err = daemon->Stderr();
  EXPECT_NE(err.find("Unable to validate connection to elasticsearch using https://127.0.0.1:"), std::string::npos)
      << err;
  EXPECT_NE(err.find("Status [401]"), std::string::npos) << err;
  EXPECT_EQ(err.find("a2lkOndyb25n"), std::string::npos) << err;
}

TEST_F(SecuredElasticsearchTest, AnApiKeyWithCredentialsInTheUrlStopsStartUpNamingBoth) {
  auto daemon = StartDaemon(mongo_.Url(), "https://elastic:changeme@" + HttpsUrl().substr(8), Flags(key_));
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->Wait(std::chrono::seconds(20)), 2);
  EXPECT_NE(daemon->Stderr().find("elasticsearch-api-key and credentials in elasticsearch-url were both given"),
            std::string::npos)
      << daemon->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Flavours, FlavourTest, ::testing::ValuesIn(kFlavours),
                         [](const ::testing::TestParamInfo<Flavour>& flavour) {
                           return std::string(flavour.param.name);
                         });

}  // namespace
}  // namespace e2e
