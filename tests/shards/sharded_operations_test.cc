// The operators' endpoints over a sharded cluster: a router has no oplog,
// so health and lag come from the router answering and each shard's
// newest entry.
#include <regex>
#include <thread>

#include "tests/shards/fixture.h"
#include "tests/support/http_client.h"

namespace shards_test {
namespace {

using testsupport::HttpAnswer;
using testsupport::HttpClient;

// Which server stops answering: the router, or shard `n` (>= 0).
constexpr int kRouter = -1;

class ShardedHealthTest : public ShardedTest, public ::testing::WithParamInterface<int> {
 protected:
  HttpAnswer Get(const std::string& path) {
    return HttpClient(base_url_, std::chrono::seconds(10)).Send("GET", path, "");
  }
  std::string base_url_;
};

TEST_P(ShardedHealthTest, HealthyWithALagPastTheThresholdThen503WithTheCause) {
  auto daemon = StartDaemon({"-http-listen", "127.0.0.1:0", "-health-unreachable-seconds", "2"});
  ASSERT_TRUE(daemon);
  std::smatch m;
  const std::string out = daemon->Stdout();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("Serving /metrics.* \\(port ([0-9]+)\\)"))) << out;
  base_url_ = "http://127.0.0.1:" + m[1].str();
  for (int i = 0; i < 20; ++i) Insert(i);
  ASSERT_TRUE(Converge("shop", "items").clean());

  // Well past the threshold: the router's missing oplog is no outage.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  HttpAnswer health = Get("/healthz");
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_TRUE(std::regex_search(Get("/metrics").body, std::regex("\nquorvelle_oplog_lag_seconds [0-9.e+]+\n")));
  const Json status = Json::parse(Get("/status").body);
  ASSERT_EQ(status["shards"].size(), static_cast<size_t>(kShards)) << status.dump();
  int64_t newest_of_shards = 0;
  for (size_t i = 0; i < kShards; ++i) {
    const Json& position = status["shards"][cluster_.ShardId(i)]["newest_in_oplog"];
    ASSERT_TRUE(position.is_object()) << status.dump();
    newest_of_shards = std::max(newest_of_shards, position["seconds"].get<int64_t>());
  }
  EXPECT_GT(newest_of_shards, 0);
  EXPECT_EQ(status["positions"]["newest_in_oplog"]["seconds"].get<int64_t>(), newest_of_shards);

  const int stopped = GetParam();
  if (stopped == kRouter)
    cluster_.router().Stop();
  else
    cluster_.shard(static_cast<size_t>(stopped)).Stop();
  const bool turned = WaitUntil(
      [&] {
        health = Get("/healthz");
        return health.status == 503;
      },
      Ms(30000));
  ASSERT_TRUE(turned) << health.status << " " << health.body;
  EXPECT_NE(health.body.find("MongoDB unreachable for"), std::string::npos) << health.body;
  // A refused connection is told at once; a shard's replica set is waited
  // for until its server-selection time, so its sample is only overdue.
  const std::string cause = stopped == kRouter ? ": router: " : ": no answer yet";
  EXPECT_NE(health.body.find(cause), std::string::npos) << health.body;
  daemon->Kill();
}

INSTANTIATE_TEST_SUITE_P(RouterOrShard, ShardedHealthTest, ::testing::Values(kRouter, 1));

}  // namespace
}  // namespace shards_test
