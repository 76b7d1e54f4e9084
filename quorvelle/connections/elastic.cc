#include "quorvelle/connections/elastic.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include "common/log.h"
#include "quorvelle/connections/curl_driver.h"
#include "quorvelle/connections/elastic_json.h"
#include "quorvelle/connections/gzip.h"
#include "quorvelle/connections/http_transport.h"

namespace quorvelle {
namespace {

constexpr const char* kUserAgent = "User-Agent: elasticSearch/0.0.2 (linux-amd64)";

// Cleaning up a handle also closes the connections it keeps.
struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// Whether curl could find a proxy for http or https in the environment: a
// handle of a process without one is told so, and then skips reading the
// environment on every request. A process with one is left to curl.
bool ProxyInEnvironment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    if (getenv(name)) return true;
  return false;
}

// Owns a curl header list.
class CurlHeaders {
 public:
  CurlHeaders() = default;
  // Copying is ruled out because two owners would free the same list.
  CurlHeaders(const CurlHeaders&) = delete;
  CurlHeaders& operator=(const CurlHeaders&) = delete;
  ~CurlHeaders() { curl_slist_free_all(list_); }
  void Add(const char* line) {
    // curl copies the line, so a temporary string will do. A null result means the append failed;
    // keeping the old pointer lets the destructor still free the list.
    if (curl_slist* grown = curl_slist_append(list_, line)) list_ = grown;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// curl's global set-up must come before any handle is made, so the ElasticConnection constructor
// calls this. The once_flag makes it run a single time however many connections are built.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* out = static_cast<std::string*>(user);
  const size_t n = size * count;
  // A bulk answer runs to a few KiB: room for one at the start saves the
  // string the eight doublings from its inline room up to that.
  constexpr size_t kFirstRoom = 4096;
  if (out->capacity() < kFirstRoom && out->size() + n > out->capacity())
    out->reserve(std::max(kFirstRoom, out->size() + n));
  out->append(data, n);
  return n;
}

// The method, the headers and how the body goes out. `body` must stay
// alive until the transfer ends.
void SetMethodAndBody(CURL* h, const std::string& method, bool has_body, bool gzip, std::string_view body,
                      CurlHeaders* headers) {
  headers->Add("Accept: application/json");
  headers->Add(kUserAgent);
  // Every body is JSON (bulk bodies are lines of JSON). Elasticsearch 6
  // refuses a body without a content type it can parse, and curl would
  // otherwise declare a form; curl would also wait for "100 Continue"
  // before large bodies.
  headers->Add(has_body ? "Content-Type: application/json" : "Content-Type:");
  headers->Add("Expect:");

  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (gzip) {
      headers->Add("Content-Encoding: gzip");
      headers->Add("Accept-Charset: utf-8");
    } else {
      // Declared chunked, curl frames the body itself; a body under 64 KiB
      // then goes out with the headers in one write, with no read callback
      // and no upload buffer for the transfer.
      headers->Add("Transfer-Encoding: chunked");
    }
    // Never a null pointer, which would make curl read the body from stdin.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method == "POST" || method == "PUT") {
    // An empty body with its length, as servers expect of these methods.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Writes the high four bits, then the low four: '/' is 0x2F and becomes "%2F".
void AppendEscaped(std::string* out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out->push_back('%');
  out->push_back(kHex[c >> 4]);
  out->push_back(kHex[c & 15]);
}

// Form-style escaping, where a blank becomes '+'. Paths need EscapePathSegment, which writes
// "%20".
std::string QueryEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (Unreserved(c))
      out.push_back(static_cast<char>(c));
    else if (c == ' ')
      out.push_back('+');
    else
      AppendEscaped(&out, c);
  }
  return out;
}

}  // namespace

// Answers host and port, the host ready for a URL: "es1:9201" gives "es1" and "9201", "[::1]:9201"
// gives "[::1]" and "9201", and "::1" gives "[::1]" with the default port.
std::pair<std::string, std::string> SplitHostEntry(const std::string& entry, const std::string& default_port) {
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':')
      return {entry.substr(0, close + 1), entry.substr(close + 2)};
    return {entry, default_port};
  }
  size_t colon = entry.find(':');
  if (colon == std::string::npos) return {entry, default_port};
  if (entry.find(':', colon + 1) == std::string::npos) return {entry.substr(0, colon), entry.substr(colon + 1)};
  // Colons without brackets: a bare IPv6 address, which a URL can carry
  // only in brackets.
  return {"[" + entry + "]", default_port};
}

// What a transfer handle was set up for, beside the URL, the body and where
// the answer goes: a handle set up for the same again is used as it is.
struct TransferKind {
  std::string method;
  bool has_body = false;
  bool gzip = false;
  uint64_t roots_version = 0;  // HttpTrustedRootsVersion
  std::string api_key, user, password;
  std::chrono::milliseconds connect_timeout{0}, answer_timeout{0};
};

