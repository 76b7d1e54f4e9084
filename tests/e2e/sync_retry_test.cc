// Requests sent outside the bulk indexer (index deletions of drops, ingest
// requests of GridFS files) ride out Elasticsearch being unavailable like
// bulk requests do: retried with back-off, one full error line per outage,
// and the saved position waits for them.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/e2e/stack.h"
#include "tests/support/compare.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

class SyncRetryTest : public StackTest {
 protected:
  // The next `count` requests of `method` on paths beginning with `path`
  // are answered 503.
  void Unavailable(const std::string& method, const std::string& path, int count) {
    Json error = {{"error", {{"type", "unavailable_shards_exception"}, {"reason", "primary shard is not active"}}},
                  {"status", 503}};
    Json rule = {{"method", method}, {"path", path}, {"count", count}, {"status", 503}, {"body", error}};
    ASSERT_EQ(elastic_.Http("POST", "/_testbed/faults/respond", rule.dump()).status, 200);
  }

  size_t RequestCount(const std::string& method, const std::string& path) const {
    size_t n = 0;
    for (const Json& r : elastic_.RequestsWithMethod(method))
      if (r["path"].get<std::string>().rfind(path, 0) == 0) ++n;
    return n;
  }

  // A GridFS file in media.fs of one chunk: the chunk first, so that the
  // files document's insert finds it.
  void UploadFile(const std::string& id, const std::string& base64, size_t length) {
    mongo_.Insert("media", "fs.chunks",
                  R"({"files_id": ")" + id + R"(", "n": 0, "data": {"$binary": {"base64": ")" + base64 +
                      R"(", "subType": "00"}}})");
    mongo_.Insert("media", "fs.files",
                  R"({"_id": ")" + id + R"(", "length": )" + std::to_string(length) +
                      R"(, "chunkSize": 261120, "uploadDate": {"$date": "2024-01-01T00:00:00Z"}, "filename": ")" + id +
                      R"(.txt"})");
  }

  // Elasticsearch's index of db.coll against the collection, once they
  // agree or 20 seconds have passed.
  testsupport::Diff Converge(const std::string& db, const std::string& coll) {
    testsupport::Diff diff;
    WaitUntil(
        [&] {
          diff = testsupport::CompareDocuments(mongo_.Documents(db, coll), elastic_.Documents(db + "." + coll));
          return diff.clean();
        },
        20s);
    return diff;
  }

  std::unique_ptr<Process> StartFilesDaemon() {
    return StartTailingDaemonWithConfig("index-files = true\nfile-namespaces = [\"media.fs.files\"]\n", {"-resume"});
  }
};

