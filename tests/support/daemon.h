// The real daemon's command line against the stand-ins, for tests and
// benchmarks that start build/quorvelle as a separate process.
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace testsupport {

// What the daemon is given with -mongo-url and -elasticsearch-url for a
// stand-in started by Server.
std::string MongoUrl(const Server& mongod);
std::string ElasticUrl(const Server& elasticsearch);

// build/quorvelle against both stores, with `args` after the connection
// flags.
std::vector<std::string> DaemonCommand(const std::string& mongo_url, const std::string& elastic_url,
                                       const std::vector<std::string>& args = {});

}  // namespace testsupport
