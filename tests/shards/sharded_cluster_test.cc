// Cluster mode over a sharded cluster: two members, the active one killed,
// the standby taking over every shard from the saved positions.
#include "tests/shards/fixture.h"

namespace shards_test {
namespace {

constexpr Ms kTakeOver = Ms(75000);

class ShardedClusterTest : public ShardedTest {
 protected:
  // The cluster record lapses by its time to live: the shard holding it
  // sweeps every second.
  ShardedClusterTest() { shard_args_ = {"--ttl-monitor-sleep-secs", "1"}; }
};

TEST_F(ShardedClusterTest, TheStandbyTakesOverEveryShardFromItsSavedPosition) {
  const std::vector<std::string> member{"-cluster-name", "c", "-resume"};
  auto first = LaunchDaemon(member);
  ASSERT_TRUE(first && first->WaitForStdout("Starting work for cluster c", Ms(30000))) << first->Stdout();
  ASSERT_TRUE(testsupport::WaitTailing(*first, client_, elastic_));
  auto second = LaunchDaemon(member);
  ASSERT_TRUE(second && second->WaitForStdout("Pausing this worker for cluster c", Ms(30000))) << second->Stdout();

  for (int i = 0; i < kDocs; ++i) Insert(i);
  ASSERT_TRUE(Converge("shop", "items").clean());
  first->Kill();
  for (int i = 0; i < kDocs; i += 3) Update(i, 7);
  for (int i = 1; i < kDocs; i += 11) Delete(i);
  ASSERT_TRUE(second->WaitForStdout("Resuming work for cluster c", kTakeOver)) << second->Stdout();
  for (int i = kDocs; i < kDocs + 20; ++i) Insert(i);
  testsupport::Diff diff = Converge("shop", "items");
  EXPECT_TRUE(diff.clean()) << diff;
  EXPECT_EQ(second->Terminate(), 0) << second->Stderr();
}

}  // namespace
}  // namespace shards_test
