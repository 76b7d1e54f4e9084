#include "quorvelle/driver/startup.h"

#include "common/log.h"
#include "quorvelle/config/index_types.h"
#include "quorvelle/connections/elastic_setup.h"
#include "quorvelle/connections/http_transport.h"
#include "quorvelle/driver/daemon.h"
#include "quorvelle/pipeline/transform/transform.h"

namespace quorvelle {

common::Status ParseCommandLine(int argc, const char* const* argv, configOptions& configuration) {
  if (auto exit = configuration.ParseCommandLineFlags(argc, argv))
    return common::Status::Error(exit->output, exit->status);
  return common::Status();
}

common::Status LoadConfiguration(configOptions& configuration) {
  // Every way this fails exits with status 2.
  auto exit_status_2 = [](const common::Status& error) { return common::Status::Error(error.message(), 2); };
  if (common::Status error = configuration.LoadConfigFile(); !error.ok()) return exit_status_2(error);
  if (configuration.Script) {
    if (common::Status error = LoadScripts(*configuration.Script); !error.ok()) return exit_status_2(error);
  }
  if (common::Status error = configuration.LoadIndexTypes(); !error.ok()) return exit_status_2(error);
  configuration.SetDefaults();
  if (common::Status error = configuration.CheckValues(); !error.ok()) return exit_status_2(error);
  // A URL that does not parse would leave the connection on the loopback
  // default, and a local node would receive the data meant for another.
  // The text is not echoed: it may carry a password where it cannot be
  // told apart.
  if (!configuration.ElasticUrl.empty() && !ParseElasticUrl(configuration.ElasticUrl))
    return common::Status::Error(kElasticUrlUnreadable, 2);
  return CheckElasticApiKey(configuration);
}

common::Status CheckElasticApiKey(const configOptions& configuration) {
  const std::string& key = configuration.ElasticApiKey;
  if (key.empty()) return common::Status();
  // The value goes into a header line as it is: a line break would end the
  // header and start another. The value itself is never shown.
  for (char c : key)
    if (static_cast<unsigned char>(c) < ' ' || c == 0x7f) return common::Status::Error(kElasticApiKeyUnusable, 2);
  std::optional<ElasticUrlParts> parts = ParseElasticUrl(configuration.ElasticUrl);
  if (parts && (parts->user || parts->password)) return common::Status::Error(kElasticApiKeyWithUrlCredentials, 2);
  return common::Status();
}

common::Status ConfigureHttpTransport(const configOptions& configuration) {
  return ConfigHttpTransport(configuration.ElasticPemFile).Prefixed("Unable to configure HTTP transport: ");
}

std::string MongoUrlForMessage(const std::string& url) {
  std::string shown = common::RedactUrlPassword(url);
  // The URL reader takes user information up to the last '@' (a password may
  // hold '/' or '@'), which a general URL redaction does not; cut the same
  // way so nothing of a password survives.
  size_t start = 0;
  for (std::string_view scheme : {"mongodb://", "mongodb+srv://"})
    if (shown.compare(0, scheme.size(), scheme) == 0) start = scheme.size();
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
  settings.clients_held = Daemon::MongoClientsHeld(configuration);
  common::Result<std::unique_ptr<MongoSession>> session = DialMongo(settings);
  if (!session.ok()) {
    return session.status().Prefixed(
        common::Sprintf("Unable to connect to mongodb using URL %s: ", MongoUrlForMessage(settings.url).c_str()));
  }
  (*session)->SetResumeWritesAcknowledged(
      ResumeWritesAcknowledged(configuration.Resume, configuration.ResumeWriteUnsafe, configuration.ClusterName));
  return session;
}

void BuildElasticConnection(const configOptions& configuration, ElasticConnection* conn) {
  ElasticSettings settings;
  settings.url = configuration.ElasticUrl;
  if (configuration.ElasticHosts) settings.hosts = *configuration.ElasticHosts;
  settings.verbose = configuration.Verbose;
  settings.gzip = configuration.Gzip;
  settings.api_key = configuration.ElasticApiKey;
  ConfigureElasticConnection(settings, conn);
}

namespace {

// The probe through each configured host in turn, until one answers: a
// cluster with one node down still starts. The answer of the first host
// is the one shown when none does.
common::Result<ElasticVersion> ProbeSomeHost(ElasticConnection& conn, bool verbose) {
  if (conn.Hosts.size() < 2) return ProbeElasticVersion(conn, verbose);
  std::optional<common::Result<ElasticVersion>> first;
  for (const std::string& host : conn.Hosts) {
    ElasticConnection one;
    one.Protocol = conn.Protocol;
    one.Domain = conn.Domain;
    one.Port = conn.Port;
    one.User = conn.User;
    one.Password = conn.Password;
    one.ApiKey = conn.ApiKey;
    one.Hosts = {host};
    one.Gzip = conn.Gzip;
    one.Tracer = conn.Tracer;
    one.ConnectTimeout = conn.ConnectTimeout;
    one.AnswerTimeout = conn.AnswerTimeout;
    common::Result<ElasticVersion> major = ProbeElasticVersion(one, verbose);
    if (major.ok()) return major;
    if (!first) first = std::move(major);
  }
  return std::move(*first);
}

}  // namespace

std::optional<std::string> IgnoredMappingTypesWarning() {
  if (!mapIndexTypes || mapIndexTypes->empty()) return std::nullopt;
  std::string names;
  for (const auto& [ns, entry] : *mapIndexTypes) {
    if (!names.empty()) names += ", ";
    names += ns;
  }
  return "Warning: the search engine has no mapping types, so the type of these [[mapping]] entries is ignored "
         "(their index names stay as configured): " +
         names;
}

common::Status ValidateElasticConnection(ElasticConnection& conn, configOptions& configuration) {
  common::Result<ElasticVersion> major = ProbeSomeHost(conn, configuration.Verbose);
  if (!major.ok()) {
    return major.status().Prefixed(
        common::Sprintf("Unable to validate connection to elasticsearch using %s://%s:%s: ", conn.Protocol.c_str(),
                        ElasticHostForMessage(conn).c_str(), conn.Port.c_str()));
  }
  if (major->major) configuration.ElasticMajorVersion = *major->major;
  configuration.ElasticDistribution = major->distribution;
  configuration.ElasticDialect = DialectOf(configuration.ElasticMajorVersion, configuration.ElasticDistribution);
  if (configuration.ElasticDialect.typeless) {
    if (std::optional<std::string> warning = IgnoredMappingTypesWarning(); warning) common::errorLog.Print(*warning);
  }
  return common::Status();
}

}  // namespace quorvelle
