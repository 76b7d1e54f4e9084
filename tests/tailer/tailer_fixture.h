// A testbed-mongod of its own for each test, a client pool on it, and small
// helpers to write documents and collect what a Tailer delivers.
#pragma once

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/bson.h"
#include "common/client_pool.h"
#include "tailer/tailer.h"
#include "tests/support/process.h"

namespace tailer {

class TailerFixture : public ::testing::Test {
 protected:
  using Ms = std::chrono::milliseconds;

  void SetUp() override;
  void TearDown() override;

  // Options with a short cursor timeout, so waits run out quickly.
  Options ShortOptions(const char* cursor_timeout = "200ms");
  void StartTailer(Options options);

  // Writes through the fixture's own client; failures fail the test.
  void Insert(const std::string& db, const std::string& coll, const bson_t* doc);
  void InsertId(const std::string& db, const std::string& coll, int id);
  void UpdateSet(const std::string& db, const std::string& coll, int id, const char* field, int value);
  void Remove(const std::string& db, const std::string& coll, int id);
  // Runs a command on the admin database; its reply's "ok" must be 1.
  void AdminCommand(const bson_t* command);
  MongoTimestamp NewestOplogTimestamp();

  // Up to `count` operations, waiting at most `timeout` in all.
  std::vector<Op> Receive(size_t count, Ms timeout = Ms(5000));
  // Everything that arrives within `period`.
  std::vector<Op> Drain(Ms period);
  std::vector<common::Status> DrainErrors(Ms period);

  static int IntId(const Op& op);
  static std::vector<int> Ids(const std::vector<Op>& ops);

  // Arguments of the fixture's testbed-mongod; a test may add to them in its
  // constructor.
  std::vector<std::string> server_args_{"--port", "0"};
  std::unique_ptr<testsupport::Server> server_;
  std::unique_ptr<common::MongocClientPool> pool_;
  mongoc_client_t* writer_ = nullptr;
  std::unique_ptr<Tailer> tailer_;
};

}  // namespace tailer
