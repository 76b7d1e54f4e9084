/*
 * Keeps collections in memory together with their unique-index entries, cursors and saved retry
 * replies, and records logged changes in an oplog that is itself a capped collection. A document
 * write first checks unique keys and claims the document, and only then logs the operation and
 * changes records and indexes, so a refused write leaves the data as it was. LogOp either appends
 * an entry at once or, while a transaction or delete batch is collecting, adds an inner operation
 * to its list. Each appended entry raises tail_version_ and wakes those waiting on oplog_cv_.
 */
#include "testbed/mongod/store.h"

#include <openssl/sha.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include "testbed/mongod/bson_util.h"
#include "testbed/mongod/matcher.h"
#include "testbed/mongod/query_shape.h"
#include "testbed/mongod/update.h"

namespace testbed::mongod {

namespace {

// uuid must point to 16 bytes. A key length of -1 lets libbson measure the key itself.
void AppendUuid(bson_t* doc, const char* key, const uint8_t* uuid) {
  bson_append_binary(doc, key, -1, BSON_SUBTYPE_UUID, uuid, 16);
}

// Splits a packed timestamp: seconds in the high 32 bits, increment in the low 32. (100 << 32) | 3
// is written as Timestamp(100, 3).
void AppendTimestamp(bson_t* doc, const char* key, uint64_t ts) {
  bson_append_timestamp(doc, key, -1, static_cast<uint32_t>(ts >> 32), static_cast<uint32_t>(ts));
}

common::BsonDoc IdIndexDescription() {
  common::BsonDoc definition;
  bson_append_int32(definition.get(), "v", 1, 2);
  bson_t key;
  bson_append_document_begin(definition.get(), "key", 3, &key);
  bson_append_int32(&key, "_id", 3, 1);
  bson_append_document_end(definition.get(), &key);
  bson_append_utf8(definition.get(), "name", 4, "_id_", 4);
  return definition;
}

// What a document holds at an index's field: a missing field indexes as null.
bson_value_t IndexedValue(const bson_t* doc, const std::string& field) {
  bson_value_t v{};
  if (!LookupPath(doc, field, &v)) v.value_type = BSON_TYPE_NULL;
  return v;
}

// Joins the encoded field values in index order. As a missing field reads as null, {a: 1} and {a:
// 1, b: null} get the same key in an index on a and b, and collide if it is unique.
std::string CompoundKey(const Index& index, const bson_t* doc) {
  std::string key;
  for (const auto& field : index.fields) AppendIndexKey(IndexedValue(doc, field), &key);
  return key;
}

}  // namespace

// Names each value by the index's full path, so an index on "a.b" yields one flat field "a.b" and
// not a nested document. Missing fields appear as null.
common::BsonDoc IndexKeyValue(const Index& index, const bson_t* doc) {
  common::BsonDoc out;
  for (const auto& field : index.fields) {
    bson_value_t v = IndexedValue(doc, field);
    bson_append_value(out.get(), field.c_str(), static_cast<int>(field.size()), &v);
  }
  return out;
}

std::string DuplicateKeyMessage(const Collection& c, const Index& index, const bson_t* key_value) {
  return "E11000 duplicate key error collection: " + c.ns + " index: " + index.name +
         " dup key: " + ShellString(key_value);
}

int64_t Store::NowMillis() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// The order matters: NewCollection draws UUIDs from random_, and AppendNoop writes through oplog_,
// so both must be set first. Using NewCollection instead of Create keeps these collections out of
// the oplog, whose first entry is the no-op at the end.
Store::Store(StoreOptions options) : options_(std::move(options)), random_(std::random_device{}()) {
  last_write_ = std::chrono::steady_clock::now();
  oplog_ = NewCollection("local", "oplog.rs", true, options_.oplog_size_bytes);
  // The other collections of a replica-set member's local database, so
  // that clients which pick the oplog out of a listing meet them too.
  for (const char* name : {"replset.election", "replset.minvalid", "replset.oplogTruncateAfterPoint", "startup_log",
                           "system.replset", "system.rollback.id"}) {
    NewCollection("local", name, false, 0);
  }
  AppendNoop("initiating set");
}

std::string Store::NewUuid() {
  uint8_t bytes[16];
  for (int i = 0; i < 16; i += 8) {
    uint64_t r = random_();
    memcpy(bytes + i, &r, 8);
  }
  // Marks the random bytes as a version 4 UUID: the high nibble of byte 6 becomes 4 and the top
  // two bits of byte 8 become 10. A drawn 0xff turns into 0x4f and 0xbf respectively.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  return std::string(reinterpret_cast<char*>(bytes), 16);
}

// Registers a collection without logging it or looking for an existing one; the name must be free,
// or the old collection is destroyed. databases_ owns the result, and the returned pointer stays
// good through a rename, which moves only the owning pointer.
Collection* Store::NewCollection(const std::string& db, const std::string& name, bool capped, int64_t capped_size) {
  auto c = std::make_unique<Collection>();
  c->db = db;
  c->name = name;
  c->ns = db + "." + name;
  std::string uuid = NewUuid();
  memcpy(c->uuid, uuid.data(), 16);
  c->capped = capped;
  c->capped_size = capped_size;
  // Oplog entries carry no _id and are keyed by their timestamp, so the oplog gets no _id index.
  if (!(db == "local" && name == "oplog.rs")) {
    Index id_index;
    id_index.name = "_id_";
    id_index.fields = {"_id"};
    id_index.unique = true;
    id_index.description = IdIndexDescription();
    bson_append_int32(id_index.key.get(), "_id", 3, 1);
    c->indexes.push_back(std::move(id_index));
  }
  Collection* raw = c.get();
  databases_[db][name] = std::move(c);
  return raw;
}

Collection* Store::Find(const std::string& db, const std::string& name) {
  auto d = databases_.find(db);
  if (d == databases_.end()) return nullptr;
  auto c = d->second.find(name);
  return c == d->second.end() ? nullptr : c->second.get();
}

std::vector<std::string> Store::DatabaseNames() const {
  std::vector<std::string> names;
  for (const auto& [name, collections] : databases_)
    if (!collections.empty()) names.push_back(name);
  return names;
}

std::vector<Collection*> Store::Collections(const std::string& db) {
  std::vector<Collection*> out;
  auto d = databases_.find(db);
  if (d == databases_.end()) return out;
  for (auto& [name, c] : d->second) out.push_back(c.get());
  return out;
}

// Gives strictly rising values even when the clock stands still or steps back, since oplog records
// are keyed by them. After (100, 3), a clock at 100 or 99 gives (100, 4), and a clock at 101 gives
// (101, 1).
uint64_t Store::NextTimestamp() {
  uint32_t now = static_cast<uint32_t>(time(nullptr));
  uint32_t secs = static_cast<uint32_t>(last_ts_ >> 32);
  uint32_t inc = static_cast<uint32_t>(last_ts_);
  if (now > secs) {
    secs = now;
    inc = 1;
  } else {
    ++inc;
  }
  last_ts_ = (uint64_t(secs) << 32) | inc;
  return last_ts_;
}

// Routes one operation. With a transaction writing, or else a delete batch open, it joins that
// list and the session is ignored; otherwise it becomes an entry of its own. No-ops ("n") bypass
// the lists and are appended at once.
void Store::LogOp(const char* op, const std::string& ns, const uint8_t* ui, const bson_t* o, const bson_t* o2,
                  WriteSession* session) {
  std::vector<common::BsonDoc>* list = writer_ ? &writer_->operations : batch_;
  if (!list || op[0] == 'n') {
    AppendEntry(op, ns, ui, o, o2, session);
    return;
  }
  // An inner operation of applyOps: no ts, term or wall of its own.
  common::BsonDoc inner;
  bson_append_utf8(inner.get(), "op", 2, op, -1);
  bson_append_utf8(inner.get(), "ns", 2, ns.data(), static_cast<int>(ns.size()));
  if (ui) AppendUuid(inner.get(), "ui", ui);
  bson_append_document(inner.get(), "o", 1, o);
  if (o2) bson_append_document(inner.get(), "o2", 2, o2);
  list->push_back(std::move(inner));
}

// Builds a full oplog entry, stores it and returns its timestamp. An active session adds lsid,
// txnNumber and prevOpTime, and its prev_ts is moved forward here, so the session must outlive the
// call.
uint64_t Store::AppendEntry(const char* op, const std::string& ns, const uint8_t* ui, const bson_t* o, const bson_t* o2,
                            WriteSession* session) {
  uint64_t ts = NextTimestamp();
  common::BsonDoc entry;
  bson_t* e = entry.get();
  bool retryable = session && session->active;
  if (retryable) {
    bson_t lsid;
    bson_append_document_begin(e, "lsid", 4, &lsid);
    bson_iter_t it;
    // Only the id is taken from the client's lsid; the uid beside it is computed below.
    if (bson_iter_init_find(&it, session->lsid.get(), "id")) bson_append_iter(&lsid, "id", 2, &it);
    // The uid of an unauthenticated session: SHA-256 of the empty user name.
    uint8_t uid[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(""), 0, uid);
    bson_append_binary(&lsid, "uid", 3, BSON_SUBTYPE_BINARY, uid, sizeof uid);
    bson_append_document_end(e, &lsid);
    bson_append_int64(e, "txnNumber", 9, session->txn_number);
  }
  bson_append_utf8(e, "op", 2, op, -1);
  bson_append_utf8(e, "ns", 2, ns.data(), static_cast<int>(ns.size()));
  if (ui) AppendUuid(e, "ui", ui);
  bson_append_document(e, "o", 1, o);
  if (o2) bson_append_document(e, "o2", 2, o2);
  // Entries of a transaction carry no stmtId; those of a single retryable write do.
  if (retryable && !session->transaction) bson_append_int32(e, "stmtId", 6, session->stmt_id);
  if (from_migrate_) bson_append_bool(e, "fromMigrate", 11, true);
  AppendTimestamp(e, "ts", ts);
  bson_append_int64(e, "t", 1, 1);
  bson_append_int64(e, "v", 1, 2);
  bson_append_date_time(e, "wall", 4, NowMillis());
  if (retryable) {
    bson_t prev;
    bson_append_document_begin(e, "prevOpTime", 10, &prev);
    // Links the session's entries backwards. The first has prev_ts 0 and is written with term -1;
    // if it got timestamp T, the second points to T with term 1.
    AppendTimestamp(&prev, "ts", session->prev_ts);
    bson_append_int64(&prev, "t", 1, session->prev_ts ? 1 : -1);
    bson_append_document_end(e, &prev);
    session->prev_ts = ts;
  }
  // The timestamp doubles as the record id, so record order is log order. The version is raised
  // and waiters are notified only after the entry is in place, so a woken reader finds it.
  AddRecord(oplog_, ts, std::move(entry));
  TrimCapped(oplog_);
  ++tail_version_;
  last_write_ = std::chrono::steady_clock::now();
  oplog_cv_.notify_all();
  return ts;
}

void Store::AppendNoop(const char* message) {
  common::BsonDoc o;
  bson_append_utf8(o.get(), "msg", 3, message, -1);
  LogOp("n", "", nullptr, o.get(), nullptr, nullptr);
}

bool Collection::IdLess::operator()(const common::BsonValue& a, const common::BsonValue& b) const {
  return CompareValues(*a.get(), *b.get()) < 0;
}

namespace {

// Enters the record of `rec` into the ordered _id index.
void AddIdOrder(Collection* c, Records::iterator rec) {
  // A record without an _id is simply left out of the ordered index.
  bson_value_t id;
  if (LookupPath(rec->second.get(), "_id", &id)) c->id_order.emplace(common::BsonValue(&id), rec);
}

// Takes the record of `rec`, whose _id is `id`, out of the ordered index.
void DropIdOrder(Collection* c, const bson_value_t& id, Records::iterator rec) {
  // Several entries may compare equal on _id, so the right one is found by its iterator. That
  // comparison needs a live iterator: call this before the record is erased.
  auto [first, last] = c->id_order.equal_range(common::BsonValue(&id));
  for (auto it = first; it != last; ++it)
    if (it->second == rec) {
      c->id_order.erase(it);
      return;
    }
}

}  // namespace

// Stores the document and its byte count but touches no index; that is left to the caller. The id
// must be unused, because emplace would keep the present document while data_bytes still grew.
Records::iterator Store::AddRecord(Collection* c, uint64_t id, common::BsonDoc doc) {
  c->data_bytes += doc.get()->len;
  auto rec = c->records.emplace(id, std::move(doc)).first;
  // Keeps later ids above each stored one. Putting back a record with an old, lower id leaves the
  // counter alone.
  if (id >= c->next_record_id) c->next_record_id = id + 1;
  return rec;
}

// Drops the oldest records until the size fits, without logging the removals. With a limit of 100
// bytes and records of 60 and 50, the sum of 110 is too much, so the 60 goes and 50 remain. The
// last record stays even if it alone exceeds the limit; a limit of zero or less means no trimming.
void Store::TrimCapped(Collection* c) {
  if (!c->capped || c->capped_size <= 0) return;
  while (c->data_bytes > static_cast<size_t>(c->capped_size) && c->records.size() > 1) {
    auto oldest = c->records.begin();
    c->data_bytes -= oldest->second.get()->len;
    // by_id is empty for the oplog, which has no _id index, so the lookup is skipped there.
    if (!c->by_id.empty()) {
      bson_value_t id;
      if (LookupPath(oldest->second.get(), "_id", &id)) {
        c->by_id.erase(IndexKey(id));
        DropIdOrder(c, id, oldest);
      }
    }
    // Keys are worked out from the document itself, so the entries must go before the record does.
    for (auto& index : c->indexes)
      if (index.unique && index.name != "_id_") index.entries.erase(CompoundKey(index, oldest->second.get()));
    c->records.erase(oldest);
  }
}

// Makes the collection first and logs it afterwards, because the entry carries the new UUID.
// Inside a transaction the name is also put in held_names_, where a Create from elsewhere finds
// it.
Status Store::Create(const std::string& db, const std::string& name, bool capped, int64_t capped_size,
                     Collection** out) {
  if (Find(db, name)) return Status(kNamespaceExists, "Collection " + db + "." + name + " already exists.");
  std::string ns = db + "." + name;
  if (auto held = held_names_.find(ns); held != held_names_.end()) {
    // Another open transaction created it: a transaction conflicts, a
    // plain write wins.
    if (writer_) return Status(kWriteConflict, kWriteConflictMessage);
    Doom(held->second);
  }
  // Comes before NewCollection so that a refusal leaves nothing registered.
  if (writer_ && capped)
    return Status(kOperationNotSupportedInTransaction,
                  "Cannot create a capped collection in a multi-document transaction.");
  Collection* c = NewCollection(db, name, capped, capped_size);
  // Collections in local are not tracked as the transaction's own.
  if (writer_ && db != "local") {
    writer_->created.push_back(Transaction::Created{db, name, nullptr});
    held_names_[ns] = writer_;
  }
  if (Logged(c)) {
    common::BsonDoc o;
    bson_append_utf8(o.get(), "create", 6, name.data(), static_cast<int>(name.size()));
    if (capped) {
      bson_append_bool(o.get(), "capped", 6, true);
      bson_append_int64(o.get(), "size", 4, capped_size);
    }
    bson_append_document(o.get(), "idIndex", 7, IdIndexDescription().get());
    LogOp("c", db + ".$cmd", c->uuid, o.get(), nullptr, nullptr);
  }
  if (out) *out = c;
  return Status::Ok();
}

// *created is set before Create runs, so it means something only when the returned Status is ok.
Status Store::FindOrCreate(const std::string& db, const std::string& name, Collection** out, bool* created) {
  if (created) *created = false;
  if ((*out = Find(db, name))) return Status::Ok();
  if (created) *created = true;
  return Create(db, name, false, 0, out);
}

// Destroys the collection, so pointers to it are dead once this returns Ok. The oplog itself is
// refused.
Status Store::Drop(const std::string& db, const std::string& name, int* indexes_was) {
  Collection* c = Find(db, name);
  if (!c) return Status(kNamespaceNotFound, "ns not found");
  if (c == oplog_) return Status(kIllegalOperation, "can't drop live oplog while replicating");
  if (indexes_was) *indexes_was = static_cast<int>(c->indexes.size());
  // Runs before the log entry is built, so numRecords is the count left after the writers have
  // been doomed.
  DoomWritersOf(db, name, c);
  if (Logged(c)) {
    common::BsonDoc o, o2;
    bson_append_utf8(o.get(), "drop", 4, name.data(), static_cast<int>(name.size()));
    bson_append_int64(o2.get(), "numRecords", 10, static_cast<int64_t>(c->records.size()));
    LogOp("c", db + ".$cmd", c->uuid, o.get(), o2.get(), nullptr);
  }
  // Cursors on the collection stay registered: their next getMore reports
  // the drop (QueryPlanKilled) as the server does. Waiting ones wake now.
  ++tail_version_;
  oplog_cv_.notify_all();
  auto d = databases_.find(db);
  d->second.erase(name);
  // A database goes away with its last collection, which also invalidates iterators to it held by
  // a caller.
  if (d->second.empty()) databases_.erase(d);
  return Status::Ok();
}

// Moves a collection to another name in the same database, keeping its UUID, records and indexes.
// An existing target is replaced only with drop_target, and this is logged as part of the one
// rename entry, with no drop entry of its own.
Status Store::Rename(const std::string& db, const std::string& from, const std::string& to, bool drop_target) {
  Collection* c = Find(db, from);
  if (!c) return Status(kNamespaceNotFound, "Source collection " + db + "." + from + " does not exist");
  if (c == oplog_ || !Logged(c)) return Status(kIllegalOperation, "can't rename live oplog while replicating");
  if (from == to) return Status(kIllegalOperation, "Can't rename a collection to itself");
  Collection* target = Find(db, to);
  if (target && !drop_target) return Status(kNamespaceExists, "target namespace exists");
  DoomWritersOf(db, from, c);
  common::BsonDoc o;
  const std::string from_ns = db + "." + from, to_ns = db + "." + to;
  bson_append_utf8(o.get(), "renameCollection", 16, from_ns.data(), static_cast<int>(from_ns.size()));
  bson_append_utf8(o.get(), "to", 2, to_ns.data(), static_cast<int>(to_ns.size()));
  bson_append_bool(o.get(), "stayTemp", 8, false);
  if (target) {
    DoomWritersOf(db, to, target);
    // dropTarget holds the UUID of the replaced collection, or false when there is none. It must
    // be read now, as the target is destroyed further down.
    bson_append_binary(o.get(), "dropTarget", 10, BSON_SUBTYPE_UUID, target->uuid, 16);
  } else {
    bson_append_bool(o.get(), "dropTarget", 10, false);
  }
  LogOp("c", db + ".$cmd", c->uuid, o.get(), nullptr, nullptr);
  // Cursors on either name see the change on their next getMore.
  ++tail_version_;
  oplog_cv_.notify_all();
  auto& collections = databases_.find(db)->second;
  // Ownership is taken out before the old name is erased, or the erase would destroy the
  // collection. Assigning to the new name then frees a replaced target.
  std::unique_ptr<Collection> moved = std::move(collections.find(from)->second);
  collections.erase(from);
  moved->name = to;
  moved->ns = to_ns;
  collections[to] = std::move(moved);
  return Status::Ok();
}

// Logs a drop for each logged collection and then one dropDatabase entry without a UUID. An
// unknown database returns early and logs nothing; for local no dropDatabase entry is written.
void Store::DropDatabase(const std::string& db) {
  if (db == "local") {
    // The live oplog stays; everything else of local goes.
    for (Collection* c : Collections(db))
      if (c != oplog_) Drop(db, c->name);
    return;
  }
  auto d = databases_.find(db);
  if (d == databases_.end()) return;
  // The names are copied because Drop erases from this very map, and with the last collection it
  // erases the database, leaving d unusable.
  std::vector<std::string> names;
  for (const auto& [name, c] : d->second) names.push_back(name);
  for (const auto& name : names) Drop(db, name);
  // Collections that open transactions created there go too.
  std::vector<Transaction*> creators;
  // The dot belongs to the compared prefix, so dropping "app" matches "app.x" but not "apple.x".
  for (const auto& [ns, t] : held_names_)
    if (ns.compare(0, db.size() + 1, db + ".") == 0) creators.push_back(t);
  // A transaction is listed once for each name it holds here; the state test skips it when an
  // earlier round has already ended it. Gathering first keeps Doom out of the loop over
  // held_names_.
  for (Transaction* t : creators)
    if (t->state == TransactionState::kInProgress) Doom(t);
  common::BsonDoc o;
  bson_append_int32(o.get(), "dropDatabase", 12, 1);
  LogOp("c", db + ".$cmd", nullptr, o.get(), nullptr, nullptr);
}

// Looks for a clash in each unique index and changes nothing in the collection. On success keys
// runs parallel to c->indexes, with an empty string for a non-unique index, and callers rely on
// those positions. self is the record being updated, whose own entries do not count as a clash;
// Insert passes 0.
Status Store::CheckUnique(Collection* c, const bson_t* doc, uint64_t self, WriteErrorInfo* info,
                          std::vector<std::string>* keys) {
  keys->clear();
  for (auto& index : c->indexes) {
    if (!index.unique) {
      keys->emplace_back();
      continue;
    }
    std::string key;
    bool taken;  // by a record other than `self`
    // The _id index lives in by_id, which maps to record iterators, while other unique indexes map
    // keys to record ids in their own entries. Hence the two ways of comparing with self.
    if (index.name == "_id_") {
      bson_value_t id;
      if (!LookupPath(doc, "_id", &id)) return Status(kBadValue, "document has no _id");
      key = IndexKey(id);
      auto found = c->by_id.find(key);
      taken = found != c->by_id.end() && found->second->first != self;
    } else {
      key = CompoundKey(index, doc);
      auto found = index.entries.find(key);
      taken = found != index.entries.end() && found->second != self;
    }
    if (taken) {
      common::BsonDoc key_value = IndexKeyValue(index, doc);
      std::string message = DuplicateKeyMessage(*c, index, key_value.get());
      // info is optional; when given, it receives the pattern and values of the first index that
      // clashed.
      if (info) {
        info->key_pattern = index.key.Clone();
        info->key_value = std::move(key_value);
      }
      return Status(kDuplicateKey, message);
    }
    keys->push_back(std::move(key));
  }
  return Status::Ok();
}

// Adds a document to a collection other than the oplog. Whatever can refuse the insert comes
// before the log entry and the first change.
Status Store::Insert(Collection* c, common::BsonDoc doc, WriteSession* session, WriteErrorInfo* info) {
  if (c == oplog_) return Status(kIllegalOperation, "cannot insert into the oplog");
  std::vector<std::string> keys;
  Status s = CheckUnique(c, doc.get(), 0, info, &keys);
  if (!s.ok()) return s;
  if (!(s = Claim(c, doc.get())).ok()) return s;
  // Read before AddRecord, which moves next_record_id past it.
  uint64_t id = c->next_record_id;
  if (Logged(c)) {
    common::BsonDoc o2;
    bson_iter_t it;
    if (bson_iter_init_find(&it, doc.get(), "_id")) bson_append_iter(o2.get(), "_id", 3, &it);
    // Must precede AddRecord, which takes the document away by move.
    LogOp("i", c->ns, c->uuid, doc.get(), o2.get(), session);
  }
  // The _id entry needs the record's node, so the record goes in first; the
  // trimming below relies on every index naming the new record already.
  Records::iterator rec = AddRecord(c, id, std::move(doc));
  // keys[i] belongs to indexes[i]; non-unique indexes hold no entries, so their empty key is
  // passed over.
  for (size_t i = 0; i < c->indexes.size(); ++i) {
    if (!c->indexes[i].unique) continue;
    if (c->indexes[i].name == "_id_") {
      c->by_id.emplace(std::move(keys[i]), rec);
      AddIdOrder(c, rec);
    } else {
      c->indexes[i].entries.emplace(std::move(keys[i]), id);
    }
  }
  // A null image before the write marks an insert; Delete passes a null image after it.
  Remember(c, id, nullptr, rec->second.get());
  // The new record may push out older ones. Readers waiting on a capped collection are woken even
  // if the insert itself was only collected and not yet appended to the oplog.
  if (c->capped) {
    TrimCapped(c);
    ++tail_version_;
    oplog_cv_.notify_all();
  }
  return Status::Ok();
}

// Replaces the document of a record in place, so iterators to it stay valid. by_id and id_order
// are not touched, which means doc must keep the record's _id.
Status Store::Update(Collection* c, uint64_t id, common::BsonDoc doc, bool replacement, WriteSession* session,
                     WriteErrorInfo* info, bool* modified) {
  *modified = false;
  auto rec = c->records.find(id);
  if (rec == c->records.end()) return Status(kBadValue, "record vanished");
  // Points into the stored record and is used for keys, diff and size, so the record may only be
  // overwritten as the last step.
  const bson_t* before = rec->second.get();
  // A byte-for-byte equal document is a success without a log entry, and *modified stays false.
  if (before->len == doc.get()->len && memcmp(bson_get_data(before), bson_get_data(doc.get()), before->len) == 0)
    return Status::Ok();
  std::vector<std::string> keys;
  Status s = CheckUnique(c, doc.get(), id, info, &keys);
  if (!s.ok()) return s;
  if (!(s = Claim(c, before)).ok()) return s;
  Remember(c, id, before, doc.get());
  for (size_t i = 0; i < c->indexes.size(); ++i) {
    Index& index = c->indexes[i];
    if (!index.unique || index.name == "_id_") continue;
    // Erase first, then set: when the key is unchanged, the other order would delete the entry
    // just written.
    index.entries.erase(CompoundKey(index, before));
    index.entries[keys[i]] = id;
  }
  if (Logged(c)) {
    common::BsonDoc o, o2;
    bson_iter_t it;
    if (bson_iter_init_find(&it, before, "_id")) bson_append_iter(o2.get(), "_id", 3, &it);
    // A replacement logs the whole new document; another update logs {$v: 2, diff: {...}} with the
    // changes from before to doc.
    if (replacement) {
      o = doc.Clone();
    } else {
      bson_append_int32(o.get(), "$v", 2, 2);
      bson_t diff;
      bson_append_document_begin(o.get(), "diff", 4, &diff);
      BuildDiff(before, doc.get(), &diff);
      bson_append_document_end(o.get(), &diff);
    }
    LogOp("u", c->ns, c->uuid, o.get(), o2.get(), session);
  }
  c->data_bytes -= before->len;
  c->data_bytes += doc.get()->len;
  rec->second = std::move(doc);
  *modified = true;
  return Status::Ok();
}

// A record that is already gone is a success, not an error, so callers who need a count must
// compare sizes as DeleteMany does.
Status Store::Delete(Collection* c, uint64_t id, WriteSession* session) {
  auto rec = c->records.find(id);
  if (rec == c->records.end()) return Status::Ok();
  const bson_t* doc = rec->second.get();
  Status s = Claim(c, doc);
  if (!s.ok()) return s;
  Remember(c, id, doc, nullptr);
  // The _id is copied out for the log because the document dies with EraseRecord.
  common::BsonDoc o;
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, "_id")) bson_append_iter(o.get(), "_id", 3, &it);
  if (Logged(c)) LogOp("d", c->ns, c->uuid, o.get(), nullptr, session);
  EraseRecord(c, rec);
  return Status::Ok();
}

