/*
 * Gives each test a mongod of its own: SetUp starts the server, builds a client pool on its
 * address and pops one client, which the write helpers and admin commands share. StartTailer puts
 * a tailer on the same pool, and the receive helpers collect from its two channels up to a
 * deadline. TearDown goes in the opposite order, because the tailer borrows from the pool and the
 * pool talks to the server.
 */
#include "tests/tailer/tailer_fixture.h"

#include <mutex>

#include "common/mongoc_handles.h"
#include "tailer/oplog.h"

namespace tailer {
namespace {

std::once_flag mongoc_ready;

}  // namespace

void TailerFixture::SetUp() {
  // libmongoc wants mongoc_init once per process and before its other calls, while SetUp runs for
  // each test.
  std::call_once(mongoc_ready, [] { mongoc_init(); });
  std::string error;
  server_ = testsupport::Server::StartMongod(server_args_, &error);
  ASSERT_TRUE(server_) << error;
  std::string url = "mongodb://" + server_->HostPort() + "/?replicaSet=rs0&serverSelectionTimeoutMS=5000";
  bson_error_t parse_error;
  common::MongoUri uri(mongoc_uri_new_with_error(url.c_str(), &parse_error));
  ASSERT_TRUE(uri) << parse_error.message;
  mongoc_client_pool_t* pool = mongoc_client_pool_new(uri.get());
  ASSERT_TRUE(pool);
  pool_ = std::make_unique<common::MongocClientPool>(pool);
  writer_ = pool_->Pop();
}

void TailerFixture::TearDown() {
  tailer_.reset();  // before the pool its tasks borrow from
  // gtest runs TearDown even after an ASSERT ended SetUp early, so the client and the server may
  // still be null here. A popped client goes back before its pool is destroyed.
  if (writer_) pool_->Push(writer_);
  pool_.reset();
  if (server_) server_->Stop();
}

Options TailerFixture::ShortOptions(const char* cursor_timeout) {
  Options options;
  options.CursorTimeout = cursor_timeout;
  options.RetryWait = Ms(100);
  options.RetryWaitMax = Ms(400);
  // An unexpected fatal fails the test; a test that provokes one sets its own handler.
  options.OnFatal = [](const std::string& text) { ADD_FAILURE() << "fatal: " << text; };
  return options;
}

// The new tailer starts before the assignment destroys an old one, so a test that starts several
// resets tailer_ in between.
void TailerFixture::StartTailer(Options options) { tailer_ = Tail(*pool_, std::move(options)); }

void TailerFixture::Insert(const std::string& db, const std::string& coll, const bson_t* doc) {
  common::MongoCollection c(mongoc_client_get_collection(writer_, db.c_str(), coll.c_str()));
  bson_error_t error;
  // A failed ASSERT leaves only this helper; the calling test runs on, marked as failed.
  ASSERT_TRUE(mongoc_collection_insert_one(c.get(), doc, nullptr, nullptr, &error)) << error.message;
}

void TailerFixture::InsertId(const std::string& db, const std::string& coll, int id) {
  common::BsonDoc doc(BCON_NEW("_id", BCON_INT32(id), "n", BCON_INT32(id)));
  Insert(db, coll, doc.get());
}

void TailerFixture::UpdateSet(const std::string& db, const std::string& coll, int id, const char* field, int value) {
  common::MongoCollection c(mongoc_client_get_collection(writer_, db.c_str(), coll.c_str()));
  common::BsonDoc selector(BCON_NEW("_id", BCON_INT32(id)));
  common::BsonDoc update(BCON_NEW("$set", "{", field, BCON_INT32(value), "}"));
  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_update_one(c.get(), selector.get(), update.get(), nullptr, nullptr, &error))
      << error.message;
}

void TailerFixture::Remove(const std::string& db, const std::string& coll, int id) {
  common::MongoCollection c(mongoc_client_get_collection(writer_, db.c_str(), coll.c_str()));
  common::BsonDoc selector(BCON_NEW("_id", BCON_INT32(id)));
  bson_error_t error;
  ASSERT_TRUE(mongoc_collection_delete_one(c.get(), selector.get(), nullptr, nullptr, &error)) << error.message;
}

void TailerFixture::AdminCommand(const bson_t* command) {
  bson_error_t error;
  bson_t reply;
  bool ok = mongoc_client_command_simple(writer_, "admin", command, nullptr, &reply, &error);
  // The reply is set even when the command fails, so it is copied and destroyed before the ASSERT,
  // which could return early and leak it.
  common::BsonDoc owned = common::BsonDoc::Copy(&reply);
  bson_destroy(&reply);
  ASSERT_TRUE(ok) << error.message << " " << owned.ToJson();
}

MongoTimestamp TailerFixture::NewestOplogTimestamp() {
  Options options;
  options.OpLogDatabaseName = "local";
  options.OpLogCollectionName = "oplog.rs";
  return LastOpTimestamp(writer_, options);
}

std::vector<Op> TailerFixture::Receive(size_t count, Ms timeout) {
  std::vector<Op> ops;
  // One deadline covers the whole call, so the timeout does not start again with each operation.
  // The result can be shorter than count, and callers check its size.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (ops.size() < count) {
    std::optional<Op> op = tailer_->Ops().ReceiveUntil(deadline);
    if (!op) break;
    ops.push_back(std::move(*op));
  }
  return ops;
}

std::vector<Op> TailerFixture::Drain(Ms period) {
  std::vector<Op> ops;
  auto deadline = std::chrono::steady_clock::now() + period;
  while (std::optional<Op> op = tailer_->Ops().ReceiveUntil(deadline)) ops.push_back(std::move(*op));
  return ops;
}

std::vector<common::Status> TailerFixture::DrainErrors(Ms period) {
  std::vector<common::Status> errors;
  auto deadline = std::chrono::steady_clock::now() + period;
  while (std::optional<common::Status> error = tailer_->Errors().ReceiveUntil(deadline))
    errors.push_back(std::move(*error));
  return errors;
}

int TailerFixture::IntId(const Op& op) {
  // -1 marks a missing or non-int32 id, so Ids still returns one entry per operation, in the same
  // positions.
  if (!op.Id || op.Id->type() != BSON_TYPE_INT32) return -1;
  return op.Id->get()->value.v_int32;
}

std::vector<int> TailerFixture::Ids(const std::vector<Op>& ops) {
  std::vector<int> ids;
  for (const Op& op : ops) ids.push_back(IntId(op));
  return ids;
}

}  // namespace tailer
