// Drops in MongoDB delete the Elasticsearch indexes of what was dropped,
// and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "tests/e2e/stack.h"

namespace e2e {
namespace {

using DropTest = StackTest;

std::vector<std::string> DeletePaths(const Elastic& elastic) {
  std::vector<std::string> paths;
  for (const Json& r : elastic.RequestsWithMethod("DELETE")) paths.push_back(r["path"].get<std::string>());
  return paths;
}

// Writes one document into each namespace and waits until all are in their
// indexes, so no drop can overtake its documents in the bulk indexer.
void IndexOneEach(Mongo& mongo, const Elastic& elastic,
                  const std::vector<std::tuple<std::string, std::string, std::string>>& db_coll_index) {
  for (const auto& [db, coll, index] : db_coll_index) mongo.Insert(db, coll, R"({"_id": 1, "v": 1})");
  for (const auto& [db, coll, index] : db_coll_index)
    ASSERT_TRUE(WaitUntil([&] { return elastic.Documents(index).size() == 1; }, Ms(20000))) << index;
}

// Writes a marker after everything before it and waits until it is indexed:
// the event loop handles operations in order and a drop synchronously, so
// every drop before the marker has then been handled.
void WaitHandled(Mongo& mongo, const Elastic& elastic) {
  static int marker = 0;
  const std::string id = std::to_string(++marker);
  mongo.Insert("marks", "after", R"({"_id": ")" + id + R"("})");
  ASSERT_TRUE(WaitUntil([&] { return elastic.Documents("marks.after").count(id) == 1; }, Ms(20000)));
}

TEST_F(DropTest, DropOfACollectionSendsOneDeleteOfItsOwnIndex) {
  auto daemon = StartTailingDaemonWithConfig(Mapping("shop.Orders", "sales", "order"));
  ASSERT_TRUE(daemon);
  ASSERT_NO_FATAL_FAILURE(IndexOneEach(
      mongo_, elastic_,
      {{"shop", "people", "shop.people"}, {"shop", "Orders", "sales"}, {"shop", "peoples", "shop.peoples"}}));
  elastic_.ClearRequests();

  mongo_.DropCollection("shop", "people");
  mongo_.DropCollection("shop", "Orders");
  ASSERT_TRUE(
      WaitUntil([&] { return !elastic_.IndexExists("shop.people") && !elastic_.IndexExists("sales"); }, Ms(20000)))
      << daemon->Stderr();
  EXPECT_EQ(DeletePaths(elastic_), (std::vector<std::string>{"/shop.people", "/sales"}));
  EXPECT_EQ(elastic_.Documents("shop.peoples").size(), 1u);
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

TEST_F(DropTest, DropOfADatabaseDeletesOnlyItsOwnIndexes) {
  // salesroom begins with the name of shop's mapped index and shopping with
  // shop's own name: neither may be reached by shop's drop.
  auto daemon = StartTailingDaemonWithConfig(Mapping("shop.Orders", "sales", "order") +
                                             Mapping("shopping.mapped", "salesroom", "room"));
  ASSERT_TRUE(daemon);
  ASSERT_NO_FATAL_FAILURE(IndexOneEach(mongo_, elastic_,
                                       {{"shop", "people", "shop.people"},
                                        {"shop", "Orders", "sales"},
                                        {"shop", "items", "shop.items"},
                                        {"shopping", "orders", "shopping.orders"},
                                        {"shopping", "mapped", "salesroom"}}));
  elastic_.ClearRequests();

  // MongoDB 6.0 logs one drop per collection, then dropDatabase: the
  // collections' deletions come first, and the database's own deletion of
  // the already gone mapped index must not count as a failure.
  // Every deletion names one index: the listing finds nothing of shop left.
  mongo_.DropDatabase("shop");
  ASSERT_NO_FATAL_FAILURE(WaitHandled(mongo_, elastic_)) << daemon->Stderr();
  std::vector<std::string> paths = DeletePaths(elastic_);
  ASSERT_EQ(paths.size(), 4u) << Json(paths);
  std::vector<std::string> collection_drops(paths.begin(), paths.begin() + 3);
  std::sort(collection_drops.begin(), collection_drops.end());
  EXPECT_EQ(collection_drops, (std::vector<std::string>{"/sales", "/shop.items", "/shop.people"}));
  EXPECT_EQ(paths[3], "/sales");

  EXPECT_EQ(elastic_.Indices(),
            (std::vector<std::string>{"e2e_probe.ready", "marks.after", "salesroom", "shopping.orders"}));
  EXPECT_EQ(elastic_.Documents("shopping.orders").size(), 1u);
  EXPECT_EQ(elastic_.Documents("salesroom").size(), 1u);
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
  EXPECT_EQ(testsupport::WithoutLibmongocLoadWarning(daemon->Stderr()), "");
}

// Names MongoDB allows but Elasticsearch reads as patterns, lists or
// blanks, and indexes the configuration gives to other namespaces: a drop
// deletes the index of what was dropped and nothing else.
struct ReachCase {
  const char* name;
  std::string config;
  // Namespaces given one document each, with the index it lands in.
  std::vector<std::tuple<std::string, std::string, std::string>> indexed;
  // Collections made without documents (their names are no index names).
  std::vector<std::pair<std::string, std::string>> created;
  std::string drop_db, drop_coll;  // no collection: the database is dropped
  std::vector<std::string> survivors;
};
void PrintTo(const ReachCase& c, std::ostream* out) { *out << c.name; }

class DropReachTest : public StackTest, public ::testing::WithParamInterface<ReachCase> {};

TEST_P(DropReachTest, DeletesOnlyTheIndexesOfWhatWasDropped) {
  const ReachCase& c = GetParam();
  auto daemon = StartTailingDaemonWithConfig(c.config.empty() ? "\n" : c.config);
  ASSERT_TRUE(daemon);
  ASSERT_NO_FATAL_FAILURE(IndexOneEach(mongo_, elastic_, c.indexed));
  for (const auto& [db, coll] : c.created) mongo_.CreateCollection(db, coll);

  if (c.drop_coll.empty())
    mongo_.DropDatabase(c.drop_db);
  else
    mongo_.DropCollection(c.drop_db, c.drop_coll);
  ASSERT_NO_FATAL_FAILURE(WaitHandled(mongo_, elastic_)) << daemon->Stderr();

  std::vector<std::string> survivors = c.survivors;
  survivors.insert(survivors.end(), {"e2e_probe.ready", "marks.after"});
  std::sort(survivors.begin(), survivors.end());
  EXPECT_EQ(elastic_.Indices(), survivors) << Json(DeletePaths(elastic_));
  for (const auto& [db, coll, index] : c.indexed) {
    if (std::find(survivors.begin(), survivors.end(), index) != survivors.end()) {
      EXPECT_EQ(elastic_.Documents(index).size(), 1u) << index;
    }
  }
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
  EXPECT_EQ(testsupport::WithoutLibmongocLoadWarning(daemon->Stderr()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Drops, DropReachTest,
    ::testing::Values(
        ReachCase{"CollectionNameWithAStar",
                  "",
                  {{"lg", "logs", "lg.logs"}, {"lg", "logs2", "lg.logs2"}, {"lg", "logsarchive", "lg.logsarchive"}},
                  {{"lg", "logs*"}},
                  "lg",
                  "logs*",
                  {"lg.logs", "lg.logs2", "lg.logsarchive"}},
        ReachCase{"CollectionNameWithAComma",
                  "",
                  {{"lg", "a", "lg.a"}, {"b", "keep", "b.keep"}},
                  {{"lg", "a,b.keep"}},
                  "lg",
                  "a,b.keep",
                  {"b.keep", "lg.a"}},
        ReachCase{"CollectionNameWithAPlus",
                  "",
                  {{"lg", "a+b", "lg.a+b"}, {"lg", "ab", "lg.ab"}},
                  {},
                  "lg",
                  "a+b",
                  {"lg.ab"}},
        ReachCase{"DatabaseNameWithAComma",
                  Mapping("other.m", "x", "m"),
                  {{"other", "m", "x"}, {"lg3", "a", "lg3.a"}},
                  {{"x,lg3", "c"}},
                  "x,lg3",
                  "",
                  {"lg3.a", "x"}},
        ReachCase{"DatabaseNameWithAStar",
                  "",
                  {{"lg", "a", "lg.a"}, {"lgx", "b", "lgx.b"}},
                  {{"lg*", "c"}},
                  "lg*",
                  "",
                  {"lg.a", "lgx.b"}},
        ReachCase{"DatabaseDropKeepsAnIndexMappedToAnotherDatabase",
                  Mapping("other.x", "shop.archive", "x") + Mapping("shop.Orders", "sales", "order"),
                  {{"other", "x", "shop.archive"}, {"shop", "items", "shop.items"}, {"shop", "Orders", "sales"}},
                  {},
                  "shop",
                  "",
                  {"shop.archive"}},
        ReachCase{"DatabaseDropKeepsAnIndexItSharesWithAnotherDatabase",
                  Mapping("other.x", "common", "x") + Mapping("shop.y", "common", "x"),
                  {{"other", "x", "common"}, {"shop", "items", "shop.items"}},
                  {{"shop", "y"}},
                  "shop",
                  "",
                  {"common"}},
        ReachCase{"CollectionDropKeepsAnIndexMappedToAnotherNamespace",
                  Mapping("other.x", "lg.shared", "x"),
                  {{"other", "x", "lg.shared"}, {"lg", "mine", "lg.mine"}},
                  {{"lg", "shared"}},
                  "lg",
                  "shared",
                  {"lg.mine", "lg.shared"}}),
    [](const auto& instance) { return std::string(instance.param.name); });

struct SwitchedOffCase {
  const char* name;
  std::vector<std::string> flags;
  bool drop_database;
  const char* oplog_entry;  // the drop's own entry
};
void PrintTo(const SwitchedOffCase& c, std::ostream* out) { *out << c.name; }

class DropSwitchedOffTest : public StackTest, public ::testing::WithParamInterface<SwitchedOffCase> {};

TEST_P(DropSwitchedOffTest, SendsNothingAndSavesThePositionOfTheDrop) {
  std::vector<std::string> flags{"-resume"};
  flags.insert(flags.end(), GetParam().flags.begin(), GetParam().flags.end());
  auto daemon = StartTailingDaemon(flags);
  ASSERT_TRUE(daemon);
  ASSERT_NO_FATAL_FAILURE(IndexOneEach(mongo_, elastic_, {{"shop", "people", "shop.people"}}));
  elastic_.ClearRequests();

  if (GetParam().drop_database)
    mongo_.DropDatabase("shop");
  else
    mongo_.DropCollection("shop", "people");
  int64_t drop_ts = mongo_.OplogTimestamp(GetParam().oplog_entry);
  ASSERT_NE(drop_ts, 0);
  EXPECT_TRUE(WaitUntil([&] { return mongo_.SavedTimestamp("default") == drop_ts; }, Ms(20000)))
      << mongo_.SavedTimestamp("default") << " != " << drop_ts;
  EXPECT_EQ(DeletePaths(elastic_), std::vector<std::string>{});
  EXPECT_TRUE(elastic_.IndexExists("shop.people"));
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Drops, DropSwitchedOffTest,
                         ::testing::Values(SwitchedOffCase{"CollectionDropWithDroppedCollectionsOff",
                                                           {"-dropped-collections=false"},
                                                           false,
                                                           R"({"op": "c", "o.drop": "people"})"},
                                           SwitchedOffCase{"DatabaseDropWithBothOff",
                                                           {"-dropped-collections=false", "-dropped-databases=false"},
                                                           true,
                                                           R"({"op": "c", "o.dropDatabase": 1})"}),
                         [](const auto& instance) { return std::string(instance.param.name); });

TEST_F(DropTest, DropOfACollectionNeverIndexedIsReportedAndNotSaved) {
  auto daemon = StartTailingDaemon({"-resume"});
  ASSERT_TRUE(daemon);
  mongo_.CreateCollection("shop", "empty");
  mongo_.DropCollection("shop", "empty");
  int64_t drop_ts = mongo_.OplogTimestamp(R"({"op": "c", "o.drop": "empty"})");
  ASSERT_TRUE(daemon->WaitForStderr("record not found", Ms(20000))) << daemon->Stderr();
  EXPECT_LT(mongo_.SavedTimestamp("default"), drop_ts);
  // An error during the run makes the exit status 1.
  EXPECT_EQ(daemon->Terminate(), 1) << daemon->Stderr();
}

}  // namespace
}  // namespace e2e
