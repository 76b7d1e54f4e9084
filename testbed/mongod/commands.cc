/*
 * Turns one parsed request into one finished reply. RunCommand settles authentication and armed
 * failures first, then locks the store and hands over to ExecuteLocked, which picks the handler,
 * routes transaction statements and replays retried writes. Handlers write into a scratch body
 * that is copied to the reply only on success, so a failed command's partial output is dropped in
 * favour of the error fields. The cluster time is read under the store's lock and appended last.
 * The remaining functions are helpers the handlers share for reading documents and names out of a
 * request.
 */
#include "testbed/mongod/commands.h"

#include <thread>

#include "common/bson.h"
#include "testbed/mongod/bson_util.h"
#include "testbed/mongod/crud_util.h"
#include "testbed/mongod/transactions.h"

namespace testbed::mongod {

namespace {

// Commands a client may send before it has authenticated.
bool AllowedWithoutAuth(std::string_view name) {
  // The comparison is case-sensitive, so each accepted spelling is listed. ExecuteLocked consults
  // this list too, to leave out the store's Show call, so a name added here changes more than the
  // authentication check.
  return name == "hello" || name == "isMaster" || name == "ismaster" || name == "saslStart" || name == "saslContinue" ||
         name == "ping" || name == "buildInfo" || name == "buildinfo" || name == "endSessions" || name == "logout";
}

bool IsRetryableWrite(std::string_view name) {
  return name == "insert" || name == "update" || name == "delete" || name == "findAndModify" || name == "findandmodify";
}

// $clusterTime.clusterTime of a request; 0 when absent.
uint64_t GossipedClusterTime(const bson_t* body) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, body, "$clusterTime") || !BSON_ITER_HOLDS_DOCUMENT(&it)) return 0;
  bson_iter_t inner;
  if (!bson_iter_recurse(&it, &inner) || !bson_iter_find(&inner, "clusterTime") || !BSON_ITER_HOLDS_TIMESTAMP(&inner))
    return 0;
  uint32_t t, i;
  bson_iter_timestamp(&inner, &t, &i);
  // Seconds go in the high half and the increment in the low half, so integer order is timestamp
  // order: Timestamp(1, 2) becomes 4294967298.
  return (uint64_t(t) << 32) | i;
}

// Expects the store's lock to be held. The admin table is searched first, then read, then write,
// so an earlier table wins for a shared name. The transaction test comes before the unknown-name
// test, so `handler` can be null when it is passed to RunInTransaction.
Status ExecuteLocked(CommandContext& ctx, const CommandRequest& req, bson_t* body) {
  CommandHandler handler = FindAdminHandler(req.name);
  if (!handler) handler = FindReadHandler(req.name);
  if (!handler) handler = FindWriteHandler(req.name);
  TransactionFields fields = ReadTransactionFields(req.body);
  if (IsTransactionCommand(req.name, fields)) return RunInTransaction(ctx, req, fields, handler, body);
  if (!handler) return Status(kCommandNotFound, "no such command: '" + std::string(req.name) + "'");
  // Outside transactions every command sees committed data only; the
  // oplog and the handshake never hold a transaction's writes.
  if (req.db != "local" && !AllowedWithoutAuth(req.name)) ctx.store.Show(nullptr);
  // An unacknowledged write runs without a retry record, even when it carries an lsid and a
  // txnNumber.
  if (!IsRetryableWrite(req.name) || req.unacknowledged) return handler(ctx, req, body);

  bson_t& lsid = fields.lsid;
  int64_t txn = fields.txn_number;
  // The record is keyed by session and transaction number together; with either one missing the
  // write simply runs.
  if (!fields.has_txn_number || !fields.has_lsid) return handler(ctx, req, body);

  const common::BsonDoc* earlier = nullptr;
  Status s = ctx.store.FindRetry(&lsid, txn, &earlier);
  if (!s.ok()) return s;
  if (earlier) {
    // A retry: the first execution's answer, and nothing applied again.
    bson_concat(body, earlier->get());
    return Status::Ok();
  }
  WriteSession session;
  session.lsid = common::BsonDoc::Copy(&lsid);
  session.txn_number = txn;
  session.active = true;
  // `session` lives on this stack frame while ctx belongs to the caller, so the pointer is cleared
  // again as soon as the handler returns.
  ctx.session = &session;
  s = handler(ctx, req, body);
  ctx.session = nullptr;
  // Only a successful answer is kept, so a retry after an error runs the handler again. The saved
  // body has no ok or cluster time yet; RunCommand adds fresh ones to a replayed answer.
  if (s.ok()) ctx.store.SaveRetry(&lsid, txn, common::BsonDoc::Copy(body));
  return s;
}

}  // namespace

