/*
 * Turns argv into a filled Options. The loop stores simple values straight into a local Options
 * and keeps the version, distribution, security and HTTPS choices as text, so flags may come in
 * any order. After the loop those choices are settled in a fixed order: the version first, then
 * security, then HTTPS, then plugins, as each default may read what was settled before it. The
 * caller's Options is written only when all checks have passed; a failure returns false with the
 * reason in *error.
 */
#include "testbed/elasticsearch/options.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "testbed/elasticsearch/names.h"
#include "testbed/net/flags.h"

namespace testbed::elasticsearch {
namespace {

// Takes one to six digits and nothing else, so signs, blanks and empty text are refused. The
// length limit keeps the value at or below 999999, which means the sum cannot overflow an int.
// *out is left alone on failure.
bool ParseSmallInt(std::string_view text, int* out) {
  if (text.empty() || text.size() > 6) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *out = value;
  return true;
}

// A comma list as people type it: spaces around the items do not count.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  // The loop takes each item by value because the trimming below changes it.
  for (std::string item : SplitCommas(text)) {
    while (!item.empty() && item.front() == ' ') item.erase(item.begin());
    while (!item.empty() && item.back() == ' ') item.pop_back();
    // An item made only of blanks becomes empty here, after SplitCommas has already dropped the
    // empty ones: "a, ,b" gives a and b.
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

}  // namespace

bool ParseEsVersion(std::string_view text, bool opensearch, EsVersion* version) {
  // Works on a local copy, so *version keeps its old value when the text is refused.
  EsVersion v;
  int parts[3] = {0, 0, 0};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty piece fails here, which refuses "", "5." and "5..6".
    if (!ParseSmallInt(piece, &parts[i])) return false;
    // Parts that were not given stay 0: "7.10" becomes 7, 10, 0.
    if (dot == std::string_view::npos) break;
    if (i == 2) return false;
    start = dot + 1;
  }
  v.opensearch = opensearch;
  v.major = parts[0];
  v.minor = parts[1];
  v.patch = parts[2];
  v.release_major = parts[0];
  // Keeps the text as typed, so "7.10" stays "7.10" here although patch is 0.
  v.number = std::string(text);
  if (opensearch) {
    // Tests the distribution's own major before the API level replaces it: "2.11.0" ends with
    // release_major 2 and major, minor, patch 7, 10, 2, while number still reads "2.11.0".
    if (v.release_major < 1 || v.release_major > 2) return false;
    v.major = 7;
    v.minor = 10;
    v.patch = 2;
  }
  *version = v;
  return true;
}

// The defaults quoted here are plain text, not read from Options. 104857600, for instance, is the
// 100 << 20 of max_content_length, so a default that changes there has to change here too.
std::string UsageText() {
  return "usage: testbed-elasticsearch [flags]\n"
         "  --port N              port to listen on (0 picks a free one; default 9200)\n"
         "  --host H              address to listen on (default 127.0.0.1)\n"
         "  --version N.N.N       version to behave as (default 5.6.16; OpenSearch: 2.11.0)\n"
         "  --distribution D      elasticsearch (default) or opensearch (versions 1.x and 2.x)\n"
         "  --plugins LIST        comma list of ingest-attachment, mapper-attachments, or none\n"
         "                        (default ingest-attachment from 5.0, mapper-attachments below)\n"
         "  --security on|off     require authentication (default on from Elasticsearch 8.0, else off)\n"
         "  --user U --password P the user of basic authentication (turn security on; default\n"
         "                        elastic and changeme)\n"
         "  --api-key ID:KEY      an API key accepted from the start (repeatable; Elasticsearch only)\n"
         "  --tls-cert F --tls-key F  serve HTTPS only, with this PEM certificate chain and key\n"
         "  --http-ssl on|off     HTTPS; without --tls-cert with a certificate made at start (default\n"
         "                        on for Elasticsearch 8 with security on)\n"
         "  --tls-ca-out FILE     write the PEM of the authority made at start to FILE\n"
         "  --request-log-bytes N bytes of request bodies kept for /_testbed/requests (0: off)\n"
         "  --max-content-length N  largest request body accepted (default 104857600)\n"
         "  --gc-deletes-seconds N  how long deletes keep their versions (index.gc_deletes; default 60)\n"
         "  --verbose             log every request to standard error\n";
}

bool ParseOptions(int argc, char** argv, Options* options, bool* exit_now, std::string* error) {
  *exit_now = false;
  Options o;
  // Tells "--plugins none", which leaves the set empty, from no flag at all, which installs the
  // version's default plugin.
  bool plugins_given = false;
  std::string plugins_text;
  std::string version_text;
  std::string distribution = "elasticsearch";
  // Empty here and in http_ssl means the flag was not given. That differs from "off": only an
  // empty text lets the defaults after the loop decide.
  std::string security;
  std::string http_ssl;
  net::FlagReader flags(argc, argv);
  while (flags.Next()) {
    const std::string& flag = flags.name();
    if (flag == "--help" || flag == "-h") {
      *exit_now = true;
      *error = UsageText();
      // Help is not an error, so this returns true although *options was not filled. The caller
      // has to look at *exit_now before using the options.
      return true;
    }
    if (flag == "--verbose") {
      o.verbose = true;
      continue;
    }
    // Flags that take a value. A new one needs its name here and a branch below: without the name
    // it is refused as unknown, and without the branch its value is read and silently dropped.
    static const std::set<std::string> kValueFlags = {"--port",
                                                      "--host",
                                                      "--version",
                                                      "--distribution",
                                                      "--security",
                                                      "--api-key",
                                                      "--http-ssl",
                                                      "--tls-ca-out",
                                                      "--plugins",
                                                      "--user",
                                                      "--password",
                                                      "--tls-cert",
                                                      "--tls-key",
                                                      "--request-log-bytes",
                                                      "--max-content-length",
                                                      "--gc-deletes-seconds"};
    if (!kValueFlags.count(flag)) {
      *error = "unknown flag: " + std::string(flags.arg());
      return false;
    }
    std::string value;
    if (!flags.TakeValue(&value)) {
      *error = "flag needs a value: " + flag;
      return false;
    }
    if (flag == "--port") {
      int port;
      // ParseSmallInt lets through up to 999999, so the upper bound of a port needs its own test.
      // 0 passes on purpose, to pick a free port.
      if (!ParseSmallInt(value, &port) || port > 65535) {
        *error = "bad port: " + value;
        return false;
      }
      o.port = port;
    } else if (flag == "--host") {
      o.host = value;
    } else if (flag == "--version") {
      version_text = value;
    } else if (flag == "--distribution") {
      if (value != "elasticsearch" && value != "opensearch") {
        *error = "unknown distribution: " + value + " (known: elasticsearch, opensearch)";
        return false;
      }
      distribution = value;
    } else if (flag == "--security" || flag == "--http-ssl") {
      if (value != "on" && value != "off") {
        *error = "bad value for " + flag + " (want on or off): " + value;
        return false;
      }
      (flag == "--security" ? security : http_ssl) = value;
    } else if (flag == "--tls-ca-out") {
      o.tls_ca_out = value;
    } else if (flag == "--api-key") {
      size_t colon = value.find(':');
      // Both sides of the first colon must hold something: ":k", "id:" and "id" are refused. Later
      // colons belong to the key, so "a:b:c" is id a with key b:c.
      if (colon == 0 || colon == std::string::npos || colon + 1 == value.size()) {
        *error = "bad API key (want ID:KEY): " + value;
        return false;
      }
      o.api_keys.push_back(value);
    } else if (flag == "--plugins") {
      plugins_given = true;
      plugins_text = value;
    } else if (flag == "--user") {
      o.user = value;
    } else if (flag == "--password") {
      o.password = value;
    } else if (flag == "--tls-cert") {
      o.tls_cert = value;
    } else if (flag == "--tls-key") {
      o.tls_key = value;
    } else if (flag == "--gc-deletes-seconds") {
      int seconds;
      // The six-digit limit caps this at 999999 seconds.
      if (!ParseSmallInt(value, &seconds)) {
        *error = "bad number for " + flag + ": " + value;
        return false;
      }
      o.gc_deletes = std::chrono::seconds(seconds);
    } else if (flag == "--request-log-bytes" || flag == "--max-content-length") {
      // strtoull sets errno on overflow but does not clear it on success, so an old value would
      // look like a failure. The test of `end` refuses trailing text such as "12k".
      errno = 0;
      char* end = nullptr;
      unsigned long long n = strtoull(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || errno != 0 || value[0] == '-') {
        *error = "bad number for " + flag + ": " + value;
        return false;
      }
      (flag == "--request-log-bytes" ? o.request_log_bytes : o.max_content_length) = static_cast<size_t>(n);
    }
  }
  // Runs before the HTTPS decisions because those look at tls_cert alone to learn whether
  // certificate files were given.
  if (!net::CheckTlsFlagsPaired(o.tls_cert, o.tls_key, error)) return false;
  const bool opensearch = distribution == "opensearch";
  // No flag writes o.version inside the loop, so its number is still the default of EsVersion,
  // 5.6.16.
  if (version_text.empty()) version_text = opensearch ? "2.11.0" : o.version.number;
  if (!ParseEsVersion(version_text, opensearch, &o.version)) {
    *error = opensearch ? "bad OpenSearch version (want 1.N.N or 2.N.N): " + version_text
                        : "bad version (want N.N.N): " + version_text;
    return false;
  }
  // Credentials ask for security; Elasticsearch 8 has it on out of the box.
  bool credentials = !o.user.empty() || !o.password.empty() || !o.api_keys.empty();
  // An explicit on or off wins. Otherwise 7.17.0 runs without security, the same version with
  // --user runs with it, and 8.0.0 has it either way.
  o.security = security.empty() ? credentials || (!opensearch && o.version.major >= 8) : security == "on";
  if (!o.security && credentials) {
    *error = "--security off contradicts --user, --password and --api-key";
    return false;
  }
  if (opensearch && !o.api_keys.empty()) {
    *error = "--api-key: OpenSearch has no API keys";
    return false;
  }
  // Reads o.security, so it must follow the security decision: 8.0.0 alone gets HTTPS, but 8.0.0
  // with --security off gets plain HTTP unless a certificate or --http-ssl on asks for it.
  bool https =
      http_ssl.empty() ? !o.tls_cert.empty() || (o.security && !opensearch && o.version.major >= 8) : http_ssl == "on";
  if (!https && !o.tls_cert.empty()) {
    *error = "--http-ssl off contradicts --tls-cert";
    return false;
  }
  o.auto_tls = https && o.tls_cert.empty();
  // Only a start that makes its own authority has a PEM to write, so the flag is refused with
  // plain HTTP and with given certificate files.
  if (!o.tls_ca_out.empty() && !o.auto_tls) {
    *error = "--tls-ca-out needs HTTPS without --tls-cert";
    return false;
  }
  // The built-in superuser, as the real node has it.
  if (o.security && o.user.empty()) {
    // The name is filled in only now, after `credentials` was computed; set earlier, it would
    // count as given by the user. With --password x alone the login becomes elastic and x.
    o.user = "elastic";
    if (o.password.empty()) o.password = "changeme";
  }
  if (plugins_given) {
    // A given list replaces the default instead of adding to it. "none" adds nothing, so
    // "none,ingest-attachment" still installs ingest-attachment, and the set folds duplicates.
    for (const std::string& name : SplitList(plugins_text)) {
      if (name == "none") continue;
      if (name != "ingest-attachment" && name != "mapper-attachments") {
        *error = "unknown plugin: " + name + " (known: ingest-attachment, mapper-attachments)";
        return false;
      }
      o.plugins.insert(name);
    }
  } else {
    o.plugins.insert(o.version.BeforeFive() ? "mapper-attachments" : "ingest-attachment");
  }
  *options = std::move(o);
  return true;
}

}  // namespace testbed::elasticsearch
