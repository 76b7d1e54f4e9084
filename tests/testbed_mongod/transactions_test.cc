// Multi-document transactions: libmongoc's sessions and with_transaction
// against the server, what other sessions see before the commit, the
// applyOps entries the commit writes (one, or a partialTxn chain), write
// conflicts, the errors of misuse, and the prepared transactions tests
// write through testbedFault.
#include <functional>

#include "common/mongoc_handles.h"
#include "tests/testbed_mongod/fixture.h"

namespace testbed_mongod_test {
namespace {

using MongoSession = common::MongoClientSession;

// The tests share one pattern: write some data, note LastOplogTimestamp(), act, then compare what
// clients see (Seen) with what was logged since (OplogAfter and OpsOf). Write and Seen go through
// libmongoc, inside a transaction when given a session. Raw bypasses the driver for commands it
// would not send.
class Transactions : public MongodTest {
 protected:
  // No periodic no-ops, so every oplog entry is one a test wrote.
  void Start(std::vector<std::string> args = {}) {
    // Put in front, so that the flags a test passes come after it.
    args.insert(args.begin(), {"--noop-interval-secs", "0"});
    StartServer(std::move(args));
  }

  // A session works only with the client that started it, so the client given here must be the one
  // passed to Write and Seen along with the session.
  MongoSession Session(mongoc_client_t* client) {
    bson_error_t error;
    mongoc_client_session_t* s = mongoc_client_start_session(client, nullptr, &error);
    EXPECT_NE(s, nullptr) << error.message;
    return MongoSession(s);
  }

  // Operation options that run the operation in `session`.
  static common::BsonDoc In(mongoc_client_session_t* session) {
    common::BsonDoc opts;
    bson_error_t error;
    // Adds the session's id to the options. From it libmongoc finds the session and fills in the
    // transaction fields when it sends the operation.
    EXPECT_TRUE(mongoc_client_session_append(session, opts.get(), &error)) << error.message;
    return opts;
  }

  // The returned handle owns the collection object, so the helpers can make one per call without
  // destroying it by hand.
  static common::MongoCollection CollectionOf(mongoc_client_t* client, const char* db, const char* name) {
    return common::MongoCollection(mongoc_client_get_collection(client, db, name));
  }

  // The documents of db.name that `client` sees (in `session` when given).
  static std::vector<std::string> Seen(mongoc_client_t* client, const char* db, const char* name,
                                       mongoc_client_session_t* session = nullptr) {
    auto coll = CollectionOf(client, db, name);
    // Without a session the options stay empty and the read runs outside any transaction, even
    // when the same client has one open.
    common::BsonDoc opts = session ? In(session) : common::BsonDoc();
    common::MongoCursor cursor(
        mongoc_collection_find_with_opts(coll.get(), common::BsonDoc().get(), opts.get(), nullptr));
    // Documents come in the order the server returns them, with no sort, and callers compare whole
    // vectors. The cursor's document is only valid until the next call, hence the copy.
    std::vector<std::string> out;
    const bson_t* doc;
    while (mongoc_cursor_next(cursor.get(), &doc)) out.push_back(common::BsonDoc::Copy(doc).ToJson());
    bson_error_t error;
    // mongoc_cursor_next returns false both at the end and on failure, so without this check a
    // failed read would pass for a short or empty collection.
    EXPECT_FALSE(mongoc_cursor_error(cursor.get(), &error)) << error.message;
    return out;
  }

  // For "insert", a is the document; for "update", a is the selector and b the change; any other
  // kind deletes one document matching a. Where b isn't used callers pass null.
  static bool Write(mongoc_client_t* client, const char* db, const char* name, const char* kind, const char* a,
                    const char* b, mongoc_client_session_t* session, bson_error_t* error, bson_t* reply = nullptr) {
    auto coll = CollectionOf(client, db, name);
    common::BsonDoc opts = session ? In(session) : common::BsonDoc();
    bson_t local;
    // libmongoc initialises the reply whether or not the operation succeeds. A caller who passes
    // one must therefore destroy it after each call and must not hand in one that still holds
    // data; otherwise the local one is used and released here.
    bson_t* r = reply ? reply : &local;
    bool ok;
    std::string k = kind;
    if (k == "insert") {
      ok = mongoc_collection_insert_one(coll.get(), Json(a).get(), opts.get(), r, error);
    } else if (k == "update") {
      ok = mongoc_collection_update_one(coll.get(), Json(a).get(), Json(b).get(), opts.get(), r, error);
    } else {
      ok = mongoc_collection_delete_one(coll.get(), Json(a).get(), opts.get(), r, error);
    }
    if (!reply) bson_destroy(&local);
    return ok;
  }