// Idle transfer handles and the host pool. A handle keeps its connections
// alive between requests, so taking a recently used one reuses them; one
// last used for the same kind of request keeps its options and headers too,
// so a run of bulk requests sets them up once per handle, not per request.
// A thread takes back the handle it used last when that one is idle: its
// state and buffers are then still in that thread's caches, and each sender
// keeps to its own handle and connections rather than taking another
// sender's on every request.
struct ElasticConnection::Transfers {
  struct Transfer {
    CurlHandle handle;
    std::unique_ptr<CurlDriver> driver;  // made on first use
    std::optional<TransferKind> kind;  // none: never used
    std::unique_ptr<CurlHeaders> headers;
    std::thread::id last_user;
  };
  std::mutex mu;
  std::vector<Transfer> idle;
  std::once_flag pool_once;
  std::unique_ptr<HostPool> pool;
  bool proxy_in_environment = true;
  // Per host of the pool, "<host>:<port>" as addresses name it.
  std::vector<std::string> authorities;
  // The idle handle this thread used last when its kind `same` accepts,
  // else the most recently used one whose kind it accepts, else the most
  // recently used one, else a new one.
  template <class Same>
  Transfer Take(const Same& same) {
    const std::thread::id me = std::this_thread::get_id();
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        auto it = idle.end() - 1;
        bool of_kind = false;
        for (auto k = idle.rbegin(); k != idle.rend(); ++k) {
          if (!k->kind || !same(*k->kind)) continue;
          if (!of_kind) it = std::prev(k.base());
          of_kind = true;
          if (k->last_user == me) {
            it = std::prev(k.base());
            break;
          }
        }
        Transfer t = std::move(*it);
        idle.erase(it);
        return t;
      }
    }
    return Transfer{CurlHandle(curl_easy_init()), nullptr, std::nullopt, nullptr, me};
  }
  void Give(Transfer t) {
    t.last_user = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(mu);
    idle.push_back(std::move(t));
  }
};

ElasticConnection::ElasticConnection() : transfers_(std::make_unique<Transfers>()) { InitCurlOnce(); }
// Defined here because Transfers is a complete type only in this file, and the unique_ptr needs
// that to delete it.
ElasticConnection::~ElasticConnection() = default;

HostPool& ElasticConnection::hosts() {
  std::call_once(transfers_->pool_once, [this] {
    std::vector<std::string> entries = Hosts;
    if (entries.empty()) entries.push_back(Domain + ":" + Port);
    for (const std::string& entry : entries) {
      auto [host, port] = SplitHostEntry(entry, Port);
      transfers_->authorities.push_back(host + ":" + port);
    }
    transfers_->pool = std::make_unique<HostPool>(std::move(entries), Clock, Random);
    transfers_->proxy_in_environment = ProxyInEnvironment();
  });
  return *transfers_->pool;
}

ElasticAnswer ElasticConnection::Request(std::string_view method, std::string_view path, const QueryParams& query,
                                         std::optional<std::string_view> body) {
  return Send(method, path, query, body, true);
}

bool ElasticConnection::Exists(std::string_view path) {
  ElasticAnswer answer = Send("HEAD", path, {}, std::nullopt, false);
  // False covers a failed transfer as well as any status other than 200, so it does not prove that
  // the path is absent. The request is not traced.
  return answer.answered && answer.status == 200;
}

ElasticAnswer ElasticConnection::DeleteIndex(std::string_view name) {
  ElasticAnswer answer = Request("DELETE", "/" + EscapePathSegment(name));
  if (!answer.error.ok()) return answer;
  // Even a successful status must come with a JSON object. If not, only `error` changes; status
  // and body stay for the caller.
  if (common::Status why = CheckJsonObject(answer.body); !why.ok())
    answer.error = common::Status::Error(common::Sprintf("Json response unmarshal error: [%s], response content: [%s]",
                                                         why.message().c_str(), answer.body.c_str()));
  return answer;
}

void ElasticConnection::SetTransferOptions(void* curl_handle, const std::string& url, std::string* answer_body) const {
  CURL* h = curl_handle;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectTimeout.count()));
  long stall_seconds = static_cast<long>((AnswerTimeout.count() + 999) / 1000);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_seconds > 0 ? stall_seconds : 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, answer_body);
  if (!transfers_->proxy_in_environment) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  }

  std::shared_ptr<const std::string> roots = HttpTrustedRoots();
  if (roots) {
    curl_blob blob{const_cast<char*>(roots->data()), roots->size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    // The PEM replaces the system's authorities, not adds to them.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }

  if (ApiKey.empty() && (!User.empty() || !Password.empty())) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, User.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, Password.c_str());
  }
}

