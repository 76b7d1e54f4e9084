#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvelle/connections/elastic.h"
#include "quorvelle/connections/gzip.h"
#include "quorvelle/connections/host_pool.h"
#include "quorvelle/connections/trace.h"
#include "tests/connections/canned_http_server.h"
#include "tests/connections/log_capture.h"

namespace {

std::string Gzip(const std::string& text) { return quorvelle::GzipCompress(text).value(); }

TEST(TraceRequestTest, ManyThreadsWriteWholeLines) {
  conntest::LogCapture logs;
  std::string body(5000, 'x');
  std::string zipped = Gzip(body);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // Odd threads pass the gzipped body and even ones the plain text; both must be logged as the
      // same readable line.
      for (int i = 0; i < 50; ++i)
        quorvelle::TraceRequest("POST", "http://h:9200/_bulk", t % 2 ? std::string_view(zipped) : body);
    });
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = logs.InfoLines();
  // Each call logs two lines, one for the request and one for the body, so 8 * 50 * 2 = 800 are
  // expected.
  ASSERT_EQ(lines.size(), 8u * 50u * 2u);
  for (const auto& line : lines)
    EXPECT_TRUE(line == "POST request sent to http://h:9200/_bulk" || line == "request body: " + body)
        << line.substr(0, 80);
}

TEST(ConnectionConcurrencyTest, SendersShareOneConnectionRecord) {
  conntest::CannedHttpServer server;
  quorvelle::ElasticConnection conn;
  conn.Port = std::to_string(server.port());
  conn.Gzip = true;
  // Atomic because the tracer runs on the senders' threads; one call per request gives 8 * 25 =
  // 200.
  std::atomic<int> traced{0};
  conn.Tracer = [&](const std::string&, const std::string&, std::string_view) { ++traced; };
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        if (!conn.Request("POST", "/_bulk", {}, "{\"t\":" + std::to_string(t) + "}\n").error.ok()) ++failures;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(traced.load(), kThreads * kEach);
  EXPECT_EQ(server.Requests().size(), static_cast<size_t>(kThreads * kEach));
  // Transfers are reused: never more connections than senders at once.
  EXPECT_LE(server.Connections(), kThreads);
}

// Two senders that were once in flight together each keep to the handle,
// and so the connection, they used last, though the other's was given back
// more recently.
TEST(ConnectionConcurrencyTest, EachThreadKeepsToItsOwnConnection) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  conntest::CannedHttpServer server([&](const conntest::RecordedRequest&) {
    // The first two requests wait for each other, so two handles are made.
    std::unique_lock<std::mutex> lock(mu);
    if (++arrived <= 2) {
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= 2; });
    }
    return conntest::CannedAnswer{};
  });
  quorvelle::ElasticConnection conn;
  conn.Port = std::to_string(server.port());
  // Strict turns after the first requests: each thread finds both handles
  // idle, the other thread's given back last.
  int turn = 0;
  constexpr int kTurns = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      ASSERT_TRUE(conn.Request("POST", "/_bulk", {}, "t" + std::to_string(t) + "\n").error.ok());
      for (int i = 0; i < kTurns; ++i) {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return turn % 2 == t; });
        lock.unlock();
        EXPECT_TRUE(conn.Request("POST", "/_bulk", {}, "t" + std::to_string(t) + "\n").error.ok());
        lock.lock();
        ++turn;
        cv.notify_all();
      }
    });
  for (auto& th : threads) th.join();
  std::set<int> of[2];
  for (const conntest::RecordedRequest& r : server.Requests()) of[r.body == "t1\n"].insert(r.connection);
  EXPECT_EQ(of[0].size(), 1u);
  EXPECT_EQ(of[1].size(), 1u);
  EXPECT_NE(of[0], of[1]);
}

TEST(ConnectionConcurrencyTest, HostPoolUnderManyThreads) {
  quorvelle::HostPool pool({"a", "b", "c"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        size_t h = pool.Choose();
        ASSERT_LT(h, 3u);
        // The shift by t spreads failures over the threads, so marks of both kinds mix on the same
        // hosts.
        if ((i + t) % 7 == 0)
          pool.MarkFailed(h);
        else
          pool.MarkAnswered(h, std::chrono::microseconds(100 + h * 50));
      }
    });
  for (auto& th : threads) th.join();
  // However the marks interleave, epsilon must not fall below its floor.
  EXPECT_GE(pool.epsilon(), quorvelle::HostPool::kMinEpsilon);
}

}  // namespace
