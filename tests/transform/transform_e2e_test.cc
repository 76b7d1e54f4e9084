// Transforms in the real daemon: documents written to testbed-mongod,
// transformed by [[script]] tables of the configuration file, and read back
// as testbed-elasticsearch received them.
#include <gtest/gtest.h>

#include "tests/e2e/stack.h"

namespace e2e {
namespace {

using TransformE2eTest = StackTest;
using testsupport::ConfigFile;

constexpr const char kScripts[] = R"toml(
[[script]]
namespace = "tr.drops"
script = "module.exports = function(d) { d.touched = true; }"

[[script]]
namespace = "tr.values"
script = """
module.exports = function(d) {
  d.big = 10000000;
  d.sum = d.k + 1;
  d.obj = {a: 1};
  d.made = new Date(0);
  d.copy = d.when;
  d.gone = null;
  return d;
}"""

[[script]]
namespace = "tr.fresh"
script = """
module.exports = function(d) {
  return {obj: {a: 1}, made: new Date(0), when: d.when, n: d.nul, isArray: Array.isArray(d.tags),
          tags: _.map(d.tags, function(t) { return t.toUpperCase(); }), picked: _.pick(d, 'k', 'nul')};
}"""

[[script]]
namespace = "tr.shared"
script = """
module.exports = function(d) {
  d.copy = d.sub;
  d.sub.x = 'viaSub';
  d.copy.y = 'viaCopy';
  d.first = d.items[0];
  d.items[0].qty = 5;
  return d;
}"""

[[script]]
namespace = "tr.cycle"
script = "module.exports = function(d) { d.sub.self = d.sub; return d; }"

[[script]]
namespace = "tr.push"
script = "module.exports = function(d) { d.tags.push('x'); return d; }"

[[script]]
namespace = "Shop.Orders"
script = "console.log('first top level ran'); module.exports = function(d) { d.by = 'first'; return d; }"

[[script]]
namespace = "Shop.Orders"
script = "console.log('second top level ran'); module.exports = function(d) { d.by = 'second'; return d; }"
)toml";

// The document line that followed the index action for `id` of `index`, as
// the bytes Elasticsearch received; empty when there was none.
std::string RawSource(const Elastic& elastic, const std::string& index, const std::string& id) {
  const std::string action = R"({"index":{"_index":")" + index + R"(","_type":)";
  for (const Json& request : elastic.RequestsWithMethod("POST")) {
    const std::string body = request["body"].get<std::string>();
    for (size_t at = body.find(action); at != std::string::npos; at = body.find(action, at + 1)) {
      size_t line_end = body.find('\n', at);
      if (line_end == std::string::npos) break;
      if (body.substr(at, line_end - at).find(R"("_id":")" + id + "\"") == std::string::npos) continue;
      size_t doc_end = body.find('\n', line_end + 1);
      return body.substr(line_end + 1, doc_end - line_end - 1);
    }
  }
  return "";
}

