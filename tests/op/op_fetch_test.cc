// FetchData against testbed-mongod, started as its own process.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <string>

#include "common/bson.h"
#include "common/mongoc_handles.h"
#include "tailer/op.h"
#include "tests/support/process.h"

namespace tailer {
namespace {

using common::BsonDoc;

using MongoClient = std::unique_ptr<mongoc_client_t, common::MongocDeleter<mongoc_client_t, mongoc_client_destroy>>;

// Reads to the terminating NUL that std::string guarantees after its data, hence the length of -1.
BsonDoc FromJson(const std::string& json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), -1, &error);
  EXPECT_NE(doc, nullptr) << error.message << " in " << json;
  return BsonDoc(doc);
}

// Each test gets a server of its own holding the same two documents, so a fault set up in one test
// cannot reach another. The driver is initialised once before the first client and cleaned up
// after the last.
class FetchDataTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mongoc_init(); }
  static void TearDownTestSuite() { mongoc_cleanup(); }

  void SetUp() override {
    std::string error;
    server_ = testsupport::Server::StartMongod({}, &error);
    ASSERT_TRUE(server_) << error;
    // The timeout limits the search for a usable server to five seconds, so a server that does not
    // answer fails the test instead of holding it up for long.
    const std::string url = "mongodb://" + server_->HostPort() + "/?replicaSet=rs0&serverSelectionTimeoutMS=5000";
    client_.reset(mongoc_client_new(url.c_str()));
    ASSERT_TRUE(client_);
    Insert(R"({"_id": 1, "name": "stored", "n": 1})");
    Insert(R"({"_id": "k", "name": "other"})");
  }

  void Insert(const std::string& json) {
    common::MongoCollection people(mongoc_client_get_collection(client_.get(), "shop", "people"));
    bson_error_t error;
    BsonDoc doc = FromJson(json);
    ASSERT_TRUE(mongoc_collection_insert_one(people.get(), doc.get(), nullptr, nullptr, &error)) << error.message;
  }

  void Command(const std::string& json) {
    bson_error_t error;
    BsonDoc command = FromJson(json);
    ASSERT_TRUE(mongoc_client_command_simple(client_.get(), "admin", command.get(), nullptr, nullptr, &error))
        << error.message;
  }

  // An Op parsed from an entry of namespace shop.people.
  static Op Parsed(const std::string& members) {
    Op op;
    // Supplies the timestamp and namespace that ParseLogEntry requires, so a test spells out only
    // op, o and, for updates, o2.
    BsonDoc entry = FromJson(R"({"ts": {"$timestamp": {"t": 1, "i": 1}}, "ns": "shop.people", )" + members + "}");
    EXPECT_TRUE(op.ParseLogEntry(entry.get())) << members;
    return op;
  }

  // Members are destroyed in reverse order, so keeping the server first lets the client close its
  // connections while the server object still exists.
  std::unique_ptr<testsupport::Server> server_;
  MongoClient client_;
};

TEST_F(FetchDataTest, InsertReadsTheStoredDocumentNotTheEntrysCopy) {
  // The entry's name differs from the stored one and it has no n, so the result tells which of the
  // two was read.
  Op op = Parsed(R"("op": "i", "o": {"_id": 1, "name": "entry copy"})");
  common::Status error = op.FetchData(client_.get());
  ASSERT_TRUE(error.ok()) << error.message();
  ASSERT_TRUE(op.Data);
  EXPECT_EQ(op.Data->ToJson(), R"({ "_id" : 1, "name" : "stored", "n" : 1 })");
}

TEST_F(FetchDataTest, UpdateReadsTheWholeCurrentDocument) {
  // The document is looked up by the _id in o2. The diff would set n to 2, yet the result has no
  // n: the modifier is not applied, the document is read as it stands.
  Op op = Parsed(R"("op": "u", "o": {"$v": 2, "diff": {"u": {"n": 2}}}, "o2": {"_id": "k"})");
  common::Status error = op.FetchData(client_.get());
  ASSERT_TRUE(error.ok()) << error.message();
  ASSERT_TRUE(op.Data);
  EXPECT_EQ(op.Data->ToJson(), R"({ "_id" : "k", "name" : "other" })");
}

TEST_F(FetchDataTest, MissingDocumentIsNotFound) {
  Op op = Parsed(R"("op": "i", "o": {"_id": 99})");
  common::Status error = op.FetchData(client_.get());
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.message(), kNotFound);
  // Code 0 together with kNotFound sets a missing document apart from a server error, which
  // carries the server's own code.
  EXPECT_EQ(error.code(), 0);
  EXPECT_FALSE(op.Data);
}

TEST_F(FetchDataTest, ServerErrorKeepsItsCode) {
  // The fault has to be in place before FetchData sends its find.
  Command(R"({"testbedFault": "failCommand", "command": "find", "code": 2, "errmsg": "find refused by test"})");
  Op op = Parsed(R"("op": "i", "o": {"_id": 1})");
  common::Status error = op.FetchData(client_.get());
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.code(), 2);
  // Only a part of the message is compared, which leaves room for text around the server's words.
  EXPECT_NE(error.message().find("find refused by test"), std::string::npos) << error.message();
  EXPECT_FALSE(op.Data);
}

}  // namespace
}  // namespace tailer
