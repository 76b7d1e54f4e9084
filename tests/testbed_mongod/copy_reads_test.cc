// What a copy of existing collections asks of the server: reading a
// collection in _id order from any _id on, whatever the types, and the
// rename of a collection with its one oplog entry.
#include "tests/testbed_mongod/fixture.h"

namespace testbed_mongod_test {
namespace {

// Reads come back as the "k" labels of the documents, so a case can state an order across _id
// types as a short list of names.
class CopyReads : public MongodTest {
 protected:
  void SetUp() override { StartServer(); }

  // The "k" of every document the find returns, in order.
  std::vector<std::string> Keys(const std::string& opts) {
    std::vector<std::string> keys;
    for (const auto& d : FindAll("t", "c", Json("{}"), Json(opts))) keys.push_back(GetString(d.get(), "k"));
    return keys;
  }
};

// One document of each kind of _id, inserted out of order: the index
// order is numbers, strings, documents, ObjectIds, whatever the filter
// could compare.
constexpr const char* kMixed[] = {
    R"({"_id": {"$oid": "5f0000000000000000000001"}, "k": "oid"})",
    R"({"_id": "b", "k": "str-b"})",
    R"({"_id": {"x": 1}, "k": "doc"})",
    R"({"_id": 2.5, "k": "dbl"})",
    R"({"_id": "a", "k": "str-a"})",
    R"({"_id": {"$numberLong": "7"}, "k": "long"})",
    R"({"_id": 1, "k": "int"})",
};

TEST_F(CopyReads, IdOrderAndBoundsCrossTypes) {
  Insert("t", "c", std::vector<std::string>(std::begin(kMixed), std::end(kMixed)));
  // The expected lists follow from the order int 1, dbl 2.5, long 7, "a", "b", document, ObjectId.
  // The bound "str" equals no _id: it sorts after "b" and before documents, so only doc and oid
  // remain and the limit of 3 is not reached.
  struct Case {
    const char* opts;
    std::vector<std::string> keys;
  } cases[] = {
      {R"({"sort": {"_id": 1}})", {"int", "dbl", "long", "str-a", "str-b", "doc", "oid"}},
      {R"({"sort": {"_id": -1}, "limit": 2})", {"oid", "doc"}},
      // min is inclusive and goes on into the next types.
      {R"({"hint": {"_id": 1}, "min": {"_id": 2.5}})", {"dbl", "long", "str-a", "str-b", "doc", "oid"}},
      {R"({"hint": "_id_", "min": {"_id": "str"}, "limit": 3})", {"doc", "oid"}},
      {R"({"hint": {"_id": 1}, "min": {"_id": "a"}, "sort": {"_id": 1}, "limit": 2})", {"str-a", "str-b"}},
      // max is exclusive.
      {R"({"hint": {"_id": 1}, "max": {"_id": "b"}})", {"int", "dbl", "long", "str-a"}},
      {R"({"hint": {"_id": 1}, "min": {"_id": {"$minKey": 1}}, "max": {"_id": {"$maxKey": 1}}, "limit": 1})", {"int"}},
  };
  // Compares whole vectors, so a wrong order fails just like a missing document.
  for (const auto& c : cases) EXPECT_EQ(Keys(c.opts), c.keys) << c.opts;
}

// The walk from a bound follows every write made since the last one:
// a copy reads its batches while the collection changes.
TEST_F(CopyReads, IdOrderFollowsInsertsDeletesAndReplacements) {
  Insert("t", "c", std::vector<std::string>(std::begin(kMixed), std::end(kMixed)));
  const char* from_a = R"({"hint": {"_id": 1}, "min": {"_id": "a"}})";
  ASSERT_EQ(Keys(from_a), (std::vector<std::string>{"str-a", "str-b", "doc", "oid"}));
  bson_error_t error;
  Command("t", Json(R"({"delete": "c", "deletes": [{"q": {"_id": "a"}, "limit": 1}]})"), &error);
  Command("t", Json(R"({"update": "c", "updates": [{"q": {"_id": "b"}, "u": {"k": "str-b2"}}]})"), &error);
  Insert("t", "c", {R"({"_id": "ab", "k": "str-ab"})", R"({"_id": 0, "k": "zero"})"});
  EXPECT_EQ(Keys(from_a), (std::vector<std::string>{"str-ab", "str-b2", "doc", "oid"}));
  EXPECT_EQ(Keys(R"({"hint": {"_id": 1}, "max": {"_id": 2}})"), (std::vector<std::string>{"zero", "int"}));
}

TEST_F(CopyReads, BoundsNeedTheIdIndexAsHint) {
  Insert("t", "c", {R"({"_id": 1, "k": "x"})"});
  // In order: a bound without a hint, a hint for an index that was not created, and bounds whose
  // fields do not match the hinted key pattern, once by another name and once by an extra field.
  struct Case {
    const char* command;
    uint32_t code;
  } cases[] = {
      {R"({"find": "c", "min": {"_id": 1}})", 51173},
      {R"({"find": "c", "hint": {"k": 1}, "min": {"_id": 1}})", 2},
      {R"({"find": "c", "hint": {"_id": 1}, "min": {"k": 1}})", 51176},
      {R"({"find": "c", "hint": {"_id": 1}, "max": {"_id": 1, "k": 2}})", 51176},
  };
  for (const auto& c : cases) {
    bson_error_t error;
    Command("t", Json(c.command), &error);
    EXPECT_EQ(error.code, c.code) << c.command << ": " << error.message;
  }
}

TEST_F(CopyReads, RenameMovesTheDocumentsWithOneEntry) {
  Insert("t", "a", {R"({"_id": 1})", R"({"_id": 2})"});
  Insert("t", "old", {R"({"_id": 9})"});
  // Taken after the inserts, so that the entries read later stem from the renames alone.
  const uint64_t before = LastOplogTimestamp();
  bson_error_t error;
  Command("admin", Json(R"({"renameCollection": "t.a", "to": "t.b"})"), &error);
  ASSERT_EQ(error.code, 0u) << error.message;
  EXPECT_EQ(FindAll("t", "b", Json("{}")).size(), 2u);
  EXPECT_EQ(FindAll("t", "a", Json("{}")).size(), 0u);

  // Onto an existing collection only with dropTarget, which names its uuid.
  Command("admin", Json(R"({"renameCollection": "t.b", "to": "t.old"})"), &error);
  // This refusal must leave no trace in the oplog either; the count of two entries below would
  // show it.
  EXPECT_EQ(error.code, 48u) << error.message;
  Command("admin", Json(R"({"renameCollection": "t.b", "to": "t.old", "dropTarget": true})"), &error);
  ASSERT_EQ(error.code, 0u) << error.message;
  // The two renamed documents only: _id 9 of the former target went with it, otherwise there would
  // be three.
  EXPECT_EQ(FindAll("t", "old", Json("{}")).size(), 2u);

  std::vector<common::BsonDoc> entries = OplogAfter(before);
  // One entry for each successful rename. The dropped target gets no separate entry of its own.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(GetString(entries[0].get(), "op"), "c");
  EXPECT_EQ(GetString(entries[0].get(), "ns"), "t.$cmd");
  EXPECT_EQ(GetString(entries[0].get(), "o.renameCollection"), "t.a");
  EXPECT_EQ(GetString(entries[0].get(), "o.to"), "t.b");
  EXPECT_TRUE(Has(entries[0].get(), "ui"));
  bson_iter_t it;
  // The iterator first stands on "o" and is then reused to walk inside that document, so
  // dropTarget is looked up among its fields and not at the top level.
  ASSERT_TRUE(bson_iter_init_find(&it, entries[0].get(), "o") && bson_iter_recurse(&it, &it) &&
              bson_iter_find(&it, "dropTarget"));
  // Without a dropped collection the field is present and false; the second entry has a binary
  // value in the same place.
  EXPECT_TRUE(BSON_ITER_HOLDS_BOOL(&it) && !bson_iter_bool(&it));
  ASSERT_TRUE(bson_iter_init_find(&it, entries[1].get(), "o") && bson_iter_recurse(&it, &it) &&
              bson_iter_find(&it, "dropTarget"));
  EXPECT_TRUE(BSON_ITER_HOLDS_BINARY(&it));

  // The refusals are a source that does not exist, a rename sent to a database other than admin,
  // and a target in another database.
  struct Case {
    const char* db;
    const char* command;
    uint32_t code;
  } refusals[] = {
      {"admin", R"({"renameCollection": "t.none", "to": "t.x"})", 26},
      {"t", R"({"renameCollection": "t.old", "to": "t.x"})", 13},
      {"admin", R"({"renameCollection": "t.old", "to": "u.x"})", 20},
  };
  for (const auto& c : refusals) {
    Command(c.db, Json(c.command), &error);
    EXPECT_EQ(error.code, c.code) << c.command << ": " << error.message;
  }
}

TEST_F(CopyReads, GetMoreAfterARenameReportsThePlanKilled) {
  std::vector<std::string> docs;
  // Five documents with a batch size of 2 leave three unread, so the server has to keep the cursor
  // open and return a nonzero id.
  for (int i = 0; i < 5; ++i) docs.push_back("{\"_id\": " + std::to_string(i) + "}");
  Insert("t", "a", docs);
  common::BsonDoc first = Command("t", Json(R"({"find": "a", "batchSize": 2})"));
  const int64_t id = GetInt(first.get(), "cursor.id");
  ASSERT_NE(id, 0);
  Command("admin", Json(R"({"renameCollection": "t.a", "to": "t.b"})"));
  bson_error_t error;
  common::BsonDoc more;
  BSON_APPEND_INT64(more.get(), "getMore", id);
  // The getMore still uses the old name, the one the cursor was opened under. The rename must end
  // the cursor with a code of its own, so a copier can tell it from other failures.
  BSON_APPEND_UTF8(more.get(), "collection", "a");
  Command("t", more, &error);
  EXPECT_EQ(error.code, 175u) << error.message;
}

}  // namespace
}  // namespace testbed_mongod_test
