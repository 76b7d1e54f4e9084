/*
 * Checks how ops are divided among named workers: a ring maps a text key to one worker, and each
 * worker's filter passes the ops whose key it owns. The ring cases pin known owners, and the
 * filter cases build one filter per worker and look at which of them accept an op. The IdKey cases
 * pin the text an _id turns into, because a changed text can move that id to another worker.
 * Workers never talk to each other here; they agree only because each computes the same answer.
 */
#include "tailer/consistent/consistent.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/bson.h"
#include "common/number_text.h"
#include "tailer/consistent/id_key.h"
#include "tailer/consistent/ring.h"

namespace tailer::consistent {
namespace {

// Filters are built in this order and some tests pick them by position, so beta has to stay at
// index 1.
const std::vector<std::string> kWorkers = {"alpha", "beta", "gamma"};

Op OpWithId(const bson_value_t* id) {
  Op op;
  op.Operation = "i";
  op.Namespace = "shop.orders";
  op.Id = common::BsonValue(id);
  return op;
}

Op OpWithTextId(const std::string& text) {
  Op op;
  op.Operation = "i";
  op.Namespace = "shop.orders";
  op.Id = common::BsonValue::Utf8(text);
  return op;
}

std::vector<OpFilter> FiltersFor(const std::vector<std::string>& workers) {
  std::vector<OpFilter> filters;
  for (const std::string& name : workers) {
    common::Result<OpFilter> filter = ConsistentHashFilter(name, workers);
    EXPECT_TRUE(filter.ok()) << filter.status().message();
    // A failed construction still takes a slot, so filter w keeps belonging to workers[w].
    filters.push_back(filter.ok() ? *filter : nullptr);
  }
  return filters;
}

// Assignments worked out independently (Python hashlib) from the ketama rule:
// any drift in the digest texts, byte order, point count or lookup breaks the
// agreement between workers running different builds.
TEST(RingTest, MatchesIndependentlyComputedAssignments) {
  Ring ring(kWorkers);
  // 360 points over three workers is an average of 120 each.
  EXPECT_EQ(ring.point_count(), 360u);
  const std::map<std::string, std::string> expected = {
      {"", "beta"},
      {"abc", "alpha"},
      {"42", "beta"},
      {"x", "alpha"},
      {"hello world", "beta"},
      {"-1", "beta"},
      {"gamma-39", "gamma"},
      {"5f1d7a2b9c8e4f0012345678", "beta"},
  };
  for (const auto& [key, worker] : expected) EXPECT_EQ(ring.Get(key), worker) << "key " << key;
  // Pins the position by itself, apart from the lookup. The value is above 2147483647, the largest
  // signed 32-bit integer, so positions have to be compared as unsigned or the order of the points
  // would change.
  EXPECT_EQ(KeyPosition("abc"), 2555380112u);
}

// "alpha-0" hashes exactly onto alpha's first point; the owner is the next
// point strictly above it, which here belongs to another worker.
TEST(RingTest, KeyOnAPointGoesToTheNextPoint) {
  Ring ring(kWorkers);
  EXPECT_EQ(ring.Get("alpha-0"), "gamma");
  EXPECT_EQ(ring.Get("beta-0"), "alpha");
  EXPECT_EQ(ring.Get("gamma-1"), "beta");
}

TEST(RingTest, EmptyRingGivesNoWorker) {
  Ring ring({});
  // The result is empty rather than some default name, so a caller has to test it before using it.
  EXPECT_FALSE(ring.Get("abc"));
}

// Each worker may be given the same names in a different order. If the order mattered, two workers
// could both claim a key, or neither would.
TEST(RingTest, ListOrderDoesNotChangeAssignments) {
  Ring forward(kWorkers);
  Ring backward({"gamma", "beta", "alpha"});
  for (int i = 0; i < 2000; ++i) {
    std::string key = "key" + std::to_string(i);
    EXPECT_EQ(forward.Get(key), backward.Get(key)) << key;
  }
}

TEST(ConsistentHashFilterTest, ConstructionErrors) {
  EXPECT_EQ(ConsistentHashFilter("alpha", {}).status().message(), kEmptyWorkers);
  // Here the name is empty as well as the list, and the empty list is the error reported.
  EXPECT_EQ(ConsistentHashFilter("", {}).status().message(), kEmptyWorkers);
  // Names are compared with case: "Alpha" is not "alpha", so this worker is missing from the list.
  common::Result<OpFilter> filter = ConsistentHashFilter("Alpha", kWorkers);
  ASSERT_FALSE(filter.ok());
  EXPECT_EQ(filter.status().message(), kWorkerMissing);
}

TEST(ConsistentHashFilterTest, EachIdPassesOnExactlyOneWorkerWithEvenShares) {
  std::vector<OpFilter> filters = FiltersFor(kWorkers);
  std::vector<int> share(filters.size(), 0);
  constexpr int kIds = 10000;
  for (int i = 0; i < kIds; ++i) {
    bson_oid_t oid;
    // Fresh ObjectIds are generated on each run, so the shares differ a little from run to run and
    // are checked against a margin below.
    bson_oid_init(&oid, nullptr);
    bson_value_t id;
    id.value_type = BSON_TYPE_OID;
    bson_oid_copy(&oid, &id.value.v_oid);
    Op op = OpWithId(&id);
    int passed = 0;
    for (size_t w = 0; w < filters.size(); ++w) {
      if (filters[w](op)) {
        ++passed;
        ++share[w];
      }
    }
    // Zero would mean a lost document and two a document indexed twice. The assertion ends the
    // test at the first bad id instead of reporting thousands.
    ASSERT_EQ(passed, 1) << "id number " << i;
  }
  // An even share is 10000 / 3, about 3333, so each worker must get between 2501 and 4166 ids.
  const double even = static_cast<double>(kIds) / static_cast<double>(filters.size());
  for (size_t w = 0; w < filters.size(); ++w) {
    EXPECT_GT(share[w], even * 0.75) << kWorkers[w];
    EXPECT_LT(share[w], even * 1.25) << kWorkers[w];
  }
}

// With one name on the ring no key can belong elsewhere, so a lookup that found no owner for some
// key would show up here.
TEST(ConsistentHashFilterTest, SingleWorkerTakesEverything) {
  OpFilter only = FiltersFor({"solo"})[0];
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(only(OpWithTextId("doc" + std::to_string(i))));
}

TEST(ConsistentHashFilterTest, OpWithoutIdPassesEverywhere) {
  Op op;
  op.Operation = "i";
  // A default Op already holds the empty text as its Id, as the drop test below relies on. Only
  // the reset makes the Id truly absent, which is the case where every worker passes the op.
  op.Id.reset();
  for (const OpFilter& filter : FiltersFor(kWorkers)) EXPECT_TRUE(filter(op));
}

// A drop keeps the empty text as its Id: exactly one worker deletes the
// index, the owner of the empty key.
TEST(ConsistentHashFilterTest, DropGoesToTheOwnerOfTheEmptyKey) {
  Op drop;
  drop.Operation = "c";
  drop.Namespace = "shop.$cmd";
  std::vector<OpFilter> filters = FiltersFor(kWorkers);
  EXPECT_FALSE(filters[0](drop));
  EXPECT_TRUE(filters[1](drop));  // beta owns ""
  EXPECT_FALSE(filters[2](drop));
}

// The ids of the table: an ObjectId by its hex digits, text unchanged,
// integers in decimal; the filter must agree with the ring on those keys.
TEST(ConsistentHashFilterTest, KeysOfTheCommonIdKinds) {
  std::vector<OpFilter> filters = FiltersFor(kWorkers);
  Ring ring(kWorkers);
  // Gives the position of the last filter that passes, or -1 when none does. It does not notice
  // two passing filters; the test of even shares checks that.
  auto owner_index = [&](const Op& op) {
    int found = -1;
    for (size_t w = 0; w < filters.size(); ++w)
      if (filters[w](op)) found = static_cast<int>(w);
    return found;
  };
  auto index_of = [&](std::string_view name) {
    for (size_t w = 0; w < kWorkers.size(); ++w)
      if (kWorkers[w] == name) return static_cast<int>(w);
    return -1;
  };

  // The ring table above gives beta for these 24 hex digits, so the filter has to hash the digits
  // as text and not the 12 raw bytes.
  bson_value_t oid;
  oid.value_type = BSON_TYPE_OID;
  bson_oid_init_from_string(&oid.value.v_oid, "5f1d7a2b9c8e4f0012345678");
  EXPECT_EQ(owner_index(OpWithId(&oid)), index_of("beta"));

  EXPECT_EQ(owner_index(OpWithTextId("abc")), index_of("alpha"));

  // Both widths of 42 must give the key "42", which beta owns. Otherwise the same number written
  // by two clients as int32 and int64 would go to different workers.
  bson_value_t int32;
  int32.value_type = BSON_TYPE_INT32;
  int32.value.v_int32 = 42;
  EXPECT_EQ(owner_index(OpWithId(&int32)), index_of("beta"));
  bson_value_t int64;
  int64.value_type = BSON_TYPE_INT64;
  int64.value.v_int64 = 42;
  EXPECT_EQ(owner_index(OpWithId(&int64)), index_of("beta"));
}

// The returned value is a shallow copy: text, binary and nested documents still point into the
// buffer of `doc`, which has to outlive it.
bson_value_t ValueOf(const bson_t* doc, const char* key) {
  bson_iter_t it;
  EXPECT_TRUE(bson_iter_init_find(&it, doc, key));
  return *bson_iter_value(&it);
}

TEST(IdKeyTest, ScalarKinds) {
  common::BsonDoc doc(
      BCON_NEW("text", BCON_UTF8("_abc"), "neg", BCON_INT64(-7), "yes", BCON_BOOL(true), "no", BCON_BOOL(false)));
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "5f1d7a2b9c8e4f00123456AB");
  bson_value_t oid_value;
  oid_value.value_type = BSON_TYPE_OID;
  bson_oid_copy(&oid, &oid_value.value.v_oid);
  // The id was parsed from digits ending in "AB", but the key is in lower case.
  EXPECT_EQ(IdKey(&oid_value), "5f1d7a2b9c8e4f00123456ab");
  bson_value_t v = ValueOf(doc.get(), "text");
  EXPECT_EQ(IdKey(&v), "_abc");  // the underscore rule of index names is not applied
  v = ValueOf(doc.get(), "neg");
  EXPECT_EQ(IdKey(&v), "-7");
  v = ValueOf(doc.get(), "yes");
  EXPECT_EQ(IdKey(&v), "true");
  v = ValueOf(doc.get(), "no");
  EXPECT_EQ(IdKey(&v), "false");
}

TEST(IdKeyTest, Doubles) {
  // The cases sit around the switch to exponent form: 123456 and 0.0001 stay plain, while 1e6 and
  // 0.00001 do not. The exponent has a sign and at least two digits, and negative zero keeps its
  // sign.
  const std::pair<double, const char*> cases[] = {
      {1, "1"},
      {2.5, "2.5"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {-0.0, "-0"},
      {-42.125, "-42.125"},
      {1e21, "1e+21"},
      {0.1, "0.1"},
      {100000, "100000"},
      {1e6, "1e+06"},
      {1.5e-7, "1.5e-07"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(common::ShortestDoubleText(value), text) << value;
  EXPECT_EQ(common::ShortestDoubleText(std::numeric_limits<double>::quiet_NaN()), "NaN");
}

// Documents written with their fields in another order are the same id on
// every worker, however deep the difference.
TEST(IdKeyTest, DocumentKeysDoNotDependOnFieldOrder) {
  // The first two differ in field order at both levels, b before a outside and y before x inside.
  // The third has the sorted order of the second but swaps the array to [3, 2].
  common::BsonDoc one(BCON_NEW("id", "{", "b", BCON_INT32(1), "a", "{", "y", BCON_UTF8("q"), "x", "[", BCON_INT32(2),
                               BCON_INT32(3), "]", "}", "}"));
  common::BsonDoc two(BCON_NEW("id", "{", "a", "{", "x", "[", BCON_INT32(2), BCON_INT32(3), "]", "y", BCON_UTF8("q"),
                               "}", "b", BCON_INT32(1), "}"));
  common::BsonDoc other(BCON_NEW("id", "{", "a", "{", "x", "[", BCON_INT32(3), BCON_INT32(2), "]", "y", BCON_UTF8("q"),
                                 "}", "b", BCON_INT32(1), "}"));
  bson_value_t v1 = ValueOf(one.get(), "id"), v2 = ValueOf(two.get(), "id"), v3 = ValueOf(other.get(), "id");
  EXPECT_EQ(IdKey(&v1), IdKey(&v2));
  EXPECT_NE(IdKey(&v1), IdKey(&v3));  // arrays keep their order
  EXPECT_NE(IdKey(&v1).find("\"a\""), std::string::npos);
}

TEST(IdKeyTest, OtherKindsHaveDistinctStableTexts) {
  common::BsonDoc doc(BCON_NEW("date", BCON_DATE_TIME(1500000000000), "bin",
                               BCON_BIN(BSON_SUBTYPE_BINARY, (const uint8_t*)"ab", 2), "null", BCON_NULL, "dec",
                               BCON_DOUBLE(1.0)));
  bson_value_t date = ValueOf(doc.get(), "date"), bin = ValueOf(doc.get(), "bin"), null = ValueOf(doc.get(), "null");
  EXPECT_EQ(IdKey(&date), IdKey(&date));
  EXPECT_NE(IdKey(&date), IdKey(&bin));
  EXPECT_NE(IdKey(&bin), IdKey(&null));
  // An empty text here would give a null id the same key as a drop.
  EXPECT_FALSE(IdKey(&null).empty());
  // The date's text must not be wrapped in a document with a "v" field.
  EXPECT_EQ(IdKey(&date).find("{ \"v\""), std::string::npos);
}

}  // namespace
}  // namespace tailer::consistent
