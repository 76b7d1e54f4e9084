// A libcurl HTTP client for tests, benchmarks and the demo, talking to
// testbed-elasticsearch (or any server on a base URL).
//
// Contract:
//  - One HttpClient keeps one easy handle, so consecutive requests reuse
//    its connection. A client is for one thread at a time; make one per
//    thread (or per request) to send from several.
//  - Every request says its body is application/json and gives up after the
//    client's timeout. A request that got no HTTP answer has status 0 and
//    the transport's message in `error`; any answer, whatever its status,
//    is returned as it came.
//  - libcurl is initialised once per process by the first client made.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

typedef void CURL;

namespace testsupport {

// libcurl's write callback for a std::string (CURLOPT_WRITEDATA), for
// clients that need more of libcurl than HttpClient gives.
size_t CollectBody(char* data, size_t size, size_t count, void* out);

struct HttpAnswer {
  long status = 0;  // 0: no answer
  std::string body;
  std::string error;  // why there was no answer
  // The body parsed; a discarded value when it is not JSON.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class HttpClient {
 public:
  // `base_url` is "http://127.0.0.1:PORT"; paths are appended to it.
  explicit HttpClient(std::string base_url, std::chrono::seconds timeout = std::chrono::seconds(20));
  // For "https://..." with `ca_file` as the only trusted authority, and
  // `authorization` (the header's value) on every request when not empty.
  HttpClient(std::string base_url, std::string ca_file, std::string authorization,
             std::chrono::seconds timeout = std::chrono::seconds(20));
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A body goes with POST and PUT (empty, when none is given) and with any
  // other method it is given to; HEAD reads no body.
  HttpAnswer Send(const std::string& method, const std::string& path, std::string_view body = {});

 private:
  struct CurlDeleter {
    void operator()(CURL* curl) const;
  };
  std::string base_url_;
  std::chrono::seconds timeout_;
  std::string ca_file_, authorization_;
  std::unique_ptr<CURL, CurlDeleter> curl_;
};

}  // namespace testsupport
