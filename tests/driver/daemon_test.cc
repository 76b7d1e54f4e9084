// The daemon's dispatch table, driven without processes: bulk bodies go to a
// recording sender, drops to an in-process HTTP server, and the position and
// cluster role to a fake state store.
#include "quorvelle/driver/daemon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/connections/canned_http_server.h"
#include "tests/connections/log_capture.h"

namespace {

using namespace std::chrono_literals;
using quorvelle::Daemon;
using tailer::MongoTimestamp;

// Keeps each position saved, in order, under a lock. `claim` and `renew` are the answers a test
// chooses for the role calls; they and `resumed` are outside the lock, so set them before the
// Heartbeat that is to see them.
class FakeStateStore : public quorvelle::StateStore {
 public:
  common::Status SavePosition(MongoTimestamp ts) override {
    std::lock_guard<std::mutex> lock(mu_);
    saved_.push_back(ts);
    return common::Status();
  }
  common::Result<bool> ClaimRole() override { return claim; }
  bool RenewRole() override { return renew; }
  void ResumeWork(tailer::Source&) override { ++resumed; }

  std::vector<MongoTimestamp> Saved() {
    std::lock_guard<std::mutex> lock(mu_);
    return saved_;
  }

  bool claim = true;
  bool renew = true;
  int resumed = 0;

 private:
  std::mutex mu_;
  std::vector<MongoTimestamp> saved_;
};

class RecordingSender {
 public:
  // The returned function holds `this`, so the sender must outlive the daemon that calls it.
  quorvelle::BulkSendFunction Function() {
    return [this](std::string_view body) {
      std::lock_guard<std::mutex> lock(mu_);
      // The body is copied because a string_view owns nothing and its text may be gone once the
      // call returns.
      bodies_.emplace_back(body);
      quorvelle::ElasticAnswer answer;
      // A 200 answer without errors lets the actions settle, which the tests need before a
      // position can be saved.
      answer.answered = true;
      answer.status = 200;
      answer.body = R"({"took":1,"errors":false,"items":[]})";
      return answer;
    };
  }
  // Joins the bodies without a separator, over the whole test, so a search must use text that no
  // earlier action contains.
  std::string All() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const std::string& b : bodies_) all += b;
    return all;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

// Without a document, Data is left unset, as for a delete or for an update whose document no
// longer exists.
tailer::Op MakeOp(const char* operation, const char* ns, const char* id, bool with_document, MongoTimestamp ts) {
  tailer::Op op;
  op.Operation = operation;
  op.Namespace = ns;
  op.Id = common::BsonValue::Utf8(id);
  op.Timestamp = ts;
  if (with_document) op.Data = common::BsonDoc(BCON_NEW("_id", BCON_UTF8(id), "n", BCON_INT32(1)));
  return op;
}

// A drop is a command on the database, not on the collection: DropOp("shop", "orders", ts) gives
// the namespace "shop.$cmd" and the data {drop: "orders"}, with no id.
tailer::Op DropOp(const char* db, const char* collection, MongoTimestamp ts) {
  tailer::Op op;
  op.Operation = "c";
  op.Namespace = std::string(db) + ".$cmd";
  op.Id.reset();
  op.Timestamp = ts;
  op.Data = common::BsonDoc(BCON_NEW("drop", BCON_UTF8(collection)));
  return op;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quorvelle::configOptions c;
    c.Resume = true;
    c.ResumeName = "dispatch";
    c.ClusterName = "c";  // the heartbeat's log line names it
    c.DroppedDatabases = true;
    c.DroppedCollections = true;
    c.ElasticMaxConns = 1;
    c.ElasticMaxDocs = 1;  // every action is a request of its own, at once
    c.ElasticMajorVersion = 6;
    auto elastic = std::make_unique<quorvelle::ElasticConnection>();
    // Requests that do not go through the bulk sender, such as the DELETE of a drop, reach the
    // in-process server by this port.
    elastic->Port = std::to_string(server_.port());
    auto store = std::make_unique<FakeStateStore>();
    // The pointer is taken before ownership moves to the daemon, and is valid only while the
    // daemon lives.
    store_ = store.get();
    Daemon::Replacements replacements;
    replacements.bulk_send = sender_.Function();
    replacements.state = std::move(store);
    daemon_ = std::make_unique<Daemon>(std::move(c), nullptr, std::move(elastic), std::move(replacements));
    daemon_->StartIndexer();
  }

