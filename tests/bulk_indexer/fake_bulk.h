// A stand-in for the bulk endpoint, plugged into the indexer's send seam:
// records every body in arrival order, answers from a script (then with a
// clean success, or what Otherwise set), and can hold every request until
// released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quorvelle/connections/elastic.h"

namespace bulktest {

inline quorvelle::ElasticAnswer Answered(int status, std::string body) {
  quorvelle::ElasticAnswer a;
  a.status = status;
  a.body = std::move(body);
  a.answered = true;
  return a;
}
inline quorvelle::ElasticAnswer Ok() { return Answered(200, R"({"took":1,"errors":false,"items":[]})"); }
inline quorvelle::ElasticAnswer Refused() {
  quorvelle::ElasticAnswer a;
  a.error = common::Status::Error("Failed to connect to 127.0.0.1 port 9: Connection refused");
  return a;
}
// An HTTP error status as the connection reports it.
inline quorvelle::ElasticAnswer Status(int status, std::string error) {
  quorvelle::ElasticAnswer a = Answered(status, "{}");
  a.error = common::Status::Error(std::move(error));
  return a;
}
// A bulk answer with one item per status; items of 400 and above carry an
// error object.
inline quorvelle::ElasticAnswer Items(const std::vector<int>& statuses) {
  std::string items;
  bool errors = false;
  for (int status : statuses) {
    if (!items.empty()) items += ",";
    items += R"({"delete":{"_index":"db.c","status":)" + std::to_string(status);
    if (status >= 400) {
      errors = true;
      items += R"(,"error":{"type":"some_exception","reason":"status )" + std::to_string(status) + "\"}";
    }
    items += "}}";
  }
  return Answered(200,
                  std::string(R"({"took":1,"errors":)") + (errors ? "true" : "false") + R"(,"items":[)" + items + "]}");
}
// Two of three items carry an error.
inline quorvelle::ElasticAnswer TwoItemsFailed() {
  return Answered(200, R"({"took":3,"errors":true,"items":[)"
                       R"({"index":{"_index":"a","status":400,"error":{"type":"mapper_parsing_exception"}}},)"
                       R"({"delete":{"_index":"a","status":404,"result":"not_found","found":false}},)"
                       R"({"index":{"_index":"a","status":429,"error":{"type":"es_rejected_execution_exception"}}}]})");
}

class FakeBulk {
 public:
  quorvelle::ElasticAnswer Send(std::string_view body) {
    std::unique_lock<std::mutex> lock(mu_);
    bodies_.emplace_back(body);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !holding_; });
    if (script_.empty()) return fallback_;
    quorvelle::ElasticAnswer a = std::move(script_.front());
    script_.pop_front();
    return a;
  }
  quorvelle::BulkSendFunction Function() {
    return [this](std::string_view body) { return Send(body); };
  }

  void Script(std::vector<quorvelle::ElasticAnswer> answers) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& a : answers) script_.push_back(std::move(a));
  }
  // The answer once the script is used up (a clean success at first).
  void Otherwise(quorvelle::ElasticAnswer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    fallback_ = std::move(answer);
  }
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = false;
    changed_.notify_all();
  }

  // True once at least `count` requests arrived.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return bodies_.size() >= count; });
  }
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return bodies_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> bodies_;
  std::deque<quorvelle::ElasticAnswer> script_;
  quorvelle::ElasticAnswer fallback_ = Ok();
  bool holding_ = false;
};

}  // namespace bulktest
