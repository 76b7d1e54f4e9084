#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>

#include "quorvelle/connections/elastic.h"
#include "quorvelle/connections/elastic_setup.h"
#include "quorvelle/connections/gzip.h"
#include "quorvelle/connections/http_transport.h"
#include "tests/connections/canned_http_server.h"
#include "tests/connections/log_capture.h"

namespace {

using conntest::CannedAnswer;
using conntest::CannedHttpServer;
using conntest::RecordedRequest;
using quorvelle::ElasticAnswer;
using quorvelle::ElasticConnection;

void PointAt(const CannedHttpServer& server, ElasticConnection* conn) {
  conn->Domain = "127.0.0.1";
  conn->Port = std::to_string(server.port());
}

struct Traced {
  std::string method, url, body;
};

TEST(ElasticRequestTest, HeadersAndBodyFramingFollowTheGzipFlag) {
  CannedHttpServer server;
  ElasticConnection conn;
  PointAt(server, &conn);
  const std::string text = "{\"index\":{}}\n{\"a\":1}\n";

  ASSERT_TRUE(conn.Request("GET", "/").error.ok());
  ASSERT_TRUE(conn.Request("POST", "/_bulk", {}, text).error.ok());
  conn.Gzip = true;
  ASSERT_TRUE(conn.Request("POST", "/_bulk", {}, text).error.ok());
  ASSERT_TRUE(conn.Request("GET", "/x").error.ok());

  std::vector<RecordedRequest> got = server.Requests();
  ASSERT_EQ(got.size(), 4u);
  for (const auto& r : got) {
    EXPECT_EQ(r.Header("accept"), "application/json") << r.target;
    EXPECT_EQ(r.Header("user-agent"), "elasticSearch/0.0.2 (linux-amd64)") << r.target;
    EXPECT_FALSE(r.Has("authorization")) << r.target;
  }
  // Only bodies declare their type; Elasticsearch 6 refuses them otherwise.
  EXPECT_FALSE(got[0].Has("content-type"));
  EXPECT_FALSE(got[3].Has("content-type"));
  EXPECT_EQ(got[1].Header("content-type"), "application/json");
  EXPECT_EQ(got[2].Header("content-type"), "application/json");
  // Requests without a body never carry the gzip headers.
  for (const RecordedRequest* r : {&got[0], &got[3]}) {
    EXPECT_TRUE(r->body.empty());
    EXPECT_FALSE(r->Has("content-encoding"));
    EXPECT_FALSE(r->Has("accept-charset"));
  }
  // Plain body: streamed in chunks, no length declared in advance.
  EXPECT_TRUE(got[1].chunked);
  EXPECT_FALSE(got[1].Has("content-length"));
  EXPECT_FALSE(got[1].Has("content-encoding"));
  EXPECT_EQ(got[1].body, text);
  // Gzip body: compressed, its compressed length declared.
  EXPECT_FALSE(got[2].chunked);
  EXPECT_EQ(got[2].Header("content-encoding"), "gzip");
  EXPECT_EQ(got[2].Header("accept-charset"), "utf-8");
  EXPECT_EQ(got[2].Header("content-length"), std::to_string(got[2].body.size()));
  quorvelle::GunzipResult plain = quorvelle::GzipDecompress(got[2].body);
  ASSERT_EQ(plain.outcome, quorvelle::GunzipResult::Outcome::kOk);
  EXPECT_EQ(plain.data, text);
  // Kept alive: one connection served all four.
  EXPECT_EQ(server.Connections(), 1);
}

// curl writes a small body with the headers and reads a large one out in
// pieces; both must arrive whole, chunked, with no length declared, on the
// one kept-alive connection. An empty view (its data a null pointer) must
// not make curl read the body from elsewhere.
TEST(ElasticRequestTest, PlainBodiesOfEverySizeArriveWholeAndChunked) {
  CannedHttpServer server;
  ElasticConnection conn;
  PointAt(server, &conn);
  std::string large(3 << 20, 'x');
  for (size_t i = 0; i < large.size(); i += 997) large[i] = '\n';
  const std::vector<std::pair<const char*, std::string>> bodies = {
      {"one byte", "{"},
      {"just under 64 KiB", large.substr(0, (64 << 10) - 1)},
      {"64 KiB", large.substr(0, 64 << 10)},
      {"3 MiB", large},
  };
  ASSERT_TRUE(conn.Request("POST", "/_bulk", {}, std::string_view()).error.ok());
  for (const auto& [name, body] : bodies) ASSERT_TRUE(conn.Request("POST", "/_bulk", {}, body).error.ok()) << name;

  std::vector<RecordedRequest> got = server.Requests();
  ASSERT_EQ(got.size(), bodies.size() + 1);
  EXPECT_TRUE(got[0].chunked);
  EXPECT_EQ(got[0].body, "");
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE(bodies[i].first);
    EXPECT_TRUE(got[i + 1].chunked);
    EXPECT_FALSE(got[i + 1].Has("content-length"));
    EXPECT_EQ(got[i + 1].body.size(), bodies[i].second.size());
    EXPECT_TRUE(got[i + 1].body == bodies[i].second);
  }
  EXPECT_EQ(server.Connections(), 1);
}

