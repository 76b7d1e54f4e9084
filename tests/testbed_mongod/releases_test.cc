// What differs between the releases the server presents (--version):
// hello, buildInfo, drop of a missing collection, and multi-deletes
// written as applyOps batches (--batched-deletes), TTL expiries included.
#include <thread>

#include "tests/testbed_mongod/fixture.h"

namespace testbed_mongod_test {
namespace {

// Compares releases by the oplog entries a delete leaves: InsertIds fills t.c, DeleteShapes runs a
// multi-delete between a mark and a read, and Shapes reduces the entries to short strings. The
// helpers all work on t.c, and Shapes fails on deletes from another collection.
class Releases : public MongodTest {
 protected:
  void Start(std::vector<std::string> args) {
    // Periodic no-ops would turn up among the entries read after a mark, and Shapes fails on them.
    args.insert(args.begin(), {"--noop-interval-secs", "0"});
    StartServer(std::move(args));
  }

  // Covers from up to but not including to. The text in extra goes right after the _id value, so
  // it must begin with a comma.
  void InsertIds(int from, int to, const std::string& extra = "") {
    auto coll = Collection("t", "c");
    for (int i = from; i < to; ++i) {
      std::string doc = R"({"_id": )" + std::to_string(i) + extra + "}";
      bson_error_t error;
      ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), Json(doc).get(), nullptr, nullptr, &error)) << error.message;
    }
  }

  // Each entry as "d" (a plain delete) or "applyOps:N" (N deletes of t.c),
  // failing on anything else.
  static std::vector<std::string> Shapes(const std::vector<common::BsonDoc>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) {
      const bson_t* e = entry.get();
      std::string op = GetString(e, "op");
      if (op == "d") {
        EXPECT_EQ(GetString(e, "ns"), "t.c");
        out.push_back("d");
        continue;
      }
      EXPECT_EQ(op, "c");
      EXPECT_EQ(GetString(e, "ns"), "admin.$cmd");
      EXPECT_FALSE(Has(e, "lsid")) << "a batched delete belongs to no session";
      int n = 0;
      // Walks the array by index until one is missing: with o.applyOps.0 to o.applyOps.49 present,
      // n ends at 50.
      for (; Has(e, ("o.applyOps." + std::to_string(n)).c_str()); ++n) {
        std::string at = "o.applyOps." + std::to_string(n);
        EXPECT_EQ(GetString(e, (at + ".op").c_str()), "d");
        EXPECT_EQ(GetString(e, (at + ".ns").c_str()), "t.c");
        EXPECT_TRUE(Has(e, (at + ".ui").c_str()));
        EXPECT_TRUE(Has(e, (at + ".o._id").c_str()));
      }
      out.push_back("applyOps:" + std::to_string(n));
    }
    return out;
  }

  std::vector<std::string> DeleteShapes(const std::string& filter) {
    uint64_t before = LastOplogTimestamp();
    bson_error_t error;
    common::BsonDoc reply =
        Command("t", Json(R"({"delete": "c", "deletes": [{"q": )" + filter + R"(, "limit": 0}]})"), &error);
    EXPECT_EQ(error.code, 0u) << error.message;
    return Shapes(OplogAfter(before));
  }
};