  // Runs one OP_MSG command on `raw` and returns the reply's body.
  static common::BsonDoc Raw(RawSocket& raw, const std::string& json) {
    // The zero byte is the kind of the body section. The JSON must name its database in "$db", as
    // nothing adds it here.
    raw.Send(OpMsg(0, std::string(1, '\0') + Doc(json.c_str())));
    return OpMsgBody(raw.ReadMessage(5000));
  }

  // "op ns" of each inner operation of an applyOps entry.
  static std::vector<std::string> OpsOf(const bson_t* entry) {
    std::vector<std::string> out;
    bson_iter_t it, op;
    // An entry without o.applyOps gives an empty list, so a comparison with the expected
    // operations fails instead of reading something that isn't there.
    if (!bson_iter_init(&it, entry) || !bson_iter_find_descendant(&it, "o.applyOps", &op)) return out;
    bson_t list;
    uint32_t len;
    const uint8_t* data;
    bson_iter_array(&op, &len, &data);
    // list and inner are views onto the entry's own bytes: nothing is copied, nothing needs
    // destroying, and the entry must stay alive while they are in use.
    bson_init_static(&list, data, len);
    bson_iter_t el;
    bson_iter_init(&el, &list);
    while (bson_iter_next(&el)) {
      bson_iter_document(&el, &len, &data);
      bson_t inner;
      bson_init_static(&inner, data, len);
      out.push_back(GetString(&inner, "op") + " " + GetString(&inner, "ns"));
      EXPECT_FALSE(Has(&inner, "ts")) << "inner operations take the entry's ts";
    }
    return out;
  }
};

// The label is looked up in the reply's errorLabels array; a reply without one has no labels.
bool HasLabel(const bson_t* reply, const char* label) { return mongoc_error_has_label(reply, label); }

TEST_F(Transactions, WithTransactionCommitsAcrossDatabasesAsOneApplyOpsEntryHiddenUntilThen) {
  Start();
  mongoc_client_t* a = Client();
  mongoc_client_t* other = Client();
  bson_error_t error;
  // The set-up writes run outside any transaction and before the timestamp is noted, so their
  // entries don't show up in OplogAfter(before).
  ASSERT_TRUE(Write(a, "shop", "people", "insert", R"({"_id": 1, "n": 1})", nullptr, nullptr, &error));
  ASSERT_TRUE(Write(a, "shop", "orders", "insert", R"({"_id": 7})", nullptr, nullptr, &error));
  uint64_t before = LastOplogTimestamp();

  // with_transaction takes a plain function pointer, so the body can't capture anything. What it
  // needs travels through the void pointer, and new_entries wraps the fixture's OplogAfter so that
  // the body can reach it.
  struct Ctx {
    std::function<std::vector<common::BsonDoc>()> new_entries;
    mongoc_client_t* other;
    int calls = 0;
  } ctx{[this, before] { return OplogAfter(before); }, other};
  // May be run more than once by with_transaction, so calls counts the runs. Returning false ends
  // the attempt with the error the failed write left in failure.
  auto body = [](mongoc_client_session_t* s, void* p, bson_t**, bson_error_t* failure) -> bool {
    auto* c = static_cast<Ctx*>(p);
    ++c->calls;
    mongoc_client_t* client = mongoc_client_session_get_client(s);
    if (!Write(client, "shop", "people", "insert", R"({"_id": 2, "n": 2})", nullptr, s, failure) ||
        !Write(client, "shop", "people", "update", R"({"_id": 1})", R"({"$set": {"n": 10}})", s, failure) ||
        !Write(client, "shop", "orders", "delete", R"({"_id": 7})", nullptr, s, failure) ||
        !Write(client, "audit", "log", "insert", R"({"_id": "x"})", nullptr, s, failure))
      return false;
    // The transaction reads its own writes; nobody else sees them yet.
    EXPECT_EQ(Seen(client, "shop", "people", s),
              (std::vector<std::string>{R"({ "_id" : 1, "n" : 10 })", R"({ "_id" : 2, "n" : 2 })"}));
    // The other client still reads the state from before the transaction: n is 1, the order is
    // there and the log is empty.
    EXPECT_EQ(Seen(c->other, "shop", "people"), std::vector<std::string>{R"({ "_id" : 1, "n" : 1 })"});
    EXPECT_EQ(Seen(c->other, "shop", "orders"), std::vector<std::string>{R"({ "_id" : 7 })"});
    EXPECT_TRUE(Seen(c->other, "audit", "log").empty());
    EXPECT_TRUE(c->new_entries().empty());
    return true;
  };
  MongoSession session = Session(a);
  bson_t reply;
  bool ok = mongoc_client_session_with_transaction(session.get(), body, nullptr, &ctx, &reply, &error);
  bson_destroy(&reply);
  ASSERT_TRUE(ok) << error.message;
  // Nothing competes for these documents, so one run must be enough.
  EXPECT_EQ(ctx.calls, 1);

  EXPECT_EQ(Seen(other, "shop", "people"),
            (std::vector<std::string>{R"({ "_id" : 1, "n" : 10 })", R"({ "_id" : 2, "n" : 2 })"}));
  EXPECT_TRUE(Seen(other, "shop", "orders").empty());
  EXPECT_EQ(Seen(other, "audit", "log"), std::vector<std::string>{R"({ "_id" : "x" })"});

  auto entries = OplogAfter(before);
  ASSERT_EQ(entries.size(), 1u);
  const bson_t* e = entries[0].get();
  EXPECT_EQ(GetString(e, "op"), "c");
  EXPECT_EQ(GetString(e, "ns"), "admin.$cmd");
  // Four writes give five operations: audit.log did not exist, so its creation is logged as a
  // command just before the first insert into it. The order is the order of the writes.
  EXPECT_EQ(OpsOf(e), (std::vector<std::string>{"i shop.people", "u shop.people", "d shop.orders", "c audit.$cmd",
                                                "i audit.log"}));
  EXPECT_TRUE(Has(e, "lsid.id"));
  EXPECT_TRUE(Has(e, "lsid.uid"));
  EXPECT_TRUE(Has(e, "txnNumber"));
  // A zero timestamp with term -1 means that no earlier entry belongs to this transaction.
  EXPECT_EQ(GetTimestamp(e, "prevOpTime.ts"), 0u);
  EXPECT_EQ(GetInt(e, "prevOpTime.t"), -1);
  // The partialTxn and count fields belong to chains of several entries, and this transaction fits
  // into one.
  EXPECT_FALSE(Has(e, "o.partialTxn"));
  EXPECT_FALSE(Has(e, "o.count"));
  EXPECT_FALSE(Has(e, "stmtId"));
  // Index 1 is the update, logged as a version 2 diff in which u holds the fields set to new
  // values. Index 3, below, is the creation of the collection.
  EXPECT_EQ(GetInt(e, "o.applyOps.1.o.$v"), 2);
  EXPECT_EQ(GetInt(e, "o.applyOps.1.o.diff.u.n"), 10);
  EXPECT_EQ(GetString(e, "o.applyOps.3.o.create"), "log");
}

TEST_F(Transactions, AbortedTransactionWritesNothingAndLeavesTheDataAsItWas) {
  Start();
  mongoc_client_t* a = Client();
  bson_error_t error;
  ASSERT_TRUE(Write(a, "shop", "people", "insert", R"({"_id": 1, "n": 1})", nullptr, nullptr, &error));
  uint64_t before = LastOplogTimestamp();
  MongoSession s = Session(a);
  ASSERT_TRUE(mongoc_client_session_start_transaction(s.get(), nullptr, &error)) << error.message;
  ASSERT_TRUE(Write(a, "shop", "people", "insert", R"({"_id": 2})", nullptr, s.get(), &error)) << error.message;
  ASSERT_TRUE(Write(a, "shop", "people", "update", R"({"_id": 1})", R"({"$set": {"n": 5}})", s.get(), &error));
  // Deletes the document that the step before updated, so the transaction has to work on its own
  // pending state and the abort has to undo both changes to it.
  ASSERT_TRUE(Write(a, "shop", "people", "delete", R"({"_id": 1})", nullptr, s.get(), &error));
  ASSERT_TRUE(Write(a, "fresh", "made", "insert", R"({"_id": 3})", nullptr, s.get(), &error));
  ASSERT_TRUE(mongoc_client_session_abort_transaction(s.get(), &error)) << error.message;

  // The abort leaves no trace in the oplog: neither the writes nor an abort entry.
  EXPECT_TRUE(OplogAfter(before).empty());
  EXPECT_EQ(Seen(a, "shop", "people"), std::vector<std::string>{R"({ "_id" : 1, "n" : 1 })"});
  EXPECT_TRUE(Seen(a, "fresh", "made").empty());
  // The session goes on with a transaction that commits.
  ASSERT_TRUE(mongoc_client_session_start_transaction(s.get(), nullptr, &error)) << error.message;
  // The same _id as in the aborted transaction: had that insert left anything behind, this one
  // would fail as a duplicate.
  ASSERT_TRUE(Write(a, "shop", "people", "insert", R"({"_id": 2})", nullptr, s.get(), &error)) << error.message;
  bson_t reply;
  ASSERT_TRUE(mongoc_client_session_commit_transaction(s.get(), &reply, &error)) << error.message;
  bson_destroy(&reply);
  auto entries = OplogAfter(before);
  // Still counted from before the aborted transaction, so the single entry also shows that nothing
  // of it was logged late.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(OpsOf(entries[0].get()), std::vector<std::string>{"i shop.people"});
}

TEST_F(Transactions, ConflictingTransactionsAnswerWriteConflictAndPlainWritesWin) {
  Start();
  mongoc_client_t* a = Client();
  mongoc_client_t* b = Client();
  bson_error_t error;
  ASSERT_TRUE(Write(a, "shop", "people", "insert", R"({"_id": 1, "n": 1})", nullptr, nullptr, &error));

  // Two open transactions on one document: the second writer conflicts and
  // its transaction is over.
  MongoSession first = Session(a), second = Session(b);
  ASSERT_TRUE(mongoc_client_session_start_transaction(first.get(), nullptr, &error));
  ASSERT_TRUE(mongoc_client_session_start_transaction(second.get(), nullptr, &error));
  // From here on the first transaction holds document 1, so the second one's update has to fail at
  // once and not wait.
  ASSERT_TRUE(Write(a, "shop", "people", "update", R"({"_id": 1})", R"({"$set": {"n": 2}})", first.get(), &error));
  bson_t reply;
  EXPECT_FALSE(
      Write(b, "shop", "people", "update", R"({"_id": 1})", R"({"$set": {"n": 3}})", second.get(), &error, &reply));
  EXPECT_EQ(error.code, 112u) << error.message;
  // This label tells a driver that running the whole transaction again may succeed.
  EXPECT_TRUE(HasLabel(&reply, "TransientTransactionError")) << common::BsonDoc::Copy(&reply).ToJson();
  bson_destroy(&reply);
  EXPECT_FALSE(mongoc_client_session_commit_transaction(second.get(), &reply, &error));
  // The conflict already ended the second transaction on the server, so there is nothing left to
  // commit. The reply is initialised on this failure as well, so it is destroyed before its next
  // use.
  EXPECT_EQ(error.code, 251u) << error.message;
  bson_destroy(&reply);
  ASSERT_TRUE(mongoc_client_session_commit_transaction(first.get(), &reply, &error)) << error.message;
  bson_destroy(&reply);
  // Only the first writer's value, 2, has arrived; the 3 was never applied.
  EXPECT_EQ(Seen(b, "shop", "people"), std::vector<std::string>{R"({ "_id" : 1, "n" : 2 })"});

  // A plain write to a document an open transaction holds goes through at
  // once; with_transaction then runs its body again and commits over it.
  uint64_t before = LastOplogTimestamp();
  struct Ctx {
    mongoc_client_t* plain;
    int calls = 0;
  } ctx{b};
  auto body = [](mongoc_client_session_t* s, void* p, bson_t**, bson_error_t* failure) -> bool {
    auto* c = static_cast<Ctx*>(p);
    mongoc_client_t* client = mongoc_client_session_get_client(s);
    if (!Write(client, "shop", "people", "update", R"({"_id": 1})", R"({"$inc": {"n": 100}})", s, failure))
      return false;
    // Only the first run makes the competing write. Doing it in every run would spoil each commit
    // in turn, and with_transaction would keep starting over.
    if (c->calls++ == 0) {
      bson_error_t plain_error;
      // Sent without a session through the other client while the transaction holds its change to
      // the same document. It must succeed, and the transaction is the one that has to give way.
      EXPECT_TRUE(
          Write(c->plain, "shop", "people", "update", R"({"_id": 1})", R"({"$set": {"n": 50}})", nullptr, &plain_error))
          << plain_error.message;
    }
    return true;
  };
  MongoSession third = Session(a);
  ASSERT_TRUE(mongoc_client_session_with_transaction(third.get(), body, nullptr, &ctx, &reply, &error))
      << error.message;
  bson_destroy(&reply);
  EXPECT_EQ(ctx.calls, 2);
  // The plain write set 50 and the second run added 100. The first run's result, 2 + 100 = 102,
  // must leave no trace.
  EXPECT_EQ(Seen(b, "shop", "people"), std::vector<std::string>{R"({ "_id" : 1, "n" : 150 })"});
  auto entries = OplogAfter(before);
  // One entry for the plain update and one for the transaction that committed; the run that lost
  // logs nothing.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(GetString(entries[0].get(), "op"), "u");
  EXPECT_EQ(OpsOf(entries[1].get()), std::vector<std::string>{"u shop.people"});
}

TEST_F(Transactions, MisuseGetsTheServersErrors) {
  Start();
  RawSocket raw(server_->port());
  ASSERT_TRUE(raw.connected());
  // All steps use this one session id, so what a step gets depends on the transaction the steps
  // before it left behind.
  const std::string lsid = R"("lsid": {"id": {"$binary": {"base64": "AAECAwQFBgcICQoLDA0ODw==", "subType": "04"}}})";
  // The order matters. Transaction 3 survives a commit sent to the wrong database and an attempt
  // to go on with an unstarted 4, but not the count. Transaction 5 can insert _id 1 again because
  // 3 was discarded, and 4 is by then older than the session's current number. Once 5 is
  // committed, a repeated commit is accepted and an abort is refused.
  struct Step {
    std::string command;  // without lsid and the closing brace
    int code;             // 0: ok
    bool transient;
  } steps[] = {
      {R"({"commitTransaction": 1, "txnNumber": 1, "autocommit": false, "$db": "admin")", 251, true},
      {R"({"abortTransaction": 1, "txnNumber": 1, "autocommit": false, "$db": "admin")", 251, true},
      {R"({"insert": "c", "documents": [{"_id": 1}], "txnNumber": 2, "autocommit": true, "$db": "t")", 72, false},
      {R"({"insert": "c", "documents": [{"_id": 1}], "txnNumber": 3, "startTransaction": true, "autocommit": false,
           "$db": "t")",
       0, false},
      {R"({"commitTransaction": 1, "txnNumber": 3, "autocommit": false, "$db": "t")", 13, false},
      {R"({"insert": "c", "documents": [{"_id": 2}], "txnNumber": 4, "autocommit": false, "$db": "t")", 251, true},
      {R"({"count": "c", "txnNumber": 3, "autocommit": false, "$db": "t")", 263, false},
      // The count ended the transaction.
      {R"({"commitTransaction": 1, "txnNumber": 3, "autocommit": false, "$db": "admin")", 251, true},
      {R"({"insert": "c", "documents": [{"_id": 1}], "txnNumber": 5, "startTransaction": true, "autocommit": false,
           "$db": "t")",
       0, false},
      {R"({"find": "c", "txnNumber": 4, "autocommit": false, "$db": "t")", 225, false},
      {R"({"commitTransaction": 1, "txnNumber": 5, "autocommit": false, "$db": "admin")", 0, false},
      // Drivers send a commit again when its answer was lost.
      {R"({"commitTransaction": 1, "txnNumber": 5, "autocommit": false, "$db": "admin")", 0, false},
      {R"({"abortTransaction": 1, "txnNumber": 5, "autocommit": false, "$db": "admin")", 256, false},
  };
  for (const auto& step : steps) {
    // Completes the command: the step's text stops before the closing brace so that the session id
    // can be added.
    std::string command = step.command + ", " + lsid + "}";
    common::BsonDoc reply = Raw(raw, command);
    SCOPED_TRACE(command + " -> " + reply.ToJson());
    if (step.code == 0) {
      EXPECT_EQ(GetInt(reply.get(), "ok"), 1);
    } else {
      EXPECT_EQ(GetInt(reply.get(), "ok"), 0);
      EXPECT_EQ(GetInt(reply.get(), "code"), step.code);
    }
    // Checked on every step, so successful replies and errors that a rerun can't cure must come
    // without the label.
    EXPECT_EQ(HasLabel(reply.get(), "TransientTransactionError"), step.transient);
  }
  // Only the committed transaction reached the data and the oplog.
  EXPECT_EQ(FindAll("t", "c", common::BsonDoc()).size(), 1u);
}

