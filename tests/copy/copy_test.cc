// The copy of existing documents through the real daemon: resumption after
// kills, _ids of several types, workers sharing a copy, and renames.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <thread>

#include "common/log.h"
#include "common/mongoc_handles.h"
#include "quorvelle/copy/copy_manager.h"
#include "tests/copy/copy_fixture.h"

namespace copy_test {
namespace {

// The first index action on `index` in the request log; none when there is
// none.
std::optional<std::string> FirstIndexed(const Elastic& elastic, const std::string& index) {
  for (const BulkAction& a : elastic.BulkActions(index))
    if (a.action == "index") return a.id;
  return std::nullopt;
}

int64_t LastId(const std::optional<Json>& record) {
  if (!record || !record->contains("last")) return -1;
  const Json& id = (*record)["last"]["id"];
  return id.is_number() ? id.get<int64_t>() : -1;
}

TEST_F(CopyTest, KilledAtRandomMomentsItFinishesExactlyWithoutStartingOver) {
  constexpr int kDocs = 3000;
  const std::vector<std::string> namespaces = {"shop.a", "shop.b"};
  Fill("shop", "a", 1, kDocs);
  Fill("shop", "b", 1, kDocs);
  // One bulk request at a time, each answered 100 ms late: about a second
  // per batch of the copy.
  SlowBulks(100);
  const std::vector<std::string> args = {
      "-resume", "-copy", "-copy-workers", "2", "-elasticsearch-max-docs", "100", "-elasticsearch-max-conns", "1"};
  std::mt19937 random(std::random_device{}());
  int kills = 0;
  for (; kills < 3 && !Done(namespaces); ++kills) {
    std::map<std::string, int64_t> saved_last;
    for (const std::string& ns : namespaces) saved_last[ns] = LastId(Record(ns));
    elastic_.ClearRequests();
    auto daemon = testsupport::StartDaemon(mongo_, elastic_, args);
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(WaitUntil([&] { return Copied("shop.a") + Copied("shop.b") > 0 || Done(namespaces); }, Ms(30000)))
        << daemon->Stderr();
    std::this_thread::sleep_for(Ms(std::uniform_int_distribution<int>(0, 1000)(random)));
    daemon->Kill();
    // A copy that had saved progress goes on after its last _id.
    for (const std::string& ns : namespaces) {
      std::optional<std::string> first = FirstIndexed(elastic_, ns);
      if (first && saved_last[ns] > 0) {
        EXPECT_GT(std::stoll(*first), saved_last[ns]) << ns << " started over";
      }
    }
  }

  auto last = testsupport::StartDaemon(mongo_, elastic_, args);
  ASSERT_TRUE(last);
  ASSERT_TRUE(WaitUntil([&] { return Done(namespaces); }, Ms(60000))) << last->Stderr();
  for (const std::string& ns : namespaces) EXPECT_EQ(Copied(ns), kDocs) << ns;
  for (const char* coll : {"a", "b"}) {
    testsupport::Diff diff = Converge("shop", coll);
    EXPECT_TRUE(diff.clean()) << coll << ": " << diff;
  }
  EXPECT_EQ(last->Terminate(), 0) << last->Stderr();
  // A finished copy is not repeated by the next run.
  elastic_.ClearRequests();
  auto again = testsupport::StartTailingDaemon(mongo_.Url(), mongo_.client(), elastic_, args);
  ASSERT_TRUE(again);
  EXPECT_TRUE(elastic_.BulkActions("shop.a").empty());
  EXPECT_EQ(again->Terminate(), 0) << again->Stderr();
}

TEST_F(CopyTest, ASigtermStopsTheCopyAtABatchBoundaryWithItsProgressSaved) {
  constexpr int kDocs = 6000;
  Fill("shop", "items", 1, kDocs);
  SlowBulks(100);
  const std::vector<std::string> args = {"-resume", "-copy", "-elasticsearch-max-conns", "1"};
  auto first = testsupport::StartDaemon(mongo_, elastic_, args);
  ASSERT_TRUE(first);
  ASSERT_TRUE(WaitUntil([&] { return Copied("shop.items") > 0; }, Ms(30000))) << first->Stderr();
  const int64_t at_signal = Copied("shop.items");
  EXPECT_EQ(first->Terminate(std::chrono::seconds(30)), 0) << first->Stderr();
  // The batch in flight was settled and saved before the exit.
  const int64_t saved = Copied("shop.items");
  EXPECT_GT(saved, at_signal);
  ASSERT_FALSE(Done({"shop.items"}));
  const int64_t last = LastId(Record("shop.items"));
  EXPECT_EQ(last, saved);
  elastic_.ClearRequests();
  auto second = testsupport::StartDaemon(mongo_, elastic_, args);
  ASSERT_TRUE(second);
  ASSERT_TRUE(WaitUntil([&] { return Done({"shop.items"}); }, Ms(60000))) << second->Stderr();
  std::optional<std::string> resumed = FirstIndexed(elastic_, "shop.items");
  ASSERT_TRUE(resumed);
  EXPECT_GT(std::stoll(*resumed), last);
  testsupport::Diff diff = Converge("shop", "items");
  EXPECT_TRUE(diff.clean()) << diff;
  EXPECT_EQ(second->Terminate(), 0) << second->Stderr();
}

// One document of each kind of _id in the server's order (numbers,
// strings, documents, ObjectIds), many of each, each with a unique "k".
void FillMixed(Mongo& mongo, int per_kind) {
  common::MongoCollection c(mongoc_client_get_collection(mongo.client(), "mix", "ids"));
  for (int i = 0; i < per_kind; ++i) {
    const std::string n = std::to_string(i);
    for (const std::string& json :
         {R"({"_id": )" + n + R"(, "k": "int)" + n + "\"}", R"({"_id": )" + n + R"(.5, "k": "dbl)" + n + "\"}",
          R"({"_id": "s)" + n + R"(", "k": "str)" + n + "\"}", R"({"_id": {"d": )" + n + R"(}, "k": "doc)" + n + "\"}",
          R"({"_id": {"$oid": "5f00000000000000)" + common::Sprintf("%08x", i) + R"("}, "k": "oid)" + n + "\"}"})
      mongo.Insert("mix", "ids", json);
  }
}

