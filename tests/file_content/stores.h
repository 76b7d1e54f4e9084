// The two stand-ins for file indexing tests: testbed-mongod with a libmongoc
// client that writes GridFS files, testbed-elasticsearch with a small HTTP
// client, and the daemon started against both.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace filetest {

struct HttpReply {
  long status = 0;  // 0 when no answer came
  std::string body;
  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One request to `url`; a body is sent as it is.
HttpReply Http(const std::string& method, const std::string& url, const std::string& body = "");

// Standard padded base64, from OpenSSL: the tests' own reference.
std::string Base64(const std::string& bytes);

// Text of `n` bytes that repeats a short sentence, so any chunk shows it.
std::string Text(size_t n);

class Stores {
 public:
  // Starts both stand-ins; `es_version` is "2.4.1", "5.6.16", ...
  explicit Stores(const std::string& es_version);
  ~Stores();
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  mongoc_client_t* client() const { return client_; }
  std::string MongoUrl() const { return mongod_->HostPort(); }
  std::string ElasticUrl() const { return "http://" + es_->HostPort(); }
  HttpReply Es(const std::string& method, const std::string& path, const std::string& body = "") const {
    return Http(method, ElasticUrl() + path, body);
  }
  // What testbed-elasticsearch received: method, path (with query) and body.
  nlohmann::json Requests() const;

  // A GridFS file written through libmongoc's bucket API, with a text _id.
  bool UploadFile(const std::string& db, const std::string& bucket, const std::string& id, const std::string& filename,
                  const std::string& content, int32_t chunk_size = 1000);
  // The same through the legacy API, which also stores an "md5".
  bool UploadFileWithMd5(const std::string& db, const std::string& bucket, const std::string& id,
                         const std::string& filename, const std::string& md5, const std::string& content);
  bool Insert(const std::string& db, const std::string& collection, const std::string& json);
  bool Update(const std::string& db, const std::string& collection, const std::string& filter_json,
              const std::string& update_json);

  // The daemon against both stores with the TOML `config` (written to a
  // file of its own) and the extra flags; it replays the whole oplog and
  // flushes every document at once.
  std::unique_ptr<testsupport::Process> StartDaemon(const std::string& config,
                                                    const std::vector<std::string>& flags = {});

 private:
  bool ok_ = false;
  std::string error_;
  std::unique_ptr<testsupport::Server> mongod_;
  std::unique_ptr<testsupport::Server> es_;
  mongoc_client_t* client_ = nullptr;
  std::vector<std::string> config_files_;
};

// Polls `ready` every 50 ms until it holds or `timeout` passes.
bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace filetest
