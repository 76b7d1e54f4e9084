// Documents in and out: filters, result shaping, updates, write errors,
// retried writes and the catalog commands.
#include <algorithm>
#include <set>

#include "tests/testbed_mongod/fixture.h"

namespace testbed_mongod_test {
namespace {

// Judges by the text: a quote followed by a dollar sign marks an operator, so {"z": 9} is a
// replacement and {"$set": ...} is not. A string value that begins with a dollar sign would count
// as an operator too, so the cases must avoid one in a replacement.
bool IsReplacementJson(const char* update) { return std::string(update).find("\"$") == std::string::npos; }

class Crud : public MongodTest {
 protected:
  void SetUp() override { StartServer(); }

  // Keeps the order of the documents. One whose _id is not a string is left out without a failure,
  // so tests that use this must insert string ids.
  std::vector<std::string> Ids(const std::vector<common::BsonDoc>& docs) {
    std::vector<std::string> ids;
    for (const auto& d : docs) {
      bson_iter_t it;
      if (bson_iter_init_find(&it, d.get(), "_id") && BSON_ITER_HOLDS_UTF8(&it))
        ids.push_back(bson_iter_utf8(&it, nullptr));
    }
    return ids;
  }
};

TEST_F(Crud, FiltersSelectWhatTheServerWould) {
  // The four documents differ in which fields they have: only "d" lacks n, only "d" has a list of
  // subdocuments, and "c" holds s as the string "3" beside a numeric 3 in n. The filters below
  // play on these gaps.
  Insert(
      "t", "c",
      {R"({"_id": "a", "n": 1, "s": "x", "tags": ["red", "blue"], "sub": {"k": 1}, "ts": {"$timestamp": {"t": 10, "i": 1}}})",
       R"({"_id": "b", "n": 2.5, "s": "y", "tags": ["green"], "sub": {"k": 2}, "ts": {"$timestamp": {"t": 10, "i": 2}}})",
       R"({"_id": "c", "n": {"$numberLong": "3"}, "s": "3", "nothing": null, "ts": {"$timestamp": {"t": 11, "i": 1}}})",
       R"({"_id": "d", "s": "z", "list": [{"k": 5}, {"k": 6}]})"});
  // Expected ids stand in insertion order, not in the order a filter names them: $in with "d",
  // "a", "zz" gives a, d. For the range from 1 to below 3, a with 1 and b with 2.5 match, while c
  // with 3 is excluded.
  struct Case {
    const char* filter;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({})", {"a", "b", "c", "d"}},
      {R"({"_id": "b"})", {"b"}},
      {R"({"_id": {"$in": ["d", "a", "zz"]}})", {"a", "d"}},
      {R"({"n": 1.0})", {"a"}},  // numbers compare by value across types
      {R"({"n": 3})", {"c"}},
      {R"({"n": {"$gt": 1}})", {"b", "c"}},
      {R"({"n": {"$gte": 1, "$lt": 3}})", {"a", "b"}},
      {R"({"s": {"$gt": 1}})", {}},  // no comparison across types
      {R"({"s": {"$lte": "x"}})", {"a", "c"}},
      {R"({"ts": {"$gt": {"$timestamp": {"t": 10, "i": 1}}}})", {"b", "c"}},
      {R"({"ts": {"$lte": {"$timestamp": {"t": 10, "i": 2}}}})", {"a", "b"}},
      {R"({"tags": "blue"})", {"a"}},
      {R"({"tags": ["green"]})", {"b"}},
      {R"({"sub.k": 2})", {"b"}},
      {R"({"sub": {"k": 1}})", {"a"}},
      {R"({"list.k": 6})", {"d"}},
      {R"({"nothing": null})", {"a", "b", "c", "d"}},  // null also matches a missing field
      {R"({"n": {"$exists": false}})", {"d"}},
      {R"({"n": {"$ne": 1}})", {"b", "c", "d"}},
      {R"({"s": {"$nin": ["x", "y"]}})", {"c", "d"}},
      {R"({"n": {"$in": [null, 2.5]}})", {"b", "d"}},  // a listed null takes the missing field
      {R"({"tags": {"$in": ["nope", "green", "blue"]}})", {"a", "b"}},
      {R"({"sub": {"$in": ["x", {"k": 2}]}})", {"b"}},
      {R"({"n": {"$in": [{"n": 1}, [1]]}})", {}},  // no plain value equals a listed document or array
      {R"({"$or": [{"_id": "a"}, {"s": "z"}]})", {"a", "d"}},
      {R"({"_id": "a", "s": "nope"})", {}},
  };
  for (const auto& c : cases) {
    // The comparison is by position, so each case checks the order of the results as well as the
    // selection.
    EXPECT_EQ(Ids(FindAll("t", "c", Json(c.filter))), c.ids) << c.filter;
  }
}

// Filters the _id index answers, with or without further conditions: 1, 1L
// and 1.0 are one _id, and the results come in _id order (null, numbers,
// strings, documents).
TEST_F(Crud, IdFiltersAgreeWithTheFullFilter) {
  // Inserted in an order other than that of _id, so that the order of a result shows whether the
  // index or a scan produced it.
  Insert(
      "t", "ids",
      {R"({"_id": {"$numberLong": "3"}, "k": "three"})", R"({"_id": "1", "k": "string"})", R"({"_id": 1, "k": "one"})",
       R"({"_id": {"a": 1}, "k": "doc"})", R"({"_id": null, "k": "null"})", R"({"_id": 2.5, "k": "two.5"})"});
  // The list 3, 1.0, 1L, 2.5, 1 names the value 1 three times, yet "one" must come back once, and
  // in _id order as one, two.5, three. Numbers inside a document _id compare by value too: {"a":
  // 1.0} finds {"a": 1}.
  struct Case {
    const char* filter;
    std::vector<std::string> ks;
  } cases[] = {
      {R"({"_id": 3.0})", {"three"}},
      {R"({"_id": {"$in": [3, 1.0, {"$numberLong": "1"}, 2.5, 1]}})", {"one", "two.5", "three"}},
      {R"({"_id": {"$in": [{"a": 2}, {"a": 1.0}, "1", {"a": 1}]}})", {"string", "doc"}},
      {R"({"_id": {"$in": [1, null]}})", {"null", "one"}},
      {R"({"_id": {"$in": []}})", {}},
      {R"({"_id": {"$in": [1, 2.5, "1"]}, "k": {"$in": ["one", "string"]}})", {"one", "string"}},
      {R"({"_id": {"$in": [1, 2.5]}, "k": "string"})", {}},
      {R"({"_id": {"$in": [1, 3], "$nin": [3.0]}})", {"one"}},
      {R"({"_id": {"$nin": [1, null, {"a": 1}]}})", {"three", "string", "two.5"}},  // a scan: $natural order
  };
  for (const auto& c : cases) {
    std::vector<std::string> ks;
    for (const auto& d : FindAll("t", "ids", Json(c.filter))) ks.push_back(GetString(d.get(), "k"));
    EXPECT_EQ(ks, c.ks) << c.filter;
  }
  // Count has to remove duplicates the same way: 1 and 1.0 are one document, 3 is another and 4
  // does not exist, which makes 2.
  common::BsonDoc count = Command("t", Json(R"({"count": "ids", "query": {"_id": {"$in": [1, 1.0, 3, 4]}}})"));
  EXPECT_EQ(GetInt(count.get(), "n"), 2);
}

// The _id index leads straight to a record's storage, so it must follow the
// record through in-place updates, replacements, deletes and re-inserts, and
// a capped collection dropping its oldest documents.
TEST_F(Crud, IdFindsFollowRecordsThroughTheirChanges) {
  Insert("t", "c",
         {R"({"_id": 1, "v": "one"})", R"({"_id": 2, "v": "two"})", R"({"_id": 3, "v": "three"})",
          R"({"_id": 4, "v": "four"})"});
  std::string grown(2000, 'g');  // the document grows: its bytes move, its record stays
  // The list needs a single element type to be iterated. The first element is already a
  // std::string through its concatenation, so the literals are wrapped to match.
  for (const std::string& command :
       {R"({"update": "c", "updates": [{"q": {"_id": 1}, "u": {"$set": {"v": ")" + grown + R"("}}}]})",
        std::string(R"({"update": "c", "updates": [{"q": {"_id": 2}, "u": {"v": "two replaced"}}]})"),
        std::string(R"({"delete": "c", "deletes": [{"q": {"_id": 3}, "limit": 1}]})"),
        std::string(R"({"delete": "c", "deletes": [{"q": {"_id": 4}, "limit": 1}]})"),
        std::string(R"({"insert": "c", "documents": [{"_id": 4, "v": "four again"}]})")}) {
    common::BsonDoc reply = Command("t", Json(command));
    // Each command touches exactly one document, so the same check serves updates, deletes and the
    // insert.
    EXPECT_EQ(GetInt(reply.get(), "n"), 1) << command << " -> " << reply.ToJson();
  }
  auto values = [&](const char* filter) {
    std::vector<std::string> vs;
    for (const auto& d : FindAll("t", "c", Json(filter))) vs.push_back(GetString(d.get(), "v"));
    return vs;
  };
  // Asked for 4, 3, 2, 1 and answered in _id order as 1, 2, 4. The deleted 3 must not turn up
  // through a stale index entry, and 4 must show the text of its second insert.
  EXPECT_EQ(values(R"({"_id": {"$in": [4, 3, 2, 1]}})"),
            (std::vector<std::string>{grown, "two replaced", "four again"}));
  EXPECT_EQ(values(R"({"_id": 3})"), std::vector<std::string>{});
  EXPECT_EQ(values(R"({"_id": 4})"), std::vector<std::string>{"four again"});

  // Each document below holds more than 1000 bytes, so ten of them cannot fit into 4096 and the
  // oldest have to make room.
  Command("t", Json(R"({"create": "capped", "capped": true, "size": 4096})"));
  std::string pad(1000, 'p');
  std::string all_ids;
  for (int i = 0; i < 10; ++i) {
    Insert("t", "capped", {"{\"_id\": " + std::to_string(i) + ", \"pad\": \"" + pad + "\"}"});
    // Builds the text "0, 1, ..., 9", the list of all ids ever inserted, which is placed between
    // the brackets of an $in.
    all_ids += (i ? ", " : "") + std::to_string(i);
  }
  auto ids = [&](const std::string& filter) {
    std::vector<int64_t> out;
    for (const auto& d : FindAll("t", "capped", Json(filter))) out.push_back(GetInt(d.get(), "_id"));
    return out;
  };
  // The scan is the reference for what survived. The exact number is left open, since it depends
  // on how the server counts sizes.
  std::vector<int64_t> kept = ids("{}");
  ASSERT_LT(kept.size(), 10u);  // the oldest are gone
  // Asks the index for all ten ids. A trimmed one that is still found, or a survivor that is not,
  // makes the lists differ. They can be compared directly because ids were inserted in ascending
  // order, so insertion order and _id order agree.
  EXPECT_EQ(ids(R"({"_id": {"$in": [)" + all_ids + "]}}"), kept);
  // A trimmed _id is free again.
  Insert("t", "capped", {R"({"_id": 0, "pad": "back"})"});
  // Read again, because the insert may itself have pushed out another document.
  kept = ids("{}");
  EXPECT_EQ(kept.back(), 0);
  // The two orders now differ: if 8 and 9 were still there, the scan would give 8, 9, 0 and the
  // index 0, 8, 9. Hence the sorted copy for the comparison.
  std::vector<int64_t> by_id = kept;  // the _id index answers in _id order
  std::sort(by_id.begin(), by_id.end());
  EXPECT_EQ(ids(R"({"_id": {"$in": [)" + all_ids + "]}}"), by_id);
}

TEST_F(Crud, BadFiltersAreErrorsNotCrashes) {
  Insert("t", "c", {R"({"_id": "a"})"});
  // An unknown operator at the top level, an unknown one on a field, an $in without an array and
  // an empty $or.
  for (const char* filter : {R"({"$bogus": 1})", R"({"n": {"$bogus": 1}})", R"({"n": {"$in": 5}})", R"({"$or": []})"}) {
    auto coll = Collection("t", "c");
    // The driver sends the find with the first call of next, so a bad filter cannot be seen at
    // this point yet.
    common::MongoCursor cursor(mongoc_collection_find_with_opts(coll.get(), Json(filter).get(), nullptr, nullptr));
    const bson_t* doc;
    // False alone could also mean an empty result. Only the cursor's error tells a refused filter
    // from one that matches nothing.
    EXPECT_FALSE(mongoc_cursor_next(cursor.get(), &doc));
    bson_error_t error;
    EXPECT_TRUE(mongoc_cursor_error(cursor.get(), &error)) << filter;
    EXPECT_EQ(error.code, 2u) << filter << ": " << error.message;
  }
}

TEST_F(Crud, SortLimitSkipBatchesAndProjection) {
  std::vector<std::string> docs;
  // Multiplying by 3 modulo 7 gives each rank from 0 to 6 exactly once, so the sorts have no ties
  // and one correct order each. For "c", i is 2 and the rank 6.
  for (int i = 0; i < 7; ++i)
    docs.push_back("{\"_id\": \"" + std::string(1, char('a' + i)) + "\", \"rank\": " + std::to_string((i * 3) % 7) +
                   ", \"x\": 1, \"y\": {\"p\": 1, \"q\": 2}}");
  Insert("t", "c", docs);
  // rank by _id: a0 b3 c6 d2 e5 f1 g4
  struct Case {
    const char* opts;
    std::vector<std::string> ids;
  } cases[] = {
      {R"({"sort": {"rank": 1}})", {"a", "f", "d", "b", "g", "e", "c"}},
      {R"({"sort": {"rank": -1}, "limit": 3})", {"c", "e", "g"}},
      {R"({"sort": {"$natural": -1}, "limit": 2})", {"g", "f"}},
      {R"({"skip": 5})", {"f", "g"}},
      {R"({"sort": {"rank": 1}, "skip": 1, "limit": 2})", {"f", "d"}},
      {R"({"batchSize": 2})", {"a", "b", "c", "d", "e", "f", "g"}},  // four getMores
      {R"({"batchSize": 2, "singleBatch": true})", {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(FindAll("t", "c", common::BsonDoc(), Json(c.opts))), c.ids) << c.opts;

  // Naming fields with 1 keeps _id unless it is turned off, and _id is the one field that may be
  // turned off next to included ones. Naming fields with 0 keeps all the others. The dotted y.q
  // keeps its parent with that one member.
  struct Projected {
    const char* projection;
    const char* expected;
  } projections[] = {
      {R"({"x": 1})", R"({ "_id" : "a", "x" : 1 })"},
      {R"({"x": 1, "_id": 0})", R"({ "x" : 1 })"},
      {R"({"y.q": 1, "_id": 0})", R"({ "y" : { "q" : 2 } })"},
      {R"({"y": 0, "rank": 0})", R"({ "_id" : "a", "x" : 1 })"},
      {R"({"_id": 0})", R"({ "rank" : 0, "x" : 1, "y" : { "p" : 1, "q" : 2 } })"},
  };
  for (const auto& p : projections) {
    common::BsonDoc opts;
    // A length of -1 lets libbson measure the key itself. The append copies the document, so the
    // temporary may go at the end of the statement.
    bson_append_document(opts.get(), "projection", -1, Json(p.projection).get());
    auto found = FindAll("t", "c", Json(R"({"_id": "a"})"), opts);
    ASSERT_EQ(found.size(), 1u);
    // Compares the rendered text, so the order of the fields counts as well as their values.
    EXPECT_EQ(found[0].ToJson(), p.expected) << p.projection;
  }
}

TEST_F(Crud, UpdatesChangeDocumentsAndCountThem) {
  // Some rules behind the results: $set on b.c creates the missing parent b, $inc on a missing
  // field starts from zero, so fresh becomes 5, and adding an integer to 1.5 keeps the fraction
  // and gives 2.5.
  struct Case {
    const char* before;
    const char* update;
    const char* after;
  } cases[] = {
      {R"({"_id": 1, "a": 1})", R"({"$set": {"a": 2, "b.c": "new"}})",
       R"({ "_id" : 1, "a" : 2, "b" : { "c" : "new" } })"},
      {R"({"_id": 1, "a": 1, "b": 2})", R"({"$unset": {"a": ""}})", R"({ "_id" : 1, "b" : 2 })"},
      {R"({"_id": 1, "a": 1})", R"({"$inc": {"a": 2, "fresh": 5}})", R"({ "_id" : 1, "a" : 3, "fresh" : 5 })"},
      {R"({"_id": 1, "a": 1.5})", R"({"$inc": {"a": 1}})", R"({ "_id" : 1, "a" : 2.5 })"},
      {R"({"_id": 1, "a": 1, "b": 2})", R"({"z": 9})", R"({ "_id" : 1, "z" : 9 })"},  // replacement keeps _id
      {R"({"_id": 1, "l": [1]})", R"({"$push": {"l": 2}})", R"({ "_id" : 1, "l" : [ 1, 2 ] })"},
  };
  for (const auto& c : cases) {
    // In the first round there is no collection to drop, so the command gets an error to fill in
    // and its outcome is not looked at.
    bson_error_t ignored;
    Command("t", Json(R"({"drop": "u"})"), &ignored);
    Insert("t", "u", {c.before});
    auto coll = Collection("t", "u");
    bson_error_t error;
    bson_t reply;
    // The driver has separate calls for the two kinds of update and rejects the wrong kind before
    // sending it, so the case has to be sorted by its text. The empty filter matches the one
    // document just inserted.
    bool ok =
        IsReplacementJson(c.update)
            ? mongoc_collection_replace_one(coll.get(), Json("{}").get(), Json(c.update).get(), nullptr, &reply, &error)
            : mongoc_collection_update_one(coll.get(), Json("{}").get(), Json(c.update).get(), nullptr, &reply, &error);
    ASSERT_TRUE(ok) << c.update << ": " << error.message;
    EXPECT_EQ(GetInt(&reply, "matchedCount"), 1);
    EXPECT_EQ(GetInt(&reply, "modifiedCount"), 1);
    // The driver initialises the reply on every call and leaves it to the caller, so it must be
    // destroyed before the next round reuses the variable.
    bson_destroy(&reply);
    auto docs = FindAll("t", "u", common::BsonDoc());
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].ToJson(), c.after) << c.update;
  }
}

TEST_F(Crud, UpsertMultiAndNoOpUpdates) {
  auto coll = Collection("t", "c");
  bson_error_t error;
  bson_t reply;
  ASSERT_TRUE(mongoc_collection_update_one(coll.get(), Json(R"({"_id": "r", "k": 1})").get(),
                                           Json(R"({"$set": {"v": 1}})").get(), Json(R"({"upsert": true})").get(),
                                           &reply, &error))
      << error.message;
  EXPECT_EQ(GetInt(&reply, "upsertedCount"), 1);
  EXPECT_EQ(GetString(&reply, "upsertedId"), "r");
  bson_destroy(&reply);
  // The new document takes the equality fields of the filter, _id and k, and then the field from
  // $set.
  EXPECT_EQ(FindAll("t", "c", common::BsonDoc())[0].ToJson(), R"({ "_id" : "r", "k" : 1, "v" : 1 })");

  // The same $set again changes nothing.
  ASSERT_TRUE(mongoc_collection_update_one(coll.get(), Json(R"({"_id": "r"})").get(),
                                           Json(R"({"$set": {"v": 1}})").get(), nullptr, &reply, &error));
  EXPECT_EQ(GetInt(&reply, "matchedCount"), 1);
  // Matched but not modified: setting v to the value it already has must not count as a change.
  EXPECT_EQ(GetInt(&reply, "modifiedCount"), 0);
  bson_destroy(&reply);

  Insert("t", "c", {R"({"_id": "s", "k": 1})", R"({"_id": "t", "k": 2})"});
  ASSERT_TRUE(mongoc_collection_update_many(coll.get(), Json(R"({"k": 1})").get(), Json(R"({"$inc": {"v": 10}})").get(),
                                            nullptr, &reply, &error));
  // Both documents with k 1 change: r goes from v 1 to 11, and s, which had no v, gets 10.
  EXPECT_EQ(GetInt(&reply, "modifiedCount"), 2);
  bson_destroy(&reply);
  ASSERT_TRUE(mongoc_collection_delete_many(coll.get(), Json(R"({"v": {"$gte": 10}})").get(), nullptr, &reply, &error));
  // The limit of 10 catches 11 and 10 alike. The document t has no v, so the comparison does not
  // match it and it is the one left.
  EXPECT_EQ(GetInt(&reply, "deletedCount"), 2);
  bson_destroy(&reply);
  EXPECT_EQ(Ids(FindAll("t", "c", common::BsonDoc())), std::vector<std::string>{"t"});
}

TEST_F(Crud, BadUpdatesAreWriteErrors) {
  Insert("t", "c", {R"({"_id": "a", "s": "text"})"});
  auto coll = Collection("t", "c");
  // The rows are an unknown operator, a change of the immutable _id, $inc on a string field and
  // $inc by a string. In the last one the field n does not exist, so the operand itself has to be
  // rejected.
  struct Case {
    const char* update;
    uint32_t code;
  } cases[] = {
      {R"({"$bogus": {"a": 1}})", 9},
      {R"({"$set": {"_id": "other"}})", 66},
      {R"({"$inc": {"s": 1}})", 14},
      {R"({"$inc": {"n": "one"}})", 14},
  };
  for (const auto& c : cases) {
    bson_error_t error;
    EXPECT_FALSE(mongoc_collection_update_one(coll.get(), Json(R"({"_id": "a"})").get(), Json(c.update).get(), nullptr,
                                              nullptr, &error));
    EXPECT_EQ(error.code, c.code) << c.update << ": " << error.message;
  }
  // The same document goes through all the refused updates and must come out as it was inserted,
  // without a half-applied change.
  EXPECT_EQ(FindAll("t", "c", common::BsonDoc())[0].ToJson(), R"({ "_id" : "a", "s" : "text" })");
}

TEST_F(Crud, DuplicateKeysGiveTheServersErrorAndStopOrderedInserts) {
  auto coll = Collection("t", "c");
  bson_error_t error;
  bson_t reply;
  ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), Json(R"({"_id": "x"})").get(), nullptr, nullptr, &error));
  // Only this failing insert asks for the reply, since the details of the write error are found
  // there and not in the error struct.
  EXPECT_FALSE(mongoc_collection_insert_one(coll.get(), Json(R"({"_id": "x"})").get(), nullptr, &reply, &error));
  EXPECT_EQ(error.code, 11000u);
  EXPECT_STREQ(error.message, R"(E11000 duplicate key error collection: t.c index: _id_ dup key: { _id: "x" })");
  EXPECT_EQ(GetInt(&reply, "writeErrors.0.code"), 11000);
  EXPECT_EQ(GetInt(&reply, "writeErrors.0.keyPattern._id"), 1);
  EXPECT_EQ(GetString(&reply, "writeErrors.0.keyValue._id"), "x");
  bson_destroy(&reply);

  // _id values of different numeric types are the same key.
  ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), Json(R"({"_id": 7})").get(), nullptr, nullptr, &error));
  EXPECT_FALSE(mongoc_collection_insert_one(coll.get(), Json(R"({"_id": 7.0})").get(), nullptr, nullptr, &error));
  // The message shows the key as the refused document spelled it, 7.0, and not the stored 7.
  EXPECT_STREQ(error.message, R"(E11000 duplicate key error collection: t.c index: _id_ dup key: { _id: 7.0 })");
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "65a1b2c3d4e5f60718293a4b");
  common::BsonDoc with_oid;
  BSON_APPEND_OID(with_oid.get(), "_id", &oid);
  ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), with_oid.get(), nullptr, nullptr, &error));
  EXPECT_FALSE(mongoc_collection_insert_one(coll.get(), with_oid.get(), nullptr, nullptr, &error));
  // An ObjectId key is rendered in the shell's notation, with single quotes inside the otherwise
  // unquoted value.
  EXPECT_STREQ(
      error.message,
      "E11000 duplicate key error collection: t.c index: _id_ dup key: { _id: ObjectId('65a1b2c3d4e5f60718293a4b') }");

  // A unique secondary index, on insert and on update.
  coll = Collection("t", "emails");
  // The index is created before the first insert, on a collection that does not exist yet.
  Command(
      "t",
      Json(R"({"createIndexes": "emails", "indexes": [{"key": {"email": 1}, "name": "email_1", "unique": true}]})"));
  ASSERT_TRUE(
      mongoc_collection_insert_one(coll.get(), Json(R"({"_id": 1, "email": "a@x"})").get(), nullptr, nullptr, &error));
  ASSERT_TRUE(
      mongoc_collection_insert_one(coll.get(), Json(R"({"_id": 2, "email": "b@x"})").get(), nullptr, nullptr, &error));
  // The update would give document 2 the address of document 1. Uniqueness has to be checked on
  // the changed document, and the error names the secondary index instead of _id_.
  EXPECT_FALSE(mongoc_collection_update_one(coll.get(), Json(R"({"_id": 2})").get(),
                                            Json(R"({"$set": {"email": "a@x"}})").get(), nullptr, nullptr, &error));
  EXPECT_STREQ(error.message,
               R"(E11000 duplicate key error collection: t.emails index: email_1 dup key: { email: "a@x" })");
  // Building a unique index over duplicates fails.
  Command("t", Json(R"({"createIndexes": "c", "indexes": [{"key": {"missing": 1}, "name": "m_1", "unique": true}]})"),
          &error);
  // None of the three documents in t.c has the field "missing". They all index as null, and that
  // already makes them duplicates.
  EXPECT_EQ(error.code, 11000u);
  coll = Collection("t", "c");

  // Ordered batches stop at the first error; unordered ones go on.
  bson_t* docs[] = {bson_new_from_json(reinterpret_cast<const uint8_t*>(R"({"_id": "o1"})"), -1, nullptr),
                    bson_new_from_json(reinterpret_cast<const uint8_t*>(R"({"_id": "x"})"), -1, nullptr),
                    bson_new_from_json(reinterpret_cast<const uint8_t*>(R"({"_id": "o2"})"), -1, nullptr)};
  // With the default order o1 goes in, x already exists and ends the batch, and o2 is never tried:
  // 1 inserted.
  EXPECT_FALSE(mongoc_collection_insert_many(coll.get(), const_cast<const bson_t**>(docs), 3, nullptr, &reply, &error));
  EXPECT_EQ(GetInt(&reply, "insertedCount"), 1);
  bson_destroy(&reply);
  // The comma operator frees the old document before the slot gets the new one. A fresh id is
  // needed because o1 is now stored and would be a second duplicate.
  docs[0] =
      (bson_destroy(docs[0]), bson_new_from_json(reinterpret_cast<const uint8_t*>(R"({"_id": "u1"})"), -1, nullptr));
  docs[2] =
      (bson_destroy(docs[2]), bson_new_from_json(reinterpret_cast<const uint8_t*>(R"({"_id": "u2"})"), -1, nullptr));
  EXPECT_FALSE(mongoc_collection_insert_many(coll.get(), const_cast<const bson_t**>(docs), 3,
                                             Json(R"({"ordered": false})").get(), &reply, &error));
  // x fails again in the middle, but u1 before it and u2 after it are both stored.
  EXPECT_EQ(GetInt(&reply, "insertedCount"), 2);
  bson_destroy(&reply);
  // The array owns its documents; the driver only reads them during the insert.
  for (bson_t* d : docs) bson_destroy(d);
}

