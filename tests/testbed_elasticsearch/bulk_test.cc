// The bulk API: framing of the body, item statuses, the errors flag, the
// node's refusals, versions, and what reads give back afterwards.
#include <thread>

#include "tests/testbed_elasticsearch/node_fixture.h"

namespace testbed_es_test {
namespace {

// One way of sending the same bulk body. The name becomes the suffix of the test's name, where
// gtest takes only letters, digits and underscores.
struct Framing {
  const char* name;
  RequestOptions options;
};

// gtest finds this by argument-dependent lookup and prints the name in its messages instead of the
// struct's raw bytes.
void PrintTo(const Framing& f, std::ostream* os) { *os << f.name; }

class EsBulkFraming : public EsNode, public ::testing::WithParamInterface<Framing> {};

TEST_P(EsBulkFraming, DocumentsComeBackThroughGetCountAndSearch) {
  StartNode();
  // Sources are kept byte for byte: number forms, spacing and key order.
  const std::string first = R"({"z":1e+07, "a" : [1,2],"s":"x\u0041"})";
  std::string body = IndexLine("db.coll", "coll", "1", first) + IndexLine("db.coll", "coll", "2", R"({"n":2})") +
                     IndexLine("db.coll", "coll", "3", R"({"n":3})");
  // Enough bytes that chunked bodies travel in several chunks.
  body += IndexLine("db.coll", "coll", "4", "{\"pad\":\"" + std::string(5000, 'p') + "\"}");
  Reply r = client_->Request("POST", "/_bulk", body, GetParam().options);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["errors"], false) << r.body;

  Reply got = client_->Get("/db.coll/coll/1");
  ASSERT_EQ(got.status, 200);
  EXPECT_NE(got.body.find("\"_source\":" + first + "}"), std::string::npos) << got.body;
  EXPECT_EQ(Count("db.coll"), 4);

  Reply search = client_->Post("/db.coll/_search", R"({"query":{"match_all":{}},"size":2})");
  ASSERT_EQ(search.status, 200) << search.body;
  nlohmann::json hits = search.Json()["hits"];
  // The size of 2 limits the hits returned, not the total, which still counts all four documents.
  EXPECT_EQ(hits["total"], 4);
  ASSERT_EQ(hits["hits"].size(), 2u);
  EXPECT_EQ(hits["hits"][0]["_id"], "1");
  EXPECT_EQ(hits["hits"][0]["_source"]["z"], 1e7);
}

INSTANTIATE_TEST_SUITE_P(Bodies, EsBulkFraming,
                         ::testing::Values(Framing{"length", {}}, Framing{"chunked", RequestOptions().Chunked()},
                                           Framing{"gzip", RequestOptions().Gzip()},
                                           Framing{"gzip_chunked", RequestOptions().Gzip().Chunked()}),
                         [](const auto& test) { return std::string(test.param.name); });

// One bulk request per row, in order, against the same node.
struct ItemCase {
  // Names the row in failure messages, since all rows run within one test.
  const char* what;
  std::string body;
  int status;
  const char* error_type;  // null: no error object
  // The expected top-level flag, kept apart from the status: a delete that answers 404 leaves it
  // false.
  bool errors;
};

// The rows depend on their order. The first creates document 1, so the second answers 200 instead
// of 201, the create finds it and answers 409, and the last delete has something to remove. A row
// put in between must leave document 1 in place.
TEST_F(EsNode, ItemStatusesAndTheErrorsFlag) {
  StartNode();
  // The first row also fixes the type of "n" as a long, which is why the later rows that send a
  // string or an object for it are refused.
  const std::vector<ItemCase> cases = {
      {"new document", IndexLine("i", "t", "1", R"({"n":1})"), 201, nullptr, false},
      {"overwrite", IndexLine("i", "t", "1", R"({"n":2})"), 200, nullptr, false},
      {"delete of a missing document",
       R"({"delete":{"_index":"i","_type":"t","_id":"nope"}})"
       "\n",
       404, nullptr, false},
      {"create of an existing document",
       R"({"create":{"_index":"i","_type":"t","_id":"1"}})"
       "\n{}\n",
       409, "version_conflict_engine_exception", true},
      {"upper-case index", IndexLine("Users", "t", "1", "{}"), 400, "invalid_index_name_exception", true},
      {"index starting with _", IndexLine("_x", "t", "1", "{}"), 400, "invalid_index_name_exception", true},
      {"metadata field in the body", IndexLine("i", "t", "2", R"({"_id":"2"})"), 400, "mapper_parsing_exception", true},
      {"string into a long field", IndexLine("i", "t", "3", R"({"n":"many"})"), 400, "mapper_parsing_exception", true},
      {"object into a long field", IndexLine("i", "t", "3", R"({"n":{"a":1}})"), 400, "mapper_parsing_exception", true},
      {"source that is not JSON", IndexLine("i", "t", "3", "hello"), 400, "mapper_parsing_exception", true},
      {"type starting with _", IndexLine("i", "_t", "3", "{}"), 400, "invalid_type_name_exception", true},
      {"delete of an existing document",
       R"({"delete":{"_index":"i","_type":"t","_id":"1"}})"
       "\n",
       200, nullptr, false},
  };
  for (const ItemCase& c : cases) {
    nlohmann::json answer = Bulk(c.body);
    ASSERT_EQ(answer["items"].size(), 1u) << c.what;
    // An item is an object with a single key, the action's name. Taking the first value skips that
    // key, so index, create and delete rows share the same checks.
    nlohmann::json item = answer["items"][0].begin().value();
    EXPECT_EQ(item["status"], c.status) << c.what << ": " << item;
    EXPECT_EQ(answer["errors"], c.errors) << c.what;
    if (c.error_type) {
      EXPECT_EQ(item["error"]["type"], c.error_type) << c.what << ": " << item;
    } else {
      EXPECT_FALSE(item.contains("error")) << c.what;
    }
  }
  // Document 1 was deleted by the last row, so any document counted here would come from a row
  // that was refused and yet stored something.
  EXPECT_EQ(Count("i"), 0);
}

// The three writes to document 1 show that items are applied in sequence: the index makes version
// 1, the delete version 2 and the second index version 3. That last one still answers 201, because
// the document was gone and is created anew.
TEST_F(EsNode, ItemsOfOneRequestAnswerInOrderWithTheirOwnResults) {
  StartNode();
  std::string body = IndexLine("i", "t", "1", "{}") + IndexLine("i", "t", "", R"({"auto":true})") +
                     R"({"delete":{"_index":"i","_type":"t","_id":"1"}})"
                     "\n" +
                     IndexLine("i", "t", "1", "{}");
  nlohmann::json items = Bulk(body)["items"];
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0]["index"]["result"], "created");
  std::string generated = items[1]["index"]["_id"];
  EXPECT_EQ(generated.size(), 20u);
  // The generated id may use only the URL-safe base64 alphabet; npos means that no character falls
  // outside it.
  EXPECT_EQ(generated.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(items[2]["delete"]["result"], "deleted");
  EXPECT_EQ(items[2]["delete"]["_version"], 2);
  // Versions carry on across a delete.
  EXPECT_EQ(items[3]["index"]["_version"], 3);
  EXPECT_EQ(items[3]["index"]["status"], 201);
}

