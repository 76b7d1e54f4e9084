/*
 * Learns the metrics port from the daemon's output, then requests /metrics at a steady pace and
 * counts the outcomes until destruction stops and joins the thread. The daemon is held by
 * reference and must outlive the scraper.
 */
#include "bench/replication/scraper.h"

#include <chrono>
#include <regex>
#include <string>

#include "tests/support/http_client.h"

namespace bench {

// thread_ is declared last, so the flag and counters exist before Run uses them.
Scraper::Scraper(testsupport::Process& daemon, int per_second)
    : thread_([this, &daemon, per_second] { Run(daemon, per_second); }) {}

Scraper::~Scraper() {
  stop_ = true;
  thread_.join();
}

void Scraper::Run(testsupport::Process& daemon, int per_second) {
  using Clock = std::chrono::steady_clock;
  static const std::regex serving("Serving /metrics.* \\(port ([0-9]+)\\)");
  std::smatch m;
  std::string out;
  while (!stop_ && !std::regex_search(out = daemon.Stdout(), m, serving))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (stop_) return;
  testsupport::HttpClient client("http://127.0.0.1:" + m[1].str(), std::chrono::seconds(5));
  const auto period = std::chrono::microseconds(1000000 / per_second);
  auto next = Clock::now();
  while (!stop_) {
    const testsupport::HttpAnswer answer = client.Send("GET", "/metrics");
    (answer.status == 200 ? scrapes_ : failures_)++;
    // Advancing from the previous deadline keeps the average rate after a slow answer.
    next += period;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace bench
