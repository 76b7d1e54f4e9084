// Filling the Elasticsearch connection from the options, and the start-up
// probe that proves Elasticsearch answers and tells its major version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "quorvelle/connections/elastic.h"

namespace quorvelle {

// What elasticsearch-url gives. `user` and `password` are set only when the
// URL carries them.
struct ElasticUrlParts {
  std::string protocol;
  std::string host;
  std::optional<std::string> port;
  std::optional<std::string> user;
  std::optional<std::string> password;
};

// Parses "scheme://[user[:password]@]host[:port][/path][?query][#fragment]";
// path, query and fragment are ignored, user information is percent-decoded,
// the scheme is lower-cased. nullopt for a text that is not such a URL: no
// "scheme://", a bad percent escape, a port that is not a number, spaces or
// control characters in the authority.
std::optional<ElasticUrlParts> ParseElasticUrl(std::string_view url);

// The options that shape the connection.
struct ElasticSettings {
  std::string url;                 // elasticsearch-url
  std::vector<std::string> hosts;  // elasticsearch-hosts
  std::string api_key;             // elasticsearch-api-key
  bool verbose = false;
  bool gzip = false;
};

// Sets `conn` from `settings` on top of its initial values: the URL's scheme,
// host, port and credentials when it parses (an unparseable URL changes
// nothing, without a message), the host list, TraceRequest as the tracer in
// verbose mode, and gzip.
void ConfigureElasticConnection(const ElasticSettings& settings, ElasticConnection* conn);

// What the probe reads from the root answer.
struct ElasticVersion {
  // The first dotted piece of version.number when it is a decimal integer,
  // none otherwise (as for "abc").
  std::optional<int64_t> major;
  // version.distribution when it is a text ("opensearch"); empty when
  // absent, as Elasticsearch answers.
  std::string distribution;
  // version.number as written.
  std::string number;
};

// What a root answer says of the version (ElasticVersion). Errors: the JSON
// parser's, or "Unable to determine elasticsearch version" when
// version.number is missing, not a string or empty.
common::Result<ElasticVersion> ReadElasticVersion(std::string_view answer);

// GET "/" and what its answer says of the version (ReadElasticVersion).
// Errors: the request's, or the reader's. In verbose mode writes
// "Successfully connected to elasticsearch version <number>", with
// " (<distribution>)" after it when the answer names one.
common::Result<ElasticVersion> ProbeElasticVersion(ElasticConnection& conn, bool verbose);

// The host shown in the start-up failure line: the first host-list entry as
// written, else the connection's host.
std::string ElasticHostForMessage(const ElasticConnection& conn);

}  // namespace quorvelle
