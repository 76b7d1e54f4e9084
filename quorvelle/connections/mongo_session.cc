#include "quorvelle/connections/mongo_session.h"

#include <mutex>

#include "common/bson.h"
#include "common/log.h"
#include "quorvelle/connections/http_transport.h"
#include "quorvelle/connections/mongo_url.h"

namespace quorvelle {
namespace {

void LogMongocLine(mongoc_log_level_t level, const char*, const char* message, void*) {
  if (level > MONGOC_LOG_LEVEL_WARNING) return;
  common::errorLog.Print(std::string("mongoc: ") + (message ? message : ""));
}

struct MongoClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
using SingleMongoClient = std::unique_ptr<mongoc_client_t, MongoClientDeleter>;

int32_t Millis(std::chrono::milliseconds d) { return static_cast<int32_t>(std::min<long long>(d.count(), INT32_MAX)); }

// The libmongoc URI for an already checked URL. Hosts go into the URI text
// (they hold no characters that need escaping); everything else is set
// through the API, so credentials and names never need escaping.
common::Result<common::MongoUri> BuildUri(const MongoUrl& url, const MongoDialSettings& settings) {
  std::string text = url.srv ? "mongodb+srv://" + url.hosts.front().host : "mongodb://";
  for (size_t i = 0; !url.srv && i < url.hosts.size(); ++i) {
    if (i) text += ",";
    text += url.hosts[i].host + ":" + std::to_string(url.hosts[i].port);
  }
  text += "/";
  bson_error_t error;
  common::MongoUri uri(mongoc_uri_new_with_error(text.c_str(), &error));
  if (!uri) return common::Status::Error(error.message);
  mongoc_uri_t* u = uri.get();

  // A TXT record's authSource is taken only where no authentication
  // database is set. libmongoc's default is then the URI's database, else
  // admin, which is the URL's rule when the URI gets a database only where
  // the URL named the one chosen.
  const bool txt_may_choose = url.srv && !url.auth_source_fixed;
  bool ok = true;
  if (!txt_may_choose || url.auth_source == url.database) ok = mongoc_uri_set_database(u, url.database.c_str());
  if (url.user) {
    ok = ok && mongoc_uri_set_username(u, url.user->c_str());
    if (url.password) ok = ok && mongoc_uri_set_password(u, url.password->c_str());
    if (!txt_may_choose) ok = ok && mongoc_uri_set_auth_source(u, url.auth_source.c_str());
  }
  if (url.auth_mechanism) ok = ok && mongoc_uri_set_auth_mechanism(u, url.auth_mechanism->c_str());
  if (url.gssapi_service_name) {
    common::BsonDoc properties;
    BSON_APPEND_UTF8(properties.get(), "SERVICE_NAME", url.gssapi_service_name->c_str());
    ok = ok && mongoc_uri_set_mechanism_properties(u, properties.get());
  }
  if (url.replica_set) ok = ok && mongoc_uri_set_option_as_utf8(u, MONGOC_URI_REPLICASET, url.replica_set->c_str());
  // Without connect=direct the replica set is discovered from the seeds,
  // even from a single one.
  ok = ok && mongoc_uri_set_option_as_bool(u, MONGOC_URI_DIRECTCONNECTION, url.direct);
  if (url.max_pool_size) ok = ok && mongoc_uri_set_option_as_int32(u, MONGOC_URI_MAXPOOLSIZE, *url.max_pool_size);
  ok = ok && mongoc_uri_set_option_as_int32(u, MONGOC_URI_CONNECTTIMEOUTMS, Millis(settings.dial_timeout));
  ok = ok && mongoc_uri_set_option_as_int32(u, MONGOC_URI_SOCKETTIMEOUTMS, Millis(settings.socket_timeout));
  ok = ok && mongoc_uri_set_option_as_int32(u, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, Millis(settings.sync_timeout));
  // mongodb+srv has turned TLS on already; a PEM file then names its roots.
  if (!settings.pem_file.empty()) {
    ok = ok && mongoc_uri_set_option_as_bool(u, MONGOC_URI_TLS, true);
    ok = ok && mongoc_uri_set_option_as_utf8(u, MONGOC_URI_TLSCAFILE, settings.pem_file.c_str());
  }
  ok = ok && mongoc_uri_set_appname(u, "quorvelle");
  if (!ok) return common::Status::Error("unusable connection URL settings");

  common::MongoReadPrefs prefs(mongoc_read_prefs_new(MONGOC_READ_PRIMARY_PREFERRED));
  mongoc_uri_set_read_prefs_t(u, prefs.get());
  return uri;
}

// The dial: one short-lived client with the dial limit for server selection,
// trying each seed once, and a ping of the server it reaches.
common::Status PingFirstServer(const mongoc_uri_t* uri, const MongoDialSettings& settings) {
  common::MongoUri probe_uri(mongoc_uri_copy(uri));
  mongoc_uri_set_option_as_int32(probe_uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS, Millis(settings.dial_timeout));
  mongoc_uri_set_option_as_int32(probe_uri.get(), MONGOC_URI_SOCKETTIMEOUTMS, Millis(settings.dial_timeout));
  // A single client gives up after one scan of the servers by default, so a
  // refused connection would fail at once; the limit is a server that does
  // not answer within the dial time, so one that starts listening meanwhile
  // is reached.
  mongoc_uri_set_option_as_bool(probe_uri.get(), MONGOC_URI_SERVERSELECTIONTRYONCE, false);
  bson_error_t error;
  SingleMongoClient probe(mongoc_client_new_from_uri_with_error(probe_uri.get(), &error));
  if (!probe) return common::Status::Error(error.message);
  mongoc_client_set_error_api(probe.get(), MONGOC_ERROR_API_VERSION_2);

  common::BsonDoc ping;
  BSON_APPEND_INT32(ping.get(), "ping", 1);
  bson_t reply;
  bool ok =
      mongoc_client_command_simple(probe.get(), "admin", ping.get(), mongoc_uri_get_read_prefs_t(uri), &reply, &error);
  bson_destroy(&reply);
  if (!ok) return common::Status::Error(error.message);
  return common::Status();
}

}  // namespace

void InitMongoc() {
  static std::once_flag once;
  std::call_once(once, [] {
    mongoc_init();
    mongoc_log_set_handler(LogMongocLine, nullptr);
  });
}

MongoSession::~MongoSession() {
  if (pool_) mongoc_client_pool_destroy(pool_);
}

mongoc_client_t* MongoSession::Pop() {
  mongoc_client_pool_t* pool;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || !pool_) return nullptr;
    pool = pool_;
    ++clients_out_;
  }
  mongoc_client_t* client = mongoc_client_pool_pop(pool);
  if (!client) {
    std::lock_guard<std::mutex> lock(mu_);
    --clients_out_;
  }
  return client;
}