// Joins every sequence named `field` in arrival order, or else reads the body's array; having both
// is an error. The views point into the request's own bytes, so they must not outlive it. On an
// error `out` may already hold some documents. An empty array or sequence counts as present.
Status CommandRequest::Documents(const char* field, std::vector<DocView>* out) const {
  out->clear();
  bool found_sequence = false;
  if (sequences) {
    for (const auto& seq : *sequences) {
      if (seq.identifier != field) continue;
      out->insert(out->end(), seq.documents.begin(), seq.documents.end());
      found_sequence = true;
    }
  }
  bson_iter_t it;
  if (bson_iter_init_find(&it, body, field)) {
    if (found_sequence) return Status(kBadValue, std::string("Duplicate field '") + field + "'");
    bson_t array;
    if (!BSON_ITER_HOLDS_ARRAY(&it) || !ViewIterDocument(&it, &array))
      return Status(kTypeMismatch, std::string("BSON field '") + field + "' is the wrong type, expected type 'array'");
    bson_iter_t el;
    bson_iter_init(&el, &array);
    while (bson_iter_next(&el)) {
      if (!BSON_ITER_HOLDS_DOCUMENT(&el))
        return Status(kTypeMismatch, std::string("BSON field '") + field +
                                         "' contains an element that is not an "
                                         "object");
      uint32_t len;
      const uint8_t* data;
      bson_iter_document(&el, &len, &data);
      out->push_back(DocView{data, len});
    }
    return Status::Ok();
  }
  if (!found_sequence)
    return Status(kFailedToParse,
                  std::string("BSON field '") + std::string(name) + "." + field + "' is missing but a required field");
  return Status::Ok();
}

void AppendClusterTime(uint64_t ts, bson_t* reply) {
  bson_t cluster, signature;
  bson_append_document_begin(reply, "$clusterTime", 12, &cluster);
  bson_append_timestamp(&cluster, "clusterTime", 11, static_cast<uint32_t>(ts >> 32), static_cast<uint32_t>(ts));
  bson_append_document_begin(&cluster, "signature", 9, &signature);
  static const uint8_t zero_hash[20] = {};
  bson_append_binary(&signature, "hash", 4, BSON_SUBTYPE_BINARY, zero_hash, sizeof zero_hash);
  bson_append_int64(&signature, "keyId", 5, 0);
  // The inner document has to be ended before its parent, because libbson builds children inside
  // the parent's buffer.
  bson_append_document_end(&cluster, &signature);
  bson_append_document_end(reply, &cluster);
  bson_append_timestamp(reply, "operationTime", 13, static_cast<uint32_t>(ts >> 32), static_cast<uint32_t>(ts));
}

// Accepts 1 to 63 bytes. Refusing dots is what lets code split "db.collection" at the first dot.
// NUL gets its own search because the character list is a C string and would end there.
Status CheckDatabaseName(const std::string& db) {
  if (db.empty() || db.size() >= 64 || db.find_first_of("/\\. \"$") != std::string::npos ||
      db.find('\0') != std::string::npos)
    return Status(kInvalidNamespace, "Invalid database name: '" + db + "'");
  return Status::Ok();
}

void AppendError(const Status& status, bson_t* reply) {
  bson_append_double(reply, "ok", 2, 0);
  bson_append_utf8(reply, "errmsg", 6, status.message().data(), static_cast<int>(status.message().size()));
  bson_append_int32(reply, "code", 4, status.code());
  std::string name = CodeName(status.code());
  bson_append_utf8(reply, "codeName", 8, name.data(), static_cast<int>(name.size()));
}

// Linear search by exact spelling; the first matching row wins.
CommandHandler FindHandler(std::span<const NamedHandler> table, std::string_view name) {
  for (const NamedHandler& h : table)
    if (name == h.name) return h.handler;
  return nullptr;
}

