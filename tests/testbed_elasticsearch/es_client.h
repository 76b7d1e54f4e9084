// A libcurl client for talking to testbed-elasticsearch in tests: one easy
// handle per client, so consecutive requests reuse the connection.
#pragma once

#include <curl/curl.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testbed_es_test {

struct Reply {
  CURLcode code = CURLE_OK;  // transport result; not OK means no HTTP answer
  std::string error;         // curl's message when code is not OK
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names; repeats joined with ", "
  // The body parsed (discarded value when it is not JSON).
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

struct RequestOptions {
  bool gzip = false;     // compress the body and say so in Content-Encoding
  bool chunked = false;  // send the body without Content-Length
  std::vector<std::string> headers;
  std::string user, password;  // basic authentication when either is set

  RequestOptions& Gzip() {
    gzip = true;
    return *this;
  }
  RequestOptions& Chunked() {
    chunked = true;
    return *this;
  }
  RequestOptions& Header(std::string header) {
    headers.push_back(std::move(header));
    return *this;
  }
  RequestOptions& Auth(std::string u, std::string p) {
    user = std::move(u);
    password = std::move(p);
    return *this;
  }
};

class EsClient {
 public:
  // `base` is "http://127.0.0.1:PORT" or "https://..."; `ca_file` (a PEM
  // file) is the only trusted root when set.
  explicit EsClient(std::string base, std::string ca_file = "");
  ~EsClient();
  EsClient(const EsClient&) = delete;
  EsClient& operator=(const EsClient&) = delete;

  Reply Request(const std::string& method, const std::string& path, const std::string& body = "",
                const RequestOptions& options = {});
  Reply Get(const std::string& path) { return Request("GET", path); }
  Reply Post(const std::string& path, const std::string& body) { return Request("POST", path, body); }
  Reply Put(const std::string& path, const std::string& body = "") { return Request("PUT", path, body); }
  Reply Delete(const std::string& path) { return Request("DELETE", path); }

  // Connections opened by this client so far.
  long ConnectionsOpened() const { return connects_; }

 private:
  std::string base_;
  std::string ca_file_;
  CURL* curl_;
  long connects_ = 0;
};

std::string GzipText(const std::string& text);

}  // namespace testbed_es_test
