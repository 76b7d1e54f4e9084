/*
 * Starts the two servers the file tests run against, puts data into MongoDB, reads back what
 * Elasticsearch received and launches the daemon between them. The constructor brings everything
 * up in order and sets ok_ last, so callers check ok() before using anything that needs client_,
 * mongod_ or es_. The upload, insert and update helpers share client_, and each takes and releases
 * its own libmongoc handles around one operation. They report failure as false and do not throw
 * for it.
 */
#include "tests/file_content/stores.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "common/bson.h"
#include "tests/support/http_client.h"

namespace filetest {

namespace {

// Null when `json` is not a JSON object.
std::optional<common::BsonDoc> Json(const std::string& json) {
  bson_error_t error;
  bson_t* doc =
      bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &error);
  // The parser's message is dropped here, so Insert and Update can only answer false for bad JSON.
  if (!doc) return std::nullopt;
  return common::BsonDoc(doc);
}

// The value points into `text` and owns nothing: `text` must outlive it, and it must not be passed
// to bson_value_destroy. The cast is needed only because the libbson field is not const.
bson_value_t TextValue(const std::string& text) {
  bson_value_t value;
  value.value_type = BSON_TYPE_UTF8;
  value.value.v_utf8.str = const_cast<char*>(text.c_str());
  value.value.v_utf8.len = static_cast<uint32_t>(text.size());
  return value;
}

}  // namespace

HttpReply Http(const std::string& method, const std::string& url, const std::string& body) {
  testsupport::HttpAnswer answer = testsupport::HttpClient("").Send(method, url, body);
  HttpReply reply;
  reply.status = answer.status;
  reply.body = std::move(answer.body);
  return reply;
}

std::string Base64(const std::string& bytes) {
  // EVP_EncodeBlock writes 4 characters for every started group of 3 bytes, then a NUL that its
  // return value leaves out. "hello" needs 4 * ((5 + 2) / 3) + 1 = 9 bytes of room; the call
  // returns 8 and the resize below drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Text(size_t n) {
  static const std::string sentence = "the quick brown fox jumps over the lazy dog ";
  std::string text;
  while (text.size() < n) text += sentence;
  // Whole sentences overshoot and are cut back: for 2500, 57 copies of 44 characters make 2508,
  // and the last 8 go.
  text.resize(n);
  return text;
}

Stores::Stores(const std::string& es_version) {
  // A local static is initialised once per process, even with several Stores, and mongoc_init has
  // to come before other libmongoc calls.
  static bool initialised = [] {
    mongoc_init();  // libcurl: the first HttpClient
    return true;
  }();
  (void)initialised;
  mongod_ = testsupport::Server::StartMongod({}, &error_);
  if (!mongod_) return;
  es_ = testsupport::Server::StartElasticsearch({"--version", es_version}, &error_);
  if (!es_) return;
  // The driver accepts only a server that reports itself as a member of set rs0, and gives up
  // after 5 seconds instead of its default of 30.
  const std::string url = "mongodb://" + mongod_->HostPort() + "/?replicaSet=rs0&serverSelectionTimeoutMS=5000";
  client_ = mongoc_client_new(url.c_str());
  if (!client_) {
    error_ = "bad MongoDB URL " + url;
    return;
  }
  ok_ = true;
}

// This also runs after a failed start, when client_ is still null. The client is closed here in
// the body, before the Server members are destroyed.
Stores::~Stores() {
  if (client_) mongoc_client_destroy(client_);
  for (const std::string& path : config_files_) std::remove(path.c_str());
}

nlohmann::json Stores::Requests() const {
  nlohmann::json log = Es("GET", "/_testbed/requests").Json();
  // A reply that is not JSON parses to a discarded value, which is no object, so callers get an
  // empty array they can still iterate.
  return log.is_object() && log.contains("requests") ? log["requests"] : nlohmann::json::array();
}

