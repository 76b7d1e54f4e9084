// The daemon's start-up failures for the stores, as a user sees them.
#include <gtest/gtest.h>

#include "tests/connections/canned_http_server.h"
#include "tests/support/process.h"

namespace {

using testsupport::Process;

TEST(DaemonStartupTest, MongoDialFailureHidesThePasswordAndExitsWithStatus2) {
  std::string error;
  auto p = Process::Start({testsupport::QuorvelleBinary(), "-mongo-url", "mongodb://u:secret@127.0.0.1:1/"}, &error);
  ASSERT_TRUE(p) << error;
  int status = p->Wait(std::chrono::seconds(30));
  EXPECT_EQ(status, 2) << p->Stderr();
  EXPECT_NE(p->Stderr().find("Unable to connect to mongodb using URL mongodb://u@127.0.0.1:1/: "), std::string::npos)
      << p->Stderr();
  EXPECT_EQ(p->Stderr().find("secret"), std::string::npos) << p->Stderr();
  EXPECT_EQ(p->Stdout().find("secret"), std::string::npos) << p->Stdout();
}

TEST(DaemonStartupTest, ElasticProbeFailureShowsProtocolHostAndPortOnly) {
  auto mongod = testsupport::Server::StartMongod();
  ASSERT_TRUE(mongod);
  int refusing = conntest::RefusingPort();
  std::string error;
  auto p = Process::Start({testsupport::QuorvelleBinary(), "-mongo-url", mongod->HostPort(), "-elasticsearch-url",
                           "http://elastic:pw-in-url@127.0.0.1:" + std::to_string(refusing) + "/"},
                          &error);
  ASSERT_TRUE(p) << error;
  EXPECT_EQ(p->Wait(std::chrono::seconds(30)), 2) << p->Stderr();
  EXPECT_NE(p->Stderr().find("Unable to validate connection to elasticsearch using http://127.0.0.1:" +
                             std::to_string(refusing) + ": "),
            std::string::npos)
      << p->Stderr();
  EXPECT_EQ(p->Stderr().find("pw-in-url"), std::string::npos) << p->Stderr();
}

}  // namespace
