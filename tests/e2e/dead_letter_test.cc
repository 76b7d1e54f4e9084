// Actions refused for good land in the dead-letter file, one JSON line each,
// while every other document of their collections arrives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "common/base64.h"
#include "common/bson.h"
#include "tests/e2e/stack.h"
#include "tests/support/compare.h"

namespace e2e {
namespace {

// Elasticsearch takes requests of at most this many bytes here.
constexpr size_t kMaxContentLength = 65536;

std::vector<Json> FileLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<Json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line, nullptr, false));
  return lines;
}

// One kind of refusal: what is written to MongoDB, and the line it leaves.
struct Refusal {
  const char* name;
  std::string coll;  // in database dl
  std::function<void(Mongo&)> write;
  std::string id;
  std::string action;
  std::string error_has;
  std::function<void(const Json& line)> check_body;
  // Written once the others are kept: a document deleted before the daemon
  // has read it leaves nothing to refuse for its insert.
  bool after_the_rest = false;
};

TEST(DeadLetterTest, EveryKindOfRefusalIsKeptAndEveryOtherDocumentArrives) {
  Mongo mongo;
  Elastic elastic;
  std::string error;
  ASSERT_TRUE(mongo.Start(&error)) << error;
  ASSERT_TRUE(elastic.Start(&error, {"--max-content-length", std::to_string(kMaxContentLength)})) << error;
  testsupport::TempFile letters("/tmp/", "dead-letters-", ".jsonl", "");
  ASSERT_FALSE(letters.path().empty()) << letters.error();
  testsupport::ConfigFile config("dead-letter-file = \"" + letters.path() + "\"\n" + R"([[script]]
namespace = "dl.scripted"
script = "module.exports = function(doc) { if (doc.bad) throw new Error('bad document'); return doc; }"
)");

  const std::string pad(kMaxContentLength + 100, 'x');
  auto json_body = [](const char* want) {
    return [want](const Json& line) { EXPECT_EQ(line["body"], Json::parse(want)) << line; };
  };
  const std::vector<Refusal> refusals = {
      {"a document its mapping refuses", "mapped",
       [](Mongo& m) {
         m.Insert("dl", "mapped", R"({"_id": 1, "n": 1})");
         m.Insert("dl", "mapped", R"({"_id": 2, "n": "abc"})");
         m.Insert("dl", "mapped", R"({"_id": 3, "n": 3})");
       },
       "2", "index", "mapper_parsing_exception", json_body(R"({"n": "abc"})")},
      {"an empty id, inserted", "empty",
       [](Mongo& m) {
         m.Insert("dl", "empty", R"({"_id": "", "v": 1})");
         m.Insert("dl", "empty", R"({"_id": "e", "v": 2})");
       },
       "", "index", "has an empty document id", json_body(R"({"v": 1})")},
      {"an empty id, deleted", "empty", [](Mongo& m) { m.Delete("dl", "empty", R"({"_id": ""})"); }, "", "delete",
       "has an empty document id", [](const Json& line) { EXPECT_TRUE(line["body"].is_null()) << line; }, true},
      {"a transform that fails", "scripted",
       [](Mongo& m) {
         m.Insert("dl", "scripted", R"({"_id": "s1", "v": 1})");
         m.Insert("dl", "scripted", R"({"_id": "s2", "bad": true})");
       },
       "s2", "index", "Error: bad document", json_body(R"({"bad": true})")},
      {"a document larger than Elasticsearch takes", "big",
       [&](Mongo& m) {
         m.Insert("dl", "big", R"({"_id": "b1", "v": 1})");
         m.Insert("dl", "big", R"({"_id": "huge", "pad": ")" + pad + R"("})");
         m.Insert("dl", "big", R"({"_id": "b2", "v": 2})");
       },
       "huge", "index", "Request Entity Too Large",
       [&](const Json& line) {
         // Cut at the cap, with the size of the whole text.
         const std::string whole = R"({"pad":")" + pad + R"("})";
         EXPECT_EQ(line["body"], whole.substr(0, 65536));
         EXPECT_EQ(line["body_encoding"], "json");
         EXPECT_EQ(line["body_size"], whole.size());
         EXPECT_EQ(line["note"], "body cut to its first 65536 of " + std::to_string(whole.size()) + " bytes");
       }},
      {"a document without a JSON form", "nan",
       [](Mongo& m) {
         m.Insert("dl", "nan", R"({"_id": "n1", "x": {"$numberDouble": "NaN"}})");
         m.Insert("dl", "nan", R"({"_id": "n2", "x": 1.5})");
       },
       "n1", "index", "unsupported value NaN",
       [](const Json& line) {
         EXPECT_EQ(line["body_encoding"], "base64") << line;
         common::Result<std::string> bytes = common::Base64Decode(line["body"].get<std::string>());
         ASSERT_TRUE(bytes.ok()) << line;
         common::BsonDoc doc =
             common::BsonDoc::FromData(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
         bson_iter_t x;
         ASSERT_TRUE(bson_iter_init_find(&x, doc.get(), "x")) << line;
         EXPECT_TRUE(std::isnan(bson_iter_double(&x)));
       }},
      // Collection "_" has the empty type name, which Elasticsearch refuses
      // for the whole bulk request: halves find the one action.
      {"the one action of a request refused as a whole", "_",
       [](Mongo& m) { m.Insert("dl", "_", R"({"_id": "t1", "v": 1})"); }, "t1", "index", "type is missing",
       json_body(R"({"v": 1})")},
  };

  // n is a number whichever document arrives first.
  ASSERT_EQ(elastic.Http("PUT", "/dl.mapped", R"({"mappings":{"mapped":{"properties":{"n":{"type":"long"}}}}})").status,
            200);
  auto daemon = testsupport::StartTailingDaemon(mongo.Url(), mongo.client(), elastic, {"-f", config.path()});
  ASSERT_TRUE(daemon);
  for (int i = 0; i < 20; ++i) mongo.Insert("dl", "plain", R"({"_id": )" + std::to_string(i) + "}");
  size_t kept = 0;
  for (bool later : {false, true}) {
    for (const Refusal& r : refusals) {
      if (r.after_the_rest != later) continue;
      r.write(mongo);
      ++kept;
    }
    ASSERT_TRUE(WaitUntil([&] { return FileLines(letters.path()).size() >= kept; }, Ms(30000)))
        << Json(FileLines(letters.path())).dump(1).substr(0, 3000) << "\n"
        << daemon->Stderr();
  }
  // Every other document arrives: MongoDB without the refused ones.
  std::map<std::string, std::set<std::string>> refused_ids;
  for (const Refusal& r : refusals) refused_ids[r.coll].insert(r.id);
  refused_ids["plain"];
  for (const auto& [coll, ids] : refused_ids) {
    testsupport::Diff diff;
    const bool arrived = WaitUntil(
        [&] {
          std::map<std::string, Json> expected = mongo.Documents("dl", coll);
          for (const std::string& id : ids) expected.erase(id);
          // The transform passes documents unchanged; dl._ has nothing else.
          diff = testsupport::CompareDocuments(expected, elastic.Documents("dl." + coll));
          return diff.clean();
        },
        Ms(20000));
    EXPECT_TRUE(arrived) << "dl." << coll << ": " << diff << "\n" << daemon->Stderr();
  }
  EXPECT_EQ(daemon->Terminate(), 1) << daemon->Stderr();  // refusals are errors on the log too

  const std::vector<Json> lines = FileLines(letters.path());
  ASSERT_EQ(lines.size(), refusals.size());
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const std::string ns = "dl." + r.coll;
    auto line = std::find_if(lines.begin(), lines.end(), [&](const Json& l) {
      return l.is_object() && l["namespace"] == ns && l["id"] == r.id && l["action"] == r.action;
    });
    ASSERT_NE(line, lines.end()) << ns << " " << r.id << " " << r.action;
    EXPECT_NE((*line)["error"].get<std::string>().find(r.error_has), std::string::npos) << *line;
    EXPECT_NE((*line)["position"].get<std::string>().find(':'), std::string::npos) << *line;
    r.check_body(*line);
  }
}

}  // namespace
}  // namespace e2e
