// The operators' endpoints and systemd's notifications, on the real daemon
// against both stand-ins.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tests/operations/ops_fixture.h"

namespace opstest {
namespace {

using Clock = std::chrono::steady_clock;

// The path and body are strings, not literals, because some rows build them at run time.
struct RequestCase {
  const char* name;
  const char* method;
  std::string path;
  std::string body;
  long status;
  const char* contains;  // in the body; "" checks nothing
};

TEST_F(OpsTest, EachRequestGetsItsAnswerAndNoSecretEverAppears) {
  // Credentials in the Elasticsearch URL and an API key exclude each other;
  // the redaction of the former is the unit suite's.
  const std::string api_key = "QXDhA8P8t2ZoceA0", option = "Opt7secret";
  // The key and the option value are distinctive words handed to the daemon, so a plain text
  // search shows whether an answer leaks either one.
  auto daemon = StartTailingDaemon({"-http-listen", "127.0.0.1:0", "-elasticsearch-api-key", api_key, "-mongo-url",
                                    mongo_.Url() + "/?gssapiServiceName=" + option});
  ASSERT_TRUE(daemon);
  std::smatch m;
  const std::string out = daemon->Stdout();
  ASSERT_TRUE(std::regex_search(out, m, std::regex("\\(port ([0-9]+)\\)"))) << out;
  // Get() builds its client from base_url_, so this has to be set before the first request.
  base_url_ = "http://127.0.0.1:" + m[1].str();

  // Paths match exactly once the query is cut off: "/metrics?x=1" is served, "/metrics/more" is
  // 404. A known path with an unsupported method is 405, even with a body of 1 << 20 = 1,048,576
  // bytes. The long path has 20,001 characters and is refused with 414 before routing could make
  // it a 404.
  const RequestCase cases[] = {
      {"metrics", "GET", "/metrics", "", 200, "quorvelle_build_info{version="},
      {"metrics with a query", "GET", "/metrics?x=1", "", 200, "# TYPE quorvelle_operations_total counter"},
      {"head of metrics", "HEAD", "/metrics", "", 200, ""},
      {"health", "GET", "/healthz", "", 200, "ok"},
      {"status", "GET", "/status", "", 200, "\"role\":\"active\""},
      {"unknown path", "GET", "/nothing", "", 404, ""},
      {"below a known path", "GET", "/metrics/more", "", 404, ""},
      {"post", "POST", "/metrics", "x", 405, ""},
      {"delete", "DELETE", "/status", "", 405, ""},
      {"a request line past the limit", "GET", "/" + std::string(20000, 'a'), "", 414, ""},
      {"a large body", "POST", "/healthz", std::string(1 << 20, 'b'), 405, ""},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer a = Get(c.path, c.method, c.body);
    EXPECT_EQ(a.status, c.status) << a.error << a.body;
    EXPECT_NE(a.body.find(c.contains), std::string::npos) << a.body;
    for (const std::string& secret : {api_key, option})
      EXPECT_EQ(a.body.find(secret), std::string::npos) << secret << " in " << a.body;
  }
  // The listener is still there after the refused requests.
  EXPECT_EQ(Get("/healthz").status, 200);
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

TEST_F(OpsTest, AnAddressThatCannotBeReadOrBoundStopsStartUp) {
  // The stand-in's own port is taken for sure.
  const std::string taken = "127.0.0.1:" + std::to_string(elastic_.Port());
  // The first address fails when it is read, having no host and port pair; the second reads well
  // but can't be bound.
  const struct {
    std::string listen;
    std::string error;
  } cases[] = {{"9129", "Invalid http-listen address '9129'"},
               {taken, "Unable to listen on http-listen address " + taken}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    // Plain StartDaemon, since this daemon is expected to exit during start-up and would never
    // reach tailing.
    auto daemon = testsupport::StartDaemon(mongo_, elastic_, {"-http-listen", c.listen});
    ASSERT_TRUE(daemon);
    EXPECT_EQ(daemon->Wait(Ms(30000)), 2) << daemon->Stderr();
    EXPECT_NE(daemon->Stderr().find(c.error), std::string::npos) << daemon->Stderr();
  }
}

// Each scrape, taken while documents stream through, is judged by promtool.
TEST_F(OpsTest, PromtoolAcceptsEveryScrapeTakenUnderLoad) {
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  auto daemon = StartOpsDaemon();
  ASSERT_TRUE(daemon);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    testsupport::Mongo& mongo = mongo_;
    // Each batch holds 100 documents, 1 to 100, then 101 to 200, and so on. The bound ends the
    // load at 200,000 if the flag isn't cleared first.
    for (int first = 1; writing && first < 200000; first += 100) mongo.InsertInts("load", "docs", first, first + 99);
  });
  for (int scrape = 0; scrape < 10; ++scrape) {
    const HttpAnswer a = Get("/metrics");
    ASSERT_EQ(a.status, 200);
    FILE* check = popen("promtool check metrics 2>&1", "w");
    ASSERT_NE(check, nullptr);
    fwrite(a.body.data(), 1, a.body.size(), check);
    // pclose closes the pipe, which gives promtool its end of input, then waits for it and returns
    // its status; 0 means the scrape was accepted.
    EXPECT_EQ(pclose(check), 0) << a.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Cleared before the join, which would otherwise wait for the whole load to be written.
  writing = false;
  writer.join();
  const std::string text = Get("/metrics").body;
  // An insert counter still at 0 would mean the scrapes were taken without any load. The newline
  // ties the match to the exact value 0.
  EXPECT_EQ(text.find("quorvelle_operations_total{kind=\"insert\"} 0\n"), std::string::npos) << text;
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

TEST_F(OpsTest, HealthTurns503WhileElasticsearchIsGoneAndBackTo200WhenItReturns) {
  // A short threshold and retry interval let both changes of health show within the waits below.
  auto daemon = StartOpsDaemon({"-health-unreachable-seconds", "2", "-elasticsearch-retry-seconds", "1"});
  ASSERT_TRUE(daemon);
  ASSERT_EQ(Get("/healthz").status, 200);
  const int port = elastic_.Port();
  elastic_.Stop();
  mongo_.InsertInts("outage", "docs", 1, 10);
  const HttpAnswer health = WaitForHealth(503, Ms(30000));
  EXPECT_NE(health.body.find("Elasticsearch unreachable for"), std::string::npos) << health.body;
  EXPECT_NE(Get("/status").body.find("\"healthy\":false"), std::string::npos);

  std::string error;
  ASSERT_TRUE(elastic_.Start(&error, {"--port", std::to_string(port)})) << error;
  WaitForHealth(200, Ms(40000));
  // The ten documents were written during the outage, so finding them all shows that the daemon
  // held its place instead of skipping them.
  EXPECT_TRUE(WaitUntil([&] { return elastic_.Documents("outage.docs").size() == 10; }, Ms(20000)));
  daemon->Terminate();
}

TEST_F(OpsTest, HealthIs503OnceTheOplogPositionIsLost) {
  auto daemon = StartOpsDaemon();
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(mongo_.AdminCommand(R"({"testbedFault": "cappedPositionLost"})"));
  // Elasticsearch is still up here, so the 503 has to come from the state of tailing.
  const HttpAnswer health = WaitForHealth(503, Ms(30000));
  EXPECT_NE(health.body.find("tailing has stopped"), std::string::npos) << health.body;
  daemon->Terminate();
}

// A datagram socket standing for systemd's notification socket.
class NotifySocket {
 public:
  NotifySocket() : path_("/tmp/quorvelle-notify-" + std::to_string(getpid())) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    // bind fails if the path already exists, so a socket file left by an earlier process with the
    // same pid is removed first.
    unlink(path_.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind " << path_;
    // 100,000 microseconds. Without a timeout recv could block forever, and the listening loop
    // would never get to check its deadline.
    timeval wait{0, 100000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~NotifySocket() {
    close(fd_);
    // Closing the descriptor leaves the bound path in the file system, so it is removed
    // separately.
    unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // The next datagram, or "" after about 100 ms without one.
  std::string Receive() {
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST_F(OpsTest, SystemdHearsReadyThenTheWatchdogAtHalfItsPeriodThenStopping) {
  // Bound before the daemon starts, so that its first message has somewhere to go.
  NotifySocket notify;
  constexpr auto kWatchdog = std::chrono::milliseconds(600);
  // The child inherits these variables. They are unset right after the start so that daemons
  // launched later from this process don't get them.
  setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
  setenv("WATCHDOG_USEC", std::to_string(kWatchdog.count() * 1000).c_str(), 1);
  auto daemon = testsupport::StartDaemon(mongo_, elastic_);
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  ASSERT_TRUE(daemon);

  std::vector<std::string> messages;
  std::vector<Clock::time_point> watchdogs;
  // Collects messages in order of arrival and notes the time of each watchdog. A quiet Receive
  // returns after about 100 ms, so the limit is overrun by little more than that.
  const auto listen_until = [&](const std::function<bool()>& done, Ms limit) {
    const auto deadline = Clock::now() + limit;
    while (!done() && Clock::now() < deadline) {
      const std::string m = notify.Receive();
      if (m.empty()) continue;
      messages.push_back(m);
      if (m == "WATCHDOG=1") watchdogs.push_back(Clock::now());
    }
  };
  listen_until([&] { return watchdogs.size() >= 8; }, Ms(30000));
  ASSERT_GE(watchdogs.size(), 8u) << daemon->Stderr();
  // front() here and back() further down need at least one message.
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(), "READY=1");
  // Half the period: never late enough for systemd to act, never a burst.
  for (size_t i = 1; i < watchdogs.size(); ++i) {
    // With a period of 600 ms the pings are due every 300 ms. Gaps over 150 ms and under 600 ms
    // pass, which leaves room for scheduling delays.
    EXPECT_LT(watchdogs[i] - watchdogs[i - 1], kWatchdog) << "watchdog " << i;
    EXPECT_GT(watchdogs[i] - watchdogs[i - 1], kWatchdog / 4) << "watchdog " << i;
  }
  EXPECT_NE(std::find(messages.begin(), messages.end(), "STATUS=tailing"), messages.end());

  daemon->Signal(SIGTERM);
  // Watchdog messages may still arrive after the signal, so this reads on until the newest message
  // is the stopping notice.
  listen_until([&] { return messages.back() == "STOPPING=1"; }, Ms(20000));
  EXPECT_EQ(messages.back(), "STOPPING=1");
  EXPECT_EQ(daemon->Wait(Ms(20000)), 0) << daemon->Stderr();
}

}  // namespace
}  // namespace opstest
