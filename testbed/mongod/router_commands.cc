// The router's commands: answered from its own state, sent to the owning
// shards, or sent to every shard and merged.
#include <algorithm>
#include <limits>
#include <set>

#include "testbed/mongod/bson_util.h"
#include "testbed/mongod/crud_util.h"
#include "testbed/mongod/query_shape.h"
#include "testbed/mongod/router.h"
#include "testbed/mongod/store.h"

namespace testbed::mongod {

namespace {

// Fields of a client's request that belong to its session with the router,
// not to the command a shard runs.
bool SessionField(std::string_view key) {
  // Keys are matched exactly, so a field not listed here reaches the shard unchanged. The database
  // name is dropped with the rest because Send takes it as an argument of its own.
  return key == "$db" || key == "lsid" || key == "txnNumber" || key == "$clusterTime" || key == "$readPreference" ||
         key == "readConcern" || key == "autocommit" || key == "startTransaction" || key == "apiVersion";
}

// The request as a shard should see it: session fields left out, and the
// fields in `replaced` left out for the caller to append.
common::BsonDoc ForShard(const bson_t* body, std::initializer_list<std::string_view> replaced = {}) {
  // The remaining fields keep the client's order, which matters because a server takes the first
  // field as the command's name. A caller that names a field in the second argument and still
  // wants it must append it afterwards, as Insert does with "documents".
  common::BsonDoc out;
  bson_iter_t it;
  bson_iter_init(&it, body);
  while (bson_iter_next(&it)) {
    std::string_view key = bson_iter_key(&it);
    if (SessionField(key) || std::find(replaced.begin(), replaced.end(), key) != replaced.end()) continue;
    bson_append_iter(out.get(), bson_iter_key(&it), -1, &it);
  }
  return out;
}

// Appends docs[i] for each i of `pick` (all of them when null) as an array.
void AppendArray(bson_t* parent, const char* key, const std::vector<common::BsonDoc>& docs,
                 const std::vector<int32_t>* pick = nullptr) {
  // A BSON array is a document whose keys are "0", "1", "2" and so on, so the keys count positions
  // in the new array, not in the source. With a pick of {1, 3}, docs[1] goes under "0" and docs[3]
  // under "1". An empty pick still appends an empty array.
  bson_t array;
  bson_append_array_begin(parent, key, -1, &array);
  // Sixteen bytes hold the ten digits of the largest uint32 and its terminator. Small numbers come
  // from libbson's own table, so k need not point into this buffer.
  char buf[16];
  const size_t count = pick ? pick->size() : docs.size();
  for (size_t i = 0; i < count; ++i) {
    const char* k;
    size_t len = bson_uint32_to_string(static_cast<uint32_t>(i), &k, buf, sizeof buf);
    bson_append_document(&array, k, static_cast<int>(len), docs[pick ? (*pick)[i] : i].get());
  }
  bson_append_array_end(parent, &array);
}

// A missing field gives 0, which lets callers add up counters such as "nModified" without first
// asking whether the shard sent them.
int64_t IntField(const bson_t* doc, const char* field) {
  bson_iter_t it;
  int64_t v = 0;
  if (bson_iter_init_find(&it, doc, field)) ReadInt64(&it, &v);
  return v;
}

// The text is copied out because the view points into the document, which callers may replace or
// move before they use the string. A missing field gives an empty string.
std::string StringField(const bson_t* doc, const char* field) {
  bson_iter_t it;
  std::string_view v;
  if (bson_iter_init_find(&it, doc, field)) ReadString(&it, &v);
  return std::string(v);
}

// Adds the shard's writeErrors to `errors`, their indexes mapped through
// `index_of` (the shard's statement index -> the client's).
void MergeWriteErrors(const bson_t* shard_reply, const std::vector<int32_t>& index_of,
                      std::vector<common::BsonDoc>* errors) {
  // A reply without writeErrors adds nothing. Otherwise each error is rebuilt field by field,
  // since a shard numbers statements by their place in the part it was sent. If a shard got the
  // client's documents {1, 3}, its error at index 1 comes out with index 3.
  bson_t array;
  if (!ViewArrayField(shard_reply, "writeErrors", &array)) return;
  bson_iter_t it;
  bson_iter_init(&it, &array);
  while (bson_iter_next(&it)) {
    bson_t error;
    if (!ViewIterDocument(&it, &error)) continue;
    int64_t index = IntField(&error, "index");
    common::BsonDoc mapped;
    bson_iter_t f;
    bson_iter_init(&f, &error);
    while (bson_iter_next(&f)) {
      if (std::string_view(bson_iter_key(&f)) == "index") {
        // An index outside the map is passed on as the shard gave it, so the lookup never reads
        // past the end of index_of.
        bson_append_int32(mapped.get(), "index", 5,
                          index >= 0 && size_t(index) < index_of.size() ? index_of[index] : int32_t(index));
      } else {
        bson_append_iter(mapped.get(), bson_iter_key(&f), -1, &f);
      }
    }
    errors->push_back(std::move(mapped));
  }
}

void AppendWriteErrors(bson_t* reply, std::vector<common::BsonDoc>& errors) {
  if (errors.empty()) return;
  // Errors arrive shard by shard, and Insert walks its shards in pointer order, so they must be
  // sorted to follow the client's statement order. An index an error lacks counts as 0.
  std::sort(errors.begin(), errors.end(), [](const common::BsonDoc& a, const common::BsonDoc& b) {
    return IntField(a.get(), "index") < IntField(b.get(), "index");
  });
  AppendArray(reply, "writeErrors", errors);
}

}  // namespace

// Dispatch goes by the exact command name. The order of the checks matters: the handshake is
// answered before the transaction fields are looked at, and these are looked at before anything
// that could reach a shard.
Status Router::Execute(ConnectionState& connection, const CommandRequest& req, bson_t* reply) {
  const std::string_view name = req.name;
  if (name == "hello" || name == "isMaster" || name == "ismaster") {
    Status s = Hello(req, name != "hello", reply);
    // The id is added here because Hello is not given the connection.
    bson_append_int64(reply, "connectionId", 12, connection.id);
    return s;
  }
  bson_iter_t it;
  // The mere presence of either field is enough to refuse the command, whatever its value, so
  // "autocommit: true" is refused too.
  if ((bson_iter_init_find(&it, req.body, "startTransaction") || bson_iter_init_find(&it, req.body, "autocommit")))
    return Status(kIllegalOperation, "transactions through the router are not supported by this stand-in");
  if (name == "ping" || name == "endSessions") return Status::Ok();
  if (name == "isdbgrid") {
    bson_append_int32(reply, "isdbgrid", 8, 1);
    bson_append_utf8(reply, "hostname", 8, options_.advertise.c_str(), -1);
    return Status::Ok();
  }
  if (name == "buildInfo" || name == "buildinfo") {
    bson_append_utf8(reply, "version", 7, options_.version->release, -1);
    bson_t array;
    bson_append_array_begin(reply, "versionArray", 12, &array);
    for (int i = 0; i < 4; ++i)
      bson_append_int32(&array, std::to_string(i).c_str(), -1, options_.version->version_array[i]);
    bson_append_array_end(reply, &array);
    return Status::Ok();
  }
  if (name == "find") return Find(req, reply);
  if (name == "getMore") return GetMore(req, reply);
  if (name == "killCursors") return KillCursors(req, reply);
  if (name == "insert") return Insert(req, reply);
  if (name == "update") return UpdateOrDelete(req, true, reply);
  if (name == "delete") return UpdateOrDelete(req, false, reply);
  if (name == "count") return Count(req, reply);
  if (name == "listDatabases") return ListDatabases(req, reply);
  if (name == "listCollections") return ListCollections(req, reply);
  if (name == "addShard") return AddShard(req, reply);
  if (name == "removeShard") return RemoveShard(req, reply);
  if (name == "testbedMoveRange") return MoveRange(req, reply);
  if (name == "drop" || name == "dropDatabase" || name == "create" || name == "createIndexes" ||
      name == "dropIndexes" || name == "listIndexes" || name == "collMod")
    return Broadcast(req, reply);
  return Status(kCommandNotFound, "no such command: '" + std::string(name) + "'");
}

// The two spellings differ in one field: the older names report "ismaster", while "hello" reports
// "isWritablePrimary".
Status Router::Hello(const CommandRequest& req, bool legacy_name, bson_t* reply) {
  bson_iter_t it;
  // The field is echoed only to a client that sent it as true, which is how a driver learns that
  // it may switch to "hello".
  if (bson_iter_init_find(&it, req.body, "helloOk") && ReadTruth(&it)) bson_append_bool(reply, "helloOk", 7, true);
  bson_append_bool(reply, legacy_name ? "ismaster" : "isWritablePrimary", -1, true);
  // Drivers recognise a mongos by this message and then treat the peer as a router, not as a
  // replica set member.
  bson_append_utf8(reply, "msg", 3, "isdbgrid", -1);
  bson_append_int32(reply, "maxBsonObjectSize", 17, 16777216);
  bson_append_int32(reply, "maxMessageSizeBytes", 19, 48000000);
  bson_append_int32(reply, "maxWriteBatchSize", 17, 100000);
  bson_append_date_time(reply, "localTime", 9, Store::NowMillis());
  bson_append_int32(reply, "logicalSessionTimeoutMinutes", 28, 30);
  bson_append_int32(reply, "minWireVersion", 14, 0);
  bson_append_int32(reply, "maxWireVersion", 14, options_.version->max_wire_version);
  bson_append_bool(reply, "readOnly", 8, false);
  return Status::Ok();
}

// Runs one find-like command to its end on a single shard. Documents are appended to `out`, so
// what it already holds stays in front, and after a failure it may hold part of the result.
Status Router::FindAll(Shard& shard, const std::string& db, const bson_t* find, std::vector<common::BsonDoc>* out) {
  common::BsonDoc answer;
  if (Status s = Send(shard, db, find, &answer); !s.ok()) return s;
  return DrainCursor(shard, db, std::move(answer), out);
}

Status Router::DrainCursor(Shard& shard, const std::string& db, common::BsonDoc answer,
                           std::vector<common::BsonDoc>* out) {
  std::string collection;
  // The first reply carries its documents in firstBatch and each getMore reply in nextBatch. The
  // loop appends the batch, reads the cursor id, and asks again until the id is 0.
  for (const char* batch_name = "cursor.firstBatch";; batch_name = "cursor.nextBatch") {
    bson_iter_t it, found;
    bson_iter_init(&it, answer.get());
    if (bson_iter_find_descendant(&it, batch_name, &found) && BSON_ITER_HOLDS_ARRAY(&found)) {
      bson_t array;
      ViewIterDocument(&found, &array);
      bson_iter_t el;
      bson_iter_init(&el, &array);
      while (bson_iter_next(&el)) {
        bson_t doc;
        // The element is a view into `answer`, which the next Send overwrites, so each document
        // must be copied before the loop goes on.
        if (ViewIterDocument(&el, &doc)) out->push_back(common::BsonDoc::Copy(&doc));
      }
    }
    int64_t id = 0;
    bson_iter_init(&it, answer.get());
    if (bson_iter_find_descendant(&it, "cursor.id", &found)) ReadInt64(&found, &id);
    // An id that is absent also counts as 0, so a reply without a cursor ends the loop instead of
    // starting a getMore.
    if (id == 0) return Status::Ok();
    // The name is taken once, from the first reply that leaves the cursor open. Only the part up
    // to the first dot is cut: "db.$cmd.listCollections" gives "$cmd.listCollections", and a
    // collection name with dots stays whole.
    if (collection.empty()) {
      bson_iter_init(&it, answer.get());
      std::string_view ns;
      if (bson_iter_find_descendant(&it, "cursor.ns", &found)) ReadString(&found, &ns);
      collection = std::string(ns.substr(ns.find('.') + 1));
    }
    common::BsonDoc more;
    bson_append_int64(more.get(), "getMore", 7, id);
    bson_append_utf8(more.get(), "collection", 10, collection.data(), static_cast<int>(collection.size()));
    if (Status s = Send(shard, db, more.get(), &answer); !s.ok()) return s;
  }
}

Status Router::FindOnEach(const std::vector<Shard*>& targets, const std::string& db, const bson_t* find,
                          std::vector<common::BsonDoc>* out) {
  if (targets.size() == 1) return FindAll(*targets[0], db, find, out);
  // As a mongos does, every shard runs its part at once: each gets the find
  // on a connection of its own before any answer is read, so no thread is
  // started for it. The answer is the same as one shard after the other
  // would give; a shard's getMores, rarely needed, follow its first answer.
  std::vector<ShardCall> calls(targets.size());
  // Each start's status is kept until its shard's turn comes, so the failure returned is that of
  // the earliest failing target, whichever step it failed in.
  std::vector<Status> sent(targets.size());
  for (size_t i = 0; i < targets.size(); ++i) sent[i] = Begin(*targets[i], db, find, &calls[i]);
  // Answers are appended in target order and not merged by value. Sorted parts {1, 4} and {2, 3}
  // come out as 1, 4, 2, 3, and Find has to sort them again.
  for (size_t i = 0; i < targets.size(); ++i) {
    if (!sent[i].ok()) return sent[i];
    common::BsonDoc answer;
    if (Status s = Finish(*targets[i], &calls[i], &answer); !s.ok()) return s;
    if (Status s = DrainCursor(*targets[i], db, std::move(answer), out); !s.ok()) return s;
  }
  return Status::Ok();
}

// Sends what fits into the first batch and keeps the rest in the router's memory for GetMore. If
// the writer is full after 100 of 250 documents, the cursor is stored with next = 100. If all fit,
// nothing is stored and the client gets id 0, meaning there is no more to fetch.
void Router::AnswerCursor(const std::string& ns, std::vector<common::BsonDoc> docs, int64_t batch_size, bson_t* reply) {
  bson_t cursor, batch;
  AppendCursor(reply, "firstBatch", &batch, &cursor);
  BatchWriter writer(&batch, batch_size);
  size_t next = 0;
  while (next < docs.size() && !writer.Full(docs[next].get())) writer.Add(docs[next++].get(), nullptr);
  int64_t id = 0;
  if (next < docs.size()) {
    // The lock covers just the new id and the table entry. The batch is built from documents this
    // call owns and needs no lock, but the caller must not hold mu_.
    std::lock_guard<std::mutex> lock(mu_);
    id = ++next_cursor_;
    // The whole vector is moved in, with the documents already sent, and `next` marks where
    // GetMore resumes.
    cursors_[id] = RouterCursor{ns, std::move(docs), next};
  }
  FinishCursor(reply, &cursor, &batch, id, ns);
}

// Gathers the full result from the shards before answering, so later getMores are served from
// memory and never go back to a shard.
Status Router::Find(const CommandRequest& req, bson_t* reply) {
  std::string coll;
  if (Status s = CollectionName(req, &coll); !s.ok()) return s;
  // A router holds no local database: an oplog is read on a shard.
  if (req.db == "local") return Status(kIllegalOperation, "can't use 'local' database through mongos");
  const std::string ns = req.db + "." + coll;
  bson_t filter, sort;
  bool has_filter = false, has_sort = false;
  if (Status s = OptionalDocument(req, "filter", &filter, &has_filter); !s.ok()) return s;
  if (Status s = OptionalDocument(req, "sort", &sort, &has_sort); !s.ok()) return s;
  int64_t limit = 0, skip = 0, batch_size = kDefaultFirstBatch;
  bool present = false;
  if (Status s = OptionalCount(req.body, "find", "limit", &limit, &present); !s.ok()) return s;
  if (Status s = OptionalCount(req.body, "find", "skip", &skip, &present); !s.ok()) return s;
  if (Status s = OptionalCount(req.body, "find", "batchSize", &batch_size, &present); !s.ok()) return s;
  // With a batchSize of 5 and no limit, the limit becomes 5, so the documents past the fifth are
  // dropped below instead of waiting in a cursor.
  if (Flag(req.body, "singleBatch") && limit == 0) limit = batch_size;

  std::vector<common::BsonDoc> docs;
  // The shard list is the router's own state, so it is built from shards_ under mu_ and no shard
  // is asked. Skip and limit are applied to it below as to any other result.
  if (req.db == "config" && coll == "shards") {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& s : shards_) {
      common::BsonDoc d;
      bson_append_utf8(d.get(), "_id", 3, s->id.c_str(), -1);
      bson_append_utf8(d.get(), "host", 4, s->host.c_str(), -1);
      bson_append_int32(d.get(), "state", 5, 1);
      docs.push_back(std::move(d));
    }
  } else {
    if (Flag(req.body, "tailable")) return Status(kBadValue, "tailable cursors are not supported through the router");
    // These four fields speak of the merged result, which no single shard can see, so the router
    // takes them out and applies them itself. Filter and sort stay in the command and are run by
    // each shard.
    common::BsonDoc command = ForShard(req.body, {"limit", "skip", "batchSize", "singleBatch"});
    // A shard cannot skip on its own, since the skipped documents may lie on another one. For skip
    // 10 and limit 5 each shard is asked for 15, because the first 15 of the merged order could
    // all be on one shard.
    if (limit > 0) bson_append_int64(command.get(), "limit", 5, limit + skip);
    // Held shared from choosing the targets until the last document is read, so that no range
    // moves in between. A move needs the same lock exclusively. It is let go before the answer is
    // written.
    std::shared_lock<std::shared_mutex> hold(migration_);
    std::vector<Shard*> targets = Targets(ns, has_filter ? &filter : nullptr);
    if (Status s = FindOnEach(targets, req.db, command.get(), &docs); !s.ok()) return s;
    // One shard's answer is already in order. With several, each part is sorted but their
    // concatenation is not.
    if (has_sort && targets.size() > 1) {
      SortOrder order;
      if (Status s = SortOrder::Compile(&sort, &order); !s.ok()) return s;
      // The sort is stable, so documents with equal keys stay in shard order.
      std::stable_sort(docs.begin(), docs.end(), [&](const common::BsonDoc& a, const common::BsonDoc& b) {
        return order.Compare(a.get(), b.get()) < 0;
      });
    }
  }
  // Skip must come before limit: of 30 documents, skip 10 and limit 5 leave the 11th to the 15th.
  // A skip beyond the end is cut to the size and leaves an empty result.
  if (skip > 0) docs.erase(docs.begin(), docs.begin() + std::min<size_t>(docs.size(), size_t(skip)));
  if (limit > 0 && docs.size() > size_t(limit)) docs.resize(size_t(limit));
  // A batchSize of 0 is answered as if none had been given.
  AnswerCursor(ns, std::move(docs), batch_size == 0 ? kDefaultFirstBatch : batch_size, reply);
  return Status::Ok();
}