// With version_type external a write wins only when its version is greater than the stored one.
// Here 5 is stored, 3 and a second 5 are refused, and 9 is accepted and becomes the document's
// version as given, not as 6.
TEST_F(EsNode, ExternalVersionsRefuseOlderWritesAndKeepTheStoredVersion) {
  StartNode();
  // Writes document 1 with the given external version and returns the item's result, without the
  // action key around it.
  auto write = [&](int version, const std::string& source) {
    std::string meta = R"({"index":{"_index":"v","_type":"t","_id":"1","version_type":"external","version":)" +
                       std::to_string(version) + "}}\n";
    return Bulk(meta + source + "\n")["items"][0]["index"];
  };
  EXPECT_EQ(write(5, R"({"w":5})")["status"], 201);
  nlohmann::json older = write(3, R"({"w":3})");
  EXPECT_EQ(older["status"], 409);
  EXPECT_EQ(older["error"]["type"], "version_conflict_engine_exception");
  EXPECT_EQ(write(5, R"({"w":55})")["status"], 409);
  nlohmann::json doc = client_->Get("/v/t/1").Json();
  EXPECT_EQ(doc["_version"], 5);
  // Still 5 and not 55 or 3: a refused write must leave the source alone as well as the version.
  EXPECT_EQ(doc["_source"]["w"], 5);
  nlohmann::json newer = write(9, R"({"w":9})");
  EXPECT_EQ(newer["status"], 200);
  EXPECT_EQ(newer["_version"], 9);
}

