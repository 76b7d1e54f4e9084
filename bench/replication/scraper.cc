/*
 * Finds the daemon's port in its log and fetches the metrics page over loopback, repeatedly on a
 * background thread or once on the caller's. The thread polls the log until the port appears, then
 * sends requests until the destructor sets the stop flag and joins it.
 */
#include "bench/replication/scraper.h"

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>

#include "tests/support/http_client.h"

namespace bench {
namespace {

// The listener's port as the daemon's log names it; 0 until it does.
int ServingPort(testsupport::Process& daemon) {
  static const std::regex serving("Serving /metrics.* \\(port ([0-9]+)\\)");
  std::smatch m;
  // The match holds iterators into this string, so it must outlive the port's extraction.
  const std::string out = daemon.Stdout();
  return std::regex_search(out, m, serving) ? std::stoi(m[1].str()) : 0;
}

std::string LocalUrl(int port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

// The thread uses the daemon by reference, so the daemon must outlive this object.
Scraper::Scraper(testsupport::Process& daemon, int per_second)
    : thread_([this, &daemon, per_second] { Run(daemon, per_second); }) {}

Scraper::~Scraper() {
  stop_ = true;
  thread_.join();
}

void Scraper::Run(testsupport::Process& daemon, int per_second) {
  using Clock = std::chrono::steady_clock;
  int port = 0;
  while (!stop_ && (port = ServingPort(daemon)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (stop_) return;
  testsupport::HttpClient client(LocalUrl(port), std::chrono::seconds(5));
  const auto period = std::chrono::microseconds(1000000 / per_second);
  auto next = Clock::now();
  while (!stop_) {
    const testsupport::HttpAnswer answer = client.Send("GET", "/metrics");
    (answer.status == 200 ? scrapes_ : failures_)++;
    // Deadlines follow the previous deadline, not the answer: at 10 per second, a 250 ms answer is
    // followed by two quick requests without sleeping.
    next += period;
    std::this_thread::sleep_until(next);
  }
}

std::optional<std::string> ScrapeOnce(testsupport::Process& daemon) {
  const int port = ServingPort(daemon);
  if (port == 0) return std::nullopt;
  const testsupport::HttpAnswer answer =
      testsupport::HttpClient(LocalUrl(port), std::chrono::seconds(5)).Send("GET", "/metrics");
  if (answer.status != 200) return std::nullopt;
  return answer.body;
}

double SampleValue(const std::string& page, const std::string& name) {
  // The space demands the whole name: "up" matches neither "up_total 1" nor a labelled "up{".
  const std::string start = name + " ";
  for (size_t at = 0; at < page.size();) {
    size_t end = page.find('\n', at);
    if (end == std::string::npos) end = page.size();
    if (page.compare(at, start.size(), start) == 0)
      return std::strtod(page.c_str() + at + start.size(), nullptr);
    at = end + 1;
  }
  return 0;
}

}  // namespace bench
