// The in-memory data of the server: databases, collections with their
// indexes, the capped oplog local.oplog.rs, cursors and the table of
// retryable writes.
//
// One mutex guards all of it; every method below that is not marked
// otherwise must be called with that mutex held (see Lock()). Waiting for
// new oplog entries uses oplog_cv() with the same mutex.
#pragma once

#include <bson/bson.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/bson.h"
#include "testbed/mongod/errors.h"
#include "testbed/mongod/transaction.h"

namespace testbed::mongod {

class Matcher;
class Projection;

struct Index {
  std::string name;
  std::vector<std::string> fields;  // key fields, in key order
  bool unique = false;
  bool ttl = false;
  double expire_after_seconds = 0;
  common::BsonDoc key;          // {field: 1, ...} as given
  common::BsonDoc description;  // as listIndexes shows it
  // Unique indexes only: IndexKey of the key values -> record id.
  std::unordered_map<std::string, uint64_t> entries;
};

// A collection's records by record id, in insertion ($natural) order.
using Records = std::map<uint64_t, common::BsonDoc>;

struct Collection {
  std::string db;
  std::string name;
  std::string ns;  // db.name
  uint8_t uuid[16] = {};
  bool capped = false;
  int64_t capped_size = 0;
  // Records in insertion ($natural) order. In the oplog the record id is the
  // entry's timestamp, so ranges of ts are ranges of ids.
  Records records;
  // The _id index: IndexKey(_id) -> the record's node, so a find by _id
  // reaches the document without walking `records`. A std::map never moves
  // its nodes, so the iterator stays valid, whatever is done to the document
  // in place, until the record is erased, and every erasure drops the entry
  // first. Empty for the oplog.
  std::unordered_map<std::string, Records::iterator> by_id;
  std::vector<Index> indexes;  // indexes[0] is _id_ except in the oplog
  // The same index in the server's order of _id values (CompareValues),
  // kept beside by_id as every write changes it, so a find that walks the
  // _id index from a bound costs its own batch, as on a real server.
  // Values equal in that order (1 and 1.0) keep their insertion order.
  struct IdLess {
    bool operator()(const common::BsonValue& a, const common::BsonValue& b) const;
  };
  std::multimap<common::BsonValue, Records::iterator, IdLess> id_order;
  size_t data_bytes = 0;
  uint64_t next_record_id = 1;
};

// The retryable-write context of one write command: its session id and
// transaction number; the oplog entries of its statements carry them.
struct WriteSession {
  common::BsonDoc lsid;  // {id: UUID}
  int64_t txn_number = 0;
  int32_t stmt_id = 0;
  uint64_t prev_ts = 0;  // the statement logged before, for prevOpTime
  bool active = false;
  bool transaction = false;  // a transaction's entries carry no stmtId
};

// The details a write error carries beside code and errmsg.
struct WriteErrorInfo {
  common::BsonDoc key_pattern;  // duplicate key only
  common::BsonDoc key_value;
};

struct Cursor {
  int64_t id = 0;
  std::string db;
  std::string collection;
  std::string ns;  // as the reply names it
  uint8_t uuid[16] = {};
  bool tailable = false;
  bool await_data = false;
  // Tailable cursors scan on from `position`, the last record id examined.
  uint64_t position = 0;
  std::unique_ptr<Matcher> matcher;
  std::unique_ptr<Projection> projection;
  // Other cursors hold the rest of their result, already projected.
  std::vector<common::BsonDoc> pending;
  size_t next = 0;
  bool killed = false;
  bool in_use = false;
  std::chrono::steady_clock::time_point last_used;
};

struct StoreOptions {
  int64_t oplog_size_bytes = 192ll * 1024 * 1024;
  // Multi-deletes (and TTL expiries) are written as applyOps entries of up
  // to batched_delete_docs deletes each.
  bool batched_deletes = false;
  size_t batched_delete_docs = 100;
  // A transaction whose applyOps array would pass this many bytes is
  // written as a chain of partialTxn entries.
  int64_t transaction_entry_limit_bytes = 16 * 1024 * 1024;
};

class Store {
 public:
  explicit Store(StoreOptions options);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::unique_lock<std::mutex> Lock() { return std::unique_lock<std::mutex>(mu_); }
  std::condition_variable& oplog_cv() { return oplog_cv_; }

  // --- catalog
  Collection* Find(const std::string& db, const std::string& name);
  std::vector<std::string> DatabaseNames() const;
  std::vector<Collection*> Collections(const std::string& db);
  // Creates a collection and logs "create". NamespaceExists when present.
  Status Create(const std::string& db, const std::string& name, bool capped, int64_t capped_size, Collection** out);
  // The collection, created (and logged) first when missing.
  Status FindOrCreate(const std::string& db, const std::string& name, Collection** out, bool* created = nullptr);
  // Removes a collection and logs "drop" with numRecords; NamespaceNotFound
  // when missing.
  Status Drop(const std::string& db, const std::string& name, int* indexes_was = nullptr);
  // Drops every collection of `db` (one "drop" entry each) and logs
  // {dropDatabase: 1}; a missing database is no error.
  void DropDatabase(const std::string& db);
  // Renames `db.from` to `db.to` within one database, keeping its uuid and
  // documents, and logs one {renameCollection, to, stayTemp: false,
  // dropTarget} entry: dropTarget the uuid of a target it replaced, else
  // false. The documents write no entries of their own. NamespaceNotFound
  // for a missing source, NamespaceExists for an existing target without
  // `drop_target`, IllegalOperation for the oplog or a rename onto itself.
  Status Rename(const std::string& db, const std::string& from, const std::string& to, bool drop_target);

