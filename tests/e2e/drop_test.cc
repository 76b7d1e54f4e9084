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
  mongo_.DropDatabase("shop");
  ASSERT_TRUE(WaitUntil([&] { return DeletePaths(elastic_).size() == 5; }, Ms(20000)))
      << Json(DeletePaths(elastic_)) << daemon->Stderr();
  std::vector<std::string> paths = DeletePaths(elastic_);
  std::vector<std::string> collection_drops(paths.begin(), paths.begin() + 3);
  std::sort(collection_drops.begin(), collection_drops.end());
  EXPECT_EQ(collection_drops, (std::vector<std::string>{"/sales", "/shop.items", "/shop.people"}));
  EXPECT_EQ(paths[3], "/sales");
  EXPECT_EQ(paths[4], "/shop.*");

  EXPECT_EQ(elastic_.Indices(), (std::vector<std::string>{"e2e_probe.ready", "salesroom", "shopping.orders"}));
  EXPECT_EQ(elastic_.Documents("shopping.orders").size(), 1u);
  EXPECT_EQ(elastic_.Documents("salesroom").size(), 1u);
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
  EXPECT_EQ(daemon->Stderr(), "");
}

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
