// How an answer of Elasticsearch becomes a result or an error.
#include <cctype>
#include <ctime>
#include <string>

#include "common/log.h"
#include "quorvelle/connections/elastic.h"
#include "quorvelle/connections/elastic_json.h"

namespace quorvelle {
namespace {

// "application/json; charset=UTF-8" -> "application/json".
std::string MediaType(std::string_view content_type) {
  // Without a ';', find gives npos and substr then takes the whole header value.
  std::string_view media = content_type.substr(0, content_type.find(';'));
  size_t first = media.find_first_not_of(" \t");
  size_t last = media.find_last_not_of(" \t");
  std::string out;
  // A missing or blank content type yields an empty string, which never equals "application/json",
  // so ElasticAnswerError answers it with the reason phrase.
  if (first == std::string_view::npos) return out;
  for (char c : media.substr(first, last - first + 1))
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// Uses localtime_r with a struct of its own because requests may fail on several threads at once,
// and localtime would share one buffer among them. With a four-digit year the text takes 26
// characters up to the zone abbreviation, which leaves 37 of the 64 bytes for that name.
std::string LocalTimeText(std::chrono::system_clock::time_point when) {
  time_t t = std::chrono::system_clock::to_time_t(when);
  struct tm local;
  localtime_r(&t, &local);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z %Z", &local);
  return text;
}

}  // namespace

// Sorts the answer by status first, then by media type, and reads the body only for a JSON error
// other than 404. A 404 with a detailed JSON body therefore still gives the bare "record not
// found", and an HTML page from a proxy gives only its status phrase.
common::Status ElasticAnswerError(int status, std::string_view content_type, std::string_view body,
                                  std::chrono::system_clock::time_point when) {
  if (!ElasticAnswerFailed(status)) return common::Status();
  if (status == 404) return common::Status::Error("record not found");
  if (MediaType(content_type) != "application/json") return common::Status::Error(HttpReasonPhrase(status));

  common::Result<common::BsonDoc> doc = ParseJsonObject(body);
  if (!doc.ok()) {
    // The body is copied into a std::string because a string_view need not end in a NUL, which %s
    // relies on. The temporary lives until Sprintf returns.
    return common::Status::Error(common::Sprintf("Json response unmarshal error: [%s], response content: [%s]",
                                                 doc.status().message().c_str(), std::string(body).c_str()));
  }
  // An "error" member that is an object is shown as its JSON text. For example, status 400 with
  // {"error":"bad query","status":400} ends in "Error [bad query] Status [400] [400]", while
  // {"reason":"x"} ends in "Error [{"reason":"x"}] Status [400] [400]".
  std::string error = JsonMemberText(doc->get(), "error").value_or(std::string(body));
  // The body's own status may differ from the HTTP code, so the message carries both: this one in
  // the first brackets, the HTTP code in the last.
  std::string reported_status = JsonMemberText(doc->get(), "status").value_or(std::to_string(status));
  return common::Status::Error(common::Sprintf("%s: Error [%s] Status [%s] [%d]", LocalTimeText(when).c_str(),
                                               error.c_str(), reported_status.c_str(), status));
}

// From ElasticAnswerError this is reached only with 305 and above, and not with 404; the other
// entries serve direct callers.
std::string HttpReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    // 413, 414 and 416 use older wordings than the current HTTP standard, which matters to
    // anything that compares the message text.
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Keeps the error text from being empty for a code outside the table: 520 gives "HTTP status
    // 520".
    default: return "HTTP status " + std::to_string(status);
  }
}

}  // namespace quorvelle
