// Command-line options of testbed-elasticsearch and the version it pretends
// to be. The version decides every behaviour where real releases differ.
#pragma once

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace testbed::elasticsearch {

struct EsVersion {
  int major = 5;
  int minor = 6;
  int patch = 16;
  std::string number = "5.6.16";

  // Releases before 5.0 have no ingest API, refuse dots in field names,
  // and use the "string" field type.
  bool BeforeFive() const { return major < 5; }
  // From 6.0 an index holds one mapping type and "string" is gone.
  bool SixOrLater() const { return major >= 6; }
  // Releases before 7.4 read a bare "+" in a URL path as a blank.
  bool PlusIsBlankInPaths() const { return major < 7 || (major == 7 && minor < 4); }
};

// Reads "N.N.N" (minor and patch optional). False for anything else.
bool ParseEsVersion(std::string_view text, EsVersion* version);

struct Options {
  std::string host = "127.0.0.1";
  int port = 9200;  // 0 picks a free port
  EsVersion version;
  // Installed plugins ("ingest-attachment", "mapper-attachments").
  std::set<std::string> plugins;
  // Both set: every request except /_testbed/ needs HTTP basic authentication.
  std::string user;
  std::string password;
  bool RequiresAuth() const { return !user.empty() || !password.empty(); }
  // Both set: HTTPS only.
  std::string tls_cert;
  std::string tls_key;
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
