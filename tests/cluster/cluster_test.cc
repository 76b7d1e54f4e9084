// Cluster mode: one active member per resume name, the role held through a
// record in quorvelle.cluster that lapses 30 seconds after its holder last
// renewed it, and fail-over from the saved position.
#include <gtest/gtest.h>
#include <signal.h>

#include <set>
#include <thread>

#include "tests/support/wait.h"
#include "tests/support/world.h"

namespace cluster {
namespace {

using testsupport::BulkAction;
using testsupport::Elastic;
using testsupport::Json;
using testsupport::Ms;
using testsupport::WaitUntil;

// A lapse takes the record's 30 seconds, one sweep of the TTL monitor and
// up to one 10-second heartbeat; the rest is slack for a loaded machine.
constexpr Ms kTakeOver = Ms(75000);
constexpr Ms kHeartbeat = Ms(10000);

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(mongo_.Start(&error, {"--ttl-monitor-sleep-secs", "1"})) << error;
    ASSERT_TRUE(elastic_.Start(&error)) << error;
  }

  // A member of cluster c that has logged `line` (its start-up verdict).
  std::unique_ptr<testsupport::Process> StartMember(const Elastic& elastic, const std::string& line,
                                                    std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-cluster-name", "c"});
    auto member = testsupport::StartDaemon(mongo_, elastic, args);
    if (member && !member->WaitForStdout(line, Ms(30000))) {
      ADD_FAILURE() << "no \"" << line << "\"\nstdout:\n" << member->Stdout() << "stderr:\n" << member->Stderr();
      return nullptr;
    }
    return member;
  }

  std::optional<Json> Record(const std::string& name) const {
    return mongo_.FindOne("quorvelle", "cluster", R"({"_id": ")" + name + "\"}");
  }
  bool RecordNames(const std::string& name, const testsupport::Process& member) const {
    std::optional<Json> r = Record(name);
    return r && (*r)["pid"] == member.pid();
  }

  // Same documents in the index as in shop.items, for the ids given.
  bool Holds(const Elastic& elastic, const std::vector<std::string>& ids) const {
    std::map<std::string, Json> in_mongo = mongo_.Documents("shop", "items");
    std::map<std::string, Json> in_elastic = elastic.Documents("shop.items");
    for (const std::string& id : ids) {
      auto m = in_mongo.find(id), e = in_elastic.find(id);
      if ((m == in_mongo.end()) != (e == in_elastic.end())) return false;
      if (m != in_mongo.end() && m->second != e->second) return false;
    }
    return true;
  }

  testsupport::Mongo mongo_;
  Elastic elastic_;
};

BulkAction Index(const std::string& id) { return {"index", "shop.items", "items", id, {}}; }
BulkAction Delete(const std::string& id) { return {"delete", "shop.items", "items", id, {}}; }

TEST_F(ClusterTest, ALoneMemberKeepsItsRoleForAHundredSeconds) {
  auto member = StartMember(elastic_, "Starting work for cluster c");
  ASSERT_TRUE(member);
  EXPECT_NE(member->Stdout().find("Joined cluster c"), std::string::npos);
  ASSERT_TRUE(testsupport::WaitTailing(*member, mongo_, elastic_));

  // Three lapses of a record that were never renewed, with a write every
  // few seconds, each of which must arrive while the member works.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  std::vector<std::string> ids;
  for (int n = 1; std::chrono::steady_clock::now() < end; ++n) {
    mongo_.InsertInts("shop", "items", n, n);
    ids.push_back(std::to_string(n));
    EXPECT_TRUE(WaitUntil([&] { return elastic_.Source("shop.items", "items", ids.back()).has_value(); }, Ms(5000)))
        << "write " << n << " missed";
    std::this_thread::sleep_for(Ms(2000));
  }
  EXPECT_EQ(testsupport::CountLines(member->Stdout(), "Pausing"), 0) << member->Stdout();
  EXPECT_TRUE(RecordNames("c", *member));
  EXPECT_TRUE(Holds(elastic_, ids));
  EXPECT_EQ(member->Terminate(), 0) << member->Stderr();
}

