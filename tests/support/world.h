// A world of a test's own: testbed-mongod and testbed-elasticsearch on free
// loopback ports, clients for the test's own writes and reads, and the real
// daemon started against both as a separate process.
//
// Contract:
//  - Every wait polls with a bound; nothing sleeps a fixed time where a
//    condition can be watched.
//  - Helpers that write or read report failures with ADD_FAILURE and carry
//    on, so a test states only what it checks. They need GoogleTest; the
//    pieces without it (processes, HTTP, comparison) have headers of their
//    own.
//  - Elastic is safe to use from several threads (each request has a
//    connection of its own); Mongo and the helpers taking a client use that
//    client, which the caller keeps to one thread.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/mongoc_handles.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_file.h"

namespace testsupport {

using Json = nlohmann::json;
using Ms = std::chrono::milliseconds;

// One action of a bulk request as Elasticsearch received it.
struct BulkAction {
  std::string action;  // "index" or "delete"
  std::string index, type, id;
  Json source;  // the document of an index action
  bool operator==(const BulkAction& o) const {
    return action == o.action && index == o.index && type == o.type && id == o.id;
  }
};
std::ostream& operator<<(std::ostream& out, const BulkAction& a);

// A testbed-elasticsearch of its own, and what a test asks of it.
class Elastic {
 public:
  // Each request gives up after `request_timeout`.
  explicit Elastic(std::chrono::seconds request_timeout = std::chrono::seconds(20));
  bool Start(std::string* error, std::vector<std::string> args = {});
  std::string Url() const;
  int Port() const;
  // Stops the stand-in (SIGTERM); Start with "--port", Port() brings it back
  // on the same port, empty.
  void Stop();

  HttpAnswer Http(const std::string& method, const std::string& path, const std::string& body = "") const;
  // _source of the document, none when it (or its index) does not exist.
  std::optional<Json> Source(const std::string& index, const std::string& type, const std::string& id) const;
  // Every document of the index by id (up to 10,000); empty when the index
  // does not exist.
  std::map<std::string, Json> Documents(const std::string& index) const;
  bool IndexExists(const std::string& index) const;
  std::vector<std::string> Indices() const;  // sorted

  // The request log: every request since the last clear.
  std::vector<Json> Requests() const;
  void ClearRequests() const;
  std::vector<Json> RequestsWithMethod(const std::string& method) const;
  // The actions of every /_bulk request in the log, in the order received;
  // only those naming `index` when it is given.
  std::vector<BulkAction> BulkActions(const std::string& index = "") const;

 private:
  std::chrono::seconds request_timeout_;
  std::unique_ptr<Server> server_;
};

// testbed-mongod whose oplog gets a no-op entry every second while idle, so
// a tailer always has entries to read and acts on its controls within about
// a second.
std::unique_ptr<Server> StartTailedMongod(std::vector<std::string> args, std::string* error);

// Commands and drops through any client.
bool AdminCommand(mongoc_client_t* client, const std::string& json);  // false on failure
void DropCollection(mongoc_client_t* client, const std::string& db, const std::string& coll);

// A testbed-mongod of its own (see StartTailedMongod) with a client on it.
class Mongo {
 public:
  bool Start(std::string* error, std::vector<std::string> args = {});
  std::string Url() const;  // what the daemon is given with -mongo-url
  Server& server() { return *server_; }
  mongoc_client_t* client() const { return client_.get(); }

  // Writes; `json` is MongoDB extended JSON.
  void Insert(const std::string& db, const std::string& coll, const std::string& json);
  void InsertInts(const std::string& db, const std::string& coll, int first, int last);  // {_id: n, n: n}
  void Update(const std::string& db, const std::string& coll, const std::string& selector, const std::string& update);
  void Delete(const std::string& db, const std::string& coll, const std::string& selector);
  void CreateCollection(const std::string& db, const std::string& coll);
  void DropCollection(const std::string& db, const std::string& coll);
  void DropDatabase(const std::string& db);
  // Runs a command on the admin database (testbedFault); false on failure.
  bool AdminCommand(const std::string& json);

  // Relaxed extended JSON of the first match; none when there is none.
  std::optional<Json> FindOne(const std::string& db, const std::string& coll, const std::string& filter) const;
  // Every document of the collection by the text of its _id (as the daemon
  // names the Elasticsearch id), without the _id itself.
  std::map<std::string, Json> Documents(const std::string& db, const std::string& coll) const;
  // The timestamp of the newest oplog entry matching `filter` (as the 64-bit
  // number the daemon saves), 0 when there is none.
  int64_t OplogTimestamp(const std::string& filter) const;
  // The "ts" of a resume record, 0 when there is none.
  int64_t SavedTimestamp(const std::string& resume_name) const;

 private:
  using Client = std::unique_ptr<mongoc_client_t, common::MongocDeleter<mongoc_client_t, mongoc_client_destroy>>;
  std::unique_ptr<Server> server_;
  Client client_;
};

// The daemon against both stores, flushing its bulk batches every second,
// with `args` after the connection flags.
std::unique_ptr<Process> StartDaemon(const std::string& mongo_url, const std::string& elastic_url,
                                     const std::vector<std::string>& args = {});
inline std::unique_ptr<Process> StartDaemon(const Mongo& mongo, const Elastic& elastic,
                                            const std::vector<std::string>& args = {}) {
  return StartDaemon(mongo.Url(), elastic.Url(), args);
}

// Writes probe documents through `client` into e2e_probe.ready until one
// reaches Elasticsearch: from then on the daemon is tailing, and later
// writes are delivered. False when none arrived within `timeout`, the
// daemon ended or a probe could not be written.
bool WaitTailing(Process& daemon, mongoc_client_t* client, const Elastic& elastic, Ms timeout = Ms(30000));
inline bool WaitTailing(Process& daemon, const Mongo& mongo, const Elastic& elastic, Ms timeout = Ms(30000)) {
  return WaitTailing(daemon, mongo.client(), elastic, timeout);
}

// StartDaemon, then WaitTailing with probes written through `client`; null
// (with a failure) when the daemon did not come up.
std::unique_ptr<Process> StartTailingDaemon(const std::string& mongo_url, mongoc_client_t* client,
                                            const Elastic& elastic, const std::vector<std::string>& args = {});

// A configuration file for the daemon that removes itself.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& toml);
  const std::string& path() const { return file_.path(); }

 private:
  TempFile file_;
};

// Lines of `text` containing `needle`.
int CountLines(const std::string& text, const std::string& needle);

// A process's error output without the warning libmongoc writes while it
// loads, before main, when its shared-memory counters cannot be mapped (a
// file of that name left by another process with the same pid, or no
// writable /dev/shm): the machine's doing, not the process's.
std::string WithoutLibmongocLoadWarning(const std::string& errors);

}  // namespace testsupport
