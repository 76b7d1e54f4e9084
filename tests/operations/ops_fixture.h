// The operations suite's fixture: both stand-ins, the daemon with its HTTP
// listener on a free port, and a client for that listener.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/stack.h"
#include "tests/support/http_client.h"

namespace opstest {

using e2e::Ms;
using e2e::Process;
using e2e::WaitUntil;
using testsupport::HttpAnswer;
using testsupport::HttpClient;

class OpsTest : public e2e::StackTest {
 protected:
  // The daemon tailing, with -http-listen 127.0.0.1:0 and `args`; the
  // listener's port is read from its log.
  std::unique_ptr<Process> StartOpsDaemon(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"-http-listen", "127.0.0.1:0"});
    auto daemon = StartTailingDaemon(args);
    if (!daemon) return nullptr;
    static const std::regex serving("Serving /metrics.* \\(port ([0-9]+)\\)");
    std::smatch m;
    const std::string out = daemon->Stdout();
    if (!std::regex_search(out, m, serving)) {
      ADD_FAILURE() << "no listener in the log:\n" << out;
      return nullptr;
    }
    base_url_ = "http://127.0.0.1:" + m[1].str();
    port_ = std::stoi(m[1]);
    return daemon;
  }

  HttpAnswer Get(const std::string& path, const std::string& method = "GET", const std::string& body = "") {
    return HttpClient(base_url_, std::chrono::seconds(10)).Send(method, path, body);
  }

  // Waits for /healthz to answer `status`; the last answer.
  HttpAnswer WaitForHealth(long status, Ms timeout) {
    HttpAnswer health;
    const bool reached = WaitUntil(
        [&] {
          health = Get("/healthz");
          return health.status == status;
        },
        timeout);
    EXPECT_TRUE(reached) << "/healthz answered " << health.status << " " << health.body;
    return health;
  }

  std::string base_url_;
  int port_ = 0;
};

}  // namespace opstest