TEST_F(Crud, RetriedWriteIsAppliedOnce) {
  // The first reply is held past the client's socket timeout, so the driver
  // retries the insert with the same lsid and txnNumber on a new connection.
  mongoc_client_t* client = Client("replicaSet=rs0&socketTimeoutMS=300&retryWrites=true");
  common::MongoCollection coll(mongoc_client_get_collection(client, "t", "r"));
  bson_error_t error;
  // Runs before the fault is set, so that the connection is established and the document exists.
  // The stalled reply is then the one to the update.
  ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), Json(R"({"_id": "warm"})").get(), nullptr, nullptr, &error))
      << error.message;
  // Taken after the warm-up insert and before the update, so the entries counted at the end belong
  // to the update.
  uint64_t before = LastOplogTimestamp();
  // Limited to one reply, so that the answer to the retry gets through.
  Fault(R"({"testbedFault": "stallReplies", "ms": 800, "times": 1})");
  bson_t reply;
  ASSERT_TRUE(mongoc_collection_update_one(coll.get(), Json(R"({"_id": "warm"})").get(),
                                           Json(R"({"$inc": {"n": 1}})").get(), nullptr, &reply, &error))
      << error.message;
  bson_destroy(&reply);
  auto docs = FindAll("t", "r", common::BsonDoc());
  ASSERT_EQ(docs.size(), 1u);
  // $inc makes a second application visible: n would be 2.
  EXPECT_EQ(docs[0].ToJson(), R"({ "_id" : "warm", "n" : 1 })");
  int updates = 0;
  // Adds 1 for each update entry. The document alone would not show whether the retry was logged a
  // second time.
  for (const auto& e : OplogAfter(before)) updates += GetString(e.get(), "op") == "u";
  EXPECT_EQ(updates, 1);
}

