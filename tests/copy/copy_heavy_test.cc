// The heavier copy checks: a steady stream of writes on the collections
// being copied, and a cluster member taking over a copy.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "tests/copy/copy_fixture.h"

namespace copy_test {
namespace {

// Existing documents over the four collections. Raised to 200,000 for a
// run at full size (see the README's Testing section).
constexpr int kCopyDocuments = 40000;

std::string DocJson(int id, int n) {
  return R"({"_id": )" + std::to_string(id) + R"(, "n": )" + std::to_string(n) + R"(, "b": )" +
         std::to_string(id / kBucketSize) + "}";
}

TEST_F(CopyTest, ExistingDocumentsMeetASteadyStreamOfWrites) {
  constexpr int kPerCollection = kCopyDocuments / 4;
  const std::vector<std::string> colls = {"c0", "c1", "c2", "c3"};
  std::vector<std::string> namespaces;
  for (const std::string& c : colls) {
    Fill("shop", c, 1, kPerCollection, 1000);
    namespaces.push_back("shop." + c);
  }
  SlowBulks(5);
  auto daemon = testsupport::StartDaemon(mongo_, elastic_, {"-resume", "-copy"});
  ASSERT_TRUE(daemon);

  // Writes on documents not yet copied, just copied and new ones, deletes
  // and inserts again of deleted _ids, until every copy is done; once,
  // the last collection is dropped and made again mid-copy.
  std::mt19937 random(7);
  std::vector<std::set<int>> deleted(colls.size());
  int writes = 0;
  bool dropped = false;
  while (!Done(namespaces) && daemon->Running()) {
    for (int i = 0; i < 50; ++i, ++writes) {
      const size_t c = random() % colls.size();
      const int id = 1 + static_cast<int>(random() % (kPerCollection + 200));
      switch (random() % 4) {
        case 0:
        case 1:
          mongo_.Update("shop", colls[c], "{\"_id\": " + std::to_string(id) + "}",
                        "{\"$set\": {\"u\": " + std::to_string(writes) + "}}");
          break;
        case 2:
          mongo_.Delete("shop", colls[c], "{\"_id\": " + std::to_string(id) + "}");
          deleted[c].insert(id);
          break;
        case 3:
          if (!deleted[c].empty()) {
            const int again = *deleted[c].begin();
            deleted[c].erase(deleted[c].begin());
            mongo_.Insert("shop", colls[c], DocJson(again, -writes));
          }
          break;
      }
    }
    if (!dropped && Copied("shop.c3") > 0) {
      dropped = true;
      mongo_.DropCollection("shop", "c3");
      deleted[3].clear();
      Fill("shop", "c3", kPerCollection / 2, kPerCollection / 2 + 500, 10);
    }
  }
  ASSERT_TRUE(Done(namespaces)) << daemon->Stderr();
  EXPECT_TRUE(dropped);
  for (const std::string& c : colls) {
    testsupport::Diff diff = Converge("shop", c, Ms(90000));
    EXPECT_TRUE(diff.clean()) << c << ": " << diff;
  }
  EXPECT_NE(daemon->Stdout().find("Copied shop.c0: "), std::string::npos) << daemon->Stdout();
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

using CopyClusterTest = CopyTest;

TEST_F(CopyClusterTest, AMemberTakingOverContinuesTheCopy) {
  // The stand-in must sweep the lapsed cluster record within a second.
  std::string error;
  mongo_ = Mongo();
  ASSERT_TRUE(mongo_.Start(&error, {"--ttl-monitor-sleep-secs", "1"})) << error;
  constexpr int kDocs = 5000;
  Fill("shop", "items", 1, kDocs);
  SlowBulks(60);
  const std::vector<std::string> args = {"-cluster-name", "c", "-copy", "-elasticsearch-max-conns", "1"};
  auto active = testsupport::StartDaemon(mongo_, elastic_, args);
  ASSERT_TRUE(active && active->WaitForStdout("Starting work for cluster c", Ms(30000)));
  auto standby = testsupport::StartDaemon(mongo_, elastic_, args);
  ASSERT_TRUE(standby && standby->WaitForStdout("Pausing this worker for cluster c", Ms(30000)));
  ASSERT_TRUE(WaitUntil([&] { return Copied("shop.items", "c") > 0; }, Ms(30000))) << active->Stderr();
  active->Kill();
  ASSERT_FALSE(Done({"shop.items"}, "c"));
  std::optional<Json> saved = Record("shop.items", "c");
  ASSERT_TRUE(saved);
  const int64_t last = (*saved)["last"]["id"].get<int64_t>();
  elastic_.ClearRequests();
  ASSERT_TRUE(standby->WaitForStdout("Resuming work for cluster c", Ms(75000))) << standby->Stderr();
  ASSERT_TRUE(WaitUntil([&] { return Done({"shop.items"}, "c"); }, Ms(60000))) << standby->Stderr();
  for (const BulkAction& a : elastic_.BulkActions("shop.items")) {
    EXPECT_GT(std::stoll(a.id), last) << "the copy started over";
    break;
  }
  testsupport::Diff diff = Converge("shop", "items");
  EXPECT_TRUE(diff.clean()) << diff;
  EXPECT_EQ(standby->Terminate(), 0) << standby->Stderr();
}

}  // namespace
}  // namespace copy_test
