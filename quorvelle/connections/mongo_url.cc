/*
 * Turns a connection URL text into a MongoUrl, or the first error found, without touching the
 * network. ParseMongoUrl peels the text step by step: scheme, credentials up to the last '@',
 * options after '?', database after '/', and what is left is the host list. ParseOption fills the
 * result directly, except that authSource waits in RawOptions until the database and mechanism are
 * known. Only the user name and password are percent-decoded; hosts, database and option values
 * are taken as written.
 */
#include "quorvelle/connections/mongo_url.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace quorvelle {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX only and leaves '+' alone: "a%40b" becomes "a@b".
common::Result<std::string> Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Near the end of the text substr returns fewer than three characters, so the size test has to
    // come before the two digits are looked at.
    std::string_view escape = text.substr(i, 3);
    if (escape.size() < 3 || HexDigit(escape[1]) < 0 || HexDigit(escape[2]) < 0)
      return common::Status::Error("invalid URL escape \"" + std::string(escape) + "\"");
    out.push_back(static_cast<char>(HexDigit(escape[1]) * 16 + HexDigit(escape[2])));
    i += 2;
  }
  return out;
}

bool HostNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'; }

common::Status InvalidHost(std::string_view entry) {
  return common::Status::Error("invalid host in connection URL: " + std::string(entry));
}

// Splits one entry of the host list into host and port, with the default port when none is given.
// A bracketed address may hold ':' itself, so its port is looked for only after the ']'.
common::Result<MongoHost> ParseHost(std::string_view entry) {
  std::string_view host = entry, port;
  bool has_port = false;
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return InvalidHost(entry);
    host = entry.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return InvalidHost(entry);
    std::string_view after = entry.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return InvalidHost(entry);
      port = after.substr(1);
      has_port = true;
    }
  } else {
    // An IPv6 address without brackets is refused: "::1" splits at its last colon into host ":"
    // and port "1", and ':' is no host name character.
    size_t colon = entry.rfind(':');
    if (colon != std::string_view::npos) {
      host = entry.substr(0, colon);
      port = entry.substr(colon + 1);
      has_port = true;
    }
    if (host.empty()) return InvalidHost(entry);
    for (char c : host)
      if (!HostNameChar(c)) return InvalidHost(entry);
  }
  MongoHost out;
  out.host = std::string(host);
  out.port = kMongoDefaultPort;
  if (has_port) {
    // At most five digits keep atoi within int. An empty, overlong or non-digit port becomes 0 and
    // fails the range test below, as "70000" does by its value.
    bool digits = !port.empty() && port.size() <= 5;
    for (char c : port) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    int value = digits ? std::atoi(std::string(port).c_str()) : 0;
    if (value < 1 || value > 65535)
      return common::Status::Error("invalid port in connection URL: " + std::string(entry));
    out.port = value;
  }
  return out;
}

// Kept apart from MongoUrl, whose auth_source starts as "admin" and so cannot show whether the URL
// gave one.
struct RawOptions {
  std::optional<std::string> auth_source;
};

common::Status UnsupportedOption(const std::string& key, const std::string& value) {
  return common::Status::Error("unsupported connection URL option: " + key + "=" + value);
}

common::Status ParseOption(std::string_view pair, MongoUrl* out, RawOptions* raw) {
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == pair.size())
    return common::Status::Error("connection option must be key=value: " + std::string(pair));
  std::string key(pair.substr(0, eq));
  std::string value(pair.substr(eq + 1));
  if (key == "connect") {
    if (value == "direct")
      out->direct = true;
    else if (value == "replicaSet")
      out->direct = false;
    else
      return UnsupportedOption(key, value);
  } else if (key == "replicaSet") {
    out->replica_set = value;
  } else if (key == "authSource") {
    raw->auth_source = value;
  } else if (key == "authMechanism") {
    out->auth_mechanism = value;
  } else if (key == "gssapiServiceName") {
    out->gssapi_service_name = value;
  } else if (key == "maxPoolSize") {
    // strtol reports overflow through errno and does not reset it on success, so an old error
    // would otherwise refuse a good number.
    errno = 0;
    char* end = nullptr;
    long n = std::strtol(value.c_str(), &end, 10);
    // 0 leaves the client's own limit; a negative or absurd limit is refused.
    if (errno != 0 || end == value.c_str() || *end != '\0' || n < 0 || n > 1000000)
      return common::Status::Error("bad value for maxPoolSize: " + value);
    if (n > 0) out->max_pool_size = static_cast<int>(n);
  } else {
    return UnsupportedOption(key, value);
  }
  return common::Status();
}

}  // namespace