TEST_F(ClusterTest, ThePausedMemberTakesOverFromTheSavedPositionAfterAKill) {
  // The second member writes to an Elasticsearch of its own, so everything
  // it sends can be told from the first member's work.
  Elastic second_elastic;
  std::string error;
  ASSERT_TRUE(second_elastic.Start(&error)) << error;
  auto first = StartMember(elastic_, "Starting work for cluster c");
  ASSERT_TRUE(first);
  ASSERT_TRUE(testsupport::WaitTailing(*first, mongo_, elastic_));
  auto second = StartMember(second_elastic, "Pausing this worker for cluster c");
  ASSERT_TRUE(second);

  mongo_.InsertInts("shop", "items", 1, 5);
  int64_t fifth = mongo_.OplogTimestamp(R"({"op": "i", "ns": "shop.items", "o._id": 5})");
  ASSERT_TRUE(WaitUntil([&] { return mongo_.SavedTimestamp("c") == fifth; }, Ms(20000)));
  ASSERT_TRUE(WaitUntil([&] { return elastic_.Documents("shop.items").size() == 5; }, Ms(20000)));
  // A heartbeat later the second member still stands by and has sent nothing.
  EXPECT_FALSE(second->WaitForStdout("Resuming", kHeartbeat + Ms(2000)));
  EXPECT_EQ(second_elastic.BulkActions(), std::vector<BulkAction>{});

  first->Kill();
  mongo_.InsertInts("shop", "items", 6, 7);
  mongo_.Update("shop", "items", R"({"_id": 2})", R"({"$set": {"changed": true}})");
  mongo_.Delete("shop", "items", R"({"_id": 3})");
  ASSERT_TRUE(second->WaitForStdout("Resuming work for cluster c", kTakeOver)) << second->Stdout();
  mongo_.InsertInts("shop", "items", 8, 8);

  // Exactly the writes after the saved position, each as MongoDB holds it.
  const std::vector<BulkAction> expected{Index("6"), Index("7"), Index("2"), Delete("3"), Index("8")};
  EXPECT_TRUE(WaitUntil([&] { return second_elastic.BulkActions("shop.items") == expected; }, Ms(20000)))
      << ::testing::PrintToString(second_elastic.BulkActions("shop.items"));
  EXPECT_TRUE(Holds(second_elastic, {"2", "3", "6", "7", "8"}));
  for (const char* handled_before : {"1", "4", "5"})
    EXPECT_FALSE(second_elastic.Source("shop.items", "items", handled_before)) << handled_before;
  EXPECT_TRUE(RecordNames("c", *second));
  EXPECT_EQ(second->Terminate(), 0) << second->Stderr();
}

TEST_F(ClusterTest, AStoppedMemberReleasesOnlyItsOwnRole) {
  auto active = StartMember(elastic_, "Starting work for cluster c");
  ASSERT_TRUE(active);
  auto paused = StartMember(elastic_, "Pausing this worker for cluster c");
  ASSERT_TRUE(paused);
  auto standby = StartMember(elastic_, "Pausing this worker for cluster c");
  ASSERT_TRUE(standby);

  EXPECT_EQ(paused->Terminate(), 0) << paused->Stderr();
  EXPECT_TRUE(RecordNames("c", *active)) << Record("c").value_or(Json());

  EXPECT_EQ(active->Terminate(), 0) << active->Stderr();
  EXPECT_FALSE(Record("c")) << *Record("c");
  // The standby's next heartbeat claims the free role, well before any lapse.
  ASSERT_TRUE(standby->WaitForStdout("Resuming work for cluster c", kHeartbeat + Ms(5000))) << standby->Stdout();
  EXPECT_TRUE(RecordNames("c", *standby));
  mongo_.InsertInts("shop", "items", 1, 1);
  EXPECT_TRUE(WaitUntil([&] { return elastic_.Source("shop.items", "items", "1").has_value(); }, Ms(20000)));
  EXPECT_EQ(testsupport::CountLines(active->Stdout(), "Pausing"), 0) << active->Stdout();
  EXPECT_EQ(standby->Terminate(), 0) << standby->Stderr();
}