Status Router::GetMore(const CommandRequest& req, bson_t* reply) {
  bson_iter_t it;
  int64_t id = 0;
  if (!bson_iter_init_find(&it, req.body, "getMore") || !ReadInt64(&it, &id))
    return Status(kTypeMismatch, "getMore needs a cursor id");
  int64_t batch_size = -1;
  bool present = false;
  if (Status s = OptionalCount(req.body, "getMore", "batchSize", &batch_size, &present); !s.ok()) return s;
  // A missing batchSize and a batchSize of 0 are treated alike: both reach the writer as -1.
  if (!present || batch_size == 0) batch_size = -1;
  // The lock is held while the batch is written, because `cursor` refers into cursors_ and a
  // KillCursors or another GetMore could erase the entry meanwhile.
  std::lock_guard<std::mutex> lock(mu_);
  auto found = cursors_.find(id);
  if (found == cursors_.end()) return Status(kCursorNotFound, "cursor id " + std::to_string(id) + " not found");
  RouterCursor& cursor = found->second;
  bson_t out, batch;
  AppendCursor(reply, "nextBatch", &batch, &out);
  BatchWriter writer(&batch, batch_size);
  // The position is stored in the cursor itself, so the next call goes on where this one stopped.
  // With 250 documents and next = 100, a batch of 100 leaves next at 200 and the cursor open.
  while (cursor.next < cursor.docs.size() && !writer.Full(cursor.docs[cursor.next].get()))
    writer.Add(cursor.docs[cursor.next++].get(), nullptr);
  // Copied because erasing the entry below destroys the cursor that owns the string.
  const std::string ns = cursor.ns;
  if (cursor.next >= cursor.docs.size()) {
    cursors_.erase(found);
    // An id of 0 tells the client that the result is finished and that it must not ask again.
    id = 0;
  }
  FinishCursor(reply, &out, &batch, id, ns);
  return Status::Ok();
}

