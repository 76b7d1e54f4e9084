// A real Prometheus server, started on a loopback port with a one-second
// scrape interval, scrapes the daemon while it replicates; its query API
// must then hold the lag and an indexed-actions counter equal to the
// documents written.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/operations/ops_fixture.h"

namespace opstest {
namespace {

// Raise to size a run; the count check holds at any size.
constexpr int kDocuments = 2000;

// A directory of the test's own, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/quorvelle-prometheus-XXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  close(fd);
  return port;
}

std::string Encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The value of the first series an instant query answers, "" for none.
std::string QueryValue(HttpClient& prometheus, const std::string& query) {
  const testsupport::Json answer = prometheus.Send("GET", "/api/v1/query?query=" + Encoded(query)).json();
  if (!answer.is_object() || answer.value("status", "") != "success") return "";
  const auto& result = answer["data"]["result"];
  if (!result.is_array() || result.empty()) return "";
  return result[0]["value"][1].get<std::string>();
}

using PrometheusTest = OpsTest;

TEST_F(PrometheusTest, ItsQueriesSeeTheLagAndEveryIndexedDocument) {
  const std::string binary = testsupport::FindOnPath("prometheus");
  if (binary.empty()) GTEST_SKIP() << "prometheus is not installed (scripts/setup installs it)";
  auto daemon = StartOpsDaemon();
  ASSERT_TRUE(daemon);

  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string config = dir.path() + "/prometheus.yml";
  std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                        << "scrape_configs:\n  - job_name: quorvelle\n    static_configs:\n"
                        << "      - targets: ['127.0.0.1:" << port_ << "']\n";
  const int prometheus_port = FreeLoopbackPort();
  ASSERT_NE(prometheus_port, 0);
  std::string error;
  auto prometheus = Process::Start({binary, "--config.file=" + config, "--storage.tsdb.path=" + dir.path() + "/data",
                                    "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)},
                                   &error);
  ASSERT_TRUE(prometheus) << error;
  HttpClient api("http://127.0.0.1:" + std::to_string(prometheus_port), std::chrono::seconds(10));
  ASSERT_TRUE(WaitUntil([&] { return api.Send("GET", "/-/ready").status == 200; }, Ms(30000))) << prometheus->Stderr();

  mongo_.InsertInts("prom", "docs", 1, kDocuments);
  // _count, since a search lists at most 10,000 documents.
  const auto count = [&] { return elastic_.Http("GET", "/prom.docs/_count").json().value("count", int64_t{-1}); };
  ASSERT_TRUE(WaitUntil([&] { return count() == kDocuments; }, Ms(100000))) << count();
  // Every probe the start-up wrote was indexed too.
  const size_t expected = kDocuments + elastic_.Documents("e2e_probe.ready").size();
  std::string indexed;
  EXPECT_TRUE(WaitUntil(
      [&] {
        indexed = QueryValue(api, "quorvelle_elasticsearch_actions_total{outcome=\"indexed\"}");
        return indexed == std::to_string(expected);
      },
      Ms(30000)))
      << "indexed " << indexed << ", expected " << expected;
  std::string lag;
  EXPECT_TRUE(WaitUntil(
      [&] {
        lag = QueryValue(api, "quorvelle_oplog_lag_seconds");
        return !lag.empty();
      },
      Ms(30000)));
  EXPECT_GE(std::stod(lag.empty() ? "-1" : lag), 0.0);
  EXPECT_EQ(QueryValue(api, "quorvelle_namespace_operations_total{namespace=\"prom.docs\"}"),
            std::to_string(kDocuments));
  EXPECT_EQ(QueryValue(api, "up{job=\"quorvelle\"}"), "1");
  prometheus->Terminate();
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

}  // namespace
}  // namespace opstest
