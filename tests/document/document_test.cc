#include "common/document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace common {
namespace {

bson_oid_t Oid(const char* hex) {
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, hex);
  return oid;
}

// One member of every BSON kind, nested documents and arrays, the old
// binary subtype (whose BSON form carries a second length) and a key given
// twice.
BsonDoc EveryKind() {
  BsonDoc doc;
  bson_t* b = doc.get();
  BSON_APPEND_DOUBLE(b, "double", -0.0);
  bson_append_utf8(b, "string", -1, "a\0b", 3);
  bson_t child, grandchild;
  BSON_APPEND_DOCUMENT_BEGIN(b, "doc", &child);
  BSON_APPEND_INT32(&child, "z", 1);
  BSON_APPEND_DOCUMENT_BEGIN(&child, "inner", &grandchild);
  BSON_APPEND_NULL(&grandchild, "n");
  bson_append_document_end(&child, &grandchild);
  bson_append_document_end(b, &child);
  BSON_APPEND_ARRAY_BEGIN(b, "array", &child);
  BSON_APPEND_INT64(&child, "0", 7);
  BSON_APPEND_UTF8(&child, "1", "x");
  BSON_APPEND_ARRAY_BEGIN(&child, "2", &grandchild);
  bson_append_array_end(&child, &grandchild);
  bson_append_array_end(b, &child);
  const uint8_t bytes[] = {0, 1, 2, 255};
  BSON_APPEND_BINARY(b, "bin0", BSON_SUBTYPE_BINARY, bytes, 4);
  BSON_APPEND_BINARY(b, "bin2", BSON_SUBTYPE_BINARY_DEPRECATED, bytes, 4);
  BSON_APPEND_BINARY(b, "uuid", BSON_SUBTYPE_UUID, bytes, 4);
  BSON_APPEND_BINARY(b, "user", BSON_SUBTYPE_USER, bytes, 0);
  BSON_APPEND_UNDEFINED(b, "undefined");
  bson_oid_t oid = Oid("0123456789abcdef01234567");
  BSON_APPEND_OID(b, "oid", &oid);
  BSON_APPEND_BOOL(b, "bool", true);
  BSON_APPEND_DATE_TIME(b, "date", -62135596800000);
  BSON_APPEND_NULL(b, "null");
  BSON_APPEND_REGEX(b, "regex", "^a.*b$", "imx");
  BSON_APPEND_DBPOINTER(b, "dbpointer", "db.coll", &oid);
  BSON_APPEND_CODE(b, "code", "function(){}");
  bson_append_symbol(b, "symbol", -1, "sym", 3);
  bson_t scope;
  bson_init(&scope);
  BSON_APPEND_INT32(&scope, "x", 1);
  BSON_APPEND_CODE_WITH_SCOPE(b, "codewscope", "x+1", &scope);
  bson_destroy(&scope);
  BSON_APPEND_INT32(b, "int32", INT32_MIN);
  BSON_APPEND_TIMESTAMP(b, "timestamp", 4000000000u, 7);
  BSON_APPEND_INT64(b, "int64", INT64_MAX);
  bson_decimal128_t dec;
  bson_decimal128_from_string("-1.2345E-100", &dec);
  BSON_APPEND_DECIMAL128(b, "decimal", &dec);
  BSON_APPEND_MINKEY(b, "minkey");
  BSON_APPEND_MAXKEY(b, "maxkey");
  BSON_APPEND_INT32(b, "twice", 1);
  BSON_APPEND_INT32(b, "twice", 2);
  return doc;
}

std::vector<uint8_t> Bytes(const bson_t* b) {
  const uint8_t* data = bson_get_data(b);
  return std::vector<uint8_t>(data, data + b->len);
}

TEST(DocumentBson, EveryKindSurvivesTheRoundTripByteForByte) {
  BsonDoc original = EveryKind();
  Result<Document> doc = Document::FromBson(original.get());
  ASSERT_TRUE(doc.ok()) << doc.status().message();
  Result<BsonDoc> back = doc->ToBson();
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(Bytes(back->get()), Bytes(original.get())) << back->ToJson() << "\n" << original.ToJson();
}

