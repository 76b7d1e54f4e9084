// The operators' HTTP listener: /metrics, /healthz and /status on a thread
// pool of its own, so a pipeline held by back-pressure never holds it.
//
// Contract:
//  - GET /metrics: the Prometheus text exposition (text/plain;
//    version=0.0.4). GET /healthz: 200 "ok", or 503 with the one-line
//    reason. GET /status: the JSON object `status` builds. HEAD answers
//    like GET without the body.
//  - Any other path: 404. Any other method: 405 with "Allow: GET, HEAD".
//    Request lines and headers are bounded by the HTTP library's limits
//    (8 KiB each); a request body is never read, and one announced above
//    kMaxBody is refused with 413.
//  - The handlers only call the Sources; none of them may block on the
//    pipeline or on a store (they read counters and atomics).
//  - Start binds before it returns, so a taken port is a start-up error;
//    the destructor stops the listener and joins its thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/status.h"
#include "quorvelle/metrics/health.h"

namespace httplib {
class Server;
}

namespace quorvelle::http {

struct Sources {
  std::function<std::string()> metrics;
  std::function<metrics::Health()> health;
  std::function<std::string()> status;
};

// "host:port", "[v6-host]:port" or ":port" (every address); port 0 takes a
// free one.
struct ListenAddress {
  std::string host;
  int port = 0;
};
common::Result<ListenAddress> ParseListenAddress(const std::string& text);

class OpsServer {
 public:
  static constexpr size_t kMaxBody = 1024;
  static constexpr int kThreads = 4;

  explicit OpsServer(Sources sources);
  ~OpsServer();
  OpsServer(const OpsServer&) = delete;
  OpsServer& operator=(const OpsServer&) = delete;

  // Binds `listen` and serves on a thread of its own. Call once.
  common::Status Start(const std::string& listen);
  // The port bound; 0 before Start.
  int port() const { return port_; }

 private:
  Sources sources_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace quorvelle::http
