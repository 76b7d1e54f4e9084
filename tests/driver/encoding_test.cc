// The daemon's encoding threads, driven without processes: bulk bodies go to
// a recording sender and positions to a store that checks, as each one is
// saved, that every operation up to it has reached Elasticsearch.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quorvelle/driver/daemon.h"
#include "quorvelle/pipeline/transform/transform.h"
#include "quorvelle/pipeline/transform/vm.h"
#include "tests/connections/log_capture.h"

namespace {

using namespace std::chrono_literals;
using quorvelle::Daemon;
using tailer::MongoTimestamp;

// Every bulk body, and the versions (oplog timestamps) it carried per id.
class Sent {
 public:
  quorvelle::BulkSendFunction Function() {
    return [this](std::string_view body) {
      static const std::regex kAction(R"re("_id":"([^"]+)".*?"version":(\d+))re");
      const std::string text(body);
      {
        std::lock_guard<std::mutex> lock(mu_);
        for (std::sregex_iterator it(text.begin(), text.end(), kAction), end; it != end; ++it) {
          versions_[(*it)[1]].push_back(std::stoull((*it)[2]));
          order_.push_back(std::stoull((*it)[2]));
        }
      }
      quorvelle::ElasticAnswer answer;
      answer.answered = true;
      answer.status = 200;
      answer.body = R"({"took":1,"errors":false,"items":[]})";
      return answer;
    };
  }
  std::map<std::string, std::vector<MongoTimestamp>> Versions() {
    std::lock_guard<std::mutex> lock(mu_);
    return versions_;
  }
  std::vector<MongoTimestamp> Order() {
    std::lock_guard<std::mutex> lock(mu_);
    return order_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    versions_.clear();
    order_.clear();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<MongoTimestamp>> versions_;
  std::vector<MongoTimestamp> order_;  // of every action, as sent
};

// Saves positions, and records each one that passed an operation whose
// action Elasticsearch had not been sent yet.
class CheckingStore : public quorvelle::StateStore {
 public:
  CheckingStore(Sent& sent, std::map<MongoTimestamp, std::string> ids) : sent_(sent), ids_(std::move(ids)) {}
  common::Status SavePosition(MongoTimestamp ts) override {
    const auto versions = sent_.Versions();
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [op_ts, id] : ids_) {
      if (op_ts > ts) break;
      auto it = versions.find(id);
      if (it == versions.end() || std::find(it->second.begin(), it->second.end(), op_ts) == it->second.end())
        passed_unsent_.push_back(id + "@" + std::to_string(op_ts) + " under " + std::to_string(ts));
    }
    last_ = ts;
    return common::Status();
  }
  common::Result<bool> ClaimRole() override { return true; }
  bool RenewRole() override { return true; }
  void ResumeWork(tailer::Source&) override {}

  MongoTimestamp Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }
  std::vector<std::string> PassedUnsent() {
    std::lock_guard<std::mutex> lock(mu_);
    return passed_unsent_;
  }

 private:
  Sent& sent_;
  const std::map<MongoTimestamp, std::string> ids_;
  std::mutex mu_;
  MongoTimestamp last_ = 0;
  std::vector<std::string> passed_unsent_;
};

// `members` numbered members after the _id: what costs a writer time.
tailer::Op Insert(const std::string& ns, const std::string& id, MongoTimestamp ts, int members = 0) {
  tailer::Op op;
  op.Operation = "i";
  op.Namespace = ns;
  op.Id = common::BsonValue::Utf8(id.c_str());
  op.Timestamp = ts;
  bson_t* doc = BCON_NEW("_id", BCON_UTF8(id.c_str()));
  for (int i = 0; i < members; ++i) BSON_APPEND_DOUBLE(doc, std::to_string(i).c_str(), i * 0.5);
  op.Data = common::BsonDoc(doc);
  return op;
}

class EncodingTest : public ::testing::Test {
 protected:
  // The daemon's encoders may still reach the transforms until it is gone.
  void TearDown() override {
    daemon_.reset();
    quorvelle::mapEnvs.reset();
  }

