// Handshake, authentication, catalog and fault commands.
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "common/bson.h"
#include "testbed/mongod/bson_util.h"
#include "testbed/mongod/commands.h"
#include "testbed/mongod/matcher.h"
#include "testbed/mongod/transactions.h"

namespace testbed::mongod {

namespace {

// Writes {ts, t} with t fixed at 1; ts is split into its seconds (high half) and increment (low
// half).
void AppendOpTime(bson_t* doc, const char* key, uint64_t ts) {
  bson_t op;
  bson_append_document_begin(doc, key, -1, &op);
  bson_append_timestamp(&op, "ts", 2, static_cast<uint32_t>(ts >> 32), static_cast<uint32_t>(ts));
  bson_append_int64(&op, "t", 1, 1);
  bson_append_document_end(doc, &op);
}

// Serves three names: "hello" gets isWritablePrimary, both spellings of isMaster get the older
// ismaster field.
Status Hello(CommandContext& ctx, const CommandRequest& req, bson_t* reply) {
  AppendHello(ctx, req, req.name != "hello", reply);
  return Status::Ok();
}

// Adds nothing to the body; RunCommand supplies ok and the cluster time.
Status Ping(CommandContext&, const CommandRequest&, bson_t*) { return Status::Ok(); }

Status BuildInfo(CommandContext& ctx, const CommandRequest&, bson_t* reply) {
  const ServerVersion& version = *ctx.server.options.version;
  bson_append_utf8(reply, "version", 7, version.release, -1);
  bson_append_utf8(reply, "gitVersion", 10, "testbed", -1);
  bson_t arr;
  bson_append_array_begin(reply, "versionArray", 12, &arr);
  for (uint32_t i = 0; i < 4; ++i) {
    // The index stays below 4, so each key is one digit and a terminator; a longer array would
    // need this size looked at again.
    char buf[4];
    const char* key;
    size_t len = bson_uint32_to_string(i, &key, buf, sizeof buf);
    bson_append_int32(&arr, key, static_cast<int>(len), version.version_array[i]);
  }
  bson_append_array_end(reply, &arr);
  bson_append_int32(reply, "bits", 4, 64);
  bson_append_bool(reply, "debug", 5, false);
  // 16 MiB (16 * 1024 * 1024). AppendHello reports the same figure, so the two should change
  // together.
  bson_append_int32(reply, "maxBsonObjectSize", 17, 16777216);
  bson_append_array_begin(reply, "storageEngines", 14, &arr);
  bson_append_utf8(&arr, "0", 1, "ephemeralForTest", -1);
  bson_append_array_end(reply, &arr);
  return Status::Ok();
}

Status ServerStatus(CommandContext& ctx, const CommandRequest&, bson_t* reply) {
  bson_append_utf8(reply, "host", 4, ctx.server.me.data(), static_cast<int>(ctx.server.me.size()));
  bson_append_utf8(reply, "version", 7, ctx.server.options.version->release, -1);
  bson_append_utf8(reply, "process", 7, "mongod", -1);
  bson_append_int64(reply, "pid", 3, getpid());
  // Measured on the steady clock, so setting the system time does not disturb it. The cast below
  // truncates: 1.9 seconds reports as 1.
  auto up = std::chrono::steady_clock::now() - ctx.server.started;
  bson_append_int64(reply, "uptime", 6, std::chrono::duration_cast<std::chrono::seconds>(up).count());
  bson_append_date_time(reply, "localTime", 9, Store::NowMillis());
  return Status::Ok();
}

Status ConnectionStatus(CommandContext& ctx, const CommandRequest&, bson_t* reply) {
  bson_t info, users, roles;
  bson_append_document_begin(reply, "authInfo", 8, &info);
  bson_append_array_begin(&info, "authenticatedUsers", -1, &users);
  // The user's name is read through auth_user, which is null when authentication is off, so both
  // conditions are needed. Otherwise the array stays empty, and the roles array is empty in either
  // case.
  if (ctx.connection.authenticated && ctx.server.auth_user) {
    bson_t u;
    bson_append_document_begin(&users, "0", 1, &u);
    const std::string& name = ctx.server.auth_user->user();
    bson_append_utf8(&u, "user", 4, name.data(), static_cast<int>(name.size()));
    bson_append_utf8(&u, "db", 2, "admin", 5);
    bson_append_document_end(&users, &u);
  }
  bson_append_array_end(&info, &users);
  bson_append_array_begin(&info, "authenticatedUserRoles", -1, &roles);
  bson_append_array_end(&info, &roles);
  bson_append_document_end(reply, &info);
  return Status::Ok();
}

// Ending a session aborts its open transaction.
Status EndSessions(CommandContext& ctx, const CommandRequest& req, bson_t*) {
  bson_t list;
  // A missing or non-array list is accepted as nothing to do, and elements that are not documents
  // are skipped, so this command does not fail on its input.
  if (!ViewArrayField(req.body, "endSessions", &list)) return Status::Ok();
  bson_iter_t it;
  bson_iter_init(&it, &list);
  while (bson_iter_next(&it)) {
    bson_t lsid;
    if (ViewIterDocument(&it, &lsid)) ctx.store.EndSession(&lsid);
  }
  return Status::Ok();
}

Status ListDatabases(CommandContext& ctx, const CommandRequest& req, bson_t* reply) {
  if (req.db != "admin") return Status(kUnauthorized, "listDatabases may only be run against the admin database.");
  bson_iter_t it;
  // Short-circuiting matters here: the iterator is read only after the field has been found.
  bool name_only = bson_iter_init_find(&it, req.body, "nameOnly") && ReadTruth(&it);
  bson_t arr;
  bson_append_array_begin(reply, "databases", 9, &arr);
  int64_t total = 0;
  uint32_t i = 0;
  for (const auto& name : ctx.store.DatabaseNames()) {
    int64_t size = 0;
    // Stays true until a collection with records turns up, so a database whose collections are all
    // empty reports empty: true, whatever their number.
    bool empty = true;
    for (Collection* c : ctx.store.Collections(name)) {
      size += static_cast<int64_t>(c->data_bytes);
      empty &= c->records.empty();
    }
    total += size;
    // Room for the longest 32-bit index, ten digits, and its terminator.
    char buf[16];
    const char* key;
    size_t key_len = bson_uint32_to_string(i++, &key, buf, sizeof buf);
    bson_t db;
    bson_append_document_begin(&arr, key, static_cast<int>(key_len), &db);
    bson_append_utf8(&db, "name", 4, name.data(), static_cast<int>(name.size()));
    if (!name_only) {
      bson_append_int64(&db, "sizeOnDisk", 10, size);
      bson_append_bool(&db, "empty", 5, empty);
    }
    bson_append_document_end(&arr, &db);
  }
  bson_append_array_end(reply, &arr);
  if (!name_only) {
    bson_append_int64(reply, "totalSize", 9, total);
    // Integer division rounds down: a total of 1.5 MiB gives 1, and anything under 1 MiB gives 0.
    bson_append_int64(reply, "totalSizeMb", 11, total / (1024 * 1024));
  }
  return Status::Ok();
}

// Reads exactly 16 bytes from `uuid`; the key is measured by libbson because its length is passed
// as -1.
void AppendUuid(bson_t* doc, const char* key, const uint8_t* uuid) {
  bson_append_binary(doc, key, -1, BSON_SUBTYPE_UUID, uuid, 16);
}

// Builds one listCollections entry. The name-only form stops after name and type; the full form
// adds options, which stay empty unless the collection is capped, then info and the _id index.
common::BsonDoc CollectionInfo(const Collection& c, bool name_only) {
  common::BsonDoc d;
  bson_append_utf8(d.get(), "name", 4, c.name.data(), static_cast<int>(c.name.size()));
  bson_append_utf8(d.get(), "type", 4, "collection", 10);
  if (name_only) return d;
  bson_t options, info;
  bson_append_document_begin(d.get(), "options", 7, &options);
  if (c.capped) {
    bson_append_bool(&options, "capped", 6, true);
    bson_append_int64(&options, "size", 4, c.capped_size);
  }
  bson_append_document_end(d.get(), &options);
  bson_append_document_begin(d.get(), "info", 4, &info);
  bson_append_bool(&info, "readOnly", 8, false);
  AppendUuid(&info, "uuid", c.uuid);
  bson_append_document_end(d.get(), &info);
  // Looks only at the first index, so idIndex is left out for a collection that has none or whose
  // first index has another name.
  if (!c.indexes.empty() && c.indexes[0].name == "_id_")
    bson_append_document(d.get(), "idIndex", 7, c.indexes[0].description.get());
  return d;
}

// Puts every document into firstBatch and returns cursor id 0, which tells a driver that nothing
// is left to fetch. There is no splitting into batches, so the whole result has to fit in one
// reply.
void AppendCursorReply(bson_t* reply, const std::string& ns, const std::vector<common::BsonDoc>& docs) {
  bson_t cursor, batch;
  bson_append_document_begin(reply, "cursor", 6, &cursor);
  bson_append_int64(&cursor, "id", 2, 0);
  bson_append_utf8(&cursor, "ns", 2, ns.data(), static_cast<int>(ns.size()));
  bson_append_array_begin(&cursor, "firstBatch", 10, &batch);
  uint32_t i = 0;
  for (const auto& d : docs) {
    char buf[16];
    const char* key;
    size_t key_len = bson_uint32_to_string(i++, &key, buf, sizeof buf);
    bson_append_document(&batch, key, static_cast<int>(key_len), d.get());
  }
  bson_append_array_end(&cursor, &batch);
  bson_append_document_end(reply, &cursor);
}

Status ListCollections(CommandContext& ctx, const CommandRequest& req, bson_t* reply) {
  Status s = CheckDatabaseName(req.db);
  if (!s.ok()) return s;
  bson_iter_t it;
  bool name_only = bson_iter_init_find(&it, req.body, "nameOnly") && ReadTruth(&it);
  // Stays null when the request has no filter, and then every collection is listed.
  std::unique_ptr<Matcher> matcher;
  if (bson_iter_init_find(&it, req.body, "filter")) {
    bson_t filter;
    // The type is tested separately because ViewIterDocument accepts arrays as well, as
    // CommandRequest::Documents relies on.
    if (!BSON_ITER_HOLDS_DOCUMENT(&it) || !ViewIterDocument(&it, &filter))
      return Status(kTypeMismatch, "BSON field 'listCollections.filter' is the wrong type, expected type 'object'");
    s = Matcher::Compile(&filter, &matcher);
    if (!s.ok()) return s;
  }
  std::vector<common::BsonDoc> docs;
  for (Collection* c : ctx.store.Collections(req.db)) {
    // The filter is matched against the full entry even under nameOnly, so a filter on
    // options.capped still works there. The short entry is built only for collections that passed.
    common::BsonDoc full = CollectionInfo(*c, false);
    if (matcher && !matcher->Matches(full.get())) continue;
    docs.push_back(name_only ? CollectionInfo(*c, true) : std::move(full));
  }
  AppendCursorReply(reply, req.db + ".$cmd.listCollections", docs);
  return Status::Ok();
}

Status Create(CommandContext& ctx, const CommandRequest& req, bson_t*) {
  std::string name;
  Status s = CollectionName(req, &name);
  if (!s.ok()) return s;
  bson_iter_t it;
  // `size` is looked at only when capped is true; for a plain collection it is ignored and the
  // store receives 0.
  bool capped = bson_iter_init_find(&it, req.body, "capped") && ReadTruth(&it);
  int64_t size = 0;
  if (capped) {
    // A capped collection needs a positive size: a missing, non-numeric, zero or negative one is
    // refused before the store is touched.
    if (!bson_iter_init_find(&it, req.body, "size") || !ReadInt64(&it, &size) || size <= 0)
      return Status(kInvalidOptions, "the 'size' field is required when 'capped' is true");
  }
  return ctx.store.Create(req.db, name, capped, size, nullptr);
}

Status Drop(CommandContext& ctx, const CommandRequest& req, bson_t* reply) {
  std::string name;
  Status s = CollectionName(req, &name);
  if (!s.ok()) return s;
  int indexes_was = 0;
  s = ctx.store.Drop(req.db, name, &indexes_was);
  // Has to come before the general error return. For versions with drop_missing_is_ok, dropping a
  // missing collection succeeds with neither nIndexesWas nor ns in the reply; for the others the
  // NamespaceNotFound error goes to the client.
  if (s.code() == kNamespaceNotFound && ctx.server.options.version->drop_missing_is_ok) return Status::Ok();
  if (!s.ok()) return s;
  bson_append_int32(reply, "nIndexesWas", 11, indexes_was);
  std::string ns = req.db + "." + name;
  bson_append_utf8(reply, "ns", 2, ns.data(), static_cast<int>(ns.size()));
  return Status::Ok();
}

// Only a bad name makes this fail; no result of the store's drop is passed on.
Status DropDatabase(CommandContext& ctx, const CommandRequest& req, bson_t*) {
  Status s = CheckDatabaseName(req.db);
  if (!s.ok()) return s;
  ctx.store.DropDatabase(req.db);
  return Status::Ok();
}

// {renameCollection: "db.a", to: "db.b", dropTarget?}, against admin.
Status RenameCollection(CommandContext& ctx, const CommandRequest& req, bson_t*) {
  if (req.db != "admin") return Status(kUnauthorized, "renameCollection may only be run against the admin database.");
  bson_iter_t it;
  std::string_view from, to;
  if (!bson_iter_init_find(&it, req.body, "renameCollection") || !ReadString(&it, &from))
    return Status(kTypeMismatch,
                  "BSON field 'renameCollection.renameCollection' is the wrong type, expected type 'string'");
  if (!bson_iter_init_find(&it, req.body, "to") || !ReadString(&it, &to))
    return Status(kTypeMismatch,
                  "BSON field 'renameCollection.to' is missing or the wrong type, expected type 'string'");
  const bool drop_target = bson_iter_init_find(&it, req.body, "dropTarget") && ReadTruth(&it);
  // Splits at the first dot, since a database name cannot contain one: "db.a.b" is collection
  // "a.b" in database "db".
  const size_t from_dot = from.find('.'), to_dot = to.find('.');
  // Refuses a name with no dot, with nothing before it (".a") or with nothing after it ("db.").
  if (from_dot == std::string_view::npos || from_dot == 0 || from_dot + 1 == from.size())
    return Status(kInvalidNamespace, "Invalid source namespace: " + std::string(from));
  if (to_dot == std::string_view::npos || to_dot == 0 || to_dot + 1 == to.size() ||
      to.find('$') != std::string_view::npos)
    return Status(kInvalidNamespace, "Invalid target namespace: " + std::string(to));
  const std::string db(from.substr(0, from_dot));
  // Both names must share the database part, so "x.a" to "y.a" is refused here and the store needs
  // to be given only one database.
  if (to.substr(0, to_dot) != db) return Status(kIllegalOperation, "testbed-mongod renames within one database only");
  return ctx.store.Rename(db, std::string(from.substr(from_dot + 1)), std::string(to.substr(to_dot + 1)), drop_target);
}

Status CreateIndexes(CommandContext& ctx, const CommandRequest& req, bson_t* reply) {
  std::string name;
  Status s = CollectionName(req, &name);
  if (!s.ok()) return s;
  bson_t definitions;
  if (!ViewArrayField(req.body, "indexes", &definitions))
    return Status(kFailedToParse, "BSON field 'createIndexes.indexes' is missing but a required field");
  if (bson_empty(&definitions)) return Status(kBadValue, "Must specify at least one index to create");
  bson_iter_t el;
  bson_iter_init(&el, &definitions);
  // A full pass over the types before anything is created, so a malformed element cannot leave a
  // new, unwanted collection behind. It also lets the second loop ignore the result of
  // ViewIterDocument.
  while (bson_iter_next(&el))
    if (!BSON_ITER_HOLDS_DOCUMENT(&el)) return Status(kTypeMismatch, "The 'indexes' elements must be objects");
  Collection* c;
  bool created_collection = false;
  s = ctx.store.FindOrCreate(req.db, name, &c, &created_collection);
  if (!s.ok()) return s;
  // Counted after FindOrCreate, so any index a new collection starts with is already included.
  int before = static_cast<int>(c->indexes.size());
  bool any_created = false;
  bson_iter_init(&el, &definitions);
  while (bson_iter_next(&el)) {
    bson_t definition;
    ViewIterDocument(&el, &definition);
    bool created = false;
    // The first failure ends the command. Indexes made by earlier rounds of this loop are not
    // taken back here.
    s = ctx.store.CreateIndex(c, &definition, &created);
    if (!s.ok()) return s;
    any_created |= created;
  }
  bson_append_int32(reply, "numIndexesBefore", 16, before);
  bson_append_int32(reply, "numIndexesAfter", 15, static_cast<int32_t>(c->indexes.size()));
  // The note appears only if every definition was already there. With one index before and two
  // definitions, one of them existing, the counts read 1 and 2 and the note is left out.
  if (!any_created) {
    bson_append_utf8(reply, "note", 4, "all indexes already exist", -1);
  } else {
    bson_append_bool(reply, "createdCollectionAutomatically", 30, created_collection);
    bson_append_utf8(reply, "commitQuorum", 12, "votingMembers", -1);
  }
  return Status::Ok();
}

// The collection the command names, which must exist. The NamespaceNotFound
// message starts with `missing`, as the command words it.
Status ExistingCollection(CommandContext& ctx, const CommandRequest& req, const char* missing, std::string* name,
                          Collection** c) {
  // When the name itself is bad, `c` is not written at all, so callers must test the status before
  // they use it.
  Status s = CollectionName(req, name);
  if (!s.ok()) return s;
  *c = ctx.store.Find(req.db, *name);
  if (!*c) return Status(kNamespaceNotFound, missing + req.db + "." + *name);
  return Status::Ok();
}

Status ListIndexes(CommandContext& ctx, const CommandRequest& req, bson_t* reply) {
  std::string name;
  Collection* c;
  Status s = ExistingCollection(ctx, req, "ns does not exist: ", &name, &c);
  if (!s.ok()) return s;
  std::vector<common::BsonDoc> docs;
  // Cloned because `docs` owns its entries, while the originals stay with the collection.
  for (const auto& index : c->indexes) docs.push_back(index.description.Clone());
  AppendCursorReply(reply, req.db + ".$cmd.listIndexes." + name, docs);
  return Status::Ok();
}

Status DropIndexes(CommandContext& ctx, const CommandRequest& req, bson_t* reply) {
  std::string name;
  Collection* c;
  Status s = ExistingCollection(ctx, req, "ns not found ", &name, &c);
  if (!s.ok()) return s;
  // Recorded before any index goes, since the paths below return straight from the drop. If one of
  // them fails, RunCommand discards this body along with the count.
  bson_append_int32(reply, "nIndexesWas", 11, static_cast<int32_t>(c->indexes.size()));
  bson_iter_t it;
  if (!bson_iter_init_find(&it, req.body, "index"))
    return Status(kFailedToParse, "BSON field 'dropIndexes.index' is missing but a required field");
  std::string_view index_name;
  if (ReadString(&it, &index_name)) {
    if (index_name == "*") {
      // "*" removes from the back until only the first index remains: with four indexes, positions
      // 3, 2 and 1 go in that order. If a drop fails, those already done stay done.
      while (c->indexes.size() > 1) {
        s = ctx.store.DropIndex(c, c->indexes.back().name);
        if (!s.ok()) return s;
      }
      return Status::Ok();
    }
    return ctx.store.DropIndex(c, std::string(index_name));
  }
  bson_t key;
  if (!ViewIterDocument(&it, &key)) return Status(kTypeMismatch, "index must be a name or a key pattern");
  // A key pattern matches byte for byte, with the length compared first so that memcmp stays in
  // bounds. Field order and number type therefore count: {a: 1} sent as an int32 does not match an
  // index stored with a double. The loop returns right after the drop, as removing an entry could
  // invalidate its iteration.
  for (const auto& index : c->indexes) {
    const bson_t* k = index.key.get();
    if (k->len == key.len && memcmp(bson_get_data(k), bson_get_data(&key), k->len) == 0)
      return ctx.store.DropIndex(c, index.name);
  }
  return Status(kIndexNotFound, "can't find index with key: " + ShellString(&key));
}

Status SaslStart(CommandContext& ctx, const CommandRequest& req, bson_t* reply) {
  bson_iter_t it;
  std::string_view mechanism_name;
  if (!bson_iter_init_find(&it, req.body, "mechanism") || !ReadString(&it, &mechanism_name))
    return Status(kFailedToParse, "BSON field 'saslStart.mechanism' is missing but a required field");
  ScramMechanism mechanism;
  if (!ParseScramMechanism(mechanism_name, &mechanism))
    return Status(334,
                  "Received authentication for mechanism " + std::string(mechanism_name) + " which is not enabled");
  std::string payload;
  if (!bson_iter_init_find(&it, req.body, "payload")) return Status(kFailedToParse, "saslStart needs a payload");
  // The payload may arrive as binary or as a string; both end up as the same raw bytes for the
  // conversation.
  if (BSON_ITER_HOLDS_BINARY(&it)) {
    uint32_t len;
    const uint8_t* data;
    bson_iter_binary(&it, nullptr, &len, &data);
    payload.assign(reinterpret_cast<const char*>(data), len);
  } else if (std::string_view text; ReadString(&it, &text)) {
    payload = std::string(text);
  } else {
    return Status(kTypeMismatch, "saslStart payload must be binary or a string");
  }
  // With authentication off there is no user to check against, and the conversation below would be
  // given a null pointer.
  if (!ctx.server.auth_user) return Status(kAuthenticationFailed, "Authentication failed.");
  // A new start replaces whatever exchange the connection had open. The empty-step flag has to be
  // reset with it: left over from an abandoned exchange, it would make the next saslContinue
  // succeed without checking a proof.
  ctx.connection.conversation = std::make_unique<ScramConversation>(mechanism, ctx.server.auth_user.get());
  ctx.connection.conversation_db = req.db;
  ctx.connection.awaiting_empty_step = false;
  std::string server_first;
  Status s = ctx.connection.conversation->Start(payload, &server_first);
  if (!s.ok()) {
    // Dropping the conversation makes a following saslContinue answer that there is no session
    // state, instead of going on from a failed start.
    ctx.connection.conversation.reset();
    return s;
  }
  // The id is always 1, because a connection holds at most one conversation.
  bson_append_int32(reply, "conversationId", 14, 1);
  bson_append_bool(reply, "done", 4, false);
  bson_append_binary(reply, "payload", 7, BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(server_first.data()),
                     static_cast<uint32_t>(server_first.size()));
  return Status::Ok();
}

// Handles the steps after saslStart. The first call checks the client's proof; it either finishes
// at once, if the client asked to skip the empty exchange, or sets awaiting_empty_step so that the
// next call finishes. The connection counts as authenticated only once `finish` has run.
Status SaslContinue(CommandContext& ctx, const CommandRequest& req, bson_t* reply) {
  ConnectionState& conn = ctx.connection;
  if (!conn.conversation) return Status(kAuthenticationFailed, "No SASL session state found");
  bson_iter_t it;
  std::string payload;
  // A missing payload, or one of another type, is left empty and goes to Finish as such.
  if (bson_iter_init_find(&it, req.body, "payload")) {
    if (BSON_ITER_HOLDS_BINARY(&it)) {
      uint32_t len;
      const uint8_t* data;
      bson_iter_binary(&it, nullptr, &len, &data);
      payload.assign(reinterpret_cast<const char*>(data), len);
    } else if (std::string_view text; ReadString(&it, &text)) {
      payload = std::string(text);
    }
  }
  // The single way to a successful end: it writes done: true, marks the connection authenticated
  // and clears the conversation state, so a further saslContinue needs a new saslStart.
  auto finish = [&](const std::string& server_payload) {
    bson_append_int32(reply, "conversationId", 14, 1);
    bson_append_bool(reply, "done", 4, true);
    bson_append_binary(reply, "payload", 7, BSON_SUBTYPE_BINARY,
                       reinterpret_cast<const uint8_t*>(server_payload.data()),
                       static_cast<uint32_t>(server_payload.size()));
    conn.authenticated = true;
    conn.conversation.reset();
    conn.awaiting_empty_step = false;
  };
  // The proof was accepted by the previous call, so this step's payload is not examined.
  if (conn.awaiting_empty_step) {
    finish("");
    return Status::Ok();
  }
  std::string server_final;
  Status s = conn.conversation->Finish(payload, &server_final);
  // Only the one user, defined in the admin database, exists.
  if (s.ok() && conn.conversation_db != "admin") s = Status(kAuthenticationFailed, "Authentication failed.");
  // Covers both a failed proof and a conversation against another database. The conversation is
  // gone afterwards, so the client has to begin again with saslStart.
  if (!s.ok()) {
    conn.conversation.reset();
    return s;
  }
  // Drivers that ask to skip the empty exchange get done:true at once.
  bool skip_empty = false;
  bson_iter_t opts;
  if (bson_iter_init_find(&it, req.body, "options") && BSON_ITER_HOLDS_DOCUMENT(&it) && bson_iter_recurse(&it, &opts) &&
      bson_iter_find(&opts, "skipEmptyExchange"))
    skip_empty = ReadTruth(&opts);
  if (skip_empty) {
    finish(server_final);
    return Status::Ok();
  }
  // The server's final message goes out with done: false; the connection stays unauthenticated
  // until the client's next saslContinue.
  conn.awaiting_empty_step = true;
  bson_append_int32(reply, "conversationId", 14, 1);
  bson_append_bool(reply, "done", 4, false);
  bson_append_binary(reply, "payload", 7, BSON_SUBTYPE_BINARY, reinterpret_cast<const uint8_t*>(server_final.data()),
                     static_cast<uint32_t>(server_final.size()));
  return Status::Ok();
}

Status Logout(CommandContext& ctx, const CommandRequest&, bson_t*) {
  // With authentication on, RunCommand refuses this connection's later commands again, apart from
  // those allowed before login.
  ctx.connection.authenticated = false;
  return Status::Ok();
}

// testbedFault: see README.md ("Faults for tests").
Status TestbedFault(CommandContext& ctx, const CommandRequest& req, bson_t* reply) {
  if (req.db != "admin") return Status(kUnauthorized, "testbedFault may only be run against the admin database.");
  bson_iter_t it;
  std::string_view kind;
  if (!bson_iter_init_find(&it, req.body, "testbedFault") || !ReadString(&it, &kind))
    return Status(kBadValue,
                  "testbedFault needs a fault name: failCommand, closeConnections, stallReplies, "
                  "cappedPositionLost, prepareTransaction, commitPreparedTransaction, abortPreparedTransaction or "
                  "clear");
  Faults& faults = *ctx.server.faults;
  if (kind == "failCommand") {
    std::string_view command;
    if (!bson_iter_init_find(&it, req.body, "command") || !ReadString(&it, &command) || command.empty())
      return Status(kBadValue, "failCommand needs 'command', the name of the command to fail");
    // `times` defaults to one failure, while `code` has no usable default: 0 is refused below, so
    // the client must send one.
    int64_t times = 1, code = 0;
    if (bson_iter_init_find(&it, req.body, "times") && (!ReadInt64(&it, &times) || times < 0))
      return Status(kBadValue, "failCommand 'times' must be a non-negative number");
    // Checked as a 64-bit number so that the cast further down keeps its value; 4294967297 would
    // otherwise turn into code 1.
    if (!bson_iter_init_find(&it, req.body, "code") || !ReadInt64(&it, &code) || code <= 0 || code > INT32_MAX)
      return Status(kBadValue, "failCommand needs 'code', a positive error code");
    std::string message = "Failing command " + std::string(command) + " via testbedFault";
    std::string_view text;
    // An errmsg that is not a string is passed over and the default text stays.
    if (bson_iter_init_find(&it, req.body, "errmsg") && ReadString(&it, &text)) message = std::string(text);
    faults.FailCommand(std::string(command), times, static_cast<int32_t>(code), message);
  } else if (kind == "closeConnections") {
    // The other connections close now, this one right after its reply.
    ctx.server.close_connections(ctx.connection.id);
    ctx.connection.close_after_reply = true;
  } else if (kind == "stallReplies") {
    // -1 means that the client gave no count. It cannot be confused with a sent value, because
    // negative ones are refused.
    int64_t ms = 0, times = -1;
    if (!bson_iter_init_find(&it, req.body, "ms") || !ReadInt64(&it, &ms) || ms < 0)
      return Status(kBadValue, "stallReplies needs 'ms', a non-negative number of milliseconds");
    if (bson_iter_init_find(&it, req.body, "times") && (!ReadInt64(&it, &times) || times < 0))
      return Status(kBadValue, "stallReplies 'times' must be a non-negative number");
    faults.StallReplies(ms, times);
  } else if (kind == "cappedPositionLost") {
    faults.LoseNextOplogPosition();
  } else if (kind == "prepareTransaction") {
    // This fault and the next kind are given the reply to fill themselves; on failure they return
    // early, before the fault name is added.
    Status s = PrepareTransactionFault(ctx, req, reply);
    if (!s.ok()) return s;
  } else if (kind == "commitPreparedTransaction" || kind == "abortPreparedTransaction") {
    // One call serves both kinds: true commits the prepared transaction, false aborts it.
    Status s = EndPreparedTransactionFault(ctx, req, kind == "commitPreparedTransaction", reply);
    if (!s.ok()) return s;
  } else if (kind == "clear") {
    faults.Clear();
  } else {
    return Status(kBadValue, "unknown testbedFault '" + std::string(kind) + "'");
  }
  // Echoes the fault's name as confirmation; only kinds that were recognised and succeeded get
  // this far.
  bson_append_utf8(reply, "fault", 5, kind.data(), static_cast<int>(kind.size()));
  return Status::Ok();
}

// Names are matched exactly, so each alias has its own row pointing at a shared handler.
// ExecuteLocked searches this table first, so a name added here hides the same name among the read
// and write handlers. A command that must work before login also has to be listed in
// AllowedWithoutAuth.
constexpr NamedHandler kHandlers[] = {
    {"hello", Hello},
    {"isMaster", Hello},
    {"ismaster", Hello},
    {"ping", Ping},
    {"buildInfo", BuildInfo},
    {"buildinfo", BuildInfo},
    {"serverStatus", ServerStatus},
    {"connectionStatus", ConnectionStatus},
    {"endSessions", EndSessions},
    {"listDatabases", ListDatabases},
    {"listCollections", ListCollections},
    {"create", Create},
    {"drop", Drop},
    {"dropDatabase", DropDatabase},
    {"renameCollection", RenameCollection},
    {"createIndexes", CreateIndexes},
    {"listIndexes", ListIndexes},
    {"dropIndexes", DropIndexes},
    {"deleteIndexes", DropIndexes},
    {"saslStart", SaslStart},
    {"saslContinue", SaslContinue},
    {"logout", Logout},
    {"testbedFault", TestbedFault},
};

}  // namespace

// Describes a replica set with this server as its only host and its primary. The Hello handler
// uses it, and `legacy_name` changes just the name of the primary flag.
void AppendHello(CommandContext& ctx, const CommandRequest& req, bool legacy_name, bson_t* reply) {
  const std::string& me = ctx.server.me;
  int me_len = static_cast<int>(me.size());
  bson_iter_t it;
  // Sent only to a client that set helloOk in its own request.
  if (bson_iter_init_find(&it, req.body, "helloOk") && ReadTruth(&it)) bson_append_bool(reply, "helloOk", 7, true);
  bson_t hosts;
  bson_append_array_begin(reply, "hosts", 5, &hosts);
  bson_append_utf8(&hosts, "0", 1, me.data(), me_len);
  bson_append_array_end(reply, &hosts);
  const std::string& set = ctx.server.options.replset;
  bson_append_utf8(reply, "setName", 7, set.data(), static_cast<int>(set.size()));
  bson_append_int32(reply, "setVersion", 10, 1);
  if (legacy_name) {
    bson_append_bool(reply, "ismaster", 8, true);
  } else {
    bson_append_bool(reply, "isWritablePrimary", 17, true);
  }
  bson_append_bool(reply, "secondary", 9, false);
  bson_append_utf8(reply, "primary", 7, me.data(), me_len);
  bson_append_utf8(reply, "me", 2, me.data(), me_len);
  bson_oid_t election;
  // A constant id, so a client sees the same election in every reply and has no reason to suspect
  // a change of primary.
  bson_oid_init_from_string(&election, "7fffffff0000000000000001");
  bson_append_oid(reply, "electionId", 10, &election);
  // Read once, so the last write and the majority write below report the same point in time.
  uint64_t ts = ctx.store.last_ts();
  // The high half is seconds, and BSON dates are milliseconds: 1700 seconds become 1700000. The
  // increment is dropped, so the date falls on a whole second.
  int64_t write_date = int64_t(ts >> 32) * 1000;
  bson_t last_write;
  bson_append_document_begin(reply, "lastWrite", 9, &last_write);
  AppendOpTime(&last_write, "opTime", ts);
  bson_append_date_time(&last_write, "lastWriteDate", 13, write_date);
  AppendOpTime(&last_write, "majorityOpTime", ts);
  bson_append_date_time(&last_write, "majorityWriteDate", 17, write_date);
  bson_append_document_end(reply, &last_write);
  bson_append_int32(reply, "maxBsonObjectSize", 17, 16777216);
  bson_append_int32(reply, "maxMessageSizeBytes", 19, kMaxMessageSize);
  bson_append_int32(reply, "maxWriteBatchSize", 17, 100000);
  bson_append_date_time(reply, "localTime", 9, Store::NowMillis());
  bson_append_int32(reply, "logicalSessionTimeoutMinutes", 28, 30);
  // The same id that RunCommand prints as "conn" in the request log, which lets a client's view be
  // matched with the log.
  bson_append_int64(reply, "connectionId", 12, ctx.connection.id);
  bson_append_int32(reply, "minWireVersion", 14, 0);
  bson_append_int32(reply, "maxWireVersion", 14, ctx.server.options.version->max_wire_version);
  bson_append_bool(reply, "readOnly", 8, false);
  std::string_view asked;
  // Answers only when the client asks about exactly the configured user, as "admin." followed by
  // the name; for any other value the field is left out without an error. auth_user is tested
  // first because the last condition reads through it.
  if (ctx.server.auth_user && bson_iter_init_find(&it, req.body, "saslSupportedMechs") && ReadString(&it, &asked) &&
      asked == "admin." + ctx.server.auth_user->user()) {
    bson_t mechs;
    bson_append_array_begin(reply, "saslSupportedMechs", 18, &mechs);
    bson_append_utf8(&mechs, "0", 1, "SCRAM-SHA-1", -1);
    bson_append_utf8(&mechs, "1", 1, "SCRAM-SHA-256", -1);
    bson_append_array_end(reply, &mechs);
  }
}

// Null means only that this table lacks the name; ExecuteLocked then tries the read and write
// tables.
CommandHandler FindAdminHandler(std::string_view name) { return FindHandler(kHandlers, name); }

}  // namespace testbed::mongod
