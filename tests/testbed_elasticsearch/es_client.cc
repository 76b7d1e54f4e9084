/*
 * Sends one HTTP request at a time over a reused libcurl easy handle and gathers status, headers
 * and body into a Reply. Request sets the handle up anew from its arguments and sends in one of
 * four ways: HEAD, a chunked upload, a body of known length, or no body. While the transfer runs,
 * curl calls back CollectHeader to fill the header map and ReadUpload to fetch the chunked body.
 * Both work on locals of Request, so a client serves one request at a time.
 */
#include "tests/testbed_elasticsearch/es_client.h"

#include <strings.h>

#include <cstring>

#include "common/gzip.h"
#include "tests/support/http_client.h"

namespace testbed_es_test {
namespace {

size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  std::string line(data, size * count);
  size_t colon = line.find(':');
  // The status line and the blank line after the headers have no colon. They are skipped but still
  // reported as consumed, because a smaller return value makes curl abort the transfer.
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(value.begin());
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    // Repeats are joined with ", ", as HTTP allows.
    std::string& slot = (*static_cast<std::map<std::string, std::string>*>(user))[name];
    slot += (slot.empty() ? "" : ", ") + value;
  }
  return size * count;
}

// Borrows the body, which must outlive the transfer; offset counts the bytes already handed to
// curl.
struct Upload {
  const std::string* data;
  size_t offset = 0;
};

size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  // Small pieces, so that a chunked body really arrives in several chunks.
  size_t n = std::min({size * count, upload->data->size() - upload->offset, size_t{1000}});
  // A body of 2500 bytes goes out as 1000, 1000 and 500; the next call copies nothing and returns
  // 0, which tells curl that the body has ended.
  memcpy(buffer, upload->data->data() + upload->offset, n);
  upload->offset += n;
  return n;
}

// Owns a curl_slist.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  // curl copies the text, so a temporary string is fine; the first append to a null list creates
  // it.
  void Add(const std::string& h) { list = curl_slist_append(list, h.c_str()); }
};

}  // namespace

std::string GzipText(const std::string& text) {
  common::Result<std::string> compressed = common::GzipCompress(text);
  // A failed compression gives an empty string, not an error.
  return compressed.ok() ? *compressed : std::string();
}

EsClient::EsClient(std::string base, std::string ca_file)
    : base_(std::move(base)), ca_file_(std::move(ca_file)), curl_(curl_easy_init()) {}

EsClient::~EsClient() { curl_easy_cleanup(curl_); }

Reply EsClient::Request(const std::string& method, const std::string& path, const std::string& body,
                        const RequestOptions& options) {
  Reply reply;
  CURL* c = curl_;
  // Clears what the last call set, such as NOBODY or a password, but keeps open connections for
  // reuse.
  curl_easy_reset(c);
  std::string url = base_ + path;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);  // "/." and "/.." are index names here
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, testsupport::CollectBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  if (!ca_file_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_.c_str());
  if (!options.user.empty() || !options.password.empty()) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(c, CURLOPT_USERNAME, options.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, options.password.c_str());
  }
  HeaderList headers;
  // A name with nothing after the colon makes curl leave out the header it would add itself.
  headers.Add("Expect:");  // no 100-continue round trip unless a test asks
  bool typed = false;
  for (const auto& h : options.headers) {
    headers.Add(h);
    typed = typed || strncasecmp(h.c_str(), "content-type:", 13) == 0;
  }
  // Like every real client: a body says what it is, or 6.x refuses it.
  if (!typed && !body.empty()) headers.Add("Content-Type: application/json");
  std::string payload = options.gzip ? GzipText(body) : body;
  if (options.gzip) headers.Add("Content-Encoding: gzip");
  Upload upload{&payload};
  if (method == "HEAD") {
    // Also tells curl not to wait for a body, which a HEAD answer never has.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (options.chunked) {
    headers.Add("Transfer-Encoding: chunked");
    // POST switches on sending a body through the read callback; CUSTOMREQUEST then replaces only
    // the method word, so a chunked PUT works too.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (!payload.empty() || method == "POST" || method == "PUT") {
    // curl does not copy these bytes, so payload must live until the transfer ends. The size is
    // given because gzip output can hold zero bytes, where a string length would stop short.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
  reply.code = curl_easy_perform(c);
  // curl does not fill the buffer for every failure, so the general text for the code stands in.
  // After a success that text is set as well: test code, not error.
  reply.error = error[0] ? error : curl_easy_strerror(reply.code);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  long connects = 0;
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
  // Adds 0 when a kept connection served the request.
  connects_ += connects;
  return reply;
}

}  // namespace testbed_es_test