// A transfer handle keeps the options of the kind of request it last made
// and is set up only for what differs: a request of the same kind must
// still carry its own target and body, and one of another kind (or after
// the connection's settings changed) nothing of the one before.
TEST(ElasticRequestTest, EachRequestCarriesOnlyItsOwnMethodHeadersAndBody) {
  CannedHttpServer server;
  ElasticConnection conn;
  PointAt(server, &conn);
  struct Sent {
    const char* method;
    const char* path;
    std::optional<std::string> body;
    const char* api_key = nullptr;  // set on the connection before the request
  };
  const std::vector<Sent> sent = {
      {"POST", "/_bulk", "{\"a\":1}\n"},
      {"POST", "/_bulk", "{\"b\":2}\n"},
      {"HEAD", "/i", std::nullopt},
      {"HEAD", "/j", std::nullopt},
      {"GET", "/k", std::nullopt},
      {"POST", "/_bulk", std::string()},
      {"POST", "/_refresh", std::nullopt},
      {"PUT", "/i/t/1", "{\"c\":3}"},
      {"POST", "/_bulk", "{\"d\":4}\n"},
      {"POST", "/_bulk", "{\"e\":5}\n", "k1"},
      {"GET", "/k", std::nullopt, "k2"},
      {"GET", "/k", std::nullopt, ""},
  };
  for (const Sent& s : sent) {
    if (s.api_key) conn.ApiKey = s.api_key;
    ElasticAnswer answer = s.body ? conn.Request(s.method, s.path, {}, *s.body) : conn.Request(s.method, s.path);
    ASSERT_TRUE(answer.error.ok()) << s.method << " " << s.path << ": " << answer.error.message();
  }
  std::vector<RecordedRequest> got = server.Requests();
  ASSERT_EQ(got.size(), sent.size());
  std::string api_key;
  for (size_t i = 0; i < sent.size(); ++i) {
    const Sent& s = sent[i];
    const RecordedRequest& r = got[i];
    SCOPED_TRACE(std::to_string(i) + ": " + s.method + " " + s.path);
    if (s.api_key) api_key = s.api_key;
    EXPECT_EQ(r.method, s.method);
    EXPECT_EQ(r.target, s.path);
    EXPECT_EQ(r.body, s.body.value_or(""));
    EXPECT_EQ(r.chunked, s.body.has_value());
    EXPECT_EQ(r.Has("content-type"), s.body.has_value());
    EXPECT_EQ(r.Header("authorization"), api_key.empty() ? "" : "ApiKey " + api_key);
    EXPECT_EQ(r.Header("accept"), "application/json");
  }
  EXPECT_EQ(got[6].Header("content-length"), "0");
  EXPECT_EQ(server.Connections(), 1);
}

TEST(ElasticRequestTest, MethodsPathsAndQueries) {
  CannedHttpServer server;
  ElasticConnection conn;
  PointAt(server, &conn);
  std::vector<Traced> traced;
  conn.Tracer = [&](const std::string& m, const std::string& u, std::string_view b) {
    traced.push_back({m, u, std::string(b)});
  };
  ASSERT_TRUE(conn.Request("PUT", "/db.c", {}, "{\"settings\":{}}").error.ok());
  ASSERT_TRUE(conn.Request("DELETE", "/db.c").error.ok());
  ASSERT_TRUE(conn.Request("POST", "/_refresh").error.ok());
  ASSERT_TRUE(conn.Request("PUT", "/i/t/1", {{"pipeline", "attach ment"}, {"x", "a&b=c"}}, "{}").error.ok());

  std::vector<RecordedRequest> got = server.Requests();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].body, "{\"settings\":{}}");
  EXPECT_EQ(got[1].method, "DELETE");
  EXPECT_EQ(got[1].target, "/db.c");
  EXPECT_EQ(got[2].method, "POST");
  EXPECT_EQ(got[2].Header("content-length"), "0");
  EXPECT_EQ(got[3].target, "/i/t/1?pipeline=attach+ment&x=a%26b%3Dc");

  ASSERT_EQ(traced.size(), 4u);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  EXPECT_EQ(traced[0].method, "PUT");
  EXPECT_EQ(traced[0].url, base + "/db.c");
  EXPECT_EQ(traced[0].body, "{\"settings\":{}}");
  EXPECT_EQ(traced[1].body, "");
  EXPECT_EQ(traced[3].url, base + "/i/t/1?pipeline=attach+ment&x=a%26b%3Dc");
}

