#include "tailer/op.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <utility>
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
  // Keeps a missing Id apart from the empty string a fresh Op starts with, which is written as {
  // "v" : "" }.
  if (!op.Id) return "absent";
  BsonDoc wrapper;
  bson_append_value(wrapper.get(), "v", 1, op.Id->get());
  return wrapper.ToJson();
}

// The same moment twice, as JSON for the entries and as the value expected from parsing. The two
// must be changed together.
constexpr const char* kTs = R"("ts": {"$timestamp": {"t": 1700000000, "i": 3}})";
const MongoTimestamp kTsValue = MakeTimestamp(1700000000, 3);

// Takes bare members without braces: "op": "n" becomes a document with ts first and op second.
std::string Entry(const std::string& members) { return std::string("{") + kTs + ", " + members + "}"; }

TEST(OpParseLogEntry, EntryShapes) {
  // The expected fields tell how far parsing got. An Id of { "v" : "" } is the untouched starting
  // value, while "absent" means the document was read and had no _id. Data is present just for
  // commands that carry an o document, even those that are skipped. For a drop, the collection
  // comes from the command and not from "$cmd", and dropDatabase leaves it empty.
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
    // A new Op for each case, so the starting values seen in skipped entries are not left over
    // from an earlier case.
    Op op;
    EXPECT_EQ(op.ParseLogEntry(entry.get()), c.include);
    EXPECT_EQ(op.Operation, c.operation);
    // Holds for the skipped entries as well: the timestamp is read whatever else is wrong with the
    // entry.
    EXPECT_EQ(op.Timestamp, kTsValue);
    EXPECT_EQ(IdText(op), c.id);
    EXPECT_EQ(op.Data.has_value(), c.data);
    EXPECT_EQ(op.GetDatabase(), c.database);
    EXPECT_EQ(op.GetCollection(), c.collection);
  }
}

TEST(OpParseLogEntry, TimestampMustBeATimestamp) {
  // A 64-bit integer is not taken for a timestamp. The entry is refused and Timestamp stays 0,
  // though the namespace is still read.
  BsonDoc entry = FromJson(R"({"ts": {"$numberLong": "5"}, "op": "i", "ns": "db.c", "o": {"_id": 1}})");
  Op op;
  EXPECT_FALSE(op.ParseLogEntry(entry.get()));
  EXPECT_EQ(op.Timestamp, 0);
  EXPECT_EQ(op.Namespace, "db.c");
  // A null entry is refused like any unusable one, not dereferenced.
  EXPECT_FALSE(op.ParseLogEntry(nullptr));
}

TEST(OpParseLogEntry, CorruptNestedDocumentIsSkipped) {
  BsonDoc good = FromJson(Entry(R"("op": "i", "ns": "db.c", "o": {"_id": 1})").c_str());
  // Copies the document into a buffer the test may alter.
  std::vector<uint8_t> bytes(bson_get_data(good.get()), bson_get_data(good.get()) + good.get()->len);
  // The last two bytes are o's final NUL and the entry's; break o's.
  bytes[bytes.size() - 2] = 1;
  bson_t broken;
  // Succeeds because libbson checks just the outer length and the final NUL here, and both are
  // intact. The damage to o can come to light only when ParseLogEntry opens it. The BSON view
  // borrows the bytes, so the vector has to outlive it.
  ASSERT_TRUE(bson_init_static(&broken, bytes.data(), bytes.size()));
  Op op;
  EXPECT_FALSE(op.ParseLogEntry(&broken));
  EXPECT_EQ(op.Timestamp, kTsValue);
}

// What ParseLogEntry must answer for an insert, update or delete entry, as
// libbson's own iteration reads it all the way: a member given twice
// counts with its later value, "fromMigrate" with its first.
struct Outcome {
  bool taken = false, from_migrate = false;
  std::string operation, ns, id = R"({ "v" : "" })";
  MongoTimestamp ts = 0;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  return out << o.taken << " " << o.operation << " " << o.ns << " " << o.ts << " " << o.id << " " << o.from_migrate;
}

