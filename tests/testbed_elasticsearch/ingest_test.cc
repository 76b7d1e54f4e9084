// Ingest pipelines with and without the ingest-attachment plugin, and the
// mapper-attachments field type of 2.x.
#include "tests/testbed_elasticsearch/node_fixture.h"

namespace testbed_es_test {
namespace {

// Stores ingest pipelines, sends base64 files through them and reads back the text, content type
// and length that the attachment processor adds to the document. The version and plugin flags
// given at start-up decide whether the processor, the ingest API or the 2.x attachment field type
// exists, and each test checks the answer for its own combination. A pipeline has to be stored
// before a write can name it, so the tests PUT kPipeline first. The last test repeats the round
// trip on a new node for each table row.
const char kPipeline[] = R"({"description":"Extract file information","processors":[{"attachment":{"field":"file"}}]})";

// base64 of "Hello attached world\n".
const char kHelloBase64[] = "SGVsbG8gYXR0YWNoZWQgd29ybGQK";

TEST_F(EsNode, AttachmentPipelineExtractsTextFiles) {
  StartNode({"--version", "5.6.16"});
  Reply put = client_->Put("/_ingest/pipeline/attachment", kPipeline);
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.Json(), nlohmann::json({{"acknowledged", true}}));
  EXPECT_EQ(client_->Get("/_ingest/pipeline/attachment").Json()["attachment"]["processors"][0]["attachment"]["field"],
            "file");

  // The base64 text can be spliced in without escaping, as its alphabet has no quotes or
  // backslashes.
  std::string doc = std::string(R"({"filename":"a.txt","file":")") + kHelloBase64 + "\"}";
  Reply indexed = client_->Put("/media.fs.files/fs.files/f1?pipeline=attachment", doc);
  ASSERT_EQ(indexed.status, 201) << indexed.body;

  nlohmann::json source = client_->Get("/media.fs.files/fs.files/f1").Json()["_source"];
  EXPECT_EQ(source["file"], kHelloBase64);  // the source field stays
  EXPECT_EQ(source["filename"], "a.txt");
  EXPECT_EQ(source["attachment"]["content"], "Hello attached world");
  // rfind from position 0 is a prefix test, so a charset parameter may follow text/plain.
  EXPECT_EQ(source["attachment"]["content_type"].get<std::string>().rfind("text/plain", 0), 0u);
  // Counts the newline that content drops: 20 characters of text plus 1.
  EXPECT_EQ(source["attachment"]["content_length"], 21);

  // The extracted text is searchable like any field.
  Reply found = client_->Post("/media.fs.files/_search", R"({"query":{"match":{"attachment.content":"attached"}}})");
  // No refresh is sent after the write, so the document has to be searchable straight away.
  EXPECT_EQ(found.Json()["hits"]["total"], 1) << found.body;

  // Pipelines run from bulk items too.
  nlohmann::json item = Bulk(R"({"index":{"_index":"b","_type":"t","_id":"1","pipeline":"attachment"}})"
                             "\n" +
                             std::string(R"({"file":")") + kHelloBase64 + "\"}\n")["items"][0]["index"];
  // Bulk has already checked the request's own 200; this is the status of the single document,
  // which is new in index b and so gives 201.
  EXPECT_EQ(item["status"], 201) << item;
  EXPECT_EQ(client_->Get("/b/t/1").Json()["_source"]["attachment"]["content"], "Hello attached world");
}

// The refused writes all aim at /i/t/1, so one GET after them shows that none left a document
// behind.
TEST_F(EsNode, PipelineFailuresAreTheNodesErrors) {
  StartNode();
  ASSERT_EQ(client_->Put("/_ingest/pipeline/attachment", kPipeline).status, 200);
  // An unknown pipeline is a bad request, 400, and not a 404, since the target of the write is the
  // document.
  Reply missing_pipeline = client_->Put("/i/t/1?pipeline=nope", "{}");
  EXPECT_EQ(missing_pipeline.status, 400);
  EXPECT_EQ(missing_pipeline.Json()["error"]["reason"], "pipeline with id [nope] does not exist");

  // Exclamation marks are outside the base64 alphabet, so the processor cannot decode the field
  // and the write is refused.
  Reply bad_base64 = client_->Put("/i/t/1?pipeline=attachment", R"({"file":"!!!"})");
  EXPECT_EQ(bad_base64.status, 400) << bad_base64.body;

  // kPipeline reads the field file and does not set ignore_missing, so a document without that
  // field is an error and is not passed through unchanged.
  Reply no_field = client_->Put("/i/t/1?pipeline=attachment", R"({"other":1})");
  EXPECT_EQ(no_field.status, 400);
  EXPECT_EQ(no_field.Json()["error"]["reason"], "field [file] not present as part of path [file]");
  EXPECT_EQ(client_->Get("/i/t/1").status, 404);

  // A pipeline with no processors list is refused when it is stored, before any document uses it.
  Reply no_processors = client_->Put("/_ingest/pipeline/p", R"({"description":"x"})");
  EXPECT_EQ(no_processors.status, 400);
  EXPECT_EQ(no_processors.Json()["error"]["type"], "parse_exception");
}

// Processor names are checked when the pipeline is stored, so the missing plugin already shows at
// the PUT, and the closing GET finds that nothing was kept.
TEST_F(EsNode, WithoutThePluginTheProcessorDoesNotExist) {
  StartNode({"--plugins", "none"});
  Reply r = client_->Put("/_ingest/pipeline/attachment", kPipeline);
  EXPECT_EQ(r.status, 400);
  nlohmann::json error = r.Json()["error"];
  EXPECT_EQ(error["type"], "parse_exception");
  EXPECT_EQ(error["reason"], "No processor type exists with name [attachment]");
  EXPECT_EQ(error["header"]["processor_type"], "attachment");
  EXPECT_EQ(client_->Get("/_ingest/pipeline/attachment").status, 404);
}

TEST_F(EsNode, TwoHasNoIngestApi) {
  StartNode({"--version", "2.4.1"});
  // The path falls to the document API, whose index name is refused.
  Reply r = client_->Put("/_ingest/pipeline/attachment", kPipeline);
  EXPECT_EQ(r.status, 400);
  // As a document path this reads as index _ingest, type pipeline and id attachment, and an index
  // name may not start with an underscore.
  EXPECT_EQ(r.Json()["error"]["type"], "invalid_index_name_exception");
}

// Sends one mapping to two 2.4.1 nodes that differ only in their plugins: the first accepts it and
// extracts text, the second does not know the field type.
TEST_F(EsNode, TwoMapperAttachmentsNeedsItsPlugin) {
  const std::string mapping = R"({"mappings":{"fs.files":{"properties":{"file":{"type":"attachment"}}}}})";
  StartNode({"--version", "2.4.1"});  // mapper-attachments by default below 5.0
  ASSERT_EQ(client_->Put("/media.fs.files", mapping).status, 200);
  std::string doc = std::string(R"({"filename":"a.txt","file":")") + kHelloBase64 + "\"}";
  nlohmann::json item = Bulk(IndexLine("media.fs.files", "fs.files", "f1", doc))["items"][0]["index"];
  EXPECT_EQ(item["status"], 201) << item;
  EXPECT_EQ(client_->Get("/media.fs.files/fs.files/f1").Json()["_source"]["file"], kHelloBase64);
  // No pipeline is involved here. The field type makes the text searchable as file.content, while
  // _source keeps the base64 string.
  Reply found = client_->Post("/media.fs.files/_search", R"({"query":{"match":{"file.content":"world"}}})");
  EXPECT_EQ(found.Json()["hits"]["total"], 1) << found.body;
  // The value is not base64, so this item fails with 400 although the bulk request as a whole
  // still answers 200.
  item = Bulk(IndexLine("media.fs.files", "fs.files", "f2", R"({"file":"***"})"))["items"][0]["index"];
  EXPECT_EQ(item["status"], 400);

  auto bare = testsupport::Server::StartElasticsearch({"--version", "2.4.1", "--plugins", "none"});
  ASSERT_TRUE(bare);
  EsClient client("http://" + bare->HostPort());
  Reply refused = client.Put("/media.fs.files", mapping);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("No handler for type [attachment] declared on field [file]"), std::string::npos)
      << refused.body;
  // An existing index refuses the mapping update the same way.
  ASSERT_EQ(client.Put("/plain").status, 200);
  Reply update =
      client.Put("/plain/fs.files/_mapping", R"({"fs.files":{"properties":{"file":{"type":"attachment"}}}})");
  EXPECT_EQ(update.status, 400);
  EXPECT_EQ(update.Json()["error"]["type"], "mapper_parsing_exception");
}