  // --- documents
  // Stores a new document (its _id already first) and logs "i".
  Status Insert(Collection* c, common::BsonDoc doc, WriteSession* session, WriteErrorInfo* info);
  // Replaces record `id` with `doc` and logs "u": the whole document when
  // `replacement`, else the $v:2 diff. Unchanged documents log nothing.
  Status Update(Collection* c, uint64_t id, common::BsonDoc doc, bool replacement, WriteSession* session,
                WriteErrorInfo* info, bool* modified);
  // Removes record `id` and logs "d".
  Status Delete(Collection* c, uint64_t id, WriteSession* session);
  // Removes the records `ids`, adding each to *removed: with batched deletes
  // (outside transactions) as applyOps entries of batched_delete_docs
  // deletes, a batch of one as a plain "d"; otherwise one "d" each. Stops
  // at the first failure.
  Status DeleteMany(Collection* c, const std::vector<uint64_t>& ids, WriteSession* session, int32_t* removed);

  // Creates one index from a createIndexes entry; *created is false when an
  // identical index existed. Logs createIndexes (empty collection) or
  // startIndexBuild/commitIndexBuild.
  Status CreateIndex(Collection* c, const bson_t* definition, bool* created);
  Status DropIndex(Collection* c, const std::string& name);

  // --- oplog
  Collection* oplog() { return oplog_; }
  // Appends a no-op "n" entry {msg: `message`}.
  void AppendNoop(const char* message);
  // The timestamp of the newest oplog entry (seconds << 32 | ordinal).
  uint64_t last_ts() const { return last_ts_; }
  std::chrono::steady_clock::time_point last_write_time() const { return last_write_; }
  // Moves the clock on to at least `ts`, so every later entry sorts after
  // it: a shard gossiped a cluster time by its router never writes an entry
  // that looks older than one another shard wrote before.
  void AdvanceClock(uint64_t ts) { last_ts_ = std::max(last_ts_, ts); }
  // While set, every entry written carries fromMigrate: true, as a chunk
  // migration's inserts and deletes do.
  void SetFromMigrate(bool on) { from_migrate_ = on; }
  // Grows with every document added to a capped collection (the oplog
  // included) and every drop: whatever may change a tailable cursor's next
  // scan. Waits on oplog_cv() compare it to see whether to rescan.
  uint64_t tail_version() const { return tail_version_; }

  // --- cursors
  int64_t NewCursorId();
  void AddCursor(std::shared_ptr<Cursor> cursor);
  std::shared_ptr<Cursor> FindCursor(int64_t id);
  // True when the cursor existed; it is marked killed and forgotten.
  bool KillCursor(int64_t id);
  // Kills cursors idle for longer than `idle`.
  void ReapIdleCursors(std::chrono::steady_clock::duration idle);

  // --- retryable writes
  // The stored reply of (lsid, txnNumber) if that write already ran.
  // TransactionTooOld when a newer txnNumber of the session has been seen.
  Status FindRetry(const bson_t* lsid, int64_t txn_number, const common::BsonDoc** reply);
  void SaveRetry(const bson_t* lsid, int64_t txn_number, common::BsonDoc reply);

  // --- transactions (store_transactions.cc)
  // The latest transaction of session `lsid` in whatever state, or null.
  Transaction* SessionTransaction(const bson_t* lsid);
  // The highest transaction number session `lsid` has used; -1 for none.
  int64_t HighestTxnNumber(const bson_t* lsid);
  // Starts transaction `txn_number` of `lsid`, aborting an older one still
  // open.
  Transaction* StartTransaction(const bson_t* lsid, int64_t txn_number);
  // Makes the collections show committed data plus `t`'s writes (null:
  // committed data only). Every command runs after one of these.
  void Show(Transaction* t);
  // Writes from now on belong to `t` (which must be shown) instead of
  // being committed and logged at once; null ends that.
  void SetWriter(Transaction* t) { writer_ = t; }
  // Commits `t`: its writes become the committed data and its operations
  // are logged as one applyOps entry, or a partialTxn chain when they pass
  // transaction_entry_limit_bytes. A transaction without writes logs
  // nothing.
  void Commit(Transaction* t);
  // Discards `t`'s writes; nothing is logged.
  void Abort(Transaction* t);
  // Logs `t`'s operations with prepare: true and hides its writes, which
  // stay held until CommitPrepared (logs commitTransaction with a
  // commitTimestamp and makes them committed data) or AbortPrepared (logs
  // abortTransaction); both name the prepare entry in prevOpTime.
  void Prepare(Transaction* t);
  void CommitPrepared(Transaction* t);
  void AbortPrepared(Transaction* t);
  // A transaction of the store's own (for prepared transactions written on
  // a test's request): a new session, transaction number 1.
  Transaction* StartInternalTransaction();
  Transaction* FindInternalTransaction(int64_t id);
  // The id FindInternalTransaction takes for `t`.
  int64_t InternalId(const Transaction* t) const;
  // Aborts open transactions of `lsid` (endSessions).
  void EndSession(const bson_t* lsid);
  // Aborts transactions open for longer than `limit`, as the server's
  // transactionLifetimeLimitSeconds does.
  void ReapTransactions(std::chrono::steady_clock::duration limit);

