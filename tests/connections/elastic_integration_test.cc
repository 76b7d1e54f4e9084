// The Elasticsearch client against testbed-elasticsearch: the version probe,
// authentication, gzip, the error rules, the host pool and HTTPS.
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "quorvelle/connections/elastic.h"
#include "quorvelle/connections/elastic_setup.h"
#include "quorvelle/connections/http_transport.h"
#include "quorvelle/driver/startup.h"
#include "tests/connections/canned_http_server.h"
#include "tests/connections/log_capture.h"
#include "tests/connections/test_certificates.h"
#include "tests/support/process.h"

namespace {

using json = nlohmann::json;
using quorvelle::ElasticAnswer;
using quorvelle::ElasticConnection;
using testsupport::Server;

std::unique_ptr<Server> StartElasticsearch(std::vector<std::string> args = {}) {
  std::string error;
  auto server = Server::StartElasticsearch(std::move(args), &error);
  EXPECT_TRUE(server) << error;
  return server;
}

void PointAt(const Server& server, ElasticConnection* conn) { conn->Port = std::to_string(server.port()); }

// Talks to the stand-in's own /_testbed/ endpoints.
json Testbed(const Server& server, const std::string& method, const std::string& path, const json& body = nullptr) {
  ElasticConnection admin;
  PointAt(server, &admin);
  ElasticAnswer answer = body.is_null() ? admin.Request(method, path) : admin.Request(method, path, {}, body.dump());
  EXPECT_TRUE(answer.error.ok()) << path << ": " << answer.error.message();
  return json::parse(answer.body, nullptr, false);
}

void CannedAnswer(const Server& server, const std::string& method, const std::string& path, int status,
                  const json& body, int count = 1) {
  Testbed(server, "POST", "/_testbed/faults/respond",
          {{"method", method}, {"path", path}, {"status", status}, {"body", body}, {"count", count}});
}

TEST(ElasticIntegrationTest, VersionProbeOfRealAndOddAnswers) {
  // The number alone would take OpenSearch 2.11 for Elasticsearch 2: the
  // distribution decides.
  struct Release {
    const char* version;
    const char* distribution;
    int64_t major;
    bool typeless, ingest;
  } releases[] = {
      {"2.4.1", "", 2, false, false},          {"5.1.2", "", 5, false, true}, {"6.8.23", "", 6, false, true},
      {"7.17.22", "", 7, true, true},          {"8.15.0", "", 8, true, true}, {"1.3.19", "opensearch", 1, true, true},
      {"2.11.0", "opensearch", 2, true, true},
  };
  for (const Release& r : releases) {
    std::vector<std::string> flags{"--version", r.version};
    if (*r.distribution) flags.insert(flags.end(), {"--distribution", r.distribution});
    if (r.major == 8) flags.insert(flags.end(), {"--security", "off"});
    auto server = StartElasticsearch(flags);
    ASSERT_TRUE(server) << r.version;
    ElasticConnection conn;
    PointAt(*server, &conn);
    conntest::LogCapture logs;
    common::Result<quorvelle::ElasticVersion> got = quorvelle::ProbeElasticVersion(conn, true);
    ASSERT_TRUE(got.ok()) << r.version;
    EXPECT_EQ(got->major.value_or(0), r.major) << r.version;
    EXPECT_EQ(got->distribution, r.distribution) << r.version;
    quorvelle::EngineDialect dialect = quorvelle::DialectOf(r.major, got->distribution);
    EXPECT_EQ(dialect.typeless, r.typeless) << r.version;
    EXPECT_EQ(dialect.ingest_attachment, r.ingest) << r.version;
    std::string line = std::string("Successfully connected to elasticsearch version ") + r.version;
    if (*r.distribution) line += std::string(" (") + r.distribution + ")";
    EXPECT_EQ(logs.InfoLines(), std::vector<std::string>{line});
  }

  auto server = StartElasticsearch();
  ASSERT_TRUE(server);
  struct Case {
    json root;
    std::optional<std::string> error;
  } cases[] = {
      {{{"version", {{"number", "abc"}}}}, std::nullopt},
      {json::object(), "Unable to determine elasticsearch version"},
      {{{"version", {{"build_hash", "f27399d"}}}}, "Unable to determine elasticsearch version"},
  };
  for (const auto& c : cases) {
    CannedAnswer(*server, "GET", "/", 200, c.root);
    ElasticConnection conn;
    PointAt(*server, &conn);
    common::Result<quorvelle::ElasticVersion> got = quorvelle::ProbeElasticVersion(conn, false);
    EXPECT_EQ(got.ok() ? std::nullopt : std::optional<std::string>(got.status().message()), c.error) << c.root.dump();
    if (!c.error) {
      EXPECT_FALSE(got.ok() && got->major.has_value()) << "abc leaves the major version unset";
    }
  }
}

TEST(ElasticIntegrationTest, BasicAuthOnEveryRequestAndNeverInTheTracedAddress) {
  auto server = StartElasticsearch({"--user", "elastic", "--password", "changeme"});
  ASSERT_TRUE(server);
  ElasticConnection conn;
  quorvelle::ElasticSettings settings;
  settings.url = "http://elastic:changeme@127.0.0.1:" + std::to_string(server->port()) + "/ignored/path";
  quorvelle::ConfigureElasticConnection(settings, &conn);
  std::vector<std::string> urls;
  conn.Tracer = [&](const std::string&, const std::string& url, std::string_view) { urls.push_back(url); };

  EXPECT_TRUE(quorvelle::ProbeElasticVersion(conn, false).ok());
  EXPECT_TRUE(conn.Request("PUT", "/authed").error.ok());
  EXPECT_TRUE(conn.Exists("/authed"));
  EXPECT_TRUE(conn.Request("POST", "/_bulk", {}, "{\"index\":{\"_index\":\"authed\",\"_type\":\"t\"}}\n{\"a\":1}\n")
                  .error.ok());
  EXPECT_TRUE(conn.DeleteIndex("authed").error.ok());
  for (const auto& url : urls) {
    EXPECT_EQ(url.find("elastic"), std::string::npos) << url;
    EXPECT_EQ(url.find("changeme"), std::string::npos) << url;
  }
  json log = Testbed(*server, "GET", "/_testbed/requests");
  ASSERT_EQ(log["requests"].size(), 5u);
  for (const auto& r : log["requests"]) EXPECT_EQ(r["headers"]["authorization"], "Basic ZWxhc3RpYzpjaGFuZ2VtZQ==");

  ElasticConnection anonymous;
  PointAt(*server, &anonymous);
  ElasticAnswer refused = anonymous.Request("GET", "/");
  EXPECT_EQ(refused.status, 401);
  EXPECT_FALSE(refused.error.ok());
}

TEST(ElasticIntegrationTest, ApiKeyOnEveryRequestInsteadOfBasicAuthAndNeverTraced) {
  // Elasticsearch 8 with security on, over plain HTTP.
  auto server = StartElasticsearch({"--version", "8.15.0", "--http-ssl", "off", "--api-key", "kid:secret"});
  ASSERT_TRUE(server);
  const std::string encoded = "a2lkOnNlY3JldA==";  // base64 of kid:secret
  ElasticConnection conn;
  quorvelle::ElasticSettings settings;
  settings.url = "http://127.0.0.1:" + std::to_string(server->port());
  settings.api_key = encoded;
  quorvelle::ConfigureElasticConnection(settings, &conn);
  std::vector<std::string> traced;
  conn.Tracer = [&](const std::string&, const std::string& url, std::string_view body) {
    traced.push_back(url + " " + std::string(body));
  };
  EXPECT_TRUE(quorvelle::ProbeElasticVersion(conn, false).ok());
  EXPECT_TRUE(conn.Request("PUT", "/keyed").error.ok());
  EXPECT_TRUE(conn.Exists("/keyed"));
  EXPECT_TRUE(conn.DeleteIndex("keyed").error.ok());
  for (const auto& line : traced) EXPECT_EQ(line.find(encoded), std::string::npos) << line;
  json log = Testbed(*server, "GET", "/_testbed/requests");
  ASSERT_EQ(log["requests"].size(), 4u);
  for (const auto& r : log["requests"]) EXPECT_EQ(r["headers"]["authorization"], "ApiKey " + encoded);

  ElasticConnection wrong;
  settings.api_key = "a2lkOndyb25n";  // kid:wrong
  quorvelle::ConfigureElasticConnection(settings, &wrong);
  common::Result<quorvelle::ElasticVersion> refused = quorvelle::ProbeElasticVersion(wrong, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().message().find("Status [401]"), std::string::npos) << refused.status().message();
  EXPECT_NE(refused.status().message().find("security_exception"), std::string::npos) << refused.status().message();
}

TEST(ElasticIntegrationTest, GzipBodiesAreDecodedByTheServer) {
  auto server = StartElasticsearch();
  ASSERT_TRUE(server);
  ElasticConnection conn;
  PointAt(*server, &conn);
  conn.Gzip = true;
  std::string bulk;
  for (int i = 0; i < 50; ++i)
    bulk += "{\"index\":{\"_index\":\"zipped\",\"_type\":\"t\",\"_id\":\"" + std::to_string(i) +
            "\"}}\n{\"n\":" + std::to_string(i) + "}\n";
  ElasticAnswer answer = conn.Request("POST", "/_bulk", {{"refresh", "true"}}, bulk);
  ASSERT_TRUE(answer.error.ok()) << answer.error.message();
  EXPECT_EQ(json::parse(answer.body)["errors"], false);
  ElasticAnswer count = conn.Request("GET", "/zipped/_count");
  ASSERT_TRUE(count.error.ok());
  EXPECT_EQ(json::parse(count.body)["count"], 50);

  json log = Testbed(*server, "GET", "/_testbed/requests");
  const json& posted = log["requests"][0];
  EXPECT_EQ(posted["headers"]["content-encoding"], "gzip");
  EXPECT_EQ(posted["headers"]["accept-charset"], "utf-8");
  EXPECT_TRUE(posted["headers"].contains("content-length"));
  const json& got = log["requests"][1];
  EXPECT_FALSE(got["headers"].contains("content-encoding"));
}

TEST(ElasticIntegrationTest, ErrorAnswers) {
  auto server = StartElasticsearch();
  ASSERT_TRUE(server);
  ElasticConnection conn;
  PointAt(*server, &conn);
  EXPECT_EQ(conn.Request("GET", "/nowhere/t/1").error.message(), "record not found");
  EXPECT_EQ(conn.DeleteIndex("nowhere").error.message(), "record not found");
  EXPECT_TRUE(conn.DeleteIndex("nothing-matches-*").error.ok()) << "a wildcard matching nothing is acknowledged";

  Testbed(*server, "POST", "/_testbed/faults/respond",
          {{"method", "GET"}, {"path", "/busy"}, {"status", 503}, {"body", "node is restarting"}});
  ElasticAnswer busy = conn.Request("GET", "/busy");
  EXPECT_EQ(busy.error.message(), "Service Unavailable");
  EXPECT_FALSE(conn.hosts().failed(0)) << "an error status does not set the host aside";

  // A JSON error answer: time, the error member, the status member, the code.
  ElasticAnswer bad = conn.Request("PUT", "/Upper-Case-Index");
  ASSERT_FALSE(bad.error.ok());
  EXPECT_NE(bad.error.message().find(": Error ["), std::string::npos) << bad.error.message();
  EXPECT_NE(bad.error.message().find("invalid_index_name_exception"), std::string::npos) << bad.error.message();
  EXPECT_NE(bad.error.message().find("] Status [400] [400]"), std::string::npos) << bad.error.message();
}

TEST(ElasticIntegrationTest, RefusingHostIsSetAsideAndRetriedOnSchedule) {
  auto live = StartElasticsearch();
  ASSERT_TRUE(live);
  const std::string refusing = "127.0.0.1:" + std::to_string(conntest::RefusingPort());
  auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  ElasticConnection conn;
  conn.Hosts = {refusing, live->HostPort()};
  conn.Clock = [&] { return now; };
  conn.Random = [] { return 0.0; };  // always explore: plain round robin over the hosts
  std::vector<std::string> sent_to;
  conn.Tracer = [&](const std::string&, const std::string& url, std::string_view) { sent_to.push_back(url); };
  const std::string refusing_url = "http://" + refusing + "/";

  ElasticAnswer first = conn.Request("GET", "/");
  EXPECT_FALSE(first.answered);
  EXPECT_EQ(sent_to.back(), refusing_url);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(conn.Request("GET", "/").error.ok()) << "the live host takes over";

  // The refusing host is tried again 30 s after its failure, then 60 s after
  // that retry, then 120 s...
  auto failed_at = now;
  for (auto [wait, delay] : {std::pair{30, 60}, std::pair{60, 120}, std::pair{120, 240}}) {
    now = failed_at + std::chrono::seconds(wait) - std::chrono::seconds(1);
    sent_to.clear();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(conn.Request("GET", "/").error.ok());
    EXPECT_EQ(std::count(sent_to.begin(), sent_to.end(), refusing_url), 0);
    now = failed_at + std::chrono::seconds(wait);
    sent_to.clear();
    for (int i = 0; i < 2; ++i) conn.Request("GET", "/");
    EXPECT_EQ(std::count(sent_to.begin(), sent_to.end(), refusing_url), 1) << "retry after " << wait << " s";
    EXPECT_EQ(conn.hosts().retry_delay(0), std::chrono::seconds(delay));
    failed_at = now;
  }
}

TEST(ElasticIntegrationTest, HostEntriesWithTheirOwnPort) {
  auto a = StartElasticsearch();
  auto b = StartElasticsearch();
  ASSERT_TRUE(a && b);
  ElasticConnection conn;
  conn.Hosts = {a->HostPort(), b->HostPort()};
  conn.Port = "1";
  conn.Random = [] { return 0.0; };
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(conn.Request("GET", "/").error.ok());
  EXPECT_EQ(Testbed(*a, "GET", "/_testbed/requests")["requests"].size(), 2u);
  EXPECT_EQ(Testbed(*b, "GET", "/_testbed/requests")["requests"].size(), 2u);

  ElasticConnection bare;
  bare.Hosts = {"127.0.0.1"};
  bare.Port = std::to_string(a->port());
  EXPECT_TRUE(bare.Request("GET", "/").error.ok());
}

TEST(ElasticIntegrationTest, HttpsTrustsOnlyTheConfiguredRoots) {
  conntest::TempDir dir;
  conntest::PemPair ca = conntest::MakeCertificateAuthority("es test CA");
  conntest::PemPair cert = conntest::MakeServerCertificate(ca, {"localhost"}, {"127.0.0.1"});
  auto server =
      StartElasticsearch({"--tls-cert", dir.Write("es.pem", cert.cert), "--tls-key", dir.Write("es.key", cert.key)});
  ASSERT_TRUE(server);
  ElasticConnection conn;
  conn.Protocol = "https";
  PointAt(*server, &conn);

  EXPECT_FALSE(conn.Request("GET", "/").answered) << "an unknown CA is refused by the system roots";
  struct Case {
    const char* name;
    std::string pem;
    bool answered;
  } cases[] = {
      {"the server's CA", ca.cert, true},
      {"another CA", conntest::MakeCertificateAuthority("other").cert, false},
      {"a PEM without certificates", ca.key, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(quorvelle::ConfigHttpTransport(dir.Write("roots.pem", c.pem)).ok()) << c.name;
    ElasticConnection fresh;
    fresh.Protocol = "https";
    PointAt(*server, &fresh);
    ElasticAnswer answer = fresh.Request("GET", "/");
    EXPECT_EQ(answer.answered, c.answered) << c.name << ": " << answer.error.message();
  }
  // The name is checked: "localhost" and 127.0.0.1 are in the certificate,
  // 127.0.0.2 is not.
  ASSERT_TRUE(quorvelle::ConfigHttpTransport(dir.Write("roots.pem", ca.cert)).ok());
  ElasticConnection by_name;
  by_name.Protocol = "https";
  by_name.Domain = "localhost";
  PointAt(*server, &by_name);
  EXPECT_TRUE(by_name.Request("GET", "/").answered);
  quorvelle::SetHttpTrustedRoots(nullptr);
}

}  // namespace
