// TTL expiry, GridFS through both libmongoc APIs, SCRAM authentication, TLS
// and the testbedFault switches.
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/testbed_mongod/fixture.h"

namespace testbed_mongod_test {
namespace {

using Features = MongodTest;

// Unix time in milliseconds, the unit of BSON dates, so results go into BSON_APPEND_DATE_TIME
// unconverted. The cast comes before the multiplication to keep it in 64 bits.
int64_t NowMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

TEST_F(Features, TtlMonitorDeletesExpiredDocumentsOnly) {
  StartServer({"--ttl-monitor-sleep-secs", "0.1", "--noop-interval-secs", "0"});
  auto coll = Collection("quorvelle", "cluster");
  Command(
      "quorvelle",
      Json(
          R"({"createIndexes": "cluster", "indexes": [{"key": {"expireAt": 1}, "name": "expireAt_1", "expireAfterSeconds": 30}]})"));
  // One clock reading serves all four documents. With 30 seconds to live, "old" at -31000 ms is
  // one second overdue, while "fresh" at -1000 ms has 29 seconds left, far more than the wait
  // below normally takes.
  int64_t now = NowMs();
  struct Doc {
    const char* id;
    int64_t offset_ms;  // from now; 0 with no date at all
    bool in_array;
    bool expires;
  } docs[] = {
      {"old", -31000, false, true},
      {"fresh", -1000, false, false},
      {"old-in-array", -60000, true, true},
      {"no-date", 0, false, false},
  };
  for (const auto& d : docs) {
    common::BsonDoc doc;
    BSON_APPEND_UTF8(doc.get(), "_id", d.id);
    // For an array of dates the earliest one counts: the first element lies an hour ahead, but the
    // second is 60 seconds past, so the document must go.
    if (d.offset_ms && d.in_array) {
      bson_t arr;
      BSON_APPEND_ARRAY_BEGIN(doc.get(), "expireAt", &arr);
      BSON_APPEND_DATE_TIME(&arr, "0", now + 3600000);
      BSON_APPEND_DATE_TIME(&arr, "1", now + d.offset_ms);
      bson_append_array_end(doc.get(), &arr);
    } else if (d.offset_ms) {
      BSON_APPEND_DATE_TIME(doc.get(), "expireAt", now + d.offset_ms);
    } else {
      BSON_APPEND_UTF8(doc.get(), "expireAt", "not a date");
    }
    ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, nullptr));
  }
  uint64_t before = LastOplogTimestamp();
  std::vector<common::BsonDoc> left;
  // Polls for about 5 seconds (250 times 20 ms) and stops as soon as two documents are left.
  for (int i = 0; i < 250; ++i) {
    left = FindAll("quorvelle", "cluster", common::BsonDoc());
    if (left.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(left.size(), 2u);
  // The checks by position expect insertion order, with "fresh" ahead of "no-date".
  EXPECT_EQ(GetString(left[0].get(), "_id"), "fresh");
  EXPECT_EQ(GetString(left[1].get(), "_id"), "no-date");
  int deletes = 0;
  // The deletions must reach the oplog as "d" entries, one for each of the two expired documents.
  for (const auto& e : OplogAfter(before)) deletes += GetString(e.get(), "op") == "d";
  EXPECT_EQ(deletes, 2);
}

// Test bytes that start 7, 38, 69 and repeat only every 256 bytes, because 31 is odd. Longer
// strings therefore hold every byte value, zero included, and would expose code that treats
// content as text.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xff);
  return s;
}

// 10000 bytes in chunks of 4096 give 4096, 4096 and 1808 bytes, which is why three documents are
// expected in fs.chunks at the end.
TEST_F(Features, LegacyGridFsRoundTrip) {
  StartServer();
  bson_error_t error;
  mongoc_gridfs_t* gridfs = mongoc_client_get_gridfs(Client(), "media", "fs", &error);
  ASSERT_NE(gridfs, nullptr) << error.message;
  std::string content = Pattern(10000);
  mongoc_gridfs_file_opt_t opt = {};
  opt.filename = "notes.txt";
  opt.chunk_size = 4096;  // three chunks, the last one short
  mongoc_gridfs_file_t* file = mongoc_gridfs_create_file(gridfs, &opt);
  mongoc_iovec_t iov;
  iov.iov_base = content.data();
  iov.iov_len = content.size();
  ASSERT_EQ(mongoc_gridfs_file_writev(file, &iov, 1, 0), ssize_t(content.size()));
  // The comma expression fetches the file's error first and then streams its message; it runs only
  // when the assertion fails.
  ASSERT_TRUE(mongoc_gridfs_file_save(file)) << (mongoc_gridfs_file_error(file, &error), error.message);
  // The id returned by the file belongs to the file, so it is copied before the file is destroyed.
  // The copy needs its own bson_value_destroy.
  bson_value_t id;
  bson_value_copy(mongoc_gridfs_file_get_id(file), &id);
  mongoc_gridfs_file_destroy(file);

  common::BsonDoc filter;
  BSON_APPEND_VALUE(filter.get(), "_id", &id);
  file = mongoc_gridfs_find_one_with_opts(gridfs, filter.get(), nullptr, &error);
  ASSERT_NE(file, nullptr) << error.message;
  EXPECT_EQ(mongoc_gridfs_file_get_length(file), int64_t(content.size()));
  EXPECT_STREQ(mongoc_gridfs_file_get_filename(file), "notes.txt");
  // Ten bytes more than the file holds, so a read that runs past the end shows up as a wrong
  // count. The spare bytes are cut off before the comparison.
  std::string read(content.size() + 10, '\0');
  iov.iov_base = read.data();
  iov.iov_len = read.size();
  ssize_t n = mongoc_gridfs_file_readv(file, &iov, 1, content.size(), 0);
  ASSERT_EQ(n, ssize_t(content.size())) << (mongoc_gridfs_file_error(file, &error), error.message);
  read.resize(static_cast<size_t>(n));
  EXPECT_TRUE(read == content);
  // Reading from the middle asks for chunks from n >= 1 onwards.
  ASSERT_EQ(mongoc_gridfs_file_seek(file, 5000, SEEK_SET), 0);
  // Offset 5000 is 904 bytes into the second chunk, and the 100 bytes wanted end well before the
  // third.
  std::string tail(100, '\0');
  iov.iov_base = tail.data();
  iov.iov_len = tail.size();
  ASSERT_EQ(mongoc_gridfs_file_readv(file, &iov, 1, tail.size(), 0), 100);
  EXPECT_TRUE(tail == content.substr(5000, 100));
  mongoc_gridfs_file_destroy(file);

  // Entry 1 of the batch is the second index, after the one on _id.
  common::BsonDoc indexes = Command("media", Json(R"({"listIndexes": "fs.chunks", "cursor": {}})"));
  EXPECT_EQ(GetString(indexes.get(), "cursor.firstBatch.1.name"), "files_id_1_n_1");
  EXPECT_EQ(FindAll("media", "fs.chunks", common::BsonDoc()).size(), 3u);
  bson_value_destroy(&id);
  mongoc_gridfs_destroy(gridfs);
}

// Uploads 2500 bytes in chunks of 1000, so the last chunk holds 500, then finds the file again by
// the id that the upload stream filled in.
TEST_F(Features, GridFsBucketRoundTrip) {
  StartServer();
  bson_error_t error;
  common::MongoDatabase db(mongoc_client_get_database(Client(), "media"));
  mongoc_gridfs_bucket_t* bucket =
      mongoc_gridfs_bucket_new(db.get(), Json(R"({"chunkSizeBytes": 1000})").get(), nullptr, &error);
  ASSERT_NE(bucket, nullptr) << error.message;
  std::string content = Pattern(2500);
  bson_value_t id;
  mongoc_stream_t* up = mongoc_gridfs_bucket_open_upload_stream(bucket, "pic.bin", nullptr, &id, &error);
  ASSERT_NE(up, nullptr) << error.message;
  ASSERT_EQ(mongoc_stream_write(up, content.data(), content.size(), 0), ssize_t(content.size()));
  // Closing writes out the last partial chunk and the fs.files document, so it must succeed before
  // the download can find the file.
  ASSERT_EQ(mongoc_stream_close(up), 0) << (mongoc_gridfs_bucket_stream_error(up, &error), error.message);
  mongoc_stream_destroy(up);

  mongoc_stream_t* down = mongoc_gridfs_bucket_open_download_stream(bucket, &id, &error);
  ASSERT_NE(down, nullptr) << error.message;
  std::string read;
  // 700 does not divide 1000, so the reads do not line up with the chunk boundaries.
  char buf[700];
  for (;;) {
    ssize_t n = mongoc_stream_read(down, buf, sizeof buf, 1, 0);
    // Zero means the end and a negative value a failure. Both leave the loop, and the stream error
    // check after it tells them apart.
    if (n <= 0) break;
    read.append(buf, static_cast<size_t>(n));
  }
  EXPECT_FALSE(mongoc_gridfs_bucket_stream_error(down, &error)) << error.message;
  EXPECT_TRUE(read == content) << read.size();
  mongoc_stream_destroy(down);
  common::BsonDoc filter;
  BSON_APPEND_VALUE(filter.get(), "_id", &id);
  auto files = FindAll("media", "fs.files", filter);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(GetInt(files[0].get(), "length"), 2500);
  bson_value_destroy(&id);
  mongoc_gridfs_bucket_destroy(bucket);
}

TEST_F(Features, ScramAuthentication) {
  StartServer({"--auth", "admin:s3cret"});
  // The last case has the right name and password but looks the user up in "other" instead of the
  // default admin database, so it must fail like a wrong password.
  struct Case {
    const char* credentials;  // user:password@, or empty
    const char* options;
    uint32_t code;  // expected error of an insert, 0 for success
  } cases[] = {
      // Unauthorized from the server; a refused conversation is reported by
      // libmongoc itself as MONGOC_ERROR_CLIENT_AUTHENTICATE (11).
      {"", "replicaSet=rs0", 13},
      {"admin:s3cret@", "replicaSet=rs0", 0},
      {"admin:s3cret@", "replicaSet=rs0&authMechanism=SCRAM-SHA-256", 0},
      {"admin:s3cret@", "replicaSet=rs0&authMechanism=SCRAM-SHA-1", 0},
      {"admin:wrong@", "replicaSet=rs0", MONGOC_ERROR_CLIENT_AUTHENTICATE},
      {"nobody:s3cret@", "replicaSet=rs0&authMechanism=SCRAM-SHA-1", MONGOC_ERROR_CLIENT_AUTHENTICATE},
      {"admin:s3cret@", "replicaSet=rs0&authSource=other", MONGOC_ERROR_CLIENT_AUTHENTICATE},
  };
  for (const auto& c : cases) {
    std::string uri = "mongodb://" + std::string(c.credentials) + server_->HostPort() + "/?" + c.options +
                      "&serverSelectionTimeoutMS=2000";
    mongoc_client_t* client = mongoc_client_new(uri.c_str());
    ASSERT_NE(client, nullptr);
    // Version 2 reports server failures with the server's own code, which the table compares
    // against.
    mongoc_client_set_error_api(client, MONGOC_ERROR_API_VERSION_2);
    common::MongoCollection coll(mongoc_client_get_collection(client, "t", "c"));
    // Zeroed so that an unexpected success prints an empty message.
    bson_error_t error = {};
    bool ok = mongoc_collection_insert_one(coll.get(), Json(R"({"a": 1})").get(), nullptr, nullptr, &error);
    EXPECT_EQ(ok, c.code == 0) << c.credentials << c.options << ": " << error.message;
    if (c.code) {
      EXPECT_EQ(error.code, c.code) << c.credentials << c.options << ": " << error.message;
    }
    // The collection refers to the client, so it is released first; left to its destructor, it
    // would go after the client.
    coll.reset();
    mongoc_client_destroy(client);
  }
}

// A CA and a server certificate for 127.0.0.1, made fresh in a temporary
// directory with the openssl command.
class TestCertificates {
 public:
  TestCertificates() {
    char tmpl[] = "/tmp/testbed-mongod-tls-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array.
    dir_ = mkdtemp(tmpl);
    std::string d = dir_;
    // The temporary stream closes at the end of this statement, so the file is complete before
    // openssl reads it.
    std::ofstream(d + "/ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    // The && chain yields status 0 only when every step worked. other.pem is a second, unrelated
    // authority that did not sign the server certificate.
    std::string script =
        "cd " + d +
        " && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=testbed-ca && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 "
        "-extfile ext.cnf && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 1 -subj /CN=other-ca";
    // The parentheses make the redirection cover the whole chain, not just its last command.
    ok_ = system(("(" + script + ") > /dev/null 2>&1").c_str()) == 0;
  }
  // The files live only as long as this object, so it must outlast every client that is given one
  // of its paths.
  ~TestCertificates() { system(("rm -rf " + dir_).c_str()); }
  // The constructor does not throw when openssl fails; callers check this before using a path.
  bool ok() const { return ok_; }
  std::string path(const char* name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  bool ok_ = false;
};

TEST_F(Features, TlsOnlyWithTheRightAuthority) {
  TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  StartServer({"--tls-cert", certs.path("server.pem"), "--tls-key", certs.path("server.key")});
  struct Case {
    std::string options;
    bool works;
  } cases[] = {
      {"replicaSet=rs0&tls=true&tlsCAFile=" + certs.path("ca.pem"), true},
      {"replicaSet=rs0&tls=true&tlsCAFile=" + certs.path("other.pem"), false},
      {"replicaSet=rs0", false},  // plain text to a TLS-only server
  };
  for (const auto& c : cases) {
    mongoc_client_t* client = mongoc_client_new((Uri(c.options) + "&serverSelectionTimeoutMS=1000").c_str());
    ASSERT_NE(client, nullptr);
    bson_error_t error;
    bson_t reply;
    bool ok = mongoc_client_command_simple(client, "admin", Json(R"({"ping": 1})").get(), nullptr, &reply, &error);
    // libmongoc sets the reply even when the command fails, so it is released in both cases.
    bson_destroy(&reply);
    EXPECT_EQ(ok, c.works) << c.options << ": " << error.message;
    mongoc_client_destroy(client);
  }
  // The two refused connections must not have brought the server down.
  EXPECT_TRUE(server_->process().Running());
}

// SetUp runs before each test, so an armed fault cannot leak from one test into the next.
class Faults : public MongodTest {
 protected:
  void SetUp() override { StartServer({"--noop-interval-secs", "0"}); }
};

TEST_F(Faults, FailCommandFailsTheNextNCommandsOfThatName) {
  auto coll = Collection("t", "c");
  ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), Json(R"({"_id": 1})").get(), nullptr, nullptr, nullptr));
  Fault(R"({"testbedFault": "failCommand", "command": "count", "times": 2, "code": 50, "errmsg": "going away"})");
  for (int i = 0; i < 3; ++i) {
    // No initial value here: the check for 0 on the third round counts on Command setting the
    // error on success too.
    bson_error_t error;
    common::BsonDoc reply = Command("t", Json(R"({"count": "c"})"), &error);
    if (i < 2) {
      EXPECT_EQ(error.code, 50u);
      EXPECT_STREQ(error.message, "going away");
      // The fault gave only a code and a message, so the server must have derived this name from
      // code 50.
      EXPECT_EQ(GetString(reply.get(), "codeName"), "MaxTimeMSExpired");
    } else {
      EXPECT_EQ(error.code, 0u) << error.message;
      EXPECT_EQ(GetInt(reply.get(), "n"), 1);
    }
  }
  // Other commands were never touched, and clear disarms everything.
  Fault(R"({"testbedFault": "failCommand", "command": "count", "times": 5, "code": 50})");
  // All five failures are still pending, so a single successful count shows that the clear worked.
  Fault(R"({"testbedFault": "clear"})");
  bson_error_t error;
  Command("t", Json(R"({"count": "c"})"), &error);
  EXPECT_EQ(error.code, 0u) << error.message;
}