TEST_F(ClusterTest, TwoWorkersClaimTheirOwnRolesAndSplitTheDocuments) {
  testsupport::ConfigFile config("workers = [\"w1\", \"w2\"]\n");
  Elastic second_elastic;
  std::string error;
  ASSERT_TRUE(second_elastic.Start(&error)) << error;
  auto w1 = StartMember(elastic_, "Starting work for cluster c", {"-worker", "w1", "-f", config.path()});
  ASSERT_TRUE(w1);
  auto w2 = StartMember(second_elastic, "Starting work for cluster c", {"-worker", "w2", "-f", config.path()});
  ASSERT_TRUE(w2);
  EXPECT_TRUE(RecordNames("c:w1", *w1));
  EXPECT_TRUE(RecordNames("c:w2", *w2));

  // Each probe goes to one worker only: probe until both are tailing.
  ASSERT_TRUE(WaitUntil(
      [&] {
        mongo_.Insert("e2e_probe", "ready", "{}");
        return !elastic_.Documents("e2e_probe.ready").empty() && !second_elastic.Documents("e2e_probe.ready").empty();
      },
      Ms(30000)));

  mongo_.InsertInts("shop", "items", 1, 40);
  auto total = [&] { return elastic_.Documents("shop.items").size() + second_elastic.Documents("shop.items").size(); };
  EXPECT_TRUE(WaitUntil([&] { return total() == 40; }, Ms(20000))) << total();

  std::map<std::string, Json> one = elastic_.Documents("shop.items"), two = second_elastic.Documents("shop.items");
  EXPECT_FALSE(one.empty());
  EXPECT_FALSE(two.empty());
  std::set<std::string> all;
  for (const auto& [id, doc] : one) all.insert(id);
  for (const auto& [id, doc] : two) EXPECT_TRUE(all.insert(id).second) << id << " went to both workers";
  EXPECT_EQ(all.size(), 40u);
  EXPECT_EQ(elastic_.BulkActions("shop.items").size() + second_elastic.BulkActions("shop.items").size(), 40u);
  EXPECT_NE(mongo_.SavedTimestamp("c:w1"), 0);
  EXPECT_NE(mongo_.SavedTimestamp("c:w2"), 0);
  EXPECT_EQ(w1->Terminate(), 0) << w1->Stderr();
  EXPECT_EQ(w2->Terminate(), 0) << w2->Stderr();
}

// The claim's insert fails as it would with MongoDB out of reach.
constexpr const char* kInsertFails =
    R"({"testbedFault": "failCommand", "command": "insert", "code": 6, "errmsg": "testbed host unreachable",
        "times": 1000})";

struct StartUpFailure {
  const char* name;
  const char* command;  // the command that fails
  const char* message;
};
void PrintTo(const StartUpFailure& c, std::ostream* out) { *out << c.name; }

class ClusterStartUpTest : public ClusterTest, public ::testing::WithParamInterface<StartUpFailure> {};

TEST_P(ClusterStartUpTest, IsFatal) {
  std::string fault = R"({"testbedFault": "failCommand", "command": ")" + std::string(GetParam().command) +
                      R"(", "code": 6, "errmsg": "testbed host unreachable", "times": 1000})";
  ASSERT_TRUE(mongo_.AdminCommand(fault));
  auto member = testsupport::StartDaemon(mongo_, elastic_, {"-cluster-name", "c"});
  ASSERT_TRUE(member);
  EXPECT_EQ(member->Wait(Ms(30000)), 2) << member->Stderr();
  // On the error log, then again in the fatal report.
  const std::string message = std::string(GetParam().message) + "testbed host unreachable";
  EXPECT_EQ(testsupport::CountLines(member->Stderr(), message), 2) << member->Stderr();
  EXPECT_EQ(testsupport::WithoutLibmongocLoadWarning(member->Stderr()).rfind("ERROR ", 0), 0u) << member->Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Cluster, ClusterStartUpTest,
    ::testing::Values(StartUpFailure{"IndexCreation", "createIndexes", "Unable to enable cluster mode: "},
                      StartUpFailure{"Claim", "insert", "Unable to determine enabled cluster process: "}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST_F(ClusterTest, AClaimThatFailsAtAHeartbeatIsReportedAndTriedAgain) {
  // A role held elsewhere keeps the member paused until it is freed.
  mongo_.Insert("quorvelle", "cluster",
                R"({"_id": "c", "pid": 1, "host": "elsewhere", "expireAt": {"$date": "2100-01-01T00:00:00Z"}})");
  auto member = StartMember(elastic_, "Pausing this worker for cluster c");
  ASSERT_TRUE(member);
  ASSERT_TRUE(mongo_.AdminCommand(kInsertFails));
  mongo_.Delete("quorvelle", "cluster", R"({"_id": "c"})");

  ASSERT_TRUE(member->WaitForStderr("testbed host unreachable", kHeartbeat + Ms(5000))) << member->Stderr();
  EXPECT_EQ(testsupport::CountLines(member->Stdout(), "Resuming"), 0);
  ASSERT_TRUE(mongo_.AdminCommand(R"({"testbedFault": "clear"})"));
  ASSERT_TRUE(member->WaitForStdout("Resuming work for cluster c", kHeartbeat + Ms(5000))) << member->Stdout();
  EXPECT_TRUE(RecordNames("c", *member));
  mongo_.InsertInts("shop", "items", 1, 1);
  EXPECT_TRUE(WaitUntil([&] { return elastic_.Source("shop.items", "items", "1").has_value(); }, Ms(20000)));
  // The failed claim was an error of the run.
  EXPECT_EQ(member->Terminate(), 1) << member->Stderr();
}

}  // namespace
}  // namespace cluster