void MongoSession::Push(mongoc_client_t* client) {
  std::lock_guard<std::mutex> lock(mu_);
  mongoc_client_pool_push(pool_, client);
  --clients_out_;
  if (closed_ && clients_out_ == 0) {
    mongoc_client_pool_destroy(pool_);
    pool_ = nullptr;
  }
}

void MongoSession::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) return;
  closed_ = true;
  if (clients_out_ == 0 && pool_) {
    mongoc_client_pool_destroy(pool_);
    pool_ = nullptr;
  }
}

common::MongoWriteConcern MongoSession::ResumeWriteConcern() const {
  common::MongoWriteConcern concern(mongoc_write_concern_new());
  mongoc_write_concern_set_w(concern.get(), resume_writes_acknowledged_ ? 1 : MONGOC_WRITE_CONCERN_W_UNACKNOWLEDGED);
  return concern;
}

common::Result<std::unique_ptr<MongoSession>> DialMongo(const MongoDialSettings& settings) {
  InitMongoc();
  if (!settings.pem_file.empty()) {
    // Read before the URL is looked at, so a missing file is the error shown.
    if (common::Result<std::string> pem = ReadWholeFile(settings.pem_file); !pem.ok()) return pem.status();
  }
  common::Result<MongoUrl> url = ParseMongoUrl(settings.url);
  if (!url.ok()) return url.status();
  if (url->max_pool_size && *url->max_pool_size < settings.clients_held) {
    return common::Status::Error(
        common::Sprintf("maxPoolSize=%d is too small: this configuration holds up to %d MongoDB clients at once",
                        *url->max_pool_size, settings.clients_held));
  }
  common::Result<common::MongoUri> uri = BuildUri(*url, settings);
  if (!uri.ok()) return uri.status();
  if (common::Status pinged = PingFirstServer(uri->get(), settings); !pinged.ok()) return pinged;

  bson_error_t error;
  mongoc_client_pool_t* pool = mongoc_client_pool_new_with_error(uri->get(), &error);
  if (!pool) return common::Status::Error(error.message);
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);

  std::unique_ptr<MongoSession> session(new MongoSession());
  session->pool_ = pool;
  session->default_database_ = url->database;
  return session;
}

bool ResumeWritesAcknowledged(bool resume, bool resume_write_unsafe, const std::string& cluster_name) {
  return !(resume && resume_write_unsafe && cluster_name.empty());
}

}  // namespace quorvelle
