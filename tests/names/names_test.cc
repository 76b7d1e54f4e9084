// Index, type and id names of operations, and the configured mapping table.

#include "quorvelle/pipeline/names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/bson.h"
#include "quorvelle/pipeline/indexing.h"

namespace quorvelle {
namespace {

// Makes an operation with only its kind and namespace set, which is all the index and type names
// depend on here.
tailer::Op InsertInto(const std::string& ns) {
  tailer::Op op;
  op.Operation = "i";
  op.Namespace = ns;
  return op;
}

// mapIndexTypes is shared by the whole program, so it is cleared on both sides of each test. A
// table left loaded would change the names the next test gets.
class NamesTest : public ::testing::Test {
 protected:
  void SetUp() override { mapIndexTypes.reset(); }
  void TearDown() override { mapIndexTypes.reset(); }
};

TEST_F(NamesTest, WorkedExamples) {
  struct Row {
    const char* ns;
    bool configured;  // with the entry Shop.Orders -> _Sales / _Order loaded
    const char* index;
    const char* type;
  };
  // By default the index is the whole namespace and the type is what follows the first dot. Each
  // loses one leading underscore, and only the index is lower-cased. So "__x.y" gives index
  // "_x.y", while "app._meta" keeps its underscore in the index, where it is not leading, and
  // loses it in the type.
  const Row rows[] = {
      {"shop.orders", false, "shop.orders", "orders"},
      {"Shop.Orders", false, "shop.orders", "Orders"},
      {"_audit.Events", false, "audit.events", "Events"},
      {"__x.y", false, "_x.y", "y"},
      {"app._meta", false, "app._meta", "meta"},
      {"app.__meta", false, "app.__meta", "_meta"},
      {"app.logs.2017", false, "app.logs.2017", "logs.2017"},
      {"media.fs.files", false, "media.fs.files", "fs.files"},
      {"Shop.Orders", true, "sales", "Order"},
      {"shop.orders", true, "shop.orders", "orders"},  // the key differs in case: default
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.ns) + (row.configured ? " (configured)" : ""));
    // Rows follow each other within one test, so the table of a configured row must be gone before
    // the next row is tried.
    mapIndexTypes.reset();
    if (row.configured) {
      ASSERT_TRUE(LoadIndexTypes({{"Shop.Orders", "_Sales", "_Order"}}).ok());
    }
    // Inserts, updates and deletes must agree on the names, or a delete would look for the
    // document in another place than the insert put it.
    for (const char* operation : {"i", "u", "d"}) {
      tailer::Op op = InsertInto(row.ns);
      op.Operation = operation;
      const indexTypeMapping names = IndexTypeMapping(op);
      EXPECT_EQ(names.Namespace, row.ns);
      EXPECT_EQ(names.Index, row.index);
      EXPECT_EQ(names.Type, row.type);
    }
  }
}