TEST_F(Crud, CatalogCommands) {
  // zeta is created first, so finding alpha at position 0 proves that the listing is sorted by
  // name.
  Insert("b", "zeta", {R"({"_id": 1})"});
  Insert("b", "alpha", {R"({"_id": 1})"});
  common::BsonDoc names = Command("b", Json(R"({"listCollections": 1, "nameOnly": true})"));
  EXPECT_EQ(GetString(names.get(), "cursor.firstBatch.0.name"), "alpha");
  EXPECT_EQ(GetString(names.get(), "cursor.firstBatch.1.name"), "zeta");
  EXPECT_EQ(GetString(names.get(), "cursor.ns"), "b.$cmd.listCollections");
  common::BsonDoc filtered = Command("b", Json(R"({"listCollections": 1, "filter": {"name": "zeta"}})"));
  EXPECT_EQ(GetString(filtered.get(), "cursor.firstBatch.0.name"), "zeta");
  // The absence of a second element shows that the filter was applied and did not merely put zeta
  // first.
  EXPECT_FALSE(Has(filtered.get(), "cursor.firstBatch.1"));
  EXPECT_TRUE(Has(filtered.get(), "cursor.firstBatch.0.info.uuid"));

  common::BsonDoc local = Command("local", Json(R"({"listCollections": 1, "filter": {"name": "oplog.rs"}})"));
  // The oplog has to appear as a capped collection in the listing of its database, although no
  // test creates it.
  EXPECT_NE(local.ToJson().find(R"("options" : { "capped" : true)"), std::string::npos) << local.ToJson();

  common::BsonDoc created = Command(
      "b",
      Json(R"({"createIndexes": "zeta", "indexes": [{"key": {"t": 1}, "name": "t_1", "expireAfterSeconds": 30}]})"));
  // The one index before is _id_, which came with the collection; t_1 makes it two.
  EXPECT_EQ(GetInt(created.get(), "numIndexesBefore"), 1);
  EXPECT_EQ(GetInt(created.get(), "numIndexesAfter"), 2);
  common::BsonDoc again = Command(
      "b",
      Json(R"({"createIndexes": "zeta", "indexes": [{"key": {"t": 1}, "name": "t_1", "expireAfterSeconds": 30}]})"));
  // Repeating an identical specification succeeds and changes nothing, so a client may create its
  // indexes at each start.
  EXPECT_EQ(GetString(again.get(), "note"), "all indexes already exist");
  bson_error_t error;
  Command("b", Json(R"({"createIndexes": "zeta", "indexes": [{"key": {"u": 1}, "name": "t_1"}]})"), &error);
  // The same name with another key is a conflict and not a repetition.
  EXPECT_EQ(error.code, 86u);
  common::BsonDoc indexes = Command("b", Json(R"({"listIndexes": "zeta", "cursor": {}})"));
  EXPECT_EQ(GetString(indexes.get(), "cursor.firstBatch.0.name"), "_id_");
  EXPECT_EQ(GetInt(indexes.get(), "cursor.firstBatch.1.expireAfterSeconds"), 30);
  // Listing the indexes of a missing collection is an error, not an empty list.
  Command("b", Json(R"({"listIndexes": "missing", "cursor": {}})"), &error);
  EXPECT_EQ(error.code, 26u);

  EXPECT_EQ(GetInt(Command("b", Json(R"({"count": "zeta"})")).get(), "n"), 1);
  common::BsonDoc dbs = Command("admin", Json(R"({"listDatabases": 1, "nameOnly": true})"));
  EXPECT_NE(dbs.ToJson().find("\"b\""), std::string::npos);

  // From here on the commands remove what the checks above rely on, so new checks on zeta belong
  // before this line.
  Command("b", Json(R"({"drop": "nope"})"), &error);
  EXPECT_EQ(error.code, 26u);
  EXPECT_STREQ(error.message, "ns not found");
  Command("b", Json(R"({"create": "zeta"})"), &error);
  EXPECT_EQ(error.code, 48u);
  common::BsonDoc dropped = Command("b", Json(R"({"drop": "zeta"})"));
  // Counts _id_ and t_1. The refused index with the reused name must not have been added.
  EXPECT_EQ(GetInt(dropped.get(), "nIndexesWas"), 2);
  Command("b", Json(R"({"dropDatabase": 1})"));
  // Dropping a database that never existed has to succeed as well; no error is taken here, unlike
  // for the missing collection above.
  Command("nosuchdb", Json(R"({"dropDatabase": 1})"));
  EXPECT_TRUE(FindAll("b", "alpha", common::BsonDoc()).empty());
}

