// Authentication as the node's security layer does it: HTTP basic
// authentication for the one configured user and, on Elasticsearch, API keys
// (Authorization: ApiKey base64(id:key)), both known from the flags and made
// through POST /_security/api_key. A request that fails gets the 401 the
// node's version sends, and never reaches the API.
//
// Threads: every member may be called from any number of threads at once.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "testbed/elasticsearch/http.h"
#include "testbed/elasticsearch/options.h"

namespace testbed::elasticsearch {

class Security {
 public:
  explicit Security(const Options& options);

  // Nothing when the request may pass (or security is off), else the 401.
  std::optional<HttpResponse> Check(const HttpRequest& request) const;

  // POST /_security/api_key, for an authenticated request; nothing when the
  // path is another one.
  std::optional<HttpResponse> Handle(const HttpRequest& request);

 private:
  HttpResponse Denied(const std::string& reason, const std::string& api_key_failure) const;
  HttpResponse CreateApiKey(const HttpRequest& request);

  const Options& options_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> api_keys_;  // id -> key
  std::mt19937_64 random_;
};

}  // namespace testbed::elasticsearch