TEST_F(SyncRetryTest, DropAndIngestMeetingUnavailableAreRetriedAndThePositionWaits) {
  auto daemon = StartFilesDaemon();
  ASSERT_TRUE(daemon);
  mongo_.Insert("shop", "doomed", R"({"_id": 1})");
  mongo_.InsertInts("shop", "keep", 1, 5);
  ASSERT_TRUE(WaitUntil([&] { return elastic_.Documents("shop.keep").size() == 5; }, 20s)) << daemon->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return elastic_.IndexExists("shop.doomed"); }, 20s));
  ASSERT_NO_FATAL_FAILURE(Unavailable("DELETE", "/shop.doomed", 3));
  ASSERT_NO_FATAL_FAILURE(Unavailable("PUT", "/media.fs.files/", 2));

  mongo_.DropCollection("shop", "doomed");
  const int64_t drop_ts = mongo_.OplogTimestamp(R"({"op": "c", "o.drop": "doomed"})");
  ASSERT_NE(drop_ts, 0);
  // While the deletion is being retried, nothing at or after it is saved.
  ASSERT_TRUE(WaitUntil([&] { return RequestCount("DELETE", "/shop.doomed") >= 2; }, 20s)) << daemon->Stderr();
  EXPECT_LT(mongo_.SavedTimestamp("default"), drop_ts);
  EXPECT_TRUE(elastic_.IndexExists("shop.doomed"));

  UploadFile("report", "aGVsbG8gd29ybGQ=", 11);  // "hello world"
  mongo_.InsertInts("shop", "keep", 6, 20);
  const int64_t last_ts = mongo_.OplogTimestamp(R"({"ns": "shop.keep", "o._id": 20})");

  ASSERT_TRUE(WaitUntil([&] { return !elastic_.IndexExists("shop.doomed"); }, 30s)) << daemon->Stderr();
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::optional<Json> file = elastic_.Source("media.fs.files", "fs.files", "report");
        return file && file->contains("attachment");
      },
      30s))
      << daemon->Stderr();
  EXPECT_EQ((*elastic_.Source("media.fs.files", "fs.files", "report"))["attachment"]["content"], "hello world");
  testsupport::Diff diff = Converge("shop", "keep");
  EXPECT_TRUE(diff.clean()) << diff;
  EXPECT_EQ(diff.documents, 20u);
  EXPECT_TRUE(WaitUntil([&] { return mongo_.SavedTimestamp("default") >= last_ts; }, 20s))
      << mongo_.SavedTimestamp("default") << " < " << last_ts;

  EXPECT_EQ(RequestCount("DELETE", "/shop.doomed"), 4u);
  EXPECT_EQ(RequestCount("PUT", "/media.fs.files/"), 3u);
  const int status = daemon->Terminate();
  const std::string err = daemon->Stderr();
  // One full line per outage, a short one for each later failure.
  EXPECT_EQ(testsupport::CountLines(err, "Deleting index shop.doomed: "), 1) << err;
  EXPECT_EQ(testsupport::CountLines(err, "Deleting index shop.doomed failed again"), 2) << err;
  EXPECT_EQ(testsupport::CountLines(err, "Ingest request for file report in media.fs.files: "), 1) << err;
  EXPECT_EQ(testsupport::CountLines(err, "Ingest request for file report in media.fs.files failed again"), 1) << err;
  EXPECT_EQ(testsupport::CountLines(err, "ERROR"), 5) << err;
  EXPECT_EQ(status, 1) << err;
}

TEST_F(SyncRetryTest, ShutdownDuringARetryEndsPromptlyAndTheNextRunDropsAgain) {
  auto daemon = StartFilesDaemon();
  ASSERT_TRUE(daemon);
  mongo_.Insert("shop", "doomed", R"({"_id": 1})");
  ASSERT_TRUE(WaitUntil([&] { return elastic_.IndexExists("shop.doomed"); }, 20s)) << daemon->Stderr();
  ASSERT_NO_FATAL_FAILURE(Unavailable("DELETE", "/shop.doomed", 1000));
  mongo_.DropCollection("shop", "doomed");
  const int64_t drop_ts = mongo_.OplogTimestamp(R"({"op": "c", "o.drop": "doomed"})");
  ASSERT_TRUE(WaitUntil([&] { return RequestCount("DELETE", "/shop.doomed") >= 3; }, 20s)) << daemon->Stderr();
  mongo_.InsertInts("shop", "keep", 1, 3);

  // The wait before the fourth attempt is 4 s; the shutdown cuts it short.
  const auto signalled = std::chrono::steady_clock::now();
  daemon->Signal(SIGTERM);
  EXPECT_EQ(daemon->Wait(15s), 1) << daemon->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 12s);
  EXPECT_LT(mongo_.SavedTimestamp("default"), drop_ts);
  EXPECT_TRUE(elastic_.IndexExists("shop.doomed"));

  // Elasticsearch is back: the next run makes the drop and what came after.
  ASSERT_EQ(elastic_.Http("DELETE", "/_testbed/faults").status, 200);
  auto again = StartFilesDaemon();
  ASSERT_TRUE(again);
  EXPECT_TRUE(WaitUntil([&] { return !elastic_.IndexExists("shop.doomed"); }, 20s)) << again->Stderr();
  testsupport::Diff diff = Converge("shop", "keep");
  EXPECT_TRUE(diff.clean()) << diff;
  EXPECT_EQ(diff.documents, 3u);
  EXPECT_EQ(again->Terminate(), 0) << again->Stderr();
}

}  // namespace
}  // namespace e2e
