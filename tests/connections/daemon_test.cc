// The daemon's start-up failures for the stores, as a user sees them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/connections/canned_http_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_file.h"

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

TEST(DaemonStartupTest, AMongoDBThatStartsListeningAfterTheDaemonIsReached) {
  conntest::CannedHttpServer elastic([](const conntest::RecordedRequest&) {
    return conntest::CannedAnswer{200, "application/json", R"({"version":{"number":"6.8.0"}})"};
  });
  const int port = conntest::RefusingPort();
  std::string error;
  auto p = Process::Start({testsupport::QuorvelleBinary(), "-mongo-url",
                           "mongodb://127.0.0.1:" + std::to_string(port) + "/?replicaSet=rs0", "-elasticsearch-url",
                           "http://" + elastic.HostPort()},
                          &error);
  ASSERT_TRUE(p) << error;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto mongod = testsupport::Server::StartMongod({"--port", std::to_string(port)}, &error);
  ASSERT_TRUE(mongod) << error;
  // The version probe comes right after the dial succeeded.
  for (int i = 0; i < 200 && elastic.Requests().empty() && p->Running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(elastic.Requests().empty()) << p->Stderr();
  EXPECT_EQ(p->Stderr().find("Unable to connect to mongodb"), std::string::npos) << p->Stderr();
  EXPECT_EQ(p->Terminate(), 0) << p->Stderr();
}

TEST(DaemonStartupTest, TheProbeTriesEachElasticsearchHostUntilOneAnswers) {
  auto mongod = testsupport::Server::StartMongod();
  ASSERT_TRUE(mongod);
  conntest::CannedHttpServer elastic([](const conntest::RecordedRequest&) {
    return conntest::CannedAnswer{200, "application/json", R"({"version":{"number":"6.8.0"}})"};
  });
  testsupport::TempFile config("/tmp/", "hosts", ".toml", std::string("elasticsearch-hosts = [\"127.0.0.1:") +
                               std::to_string(conntest::RefusingPort()) + "\", \"" + elastic.HostPort() + "\"]\n");
  std::string error;
  auto p = Process::Start({testsupport::QuorvelleBinary(), "-mongo-url", mongod->HostPort(), "-f", config.path()},
                          &error);
  ASSERT_TRUE(p) << error;
  for (int i = 0; i < 200 && elastic.Requests().empty() && p->Running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(elastic.Requests().empty()) << p->Stderr();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(p->Running()) << p->Stderr();
  EXPECT_EQ(p->Stderr().find("Unable to validate connection to elasticsearch"), std::string::npos) << p->Stderr();
  EXPECT_EQ(p->Terminate(), 0) << p->Stderr();
}

TEST(DaemonStartupTest, ASignalDuringStartUpEndsTheProcessAtOnce) {
  conntest::SilentListener silent;  // takes the connection and never answers
  std::string error;
  auto p = Process::Start({testsupport::QuorvelleBinary(), "-mongo-url",
                           "mongodb://127.0.0.1:" + std::to_string(silent.port()) + "/"},
                          &error);
  ASSERT_TRUE(p) << error;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(p->Running()) << p->Stderr();
  const auto signalled = std::chrono::steady_clock::now();
  // The dial alone would wait ten seconds for an answer.
  EXPECT_EQ(p->Terminate(std::chrono::seconds(5)), 1) << p->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(5));
  EXPECT_NE(p->Stderr().find("Start-up interrupted by a signal"), std::string::npos) << p->Stderr();
}

}  // namespace