TEST_F(NamesTest, NormalizeIndexNameLowerCasesBySimpleMapping) {
  // Each code point maps to exactly one other, but the byte length may change: the Ohm sign
  // shrinks from three bytes to two and İ from two to one. A lower-casing that works in place or
  // byte by byte would fail these rows.
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"_", ""},
      {"__", "_"},
      {"A-B C.D_E", "a-b c.d_e"},
      {"\xc3\x80\xc3\x89\xc3\x8e\xc3\x9e", "\xc3\xa0\xc3\xa9\xc3\xae\xc3\xbe"},  // ÀÉÎÞ -> àéîþ
      {"\xc3\x97\xc3\x9f", "\xc3\x97\xc3\x9f"},                                  // × and ß stay
      {"\xc5\x81\xc4\x84\xc5\xb8", "\xc5\x82\xc4\x85\xc3\xbf"},                  // ŁĄŸ -> łąÿ
      {"\xc4\xb0", "i"},                                                         // İ -> i (simple, not i + dot)
      {"\xce\x91\xce\xa3\xce\xa9\xce\x86", "\xce\xb1\xcf\x83\xcf\x89\xce\xac"},  // ΑΣΩΆ -> ασωά
      {"\xd0\x9f\xd0\x81\xd0\xaf", "\xd0\xbf\xd1\x91\xd1\x8f"},                  // ПЁЯ -> пёя
      {"\xe2\x84\xa6", "\xcf\x89"},                                              // Ohm sign -> ω
      {"\xef\xbc\xa1", "\xef\xbd\x81"},                                          // fullwidth Ａ -> ａ
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},                                  // Deseret 𐐀 -> 𐐨
      {"\xe1\xba\x9e", "\xc3\x9f"},                                              // ẞ -> ß
      {"A\xffZ", "a\xffz"},                                                      // a stray byte stays
  };
  for (const auto& [name, expected] : rows) EXPECT_EQ(NormalizeIndexName(name), expected) << name;
  // Type names lose one leading underscore just as index names do, but keep their case.
  EXPECT_EQ(NormalizeTypeName("__c"), "_c");
  EXPECT_EQ(NormalizeTypeName("_MyType"), "MyType");
  EXPECT_EQ(NormalizeTypeName("_"), "");
}

TEST_F(NamesTest, LoadIndexTypesNormalisesKeepsLastAndRejectsIncompleteEntries) {
  // Three entries leave two in the table, because db.d is listed twice and the later one replaces
  // the earlier.
  ASSERT_TRUE(LoadIndexTypes({{"db.c", "_MyIndex", "_MyType"}, {"db.d", "first", "t"}, {"db.d", "Second", "T2"}}).ok());
  ASSERT_TRUE(mapIndexTypes.has_value());
  EXPECT_EQ(mapIndexTypes->size(), 2u);
  const indexTypeMapping c = IndexTypeMapping(InsertInto("db.c"));
  EXPECT_EQ(c.Index, "myindex");
  EXPECT_EQ(c.Type, "MyType");
  EXPECT_EQ(IndexTypeMapping(InsertInto("db.d")).Index, "second");
  // The lookup is by exact namespace, so other capitals find nothing and yield a null pointer.
  EXPECT_EQ(ConfiguredIndexTypeMapping("DB.C"), nullptr);
  // A loaded table does not switch off the default rule for namespaces it lacks.
  EXPECT_EQ(IndexTypeMapping(InsertInto("db.other")).Index, "db.other");

  // Each of the three attributes is left empty in turn. The last list starts with a complete
  // entry, to show that one bad entry is enough to refuse the whole list.
  const std::vector<indexTypeMapping> incomplete[] = {
      {{"", "i", "t"}},
      {{"a.b", "", "t"}},
      {{"a.b", "i", ""}},
      {{"a.b", "i", "t"}, {"c.d", "", "t"}},
  };
  for (const auto& mapping : incomplete) {
    EXPECT_EQ(LoadIndexTypes(mapping).message(), "mappings must specify namespace, index, and type attributes");
  }

  configOptions without_mapping;
  // The loads above left a table behind. Without this reset the check for an absent one would say
  // nothing about configOptions.
  mapIndexTypes.reset();
  EXPECT_TRUE(without_mapping.LoadIndexTypes().ok());
  EXPECT_FALSE(mapIndexTypes.has_value()) << "no mapping list leaves the table absent";
}

// A thread's cache of names answers what IndexTypeMapping answers, for
// configured and default namespaces alike, over more namespaces than it
// holds, taken in turn and again after their entries were replaced.
TEST_F(NamesTest, TheNamesCacheAnswersAsTheMappingDoesOverMoreNamespacesThanItHolds) {
  ASSERT_TRUE(LoadIndexTypes({{"db.c3", "_Configured", "T"}}).ok());
  IndexNamesCache cache;
  for (int round = 0; round < 3; ++round) {
    for (int n = 0; n < 40; n += round + 1) {
      const tailer::Op op = InsertInto("db.c" + std::to_string(n));
      const indexTypeMapping expected = IndexTypeMapping(op);
      const indexTypeMapping& cached = cache.For(op);
      ASSERT_EQ(cached.Index, expected.Index) << op.Namespace;
      ASSERT_EQ(cached.Type, expected.Type) << op.Namespace;
    }
  }
}