TEST(DocumentBson, ValuesReadAsTheirKinds) {
  BsonDoc original = EveryKind();
  Result<Document> doc = Document::FromBson(original.get());
  ASSERT_TRUE(doc.ok());

  EXPECT_TRUE(std::signbit(doc->Find("double")->AsDouble()));
  EXPECT_EQ(doc->Find("string")->AsString(), std::string_view("a\0b", 3));
  const Document* nested = doc->Find("doc")->AsDocument();
  ASSERT_NE(nested, nullptr);
  EXPECT_EQ(nested->Find("inner")->AsDocument()->Find("n")->kind(), ValueKind::kNull);
  const Array* array = doc->Find("array")->AsArray();
  ASSERT_NE(array, nullptr);
  ASSERT_EQ(array->size(), 3u);
  EXPECT_EQ((*array)[0].AsInt64(), 7);
  EXPECT_EQ((*array)[2].kind(), ValueKind::kArray);
  // Subtype 2 is seen without the inner length BSON adds.
  EXPECT_EQ(doc->Find("bin2")->AsString(), std::string_view("\0\1\2\xff", 4));
  EXPECT_EQ(doc->Find("bin2")->BinarySubtype(), BSON_SUBTYPE_BINARY_DEPRECATED);
  EXPECT_EQ(doc->Find("uuid")->BinarySubtype(), BSON_SUBTYPE_UUID);
  EXPECT_EQ(doc->Find("regex")->AsString(), "^a.*b$");
  EXPECT_EQ(doc->Find("regex")->RegexOptions(), "imx");
  EXPECT_EQ(doc->Find("dbpointer")->AsString(), "db.coll");
  EXPECT_EQ(doc->Find("codewscope")->Scope()->Find("x")->AsInt32(), 1);
  EXPECT_EQ(doc->Find("timestamp")->TimestampSeconds(), 4000000000u);
  EXPECT_EQ(doc->Find("timestamp")->TimestampOrdinal(), 7u);
  EXPECT_EQ(doc->Find("date")->AsDateMillis(), -62135596800000);
  EXPECT_EQ(doc->Find("int32")->AsInt32(), INT32_MIN);
  EXPECT_EQ(doc->Find("minkey")->kind(), ValueKind::kMinKey);
  EXPECT_EQ(doc->Find("maxkey")->kind(), ValueKind::kMaxKey);
  // Of a key given twice, the later counts.
  EXPECT_EQ(doc->Find("twice")->AsInt32(), 2);
  // The wrong accessor gives a zero value, not a failure.
  EXPECT_EQ(doc->Find("string")->AsInt64(), 0);
  EXPECT_EQ(doc->Find("string")->AsDocument(), nullptr);
}

TEST(DocumentEdit, SetFindErase) {
  Document doc;
  doc.Set("b", Value::Int32(1));
  doc.Set("a", Value::String("x"));
  doc.Set("b", Value::Int32(2));  // in place, not appended
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc.KeyAt(0), "b");
  EXPECT_EQ(doc.Find("b")->AsInt32(), 2);
  EXPECT_EQ(doc.Find("missing"), nullptr);

  doc.Append("a", Value::Bool(true));  // a duplicate, as BSON allows
  EXPECT_TRUE(doc.Find("a")->AsBool());
  doc.Set("a", Value::Null());  // replaces the one that counts
  EXPECT_EQ(doc.Find("a")->kind(), ValueKind::kNull);
  EXPECT_TRUE(doc.Erase("a"));  // every copy goes
  EXPECT_FALSE(doc.Has("a"));
  EXPECT_FALSE(doc.Erase("a"));
  EXPECT_EQ(doc.size(), 1u);
}

TEST(DocumentEdit, CopiesAreDeepAndSelfAssignmentFromInsideIsSafe) {
  Document inner;
  inner.Set("k", Value::String("v"));
  Array array;
  array.push_back(Value::Doc(inner));
  Value original = Value::Arr(array);
  Value copy = original;
  copy.AsArray()->at(0).AsDocument()->Set("k", Value::String("changed"));
  EXPECT_EQ(original.AsArray()->at(0).AsDocument()->Find("k")->AsString(), "v");

  // Replacing a value by a part of itself, as a transform returning a
  // nested document does.
  Value self = original;
  self = self.AsArray()->at(0);
  ASSERT_NE(self.AsDocument(), nullptr);
  EXPECT_EQ(self.AsDocument()->Find("k")->AsString(), "v");
  Value moved = original;
  moved = std::move(moved.AsArray()->at(0));
  ASSERT_NE(moved.AsDocument(), nullptr);
  EXPECT_EQ(moved.AsDocument()->Find("k")->AsString(), "v");
}

struct ScriptObject : OpaqueScriptValue {
  explicit ScriptObject(int* counter) : alive(counter) { ++*alive; }
  ~ScriptObject() override { --*alive; }
  int* alive;
};

TEST(DocumentEdit, OpaqueScriptValuesAreKeptAliveAndWrittenAsEmptyDocuments) {
  int alive = 0;
  {
    Document doc;
    doc.Set("made", Value::Opaque(std::make_shared<ScriptObject>(&alive)));
    Document copy = doc;
    EXPECT_EQ(alive, 1);  // shared, not copied
    EXPECT_TRUE(*copy.Find("made") == *doc.Find("made"));
    Result<BsonDoc> bson = doc.ToBson();
    ASSERT_TRUE(bson.ok());
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, bson->get(), "made"));
    ASSERT_TRUE(BSON_ITER_HOLDS_DOCUMENT(&it));
    uint32_t len = 0;
    const uint8_t* data = nullptr;
    bson_iter_document(&it, &len, &data);
    EXPECT_EQ(len, 5u);
  }
  EXPECT_EQ(alive, 0);
}