TEST(ElasticRequestTest, BasicAuthOnEveryRequestButNotInTheTracedAddress) {
  CannedHttpServer server;
  ElasticConnection conn;
  PointAt(server, &conn);
  conn.User = "elastic";
  conn.Password = "s3cret";
  std::vector<Traced> traced;
  conn.Tracer = [&](const std::string& m, const std::string& u, std::string_view b) {
    traced.push_back({m, u, std::string(b)});
  };
  conn.Request("GET", "/");
  conn.Request("POST", "/_bulk", {}, "x\n");
  conn.Exists("/index");
  (void)conn.DeleteIndex("index");
  std::vector<RecordedRequest> got = server.Requests();
  ASSERT_EQ(got.size(), 4u);
  for (const auto& r : got) EXPECT_EQ(r.Header("authorization"), "Basic ZWxhc3RpYzpzM2NyZXQ=") << r.method;
  ASSERT_EQ(traced.size(), 3u) << "the existence check is not traced";
  for (const auto& t : traced) {
    EXPECT_EQ(t.url.find("elastic"), std::string::npos) << t.url;
    EXPECT_EQ(t.url.find("s3cret"), std::string::npos) << t.url;
  }
}

TEST(ElasticRequestTest, AnswersBecomeResultsOrErrors) {
  const auto when = std::chrono::system_clock::now();
  const std::string stamp = "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} [+-]\\d{4} \\S+";
  struct Case {
    int status;
    const char* type;
    const char* body;
    const char* error;  // regex; null for success
  } cases[] = {
      {200, "application/json", "{}", nullptr},
      {201, "application/json", "not even json", nullptr},
      {304, "text/plain", "", nullptr},
      {404, "application/json", "{\"error\":\"x\",\"status\":404}", "record not found"},
      {404, "text/html", "", "record not found"},
      {503, "text/plain", "down for maintenance", "Service Unavailable"},
      {500, "", "", "Internal Server Error"},
      {305, "text/plain", "", "Use Proxy"},
      {599, "text/plain", "", "HTTP status 599"},
      {400, "application/json; charset=UTF-8", "{\"error\":\"bad thing\",\"status\":400}",
       "^STAMP: Error \\[bad thing\\] Status \\[400\\] \\[400\\]$"},
      {400, "Application/JSON", "{\"error\":{\"type\":\"x_exception\",\"reason\":\"r\"},\"status\":400}",
       "^STAMP: Error \\[\\{ \"type\" : \"x_exception\", \"reason\" : \"r\" \\}\\] Status \\[400\\] \\[400\\]$"},
      {500, "application/json", "{\"error\":\"e\"}", "^STAMP: Error \\[e\\] Status \\[500\\] \\[500\\]$"},
      {500, "application/json", "{\"acknowledged\":false}",
       "^STAMP: Error \\[\\{\"acknowledged\":false\\}\\] Status \\[500\\] \\[500\\]$"},
      {502, "application/json", "<html>", "^Json response unmarshal error: \\[.+\\], response content: \\[<html>\\]$"},
  };
  for (const auto& c : cases) {
    common::Status error = quorvelle::ElasticAnswerError(c.status, c.type, c.body, when);
    if (!c.error) {
      EXPECT_TRUE(error.ok()) << c.status << ": " << error.message();
      continue;
    }
    ASSERT_FALSE(error.ok()) << c.status << " " << c.body;
    std::string pattern = std::regex_replace(std::string(c.error), std::regex("STAMP"), stamp);
    EXPECT_TRUE(std::regex_search(error.message(), std::regex(pattern))) << error.message();
  }
}

