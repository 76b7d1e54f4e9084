// Shared set-up of the testbed-mongod tests: a server started per test
// through tests/support, and real libmongoc clients talking to it.
#pragma once

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/bson.h"
#include "common/mongoc_handles.h"
#include "tests/support/process.h"

namespace testbed_mongod_test {

struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
using MongoClient = std::unique_ptr<mongoc_client_t, ClientDeleter>;

// Builds a document from relaxed extended JSON; fails the test on bad JSON.
common::BsonDoc Json(const std::string& json);

class MongodTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();

  // Starts testbed-mongod with `args` (after --port 0); fails the test when
  // it does not come up.
  void StartServer(std::vector<std::string> args = {});
  std::string Uri(const std::string& options = "replicaSet=rs0") const;
  // A client for Uri(options); the fixture keeps it alive until TearDown.
  mongoc_client_t* Client(const std::string& options = "replicaSet=rs0");

  common::MongoCollection Collection(const std::string& db, const std::string& name);
  // Runs `command` against `db`; returns the reply and sets *error when the
  // command failed.
  common::BsonDoc Command(const std::string& db, const common::BsonDoc& command, bson_error_t* error = nullptr);
  // Every document `filter` selects, in the server's order.
  std::vector<common::BsonDoc> FindAll(const std::string& db, const std::string& name, const common::BsonDoc& filter,
                                       const common::BsonDoc& opts = common::BsonDoc());
  // Oplog entries after `ts` (seconds << 32 | ordinal), oldest first.
  std::vector<common::BsonDoc> OplogAfter(uint64_t ts);
  // The timestamp of the newest oplog entry.
  uint64_t LastOplogTimestamp();
  // Arms a testbedFault; fails the test when the server refuses it.
  void Fault(const std::string& json);
  // Inserts each extended-JSON document into db.name, one at a time;
  // fails the test at the first refused.
  void Insert(const std::string& db, const std::string& name, const std::vector<std::string>& docs);

  std::unique_ptr<testsupport::Server> server_;
  std::vector<MongoClient> clients_;
};

// Every document `filter` selects through `client`, in the server's order.
std::vector<common::BsonDoc> FindAllWith(mongoc_client_t* client, const std::string& db, const std::string& name,
                                         const common::BsonDoc& filter,
                                         const common::BsonDoc& opts = common::BsonDoc());

// Accessors that fail with a readable message instead of crashing.
std::string GetString(const bson_t* doc, const char* dotted);
int64_t GetInt(const bson_t* doc, const char* dotted);
bool Has(const bson_t* doc, const char* dotted);
// The subdocument at `dotted`, copied.
common::BsonDoc GetDoc(const bson_t* doc, const char* dotted);
uint64_t GetTimestamp(const bson_t* doc, const char* dotted);

// A raw connection to the server, for bytes no driver would send.
class RawSocket {
 public:
  explicit RawSocket(int port);
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return connected_; }
  void Send(const std::string& bytes);
  // Everything the server sends until it closes or stays quiet for `ms`.
  std::string ReadUntilQuiet(int ms);
  // One whole message; empty when the server closed or stayed quiet for `ms`.
  std::string ReadMessage(int ms);
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

// Little-endian int32 bytes; an OP_MSG with the given flags and sections;
// the bytes of a document given as JSON; the kind-0 body of an OP_MSG reply.
std::string Int32(int32_t v);
std::string OpMsg(uint32_t flags, const std::string& sections, int32_t request_id = 7);
std::string Doc(const char* json);
common::BsonDoc OpMsgBody(const std::string& message);

}  // namespace testbed_mongod_test
