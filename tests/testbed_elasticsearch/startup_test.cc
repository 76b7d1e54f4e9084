// Start-up, flags, the root answer per version, HTTP framing and shutdown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/testbed_elasticsearch/node_fixture.h"

namespace testbed_es_test {
namespace {

// Runs the server as a separate process and checks it from outside, over HTTP and by its exit
// code. Tests on EsNode call StartNode first, which sets the node_ and client_ they use. Requests
// an ordinary client would not send, such as broken heads or several requests in one write, go
// through RawExchange on a bare socket instead. Bad flags are tried by launching the binary
// directly, since no node comes up to connect to. Tests that send bad input finish with a plain
// GET, to show that the process still answers.
struct VersionCase {
  std::string version;
  bool build_timestamp;  // 2.x names build_date build_timestamp
  bool cluster_uuid;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of VersionCase.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.version; }

// EsNode already derives from ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class EsRootPerVersion : public EsNode, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(EsRootPerVersion, ReportsTheVersionItWasGiven) {
  const VersionCase& c = GetParam();
  StartNode({"--version", c.version});
  Reply r = client_->Get("/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=UTF-8");
  nlohmann::json j = r.Json();
  EXPECT_EQ(j["version"]["number"], c.version);
  EXPECT_EQ(j["version"].contains("build_timestamp"), c.build_timestamp);
  // Exactly one of the two names may appear, so a node that sent both would fail here.
  EXPECT_EQ(j["version"].contains("build_date"), !c.build_timestamp);
  EXPECT_EQ(j.contains("cluster_uuid"), c.cluster_uuid);
  EXPECT_EQ(j["tagline"], "You Know, for Search");

  Reply head = client_->Request("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
}

INSTANTIATE_TEST_SUITE_P(Versions, EsRootPerVersion,
                         ::testing::Values(VersionCase{"2.4.1", true, false}, VersionCase{"5.6.16", false, true},
                                           VersionCase{"6.8.23", false, true}),
                         [](const auto& test) {
                           std::string name = "v" + test.param.version;
                           // gtest allows only letters, digits and underscores in these names, so
                           // 5.6.16 becomes v5_6_16.
                           for (auto& c : name) c = c == '.' ? '_' : c;
                           return name;
                         });

TEST_F(EsNode, DefaultsToFiveSixSixteen) {
  StartNode();
  EXPECT_EQ(client_->Get("/").Json()["version"]["number"], "5.6.16");
}

TEST_F(EsNode, ExitsZeroOnSigtermEvenWithAnOpenConnection) {
  StartNode();
  ASSERT_EQ(client_->Get("/").status, 200);  // the connection stays open
  EXPECT_EQ(node_->process().Terminate(std::chrono::seconds(5)), 0);
}

TEST(EsFlags, BadFlagsExitTwoWithAMessage) {
  // Covers malformed values, an unknown plugin, a certificate given without a key, an unknown
  // flag, a flag lacking its value, and the form with an equals sign.
  const std::vector<std::vector<std::string>> cases = {
      {"--version", "five"},    {"--port", "http"}, {"--plugins", "frobnicator"},
      {"--tls-cert", "/x.pem"}, {"--no-such-flag"}, {"--port"},
      {"--port=http"}};
  for (const auto& args : cases) {
    std::vector<std::string> argv{testsupport::ElasticsearchBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = testsupport::Process::Start(argv);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Wait(std::chrono::seconds(5)), 2) << args[0];
    EXPECT_TRUE(p->WaitForStderr("testbed-elasticsearch: ", std::chrono::seconds(5))) << args[0];
  }
}

TEST_F(EsNode, KeepsOneConnectionForManyRequests) {
  StartNode();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(client_->Get("/").status, 200);
  EXPECT_EQ(client_->ConnectionsOpened(), 1);
}

TEST_F(EsNode, UnknownPathsAndWrongMethodsGetTheNodesAnswers) {
  // The version is pinned because the answer differs: 5.6.16 gives a plain text 400, while 6.8.23
  // below gives a 405 with a JSON error.
  StartNode({"--version", "5.6.16"});
  Reply r = client_->Get("/_bulk");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "No handler found for uri [/_bulk] and method [GET]");

