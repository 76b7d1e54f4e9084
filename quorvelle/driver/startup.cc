#include "quorvelle/driver/startup.h"

#include "common/log.h"
#include "quorvelle/connections/elastic_setup.h"
#include "quorvelle/connections/http_transport.h"
#include "quorvelle/pipeline/transform/transform.h"

namespace quorvelle {

common::Status ParseCommandLine(int argc, const char* const* argv, configOptions& configuration) {
  if (auto exit = configuration.ParseCommandLineFlags(argc, argv))
    return common::Status::Error(exit->output, exit->status);
  return common::Status();
}

common::Status LoadConfiguration(configOptions& configuration) {
  constexpr int kStatus = 2;
  if (auto error = configuration.LoadConfigFile()) return common::Status::Error(*error, kStatus);
  if (configuration.Script) {
    if (auto error = LoadScripts(*configuration.Script)) return common::Status::Error(*error, kStatus);
  }
  if (auto error = configuration.LoadIndexTypes()) return common::Status::Error(*error, kStatus);
  configuration.SetDefaults();
  if (auto error = configuration.CheckValues()) return common::Status::Error(*error, kStatus);
  return common::Status();
}

common::Status ConfigureHttpTransport(const configOptions& configuration) {
  if (auto error = ConfigHttpTransport(configuration.ElasticPemFile))
    return common::Status::Error("Unable to configure HTTP transport: " + *error);
  return common::Status();
}

std::string MongoUrlForMessage(const std::string& url) {
  std::string shown = common::RedactUrlPassword(url);
  // The URL reader takes user information up to the last '@' (a password may
  // hold '/' or '@'), which a general URL redaction does not; cut the same
  // way so nothing of a password survives.
  constexpr std::string_view kScheme = "mongodb://";
  size_t start = shown.compare(0, kScheme.size(), kScheme) == 0 ? kScheme.size() : 0;
  size_t at = shown.rfind('@');
  if (at == std::string::npos || at < start) return shown;
  size_t colon = shown.find(':', start);
  if (colon == std::string::npos || colon > at) return shown;
  return shown.erase(colon, at - colon);
}

common::Result<std::unique_ptr<MongoSession>> OpenMongoSession(const configOptions& configuration) {
  MongoDialSettings settings;
  settings.url = configuration.MongoUrl;
  settings.pem_file = configuration.MongoPemFile;
  auto [session, error] = DialMongo(settings);
  if (error) {
    return common::Status::Error(common::Sprintf("Unable to connect to mongodb using URL %s: %s",
                                                 MongoUrlForMessage(settings.url).c_str(), error->c_str()));
  }
  session->SetResumeWritesAcknowledged(
      ResumeWritesAcknowledged(configuration.Resume, configuration.ResumeWriteUnsafe, configuration.ClusterName));
  return std::move(session);
}

void BuildElasticConnection(const configOptions& configuration, ElasticConnection* conn) {
  ElasticSettings settings;
  settings.url = configuration.ElasticUrl;
  if (configuration.ElasticHosts) settings.hosts = *configuration.ElasticHosts;
  settings.verbose = configuration.Verbose;
  settings.gzip = configuration.Gzip;
  ConfigureElasticConnection(settings, conn);
}

common::Status ValidateElasticConnection(ElasticConnection& conn, configOptions& configuration) {
  if (auto error = ProbeElasticVersion(conn, configuration.Verbose, &configuration.ElasticMajorVersion)) {
    return common::Status::Error(common::Sprintf("Unable to validate connection to elasticsearch using %s://%s:%s: %s",
                                                 conn.Protocol.c_str(), ElasticHostForMessage(conn).c_str(),
                                                 conn.Port.c_str(), error->c_str()));
  }
  return common::Status();
}

}  // namespace quorvelle
