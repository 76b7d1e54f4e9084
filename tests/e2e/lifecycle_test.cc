// The process as a user runs it: the command line, and the end on SIGTERM.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "tests/e2e/stack.h"
#include "tests/support/compare.h"

namespace e2e {
namespace {

using LifecycleTest = StackTest;

TEST_F(LifecycleTest, SigtermRightAfterABurstLeavesEveryInsertInElasticsearch) {
  auto daemon = StartTailingDaemon();
  ASSERT_TRUE(daemon);
  const std::string counters = "/dev/shm/mongoc-" + std::to_string(daemon->pid());
  mongo_.InsertInts("shop", "burst", 1, 1000);
  EXPECT_EQ(daemon->Terminate(std::chrono::seconds(30)), 0) << daemon->Stderr();
  EXPECT_EQ(elastic_.Documents("shop.burst").size(), 1000u);
  EXPECT_NE(access(counters.c_str(), F_OK), 0) << counters << " left behind";
}

TEST_F(LifecycleTest, AConfiguredOplogCollectionThatDoesNotExistStopsStartUp) {
  auto daemon = StartDaemon(mongo_, elastic_, {"-mongo-oplog-collection-name", "oplog.typo"});
  ASSERT_TRUE(daemon);
  EXPECT_EQ(daemon->Wait(Ms(30000)), 2) << daemon->Stderr();
  EXPECT_NE(daemon->Stderr().find("oplog collection local.oplog.typo does not exist"), std::string::npos)
      << daemon->Stderr();
}

// However short the cursor timeout, an idle oplog is not polled in a tight
// loop: the stand-in, logging every request, counts the oplog cursors
// opened over a few idle seconds.
class CursorTimeoutTest : public StackTest, public ::testing::WithParamInterface<const char*> {
 protected:
  CursorTimeoutTest() { mongod_args_ = {"--verbose"}; }
};

TEST_P(CursorTimeoutTest, AnIdleOplogIsNotPolledInATightLoop) {
  auto daemon = StartTailingDaemon({"-mongo-cursor-timeout", GetParam()});
  ASSERT_TRUE(daemon);
  const std::string cursor = R"({ "find" : "oplog.rs")";
  const size_t from = mongo_.server().process().Stderr().size();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const int opened = testsupport::CountLines(mongo_.server().process().Stderr().substr(from), cursor);
  // About ten a second are expected; a tight loop opens thousands.
  EXPECT_LE(opened, 100);
  mongo_.InsertInts("shop", "items", 1, 1);
  EXPECT_TRUE(WaitUntil([&] { return elastic_.Source("shop.items", "items", "1").has_value(); }, Ms(20000)));
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, CursorTimeoutTest, ::testing::Values("0", "1ms"),
                         [](const auto& instance) { return instance.param[0] == '0' ? "Zero" : "OneMillisecond"; });

struct PoolCase {
  const char* name;
  int max_pool_size;
  bool cluster;
  int needed;  // 0: the daemon runs with this pool
};
void PrintTo(const PoolCase& c, std::ostream* out) { *out << c.name; }

class MongoPoolTest : public StackTest, public ::testing::WithParamInterface<PoolCase> {};

// A pool smaller than what the daemon holds at once would leave a task
// waiting for a client for ever; either start-up refuses it, or the daemon
// replicates and stops cleanly with it.
TEST_P(MongoPoolTest, APoolTooSmallStopsStartUpAndOneLargeEnoughReplicates) {
  const PoolCase& c = GetParam();
  const std::string url = mongo_.Url() + "/?maxPoolSize=" + std::to_string(c.max_pool_size);
  std::vector<std::string> args;
  if (c.cluster) args = {"-cluster-name", "pool"};
  if (c.needed) {
    auto daemon = StartDaemon(url, elastic_.Url(), args);
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->Wait(Ms(30000)), 2) << daemon->Stderr();
    const std::string shown = "maxPoolSize=" + std::to_string(c.max_pool_size) + " is too small: this configuration " +
                              "holds up to " + std::to_string(c.needed) + " MongoDB clients at once";
    EXPECT_NE(daemon->Stderr().find(shown), std::string::npos) << daemon->Stderr();
    return;
  }
  auto daemon = testsupport::StartTailingDaemon(url, mongo_.client(), elastic_, args);
  ASSERT_TRUE(daemon);
  mongo_.InsertInts("shop", "pool", 1, 50);
  mongo_.Update("shop", "pool", R"({"_id": 7})", R"({"$set": {"n": 70}})");
  mongo_.Delete("shop", "pool", R"({"_id": 9})");
  testsupport::Diff diff;
  WaitUntil(
      [&] {
        std::string error;
        auto in_mongo = testsupport::CollectionDocuments(mongo_.client(), "shop", "pool", &error);
        diff = testsupport::CompareDocuments(in_mongo, elastic_.Documents("shop.pool"));
        if (!error.empty()) diff.unreadable = error;
        return diff.clean();
      },
      Ms(30000));
  EXPECT_TRUE(diff.clean()) << diff;
  EXPECT_EQ(diff.documents, 49u);
  // The stop borrows clients of its own (the oplog's newest entry, the
  // cluster role's release): it must not wait for them.
  EXPECT_EQ(daemon->Terminate(std::chrono::seconds(30)), 0) << daemon->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Daemon, MongoPoolTest,
                         ::testing::Values(PoolCase{"One", 1, false, 9}, PoolCase{"Eight", 8, false, 9},
                                           PoolCase{"Nine", 9, false, 0}, PoolCase{"NineInACluster", 9, true, 10},
                                           PoolCase{"TenInACluster", 10, true, 0}),
                         [](const auto& instance) { return std::string(instance.param.name); });

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  bool on_stdout;  // where `shows` must appear
  std::string shows;
  std::string never_shows;  // on either stream
};
void PrintTo(const CommandLineCase& c, std::ostream* out) { *out << c.name; }

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLineTest, ExitsWithItsStatusAndMessage) {
  const CommandLineCase& c = GetParam();
  std::vector<std::string> argv{testsupport::QuorvelleBinary()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  std::string error;
  auto p = Process::Start(argv, &error);
  ASSERT_TRUE(p) << error;
  const std::string counters = "/dev/shm/mongoc-" + std::to_string(p->pid());
  EXPECT_EQ(p->Wait(Ms(30000)), c.status) << p->Stdout() << p->Stderr();
  // Every way out skips libmongoc's clean-up; nothing of it may stay.
  EXPECT_NE(access(counters.c_str(), F_OK), 0) << counters << " left behind";
  EXPECT_NE((c.on_stdout ? p->Stdout() : p->Stderr()).find(c.shows), std::string::npos) << "stdout:\n"
                                                                                        << p->Stdout() << "stderr:\n"
                                                                                        << p->Stderr();
  if (!c.never_shows.empty()) {
    EXPECT_EQ(p->Stdout().find(c.never_shows), std::string::npos) << p->Stdout();
    EXPECT_EQ(p->Stderr().find(c.never_shows), std::string::npos) << p->Stderr();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, CommandLineTest,
    ::testing::Values(
        // The version comes before the configuration file is even looked at.
        CommandLineCase{"VersionDespiteAMissingFile", {"-v", "-f", "/nonexistent/q.toml"}, 0, true, "2.8.1\n", ""},
        CommandLineCase{"MissingConfigurationFile",
                        {"-f", "/nonexistent/q.toml"},
                        2,
                        false,
                        "open /nonexistent/q.toml: no such file or directory",
                        ""},
        // Before anything connects, like a configuration error.
        CommandLineCase{"DeadLetterFileThatCannotBeOpened",
                        {"-dead-letter-file", "/nonexistent/dead.jsonl"},
                        2,
                        false,
                        "Unable to open dead-letter-file /nonexistent/dead.jsonl: No such file or directory\n",
                        "Unable to connect to mongodb"},
        CommandLineCase{"UnknownFlag", {"-nosuchflag"}, 2, false, "flag provided but not defined: -nosuchflag", ""},
        // Never the loopback default in its place, and never the password.
        CommandLineCase{"ElasticUrlWithoutScheme",
                        {"-elasticsearch-url", "elastic:pw-in-url@es.example.com:9200"},
                        2,
                        false,
                        "elasticsearch-url is not a URL of the form http[s]://",
                        "pw-in-url"},
        CommandLineCase{"ElasticUrlGarbage",
                        {"-elasticsearch-url", "http://bad host/"},
                        2,
                        false,
                        "elasticsearch-url is not a URL of the form http[s]://",
                        ""},
        CommandLineCase{"MongoFailureHidesThePassword",
                        {"-mongo-url", "mongodb://admin:s3cr%40t@127.0.0.1:1/?replicaSet=rs0"},
                        2,
                        false,
                        "Unable to connect to mongodb using URL mongodb://admin@127.0.0.1:1/?replicaSet=rs0: ",
                        "s3cr"},
        // libmongoc resolves the SRV record; no DNS server knows this name.
        CommandLineCase{"MongoSrvUrlWhoseNameDoesNotResolve",
                        {"-mongo-url", "mongodb+srv://admin:s3cr%40t@nosuch.quorvelle.invalid/app"},
                        2,
                        false,
                        "Unable to connect to mongodb using URL mongodb+srv://admin@nosuch.quorvelle.invalid/app: "
                        "Failed to look up SRV record \"_mongodb._tcp.nosuch.quorvelle.invalid\"",
                        "s3cr"}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace e2e