// {s: "hello", d: {b: true}}, laid out as
// [len 4] [02 's' 00 | len 4 | "hello\0"] [03 'd' 00 | len 4 | 08 'b' 00 01 | 00] [00]
std::vector<uint8_t> SmallNested() {
  BsonDoc doc;
  BSON_APPEND_UTF8(doc.get(), "s", "hello");
  bson_t child;
  BSON_APPEND_DOCUMENT_BEGIN(doc.get(), "d", &child);
  BSON_APPEND_BOOL(&child, "b", true);
  bson_append_document_end(doc.get(), &child);
  return Bytes(doc.get());
}
constexpr size_t kNestedBoolAt = 27;  // the value byte of d.b

// Corruptions of a small valid document, each at a place a reader must
// check.
TEST(DocumentBson, CorruptBsonIsAnErrorNotACrash) {
  const std::vector<uint8_t> good = SmallNested();
  const size_t string_len = 7, child_at = 20, bool_value = kNestedBoolAt;

  struct Case {
    const char* name;
    size_t offset;
    uint8_t byte;
  };
  const Case cases[] = {
      {"string length past the end", string_len, 0x7f},
      {"string length zero", string_len, 0},
      {"nested length below five", child_at, 3},
      {"nested length past its parent", child_at, 0x40},
      {"bool that is neither 0 nor 1", bool_value, 2},
      {"unknown element type", 4, 0x42},
      {"nested document without its final NUL", bool_value + 1, 1},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bad = good;
    bad[c.offset] = c.byte;
    Result<Document> read = Document::FromBsonData(bad.data(), bad.size());
    EXPECT_FALSE(read.ok()) << c.name;
    EXPECT_FALSE(read.status().message().empty()) << c.name;
  }
  std::vector<uint8_t> truncated(good.begin(), good.end() - 3);
  EXPECT_FALSE(Document::FromBsonData(truncated.data(), truncated.size()).ok());
  EXPECT_TRUE(Document::FromBsonData(good.data(), good.size()).ok());
}

// A shallow read leaves the parts below the top level in the source bytes
// until they are reached; whatever was reached or changed, the result is the
// one a full read gives.
TEST(DocumentShallow, PartsAreReadWhenReachedAndTheResultMatchesAFullRead) {
  BsonDoc original = EveryKind();
  Status deferred;
  Result<Document> shallow = Document::FromBsonShallow(original.get(), &deferred);
  ASSERT_TRUE(shallow.ok()) << shallow.status().message();
  EXPECT_FALSE(shallow->Find("doc")->UnreadBson().empty());
  EXPECT_FALSE(shallow->Find("array")->UnreadBson().empty());

  // Untouched: every byte as it came in.
  Result<BsonDoc> untouched = shallow->ToBson();
  ASSERT_TRUE(untouched.ok()) << untouched.status().message();
  EXPECT_EQ(Bytes(untouched->get()), Bytes(original.get()));

  // A copy keeps referring to the same bytes and compares equal.
  Document copy = *shallow;
  Result<Document> full = Document::FromBson(original.get());
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(copy == *full);

  // Reaching into "doc" reads that level only; a change there lands in the
  // result, the rest stays as it was.
  Document* doc = shallow->Find("doc")->AsDocument();
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(shallow->Find("doc")->UnreadBson().empty());
  EXPECT_FALSE(doc->Find("inner")->UnreadBson().empty());
  EXPECT_EQ(doc->Find("z")->AsInt32(), 1);
  doc->Set("z", Value::Int32(2));
  full->Find("doc")->AsDocument()->Set("z", Value::Int32(2));
  Result<BsonDoc> changed = shallow->ToBson();
  Result<BsonDoc> expected = full->ToBson();
  ASSERT_TRUE(changed.ok() && expected.ok());
  EXPECT_EQ(Bytes(changed->get()), Bytes(expected->get()));
  // The copy made before the change does not see it.
  EXPECT_EQ(copy.Find("doc")->AsDocument()->Find("z")->AsInt32(), 1);
  EXPECT_TRUE(deferred.ok());
}

