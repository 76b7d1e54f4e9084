#include "tests/support/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "common/bson.h"
#include "tests/support/bson_json.h"
#include "tests/support/compare.h"
#include "tests/support/daemon.h"
#include "tests/support/wait.h"

namespace testsupport {

namespace {

// The namespace of the probes that tell when a daemon is tailing.
constexpr const char* kProbeDatabase = "e2e_probe";
constexpr const char* kProbeCollection = "ready";

// Text that does not parse fails the test and still yields an empty document, so the caller's
// operation goes ahead with {}; as a filter that matches every document.
common::BsonDoc FromJson(const std::string& json) {
  std::string error;
  common::BsonDoc doc = BsonFromJson(json, &error);
  if (!error.empty()) ADD_FAILURE() << error;
  return doc;
}

// The iterator must stand on a timestamp. Seconds go in the high 32 bits and the ordinal in the
// low 32, so comparing two results as integers orders them as MongoDB does: seconds 1, ordinal 2
// gives 4294967298, which is above any ordinal of second 0.
int64_t TimestampOf(bson_iter_t* it) {
  uint32_t seconds, ordinal;
  bson_iter_timestamp(it, &seconds, &ordinal);
  // Widened before the shift, because shifting a 32-bit value by 32 is undefined.
  return static_cast<int64_t>((static_cast<uint64_t>(seconds) << 32) | ordinal);
}

// A name as one URL path segment: every byte but letters, digits and
// "-._~" percent-escaped (Elasticsearch before 7.4 reads a bare "+" as a
// blank).
std::string Segment(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned char: isalnum is undefined for negative values, and c >> 4 must stay within
  // 0 to 15 to index kHex.
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // For example "+" is 0x2B, so its halves 2 and 11 give "%2B"; a "/" becomes "%2F" and cannot
      // split the segment.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const BulkAction& a) {
  return out << a.action << " " << a.index << "/" << a.type << "/" << a.id;
}

// --- Elastic ---------------------------------------------------------------

Elastic::Elastic(std::chrono::seconds request_timeout) : request_timeout_(request_timeout) {}

bool Elastic::Start(std::string* error, std::vector<std::string> args) {
  server_ = Server::StartElasticsearch(std::move(args), error);
  return server_ != nullptr;
}

std::string Elastic::Url() const { return ElasticUrl(*server_); }

int Elastic::Port() const { return server_->port(); }

// The exit status is dropped. server_ stays set, so Url() and Port() keep answering for the
// stopped server.
void Elastic::Stop() { server_->Stop(); }

// A client per request means no curl handle is shared between calls, at the price of a new
// connection each time.
HttpAnswer Elastic::Http(const std::string& method, const std::string& path, const std::string& body) const {
  return HttpClient(Url(), request_timeout_).Send(method, path, body);
}

// No answer, a status other than 200 and a body without a true "found" all come back as nullopt,
// so a caller cannot tell an absent document from an unreachable server.
std::optional<Json> Elastic::Source(const std::string& index, const std::string& type, const std::string& id) const {
  HttpAnswer a = Http("GET", "/" + Segment(index) + "/" + Segment(type) + "/" + Segment(id));
  if (a.status != 200) return std::nullopt;
  Json doc = a.json();
  if (!doc.is_object() || !doc.value("found", false)) return std::nullopt;
  return doc["_source"];
}

// An absent index, an error answer and an empty index all give an empty map. One search is made,
// so at most 10000 documents are seen. The key is the _id alone: hits that share an id under
// different types leave one entry.
std::map<std::string, Json> Elastic::Documents(const std::string& index) const {
  std::map<std::string, Json> docs;
  Json found = Http("GET", "/" + Segment(index) + "/_search?size=10000").json();
  if (!found.is_object() || !found.contains("hits")) return docs;
  for (const Json& hit : found["hits"]["hits"]) docs[hit["_id"].get<std::string>()] = hit["_source"];
  return docs;
}

// A request without an answer has status 0 and so counts as "does not exist".
bool Elastic::IndexExists(const std::string& index) const { return Http("HEAD", "/" + Segment(index)).status == 200; }

std::vector<std::string> Elastic::Indices() const {
  std::vector<std::string> names;
  Json rows = Http("GET", "/_cat/indices?format=json").json();
  if (rows.is_array())
    for (const Json& row : rows) names.push_back(row["index"].get<std::string>());
  // Sorted so that tests can compare against a fixed list whatever order the server used.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<Json> Elastic::Requests() const {
  Json log = Http("GET", "/_testbed/requests").json();
  std::vector<Json> requests;
  if (log.is_object() && log.contains("requests"))
    for (const Json& r : log["requests"]) requests.push_back(r);
  return requests;
}

void Elastic::ClearRequests() const {
  if (Http("DELETE", "/_testbed/requests").status != 200) ADD_FAILURE() << "cannot clear the request log";
}

std::vector<Json> Elastic::RequestsWithMethod(const std::string& method) const {
  std::vector<Json> matching;
  for (const Json& r : Requests())
    if (r["method"] == method) matching.push_back(r);
  return matching;
}

// Rebuilds the actions from the logged bulk bodies, in log order. A body holds one JSON value per
// line: {"delete":{"_id":"1"}}, {"index":{"_id":"2"}}, {"n":2} are three lines but two actions,
// the second with source {"n":2}.
std::vector<BulkAction> Elastic::BulkActions(const std::string& index) const {
  std::vector<BulkAction> actions;
  for (const Json& r : Requests()) {
    // rfind from position 0 is a prefix test: "/_bulk?refresh=true" passes, "/shop/_bulk" does
    // not.
    if (r["method"] != "POST" || r["path"].get<std::string>().rfind("/_bulk", 0) != 0) continue;
    std::istringstream lines(r["body"].get<std::string>());
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      Json meta = Json::parse(line, nullptr, false);
      // An action line has exactly one key, the action's name; this check is also what makes
      // meta.begin() valid below.
      if (!meta.is_object() || meta.size() != 1) {
        ADD_FAILURE() << "bulk action line " << line;
        continue;
      }
      BulkAction a;
      a.action = meta.begin().key();
      const Json& m = meta.begin().value();
      a.index = m.value("_index", "");
      a.type = m.value("_type", "");
      a.id = m.value("_id", "");
      // Only "index" is taken to have a source line. It must be consumed before the index filter
      // below, or a skipped action's source would be read as the next action line.
      if (a.action == "index" && std::getline(lines, line)) a.source = Json::parse(line, nullptr, false);
      if (index.empty() || a.index == index) actions.push_back(std::move(a));
    }
  }
  return actions;
}

// --- MongoDB -----------------------------------------------------------------

std::unique_ptr<Server> StartTailedMongod(std::vector<std::string> args, std::string* error) {
  args.insert(args.begin(), {"--noop-interval-secs", "1"});
  return Server::StartMongod(std::move(args), error);
}

// The temporary document lives until the whole call expression ends, so the pointer from get()
// stays valid for the command. The reply is discarded; only success or failure is told.
bool AdminCommand(mongoc_client_t* client, const std::string& json) {
  bson_error_t error;
  bool ok = mongoc_client_command_simple(client, "admin", FromJson(json).get(), nullptr, nullptr, &error);
  if (!ok) ADD_FAILURE() << json << ": " << error.message;
  return ok;
}

void DropCollection(mongoc_client_t* client, const std::string& db, const std::string& coll) {
  common::MongoCollection c(mongoc_client_get_collection(client, db.c_str(), coll.c_str()));
  bson_error_t error;
  if (!mongoc_collection_drop(c.get(), &error)) ADD_FAILURE() << "drop " << db << "." << coll << ": " << error.message;
}

bool Mongo::Start(std::string* error, std::vector<std::string> args) {
  // libmongoc must be initialised before any other driver call.
  mongoc_init();
  server_ = StartTailedMongod(std::move(args), error);
  if (!server_) return false;
  std::string url = Url() + "/?serverSelectionTimeoutMS=5000";
  common::MongoUri uri(mongoc_uri_new(url.c_str()));
  // Creating the client does not connect yet, so true from Start says nothing about the server
  // answering; the first operation finds that out.
  client_.reset(uri ? mongoc_client_new_from_uri(uri.get()) : nullptr);
  if (!client_ && error) *error = "no client for " + url;
  return client_ != nullptr;
}

std::string Mongo::Url() const { return MongoUrl(*server_); }

void Mongo::Insert(const std::string& db, const std::string& coll, const std::string& json) {
  common::MongoCollection c(mongoc_client_get_collection(client(), db.c_str(), coll.c_str()));
  common::BsonDoc doc = FromJson(json);
  bson_error_t error;
  if (!mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error))
    ADD_FAILURE() << "insert into " << db << "." << coll << ": " << error.message;
}