  // One sender keeps the order in which actions were queued.
  void Build(int64_t encoders, std::map<MongoTimestamp, std::string> ids, int64_t senders = 4) {
    quorvelle::configOptions c;
    c.Resume = true;
    c.ResumeName = "encoding";
    c.ElasticMaxConns = senders;
    c.ElasticMaxDocs = 1;  // every action is a request of its own, at once
    c.ElasticMajorVersion = 6;
    c.EncodeThreads = encoders;
    auto store = std::make_unique<CheckingStore>(sent_, std::move(ids));
    store_ = store.get();
    Daemon::Replacements replacements;
    replacements.bulk_send = sent_.Function();
    replacements.state = std::move(store);
    daemon_ = std::make_unique<Daemon>(std::move(c), nullptr, std::make_unique<quorvelle::ElasticConnection>(),
                                       std::move(replacements));
    daemon_->StartIndexer();
  }

  // Saves as the loop does until `ts` is saved or `wait` passed.
  bool SavedWithin(MongoTimestamp ts, std::chrono::milliseconds wait = 10s) {
    for (auto deadline = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < deadline;) {
      daemon_->SaveSettledPosition();
      if (store_->Last() >= ts) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  conntest::LogCapture logs_;
  Sent sent_;
  CheckingStore* store_ = nullptr;
  std::unique_ptr<Daemon> daemon_;
};

// One document's transform keeps its encoder busy while the documents
// after it go through the others: the position must wait for it.
TEST_F(EncodingTest, ThePositionNeverPassesAnOperationStillInAnEncoder) {
  ASSERT_TRUE(quorvelle::LoadScripts({{"shop.slow",
                                       "module.exports = function(d) {"
                                       "  var end = Date.now() + 300; while (Date.now() < end) {} return d; }"}})
                  .ok());
  std::map<MongoTimestamp, std::string> ids{{10, "slow"}};
  for (MongoTimestamp ts = 11; ts <= 40; ++ts) ids[ts] = "fast" + std::to_string(ts);
  Build(4, ids);
  daemon_->Dispatch(Insert("shop.slow", "slow", 10));
  for (MongoTimestamp ts = 11; ts <= 40; ++ts) {
    daemon_->Dispatch(Insert("shop.fast", ids[ts], ts));
    daemon_->SaveSettledPosition();
  }
  EXPECT_TRUE(SavedWithin(40));
  EXPECT_EQ(store_->PassedUnsent(), std::vector<std::string>{});
  EXPECT_TRUE(logs_.ErrorLines().empty());
}

// Large and small states of the same documents alternate: a small one
// written on another thread would overtake the large one before it. Each
// document's actions arrive in order, and so do all of them, as when the
// loop writes them itself.
TEST_F(EncodingTest, TheActionsOfOneDocumentReachElasticsearchInOrder) {
  std::map<MongoTimestamp, std::string> ids;
  MongoTimestamp ts = 100;
  for (int round = 0; round < 20; ++round)
    for (const char* id : {"a", "b", "c"}) ids[++ts] = id;
  Build(4, ids, 1);
  // Made beforehand, so that the loop hands them on faster than a large
  // one is written.
  std::vector<tailer::Op> ops;
  for (const auto& [op_ts, id] : ids) ops.push_back(Insert("shop.orders", id, op_ts, op_ts % 2 ? 20000 : 0));
  for (tailer::Op& op : ops) daemon_->Dispatch(std::move(op));
  ASSERT_TRUE(SavedWithin(ts, 30s));
  for (const auto& [id, versions] : sent_.Versions()) {
    SCOPED_TRACE(id);
    EXPECT_EQ(versions.size(), 20u);
    EXPECT_TRUE(std::is_sorted(versions.begin(), versions.end()));
  }
  const std::vector<MongoTimestamp> order = sent_.Order();
  EXPECT_EQ(order.size(), ids.size());
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

// A transform may keep what it saw of each document: its calls for one
// document come in the order of that document's changes, however many
// encoders share the bursts. The documents are large, so that a burst
// would fill several jobs if its operations were not kept to one encoder
// per document.
TEST_F(EncodingTest, OneDocumentsTransformsRunInTheOrderOfItsChanges) {
  const char* kScript =
      "var last = {};"
      "module.exports = function(d) {"
      "  if (last[d._id] !== undefined && last[d._id] > d.n) console.log(d._id + ' ' + d.n + ' after ' + last[d._id]);"
      "  last[d._id] = d.n; return d; }";
  ASSERT_TRUE(quorvelle::LoadScripts({{"shop.kept", kScript}}).ok());
  std::mutex mu;
  std::vector<std::string> late;
  quorvelle::ScriptVm::Options options;
  options.console = [&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    late.emplace_back(line);
  };
  auto vm = quorvelle::ScriptVm::Load(kScript, options);
  ASSERT_TRUE(vm.ok()) << vm.status().message();
  quorvelle::mapEnvs->at("shop.kept").Vm = std::move(vm).value();
  std::map<MongoTimestamp, std::string> ids;
  for (MongoTimestamp ts = 1; ts <= 90; ++ts) ids[ts] = std::string(1, static_cast<char>('a' + ts % 3));
  Build(4, ids);
  std::vector<tailer::Op> ops;
  for (const auto& [ts, id] : ids) {
    tailer::Op op = Insert("shop.kept", id, ts, 2000);
    bson_t* doc = bson_copy(op.Data->get());
    BSON_APPEND_INT64(doc, "n", static_cast<int64_t>(ts));
    op.Data = common::BsonDoc(doc);
    ops.push_back(std::move(op));
  }
  // Passes of 30 operations, as the loop takes what waits.
  for (size_t i = 0; i < ops.size(); ++i) {
    daemon_->DispatchQuietly(std::move(ops[i]));
    if (i % 30 == 29) daemon_->Dispatched();
  }
  ASSERT_TRUE(SavedWithin(90, 30s));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(late, std::vector<std::string>{});
}

// A burst ends in a transaction whose last operation is no insert, update
// or delete for an encoder (an update whose document is gone): it is begun
// after the encoders' operations of its entry, so it hands the entry's
// last place to the one before it, and the position reaches the entry.
TEST_F(EncodingTest, AnOperationOfAnotherKindIsBegunAfterTheBurstBeforeIt) {
  for (int64_t encoders : {0, 4}) {
    SCOPED_TRACE(encoders);
    Build(encoders, {{1, "a"}, {5, "t2"}}, 1);
    daemon_->DispatchQuietly(Insert("shop.orders", "a", 1));
    for (const char* id : {"t1", "t2"}) {
      tailer::Op op = Insert("shop.orders", id, 5);
      op.MoreInEntry = true;
      daemon_->DispatchQuietly(std::move(op));
    }
    tailer::Op gone;
    gone.Operation = "u";
    gone.Namespace = "shop.orders";
    gone.Id = common::BsonValue::Utf8("gone");
    gone.Timestamp = 5;
    daemon_->DispatchQuietly(std::move(gone));
    daemon_->Dispatched();
    EXPECT_TRUE(SavedWithin(5));
    EXPECT_EQ(store_->PassedUnsent(), std::vector<std::string>{});
    EXPECT_EQ(sent_.Order(), (std::vector<MongoTimestamp>{1, 5, 5}));
    daemon_.reset();
    sent_.Clear();
  }
}

// One namespace's transform waits, inside its interpreter, until another
// namespace's transform has run: on one lock for all transforms that never
// happens, and the first gives up waiting.
TEST_F(EncodingTest, TransformsOfDifferentNamespacesRunAtOnce) {
  const char* kScript = "module.exports = function(d) { console.log(d._id); return d; }";
  ASSERT_TRUE(quorvelle::LoadScripts({{"shop.waits", kScript}, {"shop.other", kScript}}).ok());
  std::mutex mu;
  std::condition_variable other_ran_cv;
  bool other_ran = false, saw_other = false;
  quorvelle::ScriptVm::Options waits, other;
  waits.console = [&](std::string_view) {
    std::unique_lock<std::mutex> lock(mu);
    saw_other = other_ran_cv.wait_for(lock, 10s, [&] { return other_ran; });
  };
  other.console = [&](std::string_view) {
    std::lock_guard<std::mutex> lock(mu);
    other_ran = true;
    other_ran_cv.notify_all();
  };
  for (auto [ns, options] : {std::pair{"shop.waits", &waits}, std::pair{"shop.other", &other}}) {
    auto vm = quorvelle::ScriptVm::Load(kScript, *options);
    ASSERT_TRUE(vm.ok()) << vm.status().message();
    quorvelle::mapEnvs->at(ns).Vm = std::move(vm).value();
  }
  // Several ids, so that some go to another encoder than the waiting one.
  std::map<MongoTimestamp, std::string> ids{{1, "w"}};
  for (MongoTimestamp ts = 2; ts <= 9; ++ts) ids[ts] = "o" + std::to_string(ts);
  Build(4, ids);
  daemon_->Dispatch(Insert("shop.waits", "w", 1));
  for (MongoTimestamp ts = 2; ts <= 9; ++ts) daemon_->Dispatch(Insert("shop.other", ids[ts], ts));
  ASSERT_TRUE(SavedWithin(9, 30s));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(saw_other);
}

}  // namespace
