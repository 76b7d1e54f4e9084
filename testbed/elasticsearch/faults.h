// What tests switch on under /_testbed/: canned answers, bulk item
// failures and delays, plus the log of every request received.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testbed/elasticsearch/es_error.h"
#include "testbed/elasticsearch/http.h"
#include "testbed/elasticsearch/json_util.h"

namespace testbed::elasticsearch {

class Faults {
 public:
  // Answer the next `count` requests whose method is `method` (empty: any)
  // and whose path starts with `path_prefix` with `response`.
  void AddCannedResponse(std::string method, std::string path_prefix, int count, HttpResponse response);
  // Delay answers to the next `count` (negative: every) matching request.
  void AddDelay(std::string method, std::string path_prefix, int count, std::chrono::milliseconds delay);
  // Fail `fraction` (0..1) of the bulk items from now on with `error`, for
  // the next `requests` bulk requests (negative: until cleared).
  void SetBulkItemFailures(double fraction, EsError error, int requests);
  void Clear();

  // The canned answer for this request, if a rule matches (and counts it).
  std::optional<HttpResponse> TakeCannedResponse(const std::string& method, const std::string& path);
  // The total delay of the matching rules (counting them).
  std::chrono::milliseconds TakeDelay(const std::string& method, const std::string& path);
  // For one bulk request of `items` items: which of them fail, and how.
  // Spread evenly over the stream of items (1 in 4 for 0.25). Empty when
  // none is to fail.
  std::vector<bool> BulkItemFailures(size_t items, EsError* error);

  OrderedJson ToJson() const;

 private:
  struct Canned {
    std::string method, prefix;
    int remaining;
    HttpResponse response;
  };
  struct Delay {
    std::string method, prefix;
    int remaining;
    std::chrono::milliseconds delay;
  };
  static bool Matches(const std::string& rule_method, const std::string& prefix, const std::string& method,
                      const std::string& path);
  // Sets armed_ from the rules; under mu_, after every change to them.
  void RearmLocked();

  // True while some rule is in force. Every request asks the three Take
  // calls, from every connection's thread: with no rule set they read
  // this flag and leave the mutex alone, whose cache line would otherwise
  // pass from core to core on each request.
  std::atomic<bool> armed_{false};
  mutable std::mutex mu_;
  std::vector<Canned> canned_;
  std::vector<Delay> delays_;
  double fail_fraction_ = 0;
  int fail_requests_ = 0;
  EsError fail_error_;
  uint64_t items_seen_ = 0;
};

// Every request received (other than /_testbed/ ones), bounded by the
// bytes of the bodies it keeps; the oldest go first.
class RequestLog {
 public:
  explicit RequestLog(size_t max_bytes) : max_bytes_(max_bytes) {}
  bool enabled() const { return max_bytes_ > 0; }
  void Add(const HttpRequest& request);
  // {"requests":[{"method","path","headers":{lower-case name:value},"body"}],"dropped":N}
  std::string ToJson() const;
  void Clear();

 private:
  struct Entry {
    std::string method, target;
    std::vector<HttpHeader> headers;
    std::string body;
  };
  size_t max_bytes_;
  mutable std::mutex mu_;
  std::deque<Entry> entries_;
  size_t bytes_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace testbed::elasticsearch
