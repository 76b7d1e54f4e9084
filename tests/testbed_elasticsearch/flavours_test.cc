// Elasticsearch 7.x and 8.x and OpenSearch 1.x and 2.x: the root answer and
// headers, how each treats types, search totals and external versions,
// each in one table of flavours.
#include "tests/testbed_elasticsearch/node_fixture.h"

namespace testbed_es_test {
namespace {

// One row of the table: args start the node, and the other fields say what the tests expect of it.
struct Flavour {
  std::string name;
  std::vector<std::string> args;
  std::string number;
  // Decides the product name in warnings, the tagline, and which of distribution and build_flavor
  // the root answer has.
  bool opensearch;
  bool product_header;  // X-Elastic-Product: Elasticsearch
  const char* wire;     // minimum_wire_compatibility_version
  // What a type in a request leads to: kTyped takes it silently, kDeprecated takes it with a
  // Warning header, and kNone refuses it with 400. The tests branch on this, not on version
  // numbers.
  enum Types { kTyped, kDeprecated, kNone } types;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Flavour.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const Flavour& f, std::ostream* os) { *os << f.name; }

const std::vector<Flavour>& Flavours() {
  // Built at the first call, so its use does not depend on the order of static initialisation. The
  // 8.15 row turns security off so that the same plain requests without credentials suit every
  // row.
  static const std::vector<Flavour> flavours = {
      {"es6_8", {"--version", "6.8.23"}, "6.8.23", false, false, "5.6.0", Flavour::kTyped},
      {"es7_10", {"--version", "7.10.2"}, "7.10.2", false, false, "6.8.0", Flavour::kDeprecated},
      {"es7_17", {"--version", "7.17.22"}, "7.17.22", false, true, "6.8.0", Flavour::kDeprecated},
      {"es8_15", {"--version", "8.15.0", "--security", "off"}, "8.15.0", false, true, "7.17.0", Flavour::kNone},
      {"os1_3",
       {"--distribution", "opensearch", "--version", "1.3.19"},
       "1.3.19",
       true,
       false,
       "6.8.0",
       Flavour::kDeprecated},
      {"os2_11",
       {"--distribution", "opensearch", "--version", "2.11.0"},
       "2.11.0",
       true,
       false,
       "7.10.0",
       Flavour::kNone},
  };
  return flavours;
}

class EsFlavour : public EsNode, public ::testing::WithParamInterface<Flavour> {
 protected:
  // Starts the node for the row under test, so the tests of this fixture never call StartNode
  // themselves.
  void SetUp() override { StartNode(GetParam().args); }
  // The Warning header of a deprecation: the product, version and build.
  std::string Warning(const std::string& message) {
    const Flavour& f = GetParam();
    // The build hash is not in the table and is asked of the node. This is one more request, but a
    // Reply already held by the caller is not touched by it.
    std::string build = client_->Get("/").Json()["version"]["build_hash"];
    // For 7.10.2 and a build HASH this gives 299 Elasticsearch-7.10.2-HASH and then the message in
    // double quotes. 299 is the HTTP code for a lasting warning of no special kind.
    return std::string("299 ") + (f.opensearch ? "OpenSearch-" : "Elasticsearch-") + f.number + "-" + build + " \"" +
           message + "\"";
  }
};

TEST_P(EsFlavour, RootAnswerAndHeadersNameTheProduct) {
  const Flavour& f = GetParam();
  Reply r = client_->Get("/");
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json j = r.Json();
  const nlohmann::json& v = j["version"];
  EXPECT_EQ(v["number"], f.number);
  // Comparing with the flag checks both directions: the field must be there for OpenSearch and
  // must be absent for Elasticsearch.
  EXPECT_EQ(v.contains("distribution"), f.opensearch);
  // The guard is needed because v is const, and reading a missing key of a const JSON object with
  // [] is undefined.
  if (f.opensearch) {
    EXPECT_EQ(v["distribution"], "opensearch");
  }
  EXPECT_EQ(v.contains("build_flavor"), !f.opensearch);
  EXPECT_EQ(v["build_type"], "tar");
  EXPECT_EQ(v["minimum_wire_compatibility_version"], f.wire);
  EXPECT_TRUE(v["minimum_index_compatibility_version"].is_string());
  EXPECT_TRUE(v["lucene_version"].is_string());
  EXPECT_TRUE(j["cluster_uuid"].is_string());
  EXPECT_EQ(j["tagline"], f.opensearch ? "The OpenSearch Project: https://opensearch.org/" : "You Know, for Search");

  // The product header is on every answer, errors included.
  for (const char* path : {"/", "/missing/_search"}) {
    Reply any = client_->Get(path);
    // The count comes before the lookup with [], which would itself add an empty entry for a
    // missing header.
    EXPECT_EQ(any.headers.count("x-elastic-product"), f.product_header ? 1u : 0u) << path;
    if (f.product_header) {
      EXPECT_EQ(any.headers["x-elastic-product"], "Elasticsearch");
    }
  }
}

TEST_P(EsFlavour, BulkActionLinesWithATypeAsEachVersionTakesThem) {
  const Flavour& f = GetParam();
  Reply r = client_->Post("/_bulk", IndexLine("typed", "t", "1", R"({"a":1})"));
  if (f.types == Flavour::kNone) {
    // The whole request fails; nothing is written.
    ASSERT_EQ(r.status, 400) << r.body;
    const char* reason = "Action/metadata line [1] contains an unknown parameter [_type]";
    // The whole answer is compared, so an additional field fails too. The same reason stands
    // twice, in root_cause and in the error itself.
    EXPECT_EQ(r.Json(),
              nlohmann::json::parse(std::string(R"({"error":{"root_cause":[{"type":"illegal_argument_exception",)"
                                                R"("reason":")") +
                                    reason + R"("}],"type":"illegal_argument_exception","reason":")" + reason +
                                    R"("},"status":400})"));
    EXPECT_EQ(client_->Request("HEAD", "/typed").status, 404);
    // A refused request has no items, so the checks below would not apply.
    return;
  }
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["items"][0]["index"]["_type"], "t");
  if (f.types == Flavour::kDeprecated) {
    // The text must match in full, build hash included, so a warning with a second message joined
    // to it would fail.
    EXPECT_EQ(r.headers["warning"], Warning("[types removal] Specifying types in bulk requests is deprecated."));
  } else {
    EXPECT_EQ(r.headers.count("warning"), 0u);
  }
}