  auto six = testsupport::Server::StartElasticsearch({"--version", "6.8.23"});
  ASSERT_TRUE(six);
  // client_ still points at the fixture's 5.6.16 node, so the second node needs a client of its
  // own.
  EsClient client("http://" + six->HostPort());
  r = client.Get("/_bulk");
  EXPECT_EQ(r.status, 405);
  EXPECT_NE(r.Json()["error"].get<std::string>().find("Incorrect HTTP method for uri [/_bulk]"), std::string::npos);
}

TEST_F(EsNode, UnknownQueryParametersAreRefusedFromFiveOn) {
  StartNode();
  Reply r = client_->Get("/_cat/indices?format=json&bogus=1");
  EXPECT_EQ(r.status, 400);
  // format is a known parameter here, so the message must name bogus alone.
  EXPECT_EQ(r.Json()["error"]["reason"], "request [/_cat/indices] contains unrecognized parameter: [bogus]");
}

// Sends raw bytes and returns everything the node answers until it closes.
std::string RawExchange(int port, const std::string& bytes) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "connect failed";
  }
  // Bounds each recv to five seconds, so a node that keeps the connection open cannot hang the
  // test.
  timeval timeout{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would kill the test process. The result is dropped because callers judge the answer alone.
  ssize_t ignored = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  (void)ignored;
  std::string out;
  char buf[4096];
  // Ends on 0 when the node closes and on -1 at a timeout or error; what arrived before that is
  // still returned.
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

TEST_F(EsNode, MalformedHttpIsAnsweredAndTheNodeCarriesOn) {
  // The limit of 1000 makes the declared length of 5000 too large. That case sends no body, so the
  // 413 has to come from the head alone.
  StartNode({"--max-content-length", "1000"});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400"},
      {"GET / HTTP/9.9\r\n\r\n", "HTTP/1.1 505"},
      {"POST /_bulk HTTP/1.1\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400"},
      {"POST /_bulk HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", "HTTP/1.1 413"},
      {"POST /_bulk HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400"},
      {"POST /_bulk HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nnope", "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\nNoColonHere\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& [request, answer] : cases) {
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(RawExchange(node_->port(), request).rfind(answer, 0), 0u) << request;
  }
  EXPECT_EQ(client_->Get("/").status, 200);
}

TEST_F(EsNode, AnswersPipelinedRequestsInOrder) {
  StartNode();
  // The first head ends in bare line feeds; the second's body holds a blank
  // line, which must not end that head early.
  std::string three =
      "GET /nope/t/1 HTTP/1.1\nHost: x\n\n"
      "PUT /x/t/1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 4\r\n\r\n{}\n\n"
      "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  // The last request asks for the connection to be closed, so RawExchange returns at once and does
  // not sit out its receive timeout.
  std::string out = RawExchange(node_->port(), three);
  size_t first = out.find("HTTP/1.1 404");
  size_t second = out.find("HTTP/1.1 201");
  size_t third = out.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  ASSERT_NE(third, std::string::npos) << out;
  // The three statuses differ, so their positions in the output show the order of the answers.
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST_F(EsNode, ExpectContinueGetsAnInterimAnswer) {
  StartNode();
  std::string body = "{\"index\":{\"_index\":\"a\",\"_type\":\"t\",\"_id\":\"1\"}}\n{}\n";
  Reply r = client_->Request("POST", "/_bulk", body, RequestOptions().Header("Expect: 100-continue"));
  EXPECT_EQ(r.status, 200) << r.body;
  // The count proves that the body arrived after the interim answer and was indexed.
  EXPECT_EQ(Count("a"), 1);
}

TEST_F(EsNode, HostileInputsGetErrorsNotCrashes) {
  StartNode();
  std::string deep_doc = std::string(5000, '[') + std::string(5000, ']');
  // 300 nested objects around a 1, with every brace closed: well-formed JSON whose only oddity is
  // its depth.
  std::string deep_object;
  for (int i = 0; i < 300; ++i) deep_object += "{\"a\":";
  deep_object += "1" + std::string(300, '}');
  struct Case {
    const char* method;
    std::string path, body;
    int status;
  };
  // Numbers without digits or beyond their range (1e400 overflows a double, 18446744073709551615 a
  // signed 64-bit integer), deep nesting, bytes that are not UTF-8 and a broken percent escape.
  const std::vector<Case> cases = {
      {"PUT", "/d/t/1?version=-", "{}", 400},
      {"PUT", "/d/t/1?version=99999999999999999999", "{}", 400},
      {"POST", "/d/_search?size=-", "", 400},
      {"POST", "/_search", R"({"size":1e400})", 400},
      {"POST", "/_search", R"({"size":18446744073709551615})", 400},
      {"POST", "/_bulk", deep_doc + "\n", 400},
      {"PUT", "/d/t/2", deep_object, 400},
      {"PUT", "/deep", "{\"mappings\":{\"t\":" + deep_object + "}}", 400},
      {"PUT", "/d/t/3", "\xff\xfe{}", 400},
      {"POST", "/_testbed/faults/respond", deep_doc, 400},
      {"GET", "/d%zz/t/1", "", 400},
  };
  for (const Case& c : cases) {
    Reply r = client_->Request(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body.substr(0, 300);
  }
  // Inside a bulk request the same document fails only its own item: Bulk expects status 200 for
  // the whole, and the 400 is in the item.
  nlohmann::json item = Bulk(IndexLine("d", "t", "4", deep_object))["items"][0]["index"];
  EXPECT_EQ(item["status"], 400);
  EXPECT_EQ(client_->Get("/").status, 200);
}

}  // namespace
}  // namespace testbed_es_test

namespace testbed_es_test {
namespace {

TEST_F(EsNode, BodiesNeedAKnownContentTypeFromSixOn) {
  const std::string bulk = "{\"index\":{\"_index\":\"t\",\"_type\":\"doc\",\"_id\":\"1\"}}\n{\"a\":1}\n";
  struct Case {
    const char* version;
    const char* content_type;  // as sent; "Content-Type:" sends none
    int status;
    const char* error;
  } cases[] = {
      {"6.8.23", "Content-Type:", 406, "Content-Type header [] is not supported"},
      {"6.8.23", "Content-Type: application/x-www-form-urlencoded", 406,
       "Content-Type header [application/x-www-form-urlencoded] is not supported"},
      {"6.8.23", "Content-Type: application/x-ndjson", 200, nullptr},
      {"6.8.23", "Content-Type: application/json; charset=UTF-8", 200, nullptr},
      {"5.6.16", "Content-Type:", 200, nullptr},
  };
  for (const Case& c : cases) {
    // Each case replaces the node and client of the one before, so no index carries over.
    StartNode({"--version", c.version});
    RequestOptions options;
    options.headers.push_back(c.content_type);
    Reply r = client_->Request("POST", "/_bulk", bulk, options);
    EXPECT_EQ(r.status, c.status) << c.version << " " << c.content_type;
    // A null error marks the cases that succeed, which have no message to compare.
    if (c.error) {
      EXPECT_EQ(r.Json()["error"], c.error) << c.content_type;
    }
  }
}

}  // namespace
}  // namespace testbed_es_test
