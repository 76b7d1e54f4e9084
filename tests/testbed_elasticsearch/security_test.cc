// Basic authentication, API keys and HTTPS.
#include "common/base64.h"
#include "tests/testbed_elasticsearch/node_fixture.h"
#include "tests/testbed_elasticsearch/tls_files.h"

namespace testbed_es_test {
namespace {

// Checks how a node answers missing, wrong and valid credentials, over HTTP and HTTPS, for several
// versions and for OpenSearch. Most tests walk a table that pairs credentials or start-up flags
// with the expected status, and refused requests are also checked for their error body and
// www-authenticate challenge. The EsTls tests take certificate files from files_, or have the node
// write out its own authority for the client to trust. In that case the node must start before the
// client connects.
TEST_F(EsNode, BasicAuthenticationAnswersLikeTheSecurityPlugin) {
  StartNode({"--user", "elastic", "--password", "changeme"});
  struct Case {
    const char* what;
    RequestOptions options;
    int status;
    // Null marks the row that must be let in; it skips the challenge and error checks.
    const char* reason;
  };
  // The reasons quote the request path with its query string, so they must change together with
  // the URL in the loop.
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

// Three clients meet the same node: one that trusts the test authority, one that does not, and one
// that speaks plain HTTP. Only the first may get an answer.
TEST_F(EsTls, ServesHttpsOnly) {
  std::string error;
  auto node = testsupport::Server::StartElasticsearch(
      {"--tls-cert", files_.server_cert, "--tls-key", files_.server_key, "--user", "u", "--password", "p"}, &error);
  ASSERT_TRUE(node) << error;

  EsClient trusted("https://" + node->HostPort(), files_.ca_cert);
  Reply r = trusted.Request("GET", "/", "", RequestOptions().Auth("u", "p"));
  // The transfer result comes first, because a failed handshake leaves no HTTP status worth
  // judging.
  ASSERT_EQ(r.code, CURLE_OK) << r.error;
  EXPECT_EQ(r.status, 200);
  // No --version was given, so this also pins the default version.
  EXPECT_EQ(r.Json()["version"]["number"], "5.6.16");
  std::string bulk = IndexLine("s", "t", "1", "{}");
  // A bulk request can answer 200 with a failed item, so the GET below confirms that the document
  // was stored.
  EXPECT_EQ(trusted.Request("POST", "/_bulk", bulk, RequestOptions().Gzip().Auth("u", "p")).status, 200);
  EXPECT_EQ(trusted.Request("GET", "/s/t/1", "", RequestOptions().Auth("u", "p")).status, 200);

  // Without the test authority the certificate does not verify.
  EsClient untrusted("https://" + node->HostPort());
  EXPECT_NE(untrusted.Get("/").code, CURLE_OK);

  // Plain HTTP gets no HTTP answer.
  EsClient plain("http://" + node->HostPort());
  Reply p = plain.Get("/");
  // Either a transport error or a finished transfer without a status counts as no HTTP answer.
  EXPECT_TRUE(p.code != CURLE_OK || p.status == 0) << p.status;

  // The failed handshake and the plain request must not keep the node from stopping normally.
  EXPECT_EQ(node->Stop(), 0);
}

// Covers a certificate path that does not exist and a key from another pair. The process is
// started directly, since it is expected to exit by itself and never to serve a request.
TEST_F(EsTls, UnreadableOrMismatchedFilesStopStartUp) {
  // A second set of files, needed only for a key that does not belong to files_.server_cert.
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
    // The node must find the problem before it announces its port; otherwise a caller waiting for
    // that line would take it as ready.
    EXPECT_EQ(p->Stdout().find("listening on"), std::string::npos);
  }
  // other is local to this test, so the test removes its files itself.
  RemoveTlsFiles(other);
}

// Elasticsearch 8 out of the box: HTTPS with an authority of its own, the
// elastic user, and API keys made through the API or given as flags.
TEST_F(EsTls, EightStartsSecuredWithItsOwnAuthorityAndApiKeys) {
  // The node writes its authority's certificate to this path at start-up, and the client then
  // reads it to verify the connection.
  const std::string ca = files_.dir + "/http_ca.crt";
  std::string error;
  auto node = testsupport::Server::StartElasticsearch(
      {"--version", "8.15.0", "--password", "s3cret", "--api-key", "fixedid:fixedkey", "--tls-ca-out", ca}, &error);
  ASSERT_TRUE(node) << error;
  EsClient client("https://" + node->HostPort(), ca);
  // The same challenge is expected in two shapes: joined to ApiKey by a comma in the response
  // header, and as a separate array entry in the error body.
  const std::string basic_challenge = "Basic realm=\"security\" charset=\"UTF-8\"";

  // Without credentials: the 401 of the security layer, both challenges,
  // and no product header (that is added past authentication).
  Reply anonymous = client.Get("/");
  ASSERT_EQ(anonymous.code, CURLE_OK) << anonymous.error;
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.headers["www-authenticate"], basic_challenge + ", ApiKey");
  EXPECT_EQ(anonymous.headers.count("x-elastic-product"), 0u);
  EXPECT_EQ(anonymous.Json()["error"]["reason"], "missing authentication credentials for REST request [/]");
  EXPECT_EQ(anonymous.Json()["error"]["header"]["WWW-Authenticate"],
            nlohmann::json::array({basic_challenge, "ApiKey"}));