// A delete with an external version leaves its version behind even when the
// document, its type or its index did not exist yet, so a write that was
// made before the delete and arrives after it still loses.
TEST_F(EsNode, ADeleteOfAnUnknownDocumentStillRefusesOlderWrites) {
  StartNode();
  // Sends one action on document 1 with an external_gte version, which also accepts a version
  // equal to the stored one. A delete has no source line, so only an index action gets one; an
  // extra line after a delete would be read as the next action.
  auto item = [&](const std::string& action, const std::string& index, const std::string& type, int version) {
    std::string meta = R"({")" + action + R"(":{"_index":")" + index + R"(","_type":")" + type +
                       R"(","_id":"1","version_type":"external_gte","version":)" + std::to_string(version) + "}}\n";
    if (action == "index") meta += "{\"w\":1}\n";
    return Bulk(meta)["items"][0][action];
  };
  // Creates the index "known" with type "t" alone, so that the second row below meets an existing
  // index that lacks its type.
  ASSERT_EQ(item("index", "known", "t", 1)["status"], 201);
  for (const auto& [index, type] : std::vector<std::pair<std::string, std::string>>{
           {"fresh", "t"},  // no index yet
           {"known", "u"},  // an index, but not this type (5.x allows several)
       }) {
    // The delete finds nothing and answers 404, yet version 9 must be remembered: the write with
    // version 5 that follows is older and gets 409 instead of creating the document.
    EXPECT_EQ(item("delete", index, type, 9)["status"], 404) << index;
    nlohmann::json older = item("index", index, type, 5);
    EXPECT_EQ(older["status"], 409) << index << " " << older;
  }
}

struct MalformedCase {
  const char* what;
  std::string body;
  // Expected both as the error's own type and as that of its first root cause.
  const char* error_type;
};

// Unlike a refused item, which gets its own status inside a 200 answer, a bad action line turns
// the whole answer into a 400 with one error object.
TEST_F(EsNode, MalformedActionLinesFailTheWholeRequest) {
  StartNode();
  const std::vector<MalformedCase> cases = {
      {"not JSON", "{bad\n", "json_parse_exception"},
      {"an array", "[1]\n", "illegal_argument_exception"},
      {"unknown action",
       R"({"frob":{"_index":"a","_type":"t"}})"
       "\n{}\n",
       "illegal_argument_exception"},
      {"unknown parameter",
       R"({"index":{"_index":"a","_type":"t","bogus":1}})"
       "\n{}\n",
       "illegal_argument_exception"},
      {"action value not an object",
       R"({"index":"a"})"
       "\n{}\n",
       "illegal_argument_exception"},
      {"two actions on a line",
       R"({"index":{"_index":"a","_type":"t"},"delete":{}})"
       "\n{}\n",
       "illegal_argument_exception"},
      {"empty body", "", "action_request_validation_exception"},
      {"no index",
       R"({"index":{"_type":"t"}})"
       "\n{}\n",
       "action_request_validation_exception"},
      {"no type",
       R"({"index":{"_index":"a"}})"
       "\n{}\n",
       "action_request_validation_exception"},
      {"delete with an empty id",
       R"({"delete":{"_index":"a","_type":"t","_id":""}})"
       "\n",
       "action_request_validation_exception"},
      {"external version without a version",
       R"({"index":{"_index":"a","_type":"t","version_type":"external"}})"
       "\n{}\n",
       "action_request_validation_exception"},
      {"unknown version type",
       R"({"index":{"_index":"a","_type":"t","version_type":"newest"}})"
       "\n{}\n",
       "illegal_argument_exception"},
  };
  // The row with the empty body is sent as it is, since a good item in front would make it a valid
  // request.
  for (const MalformedCase& c : cases) {
    // A good item first: nothing of the request may be applied.
    Reply r = client_->Post("/_bulk", c.body.empty() ? "" : IndexLine("a", "t", "ok", "{}") + c.body);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    nlohmann::json j = r.Json();
    EXPECT_EQ(j["status"], 400) << c.what;
    EXPECT_EQ(j["error"]["type"], c.error_type) << c.what << ": " << r.body;
    EXPECT_EQ(j["error"]["root_cause"][0]["type"], c.error_type) << c.what;
  }
  // One look after the loop is enough: each row with a body carried the same good item, so a
  // single one applied in part would leave this document behind.
  EXPECT_EQ(client_->Get("/a/t/ok").status, 404);
}

TEST_F(EsNode, TheLastLineNeedsItsNewlineFromSixOn) {
  // Two index actions, of which only the first is complete; the source of the second ends without
  // its newline.
  const std::string unterminated = IndexLine("a", "t", "1", "{}") + R"({"index":{"_index":"a","_type":"t","_id":"2"}})"
                                                                    "\n{}";
  StartNode({"--version", "5.6.16"});
  // 5.x drops the unterminated line without a word.
  nlohmann::json five = Bulk(unterminated);
  EXPECT_EQ(five["items"].size(), 1u);

  // A second node runs beside the fixture's and needs its own client, as client_ talks to the 5.x
  // one.
  auto six = testsupport::Server::StartElasticsearch({"--version", "6.8.23"});
  ASSERT_TRUE(six);
  EsClient client("http://" + six->HostPort());
  Reply r = client.Post("/_bulk", unterminated);
  EXPECT_EQ(r.status, 400);
  // The reason holds a backslash and an "n" as two characters, not a real newline, hence the
  // doubled backslash.
  EXPECT_EQ(r.Json()["error"]["reason"], "The bulk request must be terminated by a newline [\\n]");
}