  // --- TTL
  // Deletes documents of TTL indexes whose date plus expireAfterSeconds is
  // before `now_ms` (an array's earliest date counts). Returns the number.
  size_t ExpireTtl(int64_t now_ms);

  std::string NewUuid();  // 16 random bytes, RFC 4122 version 4

  // Wall clock in milliseconds since the epoch.
  static int64_t NowMillis();

 private:
  using DatabaseMap = std::map<std::string, std::map<std::string, std::unique_ptr<Collection>>>;

  Collection* NewCollection(const std::string& db, const std::string& name, bool capped, int64_t capped_size);
  uint64_t NextTimestamp();
  // Appends an oplog entry; `ui` may be null, `o2` may be null.
  // Inside a transaction or a delete batch, the operation joins its list
  // instead (no-ops excepted).
  void LogOp(const char* op, const std::string& ns, const uint8_t* ui, const bson_t* o, const bson_t* o2,
             WriteSession* session);
  // Appends an entry as it is, the transaction or batch lists aside.
  uint64_t AppendEntry(const char* op, const std::string& ns, const uint8_t* ui, const bson_t* o, const bson_t* o2,
                       WriteSession* session);
  // Before a write to `doc` (or its _id) of `c`: inside a transaction,
  // WriteConflict when another open transaction holds it, else it is held;
  // outside, a prepared holder answers WriteConflict and an unprepared one
  // is doomed.
  Status Claim(Collection* c, const bson_t* doc);
  // Inside a transaction, the document's images before and after a write
  // (null: absent).
  void Remember(Collection* c, uint64_t record_id, const bson_t* before, const bson_t* after);
  // Sets the record with _id key `id_key` to `image`, without logging.
  void Put(Collection* c, const std::string& id_key, const DocumentImage& image);
  void EraseRecord(Collection* c, Records::iterator rec);
  void Hide(Transaction* t);
  void Reveal(Transaction* t);
  void Release(Transaction* t);
  void Doom(Transaction* t);
  // Dooms unprepared transactions that wrote to `c` or created `db.name`.
  void DoomWritersOf(const std::string& db, const std::string& name, const Collection* c);
  // Logs t's operations as applyOps entries; returns the last one's ts.
  uint64_t LogTransaction(Transaction* t, bool prepare);
  void ForgetContents(Transaction* t);
  // Hides t's writes if shown, stops holding its documents and forgets them.
  void Discard(Transaction* t);
  bool Logged(const Collection* c) const { return c->db != "local"; }
  Records::iterator AddRecord(Collection* c, uint64_t id, common::BsonDoc doc);
  void TrimCapped(Collection* c);
  Status CheckUnique(Collection* c, const bson_t* doc, uint64_t self, WriteErrorInfo* info,
                     std::vector<std::string>* keys);

  StoreOptions options_;
  std::mutex mu_;
  std::condition_variable oplog_cv_;
  DatabaseMap databases_;
  Collection* oplog_ = nullptr;
  uint64_t last_ts_ = 0;
  bool from_migrate_ = false;
  uint64_t tail_version_ = 0;
  std::chrono::steady_clock::time_point last_write_;
  std::unordered_map<int64_t, std::shared_ptr<Cursor>> cursors_;
  struct Retry {
    int64_t txn_number;
    common::BsonDoc reply;
  };
  std::unordered_map<std::string, Retry> retries_;
  struct Session {
    int64_t highest = -1;
    std::unique_ptr<Transaction> txn;
  };
  std::unordered_map<std::string, Session> sessions_;  // by lsid bytes
  std::map<int64_t, std::unique_ptr<Transaction>> internal_;
  int64_t next_internal_ = 1;
  Transaction* shown_ = nullptr;
  Transaction* writer_ = nullptr;
  std::vector<common::BsonDoc>* batch_ = nullptr;  // a delete batch being gathered
  // Documents held by open transactions: collection uuid + _id key.
  std::unordered_map<std::string, Transaction*> held_;
  // Collections created by open transactions: "db.name".
  std::unordered_map<std::string, Transaction*> held_names_;
  std::mt19937_64 random_;
};

// "E11000 duplicate key error collection: db.c index: name dup key: { ... }"
std::string DuplicateKeyMessage(const Collection& c, const Index& index, const bson_t* key_value);

// A key's fields and values as the index sees them in `doc` (missing
// fields are null).
common::BsonDoc IndexKeyValue(const Index& index, const bson_t* doc);

}  // namespace testbed::mongod
