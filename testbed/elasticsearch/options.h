// Command-line options of testbed-elasticsearch and the version it pretends
// to be. The version decides every behaviour where real releases differ.
#pragma once

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace testbed::elasticsearch {

// The release a node reports and the Elasticsearch API level it behaves as.
// OpenSearch forked from Elasticsearch 7.10.2: its own numbers (1.x, 2.x)
// say nothing about its API, so major/minor/patch hold 7.10.2 for it and
// release_major its own major version.
struct EsVersion {
  bool opensearch = false;
  int major = 5;
  int minor = 6;
  int patch = 16;
  int release_major = 5;
  std::string number = "5.6.16";

  // Releases before 5.0 have no ingest API, refuse dots in field names,
  // and use the "string" field type.
  bool BeforeFive() const { return major < 5; }
  // From 6.0 an index holds one mapping type and "string" is gone.
  bool SixOrLater() const { return major >= 6; }
  // Releases before 7.4 read a bare "+" in a URL path as a blank.
  bool PlusIsBlankInPaths() const { return major < 7 || (major == 7 && minor < 4); }
  // From 7.0 types fade out: typeless requests use _doc, search totals are
  // objects, and error and authentication texts change.
  bool SevenOrLater() const { return major >= 7; }
  // No types at all (Elasticsearch 8, OpenSearch 2): a _type anywhere is
  // an unknown parameter and no answer names one.
  bool Typeless() const { return opensearch ? release_major >= 2 : major >= 8; }
  // Types still accepted, each use answered with a deprecation warning
  // (Elasticsearch 7, OpenSearch 1).
  bool TypesDeprecated() const { return SevenOrLater() && !Typeless(); }
  // Elasticsearch 7.14 and later name their product in a header on every
  // answer, so that clients can tell them from forks.
  bool ProductHeader() const { return !opensearch && (major > 7 || (major == 7 && minor >= 14)); }
  // Elasticsearch 8.4 ships the attachment processor as a module.
  bool BuiltInAttachment() const { return !opensearch && (major > 8 || (major == 8 && minor >= 4)); }
  // "Elasticsearch" or "OpenSearch", as deprecation warnings name the node.
  const char* Product() const { return opensearch ? "OpenSearch" : "Elasticsearch"; }
};

// Reads "N.N.N" (minor and patch optional) for the distribution. OpenSearch
// takes 1.x and 2.x only. False for anything else.
bool ParseEsVersion(std::string_view text, bool opensearch, EsVersion* version);

struct Options {
  std::string host = "127.0.0.1";
  int port = 9200;  // 0 picks a free port
  EsVersion version;
  // Installed plugins ("ingest-attachment", "mapper-attachments").
  std::set<std::string> plugins;
  // On: every request except /_testbed/ needs HTTP basic authentication
  // (or, on Elasticsearch 7 and later, an API key). Credentials turn it on;
  // Elasticsearch 8 has it on by default. The user is elastic (password
  // changeme) unless given.
  bool security = false;
  std::string user;
  std::string password;
  bool RequiresAuth() const { return security; }
  // API keys known from the start ("id:key"), besides those created
  // through POST /_security/api_key.
  std::vector<std::string> api_keys;
  // Both set: HTTPS only.
  std::string tls_cert;
  std::string tls_key;
  // HTTPS without certificate files: the node makes its own authority and
  // certificate at start, as Elasticsearch 8's security auto-configuration
  // does (the default there while security is on), and writes the
  // authority's PEM to tls_ca_out when set.
  bool auto_tls = false;
  std::string tls_ca_out;
  bool verbose = false;
  // The request log of /_testbed/requests keeps at most this many body bytes;
  // the oldest entries go first. 0 turns the log off.
  size_t request_log_bytes = size_t{64} << 20;
  // Request bodies above this size get 413, as http.max_content_length does.
  size_t max_content_length = size_t{100} << 20;
  // How long a deleted document's version is remembered, as every index's
  // index.gc_deletes setting.
  std::chrono::seconds gc_deletes{60};
};

// Parses argv. On a bad flag returns false with *error set. Sets *exit_now
// (with the text to print in *error) for --help.
bool ParseOptions(int argc, char** argv, Options* options, bool* exit_now, std::string* error);

// The --help text.
std::string UsageText();

}  // namespace testbed::elasticsearch