common::Result<MongoUrl> ParseMongoUrl(std::string_view url) {
  MongoUrl parsed;
  if (url.empty()) {
    parsed.hosts.push_back(MongoHost{kMongoLoopbackHost, kMongoDefaultPort});
    return parsed;
  }
  constexpr std::string_view kScheme = "mongodb://";
  constexpr std::string_view kSrvScheme = "mongodb+srv://";
  if (url.substr(0, kScheme.size()) == kScheme) {
    url.remove_prefix(kScheme.size());
  } else if (url.substr(0, kSrvScheme.size()) == kSrvScheme) {
    url.remove_prefix(kSrvScheme.size());
    parsed.srv = true;
  }

  // Credentials end at the last '@', so a password may hold '@' unescaped;
  // options start at the first '?' after them.
  std::string_view credentials;
  bool has_credentials = false;
  if (size_t at = url.rfind('@'); at != std::string_view::npos) {
    credentials = url.substr(0, at);
    url.remove_prefix(at + 1);
    has_credentials = true;
  }
  std::string_view options;
  // Options are cut off before the database is looked for, so a '/' in an option value is not
  // taken for the database separator.
  if (size_t q = url.find('?'); q != std::string_view::npos) {
    options = url.substr(q + 1);
    url = url.substr(0, q);
  }
  std::string_view database;
  if (size_t slash = url.find('/'); slash != std::string_view::npos) {
    database = url.substr(slash + 1);
    url = url.substr(0, slash);
  }

  if (has_credentials) {
    // The first colon ends the user name, so "u:a:b" gives the password "a:b". Without a colon the
    // whole text is the user and the password stays unset, while "u:" gives an empty password.
    size_t colon = credentials.find(':');
    std::string_view user = credentials.substr(0, colon);
    if (user.empty()) return common::Status::Error("credentials must be provided as user:pass@host");
    common::Result<std::string> decoded_user = Unescape(user);
    if (!decoded_user.ok()) return decoded_user.status();
    parsed.user = std::move(decoded_user).value();
    if (colon != std::string_view::npos) {
      // The escape itself would show part of the password.
      common::Result<std::string> decoded_password = Unescape(credentials.substr(colon + 1));
      if (!decoded_password.ok()) return common::Status::Error("invalid URL escape in the password");
      parsed.password = std::move(decoded_password).value();
    }
  }

  RawOptions raw;
  size_t start = 0;
  // Doubled or trailing separators give empty pairs, which are skipped. After the last pair start
  // is options.size() + 1, which ends the loop.
  while (start <= options.size()) {
    size_t end = options.find_first_of("&;", start);
    if (end == std::string_view::npos) end = options.size();
    std::string_view pair = options.substr(start, end - start);
    if (!pair.empty())
      if (common::Status error = ParseOption(pair, &parsed, &raw); !error.ok()) return error;
    start = end + 1;
  }

  if (url.empty()) return common::Status::Error("no host in connection URL");
  if (parsed.srv) {
    // The servers and their ports come from the SRV records.
    if (url.find_first_of(",:") != std::string_view::npos)
      return common::Status::Error("a mongodb+srv URL names one host without a port: " + std::string(url));
    if (parsed.direct) return common::Status::Error("connect=direct cannot be used with a mongodb+srv URL");
  }
  size_t from = 0;
  // The <= matters for a trailing comma: "h1," yields a last empty entry, which ParseHost refuses,
  // where < would drop it unnoticed.
  while (from <= url.size()) {
    size_t comma = url.find(',', from);
    if (comma == std::string_view::npos) comma = url.size();
    common::Result<MongoHost> host = ParseHost(url.substr(from, comma - from));
    if (!host.ok()) return host.status();
    parsed.hosts.push_back(std::move(host).value());
    from = comma + 1;
  }

  // Without a database in the URL, parsed.database stays "test" while the authentication database
  // below falls back to "admin", unless authSource or an external mechanism decides it.
  if (!database.empty()) parsed.database = std::string(database);
  const std::string mechanism = parsed.auth_mechanism.value_or("");
  const bool external = mechanism == "GSSAPI" || mechanism == "PLAIN" || mechanism == "MONGODB-X509";
  parsed.auth_source_fixed = raw.auth_source || external;
  if (raw.auth_source)
    parsed.auth_source = *raw.auth_source;
  else if (external)
    parsed.auth_source = "$external";
  else if (!database.empty())
    parsed.auth_source = std::string(database);
  else
    parsed.auth_source = "admin";
  return parsed;
}

}  // namespace quorvelle