// Dropping the router's entry is all that is needed to free a cursor: the shards' own cursors were
// read to their end before the router's was created. A second mention of the same id is reported
// as not found.
Status Router::KillCursors(const CommandRequest& req, bson_t* reply) {
  bson_t ids;
  std::vector<int64_t> killed, not_found;
  if (ViewArrayField(req.body, "cursors", &ids)) {
    bson_iter_t it;
    bson_iter_init(&it, &ids);
    std::lock_guard<std::mutex> lock(mu_);
    while (bson_iter_next(&it)) {
      int64_t id = 0;
      ReadInt64(&it, &id);
      (cursors_.erase(id) ? killed : not_found).push_back(id);
    }
  }
  // All four arrays are part of the reply's shape. The last two have no list behind them and are
  // written empty.
  for (auto [key, list] : {std::pair{"cursorsKilled", &killed}, std::pair{"cursorsNotFound", &not_found},
                           std::pair{"cursorsAlive", (std::vector<int64_t>*)nullptr},
                           std::pair{"cursorsUnknown", (std::vector<int64_t>*)nullptr}}) {
    bson_t array;
    bson_append_array_begin(reply, key, -1, &array);
    if (list)
      for (size_t i = 0; i < list->size(); ++i) bson_append_int64(&array, std::to_string(i).c_str(), -1, (*list)[i]);
    bson_append_array_end(reply, &array);
  }
  return Status::Ok();
}

