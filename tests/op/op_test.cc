#include "tailer/op.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/bson.h"

namespace tailer {
namespace {

using common::BsonDoc;

BsonDoc FromJson(const char* json) {
  bson_error_t error;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json), -1, &error);
  EXPECT_NE(doc, nullptr) << error.message << " in " << json;
  return BsonDoc(doc);
}

// The Id as relaxed JSON of {"v": Id}, or "absent".
std::string IdText(const Op& op) {
  if (!op.Id) return "absent";
  BsonDoc wrapper;
  bson_append_value(wrapper.get(), "v", 1, op.Id->get());
  return wrapper.ToJson();
}

constexpr const char* kTs = R"("ts": {"$timestamp": {"t": 1700000000, "i": 3}})";
const MongoTimestamp kTsValue = MakeTimestamp(1700000000, 3);

std::string Entry(const std::string& members) { return std::string("{") + kTs + ", " + members + "}"; }

TEST(OpParseLogEntry, EntryShapes) {
  const struct {
    const char* name;
    std::string entry;
    bool include;
    const char* operation;  // what Operation holds afterwards
    const char* id;         // IdText
    bool data;              // Data present
    const char* database;
    const char* collection;
  } cases[] = {
      {"insert: Id from o, no Data", Entry(R"("op": "i", "ns": "shop.people", "o": {"_id": 7, "name": "x"})"), true,
       "i", R"({ "v" : 7 })", false, "shop", "people"},
      {"update: Id from o2, never from the modifier",
       Entry(R"("op": "u", "ns": "shop.people", "o": {"_id": 1, "$v": 2, "diff": {}}, "o2": {"_id": "k"})"), true, "u",
       R"({ "v" : "k" })", false, "shop", "people"},
      {"delete: Id from o",
       Entry(R"("op": "d", "ns": "shop.people", "o": {"_id": {"$oid": "0123456789abcdef01234567"}})"), true, "d",
       R"({ "v" : { "$oid" : "0123456789abcdef01234567" } })", false, "shop", "people"},
      {"drop of a collection",
       Entry(R"("op": "c", "ns": "shop.$cmd", "o": {"drop": "people"}, "o2": {"numRecords": 3})"), true, "c",
       R"({ "v" : "" })", true, "shop", "people"},
      {"dropDatabase", Entry(R"("op": "c", "ns": "shop.$cmd", "o": {"dropDatabase": 1})"), true, "c", R"({ "v" : "" })",
       true, "shop", ""},
      {"create command", Entry(R"("op": "c", "ns": "shop.$cmd", "o": {"create": "people"})"), false, "c",
       R"({ "v" : "" })", true, "shop", "$cmd"},
      {"createIndexes command", Entry(R"("op": "c", "ns": "shop.$cmd", "o": {"createIndexes": "people", "v": 2})"),
       false, "c", R"({ "v" : "" })", true, "shop", "$cmd"},
      {"transaction applyOps", Entry(R"("op": "c", "ns": "admin.$cmd", "o": {"applyOps": []})"), false, "c",
       R"({ "v" : "" })", true, "admin", "$cmd"},
      {"no-op", Entry(R"("op": "n", "ns": "", "o": {"msg": "periodic noop"})"), false, "n", R"({ "v" : "" })", false,
       "", ""},
      {"namespace with two dots", Entry(R"("op": "i", "ns": "db.a.b", "o": {"_id": 1})"), true, "i", R"({ "v" : 1 })",
       false, "db", "a.b"},
      {"document without _id", Entry(R"("op": "i", "ns": "db.c", "o": {"x": 1})"), true, "i", "absent", false, "db",
       "c"},
      {"insert holding a drop field is no drop", Entry(R"("op": "i", "ns": "db.c", "o": {"_id": 2, "drop": "c"})"),
       true, "i", R"({ "v" : 2 })", false, "db", "c"},
      // Entries MongoDB never writes: skipped, yet what can be read is read.
      {"no op", Entry(R"("ns": "db.c", "o": {"_id": 1})"), false, "", R"({ "v" : "" })", false, "db", "c"},
      {"op of another type", Entry(R"("op": 105, "ns": "db.c", "o": {"_id": 1})"), false, "", R"({ "v" : "" })", false,
       "db", "c"},
      {"no ns", Entry(R"("op": "i", "o": {"_id": 1})"), false, "i", R"({ "v" : "" })", false, "", ""},
      {"ns of another type", Entry(R"("op": "i", "ns": 5, "o": {"_id": 1})"), false, "i", R"({ "v" : "" })", false, "",
       ""},
      {"insert without o", Entry(R"("op": "i", "ns": "db.c")"), false, "i", R"({ "v" : "" })", false, "db", "c"},
      {"update without o2", Entry(R"("op": "u", "ns": "db.c", "o": {"_id": 1})"), false, "u", R"({ "v" : "" })", false,
       "db", "c"},
      {"o that is not a document", Entry(R"("op": "d", "ns": "db.c", "o": "x")"), false, "d", R"({ "v" : "" })", false,
       "db", "c"},
      {"command without o", Entry(R"("op": "c", "ns": "db.$cmd")"), false, "c", R"({ "v" : "" })", false, "db", "$cmd"},
      {"drop naming no text", Entry(R"("op": "c", "ns": "db.$cmd", "o": {"drop": 5})"), false, "c", R"({ "v" : "" })",
       true, "db", "$cmd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BsonDoc entry = FromJson(c.entry.c_str());
    Op op;
    EXPECT_EQ(op.ParseLogEntry(entry.get()), c.include);
    EXPECT_EQ(op.Operation, c.operation);
    EXPECT_EQ(op.Timestamp, kTsValue);
    EXPECT_EQ(IdText(op), c.id);
    EXPECT_EQ(op.Data.has_value(), c.data);
    EXPECT_EQ(op.GetDatabase(), c.database);
    EXPECT_EQ(op.GetCollection(), c.collection);
  }
}

TEST(OpParseLogEntry, TimestampMustBeATimestamp) {
  BsonDoc entry = FromJson(R"({"ts": {"$numberLong": "5"}, "op": "i", "ns": "db.c", "o": {"_id": 1}})");
  Op op;
  EXPECT_FALSE(op.ParseLogEntry(entry.get()));
  EXPECT_EQ(op.Timestamp, 0);
  EXPECT_EQ(op.Namespace, "db.c");
  EXPECT_FALSE(op.ParseLogEntry(nullptr));
}

TEST(OpParseLogEntry, CorruptNestedDocumentIsSkipped) {
  BsonDoc good = FromJson(Entry(R"("op": "i", "ns": "db.c", "o": {"_id": 1})").c_str());
  std::vector<uint8_t> bytes(bson_get_data(good.get()), bson_get_data(good.get()) + good.get()->len);
  // The last two bytes are o's final NUL and the entry's; break o's.
  bytes[bytes.size() - 2] = 1;
  bson_t broken;
  ASSERT_TRUE(bson_init_static(&broken, bytes.data(), bytes.size()));
  Op op;
  EXPECT_FALSE(op.ParseLogEntry(&broken));
  EXPECT_EQ(op.Timestamp, kTsValue);
}

// The expander skips a chunk migration's writes by this answer alone, so
// it must be the one a lookup of the first "fromMigrate" gives, whatever
// the member's place, type or repetition, and the key must be matched
// whole.
TEST(OpParseLogEntry, TellsWhetherTheEntryIsFromAMigration) {
  const struct {
    const char* members;
    bool from_migrate;
  } cases[] = {
      {R"("op": "i", "ns": "db.c", "o": {"_id": 1})", false},
      {R"("op": "i", "ns": "db.c", "fromMigrate": true, "o": {"_id": 1})", true},
      {R"("fromMigrate": true, "op": "d", "ns": "db.c", "o": {"_id": 1})", true},
      {R"("op": "i", "ns": "db.c", "o": {"_id": 1}, "fromMigrate": false)", false},
      {R"("op": "i", "ns": "db.c", "o": {"_id": 1}, "fromMigrate": 1)", true},
      {R"("op": "i", "ns": "db.c", "o": {"_id": 1}, "fromMigrate": true, "fromMigrate": false)", true},
      {R"("op": "i", "ns": "db.c", "o": {"_id": 1}, "fromMigrate": false, "fromMigrate": true)", false},
      {R"("op": "i", "ns": "db.c", "o": {"_id": 1, "fromMigrate": true})", false},
      {R"("op": "i", "ns": "db.c", "o": {"_id": 1}, "fromMigrateX": true, "fromMigrat": true)", false},
      {R"("op": "n", "ns": "", "o": {"msg": "noop"}, "fromMigrate": true)", true},
  };
  for (const auto& c : cases) {
    BsonDoc entry = FromJson(Entry(c.members).c_str());
    Op op;
    bool from_migrate = !c.from_migrate;
    op.ParseLogEntry(entry.get(), &from_migrate);
    EXPECT_EQ(from_migrate, c.from_migrate) << c.members;
    from_migrate = !c.from_migrate;
    op.ParseInnerOperation(entry.get(), 7, &from_migrate);
    EXPECT_EQ(from_migrate, c.from_migrate) << c.members;
  }
  bool from_migrate = true;
  Op op;
  op.ParseLogEntry(nullptr, &from_migrate);
  EXPECT_FALSE(from_migrate);
}

TEST(OpQuestions, DropsAndNamespaces) {
  Op drop;
  ASSERT_TRUE(
      drop.ParseLogEntry(FromJson(Entry(R"("op": "c", "ns": "shop.$cmd", "o": {"drop": "people"})").c_str()).get()));
  EXPECT_TRUE(drop.IsCommand());
  EXPECT_TRUE(drop.IsDrop());
  EXPECT_EQ(drop.IsDropCollection(), std::make_pair(std::string("people"), true));
  EXPECT_EQ(drop.IsDropDatabase(), std::make_pair(std::string(""), false));

  Op drop_db;
  ASSERT_TRUE(drop_db.ParseLogEntry(
      FromJson(Entry(R"("op": "c", "ns": "shop.$cmd", "o": {"dropDatabase": 1})").c_str()).get()));
  EXPECT_EQ(drop_db.IsDropDatabase(), std::make_pair(std::string("shop"), true));

  // Reusing an Op for the next entry leaves nothing of the last one.
  ASSERT_FALSE(drop.ParseLogEntry(FromJson(Entry(R"("op": "n", "ns": "", "o": {"msg": "x"})").c_str()).get()));
  EXPECT_FALSE(drop.Data);
  EXPECT_FALSE(drop.IsDrop());

  Op op;
  EXPECT_TRUE(op.Id && op.Id->IsUtf8(""));  // a fresh Op
  const struct {
    const char* ns;
    std::vector<std::string> pieces;
  } namespaces[] = {
      {"db.a.b", {"db", "a.b"}}, {"db.c", {"db", "c"}}, {"nodot", {"nodot"}}, {"", {""}}, {".c", {"", "c"}}};
  for (const auto& n : namespaces) {
    op.Namespace = n.ns;
    EXPECT_EQ(op.ParseNamespace(), n.pieces) << n.ns;
  }
  op.Namespace = "nodot";
  EXPECT_EQ(op.GetDatabase(), "nodot");
  EXPECT_EQ(op.GetCollection(), "");

  for (const char* kind : {"i", "u", "d", "c", "n", "ii", ""}) {
    op.Operation = kind;
    const std::string k = kind;
    EXPECT_EQ(op.IsInsert(), k == "i");
    EXPECT_EQ(op.IsUpdate(), k == "u");
    EXPECT_EQ(op.IsDelete(), k == "d");
    EXPECT_EQ(op.IsCommand(), k == "c");
  }
}

TEST(OpFetchData, DeletesAndCommandsNeverContactTheServer) {
  // A null client would fail any query; these must not issue one.
  for (const char* json :
       {R"("op": "d", "ns": "db.c", "o": {"_id": 1})", R"("op": "c", "ns": "db.$cmd", "o": {"drop": "c"})"}) {
    Op op;
    ASSERT_TRUE(op.ParseLogEntry(FromJson(Entry(json).c_str()).get()));
    EXPECT_TRUE(op.FetchData(nullptr).ok());
    EXPECT_EQ(op.Data.has_value(), op.IsCommand());
  }
  Op without_id;
  ASSERT_TRUE(without_id.ParseLogEntry(FromJson(Entry(R"("op": "i", "ns": "db.c", "o": {"x": 1})").c_str()).get()));
  common::Status error = without_id.FetchData(nullptr);
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.message(), kNotFound);
}

}  // namespace
}  // namespace tailer