TEST_P(EsFlavour, TypelessDocumentsShowDocOnlyWhileTypesLast) {
  const Flavour& f = GetParam();
  if (f.types == Flavour::kTyped) GTEST_SKIP() << "no typeless API before 7.0";
  // Where types are deprecated, answers still name the type "_doc"; where they are gone, the field
  // must be missing altogether.
  const bool doc_type = f.types == Flavour::kDeprecated;
  auto expect_type = [&](const nlohmann::json& j, const char* what) {
    EXPECT_EQ(j.contains("_type"), doc_type) << what << ": " << j;
    if (doc_type) {
      EXPECT_EQ(j["_type"], "_doc") << what;
    }
  };

  // The action line names no type, and the last newline belongs to the bulk format, which wants
  // each line ended.
  nlohmann::json bulk = Bulk(R"({"index":{"_index":"docs","_id":"1"}})"
                             "\n"
                             R"({"a":1})"
                             "\n");
  ASSERT_EQ(bulk["errors"], false) << bulk;
  expect_type(bulk["items"][0]["index"], "bulk item");

  Reply put = client_->Put("/docs/_doc/2", R"({"a":2})");
  ASSERT_EQ(put.status, 201) << put.body;
  expect_type(put.Json(), "index answer");
  EXPECT_EQ(put.headers.count("warning"), 0u);
  Reply create = client_->Put("/docs/_create/3", R"({"a":3})");
  EXPECT_EQ(create.status, 201) << create.body;
  // _create only makes new documents, so the same id a second time is a conflict.
  EXPECT_EQ(client_->Put("/docs/_create/3", R"({"a":3})").status, 409);
  // Changes document 3 in place, so the number of documents stays at three for the search below.
  Reply update = client_->Post("/docs/_update/3", R"({"doc":{"b":1}})");
  EXPECT_EQ(update.status, 200) << update.body;

  Reply got = client_->Get("/docs/_doc/1");
  ASSERT_EQ(got.status, 200) << got.body;
  expect_type(got.Json(), "get");
  EXPECT_EQ(got.Json()["_source"], nlohmann::json({{"a", 1}}));
  EXPECT_EQ(got.Json()["_seq_no"], 0);  // the first write of the index
  EXPECT_EQ(got.Json()["_primary_term"], 1);
  // An answer for an id that does not exist follows the same rule for _type.
  expect_type(client_->Get("/docs/_doc/404").Json(), "missing get");

  // The PUT requests asked for no refresh, yet the search has to find their documents.
  Reply search = client_->Post("/docs/_search", R"({"query":{"match_all":{}}})");
  ASSERT_EQ(search.status, 200) << search.body;
  nlohmann::json hits = search.Json()["hits"];
  // From 7.0 the total is an object with a relation; rest_total_hits_as_int, tried below, brings
  // back the plain number.
  EXPECT_EQ(hits["total"], nlohmann::json({{"value", 3}, {"relation", "eq"}}));
  EXPECT_EQ(search.Json()["_shards"]["total"], 1);  // one primary shard by default from 7.0
  ASSERT_EQ(hits["hits"].size(), 3u);
  expect_type(hits["hits"][0], "hit");
  EXPECT_EQ(client_->Get("/docs/_search?rest_total_hits_as_int=true").Json()["hits"]["total"], 3);
  // Counted exactly up to track_total_hits, from the body or the query.
  EXPECT_EQ(client_->Post("/docs/_search", R"({"track_total_hits":2})").Json()["hits"]["total"],
            nlohmann::json({{"value", 2}, {"relation", "gte"}}));
  // Three documents match but counting stops at 2, so "gte" says that there are at least that
  // many.
  EXPECT_EQ(client_->Get("/docs/_search?track_total_hits=2").Json()["hits"]["total"]["relation"], "gte");

  EXPECT_EQ(client_->Delete("/docs/_doc/2").status, 200);
  // Three documents less the deleted one.
  EXPECT_EQ(Count("docs"), 2);

  // Typed document paths exist only while types do.
  Reply typed = client_->Put("/docs/t/9", R"({"a":9})");
  // Without types the path has no route, and the error is a plain string. With deprecated types
  // the route exists, but a second type in the index is refused, and the warning comes even with
  // that failure.
  if (f.types == Flavour::kNone) {
    EXPECT_EQ(typed.status, 400);
    EXPECT_EQ(typed.Json()["error"], "no handler found for uri [/docs/t/9] and method [PUT]");
  } else {
    // One type per index: _doc is taken.
    EXPECT_EQ(typed.status, 400) << typed.body;
    EXPECT_NE(typed.headers["warning"].find("Specifying types in document index requests is deprecated"),
              std::string::npos);
  }
}

