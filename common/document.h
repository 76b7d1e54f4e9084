// The mutable document: an ordered, string-keyed map of BSON values, with
// nested documents and arrays, that transforms edit in place and the JSON
// writer reads.
//
// Contract:
//  - A Document keeps its members in the order they were read or added.
//    Keys are unique once the program has set them; a document read from
//    BSON that held a key twice keeps both, and the later one is the one
//    that counts (Find, Set and the JSON writer see that one), as for any
//    decoder into a map.
//  - Value holds exactly one value of any BSON kind, or an opaque script
//    value: something a transform stored without conversion. The document
//    only keeps such a value alive; its BSON and JSON forms are an empty
//    document.
//  - FromBson / ToBson convert without loss: every kind, binary subtypes
//    (subtype 2 included), duplicate keys and member order survive a round
//    trip. Array element keys are not kept: arrays are written back with the
//    keys "0", "1", ...
//  - Conversions never crash on bad input: corrupt BSON, nesting deeper
//    than kMaxNestingDepth, and texts BSON cannot carry (a NUL byte in a key
//    or a regular expression, which BSON stores as C strings) are reported
//    as an error status.
//  - Accessors of one kind called on a value of another kind answer a zero
//    value (0, false, empty text, nullptr) rather than failing.
//  - Values are deep-copied on copy (opaque script values are shared).
//    A Document is not thread-safe; it belongs to one thread at a time.
//  - FromBsonShallow reads only the top level: each embedded document and
//    array stays a reference into the source bytes until something reaches
//    into it (AsDocument, AsArray, a comparison), which reads that one level
//    the same way. Written back to BSON, a part never reached is copied as
//    it is. So a transform pays for the levels it reads, not for the
//    document's size. A part found corrupt when reached reads as empty, and
//    the first such error is kept where the caller asked.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bson.h"
#include "common/status.h"

namespace common {

class Value;
using Array = std::vector<Value>;

// The deepest nesting of documents and arrays a conversion accepts. MongoDB
// stores at most 100 levels, so only corrupt or hostile input reaches it;
// it bounds the recursion of every walker over a document.
inline constexpr int kMaxNestingDepth = 200;

// A value made by a script and stored into a document unconverted. The
// script engine derives from it to keep its own handle alive.
class OpaqueScriptValue {
 public:
  virtual ~OpaqueScriptValue() = default;
};

// The kind of a Value: the BSON type codes, plus kOpaque.
enum class ValueKind : uint8_t {
  kDouble = BSON_TYPE_DOUBLE,
  kString = BSON_TYPE_UTF8,
  kDocument = BSON_TYPE_DOCUMENT,
  kArray = BSON_TYPE_ARRAY,
  kBinary = BSON_TYPE_BINARY,
  kUndefined = BSON_TYPE_UNDEFINED,
  kObjectId = BSON_TYPE_OID,
  kBool = BSON_TYPE_BOOL,
  kDate = BSON_TYPE_DATE_TIME,
  kNull = BSON_TYPE_NULL,
  kRegex = BSON_TYPE_REGEX,
  kDbPointer = BSON_TYPE_DBPOINTER,
  kCode = BSON_TYPE_CODE,
  kSymbol = BSON_TYPE_SYMBOL,
  kCodeWithScope = BSON_TYPE_CODEWSCOPE,
  kInt32 = BSON_TYPE_INT32,
  kTimestamp = BSON_TYPE_TIMESTAMP,
  kInt64 = BSON_TYPE_INT64,
  kDecimal128 = BSON_TYPE_DECIMAL128,
  kMaxKey = BSON_TYPE_MAXKEY,
  kMinKey = BSON_TYPE_MINKEY,
  kOpaque = 0xF0,
};

class Document {
 public:
  struct Entry;

  Document();
  ~Document();
  Document(const Document&);
  Document& operator=(const Document&);
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  // Reads a whole bson_t. Fails when the BSON is corrupt or nested too
  // deeply.
  static Result<Document> FromBson(const bson_t* doc);
  // The same from raw bytes (a length-prefixed BSON document).
  static Result<Document> FromBsonData(const uint8_t* data, size_t len);
  // Reads the top level of `doc` and leaves the parts below it to be read
  // when reached (see above). `doc` and `*deferred_error` must outlive the
  // result and every value copied out of it; `*deferred_error` receives the
  // first error of a part read later (it is left alone while that is ok).
  static Result<Document> FromBsonShallow(const bson_t* doc, Status* deferred_error);

