#include "quorvelle/driver/startup.h"

#include <gtest/gtest.h>

#include "tests/connections/canned_http_server.h"
#include "tests/connections/log_capture.h"

namespace {

TEST(StartupTest, MongoUrlIsShownWithoutItsPassword) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"mongodb://u:secret@127.0.0.1:1/", "mongodb://u@127.0.0.1:1/"},
      {"u:secret@h", "u@h"},
      {"mongodb://u:se/cr@et@h:27017/db?replicaSet=rs0", "mongodb://u@h:27017/db?replicaSet=rs0"},
      {"mongodb://user@h:27017/", "mongodb://user@h:27017/"},
      {"mongodb://h:27017/db", "mongodb://h:27017/db"},
      {"mongodb+srv://u:se/cr@et@c.example.net/db", "mongodb+srv://u@c.example.net/db"},
      {"mongodb+srv://c.example.net/db", "mongodb+srv://c.example.net/db"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(quorvelle::MongoUrlForMessage(c.url), c.shown) << c.url;
}

TEST(StartupTest, FailedStepsGiveTheirFatalLines) {
  conntest::LogCapture quiet;  // libmongoc's own warnings stay out of the test output
  quorvelle::configOptions mongo;
  mongo.MongoUrl = "mongodb://u:secret@127.0.0.1:" + std::to_string(conntest::RefusingPort()) + "/";
  auto started = std::chrono::steady_clock::now();
  auto session = quorvelle::OpenMongoSession(mongo);
  ASSERT_FALSE(session.ok());
  const std::string& dial_error = session.status().message();
  EXPECT_EQ(dial_error.rfind("Unable to connect to mongodb using URL mongodb://u@127.0.0.1:", 0), 0u) << dial_error;
  EXPECT_EQ(dial_error.find("secret"), std::string::npos) << dial_error;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(11));

  quorvelle::configOptions pem;
  pem.ElasticPemFile = "/nonexistent/ca.pem";
  common::Status http_error = quorvelle::ConfigureHttpTransport(pem);
  ASSERT_FALSE(http_error.ok());
  EXPECT_EQ(http_error.message(),
            "Unable to configure HTTP transport: open /nonexistent/ca.pem: No such file or directory");

  // The first host entry as written, then the port setting: two ports show.
  std::string refusing = "127.0.0.1:" + std::to_string(conntest::RefusingPort());
  quorvelle::ElasticConnection conn;
  conn.User = "elastic";
  conn.Password = "hunter2";
  conn.Hosts = {refusing};
  quorvelle::configOptions configuration;
  common::Status es_error = quorvelle::ValidateElasticConnection(conn, configuration);
  ASSERT_FALSE(es_error.ok());
  EXPECT_EQ(es_error.message().rfind(
                "Unable to validate connection to elasticsearch using http://" + refusing + ":9200: ", 0),
            0u)
      << es_error.message();
  EXPECT_EQ(es_error.message().find("hunter2"), std::string::npos);

  conntest::CannedHttpServer server([](const conntest::RecordedRequest&) {
    return conntest::CannedAnswer{200, "application/json", "{}"};
  });
  quorvelle::ElasticConnection plain;
  plain.Port = std::to_string(server.port());
  EXPECT_EQ(quorvelle::ValidateElasticConnection(plain, configuration).message(),
            "Unable to validate connection to elasticsearch using http://127.0.0.1:" + plain.Port +
                ": Unable to determine elasticsearch version");
}

TEST(StartupTest, TheOptionsRecordDrivesTheElasticSteps) {
  conntest::CannedHttpServer server([](const conntest::RecordedRequest&) {
    return conntest::CannedAnswer{200, "application/json", R"({"version":{"number":"5.1.2"}})"};
  });
  quorvelle::configOptions configuration;
  configuration.ElasticUrl = "http://u:p@127.0.0.1:" + std::to_string(server.port()) + "/ignored";
  configuration.ElasticHosts = std::vector<std::string>{};  // present but empty: Domain:Port
  configuration.Gzip = true;
  quorvelle::ElasticConnection conn;
  quorvelle::BuildElasticConnection(configuration, &conn);
  EXPECT_EQ(conn.User, "u");
  EXPECT_EQ(conn.Password, "p");
  EXPECT_TRUE(conn.Gzip);
  EXPECT_FALSE(static_cast<bool>(conn.Tracer));
  EXPECT_TRUE(quorvelle::ValidateElasticConnection(conn, configuration).ok());
  EXPECT_EQ(configuration.ElasticMajorVersion, 5);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/");
}

}  // namespace
