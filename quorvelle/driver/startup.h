// The start-up functions that come before the daemon's own parts: reading
// the configuration, and opening the two stores. Each failure answers what
// the user is shown: for the configuration, the text written on standard
// error (code: the exit status); for the stores, the complete fatal line,
// which the driver logs before it aborts with status 2:
//
//   "Unable to configure HTTP transport: <error>"
//   "Unable to connect to mongodb using URL <url>: <error>"
//       (the URL without its password)
//   "Unable to validate connection to elasticsearch using <protocol>://<host>:<port>: <error>"
//       (host: the first elasticsearch-hosts entry as written, else the
//       connection's host; port: the connection's port setting)
//
// Reads that keep moving forward come with the dial: libmongoc fixes a
// pool's read preference when the pool is made (mongo_session.h).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/status.h"
#include "quorvelle/config/options.h"
#include "quorvelle/connections/elastic.h"
#include "quorvelle/connections/mongo_session.h"

namespace quorvelle {

// The command line into `configuration`. An error carries what to write on
// standard error as it stands (the usage listing included) and, as its
// code, the exit status.
common::Status ParseCommandLine(int argc, const char* const* argv, configOptions& configuration);

// The rest of the configuration, once the version flag has been looked at:
// the file named by -f, the transforms of its [[script]] list (before the
// [[mapping]] table, so a broken script is the error shown when both are
// broken), the mapping table, the defaults and the value checks, and
// refuses an elasticsearch-url that does not parse (kElasticUrlUnreadable) and
// an elasticsearch-api-key CheckElasticApiKey refuses.
// An error is the line to write on standard error; exit status 2.
common::Status LoadConfiguration(configOptions& configuration);

inline constexpr const char kElasticUrlUnreadable[] =
    "elasticsearch-url is not a URL of the form http[s]://[user[:password]@]host[:port][/]";

inline constexpr const char kElasticApiKeyWithUrlCredentials[] =
    "elasticsearch-api-key and credentials in elasticsearch-url were both given: choose one way to authenticate";
inline constexpr const char kElasticApiKeyUnusable[] =
    "elasticsearch-api-key holds a control character and cannot be sent in a header";

// Refuses (status 2) an API key that cannot go into a header line, and one
// given together with user information in elasticsearch-url: the two would
// authenticate as different principals and only one can be sent.
common::Status CheckElasticApiKey(const configOptions& configuration);

// Installs the trust roots of https requests (elasticsearch-pem-file).
common::Status ConfigureHttpTransport(const configOptions& configuration);

// Dials MongoDB from mongo-url and mongo-pem-file, refusing a maxPoolSize
// below what the daemon holds at once (Daemon::MongoClientsHeld), and
// makes the saves of the resume position unacknowledged when resume and
// resume-write-unsafe are on and there is no cluster name.
common::Result<std::unique_ptr<MongoSession>> OpenMongoSession(const configOptions& configuration);

// The connection from elasticsearch-url, elasticsearch-hosts, verbose and
// gzip; it cannot fail (a URL that does not parse keeps the defaults).
void BuildElasticConnection(const configOptions& configuration, ElasticConnection* conn);

// The version probe, through each elasticsearch-hosts entry in turn until
// one answers; on success configuration.ElasticMajorVersion holds the major
// version when it could be read, ElasticDistribution the distribution, and
// ElasticDialect what the two make of the engine (engine_dialect.h). When none answers, the error is the first
// host's.
// On a typeless engine: the one warning line naming the [[mapping]]
// namespaces whose type goes unused (ValidateElasticConnection writes it on
// the error log); none without entries.
std::optional<std::string> IgnoredMappingTypesWarning();

common::Status ValidateElasticConnection(ElasticConnection& conn, configOptions& configuration);

// The URL as it may be shown: no password, whichever way the URL hides its
// user information.
std::string MongoUrlForMessage(const std::string& url);

}  // namespace quorvelle