  // Saves until `ts` is saved or `wait` passed, as the loop does when
  // Elasticsearch settles operations.
  bool SavedWithin(MongoTimestamp ts, std::chrono::milliseconds wait = 5s) {
    // Looks for exactly `ts` among all positions saved so far, not just the latest. A false result
    // always costs the full wait, so tests that expect no save pass 300ms instead of the default
    // 5s.
    for (auto deadline = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < deadline;) {
      daemon_->SaveSettledPosition();
      for (MongoTimestamp saved : store_->Saved())
        if (saved == ts) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  conntest::LogCapture logs_;
  conntest::CannedHttpServer server_{[](const conntest::RecordedRequest&) {
    return conntest::CannedAnswer{200, "application/json", R"({"acknowledged":true})"};
  }};
  RecordingSender sender_;
  FakeStateStore* store_ = nullptr;
  // Declared last and so destroyed first, while the sender, the server and the log capture it may
  // still use exist.
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(DaemonTest, EachKindOfOperationTakesItsRouteAndIsSavedOnceSettled) {
  struct Case {
    const char* name;
    tailer::Op op;
    const char* sent;           // in a bulk body; empty: nothing is sent
    const char* deleted_index;  // the DELETE of a drop; empty: none
    bool saved;
  };
  Case cases[] = {
      {"insert", MakeOp("i", "shop.orders", "a", true, 11), R"({"index":{"_index":"shop.orders")", "", true},
      {"update", MakeOp("u", "shop.orders", "b", true, 12), R"("_id":"b")", "", true},
      {"delete", MakeOp("d", "shop.orders", "c", false, 13), R"({"delete":{"_index":"shop.orders")", "", true},
      {"update of a document gone", MakeOp("u", "shop.orders", "gone", false, 14), "", "", false},
      {"drop", DropOp("shop", "orders", 15), "", "/shop.orders", true},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the operation is moved into Dispatch.
    const MongoTimestamp ts = c.op.Timestamp;
    // The server keeps requests from earlier cases, so each case compares with the count from
    // before its own dispatch.
    const size_t requests_before = server_.Requests().size();
    daemon_->Dispatch(std::move(c.op));
    EXPECT_EQ(SavedWithin(ts, c.saved ? 5s : 300ms), c.saved);
    if (*c.sent) {
      EXPECT_NE(sender_.All().find(c.sent), std::string::npos) << sender_.All();
    }
    const std::vector<conntest::RecordedRequest> requests = server_.Requests();
    if (*c.deleted_index) {
      // Stops the test here on a mismatch, since back() on an empty list is undefined.
      ASSERT_EQ(requests.size(), requests_before + 1);
      EXPECT_EQ(requests.back().method, "DELETE");
      EXPECT_EQ(requests.back().target, c.deleted_index);
    } else {
      EXPECT_EQ(requests.size(), requests_before);
    }
  }
  EXPECT_EQ(sender_.All().find("gone"), std::string::npos);
  EXPECT_TRUE(logs_.ErrorLines().empty());
}

TEST_F(DaemonTest, AStandbyMemberDropsOperationsUntilItTakesTheRoleBack) {
  // The daemon starts active; the refused renewal at the next heartbeat is what pauses it.
  store_->renew = false;
  daemon_->Heartbeat();  // the role went to another member
  EXPECT_FALSE(daemon_->enabled());
  daemon_->Dispatch(MakeOp("i", "shop.orders", "while-paused", true, 21));
  daemon_->Dispatch(DropOp("shop", "orders", 22));
  // Waits for the later of the two operations; neither it nor its DELETE may go through while the
  // member is on standby.
  EXPECT_FALSE(SavedWithin(22, 300ms));

  store_->claim = true;
  // On standby the heartbeat claims the role instead of renewing it, so `renew` can stay false.
  daemon_->Heartbeat();
  EXPECT_TRUE(daemon_->enabled());
  EXPECT_EQ(store_->resumed, 1);
  daemon_->Dispatch(MakeOp("i", "shop.orders", "active-again", true, 23));
  // Once 23 is saved its action has been sent, so the checks of the sender below do not race with
  // it.
  EXPECT_TRUE(SavedWithin(23));

  EXPECT_EQ(sender_.All().find("while-paused"), std::string::npos);
  EXPECT_NE(sender_.All().find("active-again"), std::string::npos);
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_EQ(logs_.InfoLines(),
            (std::vector<std::string>{"Pausing this worker for cluster c", "Resuming work for cluster c"}));
}

TEST_F(DaemonTest, NothingPassesAClosedGate) {
  daemon_->Dispatch(MakeOp("i", "shop.orders", "before", true, 31));
  // The first operation is settled before the gate closes, so Close has nothing left to wait for
  // and must succeed within its second.
  ASSERT_TRUE(SavedWithin(31));
  ASSERT_TRUE(daemon_->gate().Close(1s));
  daemon_->Dispatch(MakeOp("i", "shop.orders", "after", true, 32));
  daemon_->Dispatch(DropOp("shop", "orders", 33));
  EXPECT_FALSE(SavedWithin(33, 300ms));
  // The gate still notes the timestamp of an operation it turns away: 33 is the last taken, though
  // it was neither sent nor saved.
  EXPECT_EQ(daemon_->gate().LastTaken(), 33);
  EXPECT_EQ(sender_.All().find("after"), std::string::npos);
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