// Splits the client's documents by owning shard, sends each shard one insert with its share, and
// adds up the replies.
Status Router::Insert(const CommandRequest& req, bson_t* reply) {
  std::string coll;
  if (Status s = CollectionName(req, &coll); !s.ok()) return s;
  const std::string ns = req.db + "." + coll;
  std::vector<DocView> views;
  if (Status s = req.Documents("documents", &views); !s.ok()) return s;
  std::vector<common::BsonDoc> docs;
  for (const DocView& v : views) {
    bson_t doc;
    bson_init_static(&doc, v.data, v.len);
    // The router must settle the _id before it picks a shard, because the owner follows from the
    // _id's hash.
    docs.push_back(WithNewId(&doc));
  }
  // Held until the last shard has answered, so that an owner looked up below still owns the range
  // when its documents arrive. This lock is taken before mu_, an order the other commands keep as
  // well.
  std::shared_lock<std::shared_mutex> hold(migration_);
  // Statements grouped by owner, in order within each shard.
  std::map<Shard*, std::vector<int32_t>> groups;
  {
    KeyHasher hash(md5_.get());
    // Guards the owner and shard lookups, and is released with this block, before any network
    // call, so that a slow shard does not hold up other clients' cursors.
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t i = 0; i < docs.size(); ++i) {
      bson_value_t id;
      LookupPath(docs[i].get(), "_id", &id);
      // Positions are stored, not documents, since the same list later picks the documents to send
      // and maps the shard's error indexes back. With documents 0 to 3, one shard may get {0, 2}
      // and another {1, 3}.
      groups[FindShard(Owner(ns, hash(IndexKey(id))))].push_back(static_cast<int32_t>(i));
    }
  }
  int64_t n = 0;
  std::vector<common::BsonDoc> errors;
  for (auto& [shard, indexes] : groups) {
    common::BsonDoc command = ForShard(req.body, {"documents"});
    AppendArray(command.get(), "documents", docs, &indexes);
    common::BsonDoc answer;
    if (Status s = Send(*shard, req.db, command.get(), &answer); !s.ok()) return s;
    n += IntField(answer.get(), "n");
    MergeWriteErrors(answer.get(), indexes, &errors);
  }
  bson_append_int32(reply, "n", 1, static_cast<int32_t>(n));
  AppendWriteErrors(reply, errors);
  return Status::Ok();
}