TEST_P(EsFlavour, MappingsWithoutATypeLevel) {
  const Flavour& f = GetParam();
  if (f.types == Flavour::kTyped) GTEST_SKIP() << "no typeless API before 7.0";
  Reply created = client_->Put("/m", R"({"mappings":{"properties":{"name":{"type":"keyword"}}}})");
  ASSERT_EQ(created.status, 200) << created.body;
  // Adds a field to the existing mapping; name is not repeated here and must still be there in the
  // next check.
  Reply added = client_->Put("/m/_mapping", R"({"properties":{"size":{"type":"long"}}})");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(client_->Get("/m/_mapping").Json(),
            nlohmann::json::parse(R"({"m":{"mappings":{"properties":{"name":{"type":"keyword"},)"
                                  R"("size":{"type":"long"}}}}})"));
  EXPECT_EQ(client_->Get("/m").Json()["m"]["mappings"]["properties"]["size"]["type"], "long");

  // Mappings wrapped in a type name.
  Reply typed_put = client_->Put("/m/_mapping/_doc", R"({"properties":{"x":{"type":"long"}}})");
  // A type name is refused in both remaining groups of flavours, so both requests are sent before
  // the test branches.
  Reply typed_create = client_->Put("/n", R"({"mappings":{"t":{"properties":{"x":{"type":"long"}}}}})");
  EXPECT_EQ(typed_put.status, 400) << typed_put.body;
  EXPECT_EQ(typed_create.status, 400) << typed_create.body;
  EXPECT_EQ(typed_create.Json()["error"]["type"], "mapper_parsing_exception");
  if (f.types == Flavour::kDeprecated) {
    EXPECT_EQ(typed_put.Json()["error"]["reason"],
              "Types cannot be provided in put mapping requests, unless the include_type_name parameter is set to "
              "true.");
    // The same request as typed_put, now let through by the parameter, though with a warning.
    Reply allowed = client_->Put("/m/_mapping/_doc?include_type_name=true", R"({"properties":{"x":{"type":"long"}}})");
    EXPECT_EQ(allowed.status, 200) << allowed.body;
    EXPECT_NE(allowed.headers["warning"].find("include_type_name"), std::string::npos);
    // The level named _doc appears only when the reader asks for it; the plain GET above has none.
    EXPECT_EQ(client_->Get("/m/_mapping?include_type_name=true").Json()["m"]["mappings"]["_doc"]["properties"]["x"],
              nlohmann::json({{"type", "long"}}));
  } else {
    // The body has no type in it, so the parameter alone causes the refusal.
    EXPECT_EQ(client_->Put("/m/_mapping?include_type_name=true", R"({"properties":{}})").status, 400);
  }
}