Outcome ReadByLibbson(const bson_t* entry) {
  Outcome out;
  bson_iter_t it;
  bool has_op = false, has_ns = false, has_ts = false, migrate_seen = false, docs_ok = true;
  const uint8_t* docs[2] = {nullptr, nullptr};  // o, o2
  uint32_t lens[2] = {0, 0};
  for (bson_iter_init(&it, entry); bson_iter_next(&it);) {
    const std::string key = bson_iter_key(&it);
    if (key == "op" || key == "ns") {
      const bool text = BSON_ITER_HOLDS_UTF8(&it);
      (key == "op" ? has_op : has_ns) = text;
      uint32_t len = 0;
      const char* value = text ? bson_iter_utf8(&it, &len) : nullptr;
      if (text) (key == "op" ? out.operation : out.ns).assign(value, len);
    } else if (key == "ts") {
      has_ts = BSON_ITER_HOLDS_TIMESTAMP(&it);
      uint32_t seconds = 0, ordinal = 0;
      if (has_ts) bson_iter_timestamp(&it, &seconds, &ordinal);
      if (has_ts) out.ts = MakeTimestamp(seconds, ordinal);
    } else if (key == "o" || key == "o2") {
      const int n = key == "o" ? 0 : 1;
      docs[n] = nullptr;
      if (BSON_ITER_HOLDS_DOCUMENT(&it)) bson_iter_document(&it, &lens[n], &docs[n]);
      uint32_t declared = 0;
      if (docs[n]) std::memcpy(&declared, docs[n], 4);
      if (docs[n] && (lens[n] < 5 || declared != lens[n] || docs[n][lens[n] - 1] != 0)) {
        docs_ok = false;
        break;
      }
    } else if (key == "fromMigrate") {
      if (!migrate_seen) out.from_migrate = bson_iter_as_bool(&it);
      migrate_seen = true;
    }
  }
  // Only a later member of the right kind counts.
  if (!has_op) out.operation.clear();
  if (!has_ns) out.ns.clear();
  if (!has_ts) out.ts = 0;
  const bool intact = docs_ok && it.err_off == 0;
  out.from_migrate = intact && out.from_migrate;
  const int n = out.operation == "u" ? 1 : 0;
  const bool write = out.operation == "i" || out.operation == "u" || out.operation == "d";
  if (!intact || !has_op || !has_ns || !has_ts || !write || docs[n] == nullptr) return out;
  bson_iter_t member;
  if (!bson_iter_init_from_data(&member, docs[n], lens[n])) return out;
  std::string id = "absent";
  while (bson_iter_next(&member)) {
    if (std::strcmp(bson_iter_key(&member), "_id") != 0) continue;
    BsonDoc wrapper;
    bson_append_value(wrapper.get(), "v", 1, bson_iter_value(&member));
    id = wrapper.ToJson();
  }
  if (member.err_off != 0) return out;
  out.taken = true;
  out.id = id;
  return out;
}