// Takes the value of the body's first element, whatever its key. Dots inside the name are allowed
// ("a.b"), a leading one is not. `out` is written only on success.
Status CollectionName(const CommandRequest& req, std::string* out) {
  bson_iter_t it;
  std::string_view name;
  if (!bson_iter_init(&it, req.body) || !bson_iter_next(&it) || !ReadString(&it, &name))
    return Status(kInvalidNamespace, "collection name has invalid type " +
                                         std::string(bson_iter_type(&it) == BSON_TYPE_UTF8 ? "string" : "non-string"));
  if (name.empty() || name.find('\0') != std::string_view::npos || name[0] == '.' ||
      name.find('$') != std::string_view::npos)
    return Status(kInvalidNamespace, "Invalid namespace specified '" + req.db + "." + std::string(name) + "'");
  Status s = CheckDatabaseName(req.db);
  if (!s.ok()) return s;
  *out = std::string(name);
  return Status::Ok();
}

void RunCommand(ServerState& server, ConnectionState& connection, const CommandRequest& request, bson_t* reply) {
  // Logged ahead of the checks below, so refused requests show up as well. The body is cut after
  // 2000 bytes, and a document sequence appears only as its count and name, such as " +3
  // documents".
  if (server.request_log) {
    common::BsonDoc copy = common::BsonDoc::Copy(request.body);
    std::string json = copy.ToJson();
    if (json.size() > 2000) json = json.substr(0, 2000) + "...";
    std::string sequences;
    if (request.sequences)
      for (const auto& seq : *request.sequences)
        sequences += " +" + std::to_string(seq.documents.size()) + " " + seq.identifier;
    server.request_log->Printf("conn%lld %s %s%s", static_cast<long long>(connection.id), request.db.c_str(),
                               json.c_str(), sequences.c_str());
  }
  Status status;
  common::BsonDoc body;
  uint64_t cluster_time = 0;
  bool refused = true;
  bool transient = false;
  // Authentication is tested first, so a command refused here does not use up an armed failure.
  // testbedFault is exempt from armed failures, so it can still be used to clear them.
  if (server.auth_user && !connection.authenticated && !AllowedWithoutAuth(request.name)) {
    status = Status(kUnauthorized, "command " + std::string(request.name) + " requires authentication");
  } else if (request.name != "testbedFault" && server.faults->TakeFailure(request.name, &status)) {
    // The armed failure stands in for the command's result.
  } else {
    refused = false;
    std::unique_lock<std::mutex> lock = server.store->Lock();
    CommandContext ctx{server, connection, lock, *server.store};
    // A router's gossip: entries written from here on sort after every
    // entry it has seen on any shard.
    if (uint64_t gossiped = GossipedClusterTime(request.body)) server.store->AdvanceClock(gossiped);
    // A router moving documents between shards marks its writes as such.
    const bool migration = Flag(request.body, "testbedFromMigrate");
    // The mark sits on the store, which other connections share, so it is taken off again before
    // the lock goes, whatever status the command returned.
    if (migration) server.store->SetFromMigrate(true);
    status = ExecuteLocked(ctx, request, body.get());
    if (migration) server.store->SetFromMigrate(false);
    transient = ctx.transient_transaction_error;
    cluster_time = server.store->last_ts();
  }
  // A command that ran has already read the time under its own lock; only the two branches that
  // skipped execution need to lock here.
  if (refused) {
    std::unique_lock<std::mutex> lock = server.store->Lock();
    cluster_time = server.store->last_ts();
  }
  if (status.ok()) {
    bson_concat(reply, body.get());
    bson_append_double(reply, "ok", 2, 1);
  } else {
    AppendError(status, reply);
    if (transient) {
      bson_t labels;
      bson_append_array_begin(reply, "errorLabels", 11, &labels);
      bson_append_utf8(&labels, "0", 1, "TransientTransactionError", -1);
      bson_append_array_end(reply, &labels);
    }
  }
  AppendClusterTime(cluster_time, reply);
  // The command that arms a stall is answered at once.
  if (request.name != "testbedFault") {
    // Both locks above are out of scope by now, so a stall holds up this connection's reply
    // without blocking the store for others.
    if (int64_t stall = server.faults->TakeStall(); stall > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(stall));
  }
}

}  // namespace testbed::mongod
