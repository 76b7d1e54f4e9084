// How a batch of operations is split into finds, and which _id values count
// as one, without a server: with no client every find fails, which shows
// exactly which operations each find was reading for.
#include "tailer/fetch_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bson.h"

namespace tailer {
namespace {

// Takes the value under test out of a one-member document, since BCON builds whole documents
// rather than bare values. The member must be named "v": EXPECT_TRUE only records a failure and
// carries on to read the iterator.
common::BsonValue ValueOf(const bson_t* holder) {
  bson_iter_t it;
  EXPECT_TRUE(bson_iter_init_find(&it, holder, "v"));
  return common::BsonValue(bson_iter_value(&it));
}

// The temporary that ValueOf returns lives until the end of the full expression, so the pointer
// from get() stays valid for the whole IdMatchKey call.
std::string Key(const bson_t* holder) { return IdMatchKey(ValueOf(holder).get()); }

TEST(IdMatchKey, ValuesMongoDbTakesAsOneShareAKey) {
  bson_decimal128_t dec_one_point_zero, dec_hundred, dec_two_point_five, dec_two_point_fifty;
  bson_decimal128_from_string("1.0", &dec_one_point_zero);
  bson_decimal128_from_string("1E+2", &dec_hundred);
  bson_decimal128_from_string("2.5", &dec_two_point_five);
  bson_decimal128_from_string("2.50", &dec_two_point_fifty);
  struct Pair {
    const char* name;
    common::BsonDoc a, b;
  };
  // Numbers have to be keyed by value, not by type or stored bytes. For instance, 1E+2 is
  // coefficient 1 with exponent 2, yet must match the int64 100, and 2.5 and 2.50 are stored as 25
  // and 250 with different exponents.
  const Pair same[] = {
      {"int32 and int64", common::BsonDoc(BCON_NEW("v", BCON_INT32(1))), common::BsonDoc(BCON_NEW("v", BCON_INT64(1)))},
      {"int64 and integral double", common::BsonDoc(BCON_NEW("v", BCON_INT64(-7))),
       common::BsonDoc(BCON_NEW("v", BCON_DOUBLE(-7.0)))},
      {"zero and negative zero", common::BsonDoc(BCON_NEW("v", BCON_INT32(0))),
       common::BsonDoc(BCON_NEW("v", BCON_DOUBLE(-0.0)))},
      {"decimal 1.0 and int32 1", common::BsonDoc(BCON_NEW("v", BCON_DECIMAL128(&dec_one_point_zero))),
       common::BsonDoc(BCON_NEW("v", BCON_INT32(1)))},
      {"decimal 1E+2 and int64 100", common::BsonDoc(BCON_NEW("v", BCON_DECIMAL128(&dec_hundred))),
       common::BsonDoc(BCON_NEW("v", BCON_INT64(100)))},
      {"decimal 2.5 and 2.50", common::BsonDoc(BCON_NEW("v", BCON_DECIMAL128(&dec_two_point_five))),
       common::BsonDoc(BCON_NEW("v", BCON_DECIMAL128(&dec_two_point_fifty)))},
      {"string and symbol", common::BsonDoc(BCON_NEW("v", BCON_UTF8("x"))),
       common::BsonDoc(BCON_NEW("v", BCON_SYMBOL("x")))},
      {"documents with numbers of different kinds", common::BsonDoc(BCON_NEW("v", "{", "a", BCON_INT32(1), "}")),
       common::BsonDoc(BCON_NEW("v", "{", "a", BCON_DOUBLE(1.0), "}"))},
  };
  for (const Pair& p : same) EXPECT_EQ(Key(p.a.get()), Key(p.b.get())) << p.name;

  // These pairs catch keys that lose information. 2^53+1 has no exact double, so a key made by
  // converting it to double would round it to 9007199254740992 and merge it with its neighbour.
  // The date 5 and the int64 5 hold the same 64-bit number, so the type has to count there.
  const Pair different[] = {
      {"1 and 1.5", common::BsonDoc(BCON_NEW("v", BCON_INT32(1))), common::BsonDoc(BCON_NEW("v", BCON_DOUBLE(1.5)))},
      {"2^53 and 2^53+1", common::BsonDoc(BCON_NEW("v", BCON_DOUBLE(9007199254740992.0))),
       common::BsonDoc(BCON_NEW("v", BCON_INT64(9007199254740993)))},
      {"number and numeric string", common::BsonDoc(BCON_NEW("v", BCON_INT32(1))),
       common::BsonDoc(BCON_NEW("v", BCON_UTF8("1")))},
      {"strings differing in case", common::BsonDoc(BCON_NEW("v", BCON_UTF8("a"))),
       common::BsonDoc(BCON_NEW("v", BCON_UTF8("A")))},
      {"string and its prefix with a NUL", common::BsonDoc(BCON_NEW("v", BCON_UTF8("ab"))),
       common::BsonDoc(BCON_NEW("v", BCON_UTF8("a")))},
      {"members in another order", common::BsonDoc(BCON_NEW("v", "{", "a", BCON_INT32(1), "b", BCON_INT32(2), "}")),
       common::BsonDoc(BCON_NEW("v", "{", "b", BCON_INT32(2), "a", BCON_INT32(1), "}"))},
      {"member names differ", common::BsonDoc(BCON_NEW("v", "{", "a", BCON_INT32(1), "}")),
       common::BsonDoc(BCON_NEW("v", "{", "b", BCON_INT32(1), "}"))},
      {"empty member name against the end of a document", common::BsonDoc(BCON_NEW("v", "{", "", "{", "}", "}")),
       common::BsonDoc(BCON_NEW("v", "{", "}"))},
      {"date and its milliseconds", common::BsonDoc(BCON_NEW("v", BCON_DATE_TIME(5))),
       common::BsonDoc(BCON_NEW("v", BCON_INT64(5)))},
      {"true and 1", common::BsonDoc(BCON_NEW("v", BCON_BOOL(true))), common::BsonDoc(BCON_NEW("v", BCON_INT32(1)))},
      {"null and empty string", common::BsonDoc(BCON_NEW("v", BCON_NULL)),
       common::BsonDoc(BCON_NEW("v", BCON_UTF8("")))},
  };
  for (const Pair& p : different) EXPECT_NE(Key(p.a.get()), Key(p.b.get())) << p.name;
}

TEST(IdMatchKey, CorruptNestedDocumentGetsAKeyOfItsOwnBytes) {
  // A nested document whose declared length is right but whose member runs
  // past its end.
  const uint8_t corrupt[] = {12, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0, 0, 0};
  // Built by hand, this value only borrows the array on the stack, so it must not go to
  // bson_value_destroy, which would free that memory.
  bson_value_t value;
  value.value_type = BSON_TYPE_DOCUMENT;
  value.value.v_doc.data = const_cast<uint8_t*>(corrupt);
  value.value.v_doc.data_len = sizeof corrupt;
  const std::string key = IdMatchKey(&value);
  // The key has to be repeatable even for bytes that cannot be walked as a document, or equal ids
  // would not meet.
  EXPECT_EQ(key, IdMatchKey(&value));
  common::BsonDoc empty(BCON_NEW("v", "{", "}"));
  // An encoder that merely stopped at the unreadable member would give the key of an empty
  // document and match the wrong _id.
  EXPECT_NE(key, Key(empty.get()));
}

// A null `id_holder` gives an operation without an _id; the explicit reset means this does not
// depend on how a new Op starts out.
Op MakeOp(const char* operation, const char* ns, const bson_t* id_holder) {
  Op op;
  op.Operation = operation;
  op.Namespace = ns;
  if (id_holder)
    op.Id = ValueOf(id_holder);
  else
    op.Id.reset();
  return op;
}

// Keys that differ only late, by one byte, by length or by an embedded NUL
// are all distinct; re-adding answers the first number, through growth of
// the table and after Clear.
TEST(IdKeyIndex, NumbersDistinctKeysInTheOrderAdded) {
  // The explicit lengths keep the NUL bytes; built from a plain C string, both keys would be empty
  // and repeat the first one. The list must hold no duplicates, because each key's position is the
  // number expected from Add.
  std::vector<std::string> keys = {"", std::string("\0", 1), std::string("\0\0", 2), "I0123456789ab",
                                   "I0123456789ac", "I0123456789abc"};
  // The numbers are multiples of 7919, from N0 and N7919 up to N7911081, so "N1" is free to serve
  // as an absent key below.
  for (int i = 0; i < 1000; ++i) keys.push_back("N" + std::to_string(i * 7919));
  IdKeyIndex index;
  // The second round runs after Clear and Reserve, so it shows that numbering restarts at 0 and
  // that no key of the first round is still known.
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(index.Add(keys[i]), std::make_pair(i, true)) << i;
      EXPECT_EQ(index.Add(keys[i]), std::make_pair(i, false)) << i;
    }
    ASSERT_EQ(index.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(index.Find(keys[i]), i) << i;
      EXPECT_EQ(index.KeyOf(i), keys[i]) << i;
    }
    // Three stored keys begin with this text, so a lookup that accepted a prefix would fail here.
    EXPECT_EQ(index.Find("I0123456789a"), IdKeyIndex::kNone);
    EXPECT_EQ(index.Find("N1"), IdKeyIndex::kNone);
    index.Clear();
    EXPECT_EQ(index.Find(keys[0]), IdKeyIndex::kNone);
    index.Reserve(keys.size());
  }
  // A lookup must also work on an index to which nothing was ever added.
  EXPECT_EQ(IdKeyIndex().Find("x"), IdKeyIndex::kNone);
}

