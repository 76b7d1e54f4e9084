/*
 * Runs a MongoDB server and an Elasticsearch server for a test, starts the daemon between them,
 * and lets the test write on one side and watch the other. Writes go through a mongoc client; the
 * daemon carries them over; the result and the server's request log are read back over HTTP with
 * libcurl. Start must have succeeded on both objects before their other methods are used, since
 * the URLs and the client come from it. A failed write is recorded with ADD_FAILURE, which fails
 * the test but lets it run on, while a lookup that finds nothing gives an empty value or 0, which
 * suits polling with WaitUntil.
 */
#include "tests/e2e/stack.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/bson.h"
#include "common/mongoc_handles.h"

namespace e2e {

namespace {

std::once_flag libraries_ready;

void InitLibraries() {
  // Both Start methods come through here, in whatever order a test calls them. The flag makes the
  // global set-up of the two libraries happen once per process, before the first client or curl
  // handle exists.
  std::call_once(libraries_ready, [] {
    mongoc_init();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl may call this several times for one response, so it appends. Returning anything other
// than size * count would make libcurl abort the transfer.
size_t AppendBody(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The returned wrapper takes ownership of the parsed document. Text that does not parse marks the
// test as failed and leaves the wrapper holding null.
common::BsonDoc FromJson(const std::string& json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()),
                                   &error);
  if (!doc) ADD_FAILURE() << "bad extended JSON " << json << ": " << error.message;
  return common::BsonDoc(doc);
}

// Relaxed extended JSON keeps ordinary numbers plain, so an int32 5 reads as 5, while an ObjectId
// still becomes an object with "$oid". The parser copies what it needs, so the text can be freed
// at once.
Json ToJson(const bson_t* doc) {
  char* text = bson_as_relaxed_extended_json(doc, nullptr);
  Json parsed = Json::parse(text ? text : "null", nullptr, false);
  bson_free(text);
  return parsed;
}

// The id text the daemon gives the kinds of _id these tests use.
std::string IdText(const bson_iter_t* it) {
  std::string text;
  switch (bson_iter_type(it)) {
    case BSON_TYPE_OID: {
      // An ObjectId prints as 24 hex digits plus the terminating NUL. It returns directly because
      // hex text can't begin with the underscore stripped below.
      char hex[25];
      bson_oid_to_string(bson_iter_oid(it), hex);
      return hex;
    }
    case BSON_TYPE_INT32: text = std::to_string(bson_iter_int32(it)); break;
    case BSON_TYPE_INT64: text = std::to_string(bson_iter_int64(it)); break;
    case BSON_TYPE_UTF8: text = bson_iter_utf8(it, nullptr); break;
    default: ADD_FAILURE() << "no id text for BSON type " << bson_iter_type(it); break;
  }
  // One leading underscore is dropped, no more: "_a" gives "a" and "__a" gives "_a".
  if (!text.empty() && text[0] == '_') text.erase(0, 1);
  return text;
}

}  // namespace

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// once more after the last sleep. The call can therefore overrun the timeout by a sleep of 50 ms
// plus the time done() takes.
bool WaitUntil(const std::function<bool()>& done, Ms timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(Ms(50));
  }
}

// Exceptions are turned off, so an empty or malformed body gives a discarded value instead of
// throwing. Callers check is_object() or is_array() before they look inside.
Json HttpAnswer::json() const { return Json::parse(body, nullptr, false); }

std::ostream& operator<<(std::ostream& out, const BulkAction& a) {
  return out << a.action << " " << a.index << "/" << a.type << "/" << a.id;
}

// --- Elastic ---------------------------------------------------------------

bool Elastic::Start(std::string* error, std::vector<std::string> args) {
  InitLibraries();
  server_ = Server::StartElasticsearch(std::move(args), error);
  return server_ != nullptr;
}

std::string Elastic::Url() const { return "http://" + server_->HostPort(); }

// The status is filled in only when the transfer completes, so callers compare it with the code
// they expect. A refused connection or a timeout is not reported as a test failure here, which
// lets polling go on while a server is unreachable.
HttpAnswer Elastic::Http(const std::string& method, const std::string& path, const std::string& body) const {
  HttpAnswer answer;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return answer;
  std::string url = Url() + path;
  std::unique_ptr<curl_slist, CurlListDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // This replaces just the verb text. It also overrides the POST that setting a body implies, so a
  // PUT or DELETE can carry one.
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  // Without this libcurl would wait for the body that a HEAD response announces but never sends.
  if (method == "HEAD") curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  if (!body.empty()) {
    // libcurl keeps the pointer and does not copy the data, so body has to outlive the transfer.
    // The explicit size lets it contain NUL bytes.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a process with
  // several threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  if (curl_easy_perform(curl.get()) == CURLE_OK)
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// Gives nullopt both for a missing document and for a failed request, so a caller can simply poll
// until a value appears.
std::optional<Json> Elastic::Source(const std::string& index, const std::string& type, const std::string& id) const {
  HttpAnswer a = Http("GET", "/" + index + "/" + type + "/" + id);
  if (a.status != 200) return std::nullopt;
  Json doc = a.json();
  if (!doc.is_object() || !doc.value("found", false)) return std::nullopt;
  return doc["_source"];
}

// Maps each _id to its _source, the same shape as Mongo::Documents, so the two can be compared
// directly. A missing index answers without "hits" and gives an empty map; one search returns at
// most 10000 documents.
std::map<std::string, Json> Elastic::Documents(const std::string& index) const {
  std::map<std::string, Json> docs;
  Json found = Http("GET", "/" + index + "/_search?size=10000").json();
  if (!found.is_object() || !found.contains("hits")) return docs;
  for (const Json& hit : found["hits"]["hits"]) docs[hit["_id"].get<std::string>()] = hit["_source"];
  return docs;
}

bool Elastic::IndexExists(const std::string& index) const { return Http("HEAD", "/" + index).status == 200; }

std::vector<std::string> Elastic::Indices() const {
  std::vector<std::string> names;
  Json rows = Http("GET", "/_cat/indices?format=json").json();
  if (rows.is_array())
    for (const Json& row : rows) names.push_back(row["index"].get<std::string>());
  // Sorted so that a test's expectation doesn't depend on the order in which the server lists
  // them.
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

// Unpacks the logged bulk requests into single actions, in log order. An empty index name selects
// all of them.
std::vector<BulkAction> Elastic::BulkActions(const std::string& index) const {
  std::vector<BulkAction> actions;
  for (const Json& r : Requests()) {
    // rfind with position 0 is a prefix test, so "/_bulk?x=1" counts as well as "/_bulk".
    if (r["method"] != "POST" || r["path"].get<std::string>().rfind("/_bulk", 0) != 0) continue;
    std::istringstream lines(r["body"].get<std::string>());
    std::string line;
    while (std::getline(lines, line)) {
      if (line.empty()) continue;
      Json meta = Json::parse(line, nullptr, false);
      // An action line is an object with one key, the action's name, whose value holds the target,
      // as in {"index": {"_index": "shop.keep", "_id": "1"}}.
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
      // An index action is followed by its document on the next line. It is consumed here, before
      // the filter on the index name, because otherwise the document of a skipped action would be
      // read as the next action line.
      if (a.action == "index" && std::getline(lines, line)) a.source = Json::parse(line, nullptr, false);
      if (index.empty() || a.index == index) actions.push_back(std::move(a));
    }
  }
  return actions;
}

// --- Mongo -----------------------------------------------------------------

bool Mongo::Start(std::string* error, std::vector<std::string> args) {
  InitLibraries();
  // These go in front, so the caller's own flags come after them on the command line.
  args.insert(args.begin(), {"--noop-interval-secs", "1"});
  server_ = Server::StartMongod(std::move(args), error);
  if (!server_) return false;
  // Limits the wait for a usable server to five seconds, well below the driver's default, so a
  // dead server fails a test quickly.
  std::string url = Url() + "/?serverSelectionTimeoutMS=5000";
  common::MongoUri uri(mongoc_uri_new(url.c_str()));
  client_ = uri ? mongoc_client_new_from_uri(uri.get()) : nullptr;
  if (!client_ && error) *error = "no client for " + url;
  return client_ != nullptr;
}

// The client is destroyed in the body, and members such as server_ only after it, so the
// connections close before the server object goes away.
Mongo::~Mongo() {
  if (client_) mongoc_client_destroy(client_);
}

std::string Mongo::Url() const { return "mongodb://" + server_->HostPort(); }

void Mongo::Insert(const std::string& db, const std::string& coll, const std::string& json) {
  common::MongoCollection c(mongoc_client_get_collection(client_, db.c_str(), coll.c_str()));
  common::BsonDoc doc = FromJson(json);
  bson_error_t error;
  if (!mongoc_collection_insert_one(c.get(), doc.get(), nullptr, nullptr, &error))
    ADD_FAILURE() << "insert into " << db << "." << coll << ": " << error.message;
}

// Both ends are included: 6 to 20 writes 15 documents, and a first above last writes none. The
// inserts are separate, and the first failure ends the loop, so a lost server gives one message
// instead of one per number.
void Mongo::InsertInts(const std::string& db, const std::string& coll, int first, int last) {
  common::MongoCollection c(mongoc_client_get_collection(client_, db.c_str(), coll.c_str()));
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

// A selector that matches nothing is not an error to the driver, so it passes silently. The
// temporary documents live until the whole condition has been evaluated, which covers the call.
void Mongo::Update(const std::string& db, const std::string& coll, const std::string& selector,
                   const std::string& update) {
  common::MongoCollection c(mongoc_client_get_collection(client_, db.c_str(), coll.c_str()));
  bson_error_t error;
  if (!mongoc_collection_update_one(c.get(), FromJson(selector).get(), FromJson(update).get(), nullptr, nullptr,
                                    &error))
    ADD_FAILURE() << "update of " << db << "." << coll << ": " << error.message;
}

void Mongo::Delete(const std::string& db, const std::string& coll, const std::string& selector) {
  common::MongoCollection c(mongoc_client_get_collection(client_, db.c_str(), coll.c_str()));
  bson_error_t error;
  if (!mongoc_collection_delete_one(c.get(), FromJson(selector).get(), nullptr, nullptr, &error))
    ADD_FAILURE() << "delete from " << db << "." << coll << ": " << error.message;
}

void Mongo::CreateCollection(const std::string& db, const std::string& coll) {
  common::MongoDatabase d(mongoc_client_get_database(client_, db.c_str()));
  bson_error_t error;
  mongoc_collection_t* created = mongoc_database_create_collection(d.get(), coll.c_str(), nullptr, &error);
  if (!created) ADD_FAILURE() << "create " << db << "." << coll << ": " << error.message;
  // The driver hands back a collection handle that the caller must release; the wrapper does that
  // on return.
  common::MongoCollection owner(created);
}

void Mongo::DropCollection(const std::string& db, const std::string& coll) {
  common::MongoCollection c(mongoc_client_get_collection(client_, db.c_str(), coll.c_str()));
  bson_error_t error;
  if (!mongoc_collection_drop(c.get(), &error)) ADD_FAILURE() << "drop " << db << "." << coll << ": " << error.message;
}

void Mongo::DropDatabase(const std::string& db) {
  common::MongoDatabase d(mongoc_client_get_database(client_, db.c_str()));
  bson_error_t error;
  if (!mongoc_database_drop(d.get(), &error)) ADD_FAILURE() << "drop database " << db << ": " << error.message;
}

bool Mongo::AdminCommand(const std::string& json) {
  bson_error_t error;
  bool ok = mongoc_client_command_simple(client_, "admin", FromJson(json).get(), nullptr, nullptr, &error);
  if (!ok) ADD_FAILURE() << json << ": " << error.message;
  return ok;
}

std::optional<Json> Mongo::FindOne(const std::string& db, const std::string& coll, const std::string& filter) const {
  common::MongoCollection c(mongoc_client_get_collection(client_, db.c_str(), coll.c_str()));
  common::BsonDoc opts(BCON_NEW("limit", BCON_INT64(1)));
  common::MongoCursor cursor(mongoc_collection_find_with_opts(c.get(), FromJson(filter).get(), opts.get(), nullptr));
  const bson_t* doc;
  if (!mongoc_cursor_next(cursor.get(), &doc)) return std::nullopt;
  // The document belongs to the cursor and is gone once the cursor is destroyed, so it is
  // converted to an independent value first.
  return ToJson(doc);
}

// The _id moves out of the body and becomes the key, matching Elastic::Documents: {"_id": 7, "n":
// 7} is stored as "7" with {"n": 7}. Ids with the same text, such as 1 and "1", share a key, and
// the later one wins.
std::map<std::string, Json> Mongo::Documents(const std::string& db, const std::string& coll) const {
  std::map<std::string, Json> docs;
  common::MongoCollection c(mongoc_client_get_collection(client_, db.c_str(), coll.c_str()));
  common::BsonDoc filter;
  common::MongoCursor cursor(mongoc_collection_find_with_opts(c.get(), filter.get(), nullptr, nullptr));
  const bson_t* doc;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, "_id")) continue;
    Json body = ToJson(doc);
    body.erase("_id");
    docs[IdText(&it)] = body;
  }
  return docs;
}

int64_t Mongo::OplogTimestamp(const std::string& filter) const {
  common::MongoCollection c(mongoc_client_get_collection(client_, "local", "oplog.rs"));
  // Reverse natural order with a limit of one picks the newest matching entry, so an earlier
  // operation of the same form is not returned by mistake.
  common::BsonDoc opts(BCON_NEW("sort", "{", "$natural", BCON_INT32(-1), "}", "limit", BCON_INT64(1)));
  common::MongoCursor cursor(mongoc_collection_find_with_opts(c.get(), FromJson(filter).get(), opts.get(), nullptr));
  const bson_t* doc;
  bson_iter_t it;
  if (!mongoc_cursor_next(cursor.get(), &doc) || !bson_iter_init_find(&it, doc, "ts")) return 0;
  uint32_t seconds, ordinal;
  bson_iter_timestamp(&it, &seconds, &ordinal);
  // Seconds go in the high half and the ordinal in the low half, so plain integer comparison
  // follows oplog order. Seconds 1 and ordinal 2 give 4294967296 + 2 = 4294967298.
  return static_cast<int64_t>((static_cast<uint64_t>(seconds) << 32) | ordinal);
}

// Packed the same way as OplogTimestamp, so the two results can be compared. It gives 0 while no
// timestamp is stored under this name, which is below any real oplog position and lets a test poll
// from the start.
int64_t Mongo::SavedTimestamp(const std::string& resume_name) const {
  common::MongoCollection c(mongoc_client_get_collection(client_, "quorvelle", "quorvelle"));
  common::BsonDoc filter;
  BSON_APPEND_UTF8(filter.get(), "_id", resume_name.c_str());
  common::MongoCursor cursor(mongoc_collection_find_with_opts(c.get(), filter.get(), nullptr, nullptr));
  const bson_t* doc;
  bson_iter_t it;
  if (!mongoc_cursor_next(cursor.get(), &doc) || !bson_iter_init_find(&it, doc, "ts") ||
      !BSON_ITER_HOLDS_TIMESTAMP(&it))
    return 0;
  uint32_t seconds, ordinal;
  bson_iter_timestamp(&it, &seconds, &ordinal);
  return static_cast<int64_t>((static_cast<uint64_t>(seconds) << 32) | ordinal);
}

// --- the daemon --------------------------------------------------------------

std::unique_ptr<Process> StartDaemon(const Mongo& mongo, const Elastic& elastic, const std::vector<std::string>& args) {
  std::vector<std::string> argv{testsupport::QuorvelleBinary(), "-mongo-url", mongo.Url(), "-elasticsearch-url",
                                elastic.Url(), "-elasticsearch-max-seconds", "1"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string error;
  auto daemon = Process::Start(argv, &error);
  if (!daemon) ADD_FAILURE() << error;
  return daemon;
}

// Shows that writes really flow from end to end by inserting probes until one arrives. Each has a
// fresh ObjectId, so an earlier probe can't be mistaken for it. The loop gives up early if the
// daemon exits, and a probe begun just before the deadline is still watched to its end. Probes
// stay in e2e_probe and show up in the request log.
bool WaitTailing(Process& daemon, Mongo& mongo, const Elastic& elastic, Ms timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline && daemon.Running()) {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    char hex[25];
    bson_oid_to_string(&oid, hex);
    mongo.Insert("e2e_probe", "ready", std::string(R"({"_id": {"$oid": ")") + hex + "\"}}");
    // A probe written before the tailer took its start position is never
    // delivered, so each one is watched only for a little over a flush.
    if (WaitUntil([&] { return elastic.Source("e2e_probe.ready", "ready", hex).has_value(); }, Ms(2500)))
      return true;
  }
  return false;
}

// A failed assertion returns at once, and GoogleTest then skips the test body, so no test runs
// with only one server up.
void StackTest::SetUp() {
  std::string error;
  ASSERT_TRUE(mongo_.Start(&error)) << error;
  ASSERT_TRUE(elastic_.Start(&error)) << error;
}

std::unique_ptr<Process> StackTest::StartTailingDaemon(const std::vector<std::string>& args) {
  auto daemon = StartDaemon(mongo_, elastic_, args);
  if (!daemon) return nullptr;
  // The daemon's output is added to the failure because returning null discards the process
  // object, and the output with it.
  if (!WaitTailing(*daemon, mongo_, elastic_)) {
    ADD_FAILURE() << "the daemon never delivered a probe\nstdout:\n" << daemon->Stdout() << "stderr:\n"
                  << daemon->Stderr();
    return nullptr;
  }
  return daemon;
}

// --- files and text ----------------------------------------------------------

ConfigFile::ConfigFile(const std::string& toml) {
  std::string name = testing::TempDir() + "quorvelle-e2e-XXXXXX.toml";
  // The X's are replaced in place, so name holds the real path afterwards. The 5 is the length of
  // ".toml", which has to stay as the suffix.
  int fd = mkstemps(name.data(), 5);
  if (fd < 0) {
    ADD_FAILURE() << "cannot create " << name;
    // path_ stays empty, which tells the destructor that there is nothing to delete.
    return;
  }
  close(fd);
  path_ = name;
  // The temporary stream is flushed and closed at the end of this statement, so the text is on
  // disk before a daemon is given the path.
  std::ofstream(path_) << toml;
}

ConfigFile::~ConfigFile() {
  if (!path_.empty()) unlink(path_.c_str());
}

// Counts lines, not occurrences: "x x\ny\nx" has two lines containing "x", though it appears three
// times. A last line without a newline counts too.
int CountLines(const std::string& text, const std::string& needle) {
  int count = 0;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (line.find(needle) != std::string::npos) ++count;
  return count;
}

}  // namespace e2e