TEST(ElasticRequestTest, ErrorStatusesComeBackWithTheirBodyAndDoNotSetTheHostAside) {
  CannedHttpServer server([](const RecordedRequest& r) {
    if (r.target == "/missing") return CannedAnswer{404, "application/json", "{\"found\":false}"};
    return CannedAnswer{503, "text/plain; charset=utf-8", "busy"};
  });
  ElasticConnection conn;
  PointAt(server, &conn);
  ElasticAnswer missing = conn.Request("GET", "/missing");
  EXPECT_TRUE(missing.answered);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.error.message(), "record not found");
  ElasticAnswer busy = conn.Request("GET", "/busy");
  EXPECT_EQ(busy.error.message(), "Service Unavailable");
  EXPECT_EQ(busy.body, "busy");
  EXPECT_FALSE(conn.hosts().failed(0));
}

TEST(ElasticRequestTest, NoAnswerIsTheTransferErrorAndSetsTheHostAside) {
  ElasticConnection conn;
  conn.Domain = "127.0.0.1";
  conn.Port = std::to_string(conntest::RefusingPort());
  ElasticAnswer answer = conn.Request("GET", "/");
  EXPECT_FALSE(answer.answered);
  ASSERT_FALSE(answer.error.ok());
  EXPECT_EQ(answer.error.message().rfind("GET http://127.0.0.1:" + conn.Port + "/: ", 0), 0u) << answer.error.message();
  EXPECT_TRUE(conn.hosts().failed(0));
  EXPECT_FALSE(conn.Exists("/"));
}

// Handles are told there is no proxy only when the environment names none:
// a proxy named there still carries every request.
TEST(ElasticRequestTest, AProxyInTheEnvironmentCarriesTheRequests) {
  CannedHttpServer proxy;
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"http_proxy", "no_proxy", "NO_PROXY"}) {
    const char* value = getenv(name);
    saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
  }
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  ElasticConnection conn;
  conn.Domain = "127.0.0.1";
  conn.Port = std::to_string(conntest::RefusingPort());
  ElasticAnswer answer = conn.Request("POST", "/_bulk", {}, std::string_view("{}\n"));
  ElasticAnswer again = conn.Request("POST", "/_bulk", {}, std::string_view("{}\n"));
  for (const Saved& s : saved) {
    if (s.value)
      setenv(s.name, s.value->c_str(), 1);
    else
      unsetenv(s.name);
  }
  EXPECT_TRUE(answer.error.ok()) << answer.error.message();
  EXPECT_TRUE(again.error.ok()) << again.error.message();
  std::vector<RecordedRequest> seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const RecordedRequest& request : seen)
    EXPECT_EQ(request.target, "http://127.0.0.1:" + conn.Port + "/_bulk");
}