TEST_F(Faults, CloseConnectionsDropsEveryClientNow) {
  // A bare socket has no driver behind it to reconnect, so the drop stays visible to the test.
  RawSocket raw(server_->port());
  ASSERT_TRUE(raw.connected());
  // One answered ping proves the server holds this connection.
  raw.Send(OpMsg(0, std::string(1, '\0') + Doc(R"({"ping": 1, "$db": "admin"})")));
  ASSERT_EQ(GetInt(OpMsgBody(raw.ReadMessage(5000)).get(), "ok"), 1);
  Fault(R"({"testbedFault": "closeConnections"})");
  // An empty result means that no bytes came before the close.
  EXPECT_EQ(raw.ReadUntilQuiet(5000), "");
  EXPECT_TRUE(raw.closed());
  // The client that asked reconnects and goes on.
  bson_error_t error;
  Command("admin", Json(R"({"ping": 1})"), &error);
  // The first ping may run into this client's own dropped connection, so one failure is allowed;
  // the second attempt must succeed.
  if (error.code) Command("admin", Json(R"({"ping": 1})"), &error);
  EXPECT_EQ(error.code, 0u) << error.message;
}

TEST_F(Faults, StallRepliesHoldsAnswersBack) {
  // The 200 ms socket timeout runs out long before the 1000 ms stall ends.
  mongoc_client_t* impatient = Client("replicaSet=rs0&socketTimeoutMS=200");
  Fault(R"({"testbedFault": "stallReplies", "ms": 1000, "times": 1})");
  bson_error_t error;
  bson_t reply;
  EXPECT_FALSE(mongoc_client_command_simple(impatient, "admin", Json(R"({"ping": 1})").get(), nullptr, &reply, &error));
  // Released here because the same variable takes the next reply.
  bson_destroy(&reply);
  EXPECT_NE(std::string(error.message).find("timeout"), std::string::npos) << error.message;
  // Only one reply was stalled.
  EXPECT_TRUE(mongoc_client_command_simple(impatient, "admin", Json(R"({"ping": 1})").get(), nullptr, &reply, &error))
      << error.message;
  bson_destroy(&reply);
}