TEST(DocumentShallow, ACorruptPartIsAnErrorWhenReached) {
  std::vector<uint8_t> bad = SmallNested();
  bad[kNestedBoolAt] = 2;  // neither 0 nor 1
  bson_t view;
  ASSERT_TRUE(bson_init_static(&view, bad.data(), bad.size()));

  Status deferred;
  Result<Document> shallow = Document::FromBsonShallow(&view, &deferred);
  ASSERT_TRUE(shallow.ok()) << "the top level is sound";
  EXPECT_TRUE(deferred.ok());
  const Document* part = shallow->Find("d")->AsDocument();
  ASSERT_NE(part, nullptr);
  EXPECT_TRUE(part->empty());
  EXPECT_FALSE(deferred.ok());
  EXPECT_NE(deferred.message().find("corrupt"), std::string::npos) << deferred.message();
}

TEST(DocumentBson, NestingIsBounded) {
  // kMaxNestingDepth levels are read and written; one more is refused on
  // both paths rather than exhausting the stack.
  auto nested = [](int levels) {
    Document doc;
    for (int i = 1; i < levels; ++i) {
      Document outer;
      outer.Set("a", Value::Doc(std::move(doc)));
      doc = std::move(outer);
    }
    return doc;
  };
  Result<BsonDoc> deepest = nested(kMaxNestingDepth).ToBson();
  ASSERT_TRUE(deepest.ok()) << deepest.status().message();
  Result<Document> read = Document::FromBson(deepest->get());
  EXPECT_TRUE(read.ok()) << read.status().message();

  Result<BsonDoc> too_deep = nested(kMaxNestingDepth + 1).ToBson();
  EXPECT_FALSE(too_deep.ok());
  EXPECT_NE(too_deep.status().message().find("levels deep"), std::string::npos) << too_deep.status().message();

  // The same depth as BSON built directly: FromBson refuses it.
  BsonDoc leaf;
  for (int i = 1; i <= kMaxNestingDepth; ++i) {
    BsonDoc outer;
    BSON_APPEND_DOCUMENT(outer.get(), "a", leaf.get());
    leaf = std::move(outer);
  }
  EXPECT_FALSE(Document::FromBson(leaf.get()).ok());
}

TEST(DocumentBson, TextsBsonCannotCarryAreErrorsAndTheRestKeepEveryByte) {
  // Keys and regular expressions are C strings in BSON.
  const struct {
    const char* name;
    std::string key;
    Value value;
  } refused[] = {
      {"NUL in a key", std::string("a\0b", 3), Value::Int32(1)},
      {"NUL in a regular expression", "r", Value::Regex(std::string("x\0y", 3), "")},
      {"NUL in regular expression options", "r", Value::Regex("x", std::string("i\0", 2))},
  };
  for (const auto& c : refused) {
    Document doc;
    doc.Set(c.key, c.value);
    Result<BsonDoc> bson = doc.ToBson();
    EXPECT_FALSE(bson.ok()) << c.name;
    EXPECT_NE(bson.status().message().find("NUL"), std::string::npos) << c.name << ": " << bson.status().message();
  }
  // Strings, code and namespaces carry their length, so any byte passes;
  // options of a regular expression stay as they were, unsorted and all.
  Document doc;
  doc.Set("s", Value::String(std::string("x\0y", 3)));
  doc.Set("code", Value::Code(std::string("f\0()", 4)));
  doc.Set("scoped", Value::CodeWithScope(std::string("g\0", 2), Document()));
  doc.Set("pointer", Value::DbPointer(std::string("d\0c", 3), bson_oid_t{}));
  doc.Set("regex", Value::Regex("^a", "zxi"));
  Result<BsonDoc> bson = doc.ToBson();
  ASSERT_TRUE(bson.ok()) << bson.status().message();
  Result<Document> back = Document::FromBson(bson->get());
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_TRUE(*back == doc) << bson->ToJson();
  EXPECT_EQ(back->Find("regex")->RegexOptions(), "zxi");
}

TEST(DocumentBson, ArraysAreWrittenWithIndexKeys) {
  // Element keys of an array are not kept; they are written as 0, 1, ...
  BsonDoc doc;
  bson_t child;
  BSON_APPEND_ARRAY_BEGIN(doc.get(), "a", &child);
  BSON_APPEND_INT32(&child, "x", 1);
  BSON_APPEND_INT32(&child, "y", 2);
  bson_append_array_end(doc.get(), &child);
  Result<Document> read = Document::FromBson(doc.get());
  ASSERT_TRUE(read.ok());
  Result<BsonDoc> back = read->ToBson();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ToJson(), "{ \"a\" : [ 1, 2 ] }");
  bson_iter_t it, element;
  ASSERT_TRUE(bson_iter_init_find(&it, back->get(), "a") && bson_iter_recurse(&it, &element));
  ASSERT_TRUE(bson_iter_next(&element));
  EXPECT_STREQ(bson_iter_key(&element), "0");
}

}  // namespace
}  // namespace common