TEST_F(Releases, EachVersionReportsItsWireVersionBuildAndBehaviour) {
  struct Case {
    std::string version;  // empty: the default
    int wire;
    std::string release;
    std::vector<int> array;
    bool drop_missing_ok;
    std::vector<std::string> delete_three;
  } cases[] = {
      {"", 17, "6.0.14", {6, 0, 14, 0}, false, {"d", "d", "d"}},
      {"7.0", 21, "7.0.12", {7, 0, 12, 0}, true, {"applyOps:3"}},
      {"8.0", 25, "8.0.4", {8, 0, 4, 0}, true, {"applyOps:3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // The shared helpers use clients_.front(), which would still point at the previous round's
    // server.
    clients_.clear();
    Start(c.version.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--version", c.version});
    common::BsonDoc hello = Command("admin", Json(R"({"hello": 1})"));
    EXPECT_EQ(GetInt(hello.get(), "maxWireVersion"), c.wire);
    EXPECT_EQ(GetInt(hello.get(), "minWireVersion"), 0);
    common::BsonDoc build = Command("admin", Json(R"({"buildInfo": 1})"));
    EXPECT_EQ(GetString(build.get(), "version"), c.release);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(GetInt(build.get(), ("versionArray." + std::to_string(i)).c_str()), c.array[i]);
    bson_error_t error;
    Command("t", Json(R"({"drop": "missing"})"), &error);
    EXPECT_EQ(error.code, c.drop_missing_ok ? 0u : 26u) << error.message;
    InsertIds(0, 3);
    EXPECT_EQ(DeleteShapes("{}"), c.delete_three);
  }
}

TEST_F(Releases, BatchedDeletesSplitLargeDeletesAndLeaveSingleOnesPlain) {
  // Batches hold up to 100 deletes: 250 matches give 100, 100 and 50, while 101 give one batch and
  // a single leftover logged as a plain "d". A multi-delete that matches one document is plain as
  // well, even with the flag on.
  struct Case {
    std::string flag;
    int documents;
    std::string filter;
    std::vector<std::string> shapes;
  } cases[] = {
      {"on", 300, R"({"_id": {"$lt": 250}})", {"applyOps:100", "applyOps:100", "applyOps:50"}},
      {"on", 101, "{}", {"applyOps:100", "d"}},
      {"on", 5, R"({"_id": 3})", {"d"}},
      {"off", 3, "{}", {"d", "d", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag + " " + std::to_string(c.documents) + " " + c.filter);
    clients_.clear();
    // 7.0 batches by default: the flag decides either way.
    Start({"--version", "7.0", "--batched-deletes", c.flag});
    InsertIds(0, c.documents);
    EXPECT_EQ(DeleteShapes(c.filter), c.shapes);
  }

  // Inside a transaction a multi-delete is part of the transaction's entry.
  clients_.clear();
  Start({"--batched-deletes", "on"});
  InsertIds(0, 3);
  uint64_t before = LastOplogTimestamp();
  // Sent as raw messages so that the test sets the session and transaction fields itself. Both
  // commands carry the same lsid and txnNumber, which tie the commit to the delete.
  RawSocket raw(server_->port());
  const std::string lsid = R"("lsid": {"id": {"$binary": {"base64": "AAECAwQFBgcICQoLDA0ODw==", "subType": "04"}}})";
  for (const char* command :
       {R"({"delete": "c", "deletes": [{"q": {}, "limit": 0}], "txnNumber": 1, "startTransaction": true,
            "autocommit": false, "$db": "t", )",
        R"({"commitTransaction": 1, "txnNumber": 1, "autocommit": false, "$db": "admin", )"}) {
    // Each command text ends in a comma, and the lsid and closing brace complete it. The leading
    // zero byte is the section kind; it needs the count constructor, since a "\0" literal would
    // give an empty string.
    raw.Send(OpMsg(0, std::string(1, '\0') + Doc((command + lsid + "}").c_str())));
    common::BsonDoc reply = OpMsgBody(raw.ReadMessage(5000));
    ASSERT_EQ(GetInt(reply.get(), "ok"), 1) << reply.ToJson();
  }
  auto entries = OplogAfter(before);
  // All three deletes sit in one entry at indexes 0 to 2. It carries an lsid, which Shapes rejects
  // for batched deletes, so the fields are checked directly.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(Has(entries[0].get(), "lsid"));
  EXPECT_TRUE(Has(entries[0].get(), "o.applyOps.2"));
  EXPECT_FALSE(Has(entries[0].get(), "o.applyOps.3"));
}

TEST_F(Releases, TtlMonitorBatchesItsDeletesToo) {
  Start({"--version", "7.0", "--ttl-monitor-sleep-secs", "0.2"});
  InsertIds(0, 150, R"(, "at": {"$date": "2020-01-01T00:00:00Z"})");
  uint64_t before = LastOplogTimestamp();
  // The index is created only after all 150 documents exist, so the monitor cannot expire some of
  // them while others are still being inserted. The dates are long past and the delay is 0, so all
  // are due at once.
  Command("t", Json(R"({"createIndexes": "c", "indexes": [{"key": {"at": 1}, "name": "at_1",
                       "expireAfterSeconds": 0}]})"));
  std::vector<common::BsonDoc> deletes;
  for (int i = 0; i < 100 && deletes.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Index build entries are logged under t.$cmd and skipped; batched deletes use admin.$cmd and
    // pass.
    for (auto& e : OplogAfter(before))
      if (GetString(e.get(), "ns") != "t.$cmd") deletes.push_back(std::move(e));
  }
  EXPECT_EQ(Shapes(deletes), (std::vector<std::string>{"applyOps:100", "applyOps:50"}));
  EXPECT_TRUE(FindAll("t", "c", common::BsonDoc()).empty());
}

}  // namespace
}  // namespace testbed_mongod_test
