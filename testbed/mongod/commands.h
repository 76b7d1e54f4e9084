// Command execution: one request (the body of an OP_MSG, or the query of an
// OP_QUERY handshake) in, one reply document out. The dispatcher checks
// authentication, armed faults and retried writes, then runs the handler
// with the store locked.
#pragma once

#include <bson/bson.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "testbed/mongod/errors.h"
#include "testbed/mongod/faults.h"
#include "testbed/mongod/options.h"
#include "testbed/mongod/scram.h"
#include "testbed/mongod/store.h"
#include "testbed/mongod/wire.h"

namespace testbed::mongod {

struct ConnectionState;
struct CommandRequest;
// Answers requests in place of RunCommand: a server in another role (the
// router) brings its own.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Fills `reply` with the whole answer, ok included.
  virtual void Run(ConnectionState& connection, const CommandRequest& request, bson_t* reply) = 0;
};

// What every command may ask of the running server.
struct ServerState {
  Options options;
  std::string me;  // host:port as advertised
  Store* store = nullptr;
  Faults* faults = nullptr;
  std::unique_ptr<ScramUser> auth_user;  // null when --auth is off
  // Shuts every client connection except the one with id `except`.
  std::function<void(int64_t except)> close_connections;
  std::unique_ptr<common::LineLog> request_log;  // --verbose: requests to stderr
  std::chrono::steady_clock::time_point started;
  CommandRunner* runner = nullptr;  // null: RunCommand; outlives the server
};

// Per-connection state the commands read and change.
struct ConnectionState {
  int64_t id = 0;
  bool authenticated = false;
  std::unique_ptr<ScramConversation> conversation;
  std::string conversation_db;       // the database the conversation authenticates against
  bool awaiting_empty_step = false;  // proof checked, the client's empty step still due
  bool close_after_reply = false;
};

struct CommandRequest {
  std::string_view name;  // the first key of the body
  std::string db;         // $db (or the OP_QUERY namespace's database)
  const bson_t* body = nullptr;
  const std::vector<DocumentSequence>* sequences = nullptr;
  bool legacy = false;  // arrived as OP_QUERY
  bool unacknowledged = false;

  // The documents of the array `field`, from a kind-1 sequence of that
  // name or from the body; false with a TypeMismatch when neither holds an
  // array of documents.
  Status Documents(const char* field, std::vector<DocView>* out) const;
};

struct CommandContext {
  ServerState& server;
  ConnectionState& connection;
  std::unique_lock<std::mutex>& lock;  // holds the store's mutex
  Store& store;
  WriteSession* session = nullptr;  // retryable writes: lsid and txnNumber
  // The failure is one a driver retries the whole transaction for: the
  // reply gets errorLabels ["TransientTransactionError"].
  bool transient_transaction_error = false;
};

// Runs the command and fills `reply` with the whole answer, ok included.
void RunCommand(ServerState& server, ConnectionState& connection, const CommandRequest& request, bson_t* reply);

// Handlers, each filling `reply` with everything but ok.
using CommandHandler = Status (*)(CommandContext& ctx, const CommandRequest& req, bson_t* reply);
struct NamedHandler {
  const char* name;
  CommandHandler handler;
};
// The handler `table` gives `name`; null when it has none.
CommandHandler FindHandler(std::span<const NamedHandler> table, std::string_view name);
CommandHandler FindAdminHandler(std::string_view name);
CommandHandler FindReadHandler(std::string_view name);
CommandHandler FindWriteHandler(std::string_view name);

// $clusterTime {clusterTime: ts, signature} and operationTime: ts, as a
// server gossips its cluster time in every reply.
void AppendClusterTime(uint64_t ts, bson_t* reply);

// The failure half of a reply: ok 0, errmsg, code and codeName.
void AppendError(const Status& status, bson_t* reply);

// hello/isMaster; `legacy_name` answers with "ismaster" instead of
// "isWritablePrimary".
void AppendHello(CommandContext& ctx, const CommandRequest& req, bool legacy_name, bson_t* reply);

// The collection name under the command's first key; InvalidNamespace when
// it is not a usable name.
Status CollectionName(const CommandRequest& req, std::string* out);
Status CheckDatabaseName(const std::string& db);

}  // namespace testbed::mongod
