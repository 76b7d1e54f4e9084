// HTTP/1.1 as the node's clients speak it: one request after another on a
// kept-alive connection, bodies sized by Content-Length or chunked, and
// gzip or deflate request bodies decoded before anyone looks at them.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "testbed/elasticsearch/stream.h"

namespace testbed::elasticsearch {

struct HttpHeader {
  std::string name;  // as received
  std::string value;
};

struct HttpRequest {
  std::string method;
  std::string target;  // path with query, as received
  std::string path;    // before "?", still percent-encoded
  std::string query;   // after "?", still encoded
  int minor_version = 1;
  std::vector<HttpHeader> headers;
  std::string body;  // after chunked and gzip decoding
  bool keep_alive = true;

  // The first header of that name (case-insensitive), or null.
  const std::string* Header(std::string_view name) const;
  // As a new request, but the strings keep their room (the body's up to
  // 8 MiB): a connection reads one request after another into the same
  // one, and bulk bodies would otherwise grow a fresh buffer each time.
  void Clear();
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json; charset=UTF-8";
  std::string body;
  std::vector<HttpHeader> headers;  // further headers
  bool close = false;               // close the connection after this answer
};

HttpResponse JsonResponse(int status, std::string body);
HttpResponse TextResponse(int status, std::string body);

// The standard reason phrase ("Not Found").
const char* ReasonPhrase(int status);

// Reads requests from one stream, keeping bytes of the next request that
// arrived with the current one.
class RequestReader {
 public:
  enum class Result { kRequest, kClosed, kBad };
  RequestReader(Stream* stream, size_t max_body) : stream_(stream), max_body_(max_body) {}

  // kRequest: *request holds the next request (whatever it held before is
  // cleared). kClosed: the peer closed between requests (or the stream
  // failed). kBad: *bad holds the answer to send before closing.
  Result Next(HttpRequest* request, HttpResponse* bad);

 private:
  bool Fill();  // reads more bytes; false at end of stream
  bool ReadExactly(size_t size, std::string* out);
  bool ReadLine(std::string* line);  // up to CRLF (or LF), without it
  Result ReadChunked(std::string* body, HttpResponse* bad);

  Stream* stream_;
  size_t max_body_;
  std::string buffer_;
  size_t offset_ = 0;  // start of unread bytes in buffer_
  std::string encoded_;  // a gzip or deflate body before decoding, its room kept as the body's
};

// Writes the status line, headers and (unless `head_only`) the body.
bool WriteResponse(Stream* stream, const HttpResponse& response, bool head_only, bool keep_alive);

// Percent-decoding. Path segments keep "+"; query parts turn it into a blank.
bool PercentDecode(std::string_view text, bool plus_is_space, std::string* out);

// Query parameters in order; a bare name has an empty value. False on a bad
// escape.
bool ParseQuery(std::string_view query, std::vector<std::pair<std::string, std::string>>* out);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace testbed::elasticsearch
