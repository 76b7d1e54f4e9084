// Basic authentication and HTTPS.
#include "tests/testbed_elasticsearch/node_fixture.h"
#include "tests/testbed_elasticsearch/tls_files.h"

namespace testbed_es_test {
namespace {

TEST_F(EsNode, BasicAuthenticationAnswersLikeTheSecurityPlugin) {
  StartNode({"--user", "elastic", "--password", "changeme"});
  struct Case {
    const char* what;
    RequestOptions options;
    int status;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"no credentials", {}, 401, "missing authentication token for REST request [/_cat/indices?format=json]"},
      {"wrong password", RequestOptions().Auth("elastic", "nope"), 401,
       "unable to authenticate user [elastic] for REST request [/_cat/indices?format=json]"},
      {"wrong user", RequestOptions().Auth("kibana", "changeme"), 401,
       "unable to authenticate user [kibana] for REST request [/_cat/indices?format=json]"},
      {"right credentials", RequestOptions().Auth("elastic", "changeme"), 200, nullptr},
  };
  for (const Case& c : cases) {
    Reply r = client_->Request("GET", "/_cat/indices?format=json", "", c.options);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (!c.reason) continue;
    EXPECT_EQ(r.headers["www-authenticate"], "Basic realm=\"security\" charset=\"UTF-8\"") << c.what;
    nlohmann::json j = r.Json();
    EXPECT_EQ(j["status"], 401);
    EXPECT_EQ(j["error"]["type"], "security_exception") << c.what;
    EXPECT_EQ(j["error"]["reason"], c.reason) << c.what;
    EXPECT_EQ(j["error"]["root_cause"][0]["type"], "security_exception");
  }
  // Test controls stay open.
  EXPECT_EQ(client_->Get("/_testbed/requests").status, 200);
}

class EsTls : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(MakeTlsFiles(&files_, &error)) << error;
  }
  void TearDown() override { RemoveTlsFiles(files_); }
  TlsFiles files_;
};

TEST_F(EsTls, ServesHttpsOnly) {
  std::string error;
  auto node = testsupport::Server::StartElasticsearch(
      {"--tls-cert", files_.server_cert, "--tls-key", files_.server_key, "--user", "u", "--password", "p"}, &error);
  ASSERT_TRUE(node) << error;

  EsClient trusted("https://" + node->HostPort(), files_.ca_cert);
  Reply r = trusted.Request("GET", "/", "", RequestOptions().Auth("u", "p"));
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json()["version"]["number"], "5.6.16");
  std::string bulk = IndexLine("s", "t", "1", "{}");
  EXPECT_EQ(trusted.Request("POST", "/_bulk", bulk, RequestOptions().Gzip().Auth("u", "p")).status, 200);
  EXPECT_EQ(trusted.Request("GET", "/s/t/1", "", RequestOptions().Auth("u", "p")).status, 200);

  // Without the test authority the certificate does not verify.
  EsClient untrusted("https://" + node->HostPort());
  EXPECT_NE(untrusted.Get("/").code, CURLE_OK);

  // Plain HTTP gets no HTTP answer.
  EsClient plain("http://" + node->HostPort());
  Reply p = plain.Get("/");
  EXPECT_TRUE(p.code != CURLE_OK || p.status == 0) << p.status;

  EXPECT_EQ(node->Stop(), 0);
}

TEST_F(EsTls, UnreadableOrMismatchedFilesStopStartUp) {
  TlsFiles other;
  std::string error;
  ASSERT_TRUE(MakeTlsFiles(&other, &error)) << error;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {files_.dir + "/missing.pem", files_.server_key},
      {files_.server_cert, other.server_key},
  };
  for (const auto& [cert, key] : cases) {
    auto p = testsupport::Process::Start(
        {testsupport::ElasticsearchBinary(), "--port", "0", "--tls-cert", cert, "--tls-key", key});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(std::chrono::seconds(5)), 1) << cert << " " << key;
    EXPECT_EQ(p->Stdout().find("listening on"), std::string::npos);
  }
  RemoveTlsFiles(other);
}

}  // namespace
}  // namespace testbed_es_test