TEST(ElasticRequestTest, AnAnswerThatNeverComesTimesOut) {
  CannedHttpServer server([](const RecordedRequest&) {
    CannedAnswer hold;
    hold.never_answer = true;
    return hold;
  });
  ElasticConnection conn;
  PointAt(server, &conn);
  conn.AnswerTimeout = std::chrono::seconds(1);
  auto started = std::chrono::steady_clock::now();
  ElasticAnswer answer = conn.Request("GET", "/");
  EXPECT_FALSE(answer.answered);
  EXPECT_FALSE(answer.error.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// The host pool weighs hosts by how long their answers take, so each
// answer's time must reach it as it was, not as nothing.
TEST(ElasticRequestTest, TheHostPoolLearnsHowLongAnAnswerTook) {
  CannedHttpServer server([](const RecordedRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    return CannedAnswer{};
  });
  ElasticConnection conn;
  PointAt(server, &conn);
  ASSERT_TRUE(conn.Request("POST", "/_bulk", {}, std::string_view("{}\n")).error.ok());
  EXPECT_GE(conn.hosts().weighted_mean_ms(0), 40.0);
  EXPECT_LT(conn.hosts().weighted_mean_ms(0), 20000.0);
}

TEST(ElasticRequestTest, HostEntriesBringTheirOwnPort) {
  CannedHttpServer server;
  ElasticConnection bare;
  bare.Hosts = {"127.0.0.1"};
  bare.Port = std::to_string(server.port());
  EXPECT_TRUE(bare.Request("GET", "/").error.ok());

  ElasticConnection with_port;
  with_port.Hosts = {server.HostPort()};
  with_port.Port = "1";
  std::string url;
  with_port.Tracer = [&](const std::string&, const std::string& u, std::string_view) { url = u; };
  EXPECT_TRUE(with_port.Request("GET", "/").error.ok());
  EXPECT_EQ(url, "http://" + server.HostPort() + "/");
  EXPECT_EQ(server.Requests().size(), 2u);
}

// What a request addresses for each host-list entry; a bare IPv6 address
// gets the brackets a URL needs, or the request would name another host.
TEST(ElasticRequestTest, HostEntriesSplitIntoTheAddressARequestReaches) {
  const struct {
    const char* entry;
    const char* host;
    const char* port;
  } cases[] = {
      {"es1", "es1", "9200"},     {"es1:9201", "es1", "9201"}, {"[::1]:9201", "[::1]", "9201"},
      {"[::1]", "[::1]", "9200"}, {"::1", "[::1]", "9200"},    {"fe80::1:2", "[fe80::1:2]", "9200"},
      {"::", "[::]", "9200"},  // found by fuzzing: the URL was "http://:::9200/"
  };
  for (const auto& c : cases) {
    auto [host, port] = quorvelle::SplitHostEntry(c.entry, "9200");
    EXPECT_EQ(host, c.host) << c.entry;
    EXPECT_EQ(port, c.port) << c.entry;
  }
}

TEST(ElasticRequestTest, ExistsAndDeleteIndex) {
  CannedHttpServer server([](const RecordedRequest& r) {
    if (r.target == "/present") return CannedAnswer{200, "application/json", ""};
    if (r.target == "/garbled") return CannedAnswer{200, "application/json", "ok!"};
    if (r.target == "/gone") return CannedAnswer{404, "application/json", "{}"};
    return CannedAnswer{200, "application/json", "{\"acknowledged\":true}"};
  });
  ElasticConnection conn;
  PointAt(server, &conn);
  int traced = 0;
  conn.Tracer = [&](const std::string&, const std::string&, std::string_view) { ++traced; };
  EXPECT_TRUE(conn.Exists("/present"));
  EXPECT_FALSE(conn.Exists("/gone"));
  EXPECT_EQ(traced, 0);

  EXPECT_TRUE(conn.DeleteIndex("db.*").error.ok());
  EXPECT_TRUE(conn.DeleteIndex("we ird/name").error.ok());
  EXPECT_EQ(conn.DeleteIndex("gone").error.message(), "record not found");
  common::Status garbled = conn.DeleteIndex("garbled").error;
  ASSERT_FALSE(garbled.ok());
  EXPECT_EQ(garbled.message().rfind("Json response unmarshal error: [", 0), 0u) << garbled.message();
  std::vector<RecordedRequest> got = server.Requests();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].method, "HEAD");
  EXPECT_EQ(got[2].method, "DELETE");
  EXPECT_EQ(got[2].target, "/db.*");
  EXPECT_EQ(got[3].target, "/we%20ird%2Fname");
}

TEST(ElasticRequestTest, EscapePathSegment) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"db.coll", "db.coll"},
      {"db.*", "db.*"},
      {"a*b", "a%2Ab"},
      {"a**", "a%2A*"},
      {"*", "*"},
      {"a/b c?d#e%f", "a%2Fb%20c%3Fd%23e%25f"},
      {"x,y;z", "x%2Cy%3Bz"},
      {"k:v@h=$&+", "k%3Av%40h%3D%24%26%2B"},
      {"~_-.", "~_-."},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(quorvelle::EscapePathSegment(c.in), c.out) << c.in;
}

TEST(ElasticSetupTest, ConnectionFieldsFromTheUrl) {
  struct Case {
    const char* url;
    const char* protocol;
    const char* domain;
    const char* port;
    const char* user;
    const char* password;
  } cases[] = {
      {"https://bob:pa%3Ass@es.example:9443/some/path?q=1#f", "https", "es.example", "9443", "bob", "pa:ss"},
      {"http://es.example/", "http", "es.example", "9200", "", ""},
      {"HTTP://es.example:9201", "http", "es.example", "9201", "", ""},
      {"http://alice@es.example", "http", "es.example", "9200", "alice", ""},
      {"http://[::1]:9250/", "http", "[::1]", "9250", "", ""},
      // Not URLs: every field keeps its initial value.
      {"es.example:9200", "http", "127.0.0.1", "9200", "", ""},
      {"http://es.example:port/", "http", "127.0.0.1", "9200", "", ""},
      {"http://u:%zz@es.example/", "http", "127.0.0.1", "9200", "", ""},
      {"http://es example/", "http", "127.0.0.1", "9200", "", ""},
      {"://es.example/", "http", "127.0.0.1", "9200", "", ""},
  };
  for (const auto& c : cases) {
    ElasticConnection conn;
    quorvelle::ElasticSettings settings;
    settings.url = c.url;
    quorvelle::ConfigureElasticConnection(settings, &conn);
    EXPECT_EQ(conn.Protocol, c.protocol) << c.url;
    EXPECT_EQ(conn.Domain, c.domain) << c.url;
    EXPECT_EQ(conn.Port, c.port) << c.url;
    EXPECT_EQ(conn.User, c.user) << c.url;
    EXPECT_EQ(conn.Password, c.password) << c.url;
  }

  ElasticConnection conn;
  quorvelle::ElasticSettings settings;
  settings.hosts = {"es1:9201", "es2"};
  settings.gzip = true;
  settings.verbose = true;
  quorvelle::ConfigureElasticConnection(settings, &conn);
  EXPECT_EQ(conn.Hosts, settings.hosts);
  EXPECT_TRUE(conn.Gzip);
  EXPECT_TRUE(static_cast<bool>(conn.Tracer));
  EXPECT_EQ(quorvelle::ElasticHostForMessage(conn), "es1:9201");
  ElasticConnection quiet;
  quorvelle::ConfigureElasticConnection(quorvelle::ElasticSettings{}, &quiet);
  EXPECT_FALSE(static_cast<bool>(quiet.Tracer));
  EXPECT_EQ(quorvelle::ElasticHostForMessage(quiet), "127.0.0.1");
}

