/*
 * Reads HTTP/1.x requests from a stream one after another and writes the answers back. Next finds
 * the end of the head in buffer_, parses it into the request, then fetches the body by length or
 * by chunks and inflates it if it is encoded. buffer_ and offset_ carry bytes that arrived beyond
 * the current request over to the next call, so every reading step must consume through them
 * before it touches the stream. Protocol errors come back as a ready answer that closes the
 * connection, while a stream that ends early yields kClosed.
 */
#include "testbed/elasticsearch/http.h"

#include <cstring>

#include "testbed/elasticsearch/gzip.h"

namespace testbed::elasticsearch {
namespace {

constexpr size_t kMaxHead = 64 * 1024;
// Room a connection keeps for the next request's body: a body far above
// the usual is not held for the rest of the connection.
constexpr size_t kKeptRoom = 8 << 20;

// Swapping with an empty string gives the memory back; clear() would typically keep the capacity.
void ReleaseRoomAboveKept(std::string* buffer) {
  if (buffer->capacity() > kKeptRoom) std::string().swap(*buffer);
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// The connection closes because after a malformed or refused request the reader may not stand at
// the start of the next one.
HttpResponse Bad(int status, std::string message) {
  HttpResponse r = TextResponse(status, std::move(message));
  r.close = true;
  return r;
}

// Compares whole list members, so "gzip, chunked" contains chunked but "xchunked" does not.
bool ContainsToken(std::string_view value, std::string_view token) {
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    if (EqualsIgnoreCase(Trim(value.substr(start, comma - start)), token)) return true;
    start = comma + 1;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Folds ASCII letters only, so the result does not depend on the process locale.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Returns the first header of that name, or null. The pointer leads into headers and is invalid
// once that vector changes.
const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) return &h.value;
  }
  return nullptr;
}

void HttpRequest::Clear() {
  method.clear();
  target.clear();
  path.clear();
  query.clear();
  minor_version = 1;
  headers.clear();
  ReleaseRoomAboveKept(&body);
  body.clear();
  keep_alive = true;
}

HttpResponse JsonResponse(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse TextResponse(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=UTF-8";
  r.body = std::move(body);
  return r;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    // Unlisted statuses take a phrase by range: 415 gives "Bad Request", 507 "Internal Server
    // Error".
    default: return status < 400 ? "OK" : (status < 500 ? "Bad Request" : "Internal Server Error");
  }
}

// May reset buffer_ and offset_, so positions found before a call must be searched again
// afterwards. Returns false both at the end of the stream and on a read error.
bool RequestReader::Fill() {
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  char chunk[65536];
  ssize_t n = stream_->Read(chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

// Appends to *out, which lets ReadChunked gather its chunks in one string. With 30 bytes buffered
// and 100 wanted, it takes the 30 and reads at most 70 from the stream, leaving the next request's
// bytes alone. On failure *out has already grown to the full size.
bool RequestReader::ReadExactly(size_t size, std::string* out) {
  size_t have = buffer_.size() - offset_;
  size_t take = have < size ? have : size;
  out->append(buffer_, offset_, take);
  offset_ += take;
  size -= take;
  if (size == 0) return true;
  // Big bodies go straight into the destination.
  size_t old = out->size();
  out->resize(old + size);
  char* dest = out->data() + old;
  while (size > 0) {
    ssize_t n = stream_->Read(dest, size);
    if (n <= 0) return false;
    dest += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool RequestReader::ReadLine(std::string* line) {
  for (;;) {
    size_t nl = buffer_.find('\n', offset_);
    if (nl != std::string::npos) {
      size_t end = nl;
      // The test against offset_ keeps an empty line from looking at a byte before its own start.
      if (end > offset_ && buffer_[end - 1] == '\r') --end;
      line->assign(buffer_, offset_, end - offset_);
      offset_ = nl + 1;
      return true;
    }
    // Bounds the memory spent on a line that does not end; the caller sees the same false as for a
    // closed stream.
    if (buffer_.size() - offset_ > kMaxHead) return false;
    if (!Fill()) return false;
  }
}

RequestReader::Result RequestReader::ReadChunked(std::string* body, HttpResponse* bad) {
  for (;;) {
    std::string line;
    if (!ReadLine(&line)) return Result::kClosed;
    size_t semicolon = line.find(';');
    std::string size_text = Trim(line.substr(0, semicolon));
    // Fifteen hex digits are at most 60 bits, so neither the size nor its sum with the body length
    // overflows a 64-bit size_t.
    if (size_text.empty() || size_text.size() > 15) {
      *bad = Bad(400, "bad chunk size");
      return Result::kBad;
    }
    size_t size = 0;
    for (char c : size_text) {
      int v = HexValue(c);
      if (v < 0) {
        *bad = Bad(400, "bad chunk size");
        return Result::kBad;
      }
      // "1a;name=value" loses its extension above and yields 1 * 16 + 10 = 26 bytes.
      size = size * 16 + static_cast<size_t>(v);
    }
    if (size == 0) break;
    // Tested before the read because ReadExactly resizes the body to the announced size at once.
    if (body->size() + size > max_body_) {
      *bad = Bad(413, "");
      return Result::kBad;
    }
    if (!ReadExactly(size, body)) return Result::kClosed;
    std::string crlf;
    // The line end after the chunk data must be consumed, or it would be taken for the next size
    // line.
    if (!ReadLine(&crlf)) return Result::kClosed;
    if (!crlf.empty()) {
      *bad = Bad(400, "chunk not terminated by CRLF");
      return Result::kBad;
    }
  }
  // Trailers up to the empty line.
  for (;;) {
    // Trailer fields are dropped, but they have to be read so that the next request starts at the
    // right byte.
    std::string line;
    if (!ReadLine(&line)) return Result::kClosed;
    if (line.empty()) return Result::kRequest;
  }
}

// On kRequest the request is complete and its body decoded; on kBad *bad holds the answer to send;
// kClosed means there is nobody to answer. Checks run from the request line to the body, so the
// first problem found decides the status.
RequestReader::Result RequestReader::Next(HttpRequest* request, HttpResponse* bad) {
  request->Clear();
  // Find the end of the head, skipping blank lines left between requests.
  size_t head_end;
  size_t separator = 4;
  for (;;) {
    while (offset_ < buffer_.size() && (buffer_[offset_] == '\r' || buffer_[offset_] == '\n')) ++offset_;
    head_end = buffer_.find("\r\n\r\n", offset_);
    separator = 4;
    // Only a bare end before the CRLF one counts: no need to look past it
    // through a body that came along.
    const size_t bare_limit = head_end == std::string::npos ? buffer_.size() : head_end + 1;
    // Heads ending in bare newlines are accepted too. The earlier of the two endings wins, and
    // separator records whether 4 or 2 bytes are to be skipped after it.
    size_t bare = std::string_view(buffer_).substr(0, bare_limit).find("\n\n", offset_);
    if (bare != std::string::npos && (head_end == std::string::npos || bare < head_end)) {
      head_end = bare;
      separator = 2;
    }
    if (head_end != std::string::npos) break;
    if (buffer_.size() - offset_ > kMaxHead) {
      *bad = Bad(431, "");
      return Result::kBad;
    }
    if (!Fill()) return Result::kClosed;
  }
  // This view points into buffer_, so all that is needed from it must be copied into the request
  // before the body is read.
  std::string_view head(buffer_.data() + offset_, head_end - offset_);
  size_t line_end = head.find('\n');
  std::string_view request_line = head.substr(0, line_end);
  if (!request_line.empty() && request_line.back() == '\r') request_line.remove_suffix(1);
  size_t sp1 = request_line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : request_line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1) {
    *bad = Bad(400, "malformed request line");
    return Result::kBad;
  }
  request->method = request_line.substr(0, sp1);
  request->target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = request_line.substr(sp2 + 1);
  if (version == "HTTP/1.1") {
    request->minor_version = 1;
  } else if (version == "HTTP/1.0") {
    request->minor_version = 0;
  } else {
    *bad = Bad(505, "");
    return Result::kBad;
  }
  // "/logs/_search?q=x" splits into path "/logs/_search" and query "q=x". Both stay
  // percent-encoded here, so an encoded question mark does not split the target.
  size_t q = request->target.find('?');
  request->path = request->target.substr(0, q);
  if (q != std::string::npos) request->query = request->target.substr(q + 1);
  if (request->path.empty() || request->path[0] != '/') {
    // Absolute form (http://host/path) from proxies.
    size_t scheme = request->path.find("://");
    size_t slash = scheme == std::string::npos ? std::string::npos : request->path.find('/', scheme + 3);
    if (slash == std::string::npos) {
      *bad = Bad(400, "malformed request target");
      return Result::kBad;
    }
    request->path = request->path.substr(slash);
  }
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 1);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      *bad = Bad(400, "malformed header line");
      return Result::kBad;
    }
    request->headers.push_back({std::string(line.substr(0, colon)), Trim(line.substr(colon + 1))});
  }
  offset_ = head_end + separator;

  const std::string* connection = request->Header("Connection");
  // HTTP/1.0 closes unless the client asks for keep-alive; HTTP/1.1 stays open unless it asks for
  // close.
  if (request->minor_version == 0) {
    request->keep_alive = connection && ContainsToken(*connection, "keep-alive");
  } else {
    request->keep_alive = !(connection && ContainsToken(*connection, "close"));
  }

  const std::string* transfer = request->Header("Transfer-Encoding");
  const std::string* length = request->Header("Content-Length");
  bool chunked = transfer && ContainsToken(*transfer, "chunked");
  if (transfer && !chunked) {
    *bad = Bad(501, "");
    return Result::kBad;
  }
  size_t content_length = 0;
  if (!chunked && length) {
    // The digit test is needed because std::stoull accepts signs and trailing text, and the length
    // limit keeps it from throwing on overflow.
    if (length->empty() || length->size() > 15 || length->find_first_not_of("0123456789") != std::string::npos) {
      *bad = Bad(400, "bad Content-Length");
      return Result::kBad;
    }
    content_length = std::stoull(*length);
    if (content_length > max_body_) {
      *bad = Bad(413, "");
      return Result::kBad;
    }
  }
  bool has_body = chunked || content_length > 0;
  const std::string* expect = request->Header("Expect");
  // Comes after the size and coding checks, so a body refused by its Content-Length gets the error
  // instead of the invitation to send it.
  if (expect && has_body) {
    if (!EqualsIgnoreCase(*expect, "100-continue")) {
      *bad = Bad(417, "");
      return Result::kBad;
    }
    // Only when the body has not already started to arrive.
    if (offset_ == buffer_.size() && !stream_->Write("HTTP/1.1 100 Continue\r\n\r\n")) return Result::kClosed;
  }
  const std::string* encoding = request->Header("Content-Encoding");
  const bool encoded = encoding && !EqualsIgnoreCase(*encoding, "identity");
  // A plain body is read straight into the request; an encoded one goes through the member buffer,
  // whose room later requests can reuse.
  std::string* raw = encoded ? &encoded_ : &request->body;
  raw->clear();
  if (chunked) {
    Result r = ReadChunked(raw, bad);
    if (r != Result::kRequest) return r;
  } else if (content_length > 0) {
    if (!ReadExactly(content_length, raw)) return Result::kClosed;
  }
  // Keep the buffer from growing without end on long connections.
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ > (1 << 20)) {
    // Bytes of the next request still follow, and erasing moves them to the front, so this waits
    // until over 1 MiB has been consumed.
    buffer_.erase(0, offset_);
    offset_ = 0;
  }