TEST_F(CopyTest, IdsOfEveryTypeAreCopiedCompletelyAcrossAKill) {
  constexpr int kPerKind = 300;
  FillMixed(mongo_, kPerKind);
  SlowBulks(50);
  const std::vector<std::string> args = {
      "-resume", "-copy-workers", "1", "-elasticsearch-max-docs", "50", "-elasticsearch-max-conns", "1"};
  testsupport::ConfigFile config("copy-namespaces = ['mix.*']\n");
  std::vector<std::string> with_config = args;
  with_config.insert(with_config.end(), {"-f", config.path()});
  {
    auto first = testsupport::StartDaemon(mongo_, elastic_, with_config);
    ASSERT_TRUE(first);
    // Killed once the first batch (numbers, strings, some documents) is
    // saved: the second goes on after a document _id.
    ASSERT_TRUE(WaitUntil([&] { return Copied("mix.ids") > 0; }, Ms(30000))) << first->Stderr();
    first->Kill();
  }
  ASSERT_FALSE(Done({"mix.ids"}));
  auto second = testsupport::StartDaemon(mongo_, elastic_, with_config);
  ASSERT_TRUE(second);
  ASSERT_TRUE(WaitUntil([&] { return Done({"mix.ids"}); }, Ms(60000))) << second->Stderr();
  // Every "k" once in Elasticsearch: nothing of any type left out or doubled.
  std::multiset<std::string> copied;
  ASSERT_TRUE(WaitUntil(
      [&] {
        copied.clear();
        for (const auto& [id, source] : elastic_.Documents("mix.ids")) copied.insert(source.value("k", ""));
        return copied.size() == 5u * kPerKind;
      },
      Ms(30000)));
  std::multiset<std::string> expected;
  for (const char* kind : {"int", "dbl", "str", "doc", "oid"})
    for (int i = 0; i < kPerKind; ++i) expected.insert(kind + std::to_string(i));
  EXPECT_EQ(copied, expected);
  EXPECT_EQ(Copied("mix.ids"), 5 * kPerKind);
  EXPECT_EQ(second->Terminate(), 0) << second->Stderr();
}