TEST(ElasticSetupTest, VersionProbe) {
  std::string root;
  CannedHttpServer server([&](const RecordedRequest&) { return CannedAnswer{200, "application/json", root}; });
  struct Case {
    std::string body;
    std::optional<std::string> error;  // prefix
    int64_t major;
  } cases[] = {
      {R"({"version":{"number":"5.1.2"},"tagline":"You Know, for Search"})", std::nullopt, 5},
      {R"({"version":{"number":"2.4.1"}})", std::nullopt, 2},
      {R"({"version":{"number":"10"}})", std::nullopt, 10},
      {R"({"version":{"number":"abc"}})", std::nullopt, 0},
      {R"({"version":{"number":".5"}})", std::nullopt, 0},
      {R"({})", "Unable to determine elasticsearch version", 0},
      {R"({"version":{"build_hash":"x"}})", "Unable to determine elasticsearch version", 0},
      {R"({"version":{"number":""}})", "Unable to determine elasticsearch version", 0},
      {R"({"version":{"number":5}})", "Unable to determine elasticsearch version", 0},
      {R"({"version":"5.1.2"})", "Unable to determine elasticsearch version", 0},
      {R"([1,2])", "", 0},
      {R"(not json)", "", 0},
  };
  for (const auto& c : cases) {
    root = c.body;
    ElasticConnection conn;
    PointAt(server, &conn);
    conntest::LogCapture logs;
    common::Result<quorvelle::ElasticVersion> probed = quorvelle::ProbeElasticVersion(conn, true);
    if (c.error) {
      ASSERT_FALSE(probed.ok()) << c.body;
      EXPECT_EQ(probed.status().message().rfind(*c.error, 0), 0u) << c.body << " -> " << probed.status().message();
      EXPECT_TRUE(logs.InfoLines().empty()) << c.body;
    } else {
      EXPECT_TRUE(probed.ok()) << c.body << " -> " << probed.status().message();
      EXPECT_EQ(probed.ok() ? probed->major.value_or(0) : -1, c.major) << c.body;
      std::vector<std::string> lines = logs.InfoLines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("Successfully connected to elasticsearch version ", 0), 0u) << lines[0];
    }
  }
  // Quiet without verbose mode.
  root = R"({"version":{"number":"6.8.0"}})";
  ElasticConnection conn;
  PointAt(server, &conn);
  conntest::LogCapture logs;
  common::Result<quorvelle::ElasticVersion> probed = quorvelle::ProbeElasticVersion(conn, false);
  EXPECT_TRUE(probed.ok());
  EXPECT_EQ(probed.ok() ? probed->major.value_or(0) : -1, 6);
  EXPECT_TRUE(logs.InfoLines().empty());
}

TEST(HttpTransportTest, PemFileErrorsAndRoots) {
  EXPECT_TRUE(quorvelle::ConfigHttpTransport("").ok());
  EXPECT_FALSE(quorvelle::HttpTrustedRoots());
  common::Status error = quorvelle::ConfigHttpTransport("/nonexistent/es-ca.pem");
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.message(), "open /nonexistent/es-ca.pem: No such file or directory");
  EXPECT_FALSE(quorvelle::HttpTrustedRoots());
}

}  // namespace