TEST_F(Crud, CountDocumentsAndFindAndModifyThroughTheDriver) {
  // Two documents share k 1, so that a count, a group and a sorted removal each have something to
  // tell apart.
  Insert("t", "c", {R"({"_id": "a", "k": 1})", R"({"_id": "b", "k": 1})", R"({"_id": "c", "k": 2})"});
  auto coll = Collection("t", "c");
  bson_error_t error;
  // count_documents runs an aggregate with $match, $skip and $group.
  EXPECT_EQ(mongoc_collection_count_documents(coll.get(), Json(R"({"k": 1})").get(), nullptr, nullptr, nullptr, &error),
            2)
      << error.message;
  // The empty filter matches three documents, and skipping one leaves 2.
  EXPECT_EQ(mongoc_collection_count_documents(coll.get(), Json(R"({})").get(), Json(R"({"skip": 1})").get(), nullptr,
                                              nullptr, &error),
            2)
      << error.message;
  EXPECT_EQ(mongoc_collection_count_documents(coll.get(), Json(R"({"k": 9})").get(), nullptr, nullptr, nullptr, &error),
            0);
  common::BsonDoc grouped = Command(
      "t",
      Json(
          R"({"aggregate": "c", "pipeline": [{"$group": {"_id": "$k", "n": {"$sum": 1}}}, {"$sort": {"_id": -1}}], "cursor": {}})"));
  // Sorted by descending _id, the group for k 2 comes first, and the group for k 1 follows with
  // its two documents.
  EXPECT_EQ(GetInt(grouped.get(), "cursor.firstBatch.0._id"), 2);
  EXPECT_EQ(GetInt(grouped.get(), "cursor.firstBatch.1.n"), 2);
  Command("t", Json(R"({"aggregate": "c", "pipeline": [{"$bogus": {}}], "cursor": {}})"), &error);
  EXPECT_EQ(error.code, 40324u);

  bson_t reply;
  // The three booleans are remove, upsert and new. With the last one true the reply holds the
  // document after the update, so k is 3 and not 2.
  ASSERT_TRUE(mongoc_collection_find_and_modify(coll.get(), Json(R"({"k": 2})").get(), nullptr,
                                                Json(R"({"$inc": {"k": 1}})").get(), nullptr, false, false, true,
                                                &reply, &error))
      << error.message;
  EXPECT_EQ(GetInt(&reply, "value.k"), 3);
  EXPECT_EQ(GetInt(&reply, "lastErrorObject.n"), 1);
  bson_destroy(&reply);
  // Upsert is on and nothing matches, so the id of the created document is reported under
  // lastErrorObject.
  ASSERT_TRUE(mongoc_collection_find_and_modify(coll.get(), Json(R"({"_id": "new"})").get(), nullptr,
                                                Json(R"({"$set": {"k": 7}})").get(), nullptr, false, true, true, &reply,
                                                &error));
  EXPECT_EQ(GetString(&reply, "lastErrorObject.upserted"), "new");
  bson_destroy(&reply);
  // Remove is on, so there is no update document, and the reply holds the removed one.
  ASSERT_TRUE(mongoc_collection_find_and_modify(coll.get(), Json(R"({"k": 1})").get(), Json(R"({"_id": -1})").get(),
                                                nullptr, nullptr, true, false, false, &reply, &error));
  EXPECT_EQ(GetString(&reply, "value._id"), "b");  // the sort picks which one goes
  bson_destroy(&reply);
  // c stays because its k is 3 since the first call, a because the sort chose b, and new stands
  // last as the latest insert.
  EXPECT_EQ(Ids(FindAll("t", "c", common::BsonDoc())), (std::vector<std::string>{"a", "c", "new"}));
}

