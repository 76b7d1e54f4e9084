/*
 * Runs client commands inside multi-document transactions and drives prepared transactions on
 * request. For a client command, RunInTransaction checks the fields, OpenTransaction finds or
 * starts the session's transaction, and the command then commits it, aborts it or runs its handler
 * with the transaction shown and set as the store's writer. The prepared path builds an internal
 * transaction from a list of operations in one request and ends it by number in another. Between
 * commands the state lives in the store, and a failing statement or operation aborts the whole
 * transaction.
 */
#include "testbed/mongod/transactions.h"

#include <string>

#include "testbed/mongod/bson_util.h"
#include "testbed/mongod/crud_util.h"
#include "testbed/mongod/update.h"

namespace testbed::mongod {

namespace {

bool EndsTransaction(std::string_view name) { return name == "commitTransaction" || name == "abortTransaction"; }

// What a transaction may run besides commit and abort.
bool AllowedInTransaction(std::string_view name) {
  // The comparison is exact, so both spellings of findAndModify are listed.
  for (const char* allowed : {"find", "getMore", "killCursors", "insert", "update", "delete", "findAndModify",
                              "findandmodify", "aggregate", "create"})
    if (name == allowed) return true;
  return false;
}

// Looks just for the presence of the field, since a write command can report failures there and
// still return an OK status.
bool HasWriteErrors(const bson_t* reply) {
  bson_iter_t it;
  return bson_iter_init_find(&it, reply, "writeErrors");
}

std::string Aborted(int64_t txn_number) {
  return "Transaction with { txnNumber: " + std::to_string(txn_number) + " } has been aborted.";
}

// The open transaction the fields continue (or start), or the error that
// says why there is none.
Status OpenTransaction(CommandContext& ctx, const CommandRequest& req, const TransactionFields& f, Transaction** out) {
  Store& store = ctx.store;
  int64_t highest = store.HighestTxnNumber(&f.lsid);
  int64_t n = f.txn_number;
  // If the session's highest number is 5, starting 4 is too old, 5 conflicts and 6 goes ahead.
  // StartTransaction then aborts an earlier transaction that is still in progress.
  if (f.start) {
    if (EndsTransaction(req.name))
      return Status(kInvalidOptions, std::string(req.name) + " cannot start a transaction");
    if (n < highest)
      return Status(kTransactionTooOld, "Cannot start transaction " + std::to_string(n) +
                                            " on session because a newer transaction " + std::to_string(highest) +
                                            " has already started.");
    if (n == highest)
      return Status(kConflictingOperationInProgress,
                    "Cannot start a transaction at given transaction number " + std::to_string(n) +
                        " a transaction with the same number is in state " + "TxnInProgress");
    *out = store.StartTransaction(&f.lsid, n);
    return Status::Ok();
  }
  Transaction* t = store.SessionTransaction(&f.lsid);
  // Tested before the mismatch below, so an old number is reported as too old; a number above the
  // highest falls through to the no-such-transaction error.
  if (n < highest)
    return Status(kTransactionTooOld, "txnNumber " + std::to_string(n) + " is less than last txnNumber " +
                                          std::to_string(highest) + " seen in session");
  if (!t || t->txn_number != n) {
    ctx.transient_transaction_error = true;
    return Status(kNoSuchTransaction, "Given transaction number " + std::to_string(n) +
                                          " does not match any in-progress transactions. The active transaction "
                                          "number is " +
                                          std::to_string(highest));
  }
  switch (t->state) {
    case TransactionState::kCommitted:
      // A commit sent again (drivers retry it) gets the same answer.
      if (req.name == "commitTransaction") {
        *out = nullptr;
        return Status::Ok();
      }
      return Status(kTransactionCommitted, "Transaction " + std::to_string(n) + " has been committed.");
    case TransactionState::kAborted:
      // Marks the error as transient, which tells drivers that the whole transaction may be tried
      // again.
      ctx.transient_transaction_error = true;
      return Status(kNoSuchTransaction, Aborted(n));
    case TransactionState::kPrepared:
      return Status(kInvalidOptions, "Transaction " + std::to_string(n) + " is prepared");
    case TransactionState::kInProgress: break;
  }
  if (t->doomed) {
    // The store has already dropped the writes. This moves the state to kAborted, so later
    // commands with the same number take that case above.
    store.Abort(t);
    ctx.transient_transaction_error = true;
    return Status(kNoSuchTransaction, Aborted(n));
  }
  *out = t;
  return Status::Ok();
}

}  // namespace

TransactionFields ReadTransactionFields(const bson_t* body) {
  TransactionFields f;
  bson_iter_t it;
  // A field that is present but can't be read as its type counts as missing.
  f.has_lsid = bson_iter_init_find(&it, body, "lsid") && ViewIterDocument(&it, &f.lsid);
  f.has_txn_number = bson_iter_init_find(&it, body, "txnNumber") && ReadInt64(&it, &f.txn_number);
  if (bson_iter_init_find(&it, body, "autocommit")) {
    // Presence is kept apart from the value because RunInTransaction answers a missing autocommit
    // and autocommit=true with different errors.
    f.has_autocommit = true;
    f.autocommit = ReadTruth(&it);
  }
  f.start = bson_iter_init_find(&it, body, "startTransaction") && ReadTruth(&it);
  return f;
}

bool IsTransactionCommand(std::string_view name, const TransactionFields& fields) {
  // A txnNumber alone does not make a command part of a transaction. Commit and abort count by
  // name, so that RunInTransaction can reject them when their fields are missing.
  return fields.has_autocommit || fields.start || EndsTransaction(name);
}

// The fields are checked before the store is asked, so a malformed request neither starts nor
// aborts a transaction. After that, commit and abort are handled here and other commands go to
// `handler`.
Status RunInTransaction(CommandContext& ctx, const CommandRequest& req, const TransactionFields& f,
                        CommandHandler handler, bson_t* reply) {
  std::string name(req.name);
  if (EndsTransaction(req.name) && req.db != "admin")
    return Status(kUnauthorized, name + " may only be run against the admin database.");
  if (!f.has_lsid) return Status(kInvalidOptions, "Transaction number requires a session ID to also be specified");
  if (!f.has_txn_number)
    return Status(kInvalidOptions, "'autocommit' field requires a transaction number to also be specified");
  if (!f.has_autocommit) {
    if (f.start)
      return Status(kInvalidOptions, "'startTransaction' field requires 'autocommit' field to also be specified");
    return Status(kInvalidOptions, name + " must be run within a transaction");
  }
  if (f.autocommit) return Status(kInvalidOptions, "Specifying autocommit=true is not allowed.");

  Transaction* t = nullptr;
  Status s = OpenTransaction(ctx, req, f, &t);
  // Covers both an error and the repeated commit, where the status is OK but there is no
  // transaction.
  if (!s.ok() || !t) return s;
  if (req.name == "commitTransaction") {
    ctx.store.Commit(t);
    return Status::Ok();
  }
  if (req.name == "abortTransaction") {
    ctx.store.Abort(t);
    return Status::Ok();
  }
  // Comes after commit and abort, which need no handler. An unknown command leaves the transaction
  // open, while a known one that isn't allowed aborts it.
  if (!handler) return Status(kCommandNotFound, "no such command: '" + name + "'");
  if (!AllowedInTransaction(req.name)) {
    ctx.store.Abort(t);
    return Status(kOperationNotSupportedInTransaction, "Cannot run '" + name + "' in a multi-document transaction.");
  }
  // Showing the transaction lets the handler read its earlier writes, and the writer makes Claim
  // take holds and Remember keep images for it.
  ctx.store.Show(t);
  ctx.store.SetWriter(t);
  s = handler(ctx, req, reply);
  // Cleared on success and failure alike, before any abort, so that later writes are not taken for
  // this transaction's. The transaction itself stays shown.
  ctx.store.SetWriter(nullptr);
  // A failed statement ends the transaction, as on the server.
  if (!s.ok() || HasWriteErrors(reply)) {
    // Undoes the earlier statements too, not just the failed one.
    ctx.store.Abort(t);
    if (s.code() == kWriteConflict) ctx.transient_transaction_error = true;
  }
  return s;
}

// ---------------------------------------------------------------- prepared transactions

namespace {

Status BadOperation(const bson_t* op, const std::string& why) {
  return Status(kBadValue, "prepareTransaction: " + why + " in " + ShellString(op));
}

// One operation of a prepared transaction: "i" inserts o, "u" replaces the
// document o2._id with o, "d" deletes the document o._id.
Status ApplyPreparedOperation(Store& store, const bson_t* op) {
  bson_iter_t it;
  std::string_view kind, ns;
  bson_t o, o2;
  if (!bson_iter_init_find(&it, op, "op") || !ReadString(&it, &kind)) return BadOperation(op, "no 'op'");
  if (!bson_iter_init_find(&it, op, "ns") || !ReadString(&it, &ns)) return BadOperation(op, "no 'ns'");
  // The split is at the first dot, so "a.b.c" is collection "b.c" in database "a". "a", ".b" and
  // "a." are refused.
  size_t dot = ns.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == ns.size())
    return BadOperation(op, "'ns' is not db.collection");
  std::string db(ns.substr(0, dot)), name(ns.substr(dot + 1));
  if (!ViewDocumentField(op, "o", &o)) return BadOperation(op, "no 'o'");
  if (kind == "i") {
    Collection* c;
    // An insert may create its collection; updates and deletes need an existing one.
    Status s = store.FindOrCreate(db, name, &c);
    if (s.ok()) s = CheckId(&o);
    WriteErrorInfo info;
    return s.ok() ? store.Insert(c, WithNewId(&o), nullptr, &info) : s;
  }
  if (kind != "u" && kind != "d") return BadOperation(op, "'op' is not i, u or d");
  // The document to change is named by o for a delete and by o2 for an update, whose o is the new
  // contents.
  const bson_t* names_id = &o;
  if (kind == "u") {
    if (!ViewDocumentField(op, "o2", &o2)) return BadOperation(op, "no 'o2'");
    names_id = &o2;
  }
  bson_value_t id;
  if (!LookupPath(names_id, "_id", &id)) return BadOperation(op, "no _id");
  Collection* c = store.Find(db, name);
  // Without a collection there is no map to search, so a default iterator stands in. The `!c` test
  // on the next line must come first, as it keeps that iterator from being compared.
  auto found = c ? c->by_id.find(IndexKey(id)) : decltype(c->by_id)::iterator();
  if (!c || found == c->by_id.end()) return BadOperation(op, "no such document");
  uint64_t record = found->second->first;
  if (kind == "d") return store.Delete(c, record, nullptr);
  bool modified;
  WriteErrorInfo info;
  // The _id comes from o2, so the replacement keeps the identity of the document that was found.
  return store.Update(c, record, WithIdFirst(&o, &id), true, nullptr, &info, &modified);
}

}  // namespace

