// Inserts, updates and deletes reach Elasticsearch under the names the
// operation gives them, with the whole current document and without the keys
// Elasticsearch reserves.
#include <gtest/gtest.h>

#include "tests/e2e/stack.h"

namespace e2e {
namespace {

using ReplicationTest = StackTest;

TEST_F(ReplicationTest, WritesOfTwoCollectionsArriveUnderTheirNamesAsWholeDocuments) {
  // Only the exact namespace shop.Orders is mapped; shop.orders, which
  // differs in case, keeps the default names.
  auto daemon = StartTailingDaemonWithConfig(Mapping("shop.Orders", "_Sales", "_Order"));
  ASSERT_TRUE(daemon);

  mongo_.Insert("shop", "people",
                R"({"_id": 1, "name": "Ada", "_type": "t", "_index": "i", "_score": 3, "_source": "s",
                    "meta": {"_id": 7, "note": "nested"}})");
  mongo_.Insert("shop", "people", R"({"_id": "_p2", "name": "Grace"})");
  mongo_.Insert("shop", "people", R"({"_id": {"$oid": "5f1e0a0b0c0d0e0f10111213"}, "name": "Linus"})");
  mongo_.Insert("shop", "orders", R"({"_id": 10, "total": 5, "items": ["tea", "scones"]})");
  mongo_.Insert("shop", "orders", R"({"_id": {"$numberDouble": "1234567"}, "total": 1})");
  mongo_.Insert("shop", "Orders", R"({"_id": 20, "total": 9})");
  mongo_.Update("shop", "people", R"({"_id": 1})", R"({"$set": {"city": "London"}, "$inc": {"_score": 1}})");
  mongo_.Update("shop", "orders", R"({"_id": 10})", R"({"$inc": {"total": 2}, "$push": {"items": "jam"}})");
  mongo_.Delete("shop", "people", R"({"_id": {"$oid": "5f1e0a0b0c0d0e0f10111213"}})");
  mongo_.Insert("shop", "orders", R"({"_id": 11, "total": 3})");
  mongo_.Delete("shop", "orders", R"({"_id": 11})");

  const std::map<std::string, Json> people{
      {"1", Json::parse(R"({"name": "Ada", "meta": {"_id": 7, "note": "nested"}, "city": "London"})")},
      {"p2", Json::parse(R"({"name": "Grace"})")}};
  const std::map<std::string, Json> orders{{"10", Json::parse(R"({"total": 7, "items": ["tea", "scones", "jam"]})")},
                                           {"1.234567e+06", Json::parse(R"({"total": 1})")}};
  const std::map<std::string, Json> sales{{"20", Json::parse(R"({"total": 9})")}};
  bool arrived = WaitUntil(
      [&] {
        return elastic_.Documents("shop.people") == people && elastic_.Documents("shop.orders") == orders &&
               elastic_.Documents("sales") == sales;
      },
      Ms(20000));
  EXPECT_TRUE(arrived) << "shop.people " << Json(elastic_.Documents("shop.people")) << "\nshop.orders "
                       << Json(elastic_.Documents("shop.orders")) << "\nsales " << Json(elastic_.Documents("sales"))
                       << "\n"
                       << daemon->Stderr();
  EXPECT_EQ(elastic_.Indices(), (std::vector<std::string>{"e2e_probe.ready", "sales", "shop.orders", "shop.people"}));

  // Types follow the collection (the mapped one as configured, its case
  // kept), and no body ever carried a reserved key.
  const std::map<std::string, std::string> types{
      {"shop.people", "people"}, {"shop.orders", "orders"}, {"sales", "Order"}, {"e2e_probe.ready", "ready"}};
  for (const BulkAction& a : elastic_.BulkActions()) {
    EXPECT_EQ(a.type, types.at(a.index)) << a;
    if (a.action != "index") continue;
    for (const char* reserved : {"_id", "_type", "_index", "_score", "_source"})
      EXPECT_FALSE(a.source.contains(reserved)) << a << " " << a.source;
  }
  EXPECT_EQ(daemon->Terminate(), 0) << daemon->Stderr();
}

TEST_F(ReplicationTest, AnEmptyDocumentIdIsReportedOnItsOwnAndTheRestOfItsBatchArrives) {
  auto daemon = StartTailingDaemon();
  ASSERT_TRUE(daemon);
  // "" and "_" (whose one leading underscore goes) both give the empty id.
  mongo_.Insert("shop", "odd", R"({"_id": "", "v": 1})");
  mongo_.Insert("shop", "odd", R"({"_id": "_", "v": 2})");
  mongo_.Insert("shop", "odd", R"({"_id": "a", "v": 3})");
  mongo_.Insert("shop", "odd", R"({"_id": "b", "v": 4})");
  mongo_.Update("shop", "odd", R"({"_id": "a"})", R"({"$set": {"v": 6}})");
  // An insert whose document is gone by the time it is read has nothing to
  // send and nothing to report, so the delete waits for both inserts' lines.
  EXPECT_TRUE(WaitUntil([&] { return testsupport::CountLines(daemon->Stderr(), "has an empty document id") == 2; },
                        Ms(10000)))
      << daemon->Stderr();
  mongo_.Delete("shop", "odd", R"({"_id": ""})");
  mongo_.Delete("shop", "odd", R"({"_id": "b"})");
  mongo_.Insert("shop", "odd", R"({"_id": "c", "v": 7})");

  const std::map<std::string, Json> expected{{"a", Json::parse(R"({"v": 6})")}, {"c", Json::parse(R"({"v": 7})")}};
  EXPECT_TRUE(WaitUntil([&] { return elastic_.Documents("shop.odd") == expected; }, Ms(20000)))
      << Json(elastic_.Documents("shop.odd")) << "\n"
      << daemon->Stderr();
  // One line for each of the three operations, none for a refused batch.
  EXPECT_TRUE(WaitUntil([&] { return testsupport::CountLines(daemon->Stderr(), "has an empty document id") == 3; },
                        Ms(10000)))
      << daemon->Stderr();
  EXPECT_NE(daemon->Stderr().find("Operation on shop.odd at oplog position "), std::string::npos) << daemon->Stderr();
  EXPECT_EQ(daemon->Stderr().find("Bulk Insertion Error"), std::string::npos) << daemon->Stderr();
  for (const BulkAction& a : elastic_.BulkActions("shop.odd")) EXPECT_FALSE(a.id.empty()) << a;
  EXPECT_EQ(daemon->Terminate(), 1) << daemon->Stderr();  // errors were logged
}

}  // namespace
}  // namespace e2e
