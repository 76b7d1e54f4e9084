/*
 * Wraps the start-up calls for the HTTP roots, the MongoDB dial, the resume-write mode and the
 * Elasticsearch probe, turning failures into an optional message, with nullopt for success. The
 * reporting functions ending in Step add a sentence saying what failed; their plain counterparts
 * return the bare error text. Overloads taking configOptions pick out the fields needed.
 * ResumeWriteStep needs the session from a successful dial, and the probe needs a connection
 * already set up, as BuildElasticConnection does.
 */
#include "quorvelle/connections/startup.h"

#include "common/log.h"
#include "quorvelle/connections/http_transport.h"

namespace quorvelle {

std::optional<std::string> ConfigHttpTransportStep(const std::string& elastic_pem_file) {
  if (auto error = ConfigHttpTransport(elastic_pem_file); !error.ok())
    return "Unable to configure HTTP transport: " + error.message();
  return std::nullopt;
}

std::string MongoUrlForMessage(const std::string& url) {
  std::string shown = common::RedactUrlPassword(url);
  // The URL reader takes user information up to the last '@' (a password may
  // hold '/' or '@'), which a general URL redaction does not; cut the same
  // way so nothing of a password survives.
  constexpr std::string_view kScheme = "mongodb://";
  // The search starts past the scheme, or the colon in "mongodb:" would be taken for the one
  // before the password.
  size_t start = shown.compare(0, kScheme.size(), kScheme) == 0 ? kScheme.size() : 0;
  size_t at = shown.rfind('@');
  if (at == std::string::npos || at < start) return shown;
  size_t colon = shown.find(':', start);
  if (colon == std::string::npos || colon > at) return shown;
  return shown.erase(colon, at - colon);
}

// Either the session or the message is set, not both. The URL enters the message only through
// MongoUrlForMessage.
std::pair<std::unique_ptr<MongoSession>, std::optional<std::string>> DialMongoStep(
    const MongoDialSettings& settings) {
  auto session = DialMongo(settings);
  if (!session.ok()) {
    return {nullptr, common::Sprintf("Unable to connect to mongodb using URL %s: %s",
                                     MongoUrlForMessage(settings.url).c_str(), session.status().message().c_str())};
  }
  return {std::move(session).value(), std::nullopt};
}

void ResumeWriteStep(bool resume, bool resume_write_unsafe, const std::string& cluster_name, MongoSession* session) {
  session->SetResumeWritesAcknowledged(ResumeWritesAcknowledged(resume, resume_write_unsafe, cluster_name));
}

std::optional<std::string> TestElasticSearchConnStep(ElasticConnection& conn, bool verbose, int64_t* major_version) {
  auto probed = ProbeElasticVersion(conn, verbose);
  if (!probed.ok()) {
    return common::Sprintf("Unable to validate connection to elasticsearch using %s://%s:%s: %s",
                           conn.Protocol.c_str(), ElasticHostForMessage(conn).c_str(), conn.Port.c_str(),
                           probed.status().message().c_str());
  }
  // The probe can succeed without yielding a version; *major_version then keeps its earlier value.
  if (*probed) *major_version = **probed;
  return std::nullopt;
}

namespace {

// Time limits and clients_held keep their defaults. With clients_held at 1, even the smallest
// maxPoolSize the URL parser stores, 1, passes DialMongo's check.
MongoDialSettings DialSettingsOf(const configOptions& configuration) {
  MongoDialSettings settings;
  settings.url = configuration.MongoUrl;
  settings.pem_file = configuration.MongoPemFile;
  return settings;
}

}  // namespace

std::optional<std::string> ConfigHttpTransport(const configOptions& configuration) {
  auto error = ConfigHttpTransport(configuration.ElasticPemFile);
  if (!error.ok()) return error.message();
  return std::nullopt;
}

std::pair<std::unique_ptr<MongoSession>, std::optional<std::string>> DialMongo(const configOptions& configuration) {
  auto session = DialMongo(DialSettingsOf(configuration));
  if (!session.ok()) return {nullptr, session.status().message()};
  return {std::move(session).value(), std::nullopt};
}

std::optional<std::string> TestElasticSearchConn(ElasticConnection& conn, configOptions& configuration) {
  auto probed = ProbeElasticVersion(conn, configuration.Verbose);
  if (!probed.ok()) return probed.status().message();
  if (*probed) configuration.ElasticMajorVersion = **probed;
  return std::nullopt;
}

std::optional<std::string> ConfigHttpTransportStep(const configOptions& configuration) {
  return ConfigHttpTransportStep(configuration.ElasticPemFile);
}

std::pair<std::unique_ptr<MongoSession>, std::optional<std::string>> DialMongoStep(
    const configOptions& configuration) {
  return DialMongoStep(DialSettingsOf(configuration));
}

void ResumeWriteStep(const configOptions& configuration, MongoSession* session) {
  ResumeWriteStep(configuration.Resume, configuration.ResumeWriteUnsafe, configuration.ClusterName, session);
}

void BuildElasticConnection(const configOptions& configuration, ElasticConnection* conn) {
  ElasticSettings settings;
  settings.url = configuration.ElasticUrl;
  // When no host list is configured, settings.hosts keeps its default value.
  if (configuration.ElasticHosts) settings.hosts = *configuration.ElasticHosts;
  settings.verbose = configuration.Verbose;
  settings.gzip = configuration.Gzip;
  ConfigureElasticConnection(settings, conn);
}

// Passes the address of ElasticMajorVersion, so a detected version is written straight into the
// caller's configuration.
std::optional<std::string> TestElasticSearchConnStep(ElasticConnection& conn, configOptions& configuration) {
  return TestElasticSearchConnStep(conn, configuration.Verbose, &configuration.ElasticMajorVersion);
}

}  // namespace quorvelle
