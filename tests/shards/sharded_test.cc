// The real daemon against a sharded cluster of stand-ins: a router and
// three shard replica sets, Elasticsearch compared with MongoDB (read
// through the router) document by document at the end.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "common/mongoc_handles.h"
#include "tests/shards/fixture.h"

namespace shards_test {
namespace {

std::vector<std::string> DeletePaths(const testsupport::Elastic& elastic) {
  std::vector<std::string> paths;
  for (const Json& r : elastic.RequestsWithMethod("DELETE")) paths.push_back(r["path"].get<std::string>());
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The times the threads of process `pid` gave up the CPU to wait, summed.
int64_t Waits(pid_t pid) {
  int64_t total = 0;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoll(line.substr(line.find(':') + 1));
  }
  return total;
}

// A daemon following an idle cluster waits for the shards to deliver: the
// merge wakes a few times a second at most, where a poll every millisecond
// would wake a thousand times.
TEST_F(ShardedTest, AnIdleClusterLeavesTheMergeAsleep) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon);
  Insert(1);
  ASSERT_TRUE(Converge("shop", "items").clean());
  const int64_t before = Waits(daemon->pid());
  std::this_thread::sleep_for(Ms(2000));
  const int64_t waits = Waits(daemon->pid()) - before;
  // Every thread of the daemon together, over two seconds.
  EXPECT_LT(waits, 600) << "waits in two idle seconds";
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

// Every shard logs the drop of a collection it held (and each collection
// drop of a dropped database): each index is still deleted once, and only
// what was dropped.
TEST_F(ShardedTest, DropsOnEveryShardDeleteEachIndexOnce) {
  auto daemon = StartDaemon();
  ASSERT_TRUE(daemon);
  for (const char* db : {"shop", "crm", "keep"})
    for (const char* coll : {"items", "people"})
      for (int i = 0; i < 12; ++i)
        Command(db, std::string(R"({"insert": ")") + coll + R"(", "documents": [{"_id": )" + std::to_string(i) + "}]}");
  ASSERT_TRUE(WaitUntil([&] { return elastic_.Documents("keep.people").size() == 12; }, Ms(20000)));
  ASSERT_TRUE(Converge("crm", "people").clean());
  ASSERT_TRUE(Converge("shop", "items").clean());
  elastic_.ClearRequests();

  Command("shop", R"({"drop": "items"})");
  Command("crm", R"({"dropDatabase": 1})");
  // A marker written after both: once it is indexed, every drop before it
  // has been handled.
  Command("marks", R"({"insert": "after", "documents": [{"_id": 1}]})");
  ASSERT_TRUE(WaitUntil([&] { return elastic_.Documents("marks.after").size() == 1; }, Ms(20000)));
  EXPECT_EQ(DeletePaths(elastic_), (std::vector<std::string>{"/crm.items", "/crm.people", "/shop.items"}));
  EXPECT_EQ(elastic_.Documents("shop.people").size(), 12u);
  EXPECT_EQ(elastic_.Documents("keep.items").size(), 12u);
  // A collection made again after its drop is followed, and dropped again.
  Command("shop", R"({"insert": "items", "documents": [{"_id": 1}]})");
  ASSERT_TRUE(WaitUntil([&] { return elastic_.Documents("shop.items").size() == 1; }, Ms(20000)));
  Command("shop", R"({"drop": "items"})");
  ASSERT_TRUE(WaitUntil([&] { return !elastic_.IndexExists("shop.items"); }, Ms(20000)));
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

// The resume record's position of each shard, read through the router.
std::map<std::string, int64_t> ShardPositions(mongoc_client_t* client) {
  std::map<std::string, int64_t> out;
  common::MongoCollection coll(mongoc_client_get_collection(client, "quorvelle", "quorvelle"));
  bson_t* filter = BCON_NEW("_id", BCON_UTF8("default"));
  common::MongoCursor cursor(mongoc_collection_find_with_opts(coll.get(), filter, nullptr, nullptr));
  bson_destroy(filter);
  const bson_t* doc;
  bson_iter_t it, shard;
  if (mongoc_cursor_next(cursor.get(), &doc) && bson_iter_init_find(&it, doc, "shards") &&
      bson_iter_recurse(&it, &shard))
    while (bson_iter_next(&shard)) {
      uint32_t t, i;
      bson_iter_timestamp(&shard, &t, &i);
      out[bson_iter_key(&shard)] = int64_t((uint64_t(t) << 32) | i);
    }
  return out;
}

TEST_F(ShardedTest, AKilledDaemonResumesEveryShardFromItsOwnPosition) {
  auto first = StartDaemon({"-resume"});
  ASSERT_TRUE(first);
  for (int i = 0; i < kDocs; ++i) Insert(i);
  ASSERT_TRUE(Converge("shop", "items").clean());
  ASSERT_TRUE(WaitUntil([&] { return ShardPositions(client_).size() == size_t(kShards); }, Ms(20000)));
  first->Signal(SIGKILL);
  first->Wait(Ms(10000));

  // Written while no daemon runs: every shard gets a share.
  for (int i = 0; i < kDocs; i += 2) Update(i, 1);
  for (int i = 1; i < kDocs; i += 10) Delete(i);
  for (int i = kDocs; i < kDocs + 20; ++i) Insert(i);
  // Then everything moves to one shard: the entries written on the others
  // name documents that are no longer there, only behind the router.
  Command("admin", R"({"testbedMoveRange": "shop.items", "to": "sh2"})");
  elastic_.ClearRequests();
  auto second = StartDaemon({"-resume"});
  ASSERT_TRUE(second);
  testsupport::Diff diff = Converge("shop", "items");
  EXPECT_TRUE(diff.clean()) << diff;
  // Continued, not replayed: far fewer actions than the oplog holds.
  const size_t while_down = kDocs / 2 + kDocs / 10 + 20;
  EXPECT_LT(elastic_.BulkActions("shop.items").size(), while_down + kDocs / 2);
  std::map<std::string, int64_t> positions = ShardPositions(client_);
  EXPECT_EQ(positions.size(), size_t(kShards));
  EXPECT_EQ(second->Terminate(), 0) << second->Stderr();
}

}  // namespace
}  // namespace shards_test