TEST_P(EsFlavour, ExternalGteTakesAnEqualVersionExternalDoesNot) {
  const Flavour& f = GetParam();
  // The 6.x row names a type in its action line. The others leave it out, since it would bring a
  // warning or fail the whole request.
  const std::string type = f.types == Flavour::kTyped ? R"("_type":"t",)" : "";
  // Sends a bulk request with one document and returns the status of its item, where a version
  // conflict is reported. The document's field v holds the version that was sent.
  auto write = [&](const char* version_type, int version) {
    std::string line = R"({"index":{"_index":"v",)" + type + R"("_id":"1","version":)" + std::to_string(version) +
                       R"(,"version_type":")" + version_type + "\"}}\n{\"v\":" + std::to_string(version) + "}\n";
    return Bulk(line)["items"][0]["index"]["status"].get<int>();
  };
  // The order matters, since each write meets the version left by those before it. The first
  // creates the document at 5. external_gte takes 5 again because 5 >= 5, external does not
  // because 5 > 5 is false, and 4 is too old for either.
  EXPECT_EQ(write("external_gte", 5), 201);
  EXPECT_EQ(write("external_gte", 5), 200);  // the same state sent again
  EXPECT_EQ(write("external", 5), 409);
  EXPECT_EQ(write("external_gte", 4), 409);
  // The refused writes left the stored version at 5, so 6 is greater and updates the document.
  EXPECT_EQ(write("external", 6), 200);
}

// The row's name ends the test's name, where GoogleTest allows only letters, digits and
// underscores: hence es6_8 and not es6.8.
INSTANTIATE_TEST_SUITE_P(Flavours, EsFlavour, ::testing::ValuesIn(Flavours()),
                         [](const auto& test) { return test.param.name; });

TEST(EsFlavourFlags, VersionsAndDistributionsThatDoNotExistExitTwo) {
  // Each case fails on its flags alone, by an unknown value, a malformed one, or a combination
  // that is not accepted, such as a user with security off.
  const std::vector<std::vector<std::string>> cases = {
      {"--distribution", "opensearch", "--version", "7.10.2"},
      {"--distribution", "solr"},
      {"--security", "maybe"},
      {"--security", "off", "--user", "u"},
      {"--api-key", "no-colon"},
      {"--distribution", "opensearch", "--api-key", "id:key"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv{testsupport::ElasticsearchBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = testsupport::Process::Start(argv);
    // Stops here if the program did not start, as p is used next.
    ASSERT_TRUE(p);
    // The time limit matters because a node that wrongly accepted the flags would go on serving.
    // Exit code 2 also tells a refusal from a crash.
    EXPECT_EQ(p->Wait(std::chrono::seconds(5)), 2) << args[0] << " " << args[1];
  }
}

TEST_F(EsNode, OpenSearchDefaultsToTwoElevenWithoutSecurity) {
  // Only the distribution is given, so the version is the default. The plain GET without
  // credentials shows that security is off.
  StartNode({"--distribution", "opensearch"});
  Reply r = client_->Get("/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json()["version"]["number"], "2.11.0");
}

}  // namespace
}  // namespace testbed_es_test