// The index comes from the path, and the type from the query in the first request and from the
// path in the others. The third names its own index in the action line, which wins over the path,
// while its type is still taken from there.
TEST_F(EsNode, IndexAndTypeCanComeFromThePath) {
  StartNode();
  Bulk(R"({"index":{"_id":"1"}})"
       "\n{}\n",
       "/p.q/_bulk?type=t");
  Bulk(R"({"index":{"_id":"2"}})"
       "\n{}\n",
       "/p.q/t/_bulk");
  Bulk(R"({"index":{"_index":"other","_id":"3"}})"
       "\n{}\n",
       "/p.q/t/_bulk");
  // Two and not three: the document with its own index must not land here too.
  EXPECT_EQ(Count("p.q"), 2);
  EXPECT_EQ(client_->Get("/other/t/3").status, 200);
}

struct VersionRuleCase {
  const char* version;
  std::string body;
  int status;
  // Part of the expected error reason, or null where the write is accepted and no reason is looked
  // at.
  const char* reason_part;
};

// Uses no fixture, because the version is fixed when a node starts: each row gets a fresh node, so
// no mapping carries over from one row to the next.
TEST(EsBulkVersionRules, FieldNamesAndTypesFollowTheVersion) {
  const std::string two_types = IndexLine("m", "a", "1", "{}") + IndexLine("m", "b", "2", "{}");
  const std::vector<VersionRuleCase> cases = {
      {"2.4.1", IndexLine("d", "t", "1", R"({"a.b":1})"), 400, "Field name [a.b] cannot contain '.'"},
      {"2.4.1", IndexLine("d", "t", "1", R"({"o":{"x.y":1}})"), 400, "Field name [x.y] cannot contain '.'"},
      {"5.6.16", IndexLine("d", "t", "1", R"({"a.b":1})"), 201, nullptr},
      {"6.8.23", IndexLine("d", "t", "1", R"({"a.b":1})"), 201, nullptr},
      {"2.4.1", two_types, 201, nullptr},
      {"5.6.16", two_types, 201, nullptr},
      {"6.8.23", two_types, 400, "would have more than 1 type"},
      {"6.8.23", IndexLine("d", "fs.files", "1", "{}"), 201, nullptr},
  };
  for (const VersionRuleCase& c : cases) {
    auto node = testsupport::Server::StartElasticsearch({"--version", c.version});
    ASSERT_TRUE(node);
    EsClient client("http://" + node->HostPort());
    nlohmann::json items = client.Post("/_bulk", c.body).Json()["items"];
    // Only the last item is judged. For the rows with two types the first item just creates type
    // "a", and the second is the one that 6.x refuses.
    nlohmann::json last = items.back().begin().value();
    EXPECT_EQ(last["status"], c.status) << c.version << " " << c.body << last;
    if (c.reason_part) {
      EXPECT_NE(last["error"]["reason"].get<std::string>().find(c.reason_part), std::string::npos) << last;
    }
  }
}

TEST_F(EsNode, FiveRecordsDottedNamesAsObjectPaths) {
  StartNode();
  Bulk(IndexLine("d", "t", "1", R"({"a.b":1})"));
  nlohmann::json mapping = client_->Get("/d/_mapping").Json();
  // The name "a.b" must be mapped as an object "a" holding a long "b", not as one field with a dot
  // in its name.
  EXPECT_EQ(mapping["d"]["mappings"]["t"]["properties"]["a"]["properties"]["b"]["type"], "long") << mapping;
  // A later concrete value where the object is: refused.
  nlohmann::json item = Bulk(IndexLine("d", "t", "2", R"({"a":5})"))["items"][0]["index"];
  EXPECT_EQ(item["status"], 400);
  EXPECT_EQ(item["error"]["type"], "mapper_parsing_exception");
}

// Eight threads send ten requests of fifty documents each, 4000 in all. The ids are built from
// thread, request and position, as in "3-7-42", so no two writes share one and a lost document
// shows up in the count.
TEST_F(EsNode, ParallelBulkRequestsLoseNothing) {
  StartNode();
  constexpr int kThreads = 8, kRequests = 10, kDocs = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs; by
    // reference, threads could end up with the same ids.
    threads.emplace_back([&, t] {
      EsClient client(Url());
      for (int r = 0; r < kRequests; ++r) {
        std::string body;
        for (int d = 0; d < kDocs; ++d) {
          body += IndexLine("par", "t", std::to_string(t) + "-" + std::to_string(r) + "-" + std::to_string(d),
                            R"({"n":1})");
        }
        Reply reply = client.Post("/_bulk", body);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.Json()["errors"], false);
      }
    });
  }
  // The count is right only once all threads have finished, and the objects they refer to must
  // outlive them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(Count("par"), kThreads * kRequests * kDocs);
}

}  // namespace
}  // namespace testbed_es_test