// Entries are read by a walk over their members' sizes, with libbson's
// iteration for what the walk cannot judge. Every kind of member, "_id"
// first, last, twice and absent, and every single-byte change of each
// entry (most of them corrupt) must come out as libbson alone reads them.
TEST(OpParseLogEntry, EntriesAreReadAsLibbsonReadsThem) {
  const char* const documents[] = {
      R"j({"_id": 1, "d": 1.5, "s": "text", "doc": {"a": [1, "x"]}, "arr": [], "bin": {"$binary": {"base64": "AAEC", "subType": "00"}},
          "undef": {"$undefined": true}, "oid": {"$oid": "0123456789abcdef01234567"}, "t": true, "f": false,
          "date": {"$date": {"$numberLong": "5"}}, "null": null, "i": {"$numberInt": "3"},
          "ts": {"$timestamp": {"t": 1, "i": 2}}, "l": {"$numberLong": "9"}, "dec": {"$numberDecimal": "1.5"},
          "max": {"$maxKey": 1}, "min": {"$minKey": 1}, "code": {"$code": "f()"}, "sym": {"$symbol": "s"}})j",
      R"j({"a": 1, "_id": "last"})j",
      R"j({"_id": 1, "x": 2, "_id": {"k": 2}})j",
      R"j({"x": 1, "_idx": 2, "_i": 3})j",
      R"j({"_id": 1, "re": {"$regularExpression": {"pattern": "a", "options": "i"}}})j",
      R"j({"_id": 2, "ptr": {"$dbPointer": {"$ref": "c", "$id": {"$oid": "0123456789abcdef01234567"}}}})j",
      R"j({"_id": 3, "cws": {"$code": "f()", "$scope": {"x": 1}}})j",
      R"j({"_id": 4, "old": {"$binary": {"base64": "AAEC", "subType": "02"}}})j",
      R"j({})j",
  };
  std::vector<std::string> entries;
  for (const char* document : documents)
    entries.push_back(Entry(std::string(R"("op": "i", "ns": "db.c", "o": )") + document));
  // The members an entry carries besides, in MongoDB's order, twice, and
  // of the wrong kinds.
  entries.push_back(
      R"j({"lsid": {"id": {"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAAAA==", "subType": "04"}}}, "txnNumber": {"$numberLong": "1"},
           "op": "u", "ns": "db.c", "ui": {"$binary": {"base64": "AAAAAAAAAAAAAAAAAAAAAA==", "subType": "04"}},
           "o": {"$v": 2, "diff": {"u": {"n": 1}}}, "o2": {"_id": 5}, "stmtId": 0, "fromMigrate": true,
           "ts": {"$timestamp": {"t": 1700000000, "i": 3}}, "t": {"$numberLong": "1"}, "v": {"$numberLong": "2"},
           "wall": {"$date": {"$numberLong": "1"}}, "prevOpTime": {"ts": {"$timestamp": {"t": 0, "i": 0}}, "t": {"$numberLong": "-1"}}})j");
  entries.push_back(Entry(R"("op": "d", "op": "x", "ns": "a.b", "ns": 5, "o": {"_id": 1}, "o": {"_id": 2})"));
  entries.push_back(Entry(R"("op": "d", "ns": "a.b", "fromMigrate": 1, "fromMigrate": false, "o": {"_id": 1})"));
  for (const std::string& text : entries) {
    SCOPED_TRACE(text);
    BsonDoc entry = FromJson(text.c_str());
    const std::vector<uint8_t> bytes(bson_get_data(entry.get()), bson_get_data(entry.get()) + entry.get()->len);
    // Every byte but the entry's own length, which libbson checks before
    // either reads a member.
    for (size_t at = 4; at < bytes.size(); ++at) {
      const uint8_t values[] = {0x00, 0x01, 0x02, 0x05, 0x7f, 0xff, static_cast<uint8_t>(bytes[at] + 1), bytes[at]};
      for (const uint8_t value : values) {
        std::vector<uint8_t> changed = bytes;
        changed[at] = value;
        bson_t view;
        if (!bson_init_static(&view, changed.data(), changed.size())) continue;
        Outcome got;
        Op op;
        got.taken = op.ParseLogEntry(&view, &got.from_migrate);
        got.operation = op.Operation;
        got.ns = op.Namespace;
        got.ts = op.Timestamp;
        got.id = IdText(op);
        ASSERT_EQ(got, ReadByLibbson(&view)) << "byte " << at << " = " << int{value};
      }
    }
  }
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
  // The parsed document is a temporary that is gone after this statement, so the answers below
  // must come from what the Op itself holds.
  ASSERT_TRUE(
      drop.ParseLogEntry(FromJson(Entry(R"("op": "c", "ns": "shop.$cmd", "o": {"drop": "people"})").c_str()).get()));
  EXPECT_TRUE(drop.IsCommand());
  EXPECT_TRUE(drop.IsDrop());
  // The pair is the name and whether the question applies. When it does not, the name is empty, as
  // the next check shows.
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
  // The split is at the first dot only, so later dots stay in the collection. Without a dot there
  // is one piece, even for an empty namespace, and a leading dot gives an empty database.
  for (const auto& n : namespaces) {
    op.Namespace = n.ns;
    EXPECT_EQ(op.ParseNamespace(), n.pieces) << n.ns;
  }
  op.Namespace = "nodot";
  EXPECT_EQ(op.GetDatabase(), "nodot");
  // With a single piece there is no collection to return, and the answer is an empty string.
  EXPECT_EQ(op.GetCollection(), "");

  // "ii" and the empty string match no kind, which shows that the whole text is compared and not
  // its first letter.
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
    // The command has its Data from parsing, and FetchData leaves it there. The delete has none
    // before or after.
    EXPECT_EQ(op.Data.has_value(), op.IsCommand());
  }
  Op without_id;
  ASSERT_TRUE(without_id.ParseLogEntry(FromJson(Entry(R"("op": "i", "ns": "db.c", "o": {"x": 1})").c_str()).get()));
  // Without an _id there is nothing to look up, so an insert ends as not found before the null
  // client would be used.
  common::Status error = without_id.FetchData(nullptr);
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.message(), kNotFound);
}

}  // namespace
}  // namespace tailer
