// The store's side of multi-document transactions: holding documents,
// showing and hiding a transaction's writes, and logging it at commit.
#include <cstring>
#include <string>

#include "testbed/mongod/bson_util.h"
#include "testbed/mongod/store.h"

namespace testbed::mongod {

namespace {

// The raw BSON bytes serve as the key of sessions_, so two lsids match only when they are byte for
// byte the same, field order included.
std::string Bytes(const bson_t* doc) {
  return std::string(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
}

// The length is passed because a UUID may contain zero bytes, which would cut short a string built
// from the pointer alone.
std::string UuidBytes(const Collection* c) { return std::string(reinterpret_cast<const char*>(c->uuid), 16); }

// The key of held_ and touched_at for document `doc` of `c`; empty when the
// document has no _id.
std::string HoldKey(const Collection* c, const bson_t* doc, std::string* id_key = nullptr) {
  // The UUID part has a fixed 16 bytes, so equal _id values in two collections give different keys
  // and the two parts can't run into each other. On a missing _id, `id_key` is left as it was.
  bson_value_t id;
  if (!LookupPath(doc, "_id", &id)) return "";
  std::string key = IndexKey(id);
  if (id_key) *id_key = key;
  return UuidBytes(c) + key;
}

// Links log entries to the transaction. A `prev_ts` of 0 starts a chain; the prepare timestamp
// continues the one a prepare began.
WriteSession TransactionSession(const Transaction* t, uint64_t prev_ts) {
  WriteSession ws;
  ws.lsid = t->lsid.Clone();
  ws.txn_number = t->txn_number;
  ws.prev_ts = prev_ts;
  ws.active = true;
  ws.transaction = true;
  return ws;
}

}  // namespace

// Settles who may write `doc`. With a writer set, the document is held for that transaction, or
// the write fails if another holds it. Without one, an in-progress holder is doomed and the write
// goes on, while a prepared holder makes the write fail, since a prepared transaction must still
// be able to commit.
Status Store::Claim(Collection* c, const bson_t* doc) {
  if (!Logged(c)) return Status::Ok();
  if (writer_ && c->capped)
    return Status(kOperationNotSupportedInTransaction,
                  "Collection '" + c->ns +
                      "' is a capped collection. Writes in transactions are not allowed on capped "
                      "collections.");
  // The cheap way out for plain writes while no transaction holds a document.
  if (!writer_ && held_.empty()) return Status::Ok();
  // A collection the transaction created is its own: nobody else sees it.
  if (writer_) {
    auto created = held_names_.find(c->ns);
    if (created != held_names_.end() && created->second == writer_) return Status::Ok();
  }
  std::string key = HoldKey(c, doc);
  if (key.empty()) return Status::Ok();
  auto held = held_.find(key);
  if (writer_) {
    if (held != held_.end() && held->second != writer_) return Status(kWriteConflict, kWriteConflictMessage);
    held_[key] = writer_;
    return Status::Ok();
  }
  if (held == held_.end()) return Status::Ok();
  // Prepare keeps its holds, so this answer lasts until CommitPrepared or AbortPrepared releases
  // them.
  if (held->second->state == TransactionState::kPrepared) return Status(kWriteConflict, kWriteConflictMessage);
  Doom(held->second);
  return Status::Ok();
}

// Records a write of the current transaction so that Hide and Reveal can undo and redo it. A null
// `before` means an insert, a null `after` a delete. Collections the transaction created are
// skipped, because they are moved aside whole.
void Store::Remember(Collection* c, uint64_t record_id, const bson_t* before, const bson_t* after) {
  if (!writer_ || !Logged(c)) return;
  auto created = held_names_.find(c->ns);
  if (created != held_names_.end() && created->second == writer_) return;
  std::string id_key;
  std::string key = HoldKey(c, before ? before : after, &id_key);
  if (key.empty()) return;
  // The index offered is the one push_back fills next. On a second write to the same document
  // emplace changes nothing and `at` gives the old index, so `before` keeps the committed image
  // while `after` is overwritten. An insert followed by a delete thus ends with both images
  // absent.
  auto [at, first] = writer_->touched_at.emplace(key, writer_->touched.size());
  if (first) {
    TouchedDocument touched{c->db, c->name, UuidBytes(c), id_key, {}, {}};
    if (before) touched.before = DocumentImage{true, record_id, common::BsonDoc::Copy(before)};
    writer_->touched.push_back(std::move(touched));
  }
  DocumentImage& image = writer_->touched[at->second].after;
  image = after ? DocumentImage{true, record_id, common::BsonDoc::Copy(after)} : DocumentImage{};
}

// Takes the writes out in the reverse order of first touch. The UUID check skips a collection that
// was dropped, or replaced by another of the same name, since the write.
void Store::Hide(Transaction* t) {
  for (auto it = t->touched.rbegin(); it != t->touched.rend(); ++it) {
    Collection* c = Find(it->db, it->name);
    if (c && UuidBytes(c) == it->uuid) Put(c, it->id_key, it->before);
  }
  for (auto& created : t->created) {
    auto d = databases_.find(created.db);
    if (d == databases_.end()) continue;
    auto n = d->second.find(created.name);
    if (n == d->second.end()) continue;
    // The collection must be moved out before its map node is erased, or its contents would be
    // destroyed with it. A database left empty goes too.
    created.hidden = std::move(n->second);
    d->second.erase(n);
    if (d->second.empty()) databases_.erase(d);
  }
}

// The counterpart of Hide: created collections return first, then the latest images in order of
// first touch. A created collection stays aside if its name has been taken meanwhile.
void Store::Reveal(Transaction* t) {
  for (auto& created : t->created) {
    if (!created.hidden || Find(created.db, created.name)) continue;
    databases_[created.db][created.name] = std::move(created.hidden);
  }
  for (const auto& touched : t->touched) {
    Collection* c = Find(touched.db, touched.name);
    if (c && UuidBytes(c) == touched.uuid) Put(c, touched.id_key, touched.after);
  }
}

// At most one transaction's writes are in the collections at a time. The one shown before is
// hidden first, so its images don't mix with the next one's; a null `t` leaves just the committed
// data.
void Store::Show(Transaction* t) {
  if (shown_ == t) return;
  if (shown_) Hide(shown_);
  shown_ = nullptr;
  if (t) Reveal(t);
  shown_ = t;
}

// Finds the holds through touched_at and created, so it has to run before ForgetContents empties
// them. The owner is compared so that another transaction's hold is not dropped.
void Store::Release(Transaction* t) {
  for (const auto& [key, index] : t->touched_at) {
    auto held = held_.find(key);
    if (held != held_.end() && held->second == t) held_.erase(held);
  }
  for (const auto& created : t->created) {
    auto held = held_names_.find(created.db + "." + created.name);
    if (held != held_names_.end() && held->second == t) held_names_.erase(held);
  }
}

void Store::ForgetContents(Transaction* t) {
  t->operations.clear();
  t->touched.clear();
  t->touched_at.clear();
  t->created.clear();
}

void Store::Discard(Transaction* t) {
  // If `t` is not shown, its writes are already out, and hiding it again could put old images over
  // newer committed data.
  if (shown_ == t) {
    Hide(t);
    shown_ = nullptr;
  }
  Release(t);
  ForgetContents(t);
}

// The state stays kInProgress, so the session learns of the loss at its next command, when
// OpenTransaction sees the flag and aborts. The data and holds are given up at once, which lets
// the outside write proceed.
void Store::Doom(Transaction* t) {
  Discard(t);
  t->doomed = true;
}

void Store::DoomWritersOf(const std::string& db, const std::string& name, const Collection* c) {
  std::string ns = db + "." + name;
  std::string uuid = UuidBytes(c);
  // A transaction counts as a writer if it created the collection under this name or touched a
  // document under this UUID. Prepared transactions are passed over. Doom erases nothing from
  // sessions_ or internal_, so the loops below may call it while iterating.
  auto doom_if_writer = [&](Transaction* t) {
    if (!t || t->state != TransactionState::kInProgress || t->doomed) return;
    auto created = held_names_.find(ns);
    bool writer = created != held_names_.end() && created->second == t;
    for (size_t i = 0; i < t->touched.size() && !writer; ++i) writer = t->touched[i].uuid == uuid;
    if (writer) Doom(t);
  };
  for (auto& [key, session] : sessions_) doom_if_writer(session.txn.get());
  for (auto& [id, t] : internal_) doom_if_writer(t.get());
}

uint64_t Store::LogTransaction(Transaction* t, bool prepare) {
  const auto& ops = t->operations;
  // Entries of whole operations whose applyOps array stays within the
  // limit, unless one operation alone passes it.
  std::vector<std::pair<size_t, size_t>> entries;
  size_t begin = 0;
  int64_t bytes = 5;  // an empty BSON array
  for (size_t i = 0; i < ops.size(); ++i) {
    // The element: type byte, decimal key and its NUL, the document.
    int64_t size = 2 + static_cast<int64_t>(std::to_string(i - begin).size()) + ops[i].get()->len;
    // With a limit of 100 and two operations of 50 bytes, the first brings the array to 5 + 53 =
    // 58; the second would make 111, so it opens a new entry. `i > begin` lets an oversized
    // operation have an entry to itself instead of producing an empty range.
    if (i > begin && bytes + size > options_.transaction_entry_limit_bytes) {
      entries.emplace_back(begin, i);
      begin = i;
      bytes = 5;
      size = 3 + ops[i].get()->len;  // now element "0"
    }
    bytes += size;
  }
  // With no operations this still yields one entry with an empty array, which gives Prepare
  // something to log.
  entries.emplace_back(begin, ops.size());
  // One session is passed to each AppendEntry in turn, and its final prev_ts becomes the result
  // that Prepare keeps as prepare_ts.
  WriteSession ws = TransactionSession(t, 0);
  for (size_t e = 0; e < entries.size(); ++e) {
    common::BsonDoc o;
    AppendApplyOps(o.get(), ops, entries[e].first, entries[e].second);
    // Five operations split over three entries give two with partialTxn and a last one with count
    // 5. A single entry carries neither field.
    if (e + 1 < entries.size()) {
      bson_append_bool(o.get(), "partialTxn", 10, true);
    } else {
      if (prepare) bson_append_bool(o.get(), "prepare", 7, true);
      if (entries.size() > 1) bson_append_int64(o.get(), "count", 5, static_cast<int64_t>(ops.size()));
    }
    AppendEntry("c", "admin.$cmd", nullptr, o.get(), nullptr, &ws);
  }
  return ws.prev_ts;
}

void Store::Commit(Transaction* t) {
  // The transaction may be hidden, so its writes are put back first. Clearing shown_ then keeps a
  // later Show from hiding them as if they were uncommitted.
  Show(t);
  shown_ = nullptr;  // what it shows is the committed data now
  Release(t);
  if (!t->operations.empty()) LogTransaction(t, false);
  // Must follow Release and LogTransaction, which read the lists this clears.
  ForgetContents(t);
  t->state = TransactionState::kCommitted;
}

// Also works on a doomed transaction: its lists are empty by then, so Discard has nothing left to
// undo.
void Store::Abort(Transaction* t) {
  Discard(t);
  t->state = TransactionState::kAborted;
}

// The writes are logged and hidden, but the images and holds stay: CommitPrepared needs the images
// to show the writes again, and the holds keep other writers off the documents.
void Store::Prepare(Transaction* t) {
  t->prepare_ts = LogTransaction(t, true);
  if (shown_ == t) {
    Hide(t);
    shown_ = nullptr;
  }
  t->state = TransactionState::kPrepared;
}

void Store::CommitPrepared(Transaction* t) {
  Show(t);
  shown_ = nullptr;
  Release(t);
  uint64_t commit_ts = NextTimestamp();
  common::BsonDoc o;
  bson_append_int32(o.get(), "commitTransaction", 17, 1);
  // A timestamp packs seconds in the high 32 bits and the increment in the low 32.
  bson_append_timestamp(o.get(), "commitTimestamp", 15, static_cast<uint32_t>(commit_ts >> 32),
                        static_cast<uint32_t>(commit_ts));
  WriteSession ws = TransactionSession(t, t->prepare_ts);
  AppendEntry("c", "admin.$cmd", nullptr, o.get(), nullptr, &ws);
  ForgetContents(t);
  t->state = TransactionState::kCommitted;
}

void Store::AbortPrepared(Transaction* t) {
  // Clears the contents but leaves lsid, txn_number and prepare_ts, which the entry below needs.
  Abort(t);
  common::BsonDoc o;
  bson_append_int32(o.get(), "abortTransaction", 16, 1);
  WriteSession ws = TransactionSession(t, t->prepare_ts);
  AppendEntry("c", "admin.$cmd", nullptr, o.get(), nullptr, &ws);
}

// Returns the session's latest transaction in whatever state it is, ended ones included, so
// callers must check the state.
Transaction* Store::SessionTransaction(const bson_t* lsid) {
  auto it = sessions_.find(Bytes(lsid));
  return it == sessions_.end() ? nullptr : it->second.txn.get();
}

int64_t Store::HighestTxnNumber(const bson_t* lsid) {
  auto it = sessions_.find(Bytes(lsid));
  // -1 lies below 0, so a new session can start at transaction number 0.
  return it == sessions_.end() ? -1 : it->second.highest;
}

Transaction* Store::StartTransaction(const bson_t* lsid, int64_t txn_number) {
  Session& session = sessions_[Bytes(lsid)];
  // Must come before the old object is replaced: shown_ and the hold maps may point to it, and its
  // writes may still be in the collections.
  if (session.txn && session.txn->state == TransactionState::kInProgress) Abort(session.txn.get());
  session.txn = std::make_unique<Transaction>();
  session.txn->lsid = common::BsonDoc::Copy(lsid);
  session.txn->txn_number = txn_number;
  session.highest = txn_number;
  return session.txn.get();
}

Transaction* Store::StartInternalTransaction() {
  auto t = std::make_unique<Transaction>();
  std::string uuid = NewUuid();
  bson_append_binary(t->lsid.get(), "id", 2, BSON_SUBTYPE_UUID, reinterpret_cast<const uint8_t*>(uuid.data()), 16);
  t->txn_number = next_internal_++;
  // Taken before the move, which leaves `t` null.
  Transaction* raw = t.get();
  internal_[raw->txn_number] = std::move(t);
  return raw;
}

Transaction* Store::FindInternalTransaction(int64_t id) {
  auto it = internal_.find(id);
  return it == internal_.end() ? nullptr : it->second.get();
}

int64_t Store::InternalId(const Transaction* t) const { return t->txn_number; }

void Store::EndSession(const bson_t* lsid) {
  Transaction* t = SessionTransaction(lsid);
  // The session's entry stays, so its highest number is still remembered and can't be started
  // again.
  if (t && t->state == TransactionState::kInProgress) Abort(t);
}

void Store::ReapTransactions(std::chrono::steady_clock::duration limit) {
  auto now = std::chrono::steady_clock::now();
  for (auto& [key, session] : sessions_) {
    Transaction* t = session.txn.get();
    // Age counts from the start of the transaction, not from its last command. The aborted
    // transaction stays in its session, so the next command for it is told that it was aborted.
    if (t && t->state == TransactionState::kInProgress && now - t->started > limit) Abort(t);
  }
}

}  // namespace testbed::mongod