// Statements are sent one at a time and in order, each in a command of its own to each of its
// targets, and the next waits for the replies. Both commands share this path, as they differ in
// the array's name and in how they say "one document".
Status Router::UpdateOrDelete(const CommandRequest& req, bool update, bson_t* reply) {
  std::string coll;
  if (Status s = CollectionName(req, &coll); !s.ok()) return s;
  const std::string ns = req.db + "." + coll;
  const char* field = update ? "updates" : "deletes";
  std::vector<DocView> views;
  if (Status s = req.Documents(field, &views); !s.ok()) return s;
  std::shared_lock<std::shared_mutex> hold(migration_);
  int64_t n = 0, modified = 0;
  std::vector<common::BsonDoc> errors, upserted;
  for (size_t i = 0; i < views.size(); ++i) {
    bson_t statement, q;
    bson_init_static(&statement, views[i].data, views[i].len);
    if (!ViewDocumentField(&statement, "q", &q)) return Status(kFailedToParse, std::string(field) + " needs q");
    std::vector<Shard*> targets = Targets(ns, &q);
    // An update touches one document unless "multi" is set; a delete does so when its limit is 1.
    // This decides whether the loop below may stop early.
    const bool one = update ? !Flag(&statement, "multi") : IntField(&statement, "limit") == 1;
    // With several targets, each shard without a match would insert a document of its own, so an
    // upsert must be pinned to one shard.
    if (update && Flag(&statement, "upsert") && targets.size() != 1)
      return Status(kShardKeyNotFound, "Failed to target upsert by query :: could not extract exact shard key");
    for (Shard* shard : targets) {
      common::BsonDoc command = ForShard(req.body, {field});
      std::vector<common::BsonDoc> one_statement;
      one_statement.push_back(common::BsonDoc::Copy(&statement));
      AppendArray(command.get(), field, one_statement);
      common::BsonDoc answer;
      if (Status s = Send(*shard, req.db, command.get(), &answer); !s.ok()) return s;
      int64_t matched = IntField(answer.get(), "n");
      n += matched;
      modified += IntField(answer.get(), "nModified");
      // The command held a single statement, so the shard's index 0 becomes the client's index i.
      // The upserted entries below get the same i directly.
      MergeWriteErrors(answer.get(), {static_cast<int32_t>(i)}, &errors);
      bson_t ups;
      if (ViewArrayField(answer.get(), "upserted", &ups)) {
        bson_iter_t it;
        bson_iter_init(&it, &ups);
        while (bson_iter_next(&it)) {
          bson_t one_upsert;
          bson_iter_t id;
          if (!ViewIterDocument(&it, &one_upsert) || !bson_iter_init_find(&id, &one_upsert, "_id")) continue;
          common::BsonDoc entry;
          bson_append_int32(entry.get(), "index", 5, static_cast<int32_t>(i));
          bson_append_iter(entry.get(), "_id", 3, &id);
          upserted.push_back(std::move(entry));
        }
      }
      // A single-document write is done at the first shard holding a match.
      if (one && matched > 0) break;
    }
  }
  bson_append_int32(reply, "n", 1, static_cast<int32_t>(n));
  if (update) {
    bson_append_int32(reply, "nModified", 9, static_cast<int32_t>(modified));
    if (!upserted.empty()) AppendArray(reply, "upserted", upserted);
  }
  AppendWriteErrors(reply, errors);
  return Status::Ok();
}