// An Op whose _id is the value of "v" in the given extended JSON document.
tailer::Op WithId(const char* json) {
  // A length of -1 makes libbson read the text up to its terminating NUL.
  bson_error_t error;
  common::BsonDoc doc(bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error));
  bson_iter_t it;
  // The id is wrapped under "v" because a BSON value can only be parsed as a member of a document.
  EXPECT_TRUE(bson_iter_init_find(&it, doc.get(), "v")) << json << ": " << error.message;
  tailer::Op op = InsertInto("db.c");
  op.Id = common::BsonValue(bson_iter_value(&it));
  return op;
}

TEST_F(NamesTest, OpIdToStringByKind) {
  // Strings lose one leading underscore, as names do. Integers are written in full, but doubles
  // turn to exponent form for large and small values: 1234567 as an int stays "1234567", as a
  // double it becomes "1.234567e+06", and 0.0001 stays plain where 0.00001 becomes "1e-05".
  // Documents, arrays, dates and decimals come out as their JSON text.
  const std::pair<const char*, const char*> rows[] = {
      {R"({"v": {"$oid": "5A0B1C2D3E4F5a6b7c8d9e0f"}})", "5a0b1c2d3e4f5a6b7c8d9e0f"},
      {R"({"v": "abc"})", "abc"},
      {R"({"v": "_abc"})", "abc"},
      {R"({"v": "__x"})", "_x"},
      {R"({"v": ""})", ""},
      {R"({"v": {"$numberInt": "1234567"}})", "1234567"},
      {R"({"v": {"$numberInt": "-5"}})", "-5"},
      {R"({"v": {"$numberLong": "-9223372036854775808"}})", "-9223372036854775808"},
      {R"({"v": {"$numberDouble": "1"}})", "1"},
      {R"({"v": {"$numberDouble": "2.5"}})", "2.5"},
      {R"({"v": {"$numberDouble": "-0.5"}})", "-0.5"},
      {R"({"v": {"$numberDouble": "123456"}})", "123456"},
      {R"({"v": {"$numberDouble": "1234567"}})", "1.234567e+06"},
      {R"({"v": {"$numberDouble": "0.0001"}})", "0.0001"},
      {R"({"v": {"$numberDouble": "0.00001"}})", "1e-05"},
      {R"({"v": {"$numberDouble": "0.1"}})", "0.1"},
      {R"({"v": {"$numberDouble": "1e21"}})", "1e+21"},
      {R"({"v": {"$numberDouble": "1.5e-300"}})", "1.5e-300"},
      {R"({"v": {"$numberDouble": "NaN"}})", "NaN"},
      {R"({"v": {"$numberDouble": "-Infinity"}})", "-Inf"},
      {R"({"v": true})", "true"},
      {R"({"v": false})", "false"},
      {R"({"v": null})", "null"},
      {R"({"v": {"a": 1}})", R"({ "a" : 1 })"},
      {R"({"v": [1, "x"]})", R"([ 1, "x" ])"},
      {R"({"v": {"$date": "2017-07-14T02:40:00Z"}})", R"({ "$date" : "2017-07-14T02:40:00Z" })"},
      {R"({"v": {"$numberDecimal": "1.5"}})", R"({ "$numberDecimal" : "1.5" })"},
  };
  for (const auto& [json, expected] : rows) EXPECT_EQ(OpIdToString(WithId(json)), expected) << json;

  tailer::Op without_id = InsertInto("db.c");
  // A fresh Op already has an Id, an empty string, so it must be removed to reach the case of no
  // Id at all. The result is the same empty text.
  without_id.Id.reset();
  EXPECT_EQ(OpIdToString(without_id), "");
}

}  // namespace
}  // namespace quorvelle
