// The curl command, a client that shares no code with the project, against
// the stand-in's newest flavours: HTTPS with its own authority, API keys,
// the typeless API, and the refusal of a type.
#include <unistd.h>

#include <cstdlib>

#include "tests/testbed_elasticsearch/node_fixture.h"
#include "tests/testbed_elasticsearch/tls_files.h"

namespace testbed_es_test {
namespace {

// The curl program on PATH; empty when there is none.
std::string FindCurl() {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // The bound is <= so that an empty last entry is still tried. With "/bin:" the colon at 4 moves
  // start to 5, which equals size(), and substr(5) gives "" instead of throwing.
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty PATH entry means the current directory, by POSIX convention.
    std::string candidate = (dir.empty() ? "." : dir) + "/curl";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

struct CurlAnswer {
  // Stays -1 when the process could not be started, so a check for exit 0 fails.
  int exit = -1;
  int status = 0;
  nlohmann::json body;
};

// Runs curl with `args`; the body and the status come from its output
// ("-w" puts the status on a line of its own after the body).
CurlAnswer RunCurl(const std::string& curl, std::vector<std::string> args) {
  // The newline in front of the status separates it even from a body that has no final newline.
  std::vector<std::string> argv = {curl, "-s", "-S", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  CurlAnswer answer;
  auto p = testsupport::Process::Start(argv);
  if (!p) return answer;
  answer.exit = p->Wait(std::chrono::seconds(20));
  std::string out = p->Stdout();
  // Searching from the end leaves newlines inside the body alone; only the one before the status
  // splits the output.
  size_t last = out.rfind('\n');
  if (last == std::string::npos) return answer;
  // When no HTTP answer came, curl prints 000, which becomes 0 here.
  answer.status = atoi(out.c_str() + last + 1);
  answer.body = nlohmann::json::parse(out.substr(0, last), nullptr, false);
  return answer;
}

class EsCurl : public EsTls {
 protected:
  void SetUp() override {
    EsTls::SetUp();
    curl_ = FindCurl();
    // Skipping inside SetUp keeps the test body from running, so the tests may take curl_ as set.
    if (curl_.empty()) GTEST_SKIP() << "no curl on PATH";
  }
  std::string curl_;
};

TEST_F(EsCurl, EightWithItsOwnAuthorityAndAnApiKey) {
  // The same path goes to the node as --tls-ca-out and to curl as --cacert, so the node has to
  // start before the first curl call.
  const std::string ca = files_.dir + "/http_ca.crt";
  std::string error;
  auto node = testsupport::Server::StartElasticsearch({"--version", "8.15.0", "--tls-ca-out", ca}, &error);
  ASSERT_TRUE(node) << error;
  // curl also checks the host in the URL against the names in the certificate, so the host is part
  // of what is tested.
  const std::string base = "https://localhost:" + std::to_string(node->port());

  CurlAnswer key = RunCurl(curl_, {"--cacert", ca, "-u", "elastic:changeme", "-H", "Content-Type: application/json",
                                   "-d", R"({"name":"curl"})", base + "/_security/api_key"});
  ASSERT_EQ(key.exit, 0);
  ASSERT_EQ(key.status, 200) << key.body;
  // The encoded field goes into the header as it stands. The calls that use it carry no -u, so
  // they pass on the key alone.
  const std::string authorization = "Authorization: ApiKey " + key.body["encoded"].get<std::string>();

  CurlAnswer bulk =
      RunCurl(curl_, {"--cacert", ca, "-H", authorization, "-H", "Content-Type: application/x-ndjson", "--data-binary",
                      "{\"index\":{\"_index\":\"c\",\"_id\":\"1\"}}\n{\"a\":1}\n", base + "/_bulk?refresh=true"});
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  EXPECT_EQ(bulk.body["errors"], false);
  EXPECT_FALSE(bulk.body["items"][0]["index"].contains("_type"));

  CurlAnswer got = RunCurl(curl_, {"--cacert", ca, "-H", authorization, base + "/c/_doc/1"});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body["_source"], nlohmann::json({{"a", 1}}));

  CurlAnswer bad = RunCurl(curl_, {"--cacert", ca, "-H", "Authorization: ApiKey Z2hvc3Q6a2V5", base + "/"});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body["error"]["type"], "security_exception");

  // Without the authority curl refuses the certificate.
  EXPECT_NE(RunCurl(curl_, {"-u", "elastic:changeme", base + "/"}).exit, 0);
}

TEST_F(EsCurl, OpenSearchTwoRefusesATypeForTheWholeRequest) {
  std::string error;
  auto node = testsupport::Server::StartElasticsearch({"--distribution", "opensearch", "--version", "2.11.0"}, &error);
  ASSERT_TRUE(node) << error;
  const std::string base = "http://" + node->HostPort();
  CurlAnswer root = RunCurl(curl_, {base + "/"});
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.body["version"]["distribution"], "opensearch");
  CurlAnswer bulk =
      RunCurl(curl_, {"-H", "Content-Type: application/x-ndjson", "--data-binary",
                      "{\"index\":{\"_index\":\"c\",\"_type\":\"t\",\"_id\":\"1\"}}\n{\"a\":1}\n", base + "/_bulk"});
  // A failure of one item would come back inside a 200 answer with errors set; 400 means that the
  // request as a whole was refused.
  EXPECT_EQ(bulk.status, 400);
  EXPECT_EQ(bulk.body["error"]["reason"], "Action/metadata line [1] contains an unknown parameter [_type]");
}

}  // namespace
}  // namespace testbed_es_test