ElasticAnswer ElasticConnection::Send(std::string_view method_view, std::string_view path, const QueryParams& query,
                                      std::optional<std::string_view> body, bool traced) {
  ElasticAnswer answer;
  const std::string method(method_view);
  HostPool& pool = hosts();
  size_t host_index = pool.Choose();
  const std::string& authority = transfers_->authorities[host_index];

  std::string url;
  url.reserve(Protocol.size() + 3 + authority.size() + path.size() + 32);
  url.append(Protocol).append("://").append(authority).append(path);
  if (!query.empty()) url.append("?").append(EncodeQuery(query));

  std::string compressed;
  std::string_view wire_body;
  if (body) {
    wire_body = *body;
    if (Gzip) {
      std::optional<std::string> packed = GzipCompress(*body);
      if (!packed) {
        answer.error = common::Status::Error(method + " " + url + ": unable to gzip the request body");
        return answer;
      }
      compressed = std::move(*packed);
      wire_body = compressed;
    }
  }
  if (traced && Tracer) Tracer(method, url, wire_body);
  // Read before a handle is set up, which takes the roots then in force:
  // roots replaced in between only make the next request set it up again.
  const uint64_t roots_version = HttpTrustedRootsVersion();
  const auto same = [&](const TransferKind& k) {
    return k.method == method && k.has_body == body.has_value() && k.gzip == Gzip && k.roots_version == roots_version &&
           k.api_key == ApiKey && k.user == User && k.password == Password && k.connect_timeout == ConnectTimeout &&
           k.answer_timeout == AnswerTimeout;
  };
  Transfers::Transfer transfer = transfers_->Take(same);
  if (transfer.handle && !transfer.driver) transfer.driver = std::make_unique<CurlDriver>();
  if (!transfer.handle || !transfer.driver->ok()) {
    answer.error = common::Status::Error(method + " " + url + ": unable to create a transfer handle");
    return answer;
  }
  CURL* h = transfer.handle.get();
  char error_text[CURL_ERROR_SIZE] = "";
  if (transfer.kind && same(*transfer.kind)) {
    // Set up for this kind of request: only what differs per request.
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer.body);
    if (body) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, wire_body.empty() ? "" : wire_body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(wire_body.size()));
    }
  } else {
    // Nothing of another kind of request stays set; the connections do.
    if (transfer.kind) curl_easy_reset(h);
    transfer.kind.reset();
    SetTransferOptions(h, url, &answer.body);
    transfer.headers = std::make_unique<CurlHeaders>();
    if (!ApiKey.empty()) transfer.headers->Add(("Authorization: ApiKey " + ApiKey).c_str());
    SetMethodAndBody(h, method, body.has_value(), Gzip, wire_body, transfer.headers.get());
  }
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  std::string driver_error;
  CURLcode rc = transfer.driver->Perform(h, &driver_error);
  // curl timed the transfer from its start to its end already; the host
  // pool weighs hosts by that.
  curl_off_t took_us = 0;
  curl_easy_getinfo(h, CURLINFO_TOTAL_TIME_T, &took_us);
  const std::chrono::microseconds took(took_us);

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The content type belongs to the handle, so it is copied before the
  // handle is given back; only an error status reads it.
  const char* content_type = nullptr;
  curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
  std::string media = status >= 305 && content_type ? content_type : "";
  std::string why = rc == CURLE_OK        ? std::string()
                    : !driver_error.empty() ? driver_error
                    : error_text[0]         ? error_text
                                            : curl_easy_strerror(rc);
  // An idle handle must not point into this frame: the next request of its
  // kind sets these again before it starts.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  if (body) curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  if (!transfer.kind)
    transfer.kind =
        TransferKind{method, body.has_value(), Gzip, roots_version, ApiKey, User, Password, ConnectTimeout, AnswerTimeout};
  transfers_->Give(std::move(transfer));

  if (rc != CURLE_OK) {
    pool.MarkFailed(host_index);
    answer.status = 0;
    answer.body.clear();
    answer.error = common::Status::Error(method + " " + url + ": " + why);
    return answer;
  }
  pool.MarkAnswered(host_index, took);
  answer.answered = true;
  answer.status = static_cast<int>(status);
  // Only an error's text names the time.
  if (ElasticAnswerFailed(answer.status))
    answer.error = ElasticAnswerError(answer.status, media, answer.body, std::chrono::system_clock::now());
  return answer;
}

// Keeps a single trailing '*' as a wildcard and escapes everything else outside the unreserved
// set: "a/b*" becomes "a%2Fb*", and "a*b" becomes "a%2Ab".
std::string EscapePathSegment(std::string_view segment) {
  bool trailing_star = !segment.empty() && segment.back() == '*';
  if (trailing_star) segment.remove_suffix(1);
  std::string out;
  for (unsigned char c : segment) {
    if (Unreserved(c))
      out.push_back(static_cast<char>(c));
    else
      AppendEscaped(&out, c);
  }
  if (trailing_star) out.push_back('*');
  return out;
}

std::string EncodeQuery(const QueryParams& query) {
  std::string out;
  for (const auto& [key, value] : query) {
    // Each pair writes at least its '=', so non-empty output means that a pair came before.
    if (!out.empty()) out.push_back('&');
    out += QueryEscape(key);
    out.push_back('=');
    out += QueryEscape(value);
  }
  return out;
}

}  // namespace quorvelle