TEST_F(Faults, CappedPositionLostOnTheNextOplogGetMore) {
  auto coll = Collection("t", "c");
  ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), Json(R"({"_id": 1})").get(), nullptr, nullptr, nullptr));
  common::BsonDoc filter;
  bson_t gt;
  bson_append_document_begin(filter.get(), "ts", 2, &gt);
  uint64_t last = LastOplogTimestamp();
  // The upper 32 bits are the seconds and the lower 32 the increment: 0x0000000500000002 becomes
  // (5, 2). Starting after the newest entry leaves the cursor nothing to return.
  bson_append_timestamp(&gt, "$gt", 3, static_cast<uint32_t>(last >> 32), static_cast<uint32_t>(last));
  bson_append_document_end(filter.get(), &gt);
  auto oplog = Collection("local", "oplog.rs");
  common::MongoCursor cursor(mongoc_collection_find_with_opts(
      oplog.get(), filter.get(), Json(R"({"tailable": true, "awaitData": true, "maxAwaitTimeMS": 50})").get(),
      nullptr));
  const bson_t* doc;
  // libmongoc sends the find only on the first next, so this call must come before the fault is
  // armed; the server then already has the cursor open.
  EXPECT_FALSE(mongoc_cursor_next(cursor.get(), &doc));
  bson_error_t error;
  EXPECT_FALSE(mongoc_cursor_error(cursor.get(), &error));
  Fault(R"({"testbedFault": "cappedPositionLost"})");
  // This next continues the open cursor with a getMore, which meets the fault. Both calls return
  // false, and only mongoc_cursor_error separates "nothing new" from a failure.
  EXPECT_FALSE(mongoc_cursor_next(cursor.get(), &doc));
  ASSERT_TRUE(mongoc_cursor_error(cursor.get(), &error));
  EXPECT_EQ(error.code, 136u) << error.message;
}

TEST_F(Faults, BadFaultRequestsAreRefused) {
  // Code 2 covers an unknown fault, a fault name that is not a string, and missing arguments. The
  // last request is valid on admin, as used above, so its 13 comes from the database alone.
  struct Case {
    const char* db;
    const char* command;
    uint32_t code;
  } cases[] = {
      {"admin", R"({"testbedFault": "nonsense"})", 2},
      {"admin", R"({"testbedFault": 1})", 2},
      {"admin", R"({"testbedFault": "failCommand", "command": "find"})", 2},
      {"admin", R"({"testbedFault": "stallReplies"})", 2},
      {"t", R"({"testbedFault": "clear"})", 13},
  };
  for (const auto& c : cases) {
    bson_error_t error;
    Command(c.db, Json(c.command), &error);
    EXPECT_EQ(error.code, c.code) << c.command;
  }
}

}  // namespace
}  // namespace testbed_mongod_test
