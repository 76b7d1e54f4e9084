/*
 * Starts a testbed server for a test, gives the test libmongoc clients and raw sockets to talk to
 * it, and reads fields out of the BSON that comes back. StartServer has to run before a URI or
 * client is made, since Uri reads server_. Client stores what it opens in clients_, and
 * Collection, Command, FindAll and Fault share the front one, opening it on first use. The raw
 * path runs from Doc and OpMsg through RawSocket to OpMsgBody, whose result the same accessors
 * read.
 */
#include "tests/testbed_mongod/fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace testbed_mongod_test {

common::BsonDoc Json(const std::string& json) {
  bson_error_t error;
  bson_t* doc =
      bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &error);
  // EXPECT, because ASSERT returns without a value and so compiles only in void functions.
  EXPECT_NE(doc, nullptr) << "bad JSON in test: " << json << ": " << error.message;
  return common::BsonDoc(doc);
}

void MongodTest::SetUpTestSuite() { mongoc_init(); }

void MongodTest::StartServer(std::vector<std::string> args) {
  std::string error;
  // Assigning replaces a server started earlier in the same test but leaves clients_ alone, so a
  // test that restarts must clear clients_ first.
  server_ = testsupport::Server::StartMongod(std::move(args), &error);
  ASSERT_NE(server_, nullptr) << error;
}

std::string MongodTest::Uri(const std::string& options) const {
  std::string uri = "mongodb://" + server_->HostPort() + "/";
  if (!options.empty()) uri += "?" + options;
  return uri;
}

mongoc_client_t* MongodTest::Client(const std::string& options) {
  bson_error_t error;
  mongoc_uri_t* uri = mongoc_uri_new_with_error(Uri(options).c_str(), &error);
  EXPECT_NE(uri, nullptr) << error.message;
  if (!uri) return nullptr;
  mongoc_client_t* client = mongoc_client_new_from_uri_with_error(uri, &error);
  mongoc_uri_destroy(uri);
  EXPECT_NE(client, nullptr) << error.message;
  if (!client) return nullptr;
  // Under version 2 a server error carries the server's own code, which the tests compare.
  mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
  // The vector owns the client; the returned pointer is borrowed and dies when a test clears
  // clients_.
  clients_.emplace_back(client);
  return client;
}

common::MongoCollection MongodTest::Collection(const std::string& db, const std::string& name) {
  if (clients_.empty()) Client();
  return common::MongoCollection(mongoc_client_get_collection(clients_.front().get(), db.c_str(), name.c_str()));
}

common::BsonDoc MongodTest::Command(const std::string& db, const common::BsonDoc& command, bson_error_t* error) {
  if (clients_.empty()) Client();
  bson_error_t local;
  // Zeroed first, so that after a success the code is 0 even if the caller's struct was
  // uninitialized or reused.
  if (error) *error = bson_error_t{};
  bson_t reply;
  bool ok = mongoc_client_command_simple(clients_.front().get(), db.c_str(), command.get(), nullptr, &reply,
                                         error ? error : &local);
  if (!error) {
    EXPECT_TRUE(ok) << local.message;
  }
  return common::BsonDoc(bson_copy(&reply));
}

std::vector<common::BsonDoc> MongodTest::FindAll(const std::string& db, const std::string& name,
                                                 const common::BsonDoc& filter, const common::BsonDoc& opts) {
  if (clients_.empty()) Client();
  return FindAllWith(clients_.front().get(), db, name, filter, opts);
}

std::vector<common::BsonDoc> FindAllWith(mongoc_client_t* client, const std::string& db, const std::string& name,
                                         const common::BsonDoc& filter, const common::BsonDoc& opts) {
  common::MongoCollection coll(mongoc_client_get_collection(client, db.c_str(), name.c_str()));
  common::MongoCursor cursor(mongoc_collection_find_with_opts(coll.get(), filter.get(), opts.get(), nullptr));
  std::vector<common::BsonDoc> out;
  // The cursor owns doc and may reuse it on the next call, hence the copy.
  const bson_t* doc;
  while (mongoc_cursor_next(cursor.get(), &doc)) out.push_back(common::BsonDoc::Copy(doc));
  // next() returns false both at the end and on failure; only this check tells a full result from
  // a cut one.
  bson_error_t error;
  EXPECT_FALSE(mongoc_cursor_error(cursor.get(), &error)) << error.message;
  return out;
}

std::vector<common::BsonDoc> MongodTest::OplogAfter(uint64_t ts) {
  common::BsonDoc filter;
  bson_t gt;
  bson_append_document_begin(filter.get(), "ts", 2, &gt);
  // The mark splits into its halves: (5 << 32 | 3) becomes Timestamp(5, 3). $gt leaves out the
  // marked entry itself.
  bson_append_timestamp(&gt, "$gt", 3, static_cast<uint32_t>(ts >> 32), static_cast<uint32_t>(ts));
  bson_append_document_end(filter.get(), &gt);
  return FindAll("local", "oplog.rs", filter);
}

uint64_t MongodTest::LastOplogTimestamp() {
  auto entries = FindAll("local", "oplog.rs", common::BsonDoc(), Json(R"({"sort": {"$natural": -1}, "limit": 1})"));
  if (entries.empty()) {
    ADD_FAILURE() << "empty oplog";
    return 0;
  }
  return GetTimestamp(entries[0].get(), "ts");
}

