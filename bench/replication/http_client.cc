/*
 * Sends one blocking request at a time over a reused curl handle, which lets curl keep the
 * connection open between requests. Transport failures come back as an error text with status 0,
 * while HTTP error statuses are ordinary answers for the caller to judge.
 */
#include "bench/replication/http_client.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

namespace bench {
namespace {

// curl treats any return value other than the number of bytes offered as a write error and aborts
// the transfer.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

HttpClient::HttpClient(std::string base_url) : base_url_(std::move(base_url)), curl_(curl_easy_init()) {}

HttpClient::~HttpClient() {
  if (curl_) curl_easy_cleanup(curl_);
}

HttpAnswer HttpClient::Send(const char* method, const std::string& path, std::string_view body) {
  HttpAnswer answer;
  if (!curl_) {
    answer.error = "no curl handle";
    return answer;
  }
  const std::string url = base_url_ + path;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &answer.body);
  if (!body.empty() || std::string_view(method) == "POST" || std::string_view(method) == "PUT") {
    // curl does not copy the body, so it must stay valid until the transfer ends.
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    // Clears the POST state an earlier request left on the handle; the method is then set again.
    curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method);
  }
  const CURLcode code = curl_easy_perform(curl_);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) {
    answer.error = curl_easy_strerror(code);
    return answer;
  }
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

int64_t CountDocuments(HttpClient& client, const std::string& pattern) {
  HttpAnswer answer = client.Send("GET", "/" + pattern + "/_count");
  if (answer.status == 404) return 0;
  if (answer.status != 200) return -1;
  // With exceptions turned off, malformed JSON yields a discarded value, which fails the is_object
  // test.
  nlohmann::json json = nlohmann::json::parse(answer.body, nullptr, false);
  if (!json.is_object() || !json.contains("count") || !json["count"].is_number_integer()) return -1;
  return json["count"].get<int64_t>();
}

}  // namespace bench
