// A keep-alive HTTP client on one connection, for one thread, and the few
// Elasticsearch questions the benchmark asks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

typedef void CURL;

namespace bench {

struct HttpAnswer {
  long status = 0;    // 0: no answer
  std::string body;
  std::string error;  // the transport's message when there was no answer
};

class HttpClient {
 public:
  explicit HttpClient(std::string base_url);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpAnswer Send(const char* method, const std::string& path, std::string_view body = {});

 private:
  std::string base_url_;
  CURL* curl_;
};

// The documents the indexes matching `pattern` hold: 0 while none exists,
// -1 when the answer cannot be read.
int64_t CountDocuments(HttpClient& client, const std::string& pattern);

}  // namespace bench