// Adds up each database over the shards: 100 bytes on one and 50 on another give one entry of 150.
// The map also puts the names in order.
Status Router::ListDatabases(const CommandRequest& req, bson_t* reply) {
  std::map<std::string, int64_t> sizes;
  // An empty namespace with no filter is how this and the other cluster-wide commands ask for the
  // full list of shards.
  std::vector<Shard*> all = Targets("", nullptr);
  common::BsonDoc command = ForShard(req.body);
  for (Shard* shard : all) {
    common::BsonDoc answer;
    if (Status s = Send(*shard, "admin", command.get(), &answer); !s.ok()) return s;
    bson_t array;
    if (!ViewArrayField(answer.get(), "databases", &array)) continue;
    bson_iter_t it;
    bson_iter_init(&it, &array);
    while (bson_iter_next(&it)) {
      bson_t db;
      if (ViewIterDocument(&it, &db)) sizes[StringField(&db, "name")] += IntField(&db, "sizeOnDisk");
    }
  }
  bson_t array;
  bson_append_array_begin(reply, "databases", 9, &array);
  int i = 0;
  int64_t total = 0;
  // The flag was also forwarded to the shards. If they leave out the sizes, IntField reads 0, so
  // neither sizes nor a total are reported here.
  const bool name_only = Flag(req.body, "nameOnly");
  for (auto& [name, size] : sizes) {
    bson_t db;
    bson_append_document_begin(&array, std::to_string(i++).c_str(), -1, &db);
    bson_append_utf8(&db, "name", 4, name.c_str(), -1);
    if (!name_only) {
      bson_append_int64(&db, "sizeOnDisk", 10, size);
      bson_append_bool(&db, "empty", 5, size == 0);
    }
    bson_append_document_end(&array, &db);
    total += size;
  }
  bson_append_array_end(reply, &array);
  if (!name_only) bson_append_int64(reply, "totalSize", 9, total);
  return Status::Ok();
}

// Each shard's list is read to its end and merged by name, so a collection spread over several
// shards is listed once, in name order.
Status Router::ListCollections(const CommandRequest& req, bson_t* reply) {
  std::vector<Shard*> all = Targets("", nullptr);
  // The client's cursor options apply to the merged list, not to the separate reads from the
  // shards.
  common::BsonDoc command = ForShard(req.body, {"cursor"});
  std::map<std::string, common::BsonDoc> by_name;
  for (Shard* shard : all) {
    std::vector<common::BsonDoc> docs;
    if (Status s = FindAll(*shard, req.db, command.get(), &docs); !s.ok()) return s;
    // The name is copied into a string before the document is moved into the map. A name already
    // present is not replaced, so the first shard's description is the one reported.
    for (auto& d : docs) by_name.emplace(StringField(d.get(), "name"), std::move(d));
  }
  std::vector<common::BsonDoc> docs;
  for (auto& [name, d] : by_name) docs.push_back(std::move(d));
  AnswerCursor(req.db + ".$cmd.listCollections", std::move(docs), -1, reply);
  return Status::Ok();
}

// Runs the command on the shards one after the other. It succeeds if one of them does, and
// otherwise returns the first failure.
Status Router::Broadcast(const CommandRequest& req, bson_t* reply) {
  std::shared_lock<std::shared_mutex> hold(migration_);
  std::vector<Shard*> all = Targets("", nullptr);
  common::BsonDoc command = ForShard(req.body);
  Status first_failure;
  bool any_ok = false;
  for (Shard* shard : all) {
    common::BsonDoc answer;
    Status s = Send(*shard, req.db, command.get(), &answer);
    // An unreachable shard ends the command at once, since nothing is known of its part. Other
    // errors are remembered and the remaining shards are still asked.
    if (s.code() == kHostUnreachable) return s;
    if (!s.ok()) {
      if (first_failure.ok()) first_failure = s;
      continue;
    }
    // The first successful reply is the one the client sees. Copying a second would repeat the
    // same fields.
    if (!any_ok) {
      bson_iter_t it;
      bson_iter_init(&it, answer.get());
      while (bson_iter_next(&it)) {
        std::string_view key = bson_iter_key(&it);
        // These describe the shard's own answer, not the router's.
        if (key == "ok" || key == "$clusterTime" || key == "operationTime") continue;
        bson_append_iter(reply, bson_iter_key(&it), -1, &it);
      }
    }
    any_ok = true;
  }
  // A collection a shard never held is no failure of the cluster's drop.
  return any_ok ? Status::Ok() : first_failure;
}

Status Router::Count(const CommandRequest& req, bson_t* reply) {
  // A migration inserts at the recipient before it deletes at the donor, so a count taken in
  // between would see those documents twice. The shared lock keeps the two apart.
  std::shared_lock<std::shared_mutex> hold(migration_);
  common::BsonDoc command = ForShard(req.body);
  int64_t n = 0;
  for (Shard* shard : Targets("", nullptr)) {
    common::BsonDoc answer;
    if (Status s = Send(*shard, req.db, command.get(), &answer); !s.ok()) return s;
    bson_iter_t it;
    if (bson_iter_init_find(&it, answer.get(), "n") && BSON_ITER_HOLDS_NUMBER(&it)) n += bson_iter_as_int64(&it);
  }
  bson_append_int64(reply, "n", 1, n);
  return Status::Ok();
}