TEST_F(TransformE2eTest, DocumentsReachElasticsearchAsTheirTransformsLeaveThem) {
  ConfigFile config(kScripts);
  auto daemon = StartTailingDaemon({"-f", config.path()});
  ASSERT_TRUE(daemon);
  EXPECT_NE(daemon->Stdout().find("first top level ran"), std::string::npos) << daemon->Stdout();
  EXPECT_NE(daemon->Stdout().find("second top level ran"), std::string::npos) << daemon->Stdout();

  mongo_.Insert("tr", "drops", R"({"_id": 1, "a": 1})");
  mongo_.Update("tr", "drops", R"({"_id": 1})", R"({"$set": {"a": 2}})");
  mongo_.Insert("tr", "values", R"({"_id": 1, "k": 19999999, "when": {"$date": {"$numberLong": "500"}}, "gone": 5})");
  mongo_.Insert("tr", "fresh",
                R"({"_id": 1, "k": 2, "nul": null, "tags": ["a", "b"], "when": {"$date": {"$numberLong": "500"}}})");
  mongo_.Insert("tr", "shared", R"({"_id": 1, "sub": {"a": 1}, "items": [{"sku": "s", "qty": 1}]})");
  mongo_.Insert("tr", "cycle", R"({"_id": 1, "sub": {"a": 1}})");
  mongo_.Insert("tr", "push", R"({"_id": 1, "tags": ["a"]})");
  mongo_.Insert("Shop", "Orders", R"({"_id": 1})");
  mongo_.Insert("shop", "orders", R"({"_id": 2})");

  // The forgotten return drops the insert and deletes the updated document.
  EXPECT_TRUE(WaitUntil([&] { return !elastic_.BulkActions("tr.drops").empty(); }, Ms(20000)));
  EXPECT_EQ(elastic_.BulkActions("tr.drops"), (std::vector<BulkAction>{{"delete", "tr.drops", "drops", "1", {}}}));

  // Literal against arithmetic, script objects and dates in the document.
  std::string values;
  EXPECT_TRUE(WaitUntil([&] { return !(values = RawSource(elastic_, "tr.values", "1")).empty(); }, Ms(20000)));
  Json source = Json::parse(values, nullptr, false);
  EXPECT_NE(values.find(R"("big":10000000)"), std::string::npos) << values;
  EXPECT_NE(values.find(R"("sum":2e+07)"), std::string::npos) << values;
  EXPECT_EQ(source["obj"], Json::object()) << values;
  EXPECT_EQ(source["made"], Json::object()) << values;
  EXPECT_TRUE(source["copy"].is_string() && source["copy"] == source["when"]) << values;
  EXPECT_FALSE(source.contains("gone")) << values;

  // A new object: nested literal kept, script date {}, null member left
  // out, Underscore over live views.
  std::optional<Json> fresh;
  EXPECT_TRUE(WaitUntil([&] { return (fresh = elastic_.Source("tr.fresh", "fresh", "1")).has_value(); }, Ms(20000)));
  if (fresh) {
    EXPECT_EQ((*fresh)["obj"], Json::parse(R"({"a": 1})")) << *fresh;
    EXPECT_EQ((*fresh)["made"], Json::object()) << *fresh;
    EXPECT_TRUE((*fresh)["when"].is_string()) << *fresh;
    EXPECT_FALSE(fresh->contains("n")) << *fresh;
    EXPECT_EQ((*fresh)["isArray"], false) << *fresh;
    EXPECT_EQ((*fresh)["tags"], Json::parse(R"(["A", "B"])")) << *fresh;
    EXPECT_EQ((*fresh)["picked"], Json::parse(R"({"k": 2})")) << *fresh;
  }

  // A view stored under a second name: both names hold the value as the
  // script left it.
  std::optional<Json> shared;
  EXPECT_TRUE(WaitUntil([&] { return (shared = elastic_.Source("tr.shared", "shared", "1")).has_value(); }, Ms(20000)));
  if (shared) {
    EXPECT_EQ(*shared, Json::parse(R"({"sub": {"a": 1, "x": "viaSub", "y": "viaCopy"},
                                       "copy": {"a": 1, "x": "viaSub", "y": "viaCopy"},
                                       "items": [{"sku": "s", "qty": 5}], "first": {"sku": "s", "qty": 5}})"))
        << *shared;
  }

  // The later of two scripts serves Shop.Orders; shop.orders has none.
  EXPECT_TRUE(WaitUntil([&] { return elastic_.BulkActions("shop.orders").size() == 2; }, Ms(20000)));
  for (const BulkAction& a : elastic_.BulkActions("shop.orders")) {
    if (a.type == "Orders")
      EXPECT_EQ(a.source, Json::parse(R"({"by": "second"})")) << a;
    else
      EXPECT_EQ(a.source, Json::object()) << a;
  }

  // push on an array view fails the operation: logged, never indexed.
  EXPECT_TRUE(daemon->WaitForStderr("TypeError", Ms(20000))) << daemon->Stderr();
  EXPECT_TRUE(elastic_.BulkActions("tr.push").empty());
  // A document made to contain itself fails the same way, naming the place.
  EXPECT_TRUE(daemon->WaitForStderr("the document cannot hold itself: sub.self", Ms(20000))) << daemon->Stderr();
  EXPECT_TRUE(elastic_.BulkActions("tr.cycle").empty());
  EXPECT_EQ(daemon->Terminate(), 1) << daemon->Stderr();  // an error was logged
}

TEST(TransformStartupTest, AScriptThatFailsStopsStartUpBeforeAnythingConnects) {
  ConfigFile config(R"toml(
[[script]]
namespace = "a.b"
script = "exports.x = 1"

[[mapping]]
namespace = ""
)toml");
  std::string error;
  // Nothing listens on port 1: the script must fail first, and the bad
  // mapping after it is never reached.
  auto daemon = testsupport::Process::Start({testsupport::QuorvelleBinary(), "-f", config.path(), "-mongo-url",
                                             "mongodb://127.0.0.1:1", "-elasticsearch-url", "http://127.0.0.1:1"},
                                            &error);
  ASSERT_TRUE(daemon) << error;
  EXPECT_EQ(daemon->Wait(Ms(20000)), 2) << daemon->Stderr();
  EXPECT_NE(daemon->Stderr().find("ReferenceError: identifier 'exports' undefined"), std::string::npos)
      << daemon->Stderr();
  EXPECT_EQ(daemon->Stderr().find("mapping"), std::string::npos) << daemon->Stderr();
}

}  // namespace
}  // namespace e2e
