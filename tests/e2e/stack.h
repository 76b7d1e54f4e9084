// A world of its own for each end-to-end test: testbed-mongod and
// testbed-elasticsearch on free loopback ports, a MongoDB client for the
// test's own writes and reads, an HTTP client for what Elasticsearch holds
// and received, and the real daemon started against both as a separate
// process.
//
// Every wait polls with a bound; nothing sleeps a fixed time where a
// condition can be watched. Helpers that write report failures with
// ADD_FAILURE and carry on, so a test states only what it checks.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.h"

namespace e2e {

using Json = nlohmann::json;
using Ms = std::chrono::milliseconds;
using testsupport::Process;
using testsupport::Server;

// Polls `done` every 50 ms until it answers true; false once `timeout` has
// passed without that.
bool WaitUntil(const std::function<bool()>& done, Ms timeout);

struct HttpAnswer {
  long status = 0;  // 0: no answer at all
  std::string body;
  Json json() const;  // null when the body is not JSON
};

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
  bool Start(std::string* error, std::vector<std::string> args = {});
  std::string Url() const;

  HttpAnswer Http(const std::string& method, const std::string& path, const std::string& body = "") const;
  // _source of the document, none when it (or its index) does not exist.
  std::optional<Json> Source(const std::string& index, const std::string& type, const std::string& id) const;
  // Every document of the index by id; empty when the index does not exist.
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
  std::unique_ptr<Server> server_;
};

// A testbed-mongod of its own with a client on it.
class Mongo {
 public:
  // The oplog gets a no-op entry every second while idle, so a tailer always
  // has entries to read and acts on its controls within about a second.
  bool Start(std::string* error, std::vector<std::string> args = {});
  ~Mongo();
  std::string Url() const;  // what the daemon is given with -mongo-url
  Server& server() { return *server_; }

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
  std::unique_ptr<Server> server_;
  mongoc_client_t* client_ = nullptr;
};

// The daemon against `mongo` and `elastic`, flushing its bulk batches every
// second, with `args` after the connection flags.
std::unique_ptr<Process> StartDaemon(const Mongo& mongo, const Elastic& elastic,
                                     const std::vector<std::string>& args = {});

// Writes probe documents into e2e_probe.ready until one reaches
// Elasticsearch: from then on the daemon is tailing, and later writes are
// delivered. False when none arrived within `timeout` or the daemon ended.
bool WaitTailing(Process& daemon, Mongo& mongo, const Elastic& elastic, Ms timeout = Ms(30000));

// A configuration file that removes itself.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& toml);
  ~ConfigFile();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Lines of `text` containing `needle`.
int CountLines(const std::string& text, const std::string& needle);

// Both stand-ins of a test's own, started before each test.
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // StartDaemon, then WaitTailing; null (with a failure) when the daemon
  // did not come up.
  std::unique_ptr<Process> StartTailingDaemon(const std::vector<std::string>& args = {});

  Mongo mongo_;
  Elastic elastic_;
};

}  // namespace e2e
