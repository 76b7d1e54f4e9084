// The MongoDB connection URL as this program accepts it, checked before
// libmongoc sees it.
//
//   [mongodb://][user[:password]@]host[:port][,host[:port]...][/database][?options]
//   mongodb+srv://[user[:password]@]name[/database][?options]
//
// Under mongodb+srv the one name, without a port, is a DNS name: libmongoc
// looks up its SRV records for the servers and its TXT record, which may
// name authSource and replicaSet (options the URL itself gives win), and
// turns TLS on as that scheme requires. Otherwise TLS is not an option of
// the URL: it comes only from mongo-pem-file.
//
// Options are key=value pairs separated by '&' or ';'. Only these keys are
// recognised: connect (direct or replicaSet), replicaSet, authSource,
// authMechanism, gssapiServiceName, maxPoolSize (an integer).
//
// Errors, as texts:
//   "unsupported connection URL option: <key>=<value>"
//   "connection option must be key=value: <option>"
//   "bad value for maxPoolSize: <value>"
//   "credentials must be provided as user:pass@host"
//   "invalid URL escape \"<escape>\"" (in the user name),
//   "invalid URL escape in the password", "invalid host in connection URL: <h>",
//   "invalid port in connection URL: <host:port>", "no host in connection URL"
//   "a mongodb+srv URL names one host without a port: <hosts>"
//   "connect=direct cannot be used with a mongodb+srv URL"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace quorvelle {

inline constexpr int kMongoDefaultPort = 27017;
inline constexpr const char* kMongoLoopbackHost = "127.0.0.1";

struct MongoHost {
  std::string host;  // a bracketed IPv6 address keeps its brackets
  int port = kMongoDefaultPort;
};

struct MongoUrl {
  bool srv = false;  // mongodb+srv: hosts holds the one DNS name
  std::vector<MongoHost> hosts;
  std::string database = "test";  // the session's default database
  std::optional<std::string> user;
  std::optional<std::string> password;
  // Where credentials are checked: authSource; else "$external" for GSSAPI,
  // PLAIN and MONGODB-X509; else the URL's database; else "admin".
  std::string auth_source = "admin";
  // Whether the URL itself fixes auth_source (authSource, or a mechanism
  // that implies $external) rather than the default from the database; under
  // mongodb+srv a default gives way to the TXT record's authSource.
  bool auth_source_fixed = false;
  std::optional<std::string> auth_mechanism;
  std::optional<std::string> gssapi_service_name;
  std::optional<std::string> replica_set;
  bool direct = false;  // connect=direct: talk to the named server only
  std::optional<int> max_pool_size;
};

// Parses `url`; an empty text is the loopback host on port 27017.
common::Result<MongoUrl> ParseMongoUrl(std::string_view url);

}  // namespace quorvelle