void MongodTest::Insert(const std::string& db, const std::string& name, const std::vector<std::string>& docs) {
  auto coll = Collection(db, name);
  for (const auto& json : docs) {
    bson_error_t error;
    ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), Json(json).get(), nullptr, nullptr, &error))
        << json << ": " << error.message;
  }
}

void MongodTest::Fault(const std::string& json) {
  bson_error_t error;
  common::BsonDoc cmd = Json(json);
  if (clients_.empty()) Client();
  bson_t reply;
  bool ok = mongoc_client_command_simple(clients_.front().get(), "admin", cmd.get(), nullptr, &reply, &error);
  // Destroyed before the ASSERT, which returns on failure and would skip it.
  bson_destroy(&reply);
  ASSERT_TRUE(ok) << json << ": " << error.message;
}

namespace {

// Array elements are reached by index, as in "o.indexes.0.name". The iterator points into doc, so
// doc must outlive it.
bool Find(const bson_t* doc, const char* dotted, bson_iter_t* it) {
  bson_iter_t root;
  return bson_iter_init(&root, doc) && bson_iter_find_descendant(&root, dotted, it);
}

}  // namespace

std::string GetString(const bson_t* doc, const char* dotted) {
  bson_iter_t it;
  if (!Find(doc, dotted, &it) || !BSON_ITER_HOLDS_UTF8(&it)) {
    ADD_FAILURE() << "no string at " << dotted << " in " << common::BsonDoc::Copy(doc).ToJson();
    return "";
  }
  return bson_iter_utf8(&it, nullptr);
}

int64_t GetInt(const bson_t* doc, const char* dotted) {
  bson_iter_t it;
  if (!Find(doc, dotted, &it) || !BSON_ITER_HOLDS_NUMBER(&it)) {
    ADD_FAILURE() << "no number at " << dotted << " in " << common::BsonDoc::Copy(doc).ToJson();
    return 0;
  }
  // Int32, int64 and double all pass the check above; a double is truncated, so an "ok" of 1.0
  // reads as 1.
  return bson_iter_as_int64(&it);
}

bool Has(const bson_t* doc, const char* dotted) {
  bson_iter_t it;
  return Find(doc, dotted, &it);
}

common::BsonDoc GetDoc(const bson_t* doc, const char* dotted) {
  bson_iter_t it;
  if (!Find(doc, dotted, &it) || !(BSON_ITER_HOLDS_DOCUMENT(&it) || BSON_ITER_HOLDS_ARRAY(&it))) {
    ADD_FAILURE() << "no document at " << dotted << " in " << common::BsonDoc::Copy(doc).ToJson();
    return common::BsonDoc();
  }
  uint32_t len;
  const uint8_t* data;
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
    bson_iter_document(&it, &len, &data);
  } else {
    bson_iter_array(&it, &len, &data);
  }
  return common::BsonDoc::FromData(data, len);
}

uint64_t GetTimestamp(const bson_t* doc, const char* dotted) {
  bson_iter_t it;
  if (!Find(doc, dotted, &it) || !BSON_ITER_HOLDS_TIMESTAMP(&it)) {
    ADD_FAILURE() << "no timestamp at " << dotted;
    return 0;
  }
  uint32_t t, i;
  bson_iter_timestamp(&it, &t, &i);
  // Widened before the shift, which would be undefined on 32 bits. Timestamp(2, 5) gives
  // 8589934597, and packed values compare by seconds first, then ordinal.
  return (uint64_t(t) << 32) | i;
}

RawSocket::RawSocket(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A refused connection does not fail the test here; it only leaves connected() false.
  connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

RawSocket::~RawSocket() { close(fd_); }

void RawSocket::Send(const std::string& bytes) {
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // would kill the test process. A partial send also fails.
  ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
}

std::string RawSocket::ReadUntilQuiet(int ms) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // The timeout restarts with each chunk, so the whole call can last longer than ms. Running out
    // of time leaves closed_ unchanged.
    if (poll(&p, 1, ms) <= 0) break;
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string RawSocket::ReadMessage(int ms) {
  std::string out;
  char buf[4096];
  for (;;) {
    if (out.size() >= 4) {
      int32_t len;
      memcpy(&len, out.data(), 4);
      // The length counts the 16-byte header, so a smaller value is never accepted and reading
      // goes on until the timeout. With len 30 and 20 bytes received, the loop reads again.
      if (len >= 16 && out.size() >= static_cast<size_t>(len)) return out.substr(0, static_cast<size_t>(len));
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return "";
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return "";
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string Int32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

std::string OpMsg(uint32_t flags, const std::string& sections, int32_t request_id) {
  std::string body = Int32(static_cast<int32_t>(flags)) + sections;
  // The length covers header, flags and sections: a kind byte plus a 5-byte empty document gives
  // 16 + 4 + 1 + 5 = 26.
  return Int32(static_cast<int32_t>(16 + body.size())) + Int32(request_id) + Int32(0) + Int32(2013) + body;
}

std::string Doc(const char* json) {
  common::BsonDoc d = Json(json);
  return std::string(reinterpret_cast<const char*>(bson_get_data(d.get())), d.get()->len);
}

// Treats all bytes after the kind byte as one document. The empty string ReadMessage returns on a
// timeout becomes an empty document, so the accessors then report a missing field.
common::BsonDoc OpMsgBody(const std::string& message) {
  // header (16), flags (4), section kind (1)
  if (message.size() <= 21) return common::BsonDoc();
  return common::BsonDoc::FromData(reinterpret_cast<const uint8_t*>(message.data()) + 21, message.size() - 21);
}

}  // namespace testbed_mongod_test