TEST_F(Transactions, LargeTransactionsAreChainsOfPartialEntriesEndingWithTheCount) {
  // Under 100 bytes an operation: a 400-byte limit takes a few of them.
  Start({"--transaction-entry-limit-bytes", "400"});
  mongoc_client_t* a = Client();
  bson_error_t error;
  // Creates the collection ahead of the transaction. Otherwise the chain would also hold a create
  // operation, and the total would not be the 30 inserts.
  ASSERT_TRUE(Write(a, "t", "c", "insert", R"({"_id": 0})", nullptr, nullptr, &error));
  uint64_t before = LastOplogTimestamp();
  MongoSession s = Session(a);
  ASSERT_TRUE(mongoc_client_session_start_transaction(s.get(), nullptr, &error));
  constexpr int kOps = 30;
  for (int i = 1; i <= kOps; ++i) {
    std::string doc = R"({"_id": )" + std::to_string(i) + "}";
    ASSERT_TRUE(Write(a, "t", "c", "insert", doc.c_str(), nullptr, s.get(), &error)) << error.message;
  }
  bson_t reply;
  ASSERT_TRUE(mongoc_client_session_commit_transaction(s.get(), &reply, &error)) << error.message;
  bson_destroy(&reply);

  auto entries = OplogAfter(before);
  // At least a first, a middle and a last entry, so that the loop meets each position in a chain.
  ASSERT_GE(entries.size(), 3u);
  size_t total = 0;
  uint64_t prev = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const bson_t* e = entries[i].get();
    SCOPED_TRACE(i);
    bool last = i + 1 == entries.size();
    EXPECT_EQ(Has(e, "o.partialTxn"), !last);
    EXPECT_EQ(Has(e, "o.count"), last);
    // Each entry names the one before it. prev starts at 0, which is what the first entry must
    // carry; after that it is the timestamp of the entry just checked.
    EXPECT_EQ(GetTimestamp(e, "prevOpTime.ts"), prev);
    EXPECT_EQ(GetInt(e, "prevOpTime.t"), prev ? 1 : -1);
    EXPECT_EQ(GetInt(e, "txnNumber"), GetInt(entries[0].get(), "txnNumber"));
    EXPECT_EQ(GetDoc(e, "lsid").ToJson(), GetDoc(entries[0].get(), "lsid").ToJson());
    size_t ops = OpsOf(e).size();
    EXPECT_GE(ops, 1u);
    // Each entry's array is as full as the limit lets it be.
    uint32_t array = GetDoc(e, "o.applyOps").get()->len;
    EXPECT_LE(array, 400u);
    if (!last) {
      // The next operation would not have fitted. As an array element it takes its own length plus
      // a type byte, an index of one or two digits and a zero, so at most 4 bytes more. Its length
      // added to the array must therefore exceed 400 - 4 = 396, or the entry was closed too early.
      EXPECT_GT(array + GetDoc(entries[i + 1].get(), "o.applyOps.0").get()->len, 400u - 4);
    }
    total += ops;
    prev = GetTimestamp(e, "ts");
  }
  EXPECT_EQ(total, static_cast<size_t>(kOps));
  // The count covers the whole chain, not just the operations in the last entry.
  EXPECT_EQ(GetInt(entries.back().get(), "o.count"), kOps);
  EXPECT_EQ(GetInt(entries.front().get(), "o.applyOps.0.o._id"), 1);

  // A prepared transaction's chain ends with the prepare entry, which the
  // commit names.
  before = LastOplogTimestamp();
  std::string ops;
  for (int i = 100; i < 110; ++i)
    ops += std::string(ops.empty() ? "" : ",") + R"({"op": "i", "ns": "t.c", "o": {"_id": )" + std::to_string(i) + "}}";
  // The reply carries the transaction number, which is the only handle the commit below needs.
  common::BsonDoc prepared =
      Command("admin", Json(R"({"testbedFault": "prepareTransaction", "operations": [)" + ops + "]}"));
  Command("admin", Json(R"({"testbedFault": "commitPreparedTransaction", "txnNumber": )" +
                        std::to_string(GetInt(prepared.get(), "txnNumber")) + "}"));
  entries = OplogAfter(before);
  // At least one partial entry, then the prepare and the commit, so the prepare is the last but
  // one.
  ASSERT_GE(entries.size(), 3u);
  const bson_t* prepare = entries[entries.size() - 2].get();
  EXPECT_TRUE(Has(entries[0].get(), "o.partialTxn"));
  EXPECT_FALSE(Has(prepare, "o.partialTxn"));
  EXPECT_TRUE(Has(prepare, "o.prepare"));
  EXPECT_EQ(GetInt(prepare, "o.count"), 10);
  EXPECT_EQ(GetTimestamp(entries.back().get(), "prevOpTime.ts"), GetTimestamp(prepare, "ts"));
  EXPECT_TRUE(Has(entries.back().get(), "o.commitTransaction"));
  // One document from the start, 30 from the first transaction and 10 from the prepared one: 41.
  EXPECT_EQ(FindAll("t", "c", common::BsonDoc()).size(), static_cast<size_t>(kOps + 11));
}