  if (encoded && !raw->empty()) {
    if (!ContainsToken(*encoding, "gzip") && !ContainsToken(*encoding, "x-gzip") &&
        !ContainsToken(*encoding, "deflate")) {
      *bad = Bad(415, "unsupported Content-Encoding: " + *encoding);
      return Result::kBad;
    }
    std::string error;
    // max_body_ bounds the inflated size as well, so a small compressed body cannot expand past
    // the limit for plain ones.
    const bool inflated = Inflate(*raw, max_body_, &request->body, &error);
    ReleaseRoomAboveKept(raw);
    if (!inflated) {
      *bad = Bad(400, error);
      return Result::kBad;
    }
  }
  return Result::kRequest;
}

// Either the caller or the response can ask for the close header. With head_only the body is left
// out and the length is sent as 0.
bool WriteResponse(Stream* stream, const HttpResponse& response, bool head_only, bool keep_alive) {
  std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + ReasonPhrase(response.status) + "\r\n";
  if (!response.content_type.empty()) head += "content-type: " + response.content_type + "\r\n";
  head += "content-length: " + std::to_string(head_only ? 0 : response.body.size()) + "\r\n";
  for (const auto& h : response.headers) head += h.name + ": " + h.value + "\r\n";
  if (!keep_alive || response.close) head += "connection: close\r\n";
  head += "\r\n";
  if (head_only || response.body.empty()) return stream->Write(head);
  // A small body is joined to the head for a single write; from 16384 bytes on, both are passed
  // separately to save the copy.
  if (response.body.size() < 16384) {
    head += response.body;
    return stream->Write(head);
  }
  return stream->Write(head, response.body);
}

// Returns false on a cut or non-hex escape such as "a%2" or "%zz", leaving what was decoded so far
// in *out. Decoded characters are not looked at again, so "%2B" gives a plus even when
// plus_is_space is set.
bool PercentDecode(std::string_view text, bool plus_is_space, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// Splits before decoding, so an encoded "&" or "=" stays inside its name or value. "a=1&&b" gives
// (a, 1) and (b, empty); order and duplicates are kept.
bool ParseQuery(std::string_view query, std::vector<std::pair<std::string, std::string>>* out) {
  out->clear();
  size_t start = 0;
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view part = query.substr(start, amp - start);
    start = amp + 1;
    if (part.empty()) continue;
    // Only the first "=" separates: "q=x=y" has the value "x=y".
    size_t eq = part.find('=');
    std::string name, value;
    if (!PercentDecode(part.substr(0, eq), true, &name)) return false;
    if (eq != std::string_view::npos && !PercentDecode(part.substr(eq + 1), true, &value)) return false;
    out->emplace_back(std::move(name), std::move(value));
  }
  return true;
}

}  // namespace testbed::elasticsearch