// Both ends are included: 1 to 3 writes _id and n 1, 2 and 3, and first above last writes nothing.
// It stops at the first failure, leaving the earlier documents in place. Keep last below INT_MAX,
// since n is stepped past it.
void Mongo::InsertInts(const std::string& db, const std::string& coll, int first, int last) {
  common::MongoCollection c(mongoc_client_get_collection(client(), db.c_str(), coll.c_str()));
  for (int n = first; n <= last; ++n) {
    common::BsonDoc doc;
    BSON_APPEND_INT32(doc.get(), "_id", n);
    BSON_APPEND_INT32(doc.get(), "n", n);
    bson_error_t error;
    if (!mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error)) {
      ADD_FAILURE() << "insert " << n << " into " << db << "." << coll << ": " << error.message;
      return;
    }
  }
}

// Changes at most one document, and `update` must use operators such as $set. A selector that
// matches nothing is no error, so the test does not fail here.
void Mongo::Update(const std::string& db, const std::string& coll, const std::string& selector,
                   const std::string& update) {
  common::MongoCollection c(mongoc_client_get_collection(client(), db.c_str(), coll.c_str()));
  bson_error_t error;
  if (!mongoc_collection_update_one(c.get(), FromJson(selector).get(), FromJson(update).get(), nullptr, nullptr,
                                    &error))
    ADD_FAILURE() << "update of " << db << "." << coll << ": " << error.message;
}