TEST_F(CopyTest, ThreeWorkersEachCopyTheirShare) {
  constexpr int kDocs = 3000;
  Fill("shop", "items", 1, kDocs);
  testsupport::ConfigFile config("workers = ['w1', 'w2', 'w3']\ncopy = true\n");
  std::vector<std::unique_ptr<Process>> workers;
  for (const char* name : {"w1", "w2", "w3"}) {
    workers.push_back(testsupport::StartDaemon(mongo_, elastic_, {"-f", config.path(), "-worker", name}));
    ASSERT_TRUE(workers.back());
  }
  ASSERT_TRUE(
      WaitUntil([&] { return Done({"shop.items"}, "w1") && Done({"shop.items"}, "w2") && Done({"shop.items"}, "w3"); },
                Ms(60000)));
  testsupport::Diff diff = Converge("shop", "items");
  EXPECT_TRUE(diff.clean()) << diff;
  // Each indexed only its share: no document twice.
  EXPECT_EQ(elastic_.BulkActions("shop.items").size(), static_cast<size_t>(kDocs));
  for (auto& w : workers) EXPECT_EQ(w->Terminate(), 0) << w->Stderr();
}

TEST_F(CopyTest, AnUnfinishedCopyOfANamespaceTheFiltersNowExcludeIndexesNoneOfIt) {
  Fill("shop", "items", 1, 500);
  Fill("shop", "hidden", 1, 500);
  // Begun before the exclusion was configured: it is finished whatever the
  // scope, and the filters still judge what it reads.
  mongo_.Insert(quorvelle::kCopyDatabase, quorvelle::kCopyCollection,
                R"({"_id": {"resume": "default", "ns": "shop.hidden"}, "ns": "shop.hidden", "done": false})");
  auto daemon = testsupport::StartDaemon(mongo_, elastic_, {"-copy", "-namespace-exclude-regex", "hidden"});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(WaitUntil([&] { return Done({"shop.items", "shop.hidden"}); }, Ms(30000))) << daemon->Stderr();
  EXPECT_TRUE(Converge("shop", "items").clean());
  EXPECT_TRUE(elastic_.BulkActions("shop.hidden").empty());
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

TEST_F(CopyTest, ARenameDeletesTheOldIndexAndCopiesTheNewCollection) {
  constexpr int kDocs = 10000;
  auto daemon = testsupport::StartTailingDaemon(mongo_.Url(), mongo_.client(), elastic_,
                                                {"-resume", "-elasticsearch-max-docs", "1000"});
  ASSERT_TRUE(daemon);
  Fill("shop", "old", 1, kDocs);
  ASSERT_TRUE(Converge("shop", "old").clean());
  ASSERT_TRUE(testsupport::AdminCommand(mongo_.client(), R"({"renameCollection": "shop.old", "to": "shop.new"})"));
  // Changes after the rename meet the copy.
  mongo_.Update("shop", "new", R"({"_id": 5})", R"({"$set": {"after": true}})");
  mongo_.Delete("shop", "new", R"({"_id": 6})");
  EXPECT_TRUE(WaitUntil([&] { return !elastic_.IndexExists("shop.old"); }, Ms(30000)));
  testsupport::Diff diff = Converge("shop", "new");
  EXPECT_TRUE(diff.clean()) << diff;
  EXPECT_EQ(diff.documents, static_cast<size_t>(kDocs - 1));
  EXPECT_TRUE(WaitUntil([&] { return Done({"shop.new"}); }, Ms(30000)));
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

// The index actions of each /_bulk request in the log on `index`.
std::vector<size_t> ActionsPerBulk(const Elastic& elastic, const std::string& index) {
  std::vector<size_t> counts;
  for (const Json& r : elastic.Requests()) {
    if (r["method"] != "POST" || r["path"].get<std::string>().rfind("/_bulk", 0) != 0) continue;
    const std::string body = r["body"].get<std::string>();
    size_t n = 0;
    const std::string named = "\"_index\":\"" + index + "\"";
    for (size_t at = body.find(named); at != std::string::npos; at = body.find(named, at + 1)) ++n;
    if (n > 0) counts.push_back(n);
  }
  return counts;
}

// A run's first batch is one body's worth; a resumed run's must still
// reach past the document the last run ended with, which comes again.
TEST_F(CopyTest, AResumedCopyWithBodiesOfOneDocumentGoesOnAfterItsLastId) {
  Fill("shop", "resumed", 1, 300);
  mongo_.Insert(quorvelle::kCopyDatabase, quorvelle::kCopyCollection,
                R"({"_id": {"resume": "default", "ns": "shop.resumed"}, "ns": "shop.resumed",
                    "t0": {"$timestamp": {"t": 1, "i": 1}}, "last": {"id": 100},
                    "copied": {"$numberLong": "100"}, "done": false})");
  auto daemon = testsupport::StartDaemon(mongo_, elastic_, {"-copy", "-elasticsearch-max-docs", "1"});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(WaitUntil([&] { return Done({"shop.resumed"}); }, Ms(30000))) << daemon->Stderr();
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
  // Bodies of one document go out on several senders at once, so the order
  // they arrive in says nothing: the set of ids must be exactly 101..300.
  std::set<int64_t> ids;
  for (const BulkAction& a : elastic_.BulkActions("shop.resumed"))
    if (a.action == "index") ids.insert(std::stoll(a.id));
  EXPECT_EQ(elastic_.BulkActions("shop.resumed").size(), 200u);
  ASSERT_EQ(ids.size(), 200u);
  EXPECT_EQ(*ids.begin(), 101);
  EXPECT_EQ(*ids.rbegin(), 300);
}

TEST_F(CopyTest, TheCopyClosesLargerBulkBodiesThanTheOplogPathUnlessTheLimitsAreSet) {
  constexpr int kDocs = 2000;
  Fill("shop", "bulk", 1, kDocs);
  struct Case {
    std::vector<std::string> args;
    size_t most_per_body, fewest_bodies, most_bodies;
  };
  const Case cases[] = {
      // Unset limits: the copy's own, so 2000 documents go in a handful of
      // bodies instead of twenty.
      {{"-copy"}, quorvelle::kCopyBulkDocuments, 1, 2 * kDocs / quorvelle::kCopyBulkDocuments},
      // Set limits hold for the copy too.
      {{"-copy", "-copy-again", "-elasticsearch-max-docs", "100"}, 100, kDocs / 100, kDocs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    elastic_.ClearRequests();
    auto daemon = testsupport::StartDaemon(mongo_, elastic_, c.args);
    ASSERT_TRUE(daemon);
    // The log holds this run's actions only.
    ASSERT_TRUE(WaitUntil(
        [&] { return Done({"shop.bulk"}) && elastic_.BulkActions("shop.bulk").size() == static_cast<size_t>(kDocs); },
        Ms(30000)))
        << daemon->Stderr();
    EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
    const std::vector<size_t> bodies = ActionsPerBulk(elastic_, "shop.bulk");
    for (size_t n : bodies) EXPECT_LE(n, c.most_per_body);
    EXPECT_GE(bodies.size(), c.fewest_bodies);
    EXPECT_LE(bodies.size(), c.most_bodies);
    EXPECT_TRUE(Converge("shop", "bulk").clean());
  }
}

}  // namespace
}  // namespace copy_test
