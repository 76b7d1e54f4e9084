// Index life cycle, index expressions, names, mappings per version, and
// the read endpoints over indexes.
#include "tests/testbed_elasticsearch/node_fixture.h"

namespace testbed_es_test {
namespace {

// Drives a node process over HTTP and checks status codes and JSON bodies for index creation,
// deletion, naming, mappings and reads. Tests on the EsNode fixture must call StartNode first,
// because client_ is null until then. They keep one node for the whole test, so later requests
// depend on what earlier ones left behind. The tables that compare versions start a fresh node per
// row instead, which lets rows reuse the same index name.
TEST_F(EsNode, IndexLifeCycle) {
  StartNode();
  Reply created = client_->Put("/life");
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(created.Json(), nlohmann::json({{"acknowledged", true}, {"shards_acknowledged", true}}));
  EXPECT_EQ(client_->Request("HEAD", "/life").status, 200);
  Reply again = client_->Put("/life");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.Json()["error"]["type"], "index_already_exists_exception");
  EXPECT_EQ(client_->Delete("/life").Json(), nlohmann::json({{"acknowledged", true}}));
  EXPECT_EQ(client_->Request("HEAD", "/life").status, 404);
  Reply missing = client_->Delete("/life");
  EXPECT_EQ(missing.status, 404);
  // The reason carries no index name, so the separate index field is what tells a client which
  // index was absent.
  nlohmann::json error = missing.Json()["error"];
  EXPECT_EQ(error["type"], "index_not_found_exception");
  EXPECT_EQ(error["reason"], "no such index");
  EXPECT_EQ(error["index"], "life");
  EXPECT_EQ(missing.Json()["status"], 404);
}

// The acknowledgement grows with the version: one flag at 2.4.1, shards_acknowledged as well at
// 5.6.16, and the index name as well at 6.8.23. The whole object is compared, so an extra field
// fails a row just as a missing one does.
TEST(EsIndexVersions, AcknowledgementsAndExistsErrorsPerVersion) {
  struct Case {
    const char* version;
    nlohmann::json ack;
    const char* exists_type;
  };
  const std::vector<Case> cases = {
      {"2.4.1", {{"acknowledged", true}}, "index_already_exists_exception"},
      {"5.6.16", {{"acknowledged", true}, {"shards_acknowledged", true}}, "index_already_exists_exception"},
      {"6.8.23",
       {{"acknowledged", true}, {"shards_acknowledged", true}, {"index", "x"}},
       "resource_already_exists_exception"},
  };
  for (const Case& c : cases) {
    auto node = testsupport::Server::StartElasticsearch({"--version", c.version});
    ASSERT_TRUE(node);
    EsClient client("http://" + node->HostPort());
    EXPECT_EQ(client.Put("/x").Json(), c.ack) << c.version;
    // Relies on the PUT above having created x on this row's node.
    EXPECT_EQ(client.Put("/x").Json()["error"]["type"], c.exists_type) << c.version;
  }
}

// Deletes by expression in stages and checks the survivors after each. db10.a is the guard for the
// first stage: a match on the bare prefix db1, or one that took the dot for any character, would
// remove it too.
TEST_F(EsNode, WildcardAndCommaDeletesStayWithinTheirPattern) {
  StartNode();
  for (const char* name : {"db1.a", "db1.b", "db10.a", "db2.a", "db2.b", "other"}) {
    ASSERT_EQ(client_->Put(std::string("/") + name).status, 200) << name;
  }
  auto exists = [&](const char* name) { return client_->Request("HEAD", std::string("/") + name).status == 200; };

  EXPECT_EQ(client_->Delete("/db1.*").status, 200);
  EXPECT_FALSE(exists("db1.a"));
  EXPECT_FALSE(exists("db1.b"));
  EXPECT_TRUE(exists("db10.a"));
  EXPECT_TRUE(exists("db2.a"));

  // Both entries are concrete names, and db2.b must survive to show that db2.a is not widened to
  // its neighbours.
  EXPECT_EQ(client_->Delete("/db2.a,other").status, 200);
  EXPECT_FALSE(exists("db2.a"));
  EXPECT_FALSE(exists("other"));
  EXPECT_TRUE(exists("db2.b"));

  // A wildcard that matches nothing still succeeds, unlike the missing concrete name below.
  EXPECT_EQ(client_->Delete("/nothing*").status, 200);
  // A missing concrete name fails the whole request.
  EXPECT_EQ(client_->Delete("/db10.a,missing").status, 404);
  // db10.a came first in the refused list, so it would be gone if names were deleted one by one as
  // they were read.
  EXPECT_TRUE(exists("db10.a"));
  EXPECT_TRUE(exists("db2.b"));
}

// Path segments are decoded before the index expression is read: an
// escaped comma still separates a list. A bare "+" is a blank before 7.4.
TEST(EsPathVersions, DecodedSegmentsAndThePlusSign) {
  struct Case {
    const char* version;
    // With the plus read as a blank the name is refused with 400; kept as a plus, x+y is a valid
    // name and gives 200.
    long bare_plus_status;  // PUT /x+y
  };
  for (const Case& c : {Case{"5.6.16", 400}, Case{"7.17.0", 200}}) {
    auto node = testsupport::Server::StartElasticsearch({"--version", c.version});
    ASSERT_TRUE(node);
    EsClient client("http://" + node->HostPort());
    EXPECT_EQ(client.Put("/x+y").status, c.bare_plus_status) << c.version;
    // The escaped plus gives the name a+b in both versions, whatever they make of a bare one.
    ASSERT_EQ(client.Put("/a%2Bb").status, 200) << c.version;
    ASSERT_EQ(client.Put("/other").status, 200) << c.version;
    EXPECT_EQ(client.Request("HEAD", "/a%2Bb").status, 200) << c.version;
    // Decodes to a+b,other, so one request removes two indexes. Splitting before decoding would
    // look for a single index with a comma in its name, and other would still exist at the next
    // check.
    EXPECT_EQ(client.Delete("/a%2Bb%2Cother").status, 200) << c.version;
    EXPECT_EQ(client.Request("HEAD", "/other").status, 404) << c.version;
  }
}

TEST_F(EsNode, RefusesTheNamesTheNodeRefuses) {
  StartNode();
  // The escapes stand for a question mark, blank, hash, double quote, less-than sign and pipe.
  // They are escaped because a raw question mark or hash would end the path before the name was
  // complete. The last entry is one character over the accepted length of 255.
  const std::vector<std::string> bad = {"Upper", "a*b",   "a%3Fb", "_a",    "-a",    "+a",    ".",
                                        "..",    "a%20b", "a%23b", "a%22b", "a%3Cb", "a%7Cb", std::string(256, 'x')};
  for (const std::string& name : bad) {
    Reply r = client_->Put("/" + name);
    EXPECT_EQ(r.status, 400) << name;
    EXPECT_EQ(r.Json()["error"]["type"], "invalid_index_name_exception") << name << ": " << r.body;
  }
  // The accepted side of the same rules: dash, underscore and plus are fine after the first
  // character, a dot is fine inside a name, and 255 characters is exactly the limit.
  for (const std::string& name : {std::string("db.coll"), std::string(255, 'y'), std::string("a-b_c%2Bd")}) {
    EXPECT_EQ(client_->Put("/" + name).status, 200) << name;
  }
}

// The mapping of m builds up through the test: n at creation, when and k by updates, then title,
// ratio and ok from a document. The value checks rely on n still being long and when being a date,
// so the order matters.
TEST_F(EsNode, MappingsAreRecordedMergedAndEnforced) {
  StartNode();
  Reply created = client_->Put("/m", R"({"mappings":{"t":{"properties":{"n":{"type":"long"}}}}})");
  ASSERT_EQ(created.status, 200) << created.body;
  Reply put = client_->Put("/m/t/_mapping", R"({"properties":{"when":{"type":"date"}}})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.Json(), nlohmann::json({{"acknowledged", true}}));
  // The other accepted spelling: the type follows _mapping in the path, and the body is wrapped in
  // the type name.
  ASSERT_EQ(client_->Put("/m/_mapping/t", R"({"t":{"properties":{"k":{"type":"keyword"}}}})").status, 200);

  // Finding all three fields shows that an update adds to the mapping and does not replace it.
  nlohmann::json props = client_->Get("/m/_mapping").Json()["m"]["mappings"]["t"]["properties"];
  EXPECT_EQ(props["n"]["type"], "long");
  EXPECT_EQ(props["when"]["type"], "date");
  EXPECT_EQ(props["k"]["type"], "keyword");

  // A mapped field cannot change its type. The reason names the type in force, long, before the
  // one asked for, text.
  Reply conflict = client_->Put("/m/t/_mapping", R"({"properties":{"n":{"type":"text"}}})");
  EXPECT_EQ(conflict.status, 400);
  EXPECT_EQ(conflict.Json()["error"]["type"], "illegal_argument_exception");
  EXPECT_EQ(conflict.Json()["error"]["reason"],
            "mapper [n] of different type, current_type [long], merged_type [text]");

  // Sends one document without an id, so each accepted call creates a new one and gives 201. A
  // refused document still leaves the bulk request at 200, which is why the item's own status is
  // read.
  auto status_of = [&](const std::string& source) {
    return Bulk(IndexLine("m", "t", "", source))["items"][0]["index"]["status"].get<int>();
  };
  EXPECT_EQ(status_of(R"({"n":"12"})"), 201);  // numeric strings are coerced
  EXPECT_EQ(status_of(R"({"n":"twelve"})"), 400);
  EXPECT_EQ(status_of(R"({"when":"2017-03-04T05:06:07.12+01:00"})"), 201);
  EXPECT_EQ(status_of(R"({"when":"yesterday"})"), 400);
  // Dynamic mapping adds new fields as the node would.
  EXPECT_EQ(status_of(R"({"title":"hello","ratio":0.5,"ok":true})"), 201);
  // props is a copy taken before these documents were indexed, so the mapping has to be fetched
  // again.
  props = client_->Get("/m/_mapping").Json()["m"]["mappings"]["t"]["properties"];
  EXPECT_EQ(props["title"]["type"], "text");
  EXPECT_EQ(props["title"]["fields"]["keyword"]["type"], "keyword");
  EXPECT_EQ(props["ratio"]["type"], "float");
  EXPECT_EQ(props["ok"]["type"], "boolean");

  // The body is acceptable, so the 404 comes from the index alone: a mapping update does not
  // create it.
  EXPECT_EQ(client_->Put("/missing/t/_mapping", R"({"properties":{}})").status, 404);
}

struct MappingVersionCase {
  const char* version;
  std::string path;
  std::string body;
  int status;
  // Looked for anywhere in the raw body. Null skips the check, as for accepted rows and for the
  // malformed JSON row, where only the status counts.
  const char* reason_part;
};

// Several rows send the same mapping to two versions to show where a rule changes. The string type
// passes at 2.4.1 and fails at 6.8.23, text fails at 2.4.1 and passes at 5.6.16, and two types in
// one index pass at 5.6.16 but not at 6.8.23.
TEST(EsMappingVersions, TypesAndFieldNamesFollowTheVersion) {
  const std::vector<MappingVersionCase> cases = {
      {"2.4.1", "/i", R"({"mappings":{"t":{"properties":{"s":{"type":"string"}}}}})", 200, nullptr},
      {"2.4.1", "/i", R"({"mappings":{"t":{"properties":{"s":{"type":"text"}}}}})", 400,
       "No handler for type [text] declared on field [s]"},
      {"2.4.1", "/i", R"({"mappings":{"t":{"properties":{"a.b":{"type":"long"}}}}})", 400,
       "Field name [a.b] cannot contain '.'"},
      {"5.6.16", "/i", R"({"mappings":{"t":{"properties":{"s":{"type":"text"}}}}})", 200, nullptr},
      {"6.8.23", "/i", R"({"mappings":{"t":{"properties":{"s":{"type":"string"}}}}})", 400,
       "No handler for type [string] declared on field [s]"},
      {"6.8.23", "/i", R"({"mappings":{"a":{},"b":{}}})", 400, "would have more than 1 type"},
      {"5.6.16", "/i", R"({"mappings":{"a":{},"b":{}}})", 200, nullptr},
      {"5.6.16", "/i", R"({"mappings":{"_t":{}}})", 400, "can't start with '_'"},
      {"5.6.16", "/i", R"({"mappings":{".t":{}}})", 400, "must not start with a '.'"},
      {"5.6.16", "/i", R"({"mappings":{"t":{"frob":1}}})", 400, "Root mapping definition has unsupported parameters"},
      {"5.6.16", "/i", R"({"mappings":{"t":{"properties":{"f":{"type":"attachment"}}}}})", 400,
       "No handler for type [attachment] declared on field [f]"},
      {"5.6.16", "/i", "{bad", 400, nullptr},
  };
  // A new node per row means index i never exists beforehand, so a 400 comes from the mapping and
  // not from a leftover index.
  for (const MappingVersionCase& c : cases) {
    auto node = testsupport::Server::StartElasticsearch({"--version", c.version});
    ASSERT_TRUE(node);
    EsClient client("http://" + node->HostPort());
    Reply r = client.Put(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.version << " " << c.body << " -> " << r.body;
    if (c.reason_part) {
      EXPECT_NE(r.body.find(c.reason_part), std::string::npos) << c.version << " " << c.body << " -> " << r.body;
    }
  }
}

// The counterpart of the dynamic mapping checks on the default node, which records text and float
// for the same kinds of value.
TEST(EsMappingVersions, TwoRecordsStringsAndDoubles) {
  auto node = testsupport::Server::StartElasticsearch({"--version", "2.4.1"});
  ASSERT_TRUE(node);
  EsClient client("http://" + node->HostPort());
  client.Post("/_bulk", IndexLine("i", "t", "1", R"({"s":"x","d":1.5})"));
  nlohmann::json props = client.Get("/i/_mapping").Json()["i"]["mappings"]["t"]["properties"];
  EXPECT_EQ(props["s"]["type"], "string");
  EXPECT_EQ(props["d"]["type"], "double");
}

// Three documents feed all the numbers below: r1 holds 1 (red) and 2 (blue), r2 holds 3 (red).
TEST_F(EsNode, ReadEndpointsOverIndexes) {
  StartNode();
  Bulk(IndexLine("r1", "t", "1", R"({"tag":"red","n":1})") + IndexLine("r1", "t", "2", R"({"tag":"blue","n":2})") +
       IndexLine("r2", "t", "3", R"({"tag":"red","n":3})"));
  // With no index in the path the refresh covers both indexes, ahead of the counts and searches
  // that need all three documents.
  EXPECT_EQ(client_->Post("/_refresh", "").Json()["_shards"]["failed"], 0);

  nlohmann::json rows = client_->Get("/_cat/indices?format=json").Json();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["index"], "r1");
  // The cat API gives numbers as strings even in JSON, hence "2" and not 2.
  EXPECT_EQ(rows[0]["docs.count"], "2");
  EXPECT_EQ(rows[0]["health"], "yellow");

  EXPECT_EQ(Count("r*"), 3);
  EXPECT_EQ(Count("r1,r2"), 3);
  EXPECT_EQ(client_->Get("/nope/_count").status, 404);
  // Documents 1 and 3 are red, one in each index, so the wildcard has to reach both to give 2.
  EXPECT_EQ(client_->Post("/r*/_count", R"({"query":{"term":{"tag":"red"}}})").Json()["count"], 2);

  // The match keeps documents 1 and 3 and must_not drops 3, leaving document 1. The two adjacent
  // literals join into one JSON body.
  Reply search = client_->Post("/_all/_search", R"({"query":{"bool":{"must":{"match":{"tag":"red"}},)"
                                                R"("must_not":{"ids":{"values":["3"]}}}}})");
  ASSERT_EQ(search.status, 200) << search.body;
  // Stops the test on a mismatch, because the next line reads the first hit.
  ASSERT_EQ(search.Json()["hits"]["total"], 1);
  EXPECT_EQ(search.Json()["hits"]["hits"][0]["_id"], "1");

  Reply unknown = client_->Post("/r1/_search", R"({"query":{"frobnicate":{}}})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.Json()["error"]["type"], "parsing_exception");

  // The limit applies to from plus size, here 9990 + 20 = 10010 against the default of 10000. The
  // request is refused even though r1 holds only two documents.
  Reply window = client_->Post("/r1/_search", R"({"query":{"match_all":{}},"from":9990,"size":20})");
  EXPECT_EQ(window.status, 400);
  EXPECT_EQ(window.Json()["error"]["type"], "illegal_argument_exception");
  EXPECT_NE(window.body.find("Result window is too large"), std::string::npos);

  Reply missing = client_->Get("/r1/t/404");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Json(), nlohmann::json({{"_index", "r1"}, {"_type", "t"}, {"_id", "404"}, {"found", false}}));
  // _all in the type position finds the document without naming its type.
  EXPECT_EQ(client_->Get("/r1/_all/2").Json()["_source"]["tag"], "blue");
}

// Takes document 1 through create, overwrite, refused create and delete. Each status depends on
// the step before it, so these calls cannot be reordered.
TEST_F(EsNode, SingleDocumentWrites) {
  StartNode();
  Reply created = client_->Put("/d/t/1", R"({"v": 1})");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.Json()["result"], "created");
  EXPECT_EQ(created.Json()["created"], true);
  Reply updated = client_->Put("/d/t/1", R"({"v": 2})");
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(updated.Json()["_version"], 2);
  // _create insists on an unused id, and document 1 exists, so this is a conflict and not another
  // update.
  EXPECT_EQ(client_->Put("/d/t/1/_create", "{}").status, 409);
  Reply auto_id = client_->Post("/d/t", "{}");
  EXPECT_EQ(auto_id.status, 201);
  EXPECT_EQ(auto_id.Json()["_id"].get<std::string>().size(), 20u);
  // _source is a metadata name and may not appear as a field inside a document.
  Reply refused = client_->Put("/d/t/2", R"({"_source":{}})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Json()["error"]["type"], "mapper_parsing_exception");
  // An empty body fails request validation, so its error type differs from the parsing error
  // above.
  EXPECT_EQ(client_->Put("/d/t/3", "").Json()["error"]["type"], "action_request_validation_exception");
  EXPECT_EQ(client_->Delete("/d/t/1").Json()["result"], "deleted");
  EXPECT_EQ(client_->Delete("/d/t/1").status, 404);
  // Ids are path segments: escaped characters arrive decoded.
  EXPECT_EQ(client_->Put("/d/t/a%2Fb%20c", "{}").status, 201);
  // The escaped slash must not split the path: the whole segment is one id, and the answer shows
  // it decoded.
  EXPECT_EQ(client_->Get("/d/t/a%2Fb%20c").Json()["_id"], "a/b c");
}

}  // namespace
}  // namespace testbed_es_test
