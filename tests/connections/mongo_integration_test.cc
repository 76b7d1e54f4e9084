// The MongoDB session against testbed-mongod: plain, TLS and SCRAM dials,
// and the failures start-up must report.
#include <gtest/gtest.h>

#include "common/bson.h"
#include "quorvelle/connections/mongo_session.h"
#include "quorvelle/driver/startup.h"
#include "tests/connections/canned_http_server.h"
#include "tests/connections/log_capture.h"
#include "tests/connections/test_certificates.h"
#include "tests/support/process.h"

namespace {

using quorvelle::DialMongo;
using quorvelle::MongoDialSettings;
using testsupport::Server;

// Returns null after a non-fatal failure, so each caller asserts on the result before using the
// server.
std::unique_ptr<Server> StartMongod(std::vector<std::string> args = {}) {
  std::string error;
  auto server = Server::StartMongod(std::move(args), &error);
  EXPECT_TRUE(server) << error;
  return server;
}

// Runs {ping: 1} on a client popped from the session.
std::optional<std::string> Ping(quorvelle::MongoSession& session) {
  // An empty result means success and a string carries the error, which is why callers write
  // EXPECT_FALSE(Ping(...)).
  common::PooledClient client(session);
  if (!client) return std::string("no client");
  common::BsonDoc ping;
  BSON_APPEND_INT32(ping.get(), "ping", 1);
  bson_error_t error;
  bson_t reply;
  bool ok = mongoc_client_command_simple(client.get(), "admin", ping.get(), nullptr, &reply, &error);
  // The driver initialises the reply on failure too, so it is destroyed before the result is
  // looked at.
  bson_destroy(&reply);
  if (!ok) return std::string(error.message);
  return std::nullopt;
}

// Without a PEM file the dial uses no TLS; the "no TLS" case below depends on this.
MongoDialSettings Settings(std::string url, std::string pem = "") {
  MongoDialSettings s;
  s.url = std::move(url);
  s.pem_file = std::move(pem);
  return s;
}

TEST(MongoDialIntegrationTest, PlainDialGivesASessionWithClientsOfItsOwn) {
  auto server = StartMongod();
  ASSERT_TRUE(server);
  // Not read here; it keeps the log lines of the dials out of the test's own output.
  conntest::LogCapture logs;
  // A bare host:port, a replica set URL and a direct one must all give a working session. The last
  // allows three clients, enough for the two held together below.
  for (std::string url : {server->HostPort(), "mongodb://" + server->HostPort() + "/app?replicaSet=rs0",
                          "mongodb://" + server->HostPort() + "/?connect=direct&maxPoolSize=3"}) {
    auto dialled = DialMongo(Settings(url));
    ASSERT_TRUE(dialled.ok()) << url << ": " << dialled.status().message();
    std::unique_ptr<quorvelle::MongoSession> session = std::move(dialled).value();
    EXPECT_FALSE(Ping(*session)) << url;
    // Several tasks at once, each with its own client.
    common::PooledClient a(*session), b(*session);
    // Both clients are held at the same moment, so equal pointers would mean that two tasks share
    // one client.
    EXPECT_TRUE(a && b && a.get() != b.get());
  }
  auto dialled = DialMongo(Settings("mongodb://" + server->HostPort() + "/app"));
  ASSERT_TRUE(dialled.ok());
  std::unique_ptr<quorvelle::MongoSession> session = std::move(dialled).value();
  EXPECT_EQ(session->default_database(), "app");
  session->Close();
  EXPECT_FALSE(common::PooledClient(*session)) << "no client after the session is closed";

  // The server is up and was just dialled without this option, so the refusal comes from reading
  // the URL.
  dialled = DialMongo(Settings("mongodb://" + server->HostPort() + "/?ssl=true"));
  ASSERT_FALSE(dialled.ok());
  EXPECT_EQ(dialled.status().message(), "unsupported connection URL option: ssl=true");
}

TEST(MongoDialIntegrationTest, ScramCredentialsRightAndWrong) {
  // The value after --auth is the user and password that the first URL below repeats.
  auto server = StartMongod({"--auth", "app:s3cret"});
  ASSERT_TRUE(server);
  conntest::LogCapture logs;
  auto dialled = DialMongo(Settings("mongodb://app:s3cret@" + server->HostPort() + "/"));
  ASSERT_TRUE(dialled.ok()) << dialled.status().message();
  // The first star opens the result, the second the unique_ptr inside it.
  EXPECT_FALSE(Ping(**dialled));

  std::string wrong = "mongodb://app:wrong-pass@" + server->HostPort() + "/";
  quorvelle::configOptions configuration;
  configuration.MongoUrl = wrong;
  // Goes through OpenMongoSession instead of DialMongo, because the text checked below includes
  // the "Unable to connect" prefix with the URL.
  auto no_session = quorvelle::OpenMongoSession(configuration);
  ASSERT_FALSE(no_session.ok());
  const std::string& message = no_session.status().message();
  EXPECT_NE(message.find("Authentication failed"), std::string::npos) << message;
  EXPECT_EQ(message.find("wrong-pass"), std::string::npos) << message;
  // rfind with position 0 matches at the start only, so this checks the prefix and leaves the
  // driver's own text after it free.
  EXPECT_EQ(message.rfind("Unable to connect to mongodb using URL mongodb://app@" + server->HostPort() + "/: ", 0), 0u)
      << message;
}

TEST(MongoDialIntegrationTest, TlsTrustsOnlyThePemAndChecksTheServerName) {
  conntest::TempDir dir;
  conntest::PemPair ca = conntest::MakeCertificateAuthority("quorvelle test CA");
  conntest::PemPair other_ca = conntest::MakeCertificateAuthority("some other CA");
  conntest::PemPair good = conntest::MakeServerCertificate(ca, {"localhost"}, {"127.0.0.1"});
  // Signed by the same CA as the good certificate, so the name is the one reason left to refuse
  // it.
  conntest::PemPair misnamed = conntest::MakeServerCertificate(ca, {"elsewhere.example"}, {});
  std::string ca_file = dir.Write("ca.pem", ca.cert);
  std::string other_ca_file = dir.Write("other-ca.pem", other_ca.cert);
  // Holds the CA's key and no certificate: the file exists and is PEM, but gives nothing to trust.
  std::string no_cert_file = dir.Write("no-cert.pem", ca.key);

  auto server =
      StartMongod({"--tls-cert", dir.Write("server.pem", good.cert), "--tls-key", dir.Write("server.key", good.key)});
  ASSERT_TRUE(server);
  conntest::LogCapture logs;
  const std::string url = "mongodb://" + server->HostPort() + "/";
  {
    // Shows that the server accepts a correct dial first. Without this, the refusals below could
    // come from a broken server.
    auto dialled = DialMongo(Settings(url, ca_file));
    ASSERT_TRUE(dialled.ok()) << dialled.status().message();
    EXPECT_FALSE(Ping(**dialled));
  }
  struct Case {
    const char* name;
    std::string pem;
  } refused[] = {{"a PEM without certificates", no_cert_file}, {"another CA", other_ca_file}, {"no TLS", ""}};
  for (const auto& c : refused) {
    MongoDialSettings s = Settings(url, c.pem);
    // Bounds each refused dial, so that retries inside the driver cannot hold up the loop.
    s.dial_timeout = std::chrono::seconds(3);
    EXPECT_FALSE(DialMongo(s).ok()) << c.name;
  }

  auto misnamed_server = StartMongod(
      {"--tls-cert", dir.Write("misnamed.pem", misnamed.cert), "--tls-key", dir.Write("misnamed.key", misnamed.key)});
  ASSERT_TRUE(misnamed_server);
  // Uses the CA file that worked above, which leaves the server name as the only difference.
  MongoDialSettings s = Settings("mongodb://" + misnamed_server->HostPort() + "/", ca_file);
  s.dial_timeout = std::chrono::seconds(3);
  EXPECT_FALSE(DialMongo(s).ok()) << "a certificate for another name is refused";
}

TEST(MongoDialIntegrationTest, DeadServersFailWithinTheDialLimit) {
  conntest::LogCapture logs;
  conntest::TempDir dir;
  // Giving a PEM file turns TLS on, so the last case puts the TLS path under the same limit.
  std::string ca_file = dir.Write("ca.pem", conntest::MakeCertificateAuthority("CA").cert);
  conntest::SilentListener silent;
  struct Case {
    const char* name;
    std::string url;
    std::string pem;
  } cases[] = {
      {"refused", "mongodb://127.0.0.1:" + std::to_string(conntest::RefusingPort()) + "/", ""},
      {"silent, plain", "mongodb://127.0.0.1:" + std::to_string(silent.port()) + "/", ""},
      {"silent, TLS", "mongodb://127.0.0.1:" + std::to_string(silent.port()) + "/", ca_file},
  };
  for (const auto& c : cases) {
    MongoDialSettings s = Settings(c.url, c.pem);
    s.dial_timeout = std::chrono::milliseconds(1500);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(DialMongo(s).ok()) << c.name;
    // The dial may take 1.5 seconds; the bound of 8 leaves room for a slow machine, yet still
    // catches a dial that ignores its limit. The steady clock is not affected by changes to the
    // system time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << c.name;
  }
}

}  // namespace
