// The sharded suites' fixture: a router and three shard stand-ins (idle
// shards write a no-op every second), an Elasticsearch, a client on the
// router, and the real daemon started against them.
#pragma once

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/compare.h"
#include "tests/support/sharded.h"
#include "tests/support/wait.h"
#include "tests/support/world.h"

namespace shards_test {

using testsupport::Json;
using testsupport::Ms;
using testsupport::WaitUntil;

constexpr int kShards = 3;
// Documents of the load; raise it for a longer run.
constexpr int kDocs = 300;

class ShardedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mongoc_init();
    std::string error;
    // Idle shards write a no-op every second, so the merged stream never
    // waits long on one.
    std::vector<std::string> args{"--noop-interval-secs", "1"};
    args.insert(args.end(), shard_args_.begin(), shard_args_.end());
    ASSERT_TRUE(cluster_.Start(kShards, &error, args)) << error;
    ASSERT_TRUE(elastic_.Start(&error)) << error;
    client_ = mongoc_client_new((cluster_.RouterUrl() + "?serverSelectionTimeoutMS=5000").c_str());
    ASSERT_NE(client_, nullptr);
  }
  void TearDown() override {
    if (client_) mongoc_client_destroy(client_);
  }

  std::unique_ptr<testsupport::Process> StartDaemon(const std::vector<std::string>& args = {}) {
    return testsupport::StartTailingDaemon(cluster_.RouterUrl(), client_, elastic_, args);
  }
  // Started, not waited for (a standby member delivers nothing).
  std::unique_ptr<testsupport::Process> LaunchDaemon(const std::vector<std::string>& args = {}) {
    return testsupport::StartDaemon(cluster_.RouterUrl(), elastic_.Url(), args);
  }

  bool Command(const std::string& db, const std::string& json) {
    bson_error_t error;
    bson_t* cmd = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), -1, &error);
    if (!cmd) {
      ADD_FAILURE() << json << ": " << error.message;
      return false;
    }
    bool ok = mongoc_client_command_simple(client_, db.c_str(), cmd, nullptr, nullptr, &error);
    bson_destroy(cmd);
    if (!ok) ADD_FAILURE() << json << ": " << error.message;
    return ok;
  }
  void Insert(int id) {
    Command("shop", R"({"insert": "items", "documents": [{"_id": )" + std::to_string(id) + R"(, "v": 0}]})");
  }
  void Update(int id, int v) {
    Command("shop", R"({"update": "items", "updates": [{"q": {"_id": )" + std::to_string(id) +
                        R"(}, "u": {"$set": {"v": )" + std::to_string(v) + "}}}]}");
  }
  void Delete(int id) {
    Command("shop", R"({"delete": "items", "deletes": [{"q": {"_id": )" + std::to_string(id) + R"(}, "limit": 1}]})");
  }

  testsupport::Diff Converge(const std::string& db, const std::string& coll, Ms timeout = Ms(30000)) {
    testsupport::Diff diff;
    WaitUntil(
        [&] {
          std::string error;
          auto in_mongo = testsupport::CollectionDocuments(client_, db, coll, &error);
          diff = testsupport::CompareDocuments(in_mongo, elastic_.Documents(db + "." + coll));
          return error.empty() && diff.clean();
        },
        timeout);
    return diff;
  }

  // More flags for every shard; a suite may set them in its constructor.
  std::vector<std::string> shard_args_;
  testsupport::ShardedCluster cluster_;
  testsupport::Elastic elastic_;
  mongoc_client_t* client_ = nullptr;
};

}  // namespace shards_test