  // Writes the document as a new bson_t; fails when a member cannot be
  // carried by BSON. `size_hint`: the bytes to reserve first (the size it
  // was read from, say), to spare growing the buffer as it fills.
  Result<BsonDoc> ToBson(size_t size_hint = 0) const;
  // Appends the members to `out`, for building a bson_t around them. On
  // failure `out` holds the members written so far.
  Status AppendToBson(bson_t* out) const;

  size_t size() const;
  bool empty() const;
  // Members in order, for reading. Change values through ValueAt or Find.
  const std::vector<Entry>& entries() const { return entries_; }
  std::string_view KeyAt(size_t i) const;
  Value& ValueAt(size_t i);
  const Value& ValueAt(size_t i) const;

  // The value under `key` (the later one if the key is there twice), or
  // nullptr. The pointer stays valid until the document's members change.
  Value* Find(std::string_view key);
  const Value* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }

  // Replaces the value under `key` in its place, or appends the key at the
  // end. Returns the stored value.
  Value& Set(std::string_view key, Value value);
  // Adds a member at the end without looking for `key`: for builders that
  // know the key is new (or, like BSON, want it twice).
  Value& Append(std::string_view key, Value value);
  // Removes every member named `key`; false when there was none.
  bool Erase(std::string_view key);
  void Clear();
  void Reserve(size_t n);

  // Same members, in the same order, with equal values.
  bool operator==(const Document& other) const;

 private:
  // The index of the member that counts for `key`, or -1.
  ptrdiff_t IndexOf(std::string_view key) const;

  std::vector<Entry> entries_;
};

class Value {
 public:
  // A null value.
  Value() noexcept : kind_(ValueKind::kNull) {}
  ~Value() { Destroy(); }
  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;

  static Value Null() { return Value(); }
  static Value Undefined() { return Value(ValueKind::kUndefined); }
  static Value MinKey() { return Value(ValueKind::kMinKey); }
  static Value MaxKey() { return Value(ValueKind::kMaxKey); }
  static Value Double(double v);
  static Value Int32(int32_t v);
  static Value Int64(int64_t v);
  static Value Bool(bool v);
  // Milliseconds since the Unix epoch.
  static Value Date(int64_t millis);
  static Value Timestamp(uint32_t seconds, uint32_t ordinal);
  static Value ObjectId(const bson_oid_t& oid);
  static Value Decimal128(const bson_decimal128_t& dec);
  static Value String(std::string_view text);
  static Value Symbol(std::string_view text);
  static Value Code(std::string_view code);
  static Value CodeWithScope(std::string_view code, Document scope);
  // The bytes as the application sees them; for subtype 2 without the
  // inner length that BSON adds.
  static Value Binary(uint8_t subtype, std::string_view bytes);
  static Value Regex(std::string_view pattern, std::string_view options);
  static Value DbPointer(std::string_view collection, const bson_oid_t& oid);
  static Value Doc(Document doc);
  static Value Arr(Array array);
  static Value Opaque(std::shared_ptr<const OpaqueScriptValue> value);

  // A deep copy of one libbson value; fails when a nested document inside
  // it is corrupt or too deep.
  static Result<Value> FromBsonValue(const bson_value_t& value);

  ValueKind kind() const { return kind_; }
  bool Is(ValueKind kind) const { return kind_ == kind; }

  double AsDouble() const { return kind_ == ValueKind::kDouble ? u_.d : 0; }
  int32_t AsInt32() const { return kind_ == ValueKind::kInt32 ? u_.i32 : 0; }
  int64_t AsInt64() const { return kind_ == ValueKind::kInt64 ? u_.i64 : 0; }
  bool AsBool() const { return kind_ == ValueKind::kBool && u_.b; }
  int64_t AsDateMillis() const { return kind_ == ValueKind::kDate ? u_.i64 : 0; }
  uint32_t TimestampSeconds() const { return kind_ == ValueKind::kTimestamp ? u_.ts.seconds : 0; }
  uint32_t TimestampOrdinal() const { return kind_ == ValueKind::kTimestamp ? u_.ts.ordinal : 0; }
  // The timestamp as one signed 64-bit number: seconds high, ordinal low.
  int64_t TimestampValue() const;
  // ObjectId, or the id of a DB pointer; all zero for other kinds.
  const bson_oid_t& AsObjectId() const;
  const bson_decimal128_t& AsDecimal128() const;
  // The text of a string, symbol, code or code with scope, the bytes of a
  // binary, the pattern of a regular expression, the namespace of a DB
  // pointer.
  std::string_view AsString() const;
  uint8_t BinarySubtype() const { return kind_ == ValueKind::kBinary ? subtype_ : 0; }
  std::string_view RegexOptions() const;
  // The bytes of a binary for changing in place (array views of scripts).
  std::string* MutableBinaryBytes() { return kind_ == ValueKind::kBinary ? &u_.str : nullptr; }