TEST_F(Crud, CursorBookkeeping) {
  bson_error_t error;
  common::BsonDoc reply = Command("t", Json(R"({"getMore": {"$numberLong": "12345"}, "collection": "c"})"), &error);
  EXPECT_EQ(error.code, 43u);
  EXPECT_STREQ(error.message, "cursor id 12345 not found");
  // Killing an unknown cursor is not an error, unlike the getMore on the same id above; the id is
  // only listed as not found.
  common::BsonDoc killed = Command("t", Json(R"({"killCursors": "c", "cursors": [{"$numberLong": "12345"}]})"), &error);
  EXPECT_EQ(error.code, 0u) << error.message;
  EXPECT_EQ(GetInt(killed.get(), "cursorsNotFound.0"), 12345);

  Insert("t", "c", {R"({"_id": 1})", R"({"_id": 2})", R"({"_id": 3})"});
  // A batch of 1 out of three documents keeps the cursor open, so the id must not be 0.
  common::BsonDoc first = Command("t", Json(R"({"find": "c", "batchSize": 1})"));
  int64_t id = GetInt(first.get(), "cursor.id");
  ASSERT_NE(id, 0);
  common::BsonDoc wrong_ns;
  BSON_APPEND_INT64(wrong_ns.get(), "getMore", id);
  BSON_APPEND_UTF8(wrong_ns.get(), "collection", "other");
  // A cursor belongs to its collection, so another name is refused. The refusal must leave the
  // cursor alive, since the next getMore uses the same id.
  Command("t", wrong_ns, &error);
  EXPECT_EQ(error.code, 13u);
  common::BsonDoc more;
  BSON_APPEND_INT64(more.get(), "getMore", id);
  BSON_APPEND_UTF8(more.get(), "collection", "c");
  common::BsonDoc rest = Command("t", more);
  // Without a batch size the getMore returns both remaining documents, 2 and 3, and the id 0 says
  // that the cursor is exhausted.
  EXPECT_EQ(GetInt(rest.get(), "cursor.id"), 0);
  EXPECT_EQ(GetInt(rest.get(), "cursor.nextBatch.1._id"), 3);
}

}  // namespace
}  // namespace testbed_mongod_test
