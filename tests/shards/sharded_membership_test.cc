// The shard list changing under a running daemon: migrations during the
// load, a shard added and one removed, each found at a heartbeat.
#include "tests/shards/fixture.h"

namespace shards_test {
namespace {

TEST_F(ShardedTest, FollowsEveryShardThroughMigrationsAndAddedAndRemovedShards) {
  auto daemon = StartDaemon({"-verbose"});
  ASSERT_TRUE(daemon);
  for (int i = 0; i < kShards; ++i)
    EXPECT_NE(daemon->Stdout().find("Following shard " + cluster_.ShardId(i)), std::string::npos) << daemon->Stdout();

  std::string spare_id, seed, error;
  ASSERT_TRUE(cluster_.StartSpareShard(&spare_id, &seed, &error, {"--noop-interval-secs", "1"})) << error;
  for (int i = 0; i < kDocs; ++i) {
    Insert(i);
    if (i % 3 == 0) Update(i / 2, i);
    if (i % 7 == 0) Delete(i / 3);
    // During the load: a migration between the first shards, then a new
    // shard that takes a range of its own.
    if (i == kDocs / 3)
      Command("admin", R"({"testbedMoveRange": "shop.items", "max": {"$numberLong": "0"}, "to": "sh1"})");
    if (i == kDocs / 2) Command("admin", R"({"addShard": ")" + seed + R"(", "name": ")" + spare_id + R"("})");
  }
  // The new shard is found at the next heartbeat; writes routed to it
  // afterwards arrive.
  ASSERT_TRUE(
      WaitUntil([&] { return daemon->Stdout().find("Following shard " + spare_id) != std::string::npos; }, Ms(25000)))
      << daemon->Stdout();
  Command("admin", R"({"testbedMoveRange": "shop.items", "min": {"$numberLong": "0"}, "to": ")" + spare_id + R"("})");
  for (int i = 0; i < kDocs; i += 5) Update(i, -i);
  // A shard removed: its documents migrate away, it is drained and left.
  Command("admin", R"({"removeShard": "sh0"})");
  for (int i = kDocs; i < kDocs + 30; ++i) Insert(i);
  ASSERT_TRUE(WaitUntil([&] { return daemon->Stdout().find("Shard sh0 was removed") != std::string::npos; }, Ms(25000)))
      << daemon->Stdout();
  for (int i = 1; i < kDocs; i += 5) Update(i, -i);

  testsupport::Diff diff = Converge("shop", "items");
  EXPECT_TRUE(diff.clean()) << diff;
  // A migration's deletes never reach Elasticsearch: only the
  // application's own deletes were sent.
  size_t deletes = 0;
  for (const auto& action : elastic_.BulkActions("shop.items")) deletes += action.action == "delete";
  size_t deleted = 0;
  for (int i = 0; i < kDocs; i += 7) ++deleted;
  EXPECT_LE(deletes, deleted) << "a migration's delete reached Elasticsearch";
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

}  // namespace
}  // namespace shards_test
