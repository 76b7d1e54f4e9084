// The Elasticsearch connection record and its requests over libcurl.
//
// A connection is configured once at start-up (the public fields), then only
// read: Request, Exists and DeleteIndex may be called from many threads at
// once. Each request takes an idle transfer handle of the connection (or
// makes one), so a thread's next request reuses the kept-alive connection.
// It prefers one last used for the same kind of request (method, with or
// without a body, gzip, and the trusted roots and credentials then in
// force), which is used with its options and headers as they are; any other
// is reset and set up afresh, so no request carries another's options.
// Among those of the same kind it prefers the one this thread used last, so
// each of several sending threads keeps to its own handle and connections.
// The host list and Port are read once, on the first request.
//
// Addressing: "<Protocol>://<host>:<port><path>[?<query>]", the host chosen
// per request by the host pool (host_pool.h) over Hosts, or Domain:Port when
// Hosts is empty; an entry "host:port" brings its own port, a bare entry
// takes Port. With Protocol "https" the roots installed by ConfigHttpTransport
// (http_transport.h) are the trusted ones, and the server's name is checked.
//
// Headers: "Accept: application/json" and
// "User-Agent: elasticSearch/0.0.2 (linux-amd64)" on every request; with a
// body and Gzip also "Content-Encoding: gzip" and "Accept-Charset: utf-8".
// No content type is declared. "Authorization: ApiKey <ApiKey>" when ApiKey
// is set, else basic authentication when User or Password is set. A gzip body declares its compressed length; a plain
// body is sent chunked, with no length declared.
//
// Answers: no HTTP answer gives the transfer's error and sets the host aside
// (host_pool.h); 404 is "record not found"; 305 and above are errors as
// ElasticAnswerError describes; 304 and below succeed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/status.h"
#include "quorvelle/connections/host_pool.h"

namespace quorvelle {

// Called once per traced request with the method, the full address (never
// holding credentials) and the body exactly as sent (gzip-compressed when
// Gzip is on; empty without a body), just before it is sent.
using RequestTracer = std::function<void(const std::string& method, const std::string& url, std::string_view body)>;

// Query parameters in the order they are appended to the address.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The outcome of one request. `error` holds any failure (no answer, or an
// answer with status 305 or above) and is ok otherwise; `answered` is true
// when an HTTP answer came back, in which case `status` and `body` hold it.
struct ElasticAnswer {
  int status = 0;
  std::string body;
  common::Status error;
  bool answered = false;
};

class ElasticConnection {
 public:
  ElasticConnection();
  ~ElasticConnection();
  ElasticConnection(const ElasticConnection&) = delete;
  ElasticConnection& operator=(const ElasticConnection&) = delete;

  std::string Protocol = "http";
  std::string Domain = "127.0.0.1";
  std::string Port = "9200";
  std::string User;
  std::string Password;
  // Sent as "Authorization: ApiKey <ApiKey>" when set, instead of basic
  // authentication; never traced.
  std::string ApiKey;
  // "host" or "host:port" entries; when non-empty they replace Domain:Port.
  std::vector<std::string> Hosts;
  bool Gzip = false;
  RequestTracer Tracer;

  // Time limits: reaching the server, and how long a transfer may go without
  // moving a byte (an answer that never comes). The latter has a resolution
  // of one second.
  std::chrono::milliseconds ConnectTimeout{10000};
  std::chrono::milliseconds AnswerTimeout{60000};

  // Sources of the host pool, for tests; null means the real clock and a
  // pseudo-random generator. Read once, when the first request builds the
  // pool.
  HostPool::TimeSource Clock;
  HostPool::RandomSource Random;

  // Sends one request. `path` starts with '/' and names and ids in it are
  // already escaped (EscapePathSegment). The query is URL-encoded here.
  ElasticAnswer Request(std::string_view method, std::string_view path, const QueryParams& query = {},
                        std::optional<std::string_view> body = std::nullopt);

  // HEAD of `path`, untraced: true exactly when the answer is 200.
  bool Exists(std::string_view path);

  // DELETE of "/<name>" (escaped here; a trailing '*' stays a wildcard).
  // Its error also when a successful answer is not a JSON object.
  ElasticAnswer DeleteIndex(std::string_view name);

  // The host pool, built from the fields on first use.
  HostPool& hosts();

 private:
  struct Transfers;
  // Address, limits, trusted roots, credentials and where the answer goes.
  void SetTransferOptions(void* curl_handle, const std::string& url, std::string* answer_body) const;
  ElasticAnswer Send(std::string_view method, std::string_view path, const QueryParams& query,
                     std::optional<std::string_view> body, bool traced);

  std::unique_ptr<Transfers> transfers_;
};

// Percent-escapes one URL path segment: letters, digits and "-._~" stay,
// every other byte becomes %XX. A '+' is escaped too, because Elasticsearch
// before 7.4 reads a bare '+' in a path as a blank. Escaping never hides a
// character from Elasticsearch, which decodes the segment before it reads
// commas (lists) and '*' (wildcards) in an index expression. A trailing
// '*' (an index pattern) is left as is.
std::string EscapePathSegment(std::string_view segment);

// A host-list entry as host and port: "host:port" gives both, a bracketed
// IPv6 address keeps its colons ("[::1]:9201"), a bare one gets its
// brackets ("::1" is "[::1]"), anything else is a bare host on
// `default_port`.
std::pair<std::string, std::string> SplitHostEntry(const std::string& entry, const std::string& default_port);

// URL query encoding of the parameters, in their order ("a=1&b=x+y").
std::string EncodeQuery(const QueryParams& query);

// Whether an HTTP answer of `status` is an error: 305 and above, and 404.
inline bool ElasticAnswerFailed(int status) { return status >= 305 || status == 404; }

// The error for an HTTP answer, ok when it is a success (status 304 or
// below, but 404). 404: "record not found". With media type "application/json": a body
// that does not parse gives "Json response unmarshal error: [<why>],
// response content: [<body>]"; otherwise "<local time>: Error [<error>]
// Status [<status>] [<code>]" from the body's "error" and "status" members
// (the whole body stands for "error" when it has none, the code for a missing
// "status"). Any other media type: the reason phrase of the status.
common::Status ElasticAnswerError(int status, std::string_view content_type, std::string_view body,
                                  std::chrono::system_clock::time_point when);

// The standard reason phrase of an HTTP status ("Service Unavailable" for
// 503); "HTTP status <n>" for a code without one.
std::string HttpReasonPhrase(int status);

}  // namespace quorvelle
