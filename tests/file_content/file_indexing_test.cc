// File indexing through the real daemon: GridFS files uploaded with
// libmongoc into testbed-mongod, indexed into testbed-elasticsearch 2.4.1
// (mapper-attachments, content through the bulk indexer) and 5.6.16
// (ingest-attachment, content through the "attachment" pipeline).
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/file_content/stores.h"

namespace {

using filetest::Base64;
using filetest::Stores;
using filetest::Text;
using filetest::WaitUntil;
using nlohmann::json;
using namespace std::chrono_literals;

// Fragments of the expected bodies. The tests put the index or type around them and compare the
// whole text, so key order matters here.
constexpr char kFileMapping[] = R"({"type":"attachment"})";
constexpr char kHighlightedFileMapping[] =
    R"({"fields":{"content":{"store":true,"term_vector":"with_positions_offsets","type":"string"}},)"
    R"("type":"attachment"})";

// "METHOD path" of every request but reads (the version probe, the test's
// own) and bulk requests: what start-up set up and what went around the
// bulk indexer.
// Direct requests as "METHOD path". An ingest request must carry the
// operation's position as its external version (so an older state never
// overwrites a newer one); that part is checked here and left out.
std::vector<std::string> SetupAndDirectRequests(const json& requests) {
  // Matches only the version part, so "PUT
  // /a/b/c?pipeline=attachment&version=7&version_type=external_gte" is reduced to "PUT
  // /a/b/c?pipeline=attachment" and can be compared with a fixed list although the version differs
  // from run to run.
  static const std::regex kVersion("&version=[0-9]+&version_type=external_gte");
  std::vector<std::string> seen;
  for (const json& r : requests) {
    std::string line = r["method"].get<std::string>() + " " + r["path"].get<std::string>();
    // Dropping every GET also removes the polling of WaitForSource, whose number of requests
    // depends on timing.
    if (r["method"] == "GET" || line.find("/_bulk") != std::string::npos) continue;
    if (line.find("?pipeline=attachment") != std::string::npos) {
      // A missing version is reported but the line is still added, so the caller's comparison of
      // the list goes ahead. An ASSERT cannot be used in a function that returns a value.
      EXPECT_TRUE(std::regex_search(line, kVersion)) << line;
      line = std::regex_replace(line, kVersion, "");
    }
    seen.push_back(line);
  }
  return seen;
}

std::string BodyOf(const json& requests, const std::string& method, const std::string& path) {
  // The first match wins, so a repeated request with another body would go unnoticed here; the
  // tests that care compare the list of requests as well.
  for (const json& r : requests)
    if (r["method"] == method && r["path"] == path) return r["body"].get<std::string>();
  // The text returned when nothing matched equals no expected body and names the absent request in
  // the failure message.
  return "<no " + method + " " + path + ">";
}

bool AnyBodyContains(const json& requests, const std::string& text) {
  // Looks at bulk and direct requests alike, which makes it fit to show that a text was never
  // sent.
  for (const json& r : requests)
    if (r["body"].get<std::string>().find(text) != std::string::npos) return true;
  return false;
}

bool AnyBulkBodyContains(const json& requests, const std::string& text) {
  // Together with the list of direct requests this tells which way a document went: through the
  // bulk indexer or around it.
  for (const json& r : requests)
    if (r["path"].get<std::string>().find("/_bulk") != std::string::npos &&
        r["body"].get<std::string>().find(text) != std::string::npos)
      return true;
  return false;
}

// The _source of a document once it is there; null when it never came.
json WaitForSource(
    const Stores& stores, const std::string& path,
    const std::function<bool(const json&)>& ready = [](const json&) { return true; }) {
  // Stays null until a document passes every check below. The result of WaitUntil is not needed,
  // as a null source already tells the caller that the time ran out.
  json source;
  WaitUntil([&] {
    filetest::HttpReply reply = stores.Es("GET", path);
    // Until the document is indexed the node answers with another status, which means try again
    // and is no failure.
    if (reply.status != 200) return false;
    json doc = reply.Json();
    // The checks run in this order so that "_source" is only looked up in an object that has it,
    // and ready never sees a missing source.
    if (!doc.is_object() || !doc.contains("_source") || !ready(doc["_source"])) return false;
    source = doc["_source"];
    return true;
  });
  return source;
}

// A macro and not a function, because a fatal assertion returns only from the function it stands
// in; here that has to be the test body.
#define ASSERT_STORES(stores) ASSERT_TRUE((stores).ok()) << (stores).error()

// --- Elasticsearch 2.x: mapper-attachments --------------------------------

TEST(MapperAttachmentsTest, StartupMapsEveryNamespaceAndTheContentIsBulkIndexed) {
  // The version the node reports decides how the daemon handles files: with 2.4.1 it maps the
  // field when it starts and sends the content in bulk.
  Stores stores("2.4.1");
  ASSERT_STORES(stores);
  const std::string content = Text(2500);  // three chunks
  // Uploaded before the daemon runs, so it has to pick up a file that was already there.
  ASSERT_TRUE(stores.UploadFile("media", "fs", "report", "report.txt", content));
  // Nothing is ever stored in archive.fs.files. Its index has to appear all the same, because the
  // mapping is set up for each configured namespace and not on the first document.
  auto daemon = stores.StartDaemon(R"(
index-files = true
file-namespaces = ["media.fs.files", "archive.fs.files"]
)");
  ASSERT_TRUE(daemon);

  json source = WaitForSource(stores, "/media.fs.files/fs.files/report");
  ASSERT_FALSE(source.is_null()) << daemon->Stderr();
  // The chunks must be joined into one text: 2500 bytes give 834 groups, 3336 characters, with
  // padding only at the very end.
  EXPECT_EQ(source["file"], Base64(content));
  EXPECT_EQ(source["filename"], "report.txt");

  // Fetched before the search further down, which is a POST and would not be filtered out of the
  // list as reads are.
  json requests = stores.Requests();
  // For each namespace, in the configured order, the daemon asks for the index and creates it when
  // it is absent. The list holds no PUT of a document, so the content took no direct way.
  EXPECT_EQ(SetupAndDirectRequests(requests),
            (std::vector<std::string>{"HEAD /media.fs.files", "PUT /media.fs.files", "HEAD /archive.fs.files",
                                      "PUT /archive.fs.files"}));
  EXPECT_TRUE(AnyBulkBodyContains(requests, Base64(content)));
  EXPECT_EQ(BodyOf(requests, "PUT", "/media.fs.files"),
            std::string(R"({"mappings":{"fs.files":{"properties":{"file":)") + kFileMapping + "}}}}");
  EXPECT_EQ(BodyOf(requests, "PUT", "/archive.fs.files"),
            std::string(R"({"mappings":{"fs.files":{"properties":{"file":)") + kFileMapping + "}}}}");

  json mapping = stores.Es("GET", "/media.fs.files/_mapping").Json();
  EXPECT_EQ(mapping["media.fs.files"]["mappings"]["fs.files"]["properties"]["file"]["type"], "attachment")
      << mapping.dump();
  // The node decoded the base64: the text is searchable.
  json hits = stores.Es("POST", "/media.fs.files/_search", R"({"query":{"match":{"file":"fox"}}})").Json();
  EXPECT_EQ(hits["hits"]["total"], 1) << hits.dump();

  // A clean run has to end with exit code 0; read errors during the run would show up here.
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

TEST(MapperAttachmentsTest, ExistingIndexGetsTheHighlightingMappingOfItsType) {
  Stores stores("2.4.1");
  ASSERT_STORES(stores);
  // With the index in place start-up cannot create it and has to add the mapping to the type
  // instead.
  ASSERT_EQ(stores.Es("PUT", "/media.fs.files").status, 200);
  ASSERT_TRUE(stores.UploadFile("media", "fs", "notes", "notes.txt", "abc"));
  auto daemon = stores.StartDaemon(R"(
index-files = true
file-highlighting = true
file-namespaces = ["media.fs.files"]
)");
  ASSERT_TRUE(daemon);

  json source = WaitForSource(stores, "/media.fs.files/fs.files/notes");
  ASSERT_FALSE(source.is_null()) << daemon->Stderr();
  // Three bytes fill one group exactly, so there is no padding.
  EXPECT_EQ(source["file"], "YWJj");
  json requests = stores.Requests();
  // The path names the type and ends in _mapping, and the body has no "mappings" around it, unlike
  // the one that creates an index.
  EXPECT_EQ(BodyOf(requests, "PUT", "/media.fs.files/fs.files/_mapping"),
            std::string(R"({"fs.files":{"properties":{"file":)") + kHighlightedFileMapping + "}}}");
  // Read back from the node, to show that the mapping was accepted and not merely sent.
  json file = stores.Es("GET", "/media.fs.files/_mapping")
                  .Json()["media.fs.files"]["mappings"]["fs.files"]["properties"]["file"];
  EXPECT_EQ(file["type"], "attachment") << file.dump();
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

TEST(MapperAttachmentsTest, ConfiguredMappingNamesTheIndexAndType) {
  Stores stores("2.4.1");
  ASSERT_STORES(stores);
  ASSERT_TRUE(stores.UploadFile("media", "fs", "scan", "scan.txt", "hello"));
  // The [[mapping]] entry applies to the set-up as well as to the documents. If only one of them
  // followed it, the content would land in a type whose "file" field is not mapped as an
  // attachment.
  auto daemon = stores.StartDaemon(R"(
index-files = true
file-namespaces = ["media.fs.files"]

[[mapping]]
namespace = "media.fs.files"
index = "files"
type = "blob"
)");
  ASSERT_TRUE(daemon);

  json source = WaitForSource(stores, "/files/blob/scan");
  ASSERT_FALSE(source.is_null()) << daemon->Stderr();
  EXPECT_EQ(source["file"], "aGVsbG8=");
  json requests = stores.Requests();
  std::vector<std::string> setup = SetupAndDirectRequests(requests);
  // Fatal, since the next lines index into the list. Only the first two entries are compared;
  // later requests would not fail the test.
  ASSERT_GE(setup.size(), 2u);
  EXPECT_EQ(setup[0], "HEAD /files");
  EXPECT_EQ(setup[1], "PUT /files");
  EXPECT_EQ(BodyOf(requests, "PUT", "/files"),
            std::string(R"({"mappings":{"blob":{"properties":{"file":)") + kFileMapping + "}}}}");
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

TEST(MapperAttachmentsTest, StartupFailures) {
  Stores stores("2.4.1");
  ASSERT_STORES(stores);
  // No collection, so no type to map: start-up stops naming the entry.
  auto no_collection = stores.StartDaemon(R"(
index-files = true
file-namespaces = ["media.fs.files", "media"]
)");
  ASSERT_TRUE(no_collection);
  // Exit code 2 here, against 1 for the missing namespaces below.
  EXPECT_EQ(no_collection->Wait(30s), 2) << no_collection->Stderr();
  // Searched with its quotes, because a bare media would also be found in "media.fs.files".
  EXPECT_NE(no_collection->Stderr().find("\"media\""), std::string::npos) << no_collection->Stderr();

  // The switch alone is not enough: without a namespace the daemon has to stop and not run on with
  // nothing to do.
  auto no_namespaces = stores.StartDaemon("index-files = true\n");
  ASSERT_TRUE(no_namespaces);
  EXPECT_EQ(no_namespaces->Wait(30s), 1) << no_namespaces->Stderr();
  EXPECT_NE(no_namespaces->Stderr().find("File indexing is ON but no file namespaces are configured"),
            std::string::npos)
      << no_namespaces->Stderr();

  // A node without the plugin refuses the mapping: start-up stops with its error.
  ASSERT_EQ(
      stores
          .Es("POST", "/_testbed/faults/respond",
              R"({"method":"PUT","path":"/media.fs.files","status":400,)"
              R"("body":{"error":{"type":"mapper_parsing_exception","reason":"No handler for type [attachment]"},"status":400}})")
          .status,
      200);
  // The settings are valid this time, so only the node's refusal of the mapping can stop the
  // daemon.
  auto refused = stores.StartDaemon("index-files = true\nfile-namespaces = [\"media.fs.files\"]\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Wait(30s), 2) << refused->Stderr();
  // The reason from the body of the 400 answer has to reach the user, not just the status.
  EXPECT_NE(refused->Stderr().find("No handler for type [attachment]"), std::string::npos) << refused->Stderr();
}

// --- Elasticsearch 5.x: ingest-attachment ---------------------------------

TEST(IngestAttachmentTest, OnePipelineForAllNamespacesAndContentGoesThroughIt) {
  // With 5.6.16 the content goes through an ingest pipeline, so no index is mapped at start-up.
  Stores stores("5.6.16");
  ASSERT_STORES(stores);
  const std::string content = Text(2500);
  ASSERT_TRUE(stores.UploadFile("media", "fs", "report", "report.txt", content));
  auto daemon = stores.StartDaemon(R"(
index-files = true
file-highlighting = true
file-namespaces = ["media.fs.files", "archive.fs.files", "photos.fs.files"]
)");
  ASSERT_TRUE(daemon);

  json source = WaitForSource(stores, "/media.fs.files/fs.files/report");
  ASSERT_FALSE(source.is_null()) << daemon->Stderr();
  EXPECT_EQ(source["file"], Base64(content));
  // The extracted text is expected without trailing spaces, so they are cut from the original
  // first: for "ab  " the last other character is at 1, which keeps 2 characters.
  EXPECT_EQ(source["attachment"]["content"], content.substr(0, content.find_last_not_of(' ') + 1));

  // An update of the metadata sends the whole content again.
  ASSERT_TRUE(stores.Update("media", "fs.files", R"({"_id": "report"})", R"({"$set": {"metadata": {"tag": "q3"}}})"));
  // The document from the first indexing is still there when this wait begins. Without the
  // condition the old source would be returned at once and the check of the tag would fail.
  source = WaitForSource(stores, "/media.fs.files/fs.files/report",
                         [](const json& s) { return s.contains("metadata") && s["metadata"].contains("tag"); });
  ASSERT_FALSE(source.is_null()) << daemon->Stderr();
  EXPECT_EQ(source["metadata"]["tag"], "q3");
  // Comparing only at position 0 makes this a prefix test, so a charset after the type is
  // accepted.
  EXPECT_EQ(source["attachment"]["content_type"].get<std::string>().rfind("text/plain", 0), 0u) << source.dump();

  json requests = stores.Requests();
  // One PUT of the pipeline serves all three namespaces. The two document requests are the insert
  // and the update, each with the whole content.
  EXPECT_EQ(SetupAndDirectRequests(requests),
            (std::vector<std::string>{"PUT /_ingest/pipeline/attachment",
                                      "PUT /media.fs.files/fs.files/report?pipeline=attachment",
                                      "PUT /media.fs.files/fs.files/report?pipeline=attachment"}));
  EXPECT_EQ(BodyOf(requests, "PUT", "/_ingest/pipeline/attachment"),
            R"({"description":"Extract file information","processors":[{"attachment":{"field":"file"}}]})");
  // Highlighting is switched on above, but it belongs to the attachment mapping, which is not sent
  // to this version.
  EXPECT_FALSE(AnyBodyContains(requests, "term_vector"));
  // "report" is the id and part of the file name, so a bulk request with this document would
  // contain it.
  EXPECT_FALSE(AnyBulkBodyContains(requests, "report"));
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

TEST(IngestAttachmentTest, SizeLimitEmptyFilesAndUnlistedNamespaces) {
  Stores stores("5.6.16");
  ASSERT_STORES(stores);
  // The limit is 5 bytes and inclusive: "hello" with 5 is still read, "hello!" with 6 is not.
  ASSERT_TRUE(stores.UploadFile("media", "fs", "exact", "exact.txt", "hello"));
  // The md5 is given by the test so that the log line checked below is a fixed text.
  ASSERT_TRUE(stores.UploadFileWithMd5("media", "fs", "over", "over.txt", "0123abcd", "hello!"));
  ASSERT_TRUE(stores.UploadFile("media", "fs", "three", "three.txt", "abc"));
  ASSERT_TRUE(stores.UploadFile("media", "fs", "empty", "empty.txt", ""));
  ASSERT_TRUE(stores.UploadFile("other", "fs", "unlisted", "unlisted.txt", "abc"));
  auto daemon =
      stores.StartDaemon("index-files = true\nfile-namespaces = [\"media.fs.files\"]\n", {"-max-file-size", "5"});
  ASSERT_TRUE(daemon);

  // All five documents are awaited before the requests are fetched; otherwise the list could be
  // taken while some were still on their way.
  json exact = WaitForSource(stores, "/media.fs.files/fs.files/exact");
  json over = WaitForSource(stores, "/media.fs.files/fs.files/over");
  json three = WaitForSource(stores, "/media.fs.files/fs.files/three");
  json empty = WaitForSource(stores, "/media.fs.files/fs.files/empty");
  json unlisted = WaitForSource(stores, "/other.fs.files/fs.files/unlisted");
  ASSERT_FALSE(exact.is_null() || over.is_null() || three.is_null() || empty.is_null() || unlisted.is_null())
      << daemon->Stderr();

  EXPECT_EQ(exact["file"], "aGVsbG8=");
  EXPECT_EQ(exact["attachment"]["content"], "hello");
  // A file over the limit keeps its document, with "file" present but empty. Having no
  // "attachment" shows that it skipped the pipeline.
  EXPECT_EQ(over["file"], "");
  EXPECT_FALSE(over.contains("attachment"));
  // Polled, since the document and the daemon's output reach the test by separate ways and the
  // line may be seen later.
  EXPECT_TRUE(WaitUntil([&] {
    return daemon->Stdout().find("file over.txt md5(0123abcd) exceeds max file size. file content omitted.") !=
           std::string::npos;
  })) << daemon->Stdout();
  EXPECT_EQ(three["file"], "YWJj");
  EXPECT_EQ(empty["file"], "");
  // A namespace that is not listed gets no "file" field at all, whereas an empty file gets an
  // empty one.
  EXPECT_FALSE(unlisted.contains("file")) << unlisted.dump();

  // Only documents with content take the pipeline; the rest went in bulk.
  json requests = stores.Requests();
  EXPECT_EQ(SetupAndDirectRequests(requests),
            (std::vector<std::string>{"PUT /_ingest/pipeline/attachment",
                                      "PUT /media.fs.files/fs.files/exact?pipeline=attachment",
                                      "PUT /media.fs.files/fs.files/three?pipeline=attachment"}));
  EXPECT_TRUE(AnyBulkBodyContains(requests, R"("_id":"empty")")) << requests.dump();
  // Leaving out a file that is too large is not an error, so the exit code stays 0.
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

TEST(IngestAttachmentTest, UnreadableFileIsReportedAndItsDocumentStillIndexed) {
  Stores stores("5.6.16");
  ASSERT_STORES(stores);
  // A files document whose chunks are gone.
  ASSERT_TRUE(stores.Insert("media", "fs.files",
                            R"({"_id": "broken", "filename": "broken.txt", "length": 10, "chunkSize": 1000})"));
  auto daemon = stores.StartDaemon("index-files = true\nfile-namespaces = [\"media.fs.files\"]\n");
  ASSERT_TRUE(daemon);

  json broken = WaitForSource(stores, "/media.fs.files/fs.files/broken");
  ASSERT_FALSE(broken.is_null()) << daemon->Stderr();
  // The length promises 10 bytes but no chunk exists. The failed read leaves "file" empty and the
  // other fields untouched.
  EXPECT_EQ(broken["file"], "");
  EXPECT_EQ(broken["filename"], "broken.txt");
  EXPECT_TRUE(WaitUntil([&] {
    return daemon->Stderr().find("Unable to read the content of file broken in media.fs.files: ") != std::string::npos;
  })) << daemon->Stderr();
  // With no content to extract, the document does not go through the pipeline, so the set-up
  // request is the only one listed.
  EXPECT_EQ(SetupAndDirectRequests(stores.Requests()), std::vector<std::string>{"PUT /_ingest/pipeline/attachment"});
  // The document was indexed, yet the read error has to show in the exit code, unlike a file left
  // out for its size.
  EXPECT_EQ(daemon->Terminate(), 1) << daemon->Stderr();
}

}  // namespace
