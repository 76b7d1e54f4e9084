// A Prometheus-like scraper of a running quorvelle: GET /metrics at a fixed
// rate, on a thread of its own, for as long as it lives, so a benchmark can
// tell what scraping costs the daemon.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/process.h"

namespace bench {

class Scraper {
 public:
  // Reads the listener's port from the daemon's log ("(port N)"), then
  // scrapes `per_second` times a second.
  Scraper(testsupport::Process& daemon, int per_second);
  ~Scraper();
  Scraper(const Scraper&) = delete;
  Scraper& operator=(const Scraper&) = delete;

  // Scrapes answered with 200, and those that were not.
  int64_t scrapes() const { return scrapes_.load(); }
  int64_t failures() const { return failures_.load(); }

 private:
  void Run(testsupport::Process& daemon, int per_second);

  std::atomic<bool> stop_{false};
  std::atomic<int64_t> scrapes_{0}, failures_{0};
  std::thread thread_;
};

// One scrape of a daemon already serving /metrics (its log names the
// port): the page, or nothing when it is not serving or does not answer.
std::optional<std::string> ScrapeOnce(testsupport::Process& daemon);

// The value of the unlabelled sample `name` in a /metrics page; 0 when absent.
double SampleValue(const std::string& page, const std::string& name);

}  // namespace bench