// Removes at most one document; matching none is not a failure.
void Mongo::Delete(const std::string& db, const std::string& coll, const std::string& selector) {
  common::MongoCollection c(mongoc_client_get_collection(client(), db.c_str(), coll.c_str()));
  bson_error_t error;
  if (!mongoc_collection_delete_one(c.get(), FromJson(selector).get(), nullptr, nullptr, &error))
    ADD_FAILURE() << "delete from " << db << "." << coll << ": " << error.message;
}

void Mongo::CreateCollection(const std::string& db, const std::string& coll) {
  common::MongoDatabase d(mongoc_client_get_database(client(), db.c_str()));
  bson_error_t error;
  // The handle is released on return; the empty collection stays on the server.
  common::MongoCollection created(mongoc_database_create_collection(d.get(), coll.c_str(), nullptr, &error));
  if (!created) ADD_FAILURE() << "create " << db << "." << coll << ": " << error.message;
}

void Mongo::DropCollection(const std::string& db, const std::string& coll) {
  // Qualified because the member of the same name hides the free function here.
  testsupport::DropCollection(client(), db, coll);
}

void Mongo::DropDatabase(const std::string& db) {
  common::MongoDatabase d(mongoc_client_get_database(client(), db.c_str()));
  bson_error_t error;
  if (!mongoc_database_drop(d.get(), &error)) ADD_FAILURE() << "drop database " << db << ": " << error.message;
}

bool Mongo::AdminCommand(const std::string& json) { return testsupport::AdminCommand(client(), json); }

// A failed find gives nullopt just as no match does, since the cursor's error is not looked at.
std::optional<Json> Mongo::FindOne(const std::string& db, const std::string& coll, const std::string& filter) const {
  common::MongoCollection c(mongoc_client_get_collection(client(), db.c_str(), coll.c_str()));
  common::BsonDoc opts(BCON_NEW("limit", BCON_INT64(1)));
  common::MongoCursor cursor(mongoc_collection_find_with_opts(c.get(), FromJson(filter).get(), opts.get(), nullptr));
  const bson_t* doc;
  if (!mongoc_cursor_next(cursor.get(), &doc)) return std::nullopt;
  // `doc` belongs to the cursor, so it is turned into JSON before the cursor goes out of scope.
  return JsonOf(doc);
}

// Keyed by Elasticsearch id and without _id, so the result can be set against Elastic::Documents.
// After a read error the test fails, yet whatever was read is returned.
std::map<std::string, Json> Mongo::Documents(const std::string& db, const std::string& coll) const {
  std::string error;
  std::map<std::string, Json> docs = CollectionDocuments(client(), db, coll, &error);
  if (!error.empty()) ADD_FAILURE() << error;
  return docs;
}

// The timestamp of the newest oplog entry that matches: reverse $natural order with limit 1 takes
// the last one written. 0 means no match or a failed read.
int64_t Mongo::OplogTimestamp(const std::string& filter) const {
  common::MongoCollection c(mongoc_client_get_collection(client(), "local", "oplog.rs"));
  common::BsonDoc opts(BCON_NEW("sort", "{", "$natural", BCON_INT32(-1), "}", "limit", BCON_INT64(1)));
  common::MongoCursor cursor(mongoc_collection_find_with_opts(c.get(), FromJson(filter).get(), opts.get(), nullptr));
  const bson_t* doc;
  bson_iter_t it;
  if (!mongoc_cursor_next(cursor.get(), &doc) || !bson_iter_init_find(&it, doc, "ts")) return 0;
  return TimestampOf(&it);
}