// Deletes the listed records, packing them into applyOps entries when batching is on. With 250 ids
// and a batch size of 100 the ranges are 0-100, 100-200 and 200-250, giving three entries.
// *removed is added to, not reset, so the caller must initialise it.
Status Store::DeleteMany(Collection* c, const std::vector<uint64_t>& ids, WriteSession* session, int32_t* removed) {
  // A transaction already collects its operations in a list of its own, so no batches are formed
  // inside one.
  bool batched = options_.batched_deletes && !writer_ && Logged(c) && ids.size() > 1;
  // The lower bound of 1 keeps a batch size of zero from looping forever. An empty id list gives
  // step 0, but then the loop never starts.
  size_t step = batched ? std::max<size_t>(options_.batched_delete_docs, 1) : ids.size();
  for (size_t begin = 0; begin < ids.size(); begin += step) {
    size_t end = std::min(ids.size(), begin + step);
    std::vector<common::BsonDoc> inner;
    // A batch of one stays a plain "d" entry.
    if (batched && end - begin > 1) batch_ = &inner;
    Status s;
    for (size_t i = begin; i < end && s.ok(); ++i) {
      // Delete also returns Ok for a missing record, so only a shrinking collection counts as a
      // removal.
      size_t before = c->records.size();
      s = Delete(c, ids[i], batch_ ? nullptr : session);
      if (c->records.size() < before) ++*removed;
    }
    // Reset on failure too: inner is local to this round, and a pointer left behind would dangle.
    batch_ = nullptr;
    // Runs before the error return, so deletes done ahead of a failure are still logged.
    if (!inner.empty()) {
      common::BsonDoc o;
      AppendApplyOps(o.get(), inner, 0, inner.size());
      AppendEntry("c", "admin.$cmd", nullptr, o.get(), nullptr, nullptr);
    }
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

// Takes a record out of all its indexes and then out of the collection, without logging or
// claiming; that is up to the caller. The index entries go first because their keys are read from
// the document.
void Store::EraseRecord(Collection* c, Records::iterator rec) {
  const bson_t* doc = rec->second.get();
  bson_value_t id;
  if (LookupPath(doc, "_id", &id)) {
    c->by_id.erase(IndexKey(id));
    DropIdOrder(c, id, rec);
  }
  for (auto& index : c->indexes)
    if (index.unique && index.name != "_id_") index.entries.erase(CompoundKey(index, doc));
  c->data_bytes -= doc->len;
  c->records.erase(rec);
}

// Forces the document under id_key to match an image: whatever is there now is removed, then the
// image, if it exists, is stored under its own record id. It does not log or check uniqueness, so
// the image must not clash with other records.
void Store::Put(Collection* c, const std::string& id_key, const DocumentImage& image) {
  if (auto found = c->by_id.find(id_key); found != c->by_id.end()) EraseRecord(c, found->second);
  if (!image.exists) return;
  // Cloned because the image is const and stays with the caller.
  Records::iterator rec = AddRecord(c, image.record_id, image.doc.Clone());
  c->by_id[id_key] = rec;
  AddIdOrder(c, rec);
  for (auto& index : c->indexes)
    if (index.unique && index.name != "_id_") index.entries[CompoundKey(index, rec->second.get())] = image.record_id;
}

namespace {

// Joins fields and directions with underscores: {a: 1, b: -1} gives "a_1", then "_b_-1", so
// "a_1_b_-1". String kinds are used as they are, so {a: "text"} gives "a_text".
std::string DefaultIndexName(const bson_t* key) {
  std::string name;
  bson_iter_t it;
  bson_iter_init(&it, key);
  while (bson_iter_next(&it)) {
    if (!name.empty()) name += "_";
    name += bson_iter_key(&it);
    name += "_";
    int64_t n;
    std::string_view s;
    if (ReadInt64(&it, &n)) {
      name += std::to_string(n);
    } else if (ReadString(&it, &s)) {
      name += s;
    }
  }
  return name;
}

// Compares raw bytes, so field order and number type matter: {a: 1} as int32 differs from {a: 1.0}
// as double.
bool SameKey(const bson_t* a, const bson_t* b) {
  return a->len == b->len && memcmp(bson_get_data(a), bson_get_data(b), a->len) == 0;
}

}  // namespace

// Validates the definition, compares it with the existing indexes, fills the entries and logs, and
// only then adds the index. Everything is built in a local Index, so an early return leaves the
// collection unchanged. Ok with *created false means the same index was already there.
Status Store::CreateIndex(Collection* c, const bson_t* definition, bool* created) {
  *created = false;
  bson_iter_t it;
  bson_t key;
  if (!ViewDocumentField(definition, "key", &key) || bson_empty(&key))
    return Status(kFailedToParse, "The 'key' field is a required property of an index definition");
  Index index;
  index.key = common::BsonDoc::Copy(&key);
  bson_iter_t k;
  bson_iter_init(&k, &key);
  while (bson_iter_next(&k)) {
    int64_t dir;
    std::string_view kind;
    // A direction of 0 is not accepted as numeric and then fails as a string too, so it ends in
    // the error.
    bool numeric = ReadInt64(&k, &dir) && dir != 0;
    if (!numeric && !ReadString(&k, &kind))
      return Status(67, "Values in the index key pattern can only be numbers or strings");
    index.fields.emplace_back(bson_iter_key(&k));
  }
  std::string_view name;
  if (bson_iter_init_find(&it, definition, "name")) {
    if (!ReadString(&it, &name)) return Status(kTypeMismatch, "The field 'name' must be a string");
    index.name = std::string(name);
  } else {
    index.name = DefaultIndexName(&key);
  }
  if (bson_iter_init_find(&it, definition, "unique")) index.unique = ReadTruth(&it);
  if (bson_iter_init_find(&it, definition, "expireAfterSeconds")) {
    if (!ReadDouble(&it, &index.expire_after_seconds) || index.expire_after_seconds < 0)
      return Status(kInvalidOptions, "TTL index 'expireAfterSeconds' option must be numeric and non-negative");
    index.ttl = true;
  }
  bool is_id = index.fields.size() == 1 && index.fields[0] == "_id";
  if (is_id) index.unique = true;

  // Names are compared before keys. Same name, key and options is a repeat and succeeds; the same
  // name with another key, or the same key under another name, is a conflict.
  for (const auto& existing : c->indexes) {
    bool same_key = SameKey(existing.key.get(), index.key.get());
    if (existing.name == index.name) {
      if (!same_key)
        return Status(kIndexKeyPatternConflict,
                      "An existing index has the same name as the requested index. When index names are not "
                      "specified, they are auto generated and can cause conflicts. Please refer to our "
                      "documentation. Requested index: " +
                          ShellString(definition) + ", existing index: " + ShellString(existing.description.get()));
      // The expiry time is compared only for TTL indexes; for others it plays no part.
      if (existing.unique != index.unique || existing.ttl != index.ttl ||
          (index.ttl && existing.expire_after_seconds != index.expire_after_seconds))
        return Status(kIndexOptionsConflict,
                      "An equivalent index already exists with the same name but different "
                      "options. Requested index: " +
                          ShellString(definition) + ", existing index: " + ShellString(existing.description.get()));
      return Status::Ok();
    }
    if (same_key) {
      if (existing.unique == index.unique && existing.ttl == index.ttl)
        return Status(kIndexOptionsConflict, "Index already exists with a different name: " + existing.name);
      return Status(kIndexOptionsConflict,
                    "An equivalent index already exists with a different name and options. "
                    "Requested index: " +
                        ShellString(definition) + ", existing index: " + ShellString(existing.description.get()));
    }
  }

  // Indexes the records already present. emplace reports false on the first repeated key, which
  // fails the build with that document's values in the message.
  if (index.unique && !is_id) {
    for (const auto& [id, doc] : c->records) {
      std::string k2 = CompoundKey(index, doc.get());
      if (!index.entries.emplace(k2, id).second) {
        common::BsonDoc key_value = IndexKeyValue(index, doc.get());
        return Status(kDuplicateKey, "Index build failed: collection " + c->ns +
                                         " :: caused by :: " + DuplicateKeyMessage(*c, index, key_value.get()));
      }
    }
  }
  bson_append_int32(index.description.get(), "v", 1, 2);
  bson_append_document(index.description.get(), "key", 3, index.key.get());
  bson_append_utf8(index.description.get(), "name", 4, index.name.data(), static_cast<int>(index.name.size()));
  if (index.unique) bson_append_bool(index.description.get(), "unique", 6, true);
  // Copied from the definition with its original type, so the description shows the number as the
  // client sent it.
  if (bson_iter_init_find(&it, definition, "expireAfterSeconds"))
    bson_append_iter(index.description.get(), "expireAfterSeconds", 18, &it);
  if (bson_iter_init_find(&it, definition, "background"))
    bson_append_iter(index.description.get(), "background", 10, &it);

  if (Logged(c)) {
    // An empty collection needs no build and gets a single createIndexes entry with the
    // description's fields laid flat in it. Otherwise a start and a commit entry are logged, tied
    // together by one build UUID.
    if (c->records.empty()) {
      common::BsonDoc o;
      bson_append_utf8(o.get(), "createIndexes", 13, c->name.data(), static_cast<int>(c->name.size()));
      bson_iter_t f;
      bson_iter_init(&f, index.description.get());
      while (bson_iter_next(&f)) bson_append_iter(o.get(), bson_iter_key(&f), -1, &f);
      LogOp("c", c->db + ".$cmd", c->uuid, o.get(), nullptr, nullptr);
    } else {
      std::string build_uuid = NewUuid();
      for (const char* phase : {"startIndexBuild", "commitIndexBuild"}) {
        common::BsonDoc o;
        bson_append_utf8(o.get(), phase, -1, c->name.data(), static_cast<int>(c->name.size()));
        bson_append_binary(o.get(), "indexBuildUUID", 14, BSON_SUBTYPE_UUID,
                           reinterpret_cast<const uint8_t*>(build_uuid.data()), 16);
        bson_t list;
        bson_append_array_begin(o.get(), "indexes", 7, &list);
        bson_append_document(&list, "0", 1, index.description.get());
        bson_append_array_end(o.get(), &list);
        LogOp("c", c->db + ".$cmd", c->uuid, o.get(), nullptr, nullptr);
      }
    }
  }
  c->indexes.push_back(std::move(index));
  *created = true;
  return Status::Ok();
}

Status Store::DropIndex(Collection* c, const std::string& name) {
  if (name == "_id_") return Status(72, "cannot drop _id index");
  for (auto it = c->indexes.begin(); it != c->indexes.end(); ++it) {
    if (it->name != name) continue;
    if (Logged(c)) {
      common::BsonDoc o, o2;
      bson_append_utf8(o.get(), "dropIndexes", 11, c->name.data(), static_cast<int>(c->name.size()));
      bson_append_utf8(o.get(), "index", 5, name.data(), static_cast<int>(name.size()));
      // The description goes along as o2, and must be logged before the erase destroys it.
      LogOp("c", c->db + ".$cmd", c->uuid, o.get(), it->description.get(), nullptr);
    }
    c->indexes.erase(it);
    return Status::Ok();
  }
  return Status(kIndexNotFound, "index not found with name [" + name + "]");
}

int64_t Store::NewCursorId() {
  // The shift keeps the id from being negative. Zero is excluded because MongoDB replies use it
  // for a finished cursor, and ids in use are drawn again.
  for (;;) {
    int64_t id = static_cast<int64_t>(random_() >> 1);
    if (id != 0 && !cursors_.count(id)) return id;
  }
}

void Store::AddCursor(std::shared_ptr<Cursor> cursor) {
  cursor->last_used = std::chrono::steady_clock::now();
  // std::move is only a cast here; the pointer is emptied by the assignment itself, after
  // cursor->id has been read for the key.
  cursors_[cursor->id] = std::move(cursor);
}

std::shared_ptr<Cursor> Store::FindCursor(int64_t id) {
  auto it = cursors_.find(id);
  return it == cursors_.end() ? nullptr : it->second;
}

bool Store::KillCursor(int64_t id) {
  auto it = cursors_.find(id);
  if (it == cursors_.end()) return false;
  // Others may still hold the shared pointer after the erase, so the flag tells them, and the
  // notify wakes any that are waiting.
  it->second->killed = true;
  cursors_.erase(it);
  oplog_cv_.notify_all();
  return true;
}

void Store::ReapIdleCursors(std::chrono::steady_clock::duration idle) {
  auto now = std::chrono::steady_clock::now();
  for (auto it = cursors_.begin(); it != cursors_.end();) {
    // A cursor in use is spared however old its last_used is.
    if (!it->second->in_use && now - it->second->last_used > idle) {
      it->second->killed = true;
      it = cursors_.erase(it);
    } else {
      ++it;
    }
  }
}

// Finds what is known of a retryable write. With txnNumber 5 saved, 4 is refused as too old, 5
// yields the saved reply, and 6 returns Ok with a null reply, as does an unknown session. The
// reply still belongs to the store and changes with the next SaveRetry for that session.
Status Store::FindRetry(const bson_t* lsid, int64_t txn_number, const common::BsonDoc** reply) {
  *reply = nullptr;
  // The raw bytes of lsid are the key, so a session is recognised only if its document is encoded
  // identically.
  std::string key(reinterpret_cast<const char*>(bson_get_data(lsid)), lsid->len);
  auto it = retries_.find(key);
  if (it == retries_.end()) return Status::Ok();
  if (txn_number < it->second.txn_number)
    return Status(kTransactionTooOld, "Retryable write with txnNumber " + std::to_string(txn_number) +
                                          " is prohibited on session because a newer retryable write with "
                                          "txnNumber " +
                                          std::to_string(it->second.txn_number) +
                                          " has already started on this session.");
  if (txn_number == it->second.txn_number) *reply = &it->second.reply;
  return Status::Ok();
}

void Store::SaveRetry(const bson_t* lsid, int64_t txn_number, common::BsonDoc reply) {
  std::string key(reinterpret_cast<const char*>(bson_get_data(lsid)), lsid->len);
  // One reply is kept per session; a new one replaces the last.
  retries_[key] = Retry{txn_number, std::move(reply)};
}

// Makes one pass over the TTL indexes and returns how many documents went. Only single-field TTL
// indexes take part.
size_t Store::ExpireTtl(int64_t now_ms) {
  Show(nullptr);
  size_t removed = 0;
  std::vector<Collection*> all;
  for (auto& [db, collections] : databases_)
    for (auto& [name, c] : collections) all.push_back(c.get());
  for (Collection* c : all) {
    for (const auto& index : c->indexes) {
      if (!index.ttl || index.fields.size() != 1) continue;
      // With expireAfterSeconds 60 and now_ms 1000000 the limit is 940000: a date of 939999
      // expires, one of exactly 940000 does not yet.
      int64_t limit = now_ms - static_cast<int64_t>(index.expire_after_seconds * 1000);
      // Ids are gathered first because DeleteMany erases from the records this loop walks.
      std::vector<uint64_t> expired;
      for (const auto& [id, doc] : c->records) {
        bson_value_t v;
        if (!LookupPath(doc.get(), index.fields[0], &v)) continue;
        bool has_date = false;
        int64_t earliest = 0;
        if (v.value_type == BSON_TYPE_DATE_TIME) {
          has_date = true;
          earliest = v.value.v_datetime;
        } else if (v.value_type == BSON_TYPE_ARRAY) {
          bson_iter_t el;
          if (bson_iter_init_from_data(&el, v.value.v_doc.data, v.value.v_doc.data_len)) {
            // An array expires by its earliest date; other elements are ignored. A value with no
            // date in it never expires.
            while (bson_iter_next(&el)) {
              if (!BSON_ITER_HOLDS_DATE_TIME(&el)) continue;
              int64_t d = bson_iter_date_time(&el);
              if (!has_date || d < earliest) earliest = d;
              has_date = true;
            }
          }
        }
        if (has_date && earliest < limit) expired.push_back(id);
      }
      // A document a prepared transaction holds ends the pass; the next
      // one goes on.
      int32_t n = 0;
      DeleteMany(c, expired, nullptr, &n);
      removed += static_cast<size_t>(n);
    }
  }
  return removed;
}

}  // namespace testbed::mongod
