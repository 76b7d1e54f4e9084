/*
 * Turns option values into a configured connection, then asks the server for its version.
 * ParseElasticUrl works on views of the URL and decodes only the user information;
 * ConfigureElasticConnection copies the parts that are present over the connection's defaults.
 * That must happen before the first request, because the connection builds its host pool from
 * these fields on first use. ProbeElasticVersion can then send that request and leave the reading
 * of the answer to ReadElasticVersion.
 */
#include "quorvelle/connections/elastic_setup.h"

#include <cctype>

#include "common/log.h"
#include "quorvelle/connections/elastic_json.h"
#include "quorvelle/connections/trace.h"

namespace quorvelle {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%41" as 4 * 16 + 1 = 65, the letter A. A '+' stays a plus, since this is user
// information and not a query string.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the escape starts at 1, and 1 + 2 reaches the
    // size of 3, so it is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = HexValue(text[i + 1]), low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    // Steps onto the second digit; the loop's own increment then moves past the escape.
    i += 2;
  }
  return out;
}

// Also true for empty text, so callers that need a number must check for emptiness themselves.
bool AllDigits(std::string_view text) {
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

std::optional<ElasticUrlParts> ParseElasticUrl(std::string_view url) {
  size_t sep = url.find("://");
  // Refusing an empty scheme here is what makes reading scheme[0] below valid.
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;

  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and be
  // refused as control characters.
  for (char c : authority)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return std::nullopt;

  ElasticUrlParts parts;
  for (char c : scheme) parts.protocol.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));

  // The last '@' ends the user information and the first ':' splits it, so "u:p@s:s@h" gives user
  // "u", password "p@s:s" and host "h".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    size_t colon = userinfo.find(':');
    std::optional<std::string> user = PercentDecode(userinfo.substr(0, colon));
    if (!user) return std::nullopt;
    parts.user = std::move(user);
    if (colon != std::string_view::npos) {
      std::optional<std::string> password = PercentDecode(userinfo.substr(colon + 1));
      if (!password) return std::nullopt;
      // "u:@h" sets an empty password, while "u@h" leaves it unset and the connection keeps the
      // one it had.
      parts.password = std::move(password);
    }
  }

  // A bracketed IPv6 address keeps its colons; otherwise "host:port" splits
  // only when there is exactly one colon.
  std::string_view host = authority, port;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    // For "[::1]:9201" the host is "[::1]" and this is ":9201"; anything but a colon after the
    // bracket, as in "[::1]x", is refused.
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      has_port = true;
    }
  } else {
    size_t colon = authority.find(':');
    if (colon != std::string_view::npos && authority.find(':', colon + 1) == std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (has_port && !AllDigits(port)) return std::nullopt;
  parts.host = std::string(host);
  if (has_port && !port.empty()) parts.port = std::string(port);
  return parts;
}

void ConfigureElasticConnection(const ElasticSettings& settings, ElasticConnection* conn) {
  if (!settings.url.empty()) {
    if (std::optional<ElasticUrlParts> parts = ParseElasticUrl(settings.url)) {
      conn->Protocol = parts->protocol;
      // An empty host would address nothing; the loopback default stays.
      if (!parts->host.empty()) conn->Domain = parts->host;
      if (parts->port) conn->Port = *parts->port;
      if (parts->user) conn->User = *parts->user;
      if (parts->password) conn->Password = *parts->password;
    }
  }
  // The host list, API key and gzip flag are assigned even when the settings leave them empty or
  // false, unlike the URL parts and the tracer, which change only when given.
  conn->Hosts = settings.hosts;
  conn->ApiKey = settings.api_key;
  if (settings.verbose) conn->Tracer = TraceRequest;
  conn->Gzip = settings.gzip;
}

common::Result<ElasticVersion> ReadElasticVersion(std::string_view answer) {
  common::Result<common::BsonDoc> doc = ParseJsonObject(answer);
  if (!doc.ok()) return doc.status();

  const common::Status undetermined = common::Status::Error("Unable to determine elasticsearch version");
  bson_iter_t version, number;
  if (!bson_iter_init_find(&version, doc->get(), "version") || !BSON_ITER_HOLDS_DOCUMENT(&version) ||
      !bson_iter_recurse(&version, &number) || !bson_iter_find(&number, "number") || !BSON_ITER_HOLDS_UTF8(&number))
    return undetermined;
  uint32_t len = 0;
  const char* text = bson_iter_utf8(&number, &len);
  ElasticVersion found;
  found.number.assign(text, len);
  if (found.number.empty()) return undetermined;

  // A second iterator starts again from the beginning of "version", so "distribution" is found
  // whether it stands before or after "number".
  bson_iter_t distribution;
  if (bson_iter_recurse(&version, &distribution) && bson_iter_find(&distribution, "distribution") &&
      BSON_ITER_HOLDS_UTF8(&distribution)) {
    const char* name = bson_iter_utf8(&distribution, &len);
    found.distribution.assign(name, len);
  }

  // A leading piece that is not a decimal integer leaves the version unknown
  // (0) without failing: start-up goes on.
  std::string major = found.number.substr(0, found.number.find('.'));
  std::string_view digits = major;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Eighteen digits fit in int64_t, so std::stoll cannot overflow and throw. "7.17.3" gives the
  // piece "7" and major 7; "abc" returns with major unset but number and distribution filled in.
  if (digits.empty() || digits.size() > 18 || !AllDigits(digits)) return found;
  int64_t value = std::stoll(std::string(digits));
  found.major = negative ? -value : value;
  return found;
}

common::Result<ElasticVersion> ProbeElasticVersion(ElasticConnection& conn, bool verbose) {
  ElasticAnswer answer = conn.Request("GET", "/");
  // The request's error comes first, so a refused login is reported as such and not as an
  // unreadable version.
  if (!answer.error.ok()) return answer.error;
  common::Result<ElasticVersion> found = ReadElasticVersion(answer.body);
  if (found.ok() && verbose)
    common::infoLog.Print("Successfully connected to elasticsearch version " + found->number +
                          (found->distribution.empty() ? "" : " (" + found->distribution + ")"));
  return found;
}

// Meant for display: with several hosts, the pool may have sent the failed request to a host other
// than the first.
std::string ElasticHostForMessage(const ElasticConnection& conn) {
  return conn.Hosts.empty() ? conn.Domain : conn.Hosts.front();
}

}  // namespace quorvelle
