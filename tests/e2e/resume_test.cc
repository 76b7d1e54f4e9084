// The saved oplog position: one record per resume name in
// quorvelle.quorvelle, and where the next run starts from it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/stack.h"
#include "tests/support/compare.h"

namespace e2e {
namespace {

using ResumeTest = StackTest;

int64_t InsertTimestamp(const Mongo& mongo, const std::string& ns, int id) {
  return mongo.OplogTimestamp(R"({"op": "i", "ns": ")" + ns + R"(", "o._id": )" + std::to_string(id) + "}");
}

bool SameDocuments(const Mongo& mongo, const Elastic& elastic) {
  return elastic.Documents("shop.items") == mongo.Documents("shop", "items");
}

// shop.items in Elasticsearch against MongoDB, document by document, once
// they agree or after 20 seconds.
testsupport::Diff ConvergeItems(const Mongo& mongo, const Elastic& elastic) {
  testsupport::Diff diff;
  WaitUntil(
      [&] {
        diff = testsupport::CompareDocuments(mongo.Documents("shop", "items"), elastic.Documents("shop.items"));
        return diff.clean();
      },
      Ms(20000));
  return diff;
}

// Every find on the server fails, with a text of the test's own, `times`
// times.
std::string FailFinds(int times) {
  return R"({"testbedFault": "failCommand", "command": "find", "code": 8000, "errmsg": "find refused by the test", )"
         R"("times": )" +
         std::to_string(times) + "}";
}

BulkAction Index(const std::string& id) { return {"index", "shop.items", "items", id, {}}; }
BulkAction Delete(const std::string& id) { return {"delete", "shop.items", "items", id, {}}; }

TEST_F(ResumeTest, SecondRunDeliversExactlyTheWritesMadeWhileStopped) {
  // A record without "ts" counts as none, and a field added by hand stays.
  mongo_.Insert("quorvelle", "quorvelle", R"({"_id": "default", "note": "kept by hand"})");
  {
    auto first = StartTailingDaemon({"-resume"});
    ASSERT_TRUE(first);
    mongo_.InsertInts("shop", "items", 1, 2);
    int64_t last = InsertTimestamp(mongo_, "shop.items", 2);
    ASSERT_TRUE(WaitUntil([&] { return mongo_.SavedTimestamp("default") == last; }, Ms(20000)));
    ASSERT_TRUE(WaitUntil([&] { return SameDocuments(mongo_, elastic_); }, Ms(20000)));
    EXPECT_EQ(first->Terminate(), 0) << first->Stderr();
  }
  std::optional<Json> record = mongo_.FindOne("quorvelle", "quorvelle", R"({"_id": "default"})");
  ASSERT_TRUE(record);
  EXPECT_TRUE((*record)["ts"].contains("$timestamp")) << *record;
  EXPECT_EQ((*record)["note"], "kept by hand");

  elastic_.ClearRequests();
  mongo_.InsertInts("shop", "items", 3, 3);
  mongo_.Update("shop", "items", R"({"_id": 1})", R"({"$set": {"changed": true}})");
  mongo_.Delete("shop", "items", R"({"_id": 2})");
  mongo_.InsertInts("shop", "items", 4, 4);

  auto second = StartDaemon(mongo_, elastic_, {"-resume"});
  ASSERT_TRUE(second);
  int64_t last = InsertTimestamp(mongo_, "shop.items", 4);
  EXPECT_TRUE(WaitUntil([&] { return mongo_.SavedTimestamp("default") == last; }, Ms(20000)));
  EXPECT_TRUE(WaitUntil([&] { return SameDocuments(mongo_, elastic_); }, Ms(20000)));
  EXPECT_EQ(elastic_.BulkActions(), (std::vector<BulkAction>{Index("3"), Index("1"), Delete("2"), Index("4")}));
  EXPECT_EQ(mongo_.FindOne("quorvelle", "quorvelle", R"({"_id": "default"})").value_or(Json())["note"], "kept by hand");
  EXPECT_EQ(second->Terminate(), 0) << second->Stderr();
}

// Reading a document that fails is retried: the operations wait, in order,
// and the saved position never passes one whose document was not read.
TEST_F(ResumeTest, FailedDocumentReadsAreRetriedAndNothingIsLost) {
  {
    auto daemon = StartTailingDaemon({"-resume"});
    ASSERT_TRUE(daemon);
    // The test itself reads nothing from MongoDB until both are in
    // Elasticsearch, so the daemon's reads of 1 and 2 meet both failures.
    ASSERT_TRUE(mongo_.AdminCommand(FailFinds(2)));
    mongo_.InsertInts("shop", "items", 1, 1);
    mongo_.InsertInts("shop", "items", 2, 2);
    EXPECT_TRUE(WaitUntil([&] { return elastic_.Documents("shop.items").size() == 2; }, Ms(20000))) << daemon->Stderr();
    const int64_t second = InsertTimestamp(mongo_, "shop.items", 2);
    EXPECT_TRUE(WaitUntil([&] { return mongo_.SavedTimestamp("default") == second; }, Ms(20000)));
    // One line for the outage, one short line for the attempt after.
    const std::string errors = daemon->Stderr();
    EXPECT_EQ(testsupport::CountLines(errors, "find refused by the test"), 2) << errors;
    EXPECT_EQ(testsupport::CountLines(errors, "failed again (attempt 2), next attempt in 2000 ms"), 1) << errors;
    const int status = daemon->Terminate();
    EXPECT_TRUE(status == 0 || status == 1) << status;
  }
  auto again = StartTailingDaemon({"-resume"});
  ASSERT_TRUE(again);
  mongo_.InsertInts("shop", "items", 3, 3);
  testsupport::Diff diff = ConvergeItems(mongo_, elastic_);
  EXPECT_TRUE(diff.clean()) << diff;
  EXPECT_EQ(diff.documents, 3u);
}

// Stopping while a document read is being retried ends at once; what was
// not read is not saved as passed, and the next run delivers it.
TEST_F(ResumeTest, StopDuringARetriedReadLeavesThePositionBeforeIt) {
  {
    auto daemon = StartTailingDaemon({"-resume"});
    ASSERT_TRUE(daemon);
    mongo_.InsertInts("shop", "items", 1, 1);
    ASSERT_TRUE(WaitUntil([&] { return SameDocuments(mongo_, elastic_); }, Ms(20000)));
    ASSERT_TRUE(mongo_.AdminCommand(FailFinds(1000000)));
    mongo_.InsertInts("shop", "items", 2, 3);
    // A delete needs no read: it must wait behind the inserts all the same.
    mongo_.Delete("shop", "items", R"({"_id": 1})");
    EXPECT_TRUE(daemon->WaitForStderr("find refused by the test", Ms(20000))) << daemon->Stderr();
    const auto began = std::chrono::steady_clock::now();
    const int status = daemon->Terminate(std::chrono::seconds(30));
    EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << daemon->Stderr();
    // Well below the ten seconds the shutdown may spend catching up: no
    // operation can come while the read fails.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(6));
    EXPECT_TRUE(elastic_.Source("shop.items", "items", "1")) << "the delete passed the unread inserts";
  }
  ASSERT_TRUE(mongo_.AdminCommand(R"({"testbedFault": "clear"})"));
  EXPECT_LT(mongo_.SavedTimestamp("default"), InsertTimestamp(mongo_, "shop.items", 2));

  auto again = StartDaemon(mongo_, elastic_, {"-resume"});
  ASSERT_TRUE(again);
  testsupport::Diff diff = ConvergeItems(mongo_, elastic_);
  EXPECT_TRUE(diff.clean()) << diff;
  EXPECT_EQ(diff.documents, 2u);
  EXPECT_EQ(again->Terminate(), 0) << again->Stderr();
}

struct ReplayCase {
  const char* name;
  std::vector<std::string> flags;
  bool saves;
};
void PrintTo(const ReplayCase& c, std::ostream* out) { *out << c.name; }

class ReplayTest : public StackTest, public ::testing::WithParamInterface<ReplayCase> {};

TEST_P(ReplayTest, ReplaysTheWholeOplog) {
  int64_t last_saved = 0;
  {
    auto first = StartTailingDaemon({"-resume"});
    ASSERT_TRUE(first);
    mongo_.InsertInts("shop", "items", 1, 2);
    mongo_.Update("shop", "items", R"({"_id": 1})", R"({"$set": {"changed": true}})");
    ASSERT_TRUE(WaitUntil([&] { return SameDocuments(mongo_, elastic_); }, Ms(20000)));
    int64_t update = mongo_.OplogTimestamp(R"({"op": "u", "ns": "shop.items"})");
    ASSERT_TRUE(WaitUntil([&] { return mongo_.SavedTimestamp("default") == update; }, Ms(20000)));
    last_saved = update;
    EXPECT_EQ(first->Terminate(), 0) << first->Stderr();
  }
  // An old position by hand: a replay starts before it all the same, and
  // with resume on it saves its way back to the newest handled operation.
  mongo_.Update("quorvelle", "quorvelle", R"({"_id": "default"})",
                R"({"$set": {"ts": {"$timestamp": {"t": 1, "i": 1}}}})");
  const int64_t old_position = int64_t{1} << 32 | 1;
  elastic_.ClearRequests();

  auto replay = StartDaemon(mongo_, elastic_, GetParam().flags);
  ASSERT_TRUE(replay);
  // Every write again, each insert and update with the document as it is now.
  std::vector<BulkAction> expected{Index("1"), Index("2"), Index("1")};
  EXPECT_TRUE(WaitUntil([&] { return elastic_.BulkActions("shop.items") == expected; }, Ms(20000)))
      << ::testing::PrintToString(elastic_.BulkActions("shop.items"));
  EXPECT_EQ(elastic_.BulkActions("shop.items")[0].source, Json::parse(R"({"n": 1, "changed": true})"));
  if (GetParam().saves) {
    EXPECT_TRUE(WaitUntil([&] { return mongo_.SavedTimestamp("default") == last_saved; }, Ms(20000)));
  } else {
    EXPECT_TRUE(WaitUntil([&] { return elastic_.BulkActions("e2e_probe.ready").size() >= 1; }, Ms(20000)));
    EXPECT_EQ(mongo_.SavedTimestamp("default"), old_position);
  }
  EXPECT_EQ(replay->Terminate(), 0) << replay->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Resume, ReplayTest,
                         ::testing::Values(ReplayCase{"ResumeAndReplay", {"-resume", "-replay"}, true},
                                           ReplayCase{"ReplayAlone", {"-replay"}, false}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// A replay after the transform changed re-indexes every document: the
// versions it carries equal the stored ones, and an equal version is a
// re-send of the same operation, applied again.
TEST_F(ResumeTest, ReplayAfterATransformChangeReindexes) {
  auto script = [](const std::string& tag) {
    return "[[script]]\nnamespace = \"shop.items\"\nscript = \"module.exports = function(d) { d.tag = '" + tag +
           "'; return d; }\"\n";
  };
  auto tags = [&] {
    std::vector<std::string> seen;
    for (const auto& [id, doc] : elastic_.Documents("shop.items")) seen.push_back(doc.value("tag", ""));
    return seen;
  };
  {
    auto first = StartTailingDaemonWithConfig(script("old"));
    ASSERT_TRUE(first);
    mongo_.InsertInts("shop", "items", 1, 2);
    mongo_.Update("shop", "items", R"({"_id": 1})", R"({"$set": {"changed": true}})");
    ASSERT_TRUE(WaitUntil([&] { return tags() == std::vector<std::string>{"old", "old"}; }, Ms(20000)));
    EXPECT_EQ(first->Terminate(), 0) << first->Stderr();
  }
  auto replay = StartTailingDaemonWithConfig(script("new"), {"-replay"});
  ASSERT_TRUE(replay);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return tags() == std::vector<std::string>{"new", "new"};
      },
      Ms(20000)))
      << ::testing::PrintToString(elastic_.Documents("shop.items"));
  std::map<std::string, Json> expected = mongo_.Documents("shop", "items");
  for (auto& [id, doc] : expected) doc["tag"] = "new";
  EXPECT_EQ(elastic_.Documents("shop.items"), expected);
  EXPECT_EQ(replay->Terminate(), 0) << replay->Stderr();
}

TEST_F(ResumeTest, AWorkerNameBecomesTheResumeName) {
  auto daemon = StartTailingDaemonWithConfig("workers = [\"w1\"]\n", {"-resume", "-worker", "w1"});
  ASSERT_TRUE(daemon);
  EXPECT_TRUE(WaitUntil([&] { return mongo_.SavedTimestamp("w1") != 0; }, Ms(20000)));
  EXPECT_FALSE(mongo_.FindOne("quorvelle", "quorvelle", R"({"_id": "default"})"));
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

TEST_F(ResumeTest, TwoResumeNamesKeepSeparateRecords) {
  {
    auto alpha = StartTailingDaemon({"-resume", "-resume-name", "alpha"});
    ASSERT_TRUE(alpha);
    mongo_.InsertInts("shop", "items", 1, 1);
    int64_t one = InsertTimestamp(mongo_, "shop.items", 1);
    ASSERT_TRUE(WaitUntil([&] { return mongo_.SavedTimestamp("alpha") == one; }, Ms(20000)));
    EXPECT_EQ(alpha->Terminate(), 0) << alpha->Stderr();
  }
  int64_t two = 0;
  {
    auto beta = StartTailingDaemon({"-resume", "-resume-name", "beta"});
    ASSERT_TRUE(beta);
    mongo_.InsertInts("shop", "items", 2, 2);
    two = InsertTimestamp(mongo_, "shop.items", 2);
    ASSERT_TRUE(WaitUntil([&] { return mongo_.SavedTimestamp("beta") == two; }, Ms(20000)));
    EXPECT_EQ(beta->Terminate(), 0) << beta->Stderr();
  }
  EXPECT_EQ(mongo_.SavedTimestamp("alpha"), InsertTimestamp(mongo_, "shop.items", 1));

  // alpha goes on from its own record: beta's writes, nothing before.
  elastic_.ClearRequests();
  auto alpha = StartDaemon(mongo_, elastic_, {"-resume", "-resume-name", "alpha"});
  ASSERT_TRUE(alpha);
  EXPECT_TRUE(WaitUntil([&] { return mongo_.SavedTimestamp("alpha") == two; }, Ms(20000)));
  EXPECT_TRUE(WaitUntil([&] { return !elastic_.BulkActions("shop.items").empty(); }, Ms(20000)));
  EXPECT_EQ(elastic_.BulkActions("shop.items"), std::vector<BulkAction>{Index("2")});
  EXPECT_EQ(mongo_.SavedTimestamp("beta"), two);
  EXPECT_EQ(alpha->Terminate(), 0) << alpha->Stderr();
}

}  // namespace
}  // namespace e2e