// Whether the attachment processor exists without the plugin: only
// Elasticsearch 8.4 and later carry it built in.
TEST(EsAttachmentByVersion, BuiltInFromEightFourElsewhereThePluginDecides) {
  struct Case {
    std::vector<std::string> args;
    // Whether storing kPipeline must succeed. When true, a document is also indexed through it and
    // read back.
    bool exists;
  };
  // 8.3.3 and 8.4.0 sit on either side of the change, and the two 7.17.22 rows differ only in the
  // plugin. The 8.x rows turn security off because the client below uses plain HTTP without
  // credentials.
  const std::vector<Case> cases = {
      {{"--version", "6.8.23", "--plugins", "none"}, false},
      {{"--version", "7.17.22", "--plugins", "none"}, false},
      {{"--version", "7.17.22", "--plugins", "ingest-attachment"}, true},
      {{"--version", "8.3.3", "--security", "off", "--plugins", "none"}, false},
      {{"--version", "8.4.0", "--security", "off", "--plugins", "none"}, true},
      {{"--version", "8.15.0", "--security", "off", "--plugins", "none"}, true},
      {{"--distribution", "opensearch", "--version", "2.11.0", "--plugins", "none"}, false},
      {{"--distribution", "opensearch", "--version", "1.3.19"}, true},  // the plugin by default
  };
  for (const Case& c : cases) {
    // Labels a failure with the second and last arguments, such as "7.17.22 none", so a row needs
    // at least two arguments.
    std::string what = c.args[1] + " " + c.args[c.args.size() - 1];
    std::string error;
    auto node = testsupport::Server::StartElasticsearch(c.args, &error);
    ASSERT_TRUE(node) << error;
    EsClient client("http://" + node->HostPort());
    Reply put = client.Put("/_ingest/pipeline/attachment", kPipeline);
    // Refused rows end here, as there is no pipeline to send a document through.
    if (!c.exists) {
      EXPECT_EQ(put.status, 400) << what;
      EXPECT_EQ(put.Json()["error"]["reason"], "No processor type exists with name [attachment]") << what;
      continue;
    }
    ASSERT_EQ(put.status, 200) << what << ": " << put.body;
    std::string doc = std::string(R"({"file":")") + kHelloBase64 + "\"}";
    // Uses _doc in place of a type name, which suits the 8.x rows, where mapping types are gone.
    Reply indexed = client.Put("/files/_doc/1?pipeline=attachment", doc);
    ASSERT_EQ(indexed.status, 201) << what << ": " << indexed.body;
    nlohmann::json source = client.Get("/files/_doc/1").Json()["_source"];
    EXPECT_EQ(source["attachment"]["content"], "Hello attached world") << what;
    EXPECT_EQ(source["file"], kHelloBase64) << what;
  }
}

}  // namespace
}  // namespace testbed_es_test