TEST_F(Transactions, PreparedTransactionsCommitOrAbortLaterWithOtherWritesBetween) {
  Start();
  mongoc_client_t* a = Client();
  bson_error_t error;
  ASSERT_TRUE(Write(a, "shop", "people", "insert", R"({"_id": 1, "n": 1})", nullptr, nullptr, &error));
  ASSERT_TRUE(Write(a, "shop", "people", "insert", R"({"_id": 2})", nullptr, nullptr, &error));
  // Both cases start from documents 1 and 2 and run the same steps; only the ending differs.
  // Document 4 is in both results because a plain write adds it while the transaction is prepared.
  struct Case {
    bool commit;
    std::vector<std::string> after;  // shop.people once the transaction is over
  } cases[] = {
      {true, {R"({ "_id" : 1, "n" : 9 })", R"({ "_id" : 3 })", R"({ "_id" : 4 })"}},
      {false, {R"({ "_id" : 1, "n" : 1 })", R"({ "_id" : 2 })", R"({ "_id" : 4 })"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.commit ? "commit" : "abort");
    uint64_t before = LastOplogTimestamp();
    // Touches one document in each way: changes 1, deletes 2 and inserts 3, so the result shows
    // whether each kind was applied or dropped.
    common::BsonDoc prepared = Command("admin", Json(R"({"testbedFault": "prepareTransaction", "operations": [
        {"op": "u", "ns": "shop.people", "o2": {"_id": 1}, "o": {"n": 9}},
        {"op": "d", "ns": "shop.people", "o": {"_id": 2}},
        {"op": "i", "ns": "shop.people", "o": {"_id": 3}}]})"));
    int64_t txn = GetInt(prepared.get(), "txnNumber");
    // Prepared: invisible, held against other writers, and others write on.
    EXPECT_EQ(Seen(a, "shop", "people").size(), 2u);
    bson_t reply;
    // Unlike a transaction that is merely open, which loses to a plain write, a prepared one keeps
    // its documents: the plain delete is the one refused.
    EXPECT_FALSE(Write(a, "shop", "people", "delete", R"({"_id": 2})", nullptr, nullptr, &error, &reply));
    EXPECT_EQ(error.code, 112u) << error.message;
    bson_destroy(&reply);
    // Document 4 is no part of the transaction, so this write goes through, and its entry falls
    // between the prepare and the end.
    ASSERT_TRUE(Write(a, "shop", "people", "insert", R"({"_id": 4})", nullptr, nullptr, &error)) << error.message;
    // Puts together "commitPreparedTransaction" or "abortPreparedTransaction" with the number the
    // prepare returned.
    std::string end = std::string(R"({"testbedFault": ")") + (c.commit ? "commit" : "abort") +
                      R"(PreparedTransaction", "txnNumber": )" + std::to_string(txn) + "}";
    Command("admin", Json(end));
    EXPECT_EQ(Seen(a, "shop", "people"), c.after);

    auto entries = OplogAfter(before);
    // The prepare, the insert of document 4 and the commit or abort. The refused delete must not
    // have logged anything.
    ASSERT_EQ(entries.size(), 3u);
    const bson_t* prepare = entries[0].get();
    EXPECT_EQ(OpsOf(prepare), (std::vector<std::string>{"u shop.people", "d shop.people", "i shop.people"}));
    EXPECT_TRUE(Has(prepare, "o.prepare"));
    EXPECT_EQ(GetTimestamp(prepare, "ts"), GetTimestamp(prepared.get(), "prepareTimestamp"));
    EXPECT_EQ(GetString(entries[1].get(), "op"), "i");
    const bson_t* finish = entries[2].get();
    EXPECT_EQ(GetString(finish, "ns"), "admin.$cmd");
    EXPECT_EQ(Has(finish, "o.commitTransaction"), c.commit);
    EXPECT_EQ(Has(finish, "o.commitTimestamp"), c.commit);
    EXPECT_EQ(Has(finish, "o.abortTransaction"), !c.commit);
    // The end is tied to its prepare three ways: by prevOpTime, by the transaction number and by
    // the session id.
    EXPECT_EQ(GetTimestamp(finish, "prevOpTime.ts"), GetTimestamp(prepare, "ts"));
    EXPECT_EQ(GetInt(finish, "txnNumber"), txn);
    EXPECT_EQ(GetDoc(finish, "lsid").ToJson(), GetDoc(prepare, "lsid").ToJson());
    // Reset for the next case.
    Command("shop", Json(R"({"delete": "people", "deletes": [{"q": {}, "limit": 0}]})"));
    // Brings back the two starting documents. The next case notes its timestamp afterwards, so
    // these entries are not counted in it.
    ASSERT_TRUE(Write(a, "shop", "people", "insert", R"({"_id": 1, "n": 1})", nullptr, nullptr, &error));
    ASSERT_TRUE(Write(a, "shop", "people", "insert", R"({"_id": 2})", nullptr, nullptr, &error));
  }
  // A transaction that is not prepared cannot be ended this way.
  Command("admin", Json(R"({"testbedFault": "commitPreparedTransaction", "txnNumber": 99})"), &error);
  EXPECT_EQ(error.code, 2u);
}

}  // namespace
}  // namespace testbed_mongod_test