Status Router::AddShard(const CommandRequest& req, bson_t* reply) {
  std::string target = StringField(req.body, "addShard");
  std::string id = StringField(req.body, "name");
  // "set/host:port,..." as mongos takes it, or a mongodb:// URL.
  std::string url = target.rfind("mongodb://", 0) == 0 ? target : "mongodb://" + target.substr(target.find('/') + 1);
  // Held exclusively from choosing the id to adding the shard. mu_ is released while connecting,
  // so this lock is what keeps two concurrent calls from taking the same id.
  std::unique_lock<std::shared_mutex> hold(migration_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Removed shards are counted too, so a default name is not used again: if shard1 of shard0 to
    // shard2 has been removed, 2 + 1 gives "shard3", not "shard2".
    if (id.empty()) id = "shard" + std::to_string(shards_.size() + removed_.size());
    if (FindShard(id)) return Status(kIllegalOperation, "shard " + id + " already exists");
  }
  auto shard = std::make_unique<Shard>();
  if (Status s = Connect(id, url, shard.get()); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(mu_);
  shards_.push_back(std::move(shard));
  bson_append_utf8(reply, "shardAdded", 10, id.c_str(), -1);
  return Status::Ok();
}

Status Router::MoveRange(const CommandRequest& req, bson_t* reply) {
  std::string ns = StringField(req.body, "testbedMoveRange");
  std::string to = StringField(req.body, "to");
  bson_iter_t it;
  // A bound left out reaches to that end of the hash range, so a request with neither covers the
  // whole collection.
  int64_t min = std::numeric_limits<int64_t>::min(), max = std::numeric_limits<int64_t>::max();
  if (bson_iter_init_find(&it, req.body, "min")) ReadInt64(&it, &min);
  if (bson_iter_init_find(&it, req.body, "max")) ReadInt64(&it, &max);
  if (ns.find('.') == std::string::npos || min >= max)
    return Status(kBadValue, "testbedMoveRange needs ns, min < max, to");
  // Waits for the commands that hold the lock shared to finish and keeps new ones out while
  // documents and ownership change. An unknown recipient is refused by Migrate.
  std::unique_lock<std::shared_mutex> hold(migration_);
  int64_t moved = 0;
  if (Status s = Migrate(ns, min, max, to, &moved); !s.ok()) return s;
  bson_append_int64(reply, "moved", 5, moved);
  return Status::Ok();
}

// Moves the documents whose _id hash lies in [min, max) to one shard, then records the new owner.
// The caller must hold migration_ exclusively and must not hold mu_, which is taken here twice.
Status Router::Migrate(const std::string& ns, int64_t min, int64_t max, const std::string& to, int64_t* moved) {
  Shard* recipient;
  std::vector<Shard*> donors;
  {
    std::lock_guard<std::mutex> lock(mu_);
    recipient = FindShard(to);
    if (!recipient) return Status(kShardNotFound, "Shard " + to + " not found");
    // The donors are all the other shards, whatever the chunk map says, so a document in the range
    // is found wherever it lies.
    for (auto& s : shards_)
      if (s.get() != recipient) donors.push_back(s.get());
  }
  // The split is at the first dot: "a.b.c" is collection "b.c" in database "a".
  const std::string db = ns.substr(0, ns.find('.')), coll = ns.substr(ns.find('.') + 1);
  for (Shard* donor : donors) {
    common::BsonDoc find;
    bson_append_utf8(find.get(), "find", 4, coll.c_str(), -1);
    std::vector<common::BsonDoc> docs, in_range;
    // The find has no filter, so the donor's whole collection is read and the range is picked out
    // here by hash. A donor that does not know the collection has nothing to give and is no
    // failure.
    if (Status s = FindAll(*donor, db, find.get(), &docs); !s.ok() && s.code() != kNamespaceNotFound) return s;
    KeyHasher hasher(md5_.get());
    for (auto& d : docs) {
      bson_value_t id;
      int64_t hash = LookupPath(d.get(), "_id", &id) ? hasher(IndexKey(id)) : 0;
      // The upper bound is excluded, so neighbouring ranges share a bound without sharing a
      // document.
      if (hash >= min && hash < max) in_range.push_back(std::move(d));
    }
    if (in_range.empty()) continue;
    // The recipient first: a document is never missing from the cluster.
    common::BsonDoc insert;
    bson_append_utf8(insert.get(), "insert", 6, coll.c_str(), -1);
    AppendArray(insert.get(), "documents", in_range);
    bson_append_bool(insert.get(), "testbedFromMigrate", -1, true);
    common::BsonDoc answer;
    if (Status s = Send(*recipient, db, insert.get(), &answer); !s.ok()) return s;
    common::BsonDoc remove;
    bson_append_utf8(remove.get(), "delete", 6, coll.c_str(), -1);
    std::vector<common::BsonDoc> statements;
    // Each document is deleted by its exact _id, so documents of the donor outside the range are
    // not touched.
    for (auto& d : in_range) {
      common::BsonDoc st, q;
      bson_value_t id;
      LookupPath(d.get(), "_id", &id);
      bson_append_value(q.get(), "_id", 3, &id);
      bson_append_document(st.get(), "q", 1, q.get());
      bson_append_int32(st.get(), "limit", 5, 1);
      statements.push_back(std::move(st));
    }
    AppendArray(remove.get(), "deletes", statements);
    bson_append_bool(remove.get(), "testbedFromMigrate", -1, true);
    if (Status s = Send(*donor, db, remove.get(), &answer); !s.ok()) return s;
    *moved += static_cast<int64_t>(in_range.size());
  }
  // Ownership changes only after all donors are done; an error above returns with the map as it
  // was.
  std::lock_guard<std::mutex> lock(mu_);
  ChunkMap& map = Chunks(ns);
  // Split at both bounds, then give every piece inside to the recipient.
  std::string after = std::prev(map.upper_bound(max))->second;
  // The piece that holds a bound is the last one starting at or below it, so the map must have an
  // entry no higher than min. The right side is evaluated before map[min] inserts the new key,
  // otherwise the lookup would find the new, empty entry.
  map[min] = std::prev(map.upper_bound(min))->second;
  // With one piece owned by A, moving [0, 100) to B leaves A below 0, B from 0 and A again from
  // 100. A max at the top of the range has nothing after it and needs no bound.
  if (max != std::numeric_limits<int64_t>::max()) map[max] = after;
  // Pieces that lay inside the range stay as separate entries, now with the same owner. `after`
  // was copied before this loop, so the piece from max on keeps its owner.
  for (auto it = map.find(min); it != map.end() && it->first < max; ++it) it->second = to;
  return Status::Ok();
}

// Moves the leaving shard's documents to another shard, rewrites its ownership, and takes it out
// of the list, all under one exclusive hold of migration_.
Status Router::RemoveShard(const CommandRequest& req, bson_t* reply) {
  std::string id = StringField(req.body, "removeShard");
  std::unique_lock<std::shared_mutex> hold(migration_);
  Shard* leaving;
  std::string heir;
  {
    std::lock_guard<std::mutex> lock(mu_);
    leaving = FindShard(id);
    if (!leaving) return Status(kShardNotFound, "Shard " + id + " not found");
    for (auto& s : shards_)
      if (s.get() != leaving) {
        // The heir is the first other shard in the list. If none is found, the name stays empty
        // and the removal is refused before anything is moved.
        heir = s->id;
        break;
      }
    if (heir.empty()) return Status(kIllegalOperation, "Operation not allowed because it would remove the last shard");
  }
  // Every namespace the shard holds goes to the heir, its ranges with it.
  common::BsonDoc list, answer;
  bson_append_int32(list.get(), "listDatabases", 13, 1);
  if (Status s = Send(*leaving, "admin", list.get(), &answer); !s.ok()) return s;
  std::vector<std::string> namespaces;
  bson_t array;
  if (ViewArrayField(answer.get(), "databases", &array)) {
    bson_iter_t it;
    bson_iter_init(&it, &array);
    while (bson_iter_next(&it)) {
      bson_t d;
      if (!ViewIterDocument(&it, &d)) continue;
      std::string db = StringField(&d, "name");
      // These databases belong to the shard itself and are not moved.
      if (db == "local" || db == "admin" || db == "config") continue;
      common::BsonDoc colls;
      bson_append_int32(colls.get(), "listCollections", 15, 1);
      std::vector<common::BsonDoc> names;
      if (Status s = FindAll(*leaving, db, colls.get(), &names); !s.ok()) return s;
      for (auto& n : names) namespaces.push_back(db + "." + StringField(n.get(), "name"));
    }
  }
  for (const std::string& ns : namespaces) {
    // The ranges are collected first because Migrate changes this map and takes mu_ itself, which
    // a std::mutex does not allow while this thread holds it.
    std::vector<std::pair<int64_t, int64_t>> ranges;
    {
      std::lock_guard<std::mutex> lock(mu_);
      ChunkMap& map = Chunks(ns);
      for (auto it = map.begin(); it != map.end(); ++it) {
        if (it->second != id) continue;
        auto next = std::next(it);
        // A piece ends where the next begins, and the last one at the top of the range. With A
        // from the bottom, B from 0 and A from 100, removing A gives two ranges: all below 0, and
        // 100 upward.
        ranges.push_back({it->first, next == map.end() ? std::numeric_limits<int64_t>::max() : next->first});
      }
    }
    for (auto [min, max] : ranges) {
      int64_t moved = 0;
      if (Status s = Migrate(ns, min, max, heir, &moved); !s.ok()) return s;
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // The loop above covered just the collections the shard listed. Its name may also stand in
  // initial_ and in the maps of other namespaces, and must go from there before the shard leaves
  // the list.
  for (auto* map : {&initial_}) {
    for (auto& [lower, owner] : *map)
      if (owner == id) owner = heir;
  }
  for (auto& [ns, map] : chunks_)
    for (auto& [lower, owner] : map)
      if (owner == id) owner = heir;
  for (auto it = shards_.begin(); it != shards_.end(); ++it) {
    if (it->get() != leaving) continue;
    // The object is kept, not destroyed, and AddShard counts it when it makes up a name. The loop
    // must stop after the erase, which invalidates its iterator.
    removed_.push_back(std::move(*it));
    shards_.erase(it);
    break;
  }
  bson_append_utf8(reply, "msg", 3, "removeshard completed successfully", -1);
  bson_append_utf8(reply, "state", 5, "completed", -1);
  bson_append_utf8(reply, "shard", 5, id.c_str(), -1);
  return Status::Ok();
}

}  // namespace testbed::mongod