// The timestamp kept under `resume_name`, packed as in OplogTimestamp so the two can be compared
// directly. 0 stands for no such document, a failed read or a "ts" of another type.
int64_t Mongo::SavedTimestamp(const std::string& resume_name) const {
  common::MongoCollection c(mongoc_client_get_collection(client(), "quorvelle", "quorvelle"));
  common::BsonDoc filter;
  BSON_APPEND_UTF8(filter.get(), "_id", resume_name.c_str());
  common::MongoCursor cursor(mongoc_collection_find_with_opts(c.get(), filter.get(), nullptr, nullptr));
  const bson_t* doc;
  bson_iter_t it;
  if (!mongoc_cursor_next(cursor.get(), &doc) || !bson_iter_init_find(&it, doc, "ts") ||
      !BSON_ITER_HOLDS_TIMESTAMP(&it))
    return 0;
  return TimestampOf(&it);
}

// --- the daemon --------------------------------------------------------------

std::unique_ptr<Process> StartDaemon(const std::string& mongo_url, const std::string& elastic_url,
                                     const std::vector<std::string>& args) {
  // WaitTailing watches each probe for 2.5 seconds and relies on flushes coming this often.
  std::vector<std::string> flags{"-elasticsearch-max-seconds", "1"};
  flags.insert(flags.end(), args.begin(), args.end());
  std::string error;
  auto daemon = Process::Start(DaemonCommand(mongo_url, elastic_url, flags), &error);
  if (!daemon) ADD_FAILURE() << error;
  return daemon;
}

// Inserts probe after probe until one shows up in Elasticsearch. The deadline is checked only
// between probes, so the wait can overrun it by about one 2.5-second watch. A daemon that exits
// ends the loop early. Probes are not removed, so tests that list indices must allow for this one.
bool WaitTailing(Process& daemon, mongoc_client_t* client, const Elastic& elastic, Ms timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  common::MongoCollection probes(mongoc_client_get_collection(client, kProbeDatabase, kProbeCollection));
  const std::string index = std::string(kProbeDatabase) + "." + kProbeCollection;
  while (std::chrono::steady_clock::now() < deadline && daemon.Running()) {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    // 24 hex digits and the terminating zero. The same text is the document's id in Elasticsearch,
    // and being fresh each round it identifies this very probe.
    char hex[25];
    bson_oid_to_string(&oid, hex);
    common::BsonDoc doc;
    BSON_APPEND_OID(doc.get(), "_id", &oid);
    bson_error_t error;
    if (!mongoc_collection_insert_one(probes.get(), doc.get(), nullptr, nullptr, &error)) {
      ADD_FAILURE() << "probe: " << error.message;
      return false;
    }
    // A probe written before the tailer took its start position is never
    // delivered, so each one is watched only for a little over a flush.
    // Read by search, which every release answers alike, typed or not.
    if (WaitUntil([&] { return elastic.Documents(index).count(hex) > 0; }, Ms(2500))) return true;
  }
  return false;
}

std::unique_ptr<Process> StartTailingDaemon(const std::string& mongo_url, mongoc_client_t* client,
                                            const Elastic& elastic, const std::vector<std::string>& args) {
  auto daemon = StartDaemon(mongo_url, elastic.Url(), args);
  if (!daemon) return nullptr;
  // The daemon's output goes into the message now, because returning null destroys the Process,
  // which kills the child and loses what was captured.
  if (!WaitTailing(*daemon, client, elastic)) {
    ADD_FAILURE() << "the daemon never delivered a probe\nstdout:\n"
                  << daemon->Stdout() << "stderr:\n"
                  << daemon->Stderr();
    return nullptr;
  }
  return daemon;
}

// --- files and text ----------------------------------------------------------

ConfigFile::ConfigFile(const std::string& toml) : file_(testing::TempDir(), "quorvelle-e2e-", ".toml", toml) {
  // An empty path is the sign that the file could not be made; the test fails here, before the
  // path is handed on.
  if (file_.path().empty()) ADD_FAILURE() << file_.error();
}

// Counts lines, not occurrences: "a a\nb" holds "a" on one line. An empty needle counts every
// line.
int CountLines(const std::string& text, const std::string& needle) {
  int count = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.find(needle) != std::string::npos) ++count;
  return count;
}

// Drops each line with the warning whole. Kept lines all end in a newline, even a last one that
// had none, and text with nothing else in it becomes "".
std::string WithoutLibmongocLoadWarning(const std::string& errors) {
  std::string kept;
  std::istringstream lines(errors);
  for (std::string line; std::getline(lines, line);)
    if (line.find("mongoc: Falling back to malloc for counters.") == std::string::npos) kept += line + "\n";
  return kept;
}

}  // namespace testsupport