TEST(FetchBatch, EachFindDropsOnlyTheOperationsItReadFor) {
  common::BsonDoc one(BCON_NEW("v", BCON_INT32(1)));
  common::BsonDoc one_long(BCON_NEW("v", BCON_INT64(1)));
  common::BsonDoc two(BCON_NEW("v", BCON_UTF8("two")));
  std::vector<Op> ops;
  ops.push_back(MakeOp("i", "shop.a", one.get()));       // 0: find 0 (shop.a)
  ops.push_back(MakeOp("d", "shop.a", one.get()));       // 1: no find
  ops.push_back(MakeOp("u", "shop.b", two.get()));       // 2: find 1 (shop.b)
  ops.push_back(MakeOp("i", "shop.a", nullptr));         // 3: no _id, nothing to find
  ops.push_back(MakeOp("u", "shop.a", one_long.get()));  // 4: same _id as 0, find 0
  ops.push_back(MakeOp("c", "shop.$cmd", nullptr));      // 5: no find
  ops.push_back(MakeOp("i", "nodot", one.get()));        // 6: invalid namespace
  ops.push_back(MakeOp("i", "shop.b", one.get()));       // 7: find 1
  ops.push_back(MakeOp("n", "shop.a", one.get()));       // 8: no find
  // With a null client each find fails and leaves one error, so the errors count the finds.
  FetchOutcome outcome = FetchBatch(nullptr, ops);
  ASSERT_EQ(outcome.errors.size(), 3u);
  EXPECT_EQ(outcome.errors[0].message(), "no MongoDB client");
  EXPECT_EQ(outcome.errors[1].message(), "no MongoDB client");
  EXPECT_EQ(outcome.errors[2].message(), "invalid namespace \"nodot\"");
  // A find may pass later; a namespace that cannot exist never will.
  EXPECT_EQ(outcome.retryable, (std::vector<bool>{true, true, false}));
  const int deliver = FetchOutcome::kDeliver;
  // Each entry is kDeliver or an index into `errors` and `retryable`. Operation 7 gets 1 because
  // it joins the shop.b find opened by operation 2, although the invalid namespace came in
  // between; operation 3 is delivered without a document, having no _id to look up.
  EXPECT_EQ(outcome.fate, (std::vector<int>{0, deliver, 1, deliver, 0, deliver, 2, 1, deliver}));
  for (const Op& op : ops) EXPECT_FALSE(op.Data);
}

// The third argument of FetchBatch bounds the bytes of ids in one find, so a single namespace can
// need several.
TEST(FetchBatch, LargeIdsAreSplitOverSeveralFinds) {
  std::vector<common::BsonDoc> ids;
  std::vector<Op> ops;
  for (int i = 0; i < 5; ++i) {
    const std::string text(100, static_cast<char>('a' + i));
    ids.emplace_back(BCON_NEW("v", BCON_UTF8(text.c_str())));
    ops.push_back(MakeOp("i", "shop.a", ids.back().get()));
  }
  ops.push_back(MakeOp("i", "shop.a", ids[0].get()));  // joins the find of its equal
  // Each id takes a little over 100 bytes: two fit below 250.
  FetchOutcome outcome = FetchBatch(nullptr, ops, 250);
  ASSERT_EQ(outcome.errors.size(), 3u);
  // Ids 0 and 1 take a little over 200 bytes and a third would pass 250, so ids 2 and 3 go to find
  // 1 and id 4 to find 2. The last operation repeats id 0 and returns to find 0, although later
  // finds have been opened since.
  EXPECT_EQ(outcome.fate, (std::vector<int>{0, 0, 1, 1, 2, 0}));
}

}  // namespace
}  // namespace tailer