  RequestOptions elastic = RequestOptions().Auth("elastic", "s3cret");
  Reply root = client.Request("GET", "/", "", elastic);
  EXPECT_EQ(root.status, 200) << root.body;
  // The product header missing from the anonymous answer appears once the request is
  // authenticated.
  EXPECT_EQ(root.headers["x-elastic-product"], "Elasticsearch");

  Reply created = client.Request("POST", "/_security/api_key", R"({"name":"quorvelle"})", elastic);
  ASSERT_EQ(created.status, 200) << created.body;
  nlohmann::json key = created.Json();
  EXPECT_EQ(key["name"], "quorvelle");
  // encoded is the base64 of id:api_key, the form the Authorization header takes, so the first row
  // below can send it as it is.
  EXPECT_EQ(key["encoded"],
            common::Base64Encode(key["id"].get<std::string>() + ":" + key["api_key"].get<std::string>()));
  // The credentials are good here, so the 400 is for the missing name.
  EXPECT_EQ(client.Request("POST", "/_security/api_key", R"({})", elastic).status, 400);

  struct Case {
    const char* what;
    std::string authorization;
    std::string failure;  // additional_unsuccessful_credentials; empty: the key is good
  };
  // The id is known only once the key has been made, so the expected message for the wrong secret
  // is built from it.
  const std::string id = key["id"];
  // The refused rows fail at different points: garbage has no colon and cannot be split, ghost
  // splits but is not a known id, and the wrong secret comes with an id that does exist. Each has
  // its own message.
  const std::vector<Case> cases = {
      {"created key", "ApiKey " + key["encoded"].get<std::string>(), ""},
      {"key from the flag", "ApiKey " + common::Base64Encode("fixedid:fixedkey"), ""},
      {"wrong secret", "ApiKey " + common::Base64Encode(id + ":nope"),
       "API key: invalid credentials for API key [" + id + "]"},
      {"unknown id", "ApiKey " + common::Base64Encode("ghost:fixedkey"),
       "API key: unable to find apikey with id ghost"},
      {"not id:key", "ApiKey " + common::Base64Encode("garbage"), "API key: invalid ApiKey value"},
  };
  for (const Case& c : cases) {
    // Sends only the API key, with no Basic credentials. Posting without an id creates a new
    // document each time, so both good keys give 201.
    Reply r = client.Request("POST", "/secured/_doc", R"({"a":1})",
                             RequestOptions().Header("Authorization: " + c.authorization));
    EXPECT_EQ(r.status, c.failure.empty() ? 201 : 401) << c.what << ": " << r.body;
    if (c.failure.empty()) continue;
    nlohmann::json e = r.Json()["error"];
    EXPECT_EQ(e["type"], "security_exception") << c.what;
    // This reason is the same for every bad key; what went wrong with the key is told only in
    // additional_unsuccessful_credentials.
    EXPECT_EQ(e["reason"],
              "unable to authenticate with provided credentials and anonymous access is not allowed for this request")
        << c.what;
    EXPECT_EQ(e["additional_unsuccessful_credentials"], c.failure) << c.what;
    EXPECT_EQ(r.headers["www-authenticate"], basic_challenge + ", ApiKey") << c.what;
  }
  // A wrong Basic password gets a reason naming the user, not the general one used for API keys.
  Reply wrong_password = client.Request("GET", "/", "", RequestOptions().Auth("elastic", "changeme"));
  EXPECT_EQ(wrong_password.status, 401);
  EXPECT_EQ(wrong_password.Json()["error"]["reason"], "unable to authenticate user [elastic] for REST request [/]");
  EXPECT_EQ(node->Stop(), 0);
}

// Each row sends the same anonymous GET over plain HTTP. For 8.15.0, --http-ssl off removes only
// TLS, so the request arrives but still gets 401, while --security off lets it through with 200.
TEST(EsSecurityDefaults, OnlyEightIsSecuredByDefaultAndSecurityOffOpensIt) {
  struct Case {
    std::vector<std::string> args;
    int status;  // of GET / over plain HTTP without credentials
  };
  const std::vector<Case> cases = {
      {{"--version", "7.17.22"}, 200},
      {{"--version", "7.17.22", "--security", "on"}, 401},
      {{"--version", "8.15.0", "--security", "off"}, 200},
      {{"--version", "8.15.0", "--http-ssl", "off"}, 401},
      {{"--distribution", "opensearch"}, 200},
  };
  for (const Case& c : cases) {
    std::string error;
    auto node = testsupport::Server::StartElasticsearch(c.args, &error);
    ASSERT_TRUE(node) << error;
    EsClient client("http://" + node->HostPort());
    EXPECT_EQ(client.Get("/").status, c.status) << c.args[1] << " " << c.args.back();
  }
}

// The refusal is bare text and not a JSON error, so the body is compared as it stands. The realm
// in the challenge differs from the Elasticsearch one too.
TEST_F(EsNode, OpenSearchSecurityAnswersInItsOwnWords) {
  StartNode({"--distribution", "opensearch", "--user", "admin", "--password", "admin"});
  Reply r = client_->Get("/");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "Unauthorized");
  EXPECT_EQ(r.headers["www-authenticate"], "Basic realm=\"OpenSearch Security\"");
  EXPECT_EQ(client_->Request("GET", "/", "", RequestOptions().Auth("admin", "admin")).status, 200);
}

}  // namespace
}  // namespace testbed_es_test
