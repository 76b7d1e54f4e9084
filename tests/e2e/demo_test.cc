// The demo behind scripts/demo runs to the end and shows both stores.
#include <gtest/gtest.h>

#include "tests/e2e/stack.h"

namespace e2e {
namespace {

TEST(DemoTest, RunsToTheEndWithACleanDaemon) {
  std::string error;
  auto demo = Process::Start({testsupport::BuildDir() + "/testbed/testbed-demo"}, &error);
  ASSERT_TRUE(demo) << error;
  ASSERT_EQ(demo->Wait(Ms(120000)), 0) << demo->Stdout() << demo->Stderr();
  const std::string out = demo->Stdout();
  EXPECT_EQ(testsupport::WithoutLibmongocLoadWarning(demo->Stderr()), "");
  EXPECT_NE(out.find("quorvelle stopped with exit status 0"), std::string::npos) << out;
  // What the daemon wrote on its own error log follows this line.
  EXPECT_EQ(testsupport::WithoutLibmongocLoadWarning(out.substr(out.find("--- quorvelle standard error ---\n") + 33)), "")
      << out;

  const size_t mongo_part = out.find("MongoDB holds:"), elastic_part = out.find("Elasticsearch holds");
  ASSERT_NE(mongo_part, std::string::npos) << out;
  ASSERT_NE(elastic_part, std::string::npos) << out;
  for (const char* shown : {"Arlington", "13.5"}) {
    EXPECT_NE(out.find(shown, mongo_part), std::string::npos) << shown;
    EXPECT_NE(out.find(shown, elastic_part), std::string::npos) << shown;
  }
  EXPECT_EQ(out.find("Linus", mongo_part), std::string::npos) << "the deleted person is still shown";
  EXPECT_EQ(out.find("shop.scratch", elastic_part), std::string::npos) << "the dropped collection is still indexed";
}

}  // namespace
}  // namespace e2e