  Document* AsDocument() { return kind_ == ValueKind::kDocument ? &Read().u_.doc : nullptr; }
  const Document* AsDocument() const { return kind_ == ValueKind::kDocument ? &Read().u_.doc : nullptr; }
  Array* AsArray() { return kind_ == ValueKind::kArray ? &Read().u_.arr : nullptr; }
  const Array* AsArray() const { return kind_ == ValueKind::kArray ? &Read().u_.arr : nullptr; }
  // A document or array not read yet (of FromBsonShallow): its BSON bytes
  // (a length-prefixed document). Empty otherwise.
  std::string_view UnreadBson() const {
    return unread_ ? std::string_view(reinterpret_cast<const char*>(u_.unread.data), u_.unread.len)
                   : std::string_view();
  }
  // The scope of code with scope.
  Document* Scope();
  const Document* Scope() const;
  const OpaqueScriptValue* AsOpaque() const { return kind_ == ValueKind::kOpaque ? u_.opaque.get() : nullptr; }

  // Same kind and same content; doubles by their bits, opaque script values
  // by identity.
  bool operator==(const Value& other) const;

 private:
  struct RegexParts {
    std::string pattern;
    std::string options;
  };
  struct DbPointerParts {
    std::string collection;
    bson_oid_t oid;
  };
  struct CodeWithScopeParts {
    std::string code;
    Document scope;
  };

  // A document or array left in its source bytes.
  struct UnreadPart {
    const uint8_t* data;
    uint32_t len;
    int32_t depth;           // of the part, for the nesting bound
    Status* deferred_error;  // FromBsonShallow's
  };
  friend Status ReadValueAt(const bson_value_t& v, int depth, Status* deferred_error, Value* out);

  explicit Value(ValueKind kind) noexcept : kind_(kind) {}
  static Value Unread(ValueKind kind, const uint8_t* data, uint32_t len, int depth, Status* deferred_error);
  // This value, with an unread part read first.
  Value& Read() const {
    if (unread_) ReadPart();
    return const_cast<Value&>(*this);
  }
  void ReadPart() const;
  void Destroy() noexcept;
  void CopyFrom(const Value& other);
  void MoveFrom(Value&& other) noexcept;

  ValueKind kind_;
  uint8_t subtype_ = 0;  // of a binary
  // A document or array still in u_.unread; read (and so changed) by const
  // accessors, as a cache is.
  mutable bool unread_ = false;
  mutable union Storage {
    Storage() {}
    ~Storage() {}
    double d;
    int32_t i32;
    int64_t i64;  // int64 and date
    bool b;
    struct {
      uint32_t seconds;
      uint32_t ordinal;
    } ts;
    bson_oid_t oid;
    bson_decimal128_t dec;
    std::string str;  // string, symbol, code, binary
    Document doc;
    Array arr;
    // The rare kinds with two parts live on the heap so every Value stays
    // as small as one string.
    std::unique_ptr<RegexParts> regex;
    std::unique_ptr<DbPointerParts> dbpointer;
    std::unique_ptr<CodeWithScopeParts> codewscope;
    std::shared_ptr<const OpaqueScriptValue> opaque;
    UnreadPart unread;
  } u_;
};

struct Document::Entry {
  std::string key;
  Value value;

  bool operator==(const Entry& other) const { return key == other.key && value == other.value; }
};

inline Document::Document() = default;
inline Document::~Document() = default;
inline Document::Document(const Document&) = default;
inline Document& Document::operator=(const Document&) = default;
inline Document::Document(Document&&) noexcept = default;
inline Document& Document::operator=(Document&&) noexcept = default;
inline size_t Document::size() const { return entries_.size(); }
inline bool Document::empty() const { return entries_.empty(); }
inline std::string_view Document::KeyAt(size_t i) const { return entries_[i].key; }
inline Value& Document::ValueAt(size_t i) { return entries_[i].value; }
inline const Value& Document::ValueAt(size_t i) const { return entries_[i].value; }
inline bool Document::operator==(const Document& other) const { return entries_ == other.entries_; }

// Appends one value under `key` to a bson_t; fails when BSON cannot carry
// it.
Status AppendValueToBson(bson_t* out, std::string_view key, const Value& value);

}  // namespace common
