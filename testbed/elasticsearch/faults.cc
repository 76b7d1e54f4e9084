/*
 * Holds the injected fault rules and the request log, each guarded by a mutex of its own. Rules
 * enter through the Add and Set calls; the Take calls and BulkItemFailures apply them and count
 * them down until they lapse. The atomic armed_ mirrors whether a rule is in force, so a change to
 * the rules must end in RearmLocked while mu_ is still held. The log is independent of the rules:
 * it appends copies of requests and evicts from the front.
 */
#include "testbed/elasticsearch/faults.h"

#include <cmath>

namespace testbed::elasticsearch {

bool Faults::Matches(const std::string& rule_method, const std::string& prefix, const std::string& method,
                     const std::string& path) {
  // The path test is a plain prefix, so a rule for /_bulk also matches /_bulk2, and an empty
  // prefix matches every path.
  if (!rule_method.empty() && !EqualsIgnoreCase(rule_method, method)) return false;
  return path.compare(0, prefix.size(), prefix) == 0;
}

void Faults::AddCannedResponse(std::string method, std::string path_prefix, int count, HttpResponse response) {
  std::lock_guard<std::mutex> lock(mu_);
  canned_.push_back({std::move(method), std::move(path_prefix), count, std::move(response)});
  RearmLocked();
}

void Faults::AddDelay(std::string method, std::string path_prefix, int count, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  delays_.push_back({std::move(method), std::move(path_prefix), count, delay});
  RearmLocked();
}

void Faults::SetBulkItemFailures(double fraction, EsError error, int requests) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_fraction_ = fraction;
  fail_error_ = std::move(error);
  fail_requests_ = requests;
  // Restarting the count makes the failure pattern begin anew: at 0.25 the fourth item after this
  // call is the first to fail.
  items_seen_ = 0;
  RearmLocked();
}

void Faults::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  canned_.clear();
  delays_.clear();
  fail_fraction_ = 0;
  fail_requests_ = 0;
  items_seen_ = 0;
  RearmLocked();
}

void Faults::RearmLocked() {
  // A negative fail_requests_ means no limit, hence the test against 0 rather than for a positive
  // number.
  armed_.store(!canned_.empty() || !delays_.empty() || (fail_fraction_ > 0 && fail_requests_ != 0),
               std::memory_order_release);
}

std::optional<HttpResponse> Faults::TakeCannedResponse(const std::string& method, const std::string& path) {
  if (!armed_.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  // Rules are tried in the order they were added and the first match wins, so a later overlapping
  // rule waits until the earlier one is used up.
  for (auto it = canned_.begin(); it != canned_.end(); ++it) {
    if (!Matches(it->method, it->prefix, method, path)) continue;
    HttpResponse response = it->response;
    if (--it->remaining <= 0) {
      canned_.erase(it);
      RearmLocked();
    }
    return response;
  }
  return std::nullopt;
}

std::chrono::milliseconds Faults::TakeDelay(const std::string& method, const std::string& path) {
  if (!armed_.load(std::memory_order_acquire)) return std::chrono::milliseconds{0};
  std::lock_guard<std::mutex> lock(mu_);
  std::chrono::milliseconds total{0};
  for (auto it = delays_.begin(); it != delays_.end();) {
    if (!Matches(it->method, it->prefix, method, path)) {
      ++it;
      continue;
    }
    total += it->delay;
    // A count that starts negative is not decremented, so such a rule stays until Clear.
    if (it->remaining > 0 && --it->remaining == 0) {
      it = delays_.erase(it);
    } else {
      ++it;
    }
  }
  RearmLocked();
  return total;
}

std::vector<bool> Faults::BulkItemFailures(size_t items, EsError* error) {
  if (!armed_.load(std::memory_order_acquire)) return {};
  std::lock_guard<std::mutex> lock(mu_);
  if (fail_fraction_ <= 0 || fail_requests_ == 0) return {};
  std::vector<bool> fail(items, false);
  // The request that uses up the last count still gets its failures; disarming here affects later
  // requests.
  if (fail_requests_ > 0 && --fail_requests_ == 0) RearmLocked();
  *error = fail_error_;
  for (size_t i = 0; i < items; ++i) {
    // Item k fails when floor((k+1)f) passes floor(kf): exact and even.
    uint64_t k = items_seen_++;
    // At 0.25, k = 3 gives floor(1.0) = 1 > floor(0.75) = 0, so the fourth item fails. k runs on
    // across requests: with bulks of three items, the first failure is the first item of the
    // second bulk.
    fail[i] =
        std::floor(static_cast<double>(k + 1) * fail_fraction_) > std::floor(static_cast<double>(k) * fail_fraction_);
  }
  return fail;
}

OrderedJson Faults::ToJson() const {
  std::lock_guard<std::mutex> lock(mu_);
  OrderedJson out = OrderedJson::object();
  OrderedJson canned = OrderedJson::array();
  for (const auto& c : canned_) {
    canned.push_back({{"method", c.method}, {"path", c.prefix}, {"count", c.remaining}, {"status", c.response.status}});
  }
  OrderedJson delays = OrderedJson::array();
  for (const auto& d : delays_) {
    delays.push_back({{"method", d.method}, {"path", d.prefix}, {"count", d.remaining}, {"ms", d.delay.count()}});
  }
  out["respond"] = canned;
  out["delay"] = delays;
  out["bulk_items"] = {{"fraction", fail_fraction_},
                       {"requests", fail_requests_},
                       {"status", fail_error_.status},
                       {"type", fail_error_.type}};
  return out;
}

void RequestLog::Add(const HttpRequest& request) {
  if (!enabled()) return;
  Entry e{request.method, request.target, request.headers, request.body};
  std::lock_guard<std::mutex> lock(mu_);
  bytes_ += e.body.size();
  entries_.push_back(std::move(e));
  // The newest entry stays even when its body alone exceeds the limit. Method, target and headers
  // are not counted in bytes_.
  while (bytes_ > max_bytes_ && entries_.size() > 1) {
    bytes_ -= entries_.front().body.size();
    entries_.pop_front();
    ++dropped_;
  }
}

std::string RequestLog::ToJson() const {
  std::lock_guard<std::mutex> lock(mu_);
  OrderedJson requests = OrderedJson::array();
  for (const Entry& e : entries_) {
    OrderedJson headers = OrderedJson::object();
    for (const auto& h : e.headers) {
      std::string name = h.name;
      for (auto& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      // Repeated headers fold into one member: "Accept: a" and "accept: b" give "accept":"a, b".
      auto found = headers.find(name);
      if (found == headers.end()) {
        headers[name] = h.value;
      } else {
        *found = found->get<std::string>() + ", " + h.value;
      }
    }
    OrderedJson entry = OrderedJson::object();
    entry["method"] = e.method;
    entry["path"] = e.target;
    entry["headers"] = std::move(headers);
    entry["body"] = e.body;
    requests.push_back(std::move(entry));
  }
  OrderedJson out = OrderedJson::object();
  out["requests"] = std::move(requests);
  out["dropped"] = dropped_;
  return Dump(out);
}

void RequestLog::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
  bytes_ = 0;
  dropped_ = 0;
}

}  // namespace testbed::elasticsearch
