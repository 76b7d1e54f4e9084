/*
 * Builds the URLs and the argument list that run the daemon against servers started by Server.
 */
#include "tests/support/daemon.h"

namespace testsupport {

std::string MongoUrl(const Server& mongod) { return "mongodb://" + mongod.HostPort(); }
std::string ElasticUrl(const Server& elasticsearch) { return "http://" + elasticsearch.HostPort(); }

std::vector<std::string> DaemonCommand(const std::string& mongo_url, const std::string& elastic_url,
                                       const std::vector<std::string>& args) {
  // The binary's path goes first: Process::Start executes that element and compares it with
  // QuorvelleBinary().
  std::vector<std::string> argv{QuorvelleBinary(), "-mongo-url", mongo_url, "-elasticsearch-url", elastic_url};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace testsupport
