/*
 * Sends HTTP requests one at a time over a libcurl easy handle kept for the client's life. Each
 * Send sets the handle's options afresh, performs the transfer and returns an HttpAnswer whose
 * body CollectBody fills piece by piece. libcurl keeps pointers to the header list, the posted
 * body and the answer, so these must outlive curl_easy_perform.
 */
#include "tests/support/http_client.h"

#include <curl/curl.h>

#include <mutex>

namespace testsupport {

// Called once per piece received, hence the append. Returning any other count than was given makes
// libcurl abort the transfer.
size_t CollectBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

namespace {

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

void HttpClient::CurlDeleter::operator()(CURL* curl) const { curl_easy_cleanup(curl); }

HttpClient::HttpClient(std::string base_url, std::chrono::seconds timeout)
    : base_url_(std::move(base_url)), timeout_(timeout) {
  // Clients may be made on several threads at once; call_once makes the others wait until the
  // global set-up is complete.
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_.reset(curl_easy_init());
}

HttpClient::HttpClient(std::string base_url, std::string ca_file, std::string authorization,
                       std::chrono::seconds timeout)
    : HttpClient(std::move(base_url), timeout) {
  ca_file_ = std::move(ca_file);
  authorization_ = std::move(authorization);
}

HttpClient::~HttpClient() = default;

HttpAnswer HttpClient::Send(const std::string& method, const std::string& path, std::string_view body) {
  HttpAnswer answer;
  if (!curl_) {
    answer.error = "no curl handle";
    return answer;
  }
  CURL* curl = curl_.get();
  // Nothing of the previous request stays set; the connection does.
  curl_easy_reset(curl);
  const std::string url = base_url_ + path;
  std::unique_ptr<curl_slist, HeaderListDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  // release() gives the list up because curl_slist_append returns its head again for reset() to
  // own; passing get() instead would free the list just extended.
  if (!authorization_.empty())
    headers.reset(curl_slist_append(headers.release(), ("Authorization: " + authorization_).c_str()));
  if (!ca_file_.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  // Whole seconds for the entire transfer; to libcurl, 0 means no limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  if (method == "HEAD") {
    // Without NOBODY, a HEAD named only by CUSTOMREQUEST would wait for a body that does not come.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (!body.empty() || method == "POST" || method == "PUT") {
    // A null POSTFIELDS would make libcurl read the body from stdin.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    // The explicit size is needed because a string_view need not end in a zero byte.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    // The status stays 0 here, though the body may hold what arrived before the failure.
    answer.error = curl_easy_strerror(code);
    return answer;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace testsupport
