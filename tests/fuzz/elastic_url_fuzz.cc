// elasticsearch-url and the host list: the first line of the input is the
// URL, the others host-list entries. Properties:
//  - no crash, leak or unbounded work for any text;
//  - an accepted URL written back (user information percent-encoded) reads
//    back to the same parts;
//  - a host-list entry of host-name characters, split into host and port
//    as requests address it, reads back from the request URL as the same
//    host and port: what the pool picks is what the request reaches;
//  - the host pool takes any list and any sequence of answers, and Choose
//    always names one of its hosts.
#include <chrono>
#include <string>
#include <vector>

#include "quorvelle/connections/elastic.h"
#include "quorvelle/connections/elastic_setup.h"
#include "quorvelle/connections/host_pool.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

std::string Encode(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Describe(const std::optional<quorvelle::ElasticUrlParts>& p) {
  if (!p) return "refused";
  return p->protocol + "|" + p->host + "|" + p->port.value_or("-") + "|" + p->user.value_or("-") + "|" +
         p->password.value_or("-");
}

bool HostNameEntry(std::string_view entry) {
  if (entry.empty()) return false;
  for (char c : entry)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']')
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> lines = fuzz::Split(fuzz::Text(data, size), '\n');
  const std::string& url = lines.front();

  std::optional<quorvelle::ElasticUrlParts> parts = quorvelle::ParseElasticUrl(url);
  if (parts) {
    std::string written = parts->protocol + "://";
    if (parts->user) {
      written += Encode(*parts->user);
      if (parts->password) written += ":" + Encode(*parts->password);
      written += "@";
    }
    written += parts->host;
    if (parts->port) written += ":" + *parts->port;
    written += "/";
    std::string a = Describe(parts), b = Describe(quorvelle::ParseElasticUrl(written));
    if (a != b) fuzz::Fault("a URL written back reads differently", url + " -> " + written + ": " + a + " | " + b);
  }

  quorvelle::ElasticSettings settings;
  settings.url = url;
  settings.hosts.assign(lines.begin() + 1, lines.end());
  quorvelle::ElasticConnection conn;
  auto now = std::chrono::steady_clock::time_point{};
  conn.Clock = [&now] { return now; };
  conn.Random = [] { return 0.5; };
  quorvelle::ConfigureElasticConnection(settings, &conn);

  for (const std::string& entry : settings.hosts) {
    if (!HostNameEntry(entry)) continue;
    auto [host, port] = quorvelle::SplitHostEntry(entry, conn.Port);
    std::optional<quorvelle::ElasticUrlParts> reached = quorvelle::ParseElasticUrl("http://" + host + ":" + port + "/");
    // An entry the request URL cannot carry is refused there, not misread.
    if (reached && (reached->host != host || reached->port.value_or("") != port))
      fuzz::Fault("a host entry reaches another address", entry + " -> " + Describe(reached));
  }

  quorvelle::HostPool& pool = conn.hosts();
  for (size_t i = 0; i < lines.size() && i < 64; ++i) {
    size_t chosen = pool.Choose();
    if (chosen >= pool.size()) fuzz::Fault("Choose named no host", std::to_string(chosen));
    const size_t seed = lines[i].size();
    if (seed % 3 == 0) {
      pool.MarkFailed(chosen);
    } else {
      pool.MarkAnswered(chosen, std::chrono::microseconds(seed * 997));
    }
    now += std::chrono::seconds(seed % 7 == 0 ? 1000 : 1);
  }
  return 0;
}