// Runs the operations as one internal transaction and leaves it prepared: its writes are logged
// and hidden, and its documents stay held until EndPreparedTransactionFault ends it.
Status PrepareTransactionFault(CommandContext& ctx, const CommandRequest& req, bson_t* reply) {
  bson_t ops;
  if (!ViewArrayField(req.body, "operations", &ops))
    return Status(kBadValue, "prepareTransaction needs 'operations', an array of {op, ns, o, o2}");
  Store& store = ctx.store;
  Transaction* t = store.StartInternalTransaction();
  store.Show(t);
  store.SetWriter(t);
  Status s;
  bson_iter_t it;
  bson_iter_init(&it, &ops);
  // Stops at the first operation that fails. An empty array passes and prepares a transaction
  // without writes.
  while (s.ok() && bson_iter_next(&it)) {
    bson_t op;
    s = ViewIterDocument(&it, &op) ? ApplyPreparedOperation(store, &op)
                                   : Status(kBadValue, "prepareTransaction: an operation is not a document");
  }
  // Reset before the outcome is looked at, so both paths leave the store without a writer.
  store.SetWriter(nullptr);
  if (!s.ok()) {
    // No log entry has been written for the transaction yet, since that happens in Prepare, so
    // taking the writes back is enough.
    store.Abort(t);
    return s;
  }
  store.Prepare(t);
  // This number is the handle EndPreparedTransactionFault looks the transaction up by.
  bson_append_int64(reply, "txnNumber", 9, t->txn_number);
  bson_append_document(reply, "lsid", 4, t->lsid.get());
  bson_append_timestamp(reply, "prepareTimestamp", 16, static_cast<uint32_t>(t->prepare_ts >> 32),
                        static_cast<uint32_t>(t->prepare_ts));
  return Status::Ok();
}

Status EndPreparedTransactionFault(CommandContext& ctx, const CommandRequest& req, bool commit, bson_t*) {
  bson_iter_t it;
  int64_t n = 0;
  const char* kind = commit ? "commitPreparedTransaction" : "abortPreparedTransaction";
  if (!bson_iter_init_find(&it, req.body, "txnNumber") || !ReadInt64(&it, &n))
    return Status(kBadValue, std::string(kind) + " needs 'txnNumber', as prepareTransaction answered it");
  Transaction* t = ctx.store.FindInternalTransaction(n);
  // The state is checked as well as the lookup, so a transaction that has already been committed
  // or aborted is refused and its end is not logged twice. This differs from a session's
  // commitTransaction, which may be repeated.
  if (!t || t->state != TransactionState::kPrepared)
    return Status(kBadValue, "no prepared transaction " + std::to_string(n));
  if (commit) {
    ctx.store.CommitPrepared(t);
  } else {
    ctx.store.AbortPrepared(t);
  }
  return Status::Ok();
}

}  // namespace testbed::mongod
