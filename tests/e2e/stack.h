// The end-to-end suite's fixture: both stand-ins of a test's own, started
// before each test, with the shared world's helpers (tests/support/world.h)
// for the test's writes, reads and daemons.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/wait.h"
#include "tests/support/world.h"

namespace e2e {

using testsupport::BulkAction;
using testsupport::Elastic;
using testsupport::Json;
using testsupport::Mongo;
using testsupport::Ms;
using testsupport::Process;
using testsupport::StartDaemon;
using testsupport::WaitUntil;

// A configuration file's [[mapping]] of namespace `ns` to `index` and `type`.
inline std::string Mapping(const std::string& ns, const std::string& index, const std::string& type) {
  return "[[mapping]]\nnamespace = \"" + ns + "\"\nindex = \"" + index + "\"\ntype = \"" + type + "\"\n";
}

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(mongo_.Start(&error, mongod_args_)) << error;
    ASSERT_TRUE(elastic_.Start(&error, elastic_args_)) << error;
  }

  // The daemon, once it is tailing; null (with a failure) when it did not
  // come up.
  std::unique_ptr<Process> StartTailingDaemon(const std::vector<std::string>& args = {}) {
    return testsupport::StartTailingDaemon(mongo_.Url(), mongo_.client(), elastic_, args);
  }

  // The same with a configuration file of the test's own, kept for the
  // rest of the test.
  std::unique_ptr<Process> StartTailingDaemonWithConfig(const std::string& toml, std::vector<std::string> args = {}) {
    config_ = std::make_unique<testsupport::ConfigFile>(toml);
    args.insert(args.end(), {"-f", config_->path()});
    return StartTailingDaemon(args);
  }

  // Flags for testbed-mongod; a test may set them in its constructor.
  std::vector<std::string> mongod_args_;
  // Flags for testbed-elasticsearch (the release it behaves as); likewise.
  std::vector<std::string> elastic_args_;
  Mongo mongo_;
  Elastic elastic_;

 private:
  std::unique_ptr<testsupport::ConfigFile> config_;
};

}  // namespace e2e