bool Stores::UploadFile(const std::string& db, const std::string& bucket_name, const std::string& id,
                        const std::string& filename, const std::string& content, int32_t chunk_size) {
  bson_error_t error;
  mongoc_database_t* database = mongoc_client_get_database(client_, db.c_str());
  bson_t* opts = BCON_NEW("bucketName", BCON_UTF8(bucket_name.c_str()), "chunkSizeBytes", BCON_INT32(chunk_size));
  mongoc_gridfs_bucket_t* bucket = mongoc_gridfs_bucket_new(database, opts, nullptr, &error);
  bson_destroy(opts);
  bool ok = false;
  if (bucket) {
    bson_value_t file_id = TextValue(id);
    mongoc_stream_t* stream =
        mongoc_gridfs_bucket_open_upload_stream_with_id(bucket, &file_id, filename.c_str(), nullptr, &error);
    if (stream) {
      // Empty content skips the write, and the close alone then creates the file, with length 0
      // and no chunks.
      ok = content.empty() || mongoc_stream_write(stream, const_cast<char*>(content.data()), content.size(), 0) ==
                                  static_cast<ssize_t>(content.size());
      // Closing stores the last partial chunk and the files document, so its result counts too. It
      // stands left of && so that it runs even when the write failed.
      ok = mongoc_stream_close(stream) == 0 && ok;
      mongoc_stream_destroy(stream);
    }
    mongoc_gridfs_bucket_destroy(bucket);
  }
  mongoc_database_destroy(database);
  if (!ok) std::fprintf(stderr, "upload of %s failed: %s\n", id.c_str(), error.message);
  return ok;
}

bool Stores::UploadFileWithMd5(const std::string& db, const std::string& bucket, const std::string& id,
                               const std::string& filename, const std::string& md5, const std::string& content) {
  bson_error_t error;
  mongoc_gridfs_t* gridfs = mongoc_client_get_gridfs(client_, db.c_str(), bucket.c_str(), &error);
  if (!gridfs) return false;
  mongoc_gridfs_file_opt_t opt = {};
  opt.filename = filename.c_str();
  // Stored as given and not computed from the content, so a test can choose any value.
  opt.md5 = md5.c_str();
  mongoc_gridfs_file_t* file = mongoc_gridfs_create_file(gridfs, &opt);
  bson_value_t file_id = TextValue(id);
  // The id replaces the generated one and has to be set before the write, because the chunks carry
  // it as files_id.
  bool ok = mongoc_gridfs_file_set_id(file, &file_id, &error);
  mongoc_iovec_t iov;
  iov.iov_base = const_cast<char*>(content.data());
  iov.iov_len = content.size();
  ok = ok && mongoc_gridfs_file_writev(file, &iov, 1, 0) == static_cast<ssize_t>(content.size());
  // Saving writes the files document; without it the chunks would belong to no file.
  ok = ok && mongoc_gridfs_file_save(file);
  mongoc_gridfs_file_destroy(file);
  mongoc_gridfs_destroy(gridfs);
  return ok;
}

bool Stores::Insert(const std::string& db, const std::string& collection, const std::string& json) {
  auto doc = Json(json);
  if (!doc) return false;
  mongoc_collection_t* coll = mongoc_client_get_collection(client_, db.c_str(), collection.c_str());
  bson_error_t error;
  bool ok = mongoc_collection_insert_one(coll, doc->get(), nullptr, nullptr, &error);
  mongoc_collection_destroy(coll);
  return ok;
}

bool Stores::Update(const std::string& db, const std::string& collection, const std::string& filter_json,
                    const std::string& update_json) {
  auto filter = Json(filter_json);
  auto update = Json(update_json);
  if (!filter || !update) return false;
  mongoc_collection_t* coll = mongoc_client_get_collection(client_, db.c_str(), collection.c_str());
  bson_error_t error;
  // A filter that matches nothing is no error to libmongoc, so true does not prove that a document
  // changed.
  bool ok = mongoc_collection_update_one(coll, filter->get(), update->get(), nullptr, nullptr, &error);
  mongoc_collection_destroy(coll);
  return ok;
}

std::unique_ptr<testsupport::Process> Stores::StartDaemon(const std::string& config,
                                                          const std::vector<std::string>& flags) {
  // An array and not a pointer to a literal, since mkstemp writes the chosen name over the X
  // characters.
  char path[] = "/tmp/quorvelle-files-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return nullptr;
  close(fd);
  // Recorded before the file is filled, so the destructor removes it even if the start fails.
  // Until then it stays on disk for the daemon to read.
  config_files_.push_back(path);
  // The temporary stream closes at the end of this statement, which flushes the whole config
  // before the process starts.
  std::ofstream(path) << config;
  std::vector<std::string> argv = {testsupport::QuorvelleBinary(),
                                   "-mongo-url",
                                   MongoUrl(),
                                   "-elasticsearch-url",
                                   ElasticUrl(),
                                   "-f",
                                   path,
                                   "-replay",
                                   "-elasticsearch-max-docs",
                                   "1",
                                   "-elasticsearch-max-seconds",
                                   "1"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return testsupport::Process::Start(argv);
}

bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it is tried once even with a zero timeout, and
  // again after the last sleep. The wait can therefore run past the timeout by about one 50 ms
  // step plus the time `ready` takes.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace filetest
